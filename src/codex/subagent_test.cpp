/*
 * Runs the subagent watch against rollout files written to a temporary tree, then checks the line
 * helpers and SubagentOf directly. The small builders below compose JSON records, and Tree
 * supplies a parent rollout for the children to belong to. A typical test writes a child, asks
 * Running for rows, appends or rewrites, and asks the same watch again, since what it remembers
 * between calls is the point. Rows are compared as the strings that ids makes of them.
 */
#include "codex/subagent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "codex/codex_testing.h"

namespace pellora::codex {
namespace {

using codextest::Event;
using codextest::Item;
using codextest::Put;
using codextest::Rec;

constexpr const char* kParent = "0196a7b2-0000-7000-8000-00000000000a";
constexpr const char* kOther = "0196a7b2-0000-7000-8000-00000000000b";

// Twelve padded decimal digits keep these ids the length of a UUID, and they never equal kParent
// or kOther, which end in a letter.
std::string uuid(int n) { return base::Sprintf("0196a7b2-0000-7000-8000-%012d", n); }

// root/YYYY/MM/DD/rollout-<day>T<time>-<id>.jsonl
std::string rolloutAt(const std::string& root, const std::string& day, const std::string& time, const std::string& id) {
  std::string folder = day;
  // Turns 2026-03-01 into the folders 2026/03/01; day itself keeps its dashes for the file name.
  for (char& c : folder) c = c == '-' ? '/' : c;
  return root + "/" + folder + "/rollout-" + day + "T" + time + "-" + id + ".jsonl";
}

// extra goes inside the JSON object, so it must be empty or begin with a comma. The timestamp is
// the same for every child, so their start times tie whatever their file names say.
std::string childMeta(const std::string& id, const std::string& extra) {
  return Rec("session_meta", R"({"id":")" + id + R"(","timestamp":"2026-03-01T10:00:05Z","history_mode":"paginated",)"
                                 R"("thread_source":"subagent")" + extra + "}") + "\n";
}

std::string parentOf(const std::string& parent) { return R"(,"session_id":")" + parent + R"(","parent_thread_id":")" + parent + R"(")"; }

std::string lines(std::initializer_list<std::string> records) {
  // Each record gets its newline because the reader ignores a line without one.
  std::string out;
  for (const auto& r : records) out += r + "\n";
  return out;
}

// A child is listed only between these two records: the first sets Working, the second clears it.
const std::string kStart = Event(R"({"type":"task_started","turn_id":"t1"})");
const std::string kEnd = Event(R"({"type":"task_complete","turn_id":"t1"})");
// text is pasted into a JSON string, so a line break must arrive as the escape \n, while said
// takes a whole JSON literal with its quotes.
std::string prompt(const std::string& text) { return Event(R"({"type":"user_message","message":")" + text + R"("})"); }
std::string said(const std::string& json_text) {
  return Item(R"({"type":"AgentMessage","id":"a","content":[{"text":)" + json_text + "}]}");
}

struct Tree {
  // Declaration order matters: root is built from dir, and parent from root.
  codextest::TempDir dir;
  std::string root = dir / "sessions";
  std::string parent = rolloutAt(root, "2026-03-01", "10-00-00", kParent);
  Tree() { Put(parent, Rec("session_meta", std::string(R"({"id":")") + kParent + R"("})") + "\n"); }
};

std::vector<std::string> ids(const std::vector<protocol::Subagent>& rows) {
  std::vector<std::string> out;
  // An empty description leaves two spaces before the bar, and an empty activity leaves the bar's
  // trailing space.
  for (const auto& r : rows) out.push_back(r.id + " " + r.description + " | " + r.activity);
  return out;
}

TEST(SubagentWatchTest, FollowsATurnUntilItEnds) {
  Tree t;
  const std::string child = rolloutAt(t.root, "2026-03-01", "10-00-05", uuid(1));
  Put(child, childMeta(uuid(1), parentOf(kParent)) +
                 lines({kStart, prompt("Count the files\\nthen stop"), said(R"("\n  done reading  ")"),
                        Item(R"({"type":"CommandExecution","id":"c","command":["bash","-lc","ls\nwc -l"],"status":"completed"})")}));
  SubagentWatch watch;
  const auto rows = watch.Running(t.parent, base::Time::Now());
  // The command came after the text "done reading" and replaces it. Both the prompt and the
  // command are cut to their first line.
  EXPECT_EQ(ids(rows), std::vector<std::string>{uuid(1) + " Count the files | Bash: ls"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].started.FormatRFC3339(), "2026-03-01T10:00:05Z");

  // A half-written line counts only once its newline comes.
  const std::string partial = Item(R"({"type":"AgentMessage","id":"b","content":[{"text":"next step"}]})");
  // These 30 bytes have no newline, so the reader does not move past them and the row stays as it
  // was.
  ASSERT_TRUE(base::AppendFile(child, partial.substr(0, 30), 0644));
  EXPECT_EQ(ids(watch.Running(t.parent, base::Time::Now())), std::vector<std::string>{uuid(1) + " Count the files | Bash: ls"});
  ASSERT_TRUE(base::AppendFile(child, partial.substr(30) + "\n", 0644));
  EXPECT_EQ(ids(watch.Running(t.parent, base::Time::Now())), std::vector<std::string>{uuid(1) + " Count the files | next step"});

  ASSERT_TRUE(base::AppendFile(child, kEnd + "\n", 0644));
  EXPECT_TRUE(watch.Running(t.parent, base::Time::Now()).empty());

  // Rewritten shorter: read again from its first line.
  Put(child, childMeta(uuid(1), parentOf(kParent)) + lines({kStart, said(R"("again")")}));
  // The empty description shows that the old prompt was dropped along with the read position.
  EXPECT_EQ(ids(watch.Running(t.parent, base::Time::Now())), std::vector<std::string>{uuid(1) + "  | again"});
}

TEST(SubagentWatchTest, SilentSubagentsAreForgotten) {
  Tree t;
  const std::string child = rolloutAt(t.root, "2026-03-01", "10-00-05", uuid(2));
  // There is no prompt, so the name can come only from the last part of agent_path.
  Put(child, childMeta(uuid(2), parentOf(kParent) + R"(,"agent_path":"/root/fix_the-bug")") + lines({kStart}));
  SubagentWatch watch;
  EXPECT_EQ(ids(watch.Running(t.parent, base::Time::Now())), std::vector<std::string>{uuid(2) + " Fix the bug | "});
  // Exactly the limit, which already counts as silent.
  codextest::Age(child, std::chrono::minutes(30));
  EXPECT_TRUE(watch.Running(t.parent, base::Time::Now()).empty());
}

TEST(SubagentWatchTest, WhichFilesAreThisParentsSubagents) {
  Tree t;
  // Starts one second after the parent, so it is itself a candidate there, but it carries no
  // subagent mark.
  const std::string other = rolloutAt(t.root, "2026-03-01", "10-00-01", kOther);
  Put(other, Rec("session_meta", std::string(R"({"id":")") + kOther + R"("})") + "\n");
  const struct {
    std::string path;
    std::string meta;
    bool listed;
  } files[] = {
      {rolloutAt(t.root, "2026-03-01", "10-00-03", uuid(3)), parentOf(kParent), true},
      {rolloutAt(t.root, "2026-03-01", "10-00-04", uuid(4)), std::string(R"(,"session_id":")") + kParent + R"(")", true},
      {rolloutAt(t.root, "2026-03-01", "10-00-06", uuid(6)), parentOf(kOther), false},
      {rolloutAt(t.root, "2026-03-01", "09-59-59", uuid(7)), parentOf(kParent), false},  // started before the parent
      {rolloutAt(t.root, "2026-03-02", "00-00-01", uuid(8)), parentOf(kParent), true},   // the next day
      {rolloutAt(t.root, "2026-03-08", "00-00-01", uuid(9)), parentOf(kParent), false},  // the 8th day folder
  };
  // With March 1 and 2 these folders make seven, so the search stops before March 8. Without them
  // that folder would be within the limit.
  for (const char* day : {"2026/03/03", "2026/03/04", "2026/03/05", "2026/03/06", "2026/03/07"}) {
    ASSERT_TRUE(base::MkdirAll(t.root + "/" + day, 0755));
  }
  for (const auto& f : files) {
    const std::string id = ThreadIDFromRollout(f.path);
    // The nickname ends in the id's last digit, which gives each row its own description without a
    // prompt.
    Put(f.path, childMeta(id, f.meta + R"(,"agent_nickname":"n)" + id.substr(id.size() - 1) + R"(")") + lines({kStart}));
  }
  SubagentWatch watch;
  std::vector<std::string> want;
  for (const auto& f : files) {
    if (f.listed) {
      const std::string id = ThreadIDFromRollout(f.path);
      want.push_back(id + " n" + id.substr(id.size() - 1) + " | ");
    }
  }
  // Equal start times: compare as sets.
  auto got = ids(watch.Running(t.parent, base::Time::Now()));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // The other session sees only its own, after the watch followed the first one's.
  EXPECT_EQ(ids(watch.Running(other, base::Time::Now())), std::vector<std::string>{uuid(6) + " n6 | "});
  EXPECT_TRUE(watch.Running(t.dir / "not-a-rollout.jsonl", base::Time::Now()).empty());
}

TEST(SubagentWatchTest, HistoryStartAndForks) {
  Tree t;
  // Drops the record's opening brace and puts a new one with the ordinal in its place, so the key
  // lies within the first bytes that lineOrdinal scans.
  auto ord = [](int n, const std::string& record) {
    return "{\"ordinal\":" + std::to_string(n) + "," + record.substr(1);
  };
  const std::string inherited = rolloutAt(t.root, "2026-03-01", "10-00-05", uuid(10));
  // With a history start of 5, the records 1 to 3 are inherited: neither that turn's start nor
  // "old ask" counts, while 5 and 6 do.
  Put(inherited, childMeta(uuid(10), parentOf(kParent) + R"(,"subagent_history_start_ordinal":5)") +
                     lines({ord(1, kStart), ord(2, prompt("old ask")), ord(3, kEnd), ord(5, prompt("new ask")),
                            ord(6, said(R"("working")"))}));
  const std::string forked = rolloutAt(t.root, "2026-03-01", "10-00-06", uuid(11));
  // forked_from_id without a history start keeps "inherited ask" from becoming the prompt, so the
  // nickname is shown.
  Put(forked, childMeta(uuid(11), parentOf(kParent) + R"(,"forked_from_id":"F","agent_nickname":"Hume")") +
                  lines({kStart, prompt("inherited ask")}));
  SubagentWatch watch;
  auto got = ids(watch.Running(t.parent, base::Time::Now()));
  std::sort(got.begin(), got.end());
  // The inherited file's own turn never started (its start is below the history start).
  EXPECT_EQ(got, std::vector<std::string>{uuid(11) + " Hume | "});
  // Ordinal 7 is the subagent's own start. "new ask" is remembered from the first read, and the
  // start clears the activity "working".
  ASSERT_TRUE(base::AppendFile(inherited, ord(7, kStart) + "\n", 0644));
  got = ids(watch.Running(t.parent, base::Time::Now()));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{uuid(10) + " new ask | ", uuid(11) + " Hume | "}));
}

TEST(SubagentWatchTest, LineHelpers) {
  EXPECT_EQ(lineOrdinal(R"({"timestamp":"x","ordinal":12,"type":"event_msg"})"), 12);
  // The text scan wants a digit right after the colon, so the space gives no ordinal.
  EXPECT_EQ(lineOrdinal(R"({"ordinal": 12})"), std::nullopt);
  EXPECT_EQ(lineOrdinal(R"({"ordinal":-1})"), std::nullopt);
  // Twenty nines exceed the 64-bit range and are refused, not wrapped.
  EXPECT_EQ(lineOrdinal(R"({"ordinal":99999999999999999999})"), std::nullopt);
  // The padding pushes the key past the first 160 bytes, which forces the full parse.
  EXPECT_EQ(lineOrdinal("{\"pad\":\"" + std::string(200, 'x') + "\",\"ordinal\":4}"), 4);
  EXPECT_EQ(lineOrdinal(R"({"type":"x"})"), std::nullopt);
  EXPECT_TRUE(isCallRecord(R"({"type":"response_item","payload":{"type":"function_call"}})"));
  // Here the type lies beyond the first 200 bytes, so the answer again comes from parsing.
  EXPECT_TRUE(isCallRecord("{\"pad\":\"" + std::string(200, 'x') + R"(","type":"response_item","payload":{"type":"local_shell_call"}})"));
  EXPECT_FALSE(isCallRecord(R"({"type":"event_msg","payload":{"type":"function_call"}})"));
  EXPECT_FALSE(isCallRecord(R"({"type":"response_item","payload":{"type":"message"}})"));

  const std::string long_prompt(150, 'p');
  EXPECT_EQ(firstLine("\n  \n  first \nsecond"), "first");
  // 99 letters and the ellipsis make exactly 100 code points.
  EXPECT_EQ(firstLine(long_prompt), std::string(99, 'p') + "…");
  Meta meta;
  EXPECT_EQ(SubagentDescription(meta, long_prompt), std::string(99, 'p') + "…");
  meta.AgentRole = "explorer";
  EXPECT_EQ(SubagentDescription(meta, ""), "explorer");
  meta.AgentPath = "/root/write_the-docs";
  // The task name from the path wins even though a prompt and a role are both present.
  EXPECT_EQ(SubagentDescription(meta, long_prompt), "Write the docs");
}

TEST(SubagentWatchTest, SubagentOf) {
  Tree t;
  const std::string lone = rolloutAt(t.root, "2026-03-01", "10-00-07", uuid(12));
  // Marked as a subagent but with no session or parent id, so the result holds an empty string.
  Put(lone, childMeta(uuid(12), ""));
  const std::string child = rolloutAt(t.root, "2026-03-01", "10-00-08", uuid(13));
  // Only session_id is given, so the parent is found through RootID.
  Put(child, childMeta(uuid(13), std::string(R"(,"session_id":")") + kParent + R"(")"));
  EXPECT_EQ(SubagentOf(lone), std::optional<std::string>(""));
  EXPECT_EQ(SubagentOf(child), std::optional<std::string>(kParent));
  EXPECT_EQ(SubagentOf(t.parent), std::nullopt);
  // The name is refused before any file is opened; this one was never created.
  EXPECT_EQ(SubagentOf(t.dir / "x.jsonl"), std::nullopt);
}

}  // namespace
}  // namespace pellora::codex
