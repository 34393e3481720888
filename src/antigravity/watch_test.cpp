/*
 * Drives SubagentWatch from outside: each test writes subagent records and transcript steps
 * through agytest::Brain, calls Running and looks at the list it returns. One Session keeps its
 * watch across calls, so later calls in a test also exercise the kept readers, their offsets and
 * the status counter. Time is moved by passing a later `now` or by ageing a file.
 */
#include "antigravity/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "antigravity/agy_testing.h"
#include "antigravity/subagents.h"

namespace pellora::antigravity {
namespace {

using agytest::Step;

// `args` goes in as it is and must be a JSON object.
std::string Call(const std::string& name, const std::string& args) {
  return R"({"name":")" + name + R"(","args":)" + args + "}";
}
// Builds one response step. The texts are pasted in unescaped, so `content` must already be valid
// inside a JSON string. An empty `calls` gives an empty list, which the reader takes as the final
// answer.
std::string Calls(int index, const std::vector<std::string>& calls, const std::string& content = "") {
  std::string list;
  for (const auto& c : calls) list += (list.empty() ? "" : ",") + c;
  return Step(index, "PLANNER_RESPONSE", R"("content":")" + content + R"(","tool_calls":[)" + list + "]");
}

// A session with one subagent and a watch over it.
struct Session {
  agytest::Brain b;
  std::string root = agytest::NewID();
  std::string sub = agytest::NewID();
  SubagentWatch watch;
  std::vector<protocol::Subagent> Running(base::Time now = base::Time::Now()) {
    // The root's transcript is never written in these tests; Running needs only its path, to
    // derive the conversation and the brain directory.
    return watch.Running(b.transcript(root), now);
  }
};

TEST(WatchTest, NothingForSessionsWithoutSubagents) {
  Session s;
  EXPECT_TRUE(s.Running().empty());
  EXPECT_TRUE(s.watch.Running("/tmp/some.jsonl", base::Time::Now()).empty());
  EXPECT_TRUE(s.watch.Running("", base::Time::Now()).empty());
}

TEST(WatchTest, AJustStartedSubagentShowsByItsRecord) {
  Session s;
  s.b.Record(s.root, s.sub, 2, R"(,"subagentDescriptor":{"role":"Reviewer"})");
  const base::Time now = base::Time::Now();
  // No transcript exists, so the record's age decides: about 10 s is below the 60 s limit, 61 s is
  // above it.
  auto running = s.Running(now.Add(std::chrono::seconds(10)));
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].id, s.sub);
  EXPECT_EQ(running[0].description, "Reviewer");
  EXPECT_EQ(running[0].activity, "");
  EXPECT_TRUE(s.Running(now.Add(std::chrono::seconds(61))).empty());
}

