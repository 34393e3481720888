#include "proc/agents.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "proc/proc.h"

namespace pellora::proc {
namespace {

TEST(ProcAgents, ListsFromPs) {
  const char* ps =
      "  10 /Applications/Claude.app/Contents/MacOS/claude\n"
      "  11 /opt/CLAUDE/bin/node\n"
      "  12 /usr/bin/codex\n"
      "  13 /home/codex/bin/node\n"
      "  14 /usr/local/bin/agy.1.3.6\n"
      "  15 agy.\n"
      "  x claude\n"
      "  16\n";
  EXPECT_EQ(AgentPIDsIn(ps, Agent::kClaude), (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(AgentPIDsIn(ps, Agent::kCodex), (std::vector<std::int64_t>{12}));
  EXPECT_EQ(AgentPIDsIn(ps, Agent::kAgy), (std::vector<std::int64_t>{14}));
}

TEST(ProcAgents, IdsAndElapsedTimes) {
  EXPECT_EQ(UUIDv7Time("01890a5d-ac96-774b-bcce-b302099a8057").UnixMilli(), 0x01890a5dac96);
  EXPECT_TRUE(UUIDv7Time("01890a5d-ac96-474b-bcce-b302099a8057").IsZero());
  EXPECT_TRUE(UUIDv7Time("01890a5d-ac96-774b-bcce-b302099a805").IsZero());
  EXPECT_TRUE(UUIDv7Time("0189zz5d-ac96-774b-bcce-b302099a8057").IsZero());

  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {{"05:06", 306}, {"01:02:03", 3723}, {"1-00:00:01", 86401}, {"42", std::nullopt},
               {"1:2:3:4", std::nullopt}, {"x-01:02", std::nullopt}, {"01:x", std::nullopt},
               // What ps shows for a process caught while it is being made:
               // older than a duration can hold.
               {"441077234-00:18:40", std::nullopt}, {"-1-00:00:01", std::nullopt},
               {"99999999999999999:00", std::nullopt}, {"00:9223372036854775807", std::nullopt},
               {"106751-23:47:16", 9223372036}};
  for (const auto& c : cases) {
    auto d = ParseElapsed(c.text);
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(*d, std::chrono::seconds(*c.seconds)) << c.text;
    }
  }
}

TEST(ProcAgents, CodexTurnGroupsFromPs) {
  // Ids that no process has, so only the elapsed column tells the start.
  const auto now = base::Time::Now();
  const auto turn = now.Add(-std::chrono::seconds(60));
  const char* ps =
      "999999901 999999901 00:30 /bin/sh -c make CODEX_THREAD_ID=T HOME=/h\n"
      "999999902 999999902 00:30 /bin/sh -c make CODEX_THREAD_ID=Tx\n"
      "999999903 999999901 00:30 /bin/sh -c make CODEX_THREAD_ID=T\n"
      "999999904 999999904 00:30 /usr/bin/codex CODEX_THREAD_ID=T\n"
      "999999905 999999905 00:30 /x/codex-linux CODEX_THREAD_ID=T\n"
      "999999906 999999906 00:30 /x/pellora mcp CODEX_THREAD_ID=T\n"
      "999999907 999999907 01:03 /bin/sleep 9 CODEX_THREAD_ID=T\n"
      "999999908 999999908 01:01 /bin/sleep 9 CODEX_THREAD_ID=T\n"
      "999999909 999999909 xx /bin/sleep 9 CODEX_THREAD_ID=T\n"
      "1 1 00:01 /sbin/init CODEX_THREAD_ID=T\n";
  EXPECT_EQ(CodexTurnGroups(ps, "T", turn, now), (std::vector<std::int64_t>{999999901, 999999908}));
  EXPECT_FALSE(EndCodexTurnCommands("T", base::Time{}).has_value());
  EXPECT_FALSE(EndCodexTurnCommands("", now).has_value());
}

TEST(ProcAgents, AgyCommandOfAnEnvironment) {
  auto block = [](std::vector<std::string> entries) {
    std::string b;
    for (const auto& e : entries) b += e + std::string(1, '\0');
    return b;
  };
  const std::string conv = "ANTIGRAVITY_CONVERSATION_ID= c1 ";
  struct Case {
    std::string env;
    bool found;
    std::int64_t step;
  };
  const std::vector<Case> cases = {
      {block({"A=1", conv, R"(ANTIGRAVITY_SOURCE_METADATA={"tool":{"conversationId":"c1","stepIndex":7}})"}), true, 7},
      {block({conv, R"(ANTIGRAVITY_SOURCE_METADATA={"tool":{"stepIndex":5},"x":1})"}), true, 5},
      {block({conv, R"(ANTIGRAVITY_SOURCE_METADATA={"tool":{"conversationId":"c2","stepIndex":5}})"}), false, 0},
      {block({conv, R"(ANTIGRAVITY_SOURCE_METADATA={"tool":{"conversationId":"c1"}})"}), false, 0},
      {block({conv, R"(ANTIGRAVITY_SOURCE_METADATA={"tool":null})"}), false, 0},
      {block({conv, "ANTIGRAVITY_SOURCE_METADATA={"}), false, 0},
      {block({R"(ANTIGRAVITY_SOURCE_METADATA={"tool":{"stepIndex":5}})"}), false, 0},
  };
  for (const auto& c : cases) {
    auto got = AgyCommandOf(c.env);
    ASSERT_EQ(got.has_value(), c.found) << c.env;
    if (got) {
      EXPECT_EQ(got->conversation, "c1");
      EXPECT_EQ(got->step, c.step);
    }
  }
}

// A process table of its own: leaders of steps 4, 5 and 7 of the
// conversation, a member that does not lead its group, agy itself and a
// command of another conversation.
TEST(ProcAgents, AgyTurnGroupsFromAProcTable) {
  const std::string root = ::testing::TempDir() + "/proc-agy-" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  auto process = [&](int pid, int pgid, const std::string& comm, const std::string& conv, int step) {
    const std::string dir = root + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/stat") << pid << " (" << comm << " (x)) S 1 " << pgid << " " << pgid << " 0\n";
    std::ofstream(dir + "/comm") << comm << "\n";
    std::ofstream(dir + "/environ") << "ANTIGRAVITY_CONVERSATION_ID=" << conv << std::string(1, '\0')
                                    << R"(ANTIGRAVITY_SOURCE_METADATA={"tool":{"stepIndex":)" << step << "}}"
                                    << std::string(1, '\0');
  };
  process(101, 101, "make", "c1", 4);
  process(102, 102, "make", "c1", 5);
  process(103, 102, "cc", "c1", 5);
  process(104, 104, "agy.1.3.6", "c1", 6);
  process(105, 105, "pytest", "c1", 7);
  process(106, 106, "pytest", "c2", 9);
  process(1, 1, "init", "c1", 9);
  std::filesystem::create_directories(root + "/self");
  EXPECT_EQ(AgyTurnGroups("c1", 5, root), (std::vector<std::int64_t>{102, 105}));
  EXPECT_TRUE(AgyTurnGroups("c1", 0, root + "/missing").empty());
  EXPECT_EQ(EndAgyTurnCommands("c1", -1), 0);
  EXPECT_EQ(EndAgyTurnCommands("", 0), 0);
  std::filesystem::remove_all(root);
}

// A command of the turn that ignores SIGTERM is killed about 1.5 s later;
// one of another thread is spared.
TEST(ProcAgents, EndCodexTurnCommandsKillsWhatIgnoresTerm) {
  const auto turn = base::Time::Now().Add(-std::chrono::milliseconds(5));
  const std::string thread = "T" + std::to_string(::getpid());
  auto start = [&](const std::string& id) {
    base::StartOptions opts;
    opts.args = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"};
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "CODEX_THREAD_ID=" + id};
    return base::Start(opts);
  };
  auto mine = start(thread);
  auto other = start(thread + "x");
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(other.has_value());
  // However the test ends, neither shell outlives it.
  struct killer {
    std::vector<pid_t> pids;
    ~killer() {
      for (pid_t pid : pids) ::kill(-pid, SIGKILL);
    }
  } atEnd{{static_cast<pid_t>(mine->Pid()), static_cast<pid_t>(other->Pid())}};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the shells set their traps

  auto ended = EndCodexTurnCommands(thread, turn);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(*ended, (std::vector<std::int64_t>{mine->Pid()}));
  const auto begin = std::chrono::steady_clock::now();
  auto status = mine->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(::kill(other->Pid(), 0), 0);  // spared
}

// A leader replaced between the SIGTERM and the SIGKILL (its start in the
// process table changed) is spared; one still the same process is killed.
// The table is one of the test's own, as the real reuse of an id within
// 1.5 s cannot be arranged.
TEST(ProcAgents, EndGroupsSparesAReplacedLeader) {
  const std::string root = ::testing::TempDir() + "/proc-end-" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  auto stat = [&](std::int64_t pid, int ticks) {
    std::filesystem::create_directories(root + "/" + std::to_string(pid));
    std::ofstream out(root + "/" + std::to_string(pid) + "/stat");
    out << pid << " (sh) S";
    for (int i = 0; i < 18; ++i) out << " 0";
    out << " " << ticks << " 0 0\n";
  };
  auto start = [] {
    base::StartOptions opts;
    opts.args = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"};
    return base::Start(opts);
  };
  auto replaced = start();
  auto same = start();
  ASSERT_TRUE(replaced.has_value());
  ASSERT_TRUE(same.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the shells set their traps
  stat(replaced->Pid(), 100);
  stat(same->Pid(), 100);

  // The replaced leader comes first: once the other is killed, its turn has passed.
  EndGroups({replaced->Pid(), same->Pid()}, root);
  stat(replaced->Pid(), 200);
  auto status = same->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  // Spared: not even a zombie yet (kill(pid, 0) would pass for one).
  EXPECT_EQ(::waitpid(static_cast<pid_t>(replaced->Pid()), nullptr, WNOHANG), 0);
  ::kill(static_cast<pid_t>(-replaced->Pid()), SIGKILL);
  (void)replaced->Wait();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pellora::proc
