// Scene events read from text, and the built-in samples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "scene/samples.h"
#include "scene/scene.h"

namespace pellora::scene {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The cases go through ReadEvent's two forms in turn, the bare scene first and then the event with
// a `scene` member, and end with the texts it refuses.
TEST(ReadEventTest, BareScenesEventsAndTheirRefusals) {
  // A bare scene is the event's scene byte for byte, numbers and spacing as
  // written; an object with both `format` and `scene` is a bare scene.
  const std::string bare = "{ \"format\":\"pellora.scene/0\", \"summary\":\"Two\",\n \"size\": 12.50, \"scene\": 1 }";
  // The `scene` member is 1 here; if the event form were tried first, Scene would come back as "1"
  // instead of the whole text.
  auto ev = ReadEvent(bare);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->Scene, bare);
  EXPECT_EQ(ev->Say, "");
  EXPECT_EQ(ev->Summary, "Two");

  ev = ReadEvent(R"({"say":"Look.","plugin":"x","scene": {"summary": "S", "n": 1.50 , "s":"\u00e9"}})");
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->Say, "Look.");
  EXPECT_EQ(ev->Scene, R"({"summary": "S", "n": 1.50 , "s":"\u00e9"})");
  EXPECT_EQ(ev->Summary, "S");

  ev = ReadEvent(R"({"scene":{"format":"pellora.scene/0"}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Summary, "");  // no summary: none, and no error
  ev = ReadEvent(R"({"scene":{"summary":7}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Summary, "");

  const std::string neither = R"(neither a scene (no "format") nor a scene event (no "scene"))";
  // `want` may point into `neither`, so that string has to outlive the table.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"null", neither.c_str()},
      {R"({"say":"only words"})", neither.c_str()},
      {R"({"say":3,"scene":{}})", neither.c_str()},
      {"[1]", "not JSON: json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"\"x\"", "not JSON: json: cannot unmarshal string into Go value of type map[string]json.RawMessage"},
  };
  // null passes the check for a JSON object but has no members, so it gets the neither message. A
  // `say` of 3 is refused even with a `scene` beside it.
  for (const Case& c : cases) {
    auto got = ReadEvent(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
  auto trailing = ReadEvent(R"({"format":"pellora.scene/0"} {})");
  ASSERT_FALSE(trailing);
  EXPECT_THAT(trailing.error().Message(), StartsWith("not JSON: "));
  EXPECT_FALSE(ReadEvent(""));
}

TEST(SamplesTest, TwelveNamedSamplesEachWithItsLineAndSummary) {
  // The list is exact, so adding, renaming or removing a sample file means changing it here too.
  const std::vector<std::string> names = SampleNames();
  EXPECT_EQ(names, (std::vector<std::string>{"callgraph", "code", "comment", "definition", "diff", "filetree",
                                             "languages", "long-lines", "rollup", "sequence", "tour-chapters",
                                             "tour-map"}));
  for (const std::string& name : names) {
    auto ev = Sample(name);
    ASSERT_TRUE(ev) << name;
    EXPECT_FALSE(ev->Say.empty()) << name;
    EXPECT_FALSE(ev->Summary.empty()) << name;
    auto doc = json::Parse(ev->Scene);
    ASSERT_TRUE(doc && doc->is_object()) << name;
    EXPECT_TRUE(doc->contains("title")) << name;
    EXPECT_FALSE(doc->contains("id")) << name;
    EXPECT_FALSE(doc->contains("styles")) << name;
    const Checked checked = ValidateJSON(ev->Scene);
    EXPECT_TRUE(checked.problems.empty()) << name << ": " << testing::PrintToString(checked.problems);
  }
  // Only the last element of a path counts.
  ASSERT_TRUE(Sample("../../etc/rollup"));
  // Trailing slashes are dropped before the last element is taken, so this looks up "rollup.json".
  EXPECT_THAT(Sample("x/rollup/")->Summary, HasSubstr("Twelve briefings"));
  // The suffix is added to whatever is asked for, so this looks for "rollup.json.json". An empty
  // name becomes "." and looks for "..json".
  EXPECT_FALSE(Sample("rollup.json"));
  EXPECT_FALSE(Sample(""));
  EXPECT_FALSE(Sample("/"));
}

}  // namespace
}  // namespace pellora::scene
