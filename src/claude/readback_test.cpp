// The transcript layer over Claude Code transcripts: the digest, turn
// reading and history read-back fed by the Claude Code parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "claude/harness.h"
#include "claude/transcript.h"
#include "convo/digest.h"
#include "convo/history.h"
#include "convo/turn.h"

namespace pellora::claude {
namespace {

const std::string kFixture = std::string(PELLORA_SOURCE_DIR) + "/testdata/two_turns.jsonl";

// Gives the fixture as one string for each line, in file order, so a test can apply it up to a
// chosen index.
std::vector<std::string> fixtureLines() {
  auto text = base::ReadFile(kFixture);
  EXPECT_TRUE(text);
  // The last line feed is trimmed first because splitting "a\nb\n" would otherwise leave an empty
  // string at the end, and the digest test counts the lines.
  return base::Split(base::TrimSuffix(*text, "\n"), "\n");
}

// Gives each test its own directory, made before it and removed after it, with the parser that the
// transcript layer takes as an argument.
class ReadbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart tests that run at the same time in one
    // temporary directory.
    dir = ::testing::TempDir() + "readback_" + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
  }
  void TearDown() override { (void)base::RemoveAll(dir); }
  // Each call in a test writes the same t.jsonl, so a second call replaces the earlier transcript,
  // and a path returned before then names the new text.
  std::string write(const std::string& text) {
    const std::string path = base::Join(dir, "t.jsonl");
    EXPECT_TRUE(base::WriteFile(path, text, 0600));
    return path;
  }
  std::string dir;
  // The readers under test take the parser as a value; SubagentReports passes a wrapped one in its
  // place.
  const convo::Parser parse = ParseLine;
};

// Transcript lines in Claude Code's shape.
std::string userLine(const std::string& uuid, const std::string& text) {
  // The template has no quotes around %q, so the verb has to supply them and the escapes. That
  // keeps a text such as "  \n " on one transcript line.
  return base::Sprintf(R"({"type":"user","uuid":%q,"message":{"role":"user","content":%q}})", uuid, text) + "\n";
}
std::string answerLine(const std::string& uuid, const std::string& text) {
  return base::Sprintf(R"({"type":"assistant","uuid":%q,"message":{"role":"assistant","content":[{"type":"text","text":%q}]}})",
                       uuid, text) +
         "\n";
}
// The id must match the one given to resultLine, since that is what pairs a call with its result.
// An empty command gives a call without detail.
std::string callLine(const std::string& uuid, const std::string& id, const std::string& command) {
  return base::Sprintf(
             R"({"type":"assistant","uuid":%q,"message":{"role":"assistant","content":[{"type":"tool_use","id":%q,"name":"Bash","input":{"command":%q}}]}})",
             uuid, id, command) +
         "\n";
}
std::string resultLine(const std::string& uuid, const std::string& id, const std::string& content,
                       bool is_error = false) {
  // The flag is written with %v, since JSON wants a bare true or false there and not a quoted
  // string.
  return base::Sprintf(
             R"({"type":"user","uuid":%q,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":%q,"content":%q,"is_error":%v}]}})",
             uuid, id, content, is_error) +
         "\n";
}
// The prompt snapshot that current releases write for every model request.
std::string snapshotLine(int n) {
  // Each snapshot carries 60,000 bytes of filler, so ten of them alone fill a budget of 600,000.
  return base::Sprintf(R"({"type":"attachment","uuid":"snap%d","attachment":{"type":"api_request_snapshot","content":%q}})", n,
                       std::string(60000, 'p')) +
         "\n";
}

