// Subagent transcripts: the scanner's tail, the running rule, task notices,
// the harness's last-activity questions, and the watch's list.
#include "claude/subagent.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "claude/harness.h"

namespace pellora::claude {
namespace {

// The stamp must be valid RFC 3339, since the parse result is dereferenced without a check.
base::Time at(const char* stamp) { return *base::ParseRFC3339(stamp); }

// The stamp and stop reason are quoted by %q, but the blocks go in raw through %s, so callers pass
// finished JSON objects joined by commas, without the brackets. The closing line feed matters
// because consume applies complete lines only.
std::string assistant(const char* stamp, const std::string& blocks, const char* stop = "tool_use") {
  return base::Sprintf(R"({"type":"assistant","timestamp":%q,"message":{"role":"assistant","stop_reason":%q,"content":[%s]}})",
                       stamp, stop, blocks) +
         "\n";
}
// The content is raw JSON, either a quoted string or an array. The extra text lands between the
// time stamp and the message, so it has to start with its own comma.
std::string user(const char* stamp, const std::string& content, const std::string& extra = "") {
  return base::Sprintf(R"({"type":"user","timestamp":%q%s,"message":{"role":"user","content":%s}})", stamp, extra,
                       content) +
         "\n";
}
// The id is fixed at t1, which is the id the tool_result records in these tests refer back to.
std::string toolUse(const char* name, const std::string& input) {
  return base::Sprintf(R"({"type":"tool_use","id":"t1","name":%q,"input":%s})", name, input);
}
std::string text(const std::string& t) { return base::Sprintf(R"({"type":"text","text":%q})", t); }
// The line feeds here are real ones, so callers embed the text through %q or text(). That turns
// them into JSON escapes and keeps the record on a single transcript line.
std::string notice(const char* id, const char* status) {
  return base::Sprintf("<task-notification>\n<task-id>%s</task-id>\n<status>%s</status>\n</task-notification>", id,
                       status);
}

SubagentTail scan(const std::string& lines) {
  SubagentScanner s;
  s.consume(lines, false);
  return s.Tail();
}

TEST(SubagentScannerTest, ActivityFollowsTheLastTextOrToolCall) {
  SubagentScanner s;
  // One record holds a text and then a tool call; the later block decides the activity, so the
  // text never shows.
  s.consume(assistant("2026-03-01T10:00:00Z", text("Looking at the tests") + "," +
                                                  toolUse("Read", R"({"file_path":"/docs/notes.md"})")),
            false);
  SubagentTail t = s.Tail();
  EXPECT_TRUE(t.AwaitingTool);
  EXPECT_EQ(t.Activity, "Read: /docs/notes.md");
  EXPECT_EQ(t.LastAt, at("2026-03-01T10:00:00Z"));

  // A tool result ends the wait and moves the time on, but carries nothing to describe, so the
  // activity of the call it answers stays.
  s.consume(user("2026-03-01T10:00:02Z", R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}])"), false);
  t = s.Tail();
  EXPECT_FALSE(t.AwaitingTool);
  EXPECT_EQ(t.Activity, "Read: /docs/notes.md");
  EXPECT_EQ(t.LastAt, at("2026-03-01T10:00:02Z"));

  // White space only keeps the activity; the turn's end is noted.
  s.consume(assistant("2026-03-01T10:00:03Z", text("  \n "), "end_turn"), false);
  EXPECT_EQ(s.Tail().Activity, "Read: /docs/notes.md");
  EXPECT_TRUE(s.Tail().Ended);

