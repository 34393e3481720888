// The desk facts from a recorded Mac process table and fake Mac tools.
#include "desk/desk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/files.h"
#include "json/record.h"

namespace pellora::desk {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Checks the parsers and table queries on recorded or literal text, then Collect as a whole. The
// FakeMac fixture puts a temporary directory first in PATH, links the fake tools a test asks for
// and steers them through environment variables. Process ids such as 612 and 704 are rows of the
// recorded table, so a change to the recording must be matched here. The tests alter PATH and
// envOf for the whole process, so they must not run at the same time on several threads.
std::string recorded() { return std::string(PELLORA_SOURCE_DIR) + "/testdata/ps-mac.txt"; }

// An unreadable recording gives an empty table.
Table macTable() { return ParsePS(base::ReadFile(recorded()).value_or("")); }

TEST(DeskTable, ParsesPsAndWalksParents) {
  Table t = macTable();
  // Asserted first because operator[] below would insert an empty process for a missing id.
  ASSERT_TRUE(t.procs.contains(612));
  EXPECT_EQ(t.procs[612].Args, "zellij attach --create work");
  EXPECT_EQ(t.procs[1].TTY, "");
  EXPECT_FALSE(t.procs.contains(0)) << "bad lines are skipped";
  EXPECT_EQ(t.procs[501].Name(), "ghostty");
  EXPECT_TRUE(IsTerminalApp(t.procs[501]));
  EXPECT_TRUE(t.InTerminalApp(612));
  EXPECT_FALSE(t.InTerminalApp(501)) << "the terminal app itself is not under it";
  EXPECT_EQ(t.Ancestors(730).size(), 1u) << "a loop ends before the repeated process";
  EXPECT_THAT(t.TerminalTTYs(), ElementsAre("ttys003", "ttys004", "ttys005"));
}

TEST(DeskTable, ZellijClientsAndHowTheyCame) {
  EXPECT_EQ(ZellijSessionOf("zellij attach --create work"), "work");
  EXPECT_EQ(ZellijSessionOf("zellij -s work"), "work");
  EXPECT_EQ(ZellijSessionOf("zellij a"), "");
  EXPECT_EQ(ZellijSessionOf("zellij"), "");
  // Only 704, the client under sshd, has the variable: for ssh, describeClient reads the client's
  // own environment, not the daemon's.
  envOf = [](std::int64_t pid, const std::vector<std::string>&) {
    return pid == 704 ? std::map<std::string, std::string>{{"SSH_CONNECTION", "10.0.0.5 52100 10.0.0.9 22"}}
                      : std::map<std::string, std::string>{};
  };
  Table t = macTable();
  auto work = t.ZellijProcs("work");
  ASSERT_EQ(work.size(), 3u) << "the server is no client";
  EXPECT_TRUE(work[0].terminal);
  EXPECT_EQ(work[0].note, "in Ghostty");
  // The walk returns at the terminal app before via is set.
  EXPECT_EQ(work[0].via, "");
  EXPECT_EQ(work[1].via, "ssh");
  EXPECT_EQ(work[1].note, "under sshd-session: me@ttys007");
  EXPECT_EQ(work[1].peer_ip, "10.0.0.5");
  EXPECT_EQ(work[1].peer_port, 52100);
  EXPECT_EQ(work[2].via, "local");
  EXPECT_EQ(work[2].note, "in script");
  EXPECT_EQ(sshPeer("10.0.0.5"), (std::pair<std::string, int>("", 0)));
}

TEST(DeskTable, LsofAndOutgoingClients) {
  // The f line is ignored, the second connection of 622 (port 52200) loses to the first, and the
  // IPv6 brackets are stripped.
  auto conns = ParseLsof("p622\nf3\nn10.0.0.5:52100->10.0.0.9:22\nn10.0.0.5:52200->10.0.0.9:22\np9\nn[::1]:5->[fe80::2]:22\n");
  EXPECT_EQ(conns[622].localPort, 52100);
  EXPECT_EQ(conns[622].remoteIP, "10.0.0.9");
  EXPECT_EQ(conns[9].remoteIP, "fe80::2");
}

class FakeMac : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin);
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    // A linked fake wins over a system tool of the same name, while a tool that is not linked is
    // still looked up in the system directories.
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    setenv("FAKE_MAC_PS", recorded().c_str(), 1);
    // The doubled backslashes leave a backslash and an n in the variable, not a line break.
    setenv("FAKE_MAC_LSOF", "p622\\nn10.0.0.5:52100->10.0.0.9:22\\n", 1);
    // Output together with a failing exit exercises the case in Remotes that reads the connections
    // all the same.
    setenv("FAKE_MAC_LSOF_EXIT", "1", 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  // Needs the directory made by SetUp, and throws if the same tool is linked twice.
  void tool(const std::string& name) {
    std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/mac/" + name, bin + "/" + name);
  }
  // The process id keeps test programs running side by side apart. It must stay declared before
  // bin, which is built from it.
  std::string dir = std::filesystem::temp_directory_path() / ("pellora-desk-" + std::to_string(getpid()));
  std::string bin = dir + "/bin";
  std::string oldPath;
};