TEST_F(ReadbackTest, DigestFollowsTheFixtureTurnByTurn) {
  // The digest starts with an id taken from the path. The "3f2a" expected below is not in the
  // file's name, so it has to come from the applied lines.
  convo::Digest d(SessionIDFromTranscript(kFixture));
  const std::vector<std::string> lines = fixtureLines();
  // The steps below stop at fixed indexes up to 17. A fixture of another length has to end the
  // test here, before they index past its lines.
  ASSERT_EQ(lines.size(), 17u);
  // The captured counter outlives each call, so the steps go on where the last one stopped: after
  // applyUpTo(4), applyUpTo(11) applies indexes 4 to 10. No line is applied twice.
  auto applyUpTo = [&, next = std::size_t{0}](std::size_t end) mutable {
    for (; next < end; ++next) {
      if (auto e = ParseLine(lines[next])) d.Apply(*e);
    }
  };

  applyUpTo(4);  // the prompt and a test run
  protocol::Activity a = d.Activity();
  EXPECT_EQ(d.SessionID(), "3f2a");
  EXPECT_EQ(d.Cwd(), "/home/ana/web");
  EXPECT_TRUE(a.blocked);
  EXPECT_EQ(a.tool, "Bash");
  EXPECT_EQ(a.last_test, "pnpm run test");
  EXPECT_EQ(a.context_tokens, 10053);
  EXPECT_FALSE(d.Answer().found);

  applyUpTo(11);  // the first turn's end
  a = d.Activity();
  EXPECT_FALSE(a.blocked);
  // Compared as an optional, so a result that was not recorded fails the check just as a passing
  // run would.
  EXPECT_EQ(a.last_test_failed, std::optional<bool>(true));
  EXPECT_EQ(a.files_changed, std::vector<std::string>{"/home/ana/web/src/app.ts"});
  EXPECT_EQ(a.turn_duration_ms, 14000);
  EXPECT_EQ(a.turn_ended_at.FormatRFC3339Nano(), "2026-03-01T10:00:15.6Z");
  EXPECT_EQ(a.last_event_at.FormatRFC3339Nano(), "2026-03-01T10:00:15Z") << "system records are no events";
  convo::DigestAnswer ans = d.Answer();
  EXPECT_EQ(ans.uuid, "a3");
  EXPECT_EQ(ans.text, "The test expected the old greeting; I updated src/app.ts so it passes.");
  EXPECT_TRUE(d.AnswerIsClosing());
  EXPECT_EQ(d.AnswerSeq(), 1u);

  applyUpTo(14);  // the second prompt and a commentary with a call
  EXPECT_EQ(d.GitBranch(), "feature");
  // The second prompt starts a new list: app.ts, changed in the first turn, must be gone.
  EXPECT_TRUE(d.Activity().files_changed.empty());
  EXPECT_EQ(d.Answer().text, "Running it.");
  EXPECT_FALSE(d.AnswerIsClosing());
  EXPECT_EQ(d.Activity().last_test, "pnpm run test") << "a lint run is not a test";

  applyUpTo(17);
  ans = d.Answer();
  EXPECT_EQ(ans.text, "Lint is clean: 0 problems.");
  EXPECT_TRUE(d.AnswerIsClosing());
  // The number was 1 after the first turn. The commentary "Running it." and the closing answer
  // bring it to 3, so commentary counts too.
  EXPECT_EQ(d.AnswerSeq(), 3u);
  EXPECT_EQ(d.Activity().turn_duration_ms, 7000);
  EXPECT_EQ(d.ConversationAt().FormatRFC3339(), "2026-03-01T10:01:08Z");
}

TEST_F(ReadbackTest, TurnsOfTheFixture) {
  // The last argument is a budget in bytes, counted back from the end of the file.
  const convo::TurnRead last = convo::ReadTurn(parse, kFixture, 600000);
  ASSERT_TRUE(last.found);
  EXPECT_EQ(last.turn.Ask, "Now run the linter");
  EXPECT_EQ(last.turn.Did, std::vector<std::string>{"Bash: pnpm lint"});
  EXPECT_EQ(last.turn.Answer, "Lint is clean: 0 problems.");
  EXPECT_FALSE(last.turn.Failed);

  // Reading by an entry's id finds a turn that is not the last: "a3" is the answer that closed the
  // first one.
  const convo::TurnRead first = convo::ReadTurnAt(parse, kFixture, "a3", 8000000);
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.turn.Ask, "Why does the build fail?");
  // The parentheses keep the preprocessor from splitting the macro's argument at the comma between
  // the braces.
  EXPECT_EQ(first.turn.Did, (std::vector<std::string>{"Bash: pnpm run test", "Edit: /home/ana/web/src/app.ts"}));
  EXPECT_EQ(first.turn.Answer, "The test expected the old greeting; I updated src/app.ts so it passes.");
  EXPECT_TRUE(first.turn.Failed);

  EXPECT_FALSE(convo::ReadTurnAt(parse, kFixture, "side1", 8000000).found) << "sidechain entries are left out";
  EXPECT_FALSE(convo::ReadTurnAt(parse, kFixture, "", 8000000).found);
  EXPECT_EQ(convo::ReadEntryText(parse, kFixture, "a4", 1 << 20), "Running it.");
  // "u2" is not an assistant entry, so there is no answer text to give.
  EXPECT_EQ(convo::ReadEntryText(parse, kFixture, "u2", 1 << 20), "");
  // A file that does not exist shows as a turn not found, with no error to handle.
  EXPECT_FALSE(convo::ReadTurn(parse, base::Join(dir, "missing.jsonl"), 600000).found);
}

