// A voice call end to end: a real daemon whose OpenAI realtime address is a
// stub of the client-secret endpoint on 127.0.0.1, a file that moves the
// call's clock, sessions registered through the hooks, and a scripted phone
// app that mints a call, reports it open with `live_call`, posts the voice
// model's tool calls and the phone's event batches, and reads its frames.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/stub_server_testing.h"
#include "e2e/e2e.h"
#include "net/websocket.h"

namespace pellora::e2e {

// The phone's side of one voice call: its WebSocket on /ws and its posts
// to the voice routes of the app listener.
class CallApp {
 public:
  // Connects to /ws at `addr` with `query` ("presence=away&scenes=...")
  // and reads the hello; `credential` is a paired app's, if any.
  CallApp(const Daemon& d, std::string addr, const std::string& query = "", std::string credential = "")
      : d_(d), addr_(std::move(addr)), credential_(std::move(credential)) {
    net::DialOptions options;
    if (!credential_.empty()) options.header.Set("Authorization", "Bearer " + credential_);
    auto ws = net::DialWebSocket(Ctx(), "ws://" + addr_ + "/ws" + (query.empty() ? "" : "?" + query), options);
    EXPECT_TRUE(ws) << ws.error().Message();
    if (!ws) return;
    ws_ = std::move(*ws);
    EXPECT_TRUE(ws_->Read(Ctx()));  // the hello
  }

  // A POST to the app listener as the phone makes it; the response.
  net::Response Post(const std::string& path, const std::string& body) const {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!credential_.empty()) headers.emplace_back("Authorization", "Bearer " + credential_);
    return AppPost(addr_, path, body, headers);
  }

  // Mints a call (POST /voice/openai/session) and keeps its conversation
  // id; the mint's answer.
  nlohmann::json Mint(const std::string& body = "") {
    auto resp = Post("/voice/openai/session", body);
    EXPECT_EQ(resp.status_code, 200) << resp.body;
    auto minted = nlohmann::json::parse(resp.body, nullptr, false);
    if (minted.is_object()) conversation = minted.value("conversation_id", "");
    EXPECT_FALSE(conversation.empty()) << resp.body;
    return minted;
  }
  // Reports the call open on this connection and waits until the daemon
  // has taken it.
  void Open() {
    Send(nlohmann::json{{"type", "live_call"}, {"conversation_id", conversation}, {"provider", "openai"},
                        {"state", "open"}}
             .dump());
    d_.WaitForLog("live call " + conversation + " (openai): open ");
  }
  // Reports the call ended and waits until the daemon has ended it.
  void End() {
    Send(nlohmann::json{{"type", "live_call"}, {"conversation_id", conversation}, {"state", "ended"}}.dump());
    d_.WaitForLog("live call " + conversation + " (openai): ended, ");
  }

  // The model's tool call `name` with `arguments` under `callID`, posted
  // as the phone does; the tool's answer as the daemon wrote it.
  std::string ToolText(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object(),
                       const std::string& callID = "") {
    auto resp = Post("/voice/openai/tool", nlohmann::json{{"conversation_id", conversation},
                                                          {"call_id", callID},
                                                          {"name", name},
                                                          {"arguments", arguments.dump()}}
                                               .dump());
    EXPECT_EQ(resp.status_code, 200) << resp.body;
    auto reply = nlohmann::json::parse(resp.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("output")) {
      ADD_FAILURE() << "no tool output: " << resp.body;
      return "";
    }
    return reply["output"].get<std::string>();
  }
  // The same answer decoded.
  nlohmann::json Tool(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object(),
                      const std::string& callID = "") {
    return nlohmann::json::parse(ToolText(name, arguments, callID), nullptr, false);
  }

  // One event batch of this call (POST /voice/openai/events).
  void Events(const nlohmann::json& events) {
    auto resp = Post("/voice/openai/events",
                     nlohmann::json{{"conversation_id", conversation}, {"events", events}}.dump());
    EXPECT_EQ(resp.status_code, 204) << resp.body;
  }
  // The phone says the answers of these tool calls were said.
  void Said(const std::vector<std::string>& callIDs) {
    Events(nlohmann::json::array({{{"kind", "tool_said"}, {"call_ids", callIDs}}}));
  }