TEST(WatchTest, ActivityFollowsTheTranscript) {
  Session s;
  s.b.Record(s.root, s.sub, 2);
  const std::string t = s.b.transcript(s.sub);
  s.b.Steps(s.sub, {Step(0, "USER_INPUT", R"("content":"<USER_REQUEST>\nFix the tests\n</USER_REQUEST>")"),
                    Calls(1, {Call("run_command", R"({"CommandLine":"go test"})"),
                              Call("view_file", R"({"AbsolutePath":"file:///x/y"})")})});
  auto running = s.Running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].description, "Fix the tests");
  EXPECT_EQ(running[0].activity, "Read: /x/y");
  EXPECT_EQ(running[0].started, *base::ParseRFC3339("2026-03-01T10:00:00Z"));

  agytest::Append(t, Calls(4, {Call("run_command", R"({"CommandLine":"make","toolSummary":"Build it\nnow"})")}) + "\n");
  // The summary is preferred to the command "make", and only its first line is shown.
  EXPECT_EQ(s.Running()[0].activity, "Bash: Build it");

  // A final answer ends it; a background task keeps it working.
  agytest::Append(t, Step(6, "GENERIC", R"("status":"RUNNING","content":"background task with task id: t-9 started")") +
                         "\n" + Calls(7, {}, "All green") + "\n");
  // The response without calls ends the turn, but t-9 is still pending, so the subagent stays in
  // the list.
  EXPECT_EQ(s.Running()[0].activity, "waiting on a background command");
  agytest::Append(t, Step(8, "SYSTEM_MESSAGE", R"("content":"Task id \"t-9\" finished")") + "\n");
  // The finished task reopens the subagent and clears its activity, so the last response's first
  // line fills in until a new step comes.
  EXPECT_EQ(s.Running()[0].activity, "All green");
  agytest::Append(t, Calls(9, {}, "Done") + "\n");
  EXPECT_TRUE(s.Running().empty());
}

TEST(WatchTest, LinesAreAppliedOnceWhole) {
  Session s;
  s.b.Record(s.root, s.sub, 2);
  const std::string t = s.b.transcript(s.sub);
  const std::string line = Calls(1, {Call("grep_search", R"({"Query":"needle"})")});
  s.b.Steps(s.sub, {Step(0, "USER_INPUT", R"("content":"find it")")});
  // Twenty characters without a newline: the reader must leave them unapplied and keep its offset
  // at the end of the first line, or the rest appended below could not be decoded.
  agytest::Append(t, line.substr(0, 20));
  EXPECT_EQ(s.Running()[0].activity, "");
  agytest::Append(t, line.substr(20) + "\n");
  EXPECT_EQ(s.Running()[0].activity, "Grep: needle");
  // Replaced by a shorter file: read again from its start.
  s.b.Steps(s.sub, {Calls(1, {}, "x")});
  // The new file is shorter than the offset reached, which resets the reader. Its single step is a
  // final answer, so nothing is running.
  EXPECT_TRUE(s.Running().empty());
}

TEST(WatchTest, UnchangedFilesCostOneStatus) {
  Session s;
  s.b.Record(s.root, s.sub, 2);
  s.b.Steps(s.sub, {Step(0, "USER_INPUT", R"("content":"go")")});
  (void)s.Running();
  const auto before = s.watch.statCalls();
  (void)s.Running();
  // One subagent, hence one status call for its transcript. The first Running comes before the
  // count so that the reader is already filled.
  EXPECT_EQ(s.watch.statCalls() - before, 1u);
}

TEST(WatchTest, OldKilledAndWaitingSubagents) {
  Session s;
  const std::string a = s.sub, bee = agytest::NewID(), killed = agytest::NewID();
  s.b.Record(s.root, a, 2);
  s.b.Record(a, bee, 3);
  s.b.Record(s.root, killed, 4, R"(,"state":"SUBAGENT_STATE_KILLED")");
  // This one has given its final answer and is listed only because its child `bee` is at work. The
  // killed one has a fresh transcript with open input, so only its state can keep it out.
  s.b.Steps(a, {Step(0, "USER_INPUT", R"("content":"a")"), Calls(1, {}, "done")});
  s.b.Steps(bee, {Step(0, "USER_INPUT", R"("content":"b")")});
  s.b.Steps(killed, {Step(0, "USER_INPUT", R"("content":"k")")});
  auto running = s.Running();
  ASSERT_EQ(running.size(), 2u);
  std::map<std::string, std::string> activity;
  for (const auto& r : running) activity[r.id] = r.activity;
  EXPECT_EQ(activity[a], "waiting on its subagent");
  EXPECT_TRUE(activity.contains(bee));

  agytest::Age(s.b.transcript(a), std::chrono::minutes(31));
  running = s.Running();
  // Once idle, the parent is not raised by its child any more, while the child is still listed by
  // itself.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].id, bee);
}

TEST(WatchTest, Descriptions) {
  SubagentRecord r;
  r.Descriptor.TypeName = "self";
  EXPECT_EQ(SubagentDescription("\n task line \nmore", r), "task line");
  EXPECT_EQ(SubagentDescription("", r), "self");
  r.Descriptor.TypeName = "code_reviewer";
  // A type name other than "self" serves as the record's name, with spaces for underscores, and so
  // comes before the task.
  EXPECT_EQ(SubagentDescription("task", r), "code reviewer");
}

}  // namespace
}  // namespace pellora::antigravity