// Transcripts that Claude Code 2.1.348 wrote in print mode against a stub of
// its model API: one turn of two shell calls (the second failing), and one of
// twelve. Most of their bytes are records the parser drops.
const std::string kRecordedToolTurn = std::string(PELLORA_SOURCE_DIR) + "/testdata/recorded_tool_turn.jsonl";
const std::string kRecordedTwelve = std::string(PELLORA_SOURCE_DIR) + "/testdata/recorded_twelve_steps.jsonl";

TEST_F(ReadbackTest, RecordedTranscripts) {
  auto text = base::ReadFile(kRecordedToolTurn);
  ASSERT_TRUE(text);
  convo::Digest d("aa0907f0-0c50-40ae-a934-c69d2260adc3");
  std::map<std::string, int> kinds;
  // The text is split without trimming, so a line feed at the end gives one more, empty, string.
  // The parser must make nothing of it, or the counts below would differ.
  for (const std::string& line : base::Split(*text, "\n")) {
    if (auto e = ParseLine(line)) {
      ++kinds[e->Type];
      d.Apply(*e);
    }
  }
  // The whole map is compared, so a record of another type that got through the parser fails the
  // test as well as a wrong count.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"assistant", 4}, {"queue-operation", 2}, {"user", 3}}));
  EXPECT_EQ(d.Cwd(), "/tmp/wt-claude/proj");
  EXPECT_EQ(d.Answer().text, "All done: the tool said hello.");
  EXPECT_TRUE(d.AnswerIsClosing());
  EXPECT_FALSE(d.Activity().blocked);
  // The detail of the last call stays after the turn has closed; what shows that nothing is
  // pending is the blocked flag.
  EXPECT_EQ(d.Activity().tool_detail, "ls /nonexistent-dir");

  const convo::TurnRead turn = convo::ReadTurn(parse, kRecordedToolTurn, 600000);
  ASSERT_TRUE(turn.found);
  EXPECT_EQ(turn.turn.Ask, "Please use a tool to say hello");
  EXPECT_EQ(turn.turn.Did, (std::vector<std::string>{"Bash: echo hello from the tool", "Bash: ls /nonexistent-dir"}));
  EXPECT_EQ(turn.turn.Answer, "All done: the tool said hello.");
  EXPECT_TRUE(turn.turn.Failed);

  const convo::TurnRead twelve = convo::ReadTurn(parse, kRecordedTwelve, 600000);
  ASSERT_TRUE(twelve.found);
  EXPECT_EQ(twelve.turn.Ask, "Run twelve echo steps with the shell");
  EXPECT_EQ(twelve.turn.Did.size(), 12u);
  EXPECT_EQ(twelve.turn.Answer, "Twelve steps done; every echo worked.");
  // Even a budget smaller than the file finds the prompt: the dropped
  // records do not use it up.
  EXPECT_EQ(convo::ReadTurn(parse, kRecordedTwelve, 40000).turn.Ask, "Run twelve echo steps with the shell");
}

