// Scene data read from JSON and the scene of a part carried on from the
// middle of its line.
#include "daemon/flows/resumed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "json/marshal.h"
#include "scene/scene.h"

namespace pellora::daemon {
namespace {

// A document as scene::decode reads one: numbers that would not be written
// back as they stand (1e300, 2.0) are kept as their text.
json::Value ResumedDoc(std::string_view text) {
  // A decode that fails marks the test as failed but does not stop it: the caller goes on with a
  // null value.
  auto doc = scene::decode(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc.value_or(json::Value());
}

// Scenes are compared as written text rather than as values, so that member order and the spelling
// of a number (1.50 against 1.5) count too.
std::string ResumedText(const json::Value& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Words count from 0, so the sentences of "One. Two three? Four five" start at words 0, 1 and 3,
// and word 4 belongs to the one at 3. A negative word gives 0. A word past the end of "One. Two."
// gives 2, where a next sentence would begin, while a text without a sentence end gives 0.
TEST(FlowsResumed, SentenceStart) {
  struct Case {
    std::string_view text;
    int word;
    int want;
  };
  const Case cases[] = {
      {"One. Two three? Four five", 4, 3}, {"One. Two three? Four five", 3, 3},
      {"One. Two three? Four five", 2, 1}, {"One. Two three? Four five", 1, 1},
      {"One. Two three? Four five", 0, 0}, {"One. Two three? Four five", -2, 0},
      {"One. Two.", 2, 2},                 {"One. Two.", 7, 2},
      {"  Wait!   now  ", 1, 1},           {"no end at all", 9, 0},
      {"", 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sentenceStart(c.text, c.word), c.want) << c.text << " at word " << c.word;
  }
}

// A float is cut towards zero, so -4.9 gives -4, but a number kept as text counts only when it is
// a plain integer that fits. 2^63 is just above the signed range and is refused; -2^63 is exactly
// the smallest value and is taken. Strings are not parsed, even when they hold digits.
TEST(FlowsResumed, IntValueReadsNumbersOnly) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    json::Value v;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"integer", 7, 7},
      {"negative integer", -3, -3},
      {"float", 4.9, 4},
      {"negative float", -4.9, -4},
      {"number text", json::RawNumber("12"), 12},
      {"number text with a fraction", json::RawNumber("1.5"), std::nullopt},
      {"number text with an exponent", json::RawNumber("1e3"), std::nullopt},
      {"number text past 64 bits", json::RawNumber("99999999999999999999"), std::nullopt},
      {"largest integer", kMax, kMax},
      {"unsigned past 64 signed bits", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"NaN", std::nan(""), std::nullopt},
      {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
      {"1e300", 1e300, std::nullopt},
      {"-1e300", -1e300, std::nullopt},
      {"2^63", 0x1p63, std::nullopt},
      {"-2^63", -0x1p63, std::numeric_limits<std::int64_t>::min()},
      {"string holding 4", "4", std::nullopt},
      {"boolean", true, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"list", json::Value::array({1}), std::nullopt},
      {"object", json::Value::object(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(intValue(c.v), c.want) << c.name;
}

// The sum stops at the limits of the type, since signed overflow would be undefined behaviour:
// kMax - 1 plus 4 gives kMax.
TEST(FlowsResumed, ShiftWordHoldsAtTheEnds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(shiftWord(3, 4), 7);
  EXPECT_EQ(shiftWord(kMax - 1, 4), kMax);
  EXPECT_EQ(shiftWord(kMin + 1, -4), kMin);
}

TEST(FlowsResumed, DeepCopyIsIndependentAndTakesDeepNests) {
  json::Value scene = ResumedDoc(R"({"root":{"type":"text","text":"a"},"cues":[{"word":1.50}]})");
  json::Value copy = deepCopy(scene);
  // One change goes into a nested object and one into a nested list; either would show in the
  // original if the copy shared that part with it.
  copy["root"]["text"] = "changed";
  copy["cues"].push_back(1);
  EXPECT_EQ(ResumedText(scene), R"({"root":{"type":"text","text":"a"},"cues":[{"word":1.50}]})");
  EXPECT_EQ(ResumedText(copy), R"({"root":{"type":"text","text":"changed"},"cues":[{"word":1.50},1]})");

  // A copy that recursed once per level would overflow the stack here.
  json::Value deep = "end";
  for (int i = 0; i < 200000; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  json::Value copied = deepCopy(deep);
  int depth = 0;
  // The levels are counted in a loop, as a recursive check could itself run out of stack. It stops
  // at "end", the first value that is not a list.
  for (const json::Value* at = &copied; at->is_array(); at = &(*at)[0]) ++depth;
  EXPECT_EQ(depth, 200000);
}

// With `cues` missing, empty or not a list there is nothing to replay or move, so the cut and the
// lead have no effect on the text. Changing the result afterwards shows that it is a copy.
TEST(FlowsResumed, ScenesWithoutCuesComeBackAsEqualCopies) {
  EXPECT_TRUE(resumedScene(nullptr, 2, 1).is_null());
  for (std::string_view text : {R"({"root":{"type":"text","text":"a"}})", R"({"root":{},"cues":[]})",
                                R"({"root":{},"cues":{"word":1}})", R"({"root":{},"cues":"none"})"}) {
    const json::Value scene = ResumedDoc(text);
    json::Value again = resumedScene(scene, 3, 2);
    EXPECT_EQ(ResumedText(again), text);
    again["root"] = "changed";
    EXPECT_EQ(ResumedText(scene), text);
  }
}

// Cues before `from` are replayed at word 0 where their effect still holds; those from the cut on
// move to word - from + lead. In the first case word 8 becomes 8 - 5 + 3 = 6, while the light at
// word 3 goes to 0 and not to 1.
TEST(FlowsResumed, ResumedCues) {
  const char* four = R"([{"word":2,"do":"build","target":"a"},{"word":3,"do":"light","target":"a"},)"
                     R"({"word":8,"do":"light","target":"b"},{"word":9,"do":"unlight","target":"a"}])";
  struct Case {
    const char* name;
    std::string cues;
    std::int64_t from, lead;
    std::string want;
  };
  // Before the cut an unlight cancels the lights ahead of it: a, lit at 0, unlit at 1 and lit
  // twice at 2, keeps two lights, while the two builds of b come out as one. A cue whose word is
  // negative or cannot be read as an integer keeps its word unmoved; the unreadable ones sort as
  // -1, so the cue at -2 comes first. A `do` that is no string and a missing target are written as
  // "".
  const Case cases[] = {
      {"from 5 with a lead of 3", four, 5, 3,
       R"([{"word":0,"do":"build","target":"a"},{"word":0,"do":"light","target":"a"},)"
       R"({"word":6,"do":"light","target":"b"},{"word":7,"do":"unlight","target":"a"}])"},
      {"from 0 with a lead of 4", four, 0, 4,
       R"([{"word":6,"do":"build","target":"a"},{"word":7,"do":"light","target":"a"},)"
       R"({"word":12,"do":"light","target":"b"},{"word":13,"do":"unlight","target":"a"}])"},
      {"a cue at a time keeps every member and follows the replayed ones",
       R"([{"at":2,"do":"light","target":"a"},{"word":1,"do":"build","target":"x"}])", 3, 0,
       R"([{"word":0,"do":"build","target":"x"},{"at":2,"do":"light","target":"a"}])"},
      {"checks, dims and clears before the cut are not replayed",
       R"([{"word":1,"do":"check","target":"x"},{"word":0,"do":"dim","target":"y"},{"word":2,"do":"clear","target":"z"}])",
       3, 0, "[]"},
      {"later cues lose their other members",
       R"([{"word":6,"at":1,"do":"light","target":"a","extra":true}])", 5, 0,
       R"([{"word":1,"do":"light","target":"a"}])"},
      {"sorted by word, equal words in their order",
       R"([{"word":5,"do":"light","target":"b"},{"word":4,"do":"light","target":"c"},)"
       R"({"word":4,"do":"unlight","target":"d"},{"word":1,"do":"build","target":"a"}])",
       2, 0,
       R"([{"word":0,"do":"build","target":"a"},{"word":2,"do":"light","target":"c"},)"
       R"({"word":2,"do":"unlight","target":"d"},{"word":3,"do":"light","target":"b"}])"},
      {"elements that are not objects are dropped", R"([1,"x",{"word":0,"do":"light","target":"a"},null])", 0, 0,
       R"([{"word":0,"do":"light","target":"a"}])"},
      {"lit, unlit and lit again: two lights; lit and unlit: none; builds stay",
       R"([{"word":0,"do":"light","target":"a"},{"word":1,"do":"unlight","target":"a"},)"
       R"({"word":2,"do":"light","target":"a"},{"word":0,"do":"build","target":"b"},)"
       R"({"word":0,"do":"light","target":"b"},{"word":1,"do":"unlight","target":"b"},)"
       R"({"word":1,"do":"build","target":"b"},{"word":2,"do":"light","target":"a"}])",
       3, 1,
       R"([{"word":0,"do":"build","target":"b"},{"word":0,"do":"light","target":"a"},)"
       R"({"word":0,"do":"light","target":"a"}])"},
      {"words that are no numbers keep their cues as they are, as word -1",
       R"([{"word":1e300,"do":"light","target":"a"},{"word":"3","do":"light","target":"b"},)"
       R"({"word":-2,"do":"light","target":"c"},{"word":2.0,"do":"light","target":"d"},{"word":4,"do":7}])",
       1, 1,
       R"([{"word":-2,"do":"light","target":"c"},{"word":1e300,"do":"light","target":"a"},)"
       R"({"word":"3","do":"light","target":"b"},{"word":2.0,"do":"light","target":"d"},)"
       R"({"word":4,"do":"","target":""}])"},
      {"a word near the limit holds there", R"([{"word":9223372036854775806,"do":"light","target":"a"}])", 0, 4,
       R"([{"word":9223372036854775807,"do":"light","target":"a"}])"},
  };
  for (const Case& c : cases) {
    // The cues pass through the decoder, so 1e300 and 2.0 reach resumedScene as number text and
    // not as floats.
    const json::Value scene = ResumedDoc(R"({"format":"pellora.scene/0","cues":)" + c.cues + "}");
    const json::Value got = resumedScene(scene, c.from, c.lead);
    EXPECT_EQ(ResumedText(got["cues"]), c.want) << c.name;
    EXPECT_EQ(ResumedText(scene["cues"]), ResumedText(ResumedDoc(c.cues))) << c.name << ": the given scene changed";
  }
}

TEST(FlowsResumed, FloatWordsTheDecoderMadeAreReadOrKept) {
  // Decoded JSON holds floats; NaN and 1e300 are kept untouched, 4.9 is
  // word 4 and fires one word after the cut at 3.
  json::Value scene = json::Value::object();
  // Built in code so that the words are real doubles; JSON text has no way to write NaN.
  scene["cues"] = json::Value::array({
      json::Value{{"word", std::nan("")}, {"do", "light"}, {"target", "n"}},
      json::Value{{"word", 1e300}, {"do", "light"}, {"target", "big"}},
      json::Value{{"word", 4.9}, {"do", "light"}, {"target", "a"}},
  });
  const json::Value got = resumedScene(scene, 3, 0);
  // This has to stop the test on failure, because the checks below index the list up to 2.
  ASSERT_EQ(got["cues"].size(), 3u);
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(got["cues"][0]["word"].get<double>()));
  EXPECT_EQ(got["cues"][0]["target"], "n");
  EXPECT_EQ(got["cues"][1]["word"].get<double>(), 1e300);
  EXPECT_EQ(ResumedText(got["cues"][2]), R"({"word":1,"do":"light","target":"a"})");
}

}  // namespace
}  // namespace pellora::daemon
