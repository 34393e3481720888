// The real Claude Code CLI in a pane of a private tmux server, driven by the
// daemon through the fake zellij's tmux mode: a slash command from an app is
// typed into the CLI's prompt, its panel is read back and closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "e2e/claude/claude_harness.h"
#include "net/websocket.h"

namespace pellora::e2e::claude {
namespace {

using nlohmann::json;

// Path of the fake zellij that the daemon gets as `zellij_path`. It finds its way to the fixture's
// tmux server through the variables the test hands to StartDaemon.
const std::string kSlashFakeZellij = std::string(PELLORA_TESTDATA) + "/fakes/zellij";

// SetUp prepares the folders and the CLI's saved state, the test itself starts the tmux server and
// sets `started`, and TearDown kills that server. Tmux() and TearDown must name the server the
// same way, by `-L` name and TMUX_TMPDIR, or they would reach different ones.
class SlashCLITest : public ClaudeTest {
 protected:
  void SetUp() override {
    ClaudeTest::SetUp();
    if (IsSkipped()) return;
    if (!base::LookPath("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    std::filesystem::create_directories(tmuxDir);
    std::filesystem::create_directories(zellijDir);
    // The CLI takes the stub's key without asking, as after a first "yes".
    const std::string state = home.Home() + "/.claude.json";
    json cfg = json::parse(ReadAll(state));
    // The approved entry must equal the ANTHROPIC_API_KEY the test passes to the CLI.
    // `json::array()` is spelled out because a bare `{}` would be stored as null.
    cfg["customApiKeyResponses"] = {{"approved", {"dummy"}}, {"rejected", json::array()}};
    std::ofstream(state) << cfg.dump();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped, so without this check a machine lacking
    // tmux would be asked to run it.
    if (!started) return;
    base::RunOptions kill;
    kill.args = {"tmux", "-L", server, "kill-server"};
    kill.env = std::vector<std::string>{"TMUX_TMPDIR=" + tmuxDir, "PATH=/usr/bin:/bin"};
    kill.timeout = std::chrono::seconds(10);
    (void)base::Run(kill);
  }
  // Runs one tmux client command and returns its result, or an empty one after recording a
  // failure. `-f /dev/null` keeps a user's tmux configuration from changing keys, sizes or the
  // status line.
  base::RunResult Tmux(std::vector<std::string> args) {
    base::RunOptions opts;
    opts.args = {"tmux", "-L", server, "-f", "/dev/null"};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    opts.env = std::vector<std::string>{"TMUX_TMPDIR=" + tmuxDir, std::string("PATH=") + (path ? path : "/usr/bin")};
    opts.timeout = std::chrono::seconds(20);
    auto ran = base::Run(opts);
    EXPECT_TRUE(ran) << ran.error().Message();
    return ran ? *ran : base::RunResult{};
  }
  // `capture-pane -p` prints the visible rows with a newline after each, which is why the patterns
  // below can use `\n` to tie a match to a row's start or end.
  std::string Screen() { return Tmux({"capture-pane", "-p", "-t", "main"}).stdout_text; }
  // Waits until the pane's screen matches `pattern`.
  bool ScreenShows(const std::string& pattern) {
    // Polls every 200 ms for up to 90 s, searching the whole screen instead of matching it in
    // full. On timeout it records a failure with a fresh capture and returns false, so the caller
    // decides whether to stop.
    std::regex re(pattern);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         std::chrono::steady_clock::now() < until;) {
      if (std::regex_search(Screen(), re)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "the pane never showed " << pattern << ":\n" << Screen();
    return false;
  }

  // These initialisers run after the base class is built, so `home` is ready, and in the order
  // declared: `root` has to stay above the two folders made from it.
  std::string root = std::filesystem::path(home.Home()).parent_path().string();
  std::string tmuxDir = root + "/tmux";
  std::string zellijDir = root + "/zellij";
  std::string server = "pellora-e2e-slash";
  bool started = false;
};

TEST_F(SlashCLITest, ACostPanelIsReadAndClosed) {
  // The daemon gets the same server name and TMUX_TMPDIR as Tmux() uses, so the fake zellij types
  // into the very pane the test reads.
  StartDaemon(R"({"listen_addr": "127.0.0.1:0", "summarize": false, "pairing": "off",
                  "new_sessions": {"session": "main", "zellij_path": ")" +
                  kSlashFakeZellij + R"("}})",
              {"FAKE_ZELLIJ_DIR=" + zellijDir, "FAKE_ZELLIJ_TMUX=" + server, "TMUX_TMPDIR=" + tmuxDir});
  const char* path = std::getenv("PATH");
  // Set before the server starts, so that TearDown also cleans up when one of the assertions just
  // below ends the test.
  started = true;
  // The CLI is started through `env` so that its variables are set on its own command line. The
  // session name `main` and pane id 0 given here are the ones the daemon's log line names further
  // down.
  auto made = Tmux({"new-session", "-d", "-s", "main", "-x", "200", "-y", "50", "-c", cli->Project(), "env",
                    "HOME=" + home.Home(), "PELLORA_HOME=" + home.State(), std::string("PATH=") + (path ? path : ""),
                    "ANTHROPIC_BASE_URL=" + model.URL(), "ANTHROPIC_API_KEY=dummy", "DISABLE_AUTOUPDATER=1",
                    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "ENABLE_TOOL_SEARCH=false",
                    "CLAUDE_CODE_TMPDIR=" + root + "/claude-tmp", "TERM=xterm-256color", "ZELLIJ_SESSION_NAME=main",
                    "ZELLIJ_PANE_ID=0", ClaudeCLI::Binary()});
  ASSERT_TRUE(made.exit.Success()) << made.stderr_text;
  ASSERT_TRUE(ScreenShows("\u276F"));
  std::string session;
  // The session id comes from the first SessionStart hook payload. At the deadline the loop breaks
  // with `session` still empty, and the assertion after it reports that.
  for (auto until = std::chrono::steady_clock::now() + kPatience; session.empty();) {
    auto starts = cli->HookPayloads("SessionStart");
    if (!starts.empty()) session = starts[0].value("session_id", "");
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(session.empty());
  // The log shows the first eight characters of the id. Waiting for this line means the daemon
  // knows the session before a command names it.
  ASSERT_TRUE(daemon.WaitForLog("session " + session.substr(0, 8) + " started"));

  auto ws = net::DialWebSocket(Ctx(), "ws://" + daemon.AppAddress() + "/ws", {});
  ASSERT_TRUE(ws) << ws.error().Message();
  json command = {{"type", "slash_command"}, {"session_id", session}, {"text", "/cost"}, {"request_id", "c1"}};
  ASSERT_TRUE((*ws)->Write(Ctx(), command.dump(), net::MessageKind::kText, std::chrono::seconds(10)));
  json status;
  // Other messages may arrive on the socket first, so up to 200 are read until a
  // slash_command_status turns up. `status` stays null until then.
  for (int i = 0; i < 200 && status.is_null(); ++i) {
    auto m = (*ws)->Read(Ctx());
    ASSERT_TRUE(m) << m.error().Message();
    auto v = json::parse(m->data, nullptr, false);
    if (!v.is_discarded() && v.value("type", "") == "slash_command_status") status = v;
  }
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["command"], "/cost");
  ASSERT_TRUE(daemon.WaitForLog("slash command: read /cost's panel in main pane 0 for " + session.substr(0, 8)));
  EXPECT_TRUE(daemon.WaitForLog("scrolls) and closed it, after "));
  // The prompt is back, empty.
  EXPECT_TRUE(ScreenShows("\n\u276F[ \u00a0]*\n"));
  // The feed holds one JSON object per line: the typed command first, its output second. The text
  // is therefore cut at the first newline and again at the next.
  const std::string panels = ReadAll(home.State() + "/panel-feed.jsonl");
  json first = json::parse(panels.substr(0, panels.find('\n')), nullptr, false);
  EXPECT_EQ(first["entry"]["body"], "/cost");
  const std::string rest = panels.substr(panels.find('\n') + 1);
  json output = json::parse(rest.substr(0, rest.find('\n')), nullptr, false);
  EXPECT_EQ(output["entry"]["kind"], "command_output");
  EXPECT_THAT(output["entry"]["body"].get<std::string>(), testing::StartsWith("Session\nEstimated cost:"));
  EXPECT_FALSE(output["entry"].contains("is_error"));
  EXPECT_EQ(daemon.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e::claude
