/*
 * Checks step parsing on single lines, without conversation state, so each expectation follows
 * from one line alone. Some tests go through `parseStep` and look at the entry's type, id, texts
 * and notice; others call the text helpers directly with agy-style output. Pairing across steps
 * plays no part here, which is why the results in this suite come out as activity.
 */
#include "antigravity/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "antigravity/agy_testing.h"
#include "antigravity/state.h"
#include "base/utf8.h"

namespace pellora::antigravity {
namespace {

using agytest::Step;
using testing::ElementsAre;

// An empty conversation gives ids of the form "step-4", and the null state turns off pairing and
// turn lengths.
std::optional<convo::Entry> Stateless(const std::string& line) { return parseStep(line, "", nullptr); }

TEST(StepsTest, LinesThatYieldNoEntry) {
  // The lines fail at different stages: no text, no JSON, no type, members of the wrong JSON type,
  // a prompt that is blank inside its tags. The last two are about index range: one is negative,
  // and one sits at the largest 64-bit value with a call that would need the index after it.
  for (const std::string& line : {std::string(""), std::string("not json"), std::string(R"({"step_index":1})"),
                                  std::string(R"({"step_index":"1","type":"CHECKPOINT"})"),
                                  std::string(R"({"step_index":1,"type":"CHECKPOINT","tool_calls":{}})"),
                                  Step(2, "USER_INPUT", R"("content":"<USER_REQUEST>  </USER_REQUEST>")"),
                                  // Before the first index, and tool calls past the largest.
                                  std::string(R"({"step_index":-9223372036854775808,"type":"PLANNER_RESPONSE"})"),
                                  std::string(R"({"step_index":9223372036854775807,"type":"PLANNER_RESPONSE",)"
                                              R"("tool_calls":[{"name":"run_command","args":{}}]})")}) {
    EXPECT_FALSE(Stateless(line)) << line;
  }
}

TEST(StepsTest, BaseEntryAndStepTypes) {
  // A date that cannot be parsed must not cost the entry, just its time.
  auto bad = Stateless(R"({"step_index":4,"type":"CHECKPOINT","created_at":"yesterday"})");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->Timestamp.IsZero());
  EXPECT_EQ(bad->UUID, "step-4");
  EXPECT_EQ(bad->Notice, "compaction");

  // Text around the request tags is context and must not reach the prompt; the text inside loses
  // its surrounding blanks.
  auto prompt = parseStep(Step(3, "USER_INPUT", R"("content":"ctx <USER_REQUEST>\n fix it \n</USER_REQUEST> x")"),
                          "c1", nullptr);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->Type, "user");
  EXPECT_EQ(prompt->UUID, "c1:3");
  EXPECT_EQ(prompt->SessionID, "c1");
  EXPECT_THAT(prompt->Texts, ElementsAre("fix it"));
  EXPECT_FALSE(prompt->Timestamp.IsZero());

  // These walk the fallback order: the content without its "Error:" prefix, then the `error`
  // member when nothing is left of the content, then a fixed sentence.
  const struct {
    std::string more;
    std::string want;
  } errors[] = {
      {R"("content":"Error: disk full")", "disk full"},
      {R"("content":"Error:","error":" quota ")", "quota"},
      {"", "Antigravity reported an error."},
  };
  for (const auto& c : errors) {
    auto e = Stateless(Step(1, "ERROR_MESSAGE", c.more));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Notice, "error");
    EXPECT_THAT(e->Texts, ElementsAre(c.want));
  }
}

TEST(StepsTest, Responses) {
  auto calls = parseStep(Step(7, "PLANNER_RESPONSE",
                              R"("content":" looking ","tool_calls":[{"name":"view_file","args":{"AbsolutePath":"file:///x/y"}},)"
                              R"({"name":"run_command","args":{"CommandLine":"ls"}}],"input_tokens":10,"cache_read_tokens":5,"output_tokens":0)"),
                         "c", nullptr);
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->Type, "assistant");
  EXPECT_THAT(calls->Texts, ElementsAre("looking"));
  ASSERT_EQ(calls->ToolUses.size(), 2u);
  EXPECT_EQ(calls->ToolUses[0].ID, "c:8");
  EXPECT_EQ(calls->ToolUses[0].Name, "Read");
  EXPECT_EQ(calls->ToolUses[0].StringInput("file_path"), "/x/y");
  EXPECT_EQ(calls->ToolUses[1].ID, "c:9");
  EXPECT_EQ(calls->Phase, "commentary");
  EXPECT_FALSE(calls->EndsTurn);
  ASSERT_TRUE(calls->Usage);
  EXPECT_EQ(calls->Usage->Context, 15);
  EXPECT_EQ(calls->Usage->Window, 0);

  // No calls makes this a final answer even without text, and a token sum of zero leaves the usage
  // unset.
  auto final = Stateless(Step(8, "PLANNER_RESPONSE", R"("input_tokens":0)"));
  ASSERT_TRUE(final);
  EXPECT_EQ(final->Phase, "final_answer");
  EXPECT_TRUE(final->EndsTurn);
  EXPECT_TRUE(final->Texts.empty());
  EXPECT_FALSE(final->Usage);
}