  // Other record types, lines that are not JSON and members of another
  // type change nothing, not even the time.
  s.consume(R"({"type":"system","timestamp":"2026-03-01T11:00:00Z"})"
            "\nnot json\n"
            R"({"type":"user","timestamp":"2026-03-01T11:00:00Z","toolUseResult":"Error: no"})"
            "\n",
            false);
  // Both skipped records are stamped 11:00:00, so a change of LastAt would show that one of them
  // had been applied.
  EXPECT_EQ(s.Tail().LastAt, at("2026-03-01T10:00:03Z"));
}

TEST(SubagentScannerTest, DescribesToolCalls) {
  struct Case {
    std::string input, want;
  };
  // In order: an empty description gives way to the command, of which only the first line is used;
  // a filled description beats the command; a description that is not a string is passed over for
  // the pattern; without a usable member the bare tool name remains.
  const Case cases[] = {
      {R"({"command":"make\nmake test","description":""})", "Bash: make"},
      {R"({"command":"rm -rf build","description":"Clean the build"})", "Bash: Clean the build"},
      {R"({"description":42,"pattern":"*.go"})", "Bash: *.go"},
      {R"({})", "Bash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan(assistant("2026-03-01T10:00:00Z", toolUse("Bash", c.input))).Activity, c.want) << c.input;
  }
  // 150 characters are cut to 99 plus the ellipsis, so 100 characters in all. The ellipsis takes
  // three bytes in UTF-8, which makes the result 102 bytes long.
  const std::string longLine(150, 'x');
  EXPECT_EQ(scan(assistant("2026-03-01T10:00:00Z", text(longLine))).Activity, std::string(99, 'x') + "…");
}

TEST(SubagentScannerTest, BackgroundCommandsCountUntilReportedFinished) {
  SubagentScanner s;
  s.consume(user("2026-03-01T10:00:00Z", R"([{"type":"tool_result","tool_use_id":"t1","content":"started"}])",
                 R"(,"toolUseResult":{"backgroundTaskId":"b1"})"),
            false);
  // The command is counted from the backgroundTaskId beside the message, not from the message's
  // own content.
  EXPECT_EQ(s.Tail().Background, 1);
  s.consume(assistant("2026-03-01T10:00:01Z", text("Waiting"), "end_turn"), false);
  EXPECT_EQ(s.Tail().Activity, "waiting on a background command");
  // The turn ended at 10:00:01, yet the open command keeps the subagent running for less than 30
  // minutes: 28:59 later it still runs, at exactly 30:00 it does not. The zero file time leaves
  // the record's time to decide.
  EXPECT_TRUE(s.Tail().Running(base::Time(), at("2026-03-01T10:29:00Z")));
  EXPECT_FALSE(s.Tail().Running(base::Time(), at("2026-03-01T10:30:01Z")));
  // TailExcept leaves b1 out of its own answer only; the scanner still counts it, as the next
  // check of Background shows.
  EXPECT_EQ(s.TailExcept({"b1"}).Background, 0);

  // A running report finishes nothing; a completed one does.
  s.consume(user("2026-03-01T10:00:02Z", base::Sprintf("%q", notice("b1", "running"))), false);
  EXPECT_EQ(s.Tail().Background, 1);
  // This notice arrives as a text block in an array, the one before as plain string content; the
  // scanner has to look into both forms.
  s.consume(user("2026-03-01T10:00:03Z", base::Sprintf("[%s]", text(notice("b1", "completed")))), false);
  EXPECT_EQ(s.Tail().Background, 0);
}

TEST(SubagentScannerTest, RunningRule) {
  const base::Time now = at("2026-03-01T12:00:00Z");
  SubagentTail quiet;
  // With no tool awaited and no turn ended, the limit is 90 seconds and is exclusive: 89 seconds
  // still counts as running, 90 does not.
  quiet.LastAt = now.Add(-base::seconds(89));
  EXPECT_TRUE(quiet.Running(base::Time(), now));
  quiet.LastAt = now.Add(-base::seconds(90));
  EXPECT_FALSE(quiet.Running(base::Time(), now));
  // The later of the record and the file counts.
  EXPECT_TRUE(quiet.Running(now.Add(-base::seconds(10)), now));

  SubagentTail waiting;
  // An awaited tool may be silent for long, so the limit grows to 30 minutes, again exclusive.
  waiting.AwaitingTool = true;
  waiting.LastAt = now.Add(-base::minutes(29));
  EXPECT_TRUE(waiting.Running(base::Time(), now));
  waiting.LastAt = now.Add(-base::minutes(30));
  EXPECT_FALSE(waiting.Running(base::Time(), now));

  SubagentTail ended;
  ended.Ended = true;
  ended.LastAt = now;
  // An ended turn without background commands is over at once, even when the record and the file
  // are both as recent as `now`.
  EXPECT_FALSE(ended.Running(now, now));
  // With neither a record nor a file time there is nothing recent, so an empty tail is not
  // running.
  EXPECT_FALSE(SubagentTail().Running(base::Time(), now));
}

TEST(SubagentScannerTest, FinishedTaskIDs) {
  // Two notices share one content string; both ids come out, in order, and a failed task counts as
  // finished just like a completed one.
  const std::string queue = base::Sprintf(R"({"type":"queue-operation","content":%q})",
                                          notice("a1", "failed") + notice("a2", "completed"));
  EXPECT_EQ(FinishedTaskIDs(queue), (std::vector<std::string>{"a1", "a2"}));
  // The id and status tags alone are not enough without the enclosing task-notification tag.
  EXPECT_TRUE(FinishedTaskIDs(R"({"type":"queue-operation","content":"<task-id>a1</task-id><status>failed</status>"})").empty());
  // The same notice in an assistant record is ignored, and so is one whose record type is not a
  // string.
  EXPECT_TRUE(FinishedTaskIDs(base::Sprintf(R"({"type":"assistant","content":%q})", notice("a1", "killed"))).empty());
  EXPECT_TRUE(FinishedTaskIDs(base::Sprintf(R"({"type":1,"content":%q})", notice("a1", "killed"))).empty());
}

class SubagentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs and tests that share the temporary folder apart.
    dir = ::testing::TempDir() + "subagents_" + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The layout follows SubagentsDir: the session file s1.jsonl has its subagents under
    // s1/subagents.
    ASSERT_TRUE(base::MkdirAll(base::Join(dir, "s1", "subagents"), 0700));
    parent = base::Join(dir, "s1.jsonl");
    ASSERT_TRUE(base::WriteFile(parent, "", 0600));
  }
  void TearDown() override { (void)base::RemoveAll(dir); }
  std::string agent(const std::string& id) { return base::Join(dir, "s1", "subagents", "agent-" + id + ".jsonl"); }
  void put(const std::string& path, const std::string& text) { ASSERT_TRUE(base::WriteFile(path, text, 0600)); }
  void touch(const std::string& path, base::Time t) {
    struct timeval times[2];
    // Only whole seconds are set and any fraction of `t` is dropped, so tests that compare exact
    // file times need stamps on a full second.
    times[0].tv_sec = times[1].tv_sec = t.Unix();
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  std::string dir, parent;
};

TEST_F(SubagentFilesTest, ScannerReadsOnlyCompleteLinesAndRestartsWhenShorter) {
  const std::string path = agent("a1");
  const std::string first = assistant("2026-03-01T10:00:00Z", toolUse("Read", R"({"file_path":"/a"})"));
  const std::string second = assistant("2026-03-01T10:00:05Z", text("Second thoughts"));
  // The second record lacks its line feed here, so it must not be applied yet.
  put(path, first + second.substr(0, second.size() - 1));
  SubagentScanner s;
  auto t = s.Read(path);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Activity, "Read: /a");
  // The file is rewritten with the same leading bytes and the missing line feed, which to the
  // scanner looks like an append: it goes on from the start of the second record.
  put(path, first + second);
  EXPECT_EQ(s.Read(path)->Activity, "Second thoughts");

