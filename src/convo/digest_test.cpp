/*
 * Feeds hand-built entries to Digest and checks what its getters report afterwards. The builders
 * stamp entries with seconds counted from one fixed base, so expected times can be written as the
 * same small numbers. Where a test applies several entries to one digest, each block of
 * expectations rests on the entries applied above it, so blocks cannot be reordered freely. The
 * last test applies entries on one thread while others read, to check that an answer's text and id
 * are seen together.
 */
#include "convo/digest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

namespace pellora::convo {
namespace {

// Even at(0) is a real time rather than the zero value, so a test that needs an absent timestamp
// has to assign base::Time() itself.
base::Time at(int sec) { return base::Time::Unix(1700000000 + sec, 0); }

// Nested braces such as {{"command", "ls"}} arrive here as a JSON object with one member, because
// nlohmann reads a list of string-keyed pairs as an object.
ToolUse call(std::string id, std::string name, json::Value input) {
  return {std::move(id), std::move(name), std::make_shared<const json::Value>(std::move(input))};
}

Entry assistant(std::string uuid, int sec, std::vector<std::string> texts, std::vector<ToolUse> uses = {}) {
  Entry e;
  e.Type = "assistant";
  e.UUID = std::move(uuid);
  e.Timestamp = at(sec);
  e.Texts = std::move(texts);
  e.ToolUses = std::move(uses);
  return e;
}

Entry user(std::string uuid, int sec, std::vector<std::string> texts, std::vector<ToolResult> results = {}) {
  Entry e;
  e.Type = "user";
  e.UUID = std::move(uuid);
  e.Timestamp = at(sec);
  e.Texts = std::move(texts);
  e.ToolResults = std::move(results);
  return e;
}

TEST(DigestTest, EmptyDigest) {
  Digest d("s0");
  EXPECT_FALSE(d.Answer().found);
  EXPECT_FALSE(d.AnswerIsClosing());
  EXPECT_EQ(d.SessionID(), "s0");
  const protocol::Activity a = d.Activity();
  EXPECT_EQ(a.tool, "");
  EXPECT_TRUE(a.files_changed.empty());
  EXPECT_TRUE(a.last_event_at.IsZero());
  EXPECT_TRUE(a.turn_ended_at.IsZero());
  EXPECT_FALSE(a.last_test_failed.has_value());
}

TEST(DigestTest, EntriesThatChangeLittle) {
  Digest d("s0");
  // The session id and directory are filled so that a leak would show: an entry naming a
  // continuation records the target and its time, and must leave the digest's own id, directory
  // and event time alone.
  Entry cont = user("u", 5, {"text"});
  cont.ContinuedIn = "s9";
  cont.SessionID = "other";
  cont.Cwd = "/nope";
  d.Apply(cont);
  EXPECT_EQ(d.ContinuedInAt().session_id, "s9");
  EXPECT_EQ(d.ContinuedInAt().at, at(5));
  EXPECT_EQ(d.SessionID(), "s0");
  EXPECT_EQ(d.Cwd(), "");
  EXPECT_TRUE(d.LastEventAt().IsZero());

  // A local command does update session, directory and branch, yet it does not count as an event,
  // so LastEventAt stays zero.
  Entry local;
  local.Type = "system";
  local.Subtype = "local_command";
  local.Local = true;
  local.SessionID = "s1";
  local.Cwd = "/w";
  local.GitBranch = "main";
  local.Timestamp = at(6);
  d.Apply(local);
  EXPECT_EQ(d.SessionID(), "s1");
  EXPECT_EQ(d.Cwd(), "/w");
  EXPECT_EQ(d.GitBranch(), "main");
  EXPECT_TRUE(d.LastEventAt().IsZero());

  // Turn ends: time and duration move, the event time does not; an older
  // one changes nothing; a zero duration keeps the last.
  Entry end;
  end.Type = "system";
  end.Subtype = "turn_duration";
  end.Timestamp = at(10);
  end.TurnDuration = std::chrono::milliseconds(1500);
  d.Apply(end);
  end.Timestamp = at(8);
  end.TurnDuration = std::chrono::milliseconds(99);
  d.Apply(end);
  end.Timestamp = at(12);
  end.TurnDuration = {};
  d.Apply(end);
  // The time went 10, then 12, with 8 dropped as older; the duration is still the 1500 ms of the
  // first entry.
  EXPECT_EQ(d.Activity().turn_ended_at, at(12));
  EXPECT_EQ(d.Activity().turn_duration_ms, 1500);
  EXPECT_TRUE(d.LastEventAt().IsZero());

  // A sidechain entry is an event and nothing more.
  Entry side = assistant("x", 20, {"side answer"}, {call("c", "Bash", {{"command", "ls"}})});
  // The entry carries an answer, a tool call and usage, so each of them would show up below if a
  // sidechain reached the main state.
  side.IsSidechain = true;
  side.Usage = Usage{500, 0};
  d.Apply(side);
  EXPECT_EQ(d.LastEventAt(), at(20));
  EXPECT_FALSE(d.Answer().found);
  EXPECT_TRUE(d.ConversationAt().IsZero());
  EXPECT_EQ(d.Activity().tool, "");
  EXPECT_FALSE(d.Activity().blocked);
  EXPECT_EQ(d.Activity().context_tokens, 0);

  // An empty value never clears a known one; a zero time moves nothing.
  Entry bare = user("b", 0, {});
  // The builder would have stamped at(0), so the timestamp is cleared by hand to stand for an
  // absent one.
  bare.Timestamp = base::Time();
  d.Apply(bare);
  EXPECT_EQ(d.Cwd(), "/w");
  EXPECT_EQ(d.LastEventAt(), at(20));
}

TEST(DigestTest, FollowsATurn) {
  Digest d("s");
  d.Apply(user("p1", 1, {"fix the tests"}));
  // The second text is blank and must neither replace "Looking." nor raise the answer number,
  // which is why AnswerSeq is 1 below.
  Entry a1 = assistant("a1", 2, {"Looking.", "  "},
                       {call("c1", "Edit", {{"file_path", "/src/app/main.go"}}),
                        call("c2", "Bash", {{"command", "cd web &&   npm run test"}})});
  a1.Usage = Usage{1200, 0};
  d.Apply(a1);
  EXPECT_EQ(d.AnswerSeq(), 1u);
  EXPECT_FALSE(d.AnswerIsClosing()) << "tool calls followed the answer in the same entry";
  protocol::Activity act = d.Activity();
  EXPECT_TRUE(act.blocked);
  // Of two calls in one entry the later one is reported, and its detail has the three spaces after
  // && folded into one.
  EXPECT_EQ(act.tool, "Bash");
  EXPECT_EQ(act.tool_detail, "cd web && npm run test");
  EXPECT_EQ(act.last_test, "cd web && npm run test");
  // No result has come back for c2, so the outcome is unset, which differs from a test that
  // passed.
  EXPECT_FALSE(act.last_test_failed.has_value());
  EXPECT_EQ(act.files_changed, std::vector<std::string>{"/src/app/main.go"});
  EXPECT_EQ(act.context_tokens, 1200);

  // This answers c1 only; c2 is still open, so the digest stays blocked until the next entry.
  d.Apply(user("r1", 3, {}, {{"c1", "ok", false}}));
  EXPECT_TRUE(d.Activity().blocked);
  d.Apply(user("r2", 4, {}, {{"c2", "FAIL", true}}));
  act = d.Activity();
  EXPECT_FALSE(act.blocked);
  EXPECT_EQ(act.last_test_failed, std::optional<bool>(true));
  EXPECT_EQ(act.files_changed.size(), 1u) << "tool results keep the files";

  // The same entry twice, two texts with one UUID: one raise.
  const Entry a2 = assistant("a2", 5, {"All green.", "Done."});
  d.Apply(a2);
  d.Apply(a2);
  EXPECT_EQ(d.AnswerSeq(), 2u);
  EXPECT_TRUE(d.AnswerIsClosing());
  const DigestAnswer ans = d.Answer();
  EXPECT_EQ(ans.text, "Done.");
  EXPECT_EQ(ans.uuid, "a2");
  EXPECT_EQ(ans.at, at(5));
  // Without a UUID each non-blank text raises it.
  d.Apply(assistant("", 6, {" one ", "two"}));
  // The count was 2 and both texts raise it, giving 4.
  EXPECT_EQ(d.AnswerSeq(), 4u);
  EXPECT_EQ(d.Answer().text, "two");
  EXPECT_EQ(d.ConversationAt(), at(6));

  // A new prompt empties the files.
  d.Apply(user("p2", 7, {"next"}));
  EXPECT_TRUE(d.Activity().files_changed.empty());
}

TEST(DigestTest, TestRuns) {
  // The matching rows show what may surround a test command: a preceding cd, flags in between,
  // parentheses or a tab. The others set the limits: the words must open a command (echo go test),
  // end on a word boundary (make tests, go testing) and stay within one pipeline stage (grep
  // test).
  const struct {
    std::string command;
    bool test;
  } cases[] = {
      {"cd web && npm run test", true},
      {"go test ./...", true},
      {"xcodebuild -scheme App test", true},
      {"(pytest -q)", true},
      {"make\ttest", true},
      {"echo go test", false},
      {"make tests", false},
      {"go testing", false},
      {"xcodebuild -scheme App | grep test", false},
  };
  for (const auto& c : cases) {
    // A fresh digest for each row keeps a test command recorded by one row from showing up in the
    // next.
    Digest d("s");
    d.Apply(assistant("a", 1, {}, {call("c", "Bash", {{"command", c.command}})}));
    EXPECT_EQ(!d.Activity().last_test.empty(), c.test) << c.command;
  }

  // A late result of an older test leaves the newer one pending.
  Digest d("s");
  d.Apply(assistant("a", 1, {}, {call("t1", "Bash", {{"command", "go test ./a"}}),
                                 call("t2", "Bash", {{"command", "go test ./b"}})}));
  d.Apply(user("r", 2, {}, {{"t1", "ok", false}}));
  EXPECT_FALSE(d.Activity().last_test_failed.has_value());
  d.Apply(user("r", 3, {}, {{"t2", "ok", false}}));
  EXPECT_EQ(d.Activity().last_test_failed, std::optional<bool>(false));
}

TEST(DigestTest, ToolDetails) {
  // This sits exactly at the limit: 70 bytes pass whole, while 71 are cut to the first 69 plus the
  // ellipsis.
  const std::string cmd70(70, 'x');
  // Paths shrink to their last element with a trailing slash ignored, while a description keeps
  // its spaces. An argument that is missing or not a string gives an empty detail, and so does a
  // tool name without a rule of its own, even when it has a command.
  const struct {
    ToolUse use;
    std::string detail;
  } cases[] = {
      {call("1", "Read", {{"file_path", "/a/b/c.txt/"}}), "c.txt"},
      {call("1", "Write", json::Value::object()), ""},
      {call("1", "NotebookEdit", {{"notebook_path", "/n/x.ipynb"}}), "x.ipynb"},
      {call("1", "Agent", {{"description", " Survey  it "}}), " Survey  it "},
      {call("1", "Grep", {{"pattern", "TODO"}}), "TODO"},
      {call("1", "WebFetch", {{"url", "https://x"}}), "https://x"},
      {call("1", "Bash", {{"command", 5}}), ""},
      {call("1", "Other", {{"command", "ls"}}), ""},
      {call("1", "Bash", {{"command", cmd70}}), cmd70},
      {call("1", "Bash", {{"command", cmd70 + "y"}}), std::string(69, 'x') + "…"},
  };
  for (const auto& c : cases) {
    Digest d("s");
    d.Apply(assistant("a", 1, {}, {c.use}));
    EXPECT_EQ(d.Activity().tool_detail, c.detail) << c.use.Name;
  }
  ToolUse none{"1", "Bash", nullptr};
  EXPECT_EQ(none.StringInput("command"), "");
}

TEST(DigestTest, ReadersSeeWholeEntries) {
  auto d = NewDigest("s");
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const DigestAnswer a = d->Answer();
        // Text and id change together: answer "n" always has UUID "a<n>".
        if (a.found) {
          EXPECT_EQ("a" + a.text, a.uuid);
        }
        (void)d->Activity();
        (void)d->AnswerSeq();
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    // The prompt empties the changed files, so each round holds a single path instead of building
    // up to 500.
    d->Apply(user("u", i, {"go"}));
    d->Apply(assistant("a" + std::to_string(i), i, {std::to_string(i)},
                       {call("c" + std::to_string(i), "Edit", {{"file_path", "/f" + std::to_string(i)}})}));
  }
  done = true;
  // The readers capture d and done by reference, so they must be joined before either goes out of
  // scope; destroying a std::thread that is still joinable would also end the process.
  for (auto& t : readers) t.join();
  // There were 500 answers with distinct UUIDs and one text each, so the number was raised 500
  // times.
  EXPECT_EQ(d->AnswerSeq(), 500u);
}

}  // namespace
}  // namespace pellora::convo
