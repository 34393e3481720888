// The real Codex TUI started by the daemon in a pane: the fake zellij in
// its tmux mode runs it in a private tmux server, offline against the
// Responses API stub of test/record, in this binary's own network
// namespace (test/e2e/claude/main.cpp). The daemon answers the folder
// trust question, waits for the prompt and types the first message, which
// must reach the stub.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/e2e.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

std::string codexSkipReason() {
  if (const char* why = std::getenv("PELLORA_NETNS_SKIP"); why && *why) return why;
  for (const char* tool : {"codex", "tmux", "python3"}) {
    if (!base::LookPath(tool)) return std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
  }
  return "";
}

class CodexTUITest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = codexSkipReason(); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::create_directories(root + "/zellij");
    std::filesystem::create_directories(root + "/codex");
    std::filesystem::create_directories(root + "/tmux");
    std::filesystem::create_directories(code + "/ledger");
    base::StartOptions stub;
    stub.args = {"python3", std::string(PELLORA_TESTDATA) + "/record/responses_stub.py", root + "/port"};
    stub.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "STUB_DUMP=" + dump};
    auto started = base::Start(stub);
    ASSERT_TRUE(started) << started.error().Message();
    stub_.emplace(std::move(*started));
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
      port = ReadAll(root + "/port");
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(port.empty()) << "the Responses API stub did not start";
    std::ofstream(root + "/codex/config.toml") << "model = \"gpt-5.5\"\nmodel_provider = \"stub\"\n\n"
                                                  "[model_providers.stub]\nname = \"stub\"\n"
                                                  "base_url = \"http://127.0.0.1:"
                                               << port << "/v1\"\nwire_api = \"responses\"\nenv_key = \"STUB_API_KEY\"\n";
  }
  void TearDown() override {
    base::RunOptions kill;
    kill.args = {"tmux", "-L", "pellora-e2e", "kill-server"};
    kill.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "TMUX_TMPDIR=" + root + "/tmux"};
    kill.timeout = std::chrono::seconds(10);
    (void)base::Run(kill);
    if (stub_) stub_->Kill();
  }
  // Whether a request to the stub carried `text` within the patience.
  bool StubGot(const std::string& text, std::chrono::seconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (ReadAll(dump).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  TempHome home;
  std::string root = home.State() + "/..";
  std::string code = home.Home() + "/code";
  std::string dump = root + "/requests.jsonl";
  Daemon d{home};

 private:
  std::optional<base::Child> stub_;
};

TEST_F(CodexTUITest, TrustIsAnsweredAndTheFirstMessageReachesTheModel) {
  home.WriteConfig(R"({"summarize": false, "listen_addr": "", "new_sessions": {"session": "main", "zellij_path": ")" +
                   std::string(PELLORA_TESTDATA) + R"(/fakes/zellij", "project_roots": [")" + code + R"("]}})");
  d.Start({"FAKE_ZELLIJ_DIR=" + root + "/zellij", "FAKE_ZELLIJ_TMUX=pellora-e2e", "TMUX_TMPDIR=" + root + "/tmux",
           "CODEX_HOME=" + root + "/codex", "STUB_API_KEY=stub"});
  d.WaitListening();

  net::Request req;
  req.method = "POST";
  req.url = "/start-session";
  req.body = R"({"project":"ledger","prompt":"Say hello to the ledger.","harness":"codex"})";
  auto resp = net::Client::Unix(home.Socket(), std::chrono::seconds(90))
                  .Do(base::Context::Background().WithTimeout(std::chrono::seconds(90)), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto status = nlohmann::json::parse(resp->body, nullptr, false);
  ASSERT_FALSE(status.is_discarded()) << resp->body;
  EXPECT_EQ(status["ok"], true) << resp->body;
  EXPECT_THAT(status.value("spoken", ""), testing::HasSubstr("I told Codex to trust its folder."));
  EXPECT_TRUE(d.WaitForLog("new session: answered the folder trust question in pane "));
  EXPECT_TRUE(d.WaitForLog("new session: typed the first message into pane "));
  EXPECT_TRUE(StubGot("Say hello to the ledger.", std::chrono::seconds(60)))
      << "the first message never reached the model; daemon log:\n"
      << ReadAll(home.Log());
}