TEST_F(ReadbackTest, LongTurnOfACurrentRelease) {
  // Twelve model requests, each after a 60 KB prompt snapshot: 730 KB, more
  // than the Stop-hook road's budget, most of it in records the parser drops.
  std::string text = userLine("u0", "an older prompt") + answerLine("a0", "older answer");
  text += userLine("u1", "Refactor the parser");
  for (int i = 0; i < 12; ++i) {
    text += snapshotLine(i);
    // The numbers tie the lines together: c3 makes call t3, which r3 answers.
    text += callLine(base::Sprintf("c%d", i), base::Sprintf("t%d", i), base::Sprintf("step %d", i));
    // Just the fourth of the twelve results is an error. The turn must count as failed although
    // later calls succeed.
    text += resultLine(base::Sprintf("r%d", i), base::Sprintf("t%d", i), "ok", i == 3);
  }
  text += snapshotLine(12);
  text += answerLine("a9", "Refactored.");
  // Guards the setup: thirteen snapshots come to 780,000 bytes, well over the budget of 600,000. A
  // smaller text would be read whole and prove nothing.
  ASSERT_GT(text.size(), 700000u);
  const convo::TurnRead got = convo::ReadTurn(parse, write(text), 600000);
  ASSERT_TRUE(got.found);
  // The older prompt "u0" lies before this one, so the reading has to stop at the newest prompt
  // and not run on to the start.
  EXPECT_EQ(got.turn.Ask, "Refactor the parser");
  ASSERT_EQ(got.turn.Did.size(), 12u);
  EXPECT_EQ(got.turn.Did.front(), "Bash: step 0");
  EXPECT_EQ(got.turn.Answer, "Refactored.");
  EXPECT_TRUE(got.turn.Failed);

  // A long turn of lines the parser keeps is read from its last budget of
  // bytes only: it starts at the first entry read.
  std::string kept = userLine("u1", "Refactor the parser");
  for (int i = 0; i < 12; ++i) {
    kept += callLine(base::Sprintf("c%d", i), base::Sprintf("t%d", i), "ls");
    kept += resultLine(base::Sprintf("r%d", i), base::Sprintf("t%d", i), std::string(60000, 'o'));
  }
  kept += answerLine("a9", "Done.");
  // Twelve results of 60,000 bytes exceed the budget. Nine steps take about 543,000 bytes, and
  // what is left ends inside the third result. That cut line is dropped, so the reading opens with
  // call c3.
  const convo::TurnRead cut = convo::ReadTurn(parse, write(kept), 600000);
  ASSERT_TRUE(cut.found);
  EXPECT_EQ(cut.turn.Ask, "");  // the first entry read is a tool call
  EXPECT_EQ(cut.turn.Answer, "Done.");
  EXPECT_LT(cut.turn.Did.size(), 12u);
}

TEST_F(ReadbackTest, TurnWindowAndAssembly) {
  // A file smaller than the budget is read whole; one whose window begins
  // exactly at a line start drops that line.
  const std::string prompt = userLine("u1", "question");
  const std::string answer = answerLine("a1", "answer");
  const std::string path = write(prompt + answer);
  EXPECT_EQ(convo::ReadTurn(parse, path, 1 << 20).turn.Ask, "question");
  // The window starts exactly at the answer's first byte. The reader treats the first line of a
  // cut window as partial, so this whole line goes too.
  const convo::TurnRead edge = convo::ReadTurn(parse, path, static_cast<std::int64_t>(answer.size()));
  EXPECT_FALSE(edge.found) << "only the answer's line is in the window, and it is dropped";
  // With one byte more the window starts at the prompt's line feed. The piece dropped is then
  // empty and the answer's line is read whole.
  const convo::TurnRead cut = convo::ReadTurn(parse, path, static_cast<std::int64_t>(answer.size() + 1));
  ASSERT_TRUE(cut.found);
  EXPECT_EQ(cut.turn.Ask, "answer") << "no prompt read: the first entry read opens the turn";
  // The same window that gives ReadTurn a turn gives ReadTurnAt none.
  EXPECT_FALSE(convo::ReadTurnAt(parse, path, "a1", static_cast<std::int64_t>(answer.size() + 1)).found);

  EXPECT_FALSE(convo::ReadTurn(parse, write(prompt), 1 << 20).found) << "a prompt and nothing after it";

  // Tools without text; a blank prompt does not open a turn; a blank
  // answer keeps the earlier one; a result-only entry does not open one.
  const std::string text = prompt + answerLine("a1", "first") + userLine("u2", "  \n ") +
                           callLine("c1", "t1", "") + answerLine("a2", "  ") +
                           resultLine("r1", "t1", "boom", true) +
                           callLine("c2", "t2", "echo " + std::string(200, 'x'));
  // One transcript holds all the cases: the turn opens at "u1", and the blank "u2" must not start
  // a new one.
  const convo::TurnRead t = convo::ReadTurn(parse, write(text), 1 << 20);
  ASSERT_TRUE(t.found);
  EXPECT_EQ(t.turn.Ask, "question");
  EXPECT_EQ(t.turn.Answer, "first");
  ASSERT_EQ(t.turn.Did.size(), 2u);
  // With an empty command there is no colon after the tool's name.
  EXPECT_EQ(t.turn.Did[0], "Bash");
  // The detail is cut to 160 characters before the ellipsis: "echo " is 5 and 155 of the 200 x's
  // follow. The prefix "Bash: " is not counted.
  EXPECT_EQ(t.turn.Did[1], "Bash: echo " + std::string(155, 'x') + "…");
  // The error of the first call is enough, though another call comes after it.
  EXPECT_TRUE(t.turn.Failed);

  // Texts of several entries sharing an id, with a blank line between.
  const std::string twice = answerLine("a1", " one ") + answerLine("a1", "two") + userLine("a1", "user's");
  // Each text is trimmed before they are joined, and the user entry with the same id adds nothing.
  EXPECT_EQ(convo::ReadEntryText(parse, write(twice), "a1", 1 << 20), "one\n\ntwo");
}

