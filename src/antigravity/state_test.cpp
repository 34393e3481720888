/*
 * Exercises the conversation state by feeding step lines to a transcript's parser and checking how
 * earlier steps change the record of a later one. Lines go in through `ParserFor`, and the effects
 * come back in the returned entries or through `LastPrompt`, `TurnEnded` and `statesHeld`. The
 * last test calls the state's own methods from several threads instead. State is keyed by
 * transcript path, so each test builds new conversation ids and starts with empty tables.
 */
#include "antigravity/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "antigravity/agy_testing.h"
#include "antigravity/steps.h"

namespace pellora::antigravity {
namespace {

using agytest::Step;

// A conversation in a brain directory of its own, with its parser.
struct Conversation {
  // Members are initialized in declaration order: `path` is built from `brain` and `id`, and
  // `parse` from `path`, so reordering them would read members not yet constructed.
  agytest::Brain brain;
  std::string id = agytest::NewID();
  std::string path = brain.transcript(id);
  convo::Parser parse = ParserFor(path);
};

// Builds a planner step whose calls expect their results at the indexes right after it:
// `Response(4, 2)` expects them at 5 and 6. With `calls` at 0 the list is empty, which the parser
// reads as a final answer.
std::string Response(int index, int calls, const std::string& at = "2026-03-01T10:00:00Z") {
  std::string list;
  for (int i = 0; i < calls; ++i) list += std::string(i ? "," : "") + R"({"name":"run_command","args":{}})";
  return Step(index, "PLANNER_RESPONSE", R"("tool_calls":[)" + list + "]", at);
}

TEST(StateTest, ResultsAfterTheirCallsAreEntriesOfTheirOwn) {
  Conversation c;
  ASSERT_TRUE(c.parse(Response(4, 2)));
  for (int at : {5, 6}) {
    auto r = c.parse(Step(at, "GENERIC", R"("content":"done")"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Type, "user");
    ASSERT_EQ(r->ToolResults.size(), 1u);
    EXPECT_EQ(r->ToolResults[0].ToolUseID, c.id + ":" + std::to_string(at));
  }
  // Read again from the start through the same state: shown again.
  auto again = c.parse(Step(5, "GENERIC", R"("content":"done")"));
  EXPECT_EQ(again->Type, "user");
}

TEST(StateTest, AResultBeforeItsCallRidesWithTheCall) {
  Conversation c;
  // Index 8 belongs to the second call of step 7 (7 + 1 + 1). The error status is there to show
  // that a result held back keeps its error flag until the call arrives.
  const std::string result = Step(8, "GENERIC", R"("content":"early","status":"ERROR")");
  EXPECT_EQ(c.parse(result)->Type, "activity");
  auto response = c.parse(Response(7, 2));
  ASSERT_TRUE(response);
  ASSERT_EQ(response->ToolResults.size(), 1u);
  EXPECT_EQ(response->ToolResults[0].ToolUseID, c.id + ":8");
  EXPECT_TRUE(response->ToolResults[0].IsError);
  // The result was already delivered with its call, so reading its line again must not show it a
  // second time.
  EXPECT_EQ(c.parse(result)->Type, "activity");
  // A second parser of the path shares the state.
  EXPECT_EQ(ParserFor(c.path)(Response(7, 2))->ToolResults.size(), 1u);
}

TEST(StateTest, TurnDurations) {
  // The first case gives 10:00:12 minus 10:00:00, or 12 seconds. The others must report 0: step 5
  // already closed the turn, the prompt lies 10001 indexes back against a look-back of 10000, or
  // the prompt is stamped later than its answer.
  const struct {
    std::string name;
    std::vector<std::string> before;
    int answer;
    std::string at;
    std::int64_t want_seconds;
  } cases[] = {
      {"prompt then answer", {Step(3, "USER_INPUT", R"("content":"go")", "2026-03-01T10:00:00Z")}, 7,
       "2026-03-01T10:00:12.000Z", 12},
      {"an answer between",
       {Step(3, "USER_INPUT", R"("content":"go")"), Step(5, "PLANNER_RESPONSE", "", "2026-03-01T10:00:05Z")}, 7,
       "2026-03-01T10:00:12Z", 0},
      {"beyond the look-back", {Step(3, "USER_INPUT", R"("content":"go")")}, 3 + 10001, "2026-03-01T10:00:12Z", 0},
      {"answer before its prompt's time", {Step(3, "USER_INPUT", R"("content":"go")", "2026-03-01T10:00:30Z")}, 7,
       "2026-03-01T10:00:12Z", 0},
  };
  for (const auto& tc : cases) {
    // A new conversation per case keeps the prompts and answers of one case out of the next one's
    // turn length.
    Conversation c;
    for (const auto& l : tc.before) c.parse(l);
    auto e = c.parse(Step(tc.answer, "PLANNER_RESPONSE", "", tc.at));
    ASSERT_TRUE(e) << tc.name;
    EXPECT_EQ(e->TurnDuration, std::chrono::seconds(tc.want_seconds)) << tc.name;
  }
}

TEST(StateTest, TurnEndedAndLastPrompt) {
  EXPECT_FALSE(TurnEnded("/tmp/not/a/transcript.jsonl"));
  EXPECT_FALSE(LastPrompt("/tmp/not/a/transcript.jsonl"));
  Conversation c;
  EXPECT_TRUE(TurnEnded(c.path));  // no prompt known
  EXPECT_FALSE(LastPrompt(c.path));
  // An answer below the prompt's index must not count as ending the turn that prompt 5 opens next.
  c.parse(Step(3, "PLANNER_RESPONSE"));
  c.parse(Step(5, "USER_INPUT", R"("content":"go")"));
  EXPECT_FALSE(TurnEnded(c.path));
  c.parse(Step(12, "USER_INPUT", R"("content":"more")"));
  EXPECT_EQ(LastPrompt(c.path), 12);
  c.parse(Step(14, "PLANNER_RESPONSE"));
  EXPECT_TRUE(TurnEnded(c.path));
}

TEST(StateTest, SubagentReports) {
  Conversation c;
  const std::string child = agytest::NewID();
  // The padding around "all done" and the closing tag are part of the input on purpose: both must
  // be gone from the result's content.
  auto message = [&](const std::string& sender, const std::string& source = "") {
    return Step(20, "SYSTEM_MESSAGE",
                R"("source":")" + source + R"(","content":"[Message] timestamp=1 sender=)" + sender +
                    R"( priority=normal content=  all done  </SYSTEM_MESSAGE>")");
  };
  // The creation step yields activity and no result, since the call at index 9 is answered later
  // by the child's report.
  EXPECT_EQ(c.parse(Step(9, "GENERIC", R"("content":"Created the following subagents: {\"conversationId\": \")" +
                                           child + R"(\"}")"))->Type,
            "activity");
  auto report = c.parse(message(child));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->ToolResults.size(), 1u);
  EXPECT_EQ(report->ToolResults[0].ToolUseID, c.id + ":9");
  EXPECT_EQ(report->ToolResults[0].Content, "all done");
  EXPECT_TRUE(report->ToolResults[0].Subagent);
  // Three near misses stay activity: a sender that extends the child's id, the conversation's own
  // id as sender, and a true child's message whose source is the SDK.
  for (const auto& line : {message(child + "/task-1"), message(c.id), message(child, "SYSTEM_SDK")}) {
    EXPECT_EQ(c.parse(line)->Type, "activity") << line;
  }

  // A child whose creation this state never saw is found by its record.
  const std::string other = agytest::NewID();
  c.brain.Record(c.id, other, 31);
  auto late = c.parse(message(other));
  ASSERT_EQ(late->ToolResults.size(), 1u);
  EXPECT_EQ(late->ToolResults[0].ToolUseID, c.id + ":31");
}

TEST(StateTest, TheLeastRecentlyUsedStateIsEvictedOneAtATime) {
  agytest::Brain brain;
  const std::string live = brain.transcript(agytest::NewID());
  ParserFor(live)(Step(5, "USER_INPUT", R"("content":"go")"));
  // Makes 1034 further states against a limit of 1024, so evictions must happen. Asking for `live`
  // at 0, 100 and so on up to 1000 keeps it recently used; had it been evicted, its prompt at 5
  // would be forgotten.
  for (std::size_t i = 0; i < kStateLimit + 10; ++i) {
    (void)stateFor(brain.transcript(agytest::NewID()));
    if (i % 100 == 0) {  // asked for often: kept
      EXPECT_EQ(LastPrompt(live), 5);
    }
  }
  EXPECT_LE(statesHeld(), kStateLimit);
  EXPECT_EQ(LastPrompt(live), 5);
  EXPECT_FALSE(TurnEnded(live));
}

TEST(StateTest, ABoundedStateEmptiesItsTablesAndStaysUsable) {
  Conversation c;
  convState& s = *stateFor(c.path);
  s.prompt(0, base::Time::Now());
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&s, w] {
      // Four workers note 13000 calls each, 52000 in total, which passes the limit of 50000. The
      // ranges start 100000 apart, so no index repeats and the tables really do grow that far.
      for (std::int64_t i = 1; i <= 13000; ++i) s.call(w * 100000 + i);
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_TRUE(s.turnEnded());  // the prompt went with the tables
  s.prompt(7, base::Time::Now());
  EXPECT_EQ(s.lastPrompt(), 7);
}

}  // namespace
}  // namespace pellora::antigravity
