// The Antigravity installer against a temporary home, with an agy that
// reports what it loads from the files as they are.
#include "install/agy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "antigravity/environment.h"
#include "base/files.h"
#include "base/path.h"
#include "json/parse.h"

namespace pellora::install {
namespace {

// Passed to the installer as the program's path, so the expected JSON and messages spell it out.
// Nothing in these tests needs a program to be there.
constexpr const char* kAgyExe = "/opt/tools/pellora";

// A missing file reads as "<missing>" and an empty one as "", so comparing contents also tells
// whether the file exists.
std::string contentOf(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string("<missing>");
}

// Counts what the installer left behind in TMPDIR, which SetUp must have set first. A folder that
// cannot be read counts as 0.
int scratchFolders() {
  int n = 0;
  auto entries = base::ReadDir(std::getenv("TMPDIR"));
  if (entries)
    for (const auto& e : *entries) n += e.name.starts_with("pellora-agy-check-") ? 1 : 0;
  return n;
}

// Gives a test its own home and TMPDIR below one temporary root, so the installer finds its files
// through the environment and TearDown can remove everything at once. A test prepares files with
// write(), passes agy() and options() to the installer, then compares the files and the text
// gathered in out_.
class AgyInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellora-agy-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", root_.c_str(), 1);
    ASSERT_TRUE(base::MkdirAll(root_ + "/tmp", 0755));
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    // The folder is not created here: write() makes it when a test wants existing files, and a
    // fresh home starts without it.
    dir_ = root_ + "/.gemini/config";
    hooks_ = dir_ + "/hooks.json";
    mcp_ = dir_ + "/mcp_config.json";
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::unsetenv("TMPDIR");
    (void)base::RemoveAll(root_);
  }
  // The printer appends to out_ and captures this, so the options must not outlive the fixture.
  // Output of several runs adds up unless a test clears it.
  Options options() { return Options{{}, kAgyExe, [this](std::string_view s) { out_ += s; }}; }

  // agy: counts the named hooks in hooks.json (or `stuck` of them) into its
  // log and lists mcp_config.json's servers.
  CommandRunner agy() {
    // The files are read at the time of the call, so the same runner reports the old state before
    // a change and the new one after it.
    return [this](const std::vector<std::string>& args) {
      if (args[0] == "--version") return CommandRun{"1.3.6\n", std::nullopt};
      if (args[0] == "--log-file") {
        // A missing file stands for an empty object, giving 0 hooks; text that does not parse to
        // an object also gives 0.
        auto tree = json::Parse(base::ReadFile(hooks_).value_or("{}"));
        int n = tree && tree->is_object() ? static_cast<int>(tree->size()) : 0;
        // With stuck_ at its default of -1 the real count stands; 0 or more fixes the answer
        // whatever the file holds, as if agy ignored the change.
        if (stuck_ >= 0) n = stuck_;
        // The count goes into the log file named by the second argument, not into the output,
        // which stays empty.
        EXPECT_TRUE(base::WriteFile(args[1], "x\nloaded " + std::to_string(n) + " named hooks from 1 hooks.json\n", 0600));
        return CommandRun{"", std::nullopt};
      }
      std::string list;
      auto tree = json::Parse(base::ReadFile(mcp_).value_or("{}"));
      if (tree && tree->contains("mcpServers"))
        for (const auto& [name, _] : (*tree)["mcpServers"].items()) list += name + "  /bin/x\n";
      return CommandRun{list, std::nullopt};
    };
  }
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(dir_, 0755));
    ASSERT_TRUE(base::WriteFile(path, text, 0644));
  }

  std::string root_, oldHome_, dir_, hooks_, mcp_, out_;
  int stuck_ = -1;
};