TEST_F(ReadbackTest, SubagentReports) {
  // A parser whose results of calls named "agent-*" are subagent reports.
  const convo::Parser subagents = [](std::string_view line) {
    // The flag is set on the parsed entry, so the layer is tested on it without Claude Code's own
    // way of telling subagent results.
    auto e = ParseLine(line);
    if (e) {
      for (auto& r : e->ToolResults) r.Subagent = base::HasPrefix(r.ToolUseID, "agent-");
    }
    return e;
  };
  const std::string task = base::Sprintf(
      R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"tool_use","id":"agent-1","name":"Task","input":{"description":"Survey the call sites"}}]}})");
  const std::string text = userLine("u1", "go") + task + "\n" + resultLine("r1", "agent-1", "found 3") +
                           resultLine("r2", "agent-0", "early call", true) + resultLine("r3", "agent-2", "  ");
  const convo::TurnRead t = convo::ReadTurn(subagents, write(text), 1 << 20);
  ASSERT_TRUE(t.found);
  // The result of agent-1 takes the name of its Task call. No call for agent-0 was read, so it
  // falls back to "Agent", and its error flag turns "reported" into "failed". The blank report of
  // agent-2 adds no line.
  EXPECT_EQ(t.turn.Did, (std::vector<std::string>{"Task: Survey the call sites", "Task reported: found 3",
                                                   "Agent failed: early call"}));
}

TEST_F(ReadbackTest, HistoryOfTheFixture) {
  auto records = convo::ReadSessionHistory(parse, kFixture, 50, {});
  ASSERT_TRUE(records) << records.error().Message();
  std::vector<std::string> finals;
  for (const auto& f : *records) {
    if (f.final) finals.push_back(f.key);
  }
  EXPECT_EQ(finals, std::vector<std::string>{"a3:0"}) << "the last turn has no prompt after it";
  EXPECT_EQ(convo::CountPrompts(*records), 2);
  // "a4" is the commentary of the last turn. Naming it lets that turn have a final text, a5, with
  // no prompt after it, while the first turn keeps its own.
  auto marked = convo::ReadSessionHistory(parse, kFixture, 50, {"a4"});
  ASSERT_TRUE(marked);
  finals.clear();
  for (const auto& f : *marked) {
    if (f.final) finals.push_back(f.key);
  }
  EXPECT_EQ(finals, (std::vector<std::string>{"a3:0", "a5:0"}));
  // Unlike the turn readers, history gives a failed result for a file that does not exist.
  EXPECT_FALSE(convo::ReadSessionHistory(parse, base::Join(dir, "missing.jsonl"), 50, {}));
}