  // The next frame of `type` that `match` accepts (any, without one);
  // every frame read on the way is kept in `frames`. Null, failing the
  // test, when none comes within kPatience.
  nlohmann::json Next(const std::string& type, const std::function<bool(const nlohmann::json&)>& match = {}) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (ws_ && std::chrono::steady_clock::now() < until) {
      auto m = ws_->Read(base::Context::Background().WithTimeout(
          std::chrono::duration_cast<base::Duration>(until - std::chrono::steady_clock::now())));
      if (!m) break;
      if (m->kind != net::MessageKind::kText) continue;
      auto v = nlohmann::json::parse(m->data, nullptr, false);
      if (!v.is_object()) continue;
      frames.push_back(v);
      if (v.value("type", "") == type && (!match || match(v))) return v;
    }
    ADD_FAILURE() << "the app never got a " << type << " frame that fits";
    return nullptr;
  }
  // How many of the frames read so far are of `type`.
  int Seen(const std::string& type) const {
    int n = 0;
    for (const auto& f : frames) n += f.value("type", "") == type;
    return n;
  }

  void Send(const std::string& text) {
    ASSERT_TRUE(ws_);
    ASSERT_TRUE(ws_->Write(Ctx(), text, net::MessageKind::kText, std::chrono::seconds(10)));
  }

  std::string conversation;          // the minted call's id
  std::vector<nlohmann::json> frames;  // every frame Next read, in order

 private:
  const Daemon& d_;
  std::string addr_;
  std::string credential_;
  std::unique_ptr<net::WebSocket> ws_;
};

// A Claude Code session made known through the hooks: its agent is a
// sleeping process named claude, its folder home/<project>, its transcript
// under ~/.claude/projects (empty unless the test writes one).
class HookSession {
 public:
  HookSession(const TempHome& home, const Daemon& d, std::string id, const std::string& project)
      : id(std::move(id)), cwd(home.Home() + "/" + project), d_(d), bin_(home.State() + "/../bin-" + this->id) {
    std::filesystem::create_directories(cwd);
    const std::string dir = home.Home() + "/.claude/projects/-" + project;
    std::filesystem::create_directories(dir);
    transcript = dir + "/" + this->id + ".jsonl";
    std::ofstream(transcript, std::ios::app).flush();
  }
  // Starts the agent and reports the session started.
  void Start() {
    agent_.emplace(bin_, "claude");
    auto resp = e2e::Post(d_, "/hook/session-start",
                          nlohmann::json{{"session_id", id},
                                         {"claude_pid", agent_->Pid()},
                                         {"transcript_path", transcript},
                                         {"cwd", cwd},
                                         {"source", "startup"}}
                              .dump());
    EXPECT_EQ(resp.status_code, 200) << resp.body;
    d_.WaitForLog("session " + id.substr(0, 8) + " started ");
  }
  // The agent's process ends, without a session-end: the session is
  // known but no longer running.
  void Die() { agent_.reset(); }
  // The turn in the transcript has ended (the Stop hook).
  void Stopped() {
    auto resp = e2e::Post(d_, "/hook/stop", nlohmann::json{{"session_id", id}, {"transcript_path", transcript}}.dump());
    EXPECT_EQ(resp.status_code, 200) << resp.body;
  }

  std::string id;
  std::string cwd;
  std::string transcript;

 private:
  const Daemon& d_;
  std::string bin_;
  std::optional<FakeAgent> agent_;
};

// A daemon for voice calls: its app listener on a port of its own, an
// OpenAI key, the stub OpenAI at its realtime address and the call clock's
// file in its environment.
class CallE2E : public DaemonTest {
 protected:
  // Starts the daemon with pairing off and the members `extra` (each
  // after a comma: R"(, "summarize": false)") and `env` added; the app
  // listener's address.
  std::string StartCall(const std::string& extra = "", std::vector<std::string> env = {}) {
    std::ofstream(home.State() + "/openai.key") << "sk-e2e-key\n";
    env.push_back("PELLORA_OPENAI_REALTIME_BASE_URL=http://127.0.0.1:" + std::to_string(openai.Port()));
    env.push_back("PELLORA_CALL_CLOCK_FILE=" + ClockFile());
    addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off")" + extra + "}", env);
    return addr;
  }
  // The call's clock runs `seconds` ahead of the wall clock from now on.
  void MoveCallClock(long long seconds) const { std::ofstream(ClockFile()) << seconds << "\n"; }
  std::string ClockFile() const { return home.State() + "/../call-clock"; }

  // OpenAI's client-secret endpoint: every mint gets a secret.
  stub::StubServer openai{[](const stub::Seen&) {
    return stub::HttpAnswer("200 OK", R"({"value":"ek_e2e","expires_at":1700000000})");
  }};
  std::string addr;
};

}  // namespace pellora::e2e