// Slash commands typed into the real Codex TUI's pane, the app-server off:
// Codex runs in pane 0 of the private tmux server (a trusted folder, so
// no trust screen) and its session is made known by a session-start hook
// naming that pane.
TEST_F(CodexTUITest, SlashCommandsAreTypedAndReadBack) {
  const std::string project = code + "/ledger";
  std::ofstream(root + "/codex/config.toml", std::ios::app) << "\n[projects.\"" << project
                                                            << "\"]\ntrust_level = \"trusted\"\n";
  auto tmux = [&](std::vector<std::string> args) {
    base::RunOptions run;
    run.args = {"tmux", "-L", "pellora-e2e", "-f", "/dev/null"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "TMUX_TMPDIR=" + root + "/tmux"};
    run.timeout = std::chrono::seconds(10);
    auto done = base::Run(run);
    return done ? done->stdout_text : std::string();
  };
  auto screenShows = [&](const std::string& text, std::chrono::seconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (tmux({"capture-pane", "-p", "-t", "%0"}).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  // Codex is ready once its composer shows and its header names the model:
  // it draws the composer while the header still reads "model: loading",
  // and redraws its screen when the model comes.
  auto codexReady = [&](std::chrono::seconds patience) {
    static const std::regex loading(R"(model:\s+loading)");
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      const std::string screen = tmux({"capture-pane", "-p", "-t", "%0"});
      if (screen.find("Ask Codex to do anything") != std::string::npos && !std::regex_search(screen, loading)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  tmux({"new-session", "-d", "-s", "main", "-x", "200", "-y", "50", "-c", project,
        "env CODEX_HOME=" + root + "/codex STUB_API_KEY=stub codex; sleep 600"});
  ASSERT_TRUE(codexReady(std::chrono::seconds(60))) << tmux({"capture-pane", "-p", "-t", "%0"});
  // Codex processes are not told apart, so a live process named like an
  // agent stands for the session (the hook names the pane).
  const std::string agent = root + "/claude";
  std::filesystem::create_symlink("/bin/sleep", agent);
  base::StartOptions agentOptions;
  agentOptions.args = {agent, "900"};
  auto agentChild = base::Start(agentOptions);
  ASSERT_TRUE(agentChild) << agentChild.error().Message();
  struct killer {
    base::Child& child;
    ~killer() { child.Kill(); }
  } endAgent{*agentChild};
  const std::string codexPid = std::to_string(agentChild->Pid());

  home.WriteConfig(R"({"summarize": false, "listen_addr": "127.0.0.1:0", "pairing": "off",
                       "codex": {"app_server": false},
                       "new_sessions": {"session": "main", "zellij_path": ")" +
                   std::string(PELLORA_TESTDATA) + R"(/fakes/zellij"}})");
  d.Start({"FAKE_ZELLIJ_DIR=" + root + "/zellij", "FAKE_ZELLIJ_TMUX=pellora-e2e", "TMUX_TMPDIR=" + root + "/tmux"});
  d.WaitListening();
  const std::string id = "019c0de0-1111-7000-8000-0000000feed5";
  Post(d, "/hook/session-start",
       R"({"session_id":")" + id + R"(","claude_pid":)" + codexPid + R"(,"cwd":")" + project +
           R"(","harness":"codex","source":"startup","mux_session":"main","mux_pane":"0"})");
  ASSERT_TRUE(d.WaitForLog("session 019c0de0 started (codex ledger, source startup) in process"));

  auto ws = net::DialWebSocket(Ctx(), "ws://" + d.AppAddress() + "/ws?presence=attending");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Read(Ctx()));  // hello
  ASSERT_TRUE((*ws)->Write(Ctx(), R"({"type":"feed_subscribe","session_id":")" + id + "\"}", net::MessageKind::kText,
                           std::chrono::seconds(10)));
  // The frames up to the first that holds every part, in order.
  auto framesUntil = [&](const std::vector<std::string>& parts) {
    std::vector<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto m = (*ws)->Read(base::Context::Background().WithTimeout(std::chrono::seconds(60)));
      if (!m) break;
      seen.push_back(m->data);
      bool all = true;
      for (const auto& p : parts) all = all && m->data.find(p) != std::string::npos;
      if (all) return seen;
    }
    ADD_FAILURE() << "the app never got a frame with " << parts.back() << "\nlog:\n" << ReadAll(home.Log());
    return seen;
  };
  auto slash = [&](const std::string& text, const std::string& request) {
    nlohmann::json msg = {{"type", "slash_command"}, {"session_id", id}, {"text", text}, {"request_id", request}};
    EXPECT_TRUE((*ws)->Write(Ctx(), msg.dump(), net::MessageKind::kText, std::chrono::seconds(10)));
    auto seen = framesUntil({R"("type":"slash_command_status")", R"("request_id":")" + request + "\""});
    return seen.empty() ? std::string() : seen.back();
  };

  // "/status" answers at once, then its printout comes as a panel. A Codex
  // that has just drawn its composer may still be settling its screen on a
  // loaded machine: the command is asked again until the daemon sees the
  // prompt (nothing is typed while it does not).
  nlohmann::json first = {{"type", "slash_command"}, {"session_id", id}, {"text", "/status"}, {"request_id", "t1"}};
  std::vector<std::string> before;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_TRUE((*ws)->Write(Ctx(), first.dump(), net::MessageKind::kText, std::chrono::seconds(10)));
    before = framesUntil({R"("type":"slash_command_status")", R"("request_id":"t1")"});
    ASSERT_FALSE(before.empty());
    if (before.back().find("is not at Codex's prompt") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (const auto& f : before) EXPECT_EQ(f.find(R"("type":"feed_entry")"), std::string::npos) << "before the status: " << f;
  EXPECT_THAT(before.back(), testing::HasSubstr(R"("ok":true,"command":"/status")"));
  EXPECT_FALSE(d.LogMatch(R"(slash command: "/status" entered in main pane 0 for [^\n]+ \(019c0de0\) after [^,]+, with )"
                          R"((1) Enter)")
                   .empty());
  auto user = framesUntil({R"("type":"feed_entry")", R"("kind":"user_text")"});
  ASSERT_FALSE(user.empty());
  EXPECT_THAT(user.back(), testing::HasSubstr(R"("body":"/status")"));
  auto output = framesUntil({R"("type":"feed_entry")", R"("kind":"command_output")"});
  ASSERT_FALSE(output.empty());
  EXPECT_THAT(output.back(), testing::HasSubstr("Model provider:"));
  EXPECT_TRUE(d.WaitForLog("slash command: read back "));

  // A prefix whose first suggestion is another command is taken back.
  std::string prefix = slash("/sta", "t2");
  EXPECT_THAT(prefix, testing::ContainsRegex(R"(Codex doesn't have /sta, and Enter would have run /status[a-z]* )"
                                             R"(instead, so I took it back off the prompt)"));
  EXPECT_NE(ReadAll(root + "/zellij/calls.jsonl")
                .find(R"("terminal_0", "End", "Backspace", "Backspace", "Backspace", "Backspace", "Backspace"])"),
            std::string::npos)
      << "End and five Backspaces were not one key call";
  EXPECT_TRUE(screenShows("Ask Codex to do anything", std::chrono::seconds(10)));

  // A picker is not sent; Codex's own refusal is reported.
  EXPECT_THAT(slash("/model", "t3"),
              testing::HasSubstr("/model opens a picker in Codex's terminal, which only someone at the terminal can "
                                 "use, so I didn't send it"));
  EXPECT_THAT(slash("/foo", "t4"), testing::HasSubstr("Codex doesn't know /foo"));
  EXPECT_TRUE(screenShows("Ask Codex to do anything", std::chrono::seconds(10)));

  // The user's own text at the prompt is never touched.
  tmux({"send-keys", "-t", "%0", "-l", "draft"});
  ASSERT_TRUE(screenShows("\u203a draft", std::chrono::seconds(10)));
  EXPECT_THAT(slash("/status", "t5"),
              testing::ContainsRegex(R"(There is already text at [^']+'s prompt, so nothing was typed: \\"draft\\")"));
  EXPECT_TRUE(screenShows("\u203a draft", std::chrono::seconds(2)));
}

}  // namespace
}  // namespace pellora::e2e
