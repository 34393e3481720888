#include "proc/proc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "proc/agents.h"

namespace pellora::proc {
namespace {

TEST(Proc, ReadsThisProcessAndGivesNothingForBadIDs) {
  EXPECT_FALSE(Name(::getpid()).empty());
  EXPECT_EQ(Parent(::getpid()), ::getppid());
  EXPECT_FALSE(Args(::getpid()).empty());
  EXPECT_FALSE(Cwd(::getpid()).empty());
  for (std::int64_t bad : {0, -1}) {
    EXPECT_EQ(Name(bad), "");
    EXPECT_EQ(Parent(bad), 0);
    EXPECT_TRUE(Args(bad).empty());
    EXPECT_TRUE(Environ(bad, {"PATH"}).empty());
    EXPECT_FALSE(IsClaude(bad));
    EXPECT_FALSE(IsAgy(bad));
  }
  EXPECT_EQ(FindAgySession(::getpid()), 0);
  auto codex = FindCodexSession(::getpid(), "/", "", "", false);
  EXPECT_EQ(codex.pid, 0);
  EXPECT_FALSE(codex.shared);
}

TEST(Proc, EnvironOfAnotherProcess) {
  pid_t child = ::fork();
  if (child == 0) {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("5"), nullptr};
    char* envp[] = {const_cast<char*>("ZELLIJ_PANE_ID=7"), const_cast<char*>("ZELLIJ_PANE_IDX=8"),
                    const_cast<char*>("EMPTY="), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(1);
  }
  // Until the child has exec'd its environ is ours, and for a moment after
  // its name changes the kernel has not placed the new one yet.
  std::map<std::string, std::string> vars;
  for (int i = 0; i < 400; ++i) {
    vars = Environ(child, {"ZELLIJ_PANE_ID", "ZELLIJ_SESSION_NAME", "EMPTY"});
    if (Name(child) == "sleep" && vars.contains("ZELLIJ_PANE_ID")) break;
    ::usleep(5000);
  }
  EXPECT_EQ(vars["ZELLIJ_PANE_ID"], "7");
  EXPECT_FALSE(vars.contains("ZELLIJ_SESSION_NAME"));
  EXPECT_EQ(vars["EMPTY"], "");
  EXPECT_EQ(Args(child), (std::vector<std::string>{"/bin/sleep", "5"}));
  EXPECT_FALSE(IsClaude(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(Proc, AgyNames) {
  for (const char* yes : {"agy", "/usr/local/bin/agy", "agy.1.3.6", " agy "}) EXPECT_TRUE(IsAgyName(yes)) << yes;
  for (const char* no : {"agy.", "agy.x", "Agy", "agyx", ""}) EXPECT_FALSE(IsAgyName(no)) << no;
}

TEST(Proc, MCPServersOfThisProgram) {
  const char* ps =
      "  100    50 /usr/local/bin/pellora mcp\n"
      "  101    50 /opt/pellora-dev/bin/pellora-0.1 mcp\n"
      "  102    51 pellora mcp\n"
      "  103     1 /usr/local/bin/pellora mcp\n"       // parent is init
      "  104    52 /usr/local/bin/pellora mcp --debug\n"  // a fifth field
      "  105    52 /usr/local/bin/pellora hook\n"
      "  106    52 /usr/local/bin/other mcp\n"
      "  10x    52 /usr/local/bin/pellora mcp\n"
      "  107    53 /home/pellora/bin/node mcp\n";  // the word in the folder only
  auto servers = MCPServersIn(ps);
  EXPECT_EQ(servers, (std::map<std::int64_t, std::vector<std::int64_t>>{{50, {100, 101}}, {51, {102}}}));
  EXPECT_TRUE(MCPServersIn("").empty());
}

TEST(Proc, ForegroundGroupsOfAnAgent) {
  base::Time now = base::Time::Unix(1700000000, 0);
  base::Time since = now.Add(-std::chrono::seconds(10));
  const std::string snapshot = "/bin/zsh -c source ~/.claude/shell-snapshots/snapshot-zsh-1.sh && make";
  std::string ps =
      "  900     1   900   01:00:00 claude\n"
      // Started 11 s ago (within the 2 s before the call), its own group.
      "  910   900   910      00:11 " + snapshot + "\n"
      // Started 30 s ago: an earlier call's.
      "  911   900   911      00:30 " + snapshot + "\n"
      // In the agent's own group.
      "  912   900   900      00:05 " + snapshot + "\n"
      // Not a group leader.
      "  913   900   910      00:05 " + snapshot + "\n"
      // Not a shell snapshot.
      "  914   900   914      00:05 /usr/bin/node server.js\n"
      // Another agent's child.
      "  915   901   915      00:05 " + snapshot + "\n"
      // A day-long etime parses.
      "  916   900   916 1-00:00:05 " + snapshot + "\n"
      // Caught by ps while being made: an age no process has, passed over.
      "  917   900   917 441077234-00:18:40 " + snapshot + "\n"
      "  garbage line\n";
  EXPECT_EQ(ForegroundGroupsIn(ps, 900, since, now), std::vector<std::int64_t>{910});
  EXPECT_TRUE(ForegroundGroupsIn(ps, 900, now.Add(std::chrono::hours(1)), now).empty());
}

TEST(Proc, EndForegroundToolEndsTheCommandsGroup) {
  EXPECT_EQ(EndForegroundTool(0, base::Time::Now()), 0);
  EXPECT_EQ(EndForegroundTool(1, base::Time::Now()), 0);
  // A child of this process in a group of its own, running what looks like
  // a Claude Code shell snapshot.
  base::StartOptions options;
  options.args = {"/bin/sh", "-c", "sleep 60; : shell-snapshots/snapshot-sh-1.sh"};
  base::Time since = base::Time::Now();
  auto child = base::Start(options);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(EndForegroundTool(::getpid(), since), 1);
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_NE(st->code, 0);
}

TEST(Proc, UUIDv7Times) {
  EXPECT_EQ(UUIDv7Time("018f3a2b-4c5d-7e6f-8a9b-0c1d2e3f4a5b").UnixMilli(), 0x018f3a2b4c5dLL);
  EXPECT_TRUE(UUIDv7Time("018f3a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b").IsZero());  // version 4
  EXPECT_TRUE(UUIDv7Time("not-a-uuid").IsZero());
  EXPECT_FALSE(StartTime(::getpid()).IsZero());
  EXPECT_LE(StartTime(::getpid()).Unix(), base::Time::Now().Unix());
}

// A process table of its own under an app-server: in one folder a Codex
// terminal interface started 5 s before the thread, and `codex exec`,
// `codex mcp-server` and `codex review` started after it. Only the terminal
// interface is the session, also when the hook names the folder through a
// symbolic link.
TEST(Proc, CodexTerminalBehindTheAppServer) {
  const std::string root = ::testing::TempDir() + "/proc-codex-" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  const std::string work = root + "/w";
  const std::string link = root + "/w-link";
  std::filesystem::create_directories(work);
  std::filesystem::create_directory_symlink(work, link);
  const std::int64_t boot = 1700000000;
  std::ofstream(root + "/stat") << "cpu 1 2 3\nbtime " << boot << "\n";
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::string nul(1, '\0');
  // `before` is how long before the thread's creation (boot + 1000 s) it started, in ms.
  auto process = [&](int pid, int ppid, const std::string& comm, const std::vector<std::string>& args, int before) {
    const std::string dir = root + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir);
    const long long ticks = (1000000LL - before) * hz / 1000;
    std::ofstream(dir + "/stat") << pid << " (" << comm << ") S " << ppid
                                 << " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << ticks << " 0 0\n";
    std::ofstream(dir + "/comm") << comm << "\n";
    std::ofstream cmdline(dir + "/cmdline");
    for (const auto& a : args) cmdline << a << nul;
    std::ofstream(dir + "/environ") << "CODEX_HOME=/h/.codex" << nul;
    std::filesystem::create_directory_symlink(work, dir + "/cwd");
  };
  process(600, 1, "codex", {"codex", "app-server"}, 60000);
  process(610, 600, "sh", {"sh", "-c", "hook"}, 0);
  process(620, 1, "codex", {"codex", "--model", "gpt-5.5"}, 5000);
  process(630, 1, "codex", {"codex", "exec", "do-x"}, 500);
  process(640, 1, "codex", {"codex", "mcp-server"}, 300);
  process(650, 1, "codex", {"codex", "--full-auto", "review"}, 200);
  // A v7 id made at boot + 1000 s: its first twelve hex digits are the milliseconds.
  char id[40];
  std::snprintf(id, sizeof id, "%08llx-%04llx-7000-8000-000000000000",
                static_cast<unsigned long long>((boot + 1000) * 1000 >> 16),
                static_cast<unsigned long long>((boot + 1000) * 1000 & 0xffff));
  ASSERT_EQ(UUIDv7Time(id).UnixMilli(), (boot + 1000) * 1000);
  struct Case {
    const char* what;
    std::string cwd;
    bool fresh;
  } cases[] = {
      {"a fresh start", work, true},
      {"through a symbolic link", link, true},
      {"a resumed one", work, false},
      {"a cleaned path", work + "/./", false},
  };
  for (const auto& c : cases) {
    auto got = FindCodexSession(610, c.cwd, "/h/.codex", id, c.fresh, root);
    EXPECT_EQ(got.pid, 620) << c.what;
    EXPECT_TRUE(got.shared) << c.what;
    EXPECT_EQ(got.server, 600) << c.what;
  }
  EXPECT_EQ(FindCodexSession(610, "", "/h/.codex", id, true, root).pid, 0);
  EXPECT_EQ(FindCodexSession(610, work, "/other/.codex", id, true, root).pid, 0);
  std::filesystem::remove_all(root);
}

// Where the process file system's root does not exist, the lookups ask
// `ps`: here the fake of test/fakes/proc (kept out of test/fakes itself,
// which every end-to-end test puts first on its path), answering from a
// table of its own.
class ProcWithoutRoot : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/proc-ps-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/proc/ps", dir_ + "/bin/ps");
    std::ofstream(dir_ + "/table") << "500 1 zsh /bin/zsh -l\n"
                                      "510 500 agy.1.3.6 /usr/local/bin/agy.1.3.6 --conversation=abc\n"
                                      "97 510 claude /usr/bin/claude --model x\n"
                                      "530 97 codex /usr/bin/codex resume T1\n"
                                      "42 97 pellora /x/pellora mcp\n"
                                      "43 97 pellora /x/pellora mcp --debug\n"
                                      "570 530 sh /bin/sh -c hook\n"
                                      "550 1 codex /usr/bin/codex app-server\n"
                                      "560 550 sh /bin/sh -c hook\n";
    const char* path = std::getenv("PATH");
    path_ = path ? path : "";
    ::setenv("PATH", (dir_ + "/bin:" + path_).c_str(), 1);
    ::setenv("FAKE_PS_TABLE", (dir_ + "/table").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("FAKE_PS_TABLE");
    ::unsetenv("FAKE_PS_EXIT");
    std::filesystem::remove_all(dir_);
  }
  std::string missing() const { return dir_ + "/no-proc"; }

  std::string dir_, path_;
};

std::string said(bool b) { return b ? "true" : "false"; }
std::string said(std::int64_t n) { return std::to_string(n); }
std::string said(const std::vector<std::int64_t>& pids) {
  std::string s;
  for (auto pid : pids) s += (s.empty() ? "" : " ") + std::to_string(pid);
  return s;
}
std::string said(const CodexSession& c) {
  return std::to_string(c.pid) + " " + said(c.shared) + " " + std::to_string(c.server);
}

TEST_F(ProcWithoutRoot, LookupsAskPs) {
  const std::string root = missing();
  struct Case {
    const char* lookup;
    std::string got, want;
  } cases[] = {
      {"Name", Name(97, root), "claude"},
      {"Name of a pid ps does not know", Name(999, root), ""},
      {"Parent", said(Parent(530, root)), "97"},
      {"Parent of a pid ps does not know", said(Parent(999, root)), "0"},
      {"Args, split at blanks", base::Join(Args(510, root), "|"), "/usr/local/bin/agy.1.3.6|--conversation=abc"},
      {"IsClaude", said(IsClaude(97, root)), "true"},
      {"IsCodex", said(IsCodex(530, root)), "true"},
      {"IsCodexServer", said(IsCodexServer(550, root)), "true"},
      {"IsCodexServer of a TUI", said(IsCodexServer(530, root)), "false"},
      {"IsAgy", said(IsAgy(510, root)), "true"},
      {"AgyResumeArgs", said(AgyResumeArgs(510, root)), "true"},
      {"FindAgySession up the walk", said(FindAgySession(570, root)), "510"},
      {"FindAgySession from the top", said(FindAgySession(500, root)), "0"},
      {"InsideAnotherClaude under agy", said(InsideAnotherClaude(97, root)), "true"},
      {"InsideAnotherSession under claude", said(InsideAnotherSession(530, root)), "true"},
      {"InsideAnotherAgy at the top", said(InsideAnotherAgy(510, root)), "false"},
      {"FindCodexSession of a TUI", said(FindCodexSession(570, "/w", "", "T1", false, root)), "530 false 0"},
      // No working directories without the process file system: no TUI.
      {"FindCodexSession through the app-server", said(FindCodexSession(560, "/w", "", "", false, root)),
       "0 true 550"},
      {"Environ", said(static_cast<std::int64_t>(Environ(97, {"PATH"}, root).size())), "0"},
      {"Cwd", Cwd(97, root), ""},
      {"StartTime", said(StartTime(97, root).IsZero()), "true"},
      {"MCPServers", said(MCPServers().value_or(std::map<std::int64_t, std::vector<std::int64_t>>{})[97]), "42"},
      {"ClaudePIDs", said(ClaudePIDs().value_or(std::vector<std::int64_t>{0})), "97"},
      {"CodexPIDs", said(CodexPIDs().value_or(std::vector<std::int64_t>{0})), "530 550"},
      {"AgyPIDs", said(AgyPIDs().value_or(std::vector<std::int64_t>{0})), "510"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.lookup;
}

TEST_F(ProcWithoutRoot, AFailingPsFindsNothing) {
  ::setenv("FAKE_PS_EXIT", "1", 1);
  const std::string root = missing();
  EXPECT_EQ(Name(97, root), "");
  EXPECT_EQ(Parent(530, root), 0);
  EXPECT_TRUE(Args(510, root).empty());
  EXPECT_FALSE(IsClaude(97, root));
  EXPECT_EQ(FindAgySession(570, root), 0);
  EXPECT_FALSE(MCPServers().has_value());
  EXPECT_FALSE(ClaudePIDs().has_value());
}

}  // namespace
}  // namespace pellora::proc