  // One record is shorter than the two already read, so the scanner starts over. The empty
  // activity below shows that the old state was dropped and not merely added to.
  put(path, user("2026-03-01T11:00:00Z", "\"x\"", R"(,"toolUseResult":{"backgroundTaskId":"b9"})"));
  t = s.Read(path);
  EXPECT_EQ(t->LastAt, at("2026-03-01T11:00:00Z"));
  EXPECT_EQ(t->Background, 1);
  EXPECT_EQ(t->Activity, "");
  EXPECT_FALSE(s.Read(agent("missing")));
}

TEST_F(SubagentFilesTest, OneTimeTailCountsConversationRecordsOnly) {
  // 400 KB of request snapshots after the tool call: a plain 256 KiB tail
  // would miss the call.
  std::string lines = assistant("2026-03-01T10:00:00Z", toolUse("Grep", R"({"pattern":"TODO"})"));
  // Seven snapshots of 60,000 characters come to 420,000, well past the 262,144 bytes of the
  // window.
  for (int i = 0; i < 7; ++i) {
    lines += base::Sprintf(R"({"type":"attachment","attachment":{"type":"prompt_snapshot","text":%q}})",
                           std::string(60000, 'p')) +
             "\n";
  }
  // The blank line of 300,000 spaces is larger than the window by itself, so lines without a
  // conversation record must not use up the window on either side of the call.
  put(agent("a1"), std::string(300000, ' ') + "\n" + lines);
  auto t = ReadSubagentTail(agent("a1"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Activity, "Grep: TODO");
  EXPECT_TRUE(t->AwaitingTool);
}

TEST_F(SubagentFilesTest, HarnessAnswersTheWaitingQuestions) {
  Harness h;
  const std::string path = agent("a1");
  put(path, assistant("2026-03-01T12:00:05Z", text("moving on")));
  // The file is newer than its record, so the answer shows which time is used: the record's
  // 12:00:05, not the file's 12:00:10.
  touch(path, at("2026-03-01T12:00:10Z"));
  auto last = h.SubagentLastAt(parent, "a1", at("2026-03-01T12:00:00Z"));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, at("2026-03-01T12:00:05Z"));
  // Modified exactly at the wait's start: not read.
  EXPECT_FALSE(h.SubagentLastAt(parent, "a1", at("2026-03-01T12:00:10Z")));
  EXPECT_FALSE(h.SubagentTranscriptMissing(parent, "a1"));
  EXPECT_TRUE(h.SubagentTranscriptMissing(parent, "a2"));
  // Ids with a slash or a backslash and the empty id name no transcript. Both questions answer no
  // for them, so a bad id is not reported as a missing transcript.
  for (const char* bad : {"../x", "a\\b", ""}) {
    EXPECT_FALSE(h.SubagentLastAt(parent, bad, base::Time())) << bad;
    EXPECT_FALSE(h.SubagentTranscriptMissing(parent, bad)) << bad;
  }
}