TEST(StepsTest, ResultsAndCommandOutput) {
  // The two headers and the blank line after them are dropped, and the carriage return inside the
  // body becomes a plain newline.
  EXPECT_EQ(resultText("Created At: 1\nCompleted At: 2\n\nfirst\r\nsecond\n"), "first\nsecond");
  // A blank first line ends the header search immediately, so "Created At: 1" counts as body text
  // here.
  EXPECT_EQ(resultText("\nCreated At: 1\nbody"), "Created At: 1\nbody");

  const std::string exit0 = "The command exited with code 0.\nOutput:\nall good\n";
  const std::string exit2 = "The command exited with code 2.\nOutput:\nbroken\n";
  EXPECT_EQ(commandOutput(exit0, 0), "all good");
  // A failing command keeps its exit line above the output, whereas the success just before
  // returns the output alone.
  EXPECT_EQ(commandOutput(exit2, 2), "The command exited with code 2.\nbroken");
  // Stdout is empty, so the stderr text follows the exit line without a blank line in between.
  EXPECT_EQ(commandOutput("The command exited with code 1.\nStdout:\n\nStderr:\nboom", 1),
            "The command exited with code 1.\nboom");
  // Without an output marker there is nothing to cut out, and the text comes back whole.
  EXPECT_EQ(commandOutput("The command exited with code 3. nothing more", 3),
            "The command exited with code 3. nothing more");
  // The exit line is found at the start of a later line too, and its sign is kept.
  EXPECT_EQ(exitCode("x\nThe command exited with code -1.\n"), -1);
  EXPECT_EQ(exitCode("no exit here"), std::nullopt);

  // Stateless parsing pairs nothing: every result is activity.
  auto r = Stateless(Step(5, "GENERIC", R"("content":"The command exited with code 2.\nOutput:\nbroken")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "activity");
  EXPECT_TRUE(r->ToolResults.empty() && r->Texts.empty());
}

TEST(StepsTest, SystemMessages) {
  // Makes a result line past the 160-byte limit, so the notice must hold 159 characters and the
  // ellipsis, with the line after it left out.
  const std::string line300(300, 'x');
  const struct {
    std::string name, content, source, type, want;
  } cases[] = {
      {"empty result", R"(content=Task id \"t1\" finished with result:  </SYSTEM_MESSAGE>)", "", "system",
       "A background task finished."},
      {"long result", "content=Task id \\\"t1\\\" finished with result: " + line300 + "\\nmore", "", "system",
       "A background task finished: " + std::string(159, 'x') + "…"},
      {"from the SDK", R"(content=Task id \"t1\" finished with result: ok)", "SYSTEM_SDK", "activity", ""},
      {"something else", "hello", "", "activity", ""},
  };
  for (const auto& c : cases) {
    // The content is spliced into JSON text unescaped, so the cases above carry their own escapes
    // for quotes and newlines.
    auto e = Stateless(Step(2, "SYSTEM_MESSAGE", R"("content":")" + c.content + R"(","source":")" + c.source + "\""));
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Type, c.type) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(e->Notice, "background") << c.name;
      EXPECT_THAT(e->Texts, ElementsAre(c.want)) << c.name;
    }
  }
}

TEST(StepsTest, UnknownTypesAreLoggedOnce) {
  agytest::LogLines log;
  // Both steps must give a visible notice, while the log gets a single line for the type they
  // share.
  for (int i = 0; i < 2; ++i) {
    auto e = Stateless(Step(i, "FOO_STEP"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Notice, "unknown:FOO_STEP");
    EXPECT_THAT(e->Texts, ElementsAre("Antigravity recorded something Pellora does not read yet (FOO_STEP)."));
  }
  EXPECT_THAT(log.all(), ElementsAre("antigravity: a transcript step of type FOO_STEP is not one Pellora reads "
                                     "(checked against agy 1.3.6); it is shown in the feed as a placeholder"));
}

TEST(StepsTest, FirstLineCutsAtACharacterBoundary) {
  EXPECT_EQ(firstLine("\n  \n  hello  \nworld"), "hello");
  EXPECT_EQ(firstLine(" \n\t\n"), "");
  // The boundary pair: 160 bytes stay whole, and one more byte brings the cut down to 159.
  EXPECT_EQ(firstLine(std::string(160, 'a')), std::string(160, 'a'));
  EXPECT_EQ(firstLine(std::string(161, 'a')), std::string(159, 'a') + "…");
  // "é" is two bytes; byte 159 falls inside the 80th: it is left out whole.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  const std::string cut = firstLine(accents);
  EXPECT_TRUE(base::ValidUTF8(cut));
  EXPECT_EQ(cut, accents.substr(0, 158) + "…");
}

}  // namespace
}  // namespace pellora::antigravity