TEST_F(AgyInstall, FreshHomeTwiceThenUninstalled) {
  ASSERT_TRUE(agyInstall(agy(), options())) << out_;
  std::string hooks = contentOf(hooks_);
  EXPECT_TRUE(hooks.starts_with("{\n  \"pellora\": {\n    \"SessionStart\": [\n      {\n        \"type\": \"command\",\n"
                                "        \"command\": \"'/opt/tools/pellora' hook session-start --harness antigravity\",\n"))
      << hooks;
  EXPECT_EQ(contentOf(mcp_),
            "{\n  \"mcpServers\": {\n    \"pellora\": {\n      \"command\": \"/opt/tools/pellora\",\n      \"args\": [\n"
            "        \"mcp\"\n      ]\n    }\n  }\n}\n");
  EXPECT_EQ(out_, "agy 1.3.6, the version Pellora was checked against.\n"
                  "Installed Pellora's Antigravity hooks in " + hooks_ + "\n"
                  "Registered Pellora's MCP server in " + mcp_ + "\n"
                  "Start a new agy session for it to take effect.\n");
  // Cleared so that the comparison sees the second run alone, which must find both entries in
  // place and report no write.
  out_.clear();
  ASSERT_TRUE(agyInstall(agy(), options()));
  EXPECT_EQ(out_, "agy 1.3.6, the version Pellora was checked against.\n"
                  "Antigravity hooks and Pellora's MCP server already installed in " + dir_ + "\n");
  out_.clear();
  ASSERT_TRUE(agyUninstall(agy(), options())) << out_;
  // Uninstalling takes out the entries but keeps the files, here as an empty object and an empty
  // mcpServers.
  EXPECT_EQ(contentOf(hooks_), "{}\n");
  EXPECT_EQ(contentOf(mcp_), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(scratchFolders(), 0);
}

TEST_F(AgyInstall, KeepsEveryByteOfTheUsersFile) {
  // Tabs and uneven spacing are deliberate test data: the new entry must take up the tab
  // indentation, the old text must survive unformatted, and uninstalling must give back the same
  // bytes.
  const std::string user = "{\n\t\"mine\": {\"Stop\": [ {\"type\":\"command\", \"command\":\"x\"} ]}\n}\n";
  write(hooks_, user);
  ASSERT_TRUE(agyInstall(agy(), options())) << out_;
  std::string after = contentOf(hooks_);
  EXPECT_TRUE(after.starts_with("{\n\t\"mine\": {\"Stop\": [ {\"type\":\"command\", \"command\":\"x\"} ]},\n\t\"pellora\": {\n\t\t\"SessionStart\""))
      << after;
  EXPECT_NE(out_.find("Backup written to " + hooks_ + ".pellora-backup-"), std::string::npos);
  ASSERT_TRUE(agyUninstall(agy(), options()));
  EXPECT_EQ(contentOf(hooks_), user);
}

TEST_F(AgyInstall, RollsBackWhenAgyDoesNotLoadTheChange) {
  write(mcp_, "");
  // agy reports 2 hooks before the change and 2 after it. Installing adds one, so 2 + 1 = 3 is
  // expected and the check fails.
  stuck_ = 2;
  auto st = agyInstall(agy(), options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agy did not load its configuration as expected after the change, so it was put "
                                  "back as it was: agy loaded 2 named hooks, expected 3");
  EXPECT_FALSE(base::Exists(hooks_));
  EXPECT_EQ(contentOf(mcp_), "") << "an existing empty file is written back, not deleted";
  EXPECT_EQ(scratchFolders(), 0);
}

TEST_F(AgyInstall, RefusesAnotherProgramsHookAndStrangeShapes) {
  struct Case {
    std::string hooks, mcp, error;
  };
  // In turn: a hook under the name "pellora" with a foreign command, a server list of the wrong
  // type, and a top level that is no object.
  const std::vector<Case> cases = {
      {R"({"pellora": {"Stop": [{"command": "other --harness antigravity"}]}})", "{}",
       hooks_ + " already has a hook named \"pellora\" that is not Pellora's; refusing to replace it"},
      {"{}", R"({"mcpServers": []})", "the mcpServers key in " + mcp_ + " is not an object; refusing to overwrite it"},
      {"[]", "{}", hooks_ + " does not hold a JSON object; refusing to edit it"},
  };
  for (const auto& c : cases) {
    write(hooks_, c.hooks);
    write(mcp_, c.mcp);
    auto st = agyInstall(agy(), options());
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
    // Both files are compared because a refusal over one must also leave the other unwritten, as
    // in the second case, where hooks.json alone would be acceptable.
    EXPECT_EQ(contentOf(hooks_), c.hooks);
    EXPECT_EQ(contentOf(mcp_), c.mcp);
  }
}

TEST_F(AgyInstall, AHungAgyIsStoppedAndNothingChanges) {
  std::string fake = root_ + "/agy";
  // The script answers --version at once and hangs on anything else, so the installer gets past
  // the version and stalls at its first load check. The exec makes sleep take over the shell's
  // process.
  ASSERT_TRUE(base::WriteFile(fake, "#!/bin/sh\n[ \"$1\" = --version ] && { echo 1.3.6; exit 0; }\nexec sleep 60\n", 0755));
  CommandRunner slow = [&](const std::vector<std::string>& args) {
    return runAgy(fake, std::chrono::milliseconds(500), args);
  };
  auto st = agyInstall(slow, options());
  ASSERT_FALSE(st);
  const std::string& msg = st.error().Message();
  // The scratch folder's name differs from run to run, so the message is compared by its start and
  // its end.
  EXPECT_TRUE(msg.starts_with("could not check that agy loads its configuration, so nothing was changed: `agy "
                              "--log-file " + root_ + "/tmp/pellora-agy-check-"))
      << msg;
  EXPECT_TRUE(msg.ends_with("/agy.log agents` was still running after 500ms and was stopped (agy did not finish in time)"))
      << msg;
  EXPECT_FALSE(base::Exists(hooks_));
  EXPECT_EQ(scratchFolders(), 0);
}

TEST(AgyPieces, RecognitionAndEnvironment) {
  // Spaces around the command and members that are not handler lists, such as enabled and a null,
  // do not hinder recognition; the next two lack a handler and the harness option.
  EXPECT_TRUE(isPelloraAgyHook(R"({"enabled": false, "Stop": [{"command": " '/p/pellora' hook stop --harness antigravity "}], "X": null})"));
  EXPECT_FALSE(isPelloraAgyHook(R"({"Stop": []})"));
  EXPECT_FALSE(isPelloraAgyHook(R"({"Stop": [{"command": "'/p/pellora' hook stop"}]})"));
  EXPECT_TRUE(isPelloraAgyServer(R"({"command": "/x/pellora", "args": ["mcp"], "env": {}})"));
  EXPECT_FALSE(isPelloraAgyServer(R"({"command": "/x/pellora"})"));
  // Inside single quotes a quote is written by closing them, adding an escaped quote and opening
  // them again: it's becomes 'it'\''s'.
  EXPECT_EQ(agyCommand("/it's/pellora", "stop"), "'/it'\\''s/pellora' hook stop --harness antigravity");
  EXPECT_EQ(agyVersion("Antigravity\nversion 1.4.0 (abc)\n"), "1.4.0");
  // An existing setting of the variable is taken out and the new one goes last, so the name occurs
  // once.
  EXPECT_EQ(antigravity::WithoutAutoUpdate({"A=1", "AGY_CLI_DISABLE_AUTO_UPDATE=false", "B=2"}),
            (std::vector<std::string>{"A=1", "B=2", "AGY_CLI_DISABLE_AUTO_UPDATE=true"}));
}

}  // namespace
}  // namespace pellora::install
