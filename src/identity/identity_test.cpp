#include "identity/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace pellora::identity {
namespace {

TEST(ColourTest, KnownNames) {
  const struct {
    std::string name;
    std::string colour;
  } cases[] = {
      {"api", "#bdff47"},
      {"web", "#6cff47"},
      {"docs", "#ff475f"},
      {"", "#5dff47"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour(c.name), c.colour) << c.name;
    EXPECT_EQ(Derive(c.name, {}).colour, c.colour) << c.name;
  }
}

TEST(ColourTest, AlwaysBrightNeverGrey) {
  // Saturation 0.72 at full value: one channel at 255, one at 71, the third
  // between them, whatever the name.
  for (int i = 0; i < 2000; ++i) {
    const std::string name = base::Sprintf("session-%d", i);
    const std::string c = colour(name);
    ASSERT_EQ(c.size(), 7u) << name;
    ASSERT_EQ(c[0], '#');
    std::array<int, 3> channels{};
    for (int k = 0; k < 3; ++k) channels[k] = std::stoi(c.substr(1 + 2 * k, 2), nullptr, 16);
    std::sort(channels.begin(), channels.end());
    EXPECT_EQ(channels[0], 71) << name << " " << c;
    EXPECT_EQ(channels[2], 255) << name << " " << c;
    EXPECT_EQ(c, base::ToLower(c)) << "lower-case hex digits";
  }
}

TEST(BucketTest, HashesSaltZeroByteAndName) {
  // FNV-1a 64 of "colour\0api", worked out independently.
  EXPECT_EQ(bucket("api", "colour"), 0x76aa3c99df93121dull);
  EXPECT_EQ(bucket("", "colour"), 0x4534abe8e3b4c0c7ull);
  // The zero byte keeps salt and name apart: moving a byte across it
  // changes the hash.
  EXPECT_NE(bucket("xapi", "colour"), bucket("api", "colourx"));
  EXPECT_NE(bucket("api", "colour"), bucket("api", "voice"));
}

TEST(HsvToRGBTest, SectorsAndTruncation) {
  const struct {
    double hue;
    RGB want;
  } cases[] = {
      {0, {255, 71, 71}},
      {81.3, {189, 255, 71}},  // 189.8 truncated, not rounded
      {120, {71, 255, 71}},
      {179.9, {71, 255, 254}},
      {240, {71, 71, 255}},
      {270, {163, 71, 255}},
      {300, {255, 71, 255}},
      {359.9, {255, 71, 71}},
  };
  for (const auto& c : cases) {
    const RGB got = hsvToRGB(c.hue, 0.72, 1.0);
    EXPECT_EQ(got.red, c.want.red) << c.hue;
    EXPECT_EQ(got.green, c.want.green) << c.hue;
    EXPECT_EQ(got.blue, c.want.blue) << c.hue;
  }
}

TEST(NormaliseTest, KeepsOnlyASCIILettersAndDigits) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Nova", "nova"},
      {"  no-va 2!", "nova2"},
      {"Zoë", "zo"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to k
      {"...", ""},
      {"", ""},
      {"日本", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise(c.in), c.want) << c.in;
}

TEST(DeriveTest, VoiceByHashFromTheList) {
  const std::vector<std::string> voices{"alloy", "echo", "fable", "onyx", "shimmer"};
  const protocol::Identity id = Derive("api", voices);
  EXPECT_EQ(id.name, "api");
  EXPECT_EQ(id.voice, "shimmer");  // index 4
  EXPECT_EQ(id.colour, "#bdff47");
  EXPECT_EQ(id.shape, "");
  EXPECT_EQ(id.shape_id, "");
}

TEST(DeriveTest, VoiceByNameWinsOverHash) {
  const std::vector<std::string> voices{"alloy", "Echo Two", "Zoë", "onyx", "shimmer"};
  const struct {
    std::string name, voice;
  } cases[] = {
      {"ECHO two", "Echo Two"},
      {"echo-two!", "Echo Two"},
      {"echotwo", "Echo Two"},
      {"zo", "Zoë"},  // letters outside ASCII do not count
      {"Zoe", ""},    // but an e is not an ë
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchByName(c.name, voices), c.voice) << c.name;
    if (!c.voice.empty()) {
      EXPECT_EQ(Derive(c.name, voices).voice, c.voice) << c.name;
    }
  }
}

TEST(DeriveTest, PunctuationOnlyNameFallsBackToHash) {
  // "---" normalises to nothing and must not match a voice that also
  // normalises to nothing.
  const std::vector<std::string> voices{"!!!", "echo", "fable"};
  EXPECT_EQ(MatchByName("---", voices), "");
  EXPECT_EQ(Derive("---", voices).voice, voices[bucket("---", "voice") % voices.size()]);
}

TEST(DeriveTest, EmptyVoiceListStillHasAColour) {
  const protocol::Identity id = Derive("web", {});
  EXPECT_EQ(id.voice, "");
  EXPECT_EQ(id.colour, "#6cff47");
}

TEST(DeriveTest, SameNameSameListSameIdentity) {
  const std::vector<std::string> voices{"a", "b", "c", "d", "e", "f", "g"};
  for (const char* name : {"api", "web", "docs", "pellora", ""}) {
    const protocol::Identity first = Derive(name, voices);
    const protocol::Identity again = Derive(name, voices);
    EXPECT_EQ(first.voice, again.voice) << name;
    EXPECT_EQ(first.colour, again.colour) << name;
    // The list's order may change the voice, never the colour.
    std::vector<std::string> reversed(voices.rbegin(), voices.rend());
    EXPECT_EQ(Derive(name, reversed).colour, first.colour) << name;
  }
}

}  // namespace
}  // namespace pellora::identity
