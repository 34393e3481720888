// `pellora install` into the real Claude Code CLI: what it registers is what
// the CLI loads, and the hooks it writes fire against the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "e2e/claude/claude_harness.h"

namespace pellora::e2e::claude {
namespace {

using nlohmann::json;
using testing::HasSubstr;

class InstallIntoClaude : public ClaudeTest {
 protected:
  void SetUp() override {
    ClaudeTest::SetUp();
    if (IsSkipped()) return;
    // The harness's home as the CLI left it, without the hooks and the MCP
    // server it wrote itself: the installer is to bring those.
    std::filesystem::remove(home.Home() + "/.claude/settings.json");
    std::ifstream in(home.Home() + "/.claude.json");
    json state = json::parse(in);
    state.erase("mcpServers");
    std::ofstream(home.Home() + "/.claude.json") << state.dump(2) << "\n";
  }

  // `pellora <args>` as the user runs it, the real CLI first on PATH.
  base::RunResult pellora(const std::vector<std::string>& args) {
    base::RunOptions o;
    o.args = {ProgramUnderTest()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.dir = cli->Project();
    const std::string bin = std::filesystem::path(ClaudeCLI::Binary()).parent_path().string();
    o.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                     "PATH=" + bin + ":/usr/bin:/bin", "DISABLE_AUTOUPDATER=1",
                                     "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    o.timeout = std::chrono::seconds(120);
    auto r = base::Run(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : base::RunResult{};
  }

  const std::string exe_ = std::filesystem::canonical(ProgramUnderTest()).string();
};

TEST_F(InstallIntoClaude, TheInstalledHooksAndServerAreTheOnesTheCLIRuns) {
  StartDaemon();
  auto installed = pellora({"install"});
  ASSERT_EQ(installed.exit.code, 0) << installed.stdout_text << installed.stderr_text;
  EXPECT_THAT(installed.stdout_text, HasSubstr("Registered Pellora's MCP server with Claude Code (user scope)"));

  CLIResult get = cli->Run({"mcp", "get", "pellora"});
  ASSERT_EQ(get.exit.code, 0) << get.out << get.err;
  EXPECT_THAT(get.out, HasSubstr("Command: " + exe_));
  EXPECT_THAT(get.out, HasSubstr("Args: mcp"));
  CLIResult list = cli->Run({"mcp", "list"});
  EXPECT_THAT(list.out, HasSubstr("pellora: " + exe_ + " mcp - \u2714 Connected")) << list.err;

  model.Script({ModelTurn::Text("Hello there.")});
  CLIResult r = cli->Run({"-p", "hello"});
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Hello there."));
  // UserPromptSubmit runs `hook tool`; only the prompt's session has one.
  auto prompted = tap->WaitFor("/hook/tool");
  ASSERT_TRUE(prompted);
  EXPECT_THAT(prompted->body, HasSubstr("UserPromptSubmit"));
  const std::string session = json::parse(prompted->body, nullptr, false).value("session_id", "");
  ASSERT_FALSE(session.empty()) << prompted->body;
  // The CLI's own `mcp` commands start and end sessions of their own too.
  for (const char* path : {"/hook/session-start", "/hook/stop", "/hook/session-end"}) {
    bool seen = false;
    for (auto until = std::chrono::steady_clock::now() + kPatience; !seen && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      for (const auto& req : tap->Requests(path))
        seen = seen || (req.status == 200 && req.body.find(session) != std::string::npos);
    EXPECT_TRUE(seen) << path;
  }

  auto removed = pellora({"uninstall"});
  ASSERT_EQ(removed.exit.code, 0) << removed.stderr_text;
  EXPECT_THAT(removed.stdout_text, HasSubstr("Removed Pellora's MCP server from Claude Code"));
  EXPECT_NE(cli->Run({"mcp", "get", "pellora"}).exit.code, 0);
}

}  // namespace
}  // namespace pellora::e2e::claude
