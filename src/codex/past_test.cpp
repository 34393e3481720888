/*
 * Checks the session listing and the prompt reader against rollouts written into temporary
 * folders. The listing test dates both the folder and the file's modification time relative to
 * now, because PastSessions looks only at recent days and sorts by that time. The prompt test
 * covers a last line without a newline, a prompt beyond the read window and a file that does not
 * exist.
 */
#include "codex/past.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "codex/codex_testing.h"

namespace pellora::codex {
namespace {

using codextest::Put;
using codextest::Rec;

std::string dayFolder(const std::string& root, int days_ago) {
  const auto when = std::chrono::system_clock::now() - std::chrono::hours(24) * days_ago;
  const base::Time t = base::Time::FromSystem(when);
  return base::Sprintf("%s/%04d/%02d/%02d", root, t.Year(), t.Month(), t.Day());
}

TEST(PastSessionsTest, ProjectFolderSiblingsAndOrder) {
  codextest::TempDir dir;
  const std::string root = dir / "sessions";
  // Files 4 and 5 share only letters with /p/app, 6 is a subagent, and 7 lies 60 days back, one
  // day past the last folder searched (today minus 59); none of them may be listed.
  const struct {
    int id;
    std::string cwd;
    std::string extra;
    int minutes_ago;
    int days_ago;
  } files[] = {
      {1, "/p/app", R"(,"originator":"codex-tui","git":{"branch":"main"})", 50, 0},
      {2, "/p/app/web/", R"(,"originator":"codex_exec")", 40, 0},
      {3, "/p/app-feature", "", 30, 0},
      {4, "/p/apple", "", 20, 0},
      {5, "/p/ap", "", 10, 0},
      {6, "/p/app", R"(,"thread_source":"subagent")", 5, 0},
      {7, "/p/app", "", 1, 60},
      {8, "/p/./app", R"(,"originator":"codex_cli_rs")", 60, 1},
  };
  for (const auto& f : files) {
    const std::string id = base::Sprintf("0196a7b2-0000-7000-8000-%012d", f.id);
    const std::string path = dayFolder(root, f.days_ago) + "/rollout-2026-03-01T10-00-00-" + id + ".jsonl";
    Put(path, Rec("session_meta", R"({"id":")" + id + R"(","cwd":")" + f.cwd + R"(")" + f.extra + "}") + "\n" +
                  Rec("event_msg", R"({"type":"user_message","message":" ask )" + std::to_string(f.id) + R"( "})") + "\n");
    // File 8 becomes 60 + 24 * 60 = 1500 minutes old, which puts it last.
    codextest::Age(path, std::chrono::minutes(f.minutes_ago + 24 * 60 * f.days_ago));
  }
  auto rows = PastSessions(root, "/p/app/", 10);
  std::vector<std::string> got;
  for (const auto& r : rows) {
    // A row without a branch keeps the space before it, hence "3 ask 3 " and the double space in
    // "2 ask 2  automated".
    got.push_back(r.ID.substr(r.ID.size() - 1) + " " + r.First + " " + r.Branch + (r.Automated ? " automated" : ""));
    EXPECT_TRUE(r.Title.empty());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"3 ask 3 ", "2 ask 2  automated", "1 ask 1 main", "8 ask 8 "}));
  EXPECT_EQ(PastSessions(root, "/p/app", 2).size(), 2u);
  EXPECT_TRUE(PastSessions(root, "/p/app", 0).empty());
  EXPECT_TRUE(PastSessions("", "/p/app", 5).empty());
  EXPECT_TRUE(PastSessions(dir / "missing", "/p/app", 5).empty());
}

TEST(PastSessionsTest, FirstPrompt) {
  codextest::TempDir dir;
  const std::string path = dir / "rollout-2026-03-01T10-00-00-0196a7b2-0000-7000-8000-000000000001.jsonl";
  Put(path, Rec("session_meta", R"({"id":"x","history_mode":"paginated"})") + "\n" +
                Rec("event_msg", R"({"type":"item_completed","item":{"type":"UserMessage","id":"u","content":[{"type":"text","text":"\n fix it \n"}]}})"));
  EXPECT_EQ(FirstPrompt(path), "fix it");
  const std::string late = dir / "rollout-2026-03-01T10-00-00-0196a7b2-0000-7000-8000-000000000002.jsonl";
  // The blank line alone fills 1 MiB, so the prompt after it starts outside the window.
  Put(late, Rec("session_meta", R"({"id":"y"})") + "\n" + std::string(1 << 20, ' ') + "\n" +
                Rec("event_msg", R"({"type":"user_message","message":"too far"})") + "\n");
  EXPECT_EQ(FirstPrompt(late), "");
  EXPECT_EQ(FirstPrompt(dir / "missing.jsonl"), "");
}

}  // namespace
}  // namespace pellora::codex
