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
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "e2e/e2e.h"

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

}  // namespace
}  // namespace pellora::e2e