TEST_F(SubagentFilesTest, WatchListsRunningSubagentsEarliestFirst) {
  // The files get the real clock's modification time when written, and the running rule takes the
  // later of file and record, so `now` has to come from the same clock.
  const base::Time now = base::Time::Now();
  const std::string stampLate = now.Add(-base::seconds(5)).UTC().FormatRFC3339();
  const std::string stampEarly = now.Add(-base::seconds(9)).UTC().FormatRFC3339();
  put(agent("late"), assistant(stampLate.c_str(), toolUse("Read", R"({"file_path":"/late"})")));
  put(agent("early"), assistant(stampEarly.c_str(), toolUse("Read", R"({"file_path":"/early"})")));
  put(base::Join(dir, "s1", "subagents", "agent-early.meta.json"), R"({"description":"Find the bug","agentType":"x"})");
  put(agent("old"), assistant(stampEarly.c_str(), toolUse("Read", R"({"file_path":"/old"})")));
  // The record is only 9 seconds old but the file 31 minutes, and the subagent is not listed: a
  // file untouched for so long rules it out whatever its record says.
  touch(agent("old"), now.Add(-base::minutes(31)));

  Harness h;
  auto watch = h.NewSubagentWatch();
  auto rows = watch->Running(parent, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "early");
  EXPECT_EQ(rows[0].description, "Find the bug");
  EXPECT_EQ(rows[0].activity, "Read: /early");
  // The start is compared with the parsed stamp and not with `now` less 9 seconds, so a fraction
  // of a second lost in formatting cannot fail the test.
  EXPECT_EQ(rows[0].started, at(stampEarly.c_str()));
  EXPECT_EQ(rows[1].id, "late");

  // An ended turn with a background command: listed until the session's
  // own transcript reports the command finished.
  ASSERT_TRUE(base::AppendFile(agent("late"),
                               user(stampLate.c_str(), "\"x\"", R"(,"toolUseResult":{"backgroundTaskId":"b1"})") +
                                   assistant(stampLate.c_str(), text("done"), "end_turn"),
                               0600));
  rows = watch->Running(parent, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].activity, "waiting on a background command");
  // The notice goes to the session's transcript and not to the subagent's, so the watch must join
  // the two to see that b1 is done. With no command left, the ended turn of `late` takes it off
  // the list.
  put(parent, base::Sprintf(R"({"type":"queue-operation","content":%q})", notice("b1", "completed")) + "\n");
  rows = watch->Running(parent, now);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "early");

  // A session without files and an empty path both give an empty list, not an error.
  EXPECT_TRUE(watch->Running(base::Join(dir, "none.jsonl"), now).empty());
  EXPECT_TRUE(watch->Running("", now).empty());
}

// A long-running daemon sees many sessions come and go: what the watch
// keeps of a session ends with it, and with a subagent transcript removed.
TEST_F(SubagentFilesTest, WatchLetsGoOfEndedSessionsAndRemovedTranscripts) {
  const base::Time now = base::Time::Now();
  const std::string stamp = now.Add(-base::seconds(5)).UTC().FormatRFC3339();
  put(agent("a1"), assistant(stamp.c_str(), toolUse("Read", R"({"file_path":"/a"})")));
  put(agent("a2"), assistant(stamp.c_str(), toolUse("Read", R"({"file_path":"/b"})")));
  // The second session has a folder but no subagents, so it adds exactly one to Kept.
  ASSERT_TRUE(base::MkdirAll(base::Join(dir, "s2", "subagents"), 0700));
  const std::string other = base::Join(dir, "s2.jsonl");
  put(other, "");

  SubagentWatch watch;
  ASSERT_EQ(watch.Running(parent, now).size(), 2u);
  EXPECT_EQ(watch.Kept(), 3u) << "the session and its two subagents";
  ASSERT_TRUE(base::Remove(agent("a2")));
  // The count falls from three to two, as the call that no longer finds a2 also drops what was
  // kept of it.
  ASSERT_EQ(watch.Running(parent, now).size(), 1u);
  EXPECT_EQ(watch.Kept(), 2u);

  // Only the other session is asked about from now on.
  EXPECT_TRUE(watch.Running(other, now.Add(base::minutes(10))).empty());
  EXPECT_EQ(watch.Kept(), 3u);
  // The first session was last asked about at `now`. Ten minutes later it was still kept, one
  // session and one subagent beside the second session; 31 minutes is past the limit of 30, so
  // both of its entries go.
  EXPECT_TRUE(watch.Running(other, now.Add(base::minutes(31))).empty());
  EXPECT_EQ(watch.Kept(), 1u) << "the first session ended 31 minutes ago";
  EXPECT_EQ(watch.Running(parent, now).size(), 1u) << "asked again, it is read afresh";
}

}  // namespace
}  // namespace pellora::claude