TEST_F(FakeMac, CollectsTheDesk) {
  for (const char* t : {"ps", "lsappinfo", "ioreg", "lsof"}) tool(t);
  // One client, against three processes in the table, so the two counts below show which source
  // filled which list.
  auto lister = [](const base::Context&, const std::string&) -> base::Result<std::vector<protocol::ZellijClient>> {
    return std::vector<protocol::ZellijClient>{{1, "terminal_3"}};
  };
  protocol::Desk d = Collect(base::Context::Background(), {"work"}, lister);
  std::string text = json::Encode(d).value_or("");
  EXPECT_THAT(text, HasSubstr(R"("gui":true)"));
  EXPECT_THAT(text, HasSubstr(R"("idle_seconds":1.5)"));
  EXPECT_EQ(d.front, "com.mitchellh.ghostty");
  EXPECT_FALSE(d.locked);
  EXPECT_TRUE(d.errors.empty()) << text;
  ASSERT_EQ(d.zellij.size(), 1u);
  EXPECT_EQ(d.zellij[0].clients.size(), 1u);
  EXPECT_EQ(d.zellij[0].procs.size(), 3u);
  ASSERT_EQ(d.remotes.size(), 2u) << text;
  EXPECT_EQ(d.remotes[0].kind, "ssh");
  EXPECT_EQ(d.remotes[0].local_port, 52100) << "lsof's output counts even when it failed";
  EXPECT_TRUE(d.remotes[0].terminal);
  EXPECT_EQ(d.remotes[1].kind, "mosh");
  EXPECT_EQ(d.remotes[1].remote_ip, "10.0.0.9");
  EXPECT_EQ(d.remotes[1].remote_port, 60001);
  ASSERT_EQ(d.terminal_ttys.size(), 3u);
  EXPECT_EQ(d.terminal_ttys[0].input_seconds, -1) << "no such device here";

  setenv("FAKE_MAC_LOCKED", "Yes", 1);
  // With no sessions the empty lister is not consulted; only the lock state matters here.
  EXPECT_TRUE(Collect(base::Context::Background(), {}, nullptr).locked);
  unsetenv("FAKE_MAC_LOCKED");
}

TEST_F(FakeMac, WithoutTheScreenToolsTheGUIIsUnknown) {
  tool("ps");
  tool("ioreg");
  protocol::Desk d = Collect(base::Context::Background(), {"work"}, nullptr);
  std::string text = json::Encode(d).value_or("");
  EXPECT_THAT(text, HasSubstr(R"("gui":false)"));
  // A failed "front" skips the "info" call, and Remotes reports nothing when lsof fails, so one
  // error is left.
  ASSERT_EQ(d.errors.size(), 1u) << text;
  EXPECT_THAT(d.errors[0], testing::StartsWith("lsappinfo front: "));
  EXPECT_EQ(d.idle_seconds, 1.5) << "ioreg still reads the idle time";
  EXPECT_EQ(d.zellij[0].error, "no zellij to ask");
}

}  // namespace
}  // namespace pellora::desk