TEST_F(ReadbackTest, HistoryWindowsGrow) {
  // 700 KiB: read whole, first line included.
  std::string small = userLine("first", "the very first prompt");
  while (small.size() < 700u << 10) small += answerLine("a", std::string(1000, 'a'));
  // The loop stops at the first size of at least 716,800 bytes, so the file stays below 1 MiB.
  auto whole = convo::ReadSessionHistory(parse, write(small), 50, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->front().id, "first");

  // 60 prompts spread over the last 4 MiB, 10 of them in the last 1 MiB.
  std::string big;
  const std::string filler = answerLine("f", std::string(20000, 'f'));
  for (int p = 0; p < 60; ++p) {
    big += userLine(base::Sprintf("p%d", p), "prompt");
    // A filler is a little over 20,000 bytes. The last ten prompts take 50 of them, about 1.0 MB,
    // and so fit in 1 MiB. Going back to the fiftieth prompt from the end takes 50 + 40 × 6 = 290,
    // over 5.8 MB.
    const int fillers = p < 50 ? 3 * 2 : 5;  // the last ten are closer together
    for (int i = 0; i < fillers; ++i) big += filler;
  }
  const std::string path = write(big);
  ASSERT_GT(big.size(), 4u << 20);
  auto got = convo::ReadSessionHistory(parse, path, 50, {});
  ASSERT_TRUE(got);
  // The last 1 MiB holds ten prompts, so the reader has to widen its window to reach fifty.
  EXPECT_GE(convo::CountPrompts(*got), 50);
  auto few = convo::ReadSessionHistory(parse, path, 5, {});
  ASSERT_TRUE(few);
  EXPECT_LT(convo::CountPrompts(*few), 50) << "the first window held enough";
}

TEST(MarkFinalsTest, Passes) {
  auto rec = [](std::string kind, std::string id, std::string body = "x") {
    protocol::FeedEntry f;
    f.kind = std::move(kind);
    f.id = std::move(id);
    f.body = std::move(body);
    return f;
  };
  // Draws the flags as one character for each record, so a failed comparison shows which position
  // is wrong.
  auto finals = [](const std::vector<protocol::FeedEntry>& rs) {
    std::string out;
    for (const auto& f : rs) out += f.final ? "F" : ".";
    return out;
  };
  std::vector<protocol::FeedEntry> rs = {rec("user_text", "u"), rec("assistant_text", "a1"),
                                         rec("assistant_text", "a2"), rec("user_text", "u2"),
                                         rec("assistant_text", "a3")};
  // With no ids named, the last assistant text before a later prompt is final: a2 and not a1. No
  // prompt follows a3, so it stays open.
  convo::markFinals(rs, {});
  EXPECT_EQ(finals(rs), "..F..");

  std::vector<protocol::FeedEntry> interrupted = {rec("assistant_text", "a1"),
                                                  rec("user_text", "i", " [Request interrupted by user]"),
                                                  rec("user_text", "u2")};
  // The interruption note is a user_text too, but a turn it cuts off has no final text, even with
  // a real prompt later. The space before its bracket must not hide it.
  convo::markFinals(interrupted, {});
  EXPECT_EQ(finals(interrupted), "...");

  std::vector<protocol::FeedEntry> listed = {rec("user_text", "u"), rec("assistant_text", "a1"),
                                             rec("tool_call", "c"), rec("assistant_text", "a2")};
  listed[1].final = true;  // set live from a phase; the listed pass clears it
  // Naming a1 marks it as not final, so the flag set above goes, and a2 becomes final although no
  // prompt follows.
  convo::markFinals(listed, {"a1"});
  EXPECT_EQ(finals(listed), "...F");

  protocol::FeedEntry queued = rec("user_text", "q");
  queued.queued = true;
  // A user_text is not enough to be a prompt: a queued one and an image note are refused, while a
  // slash command counts.
  EXPECT_FALSE(convo::IsPrompt(queued));
  EXPECT_FALSE(convo::IsPrompt(rec("user_text", "i", "[Image: original 10x10]")));
  EXPECT_TRUE(convo::IsPrompt(rec("user_text", "c", "/compact")));
}

}  // namespace
}  // namespace pellora::claude
