// Answering from the rollup end to end: a real daemon whose waiting
// briefings ask for a decision, speaking through a local speech server to an
// app that plays rollups, and a Claude Code session whose `pellora mcp` is
// our scripted client: a refusal tapped is sent as "deny" at once, a yes is
// read back and sent as "allow" after a spoken yes, a read-back is changed
// and dropped by voice; and the card of an asking briefing heard to the end
// stays up 7 s, or 90 s when its app reports only that it is playing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/time.h"
#include "e2e/e2e.h"
#include "e2e/mcpclient.h"
#include "e2e/wavspeech.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;

class RollupAnswerE2E : public DaemonTest {
 protected:
  void SetUp() override {
    std::string model = home.State() + "/../model";
    std::filesystem::create_directories(model);
    env = {"FAKE_CLAUDE_DIR=" + model, std::string("PATH=") + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH")};
  }
  std::string Config() const {
    // No scenes: the briefings keep the answer buttons written here.
    return R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false, "summarize": false,)"
           R"( "briefing_scenes": false, "local_tts_url": "http://)" +
           speech.addr + R"(/tts"})";
  }
  struct Waiting {
    const char* id;
    const char* session;
    const char* project;
    const char* kind;
    const char* text;
    int after;  // seconds after now the briefing was made
    bool asks;
  };
  // Writes the briefings the daemon finds waiting when it starts; an asking
  // one offers "Yes, go ahead" and "No, wait".
  void Write(const std::vector<Waiting>& all) const {
    std::string out = "[";
    for (const Waiting& b : all) {
      if (out.size() > 1) out += ",";
      const std::string ts =
          base::Time::Now().Add(std::chrono::seconds(b.after)).UTC().Format("2006-01-02T15:04:05Z07:00");
      out += base::Sprintf(
          R"({"id":"%s","session_id":"%s","turn_id":"t-%s","project":"%s","identity":{"name":"%s"},)"
          R"("text":"%s","kind":"%s","kind_from":"model","refined":true,"ts":"%s"%s})",
          b.id, b.session, b.id, b.project, b.project, b.text, b.kind, ts,
          b.asks ? R"(,"options":[{"id":"opt-1","label":"Yes, go ahead","reply":"Yes, go ahead."},)"
                   R"({"id":"opt-2","label":"No, wait","reply":"No, wait."}])"
                 : "");
    }
    std::ofstream(home.State() + "/backlog.json") << out << "]";
  }
  void Dial(const std::string& addr) {
    auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?flow=1&rollup=1");
    ASSERT_TRUE(ws) << ws.error().Message();
    app = std::move(*ws);
    ASSERT_TRUE(app->Read(Ctx()));  // the hello
  }
  void Send(const std::string& text) {
    ASSERT_TRUE(app->Write(Ctx(), text, net::MessageKind::kText, base::seconds(5)));
  }
  void Tap(const std::string& id, const std::string& option) {
    Send(R"({"type":"rollup_action","action":"answer","via":"touch","briefing_ids":[")" + id +
         R"("],"option":")" + option + R"("})");
  }
  void Say(const std::string& text) {
    Send(R"({"type":"utterance","utterance_id":"e-)" + std::to_string(++said) + R"(","text":")" + text + R"("})");
  }
  // The next "speaking" event, within `within`; flow lines are reported
  // played ("playing", and "finished" unless `finish` is false).
  json::Value NextSpoken(bool finish = true, base::Duration within = kPatience) {
    const base::Context ctx = base::Context::Background().WithTimeout(within);
    for (;;) {
      auto m = app->Read(ctx);
      if (!m) {
        ADD_FAILURE() << "nothing more was said: " << m.error().Message() << "\n" << ReadAll(home.Log());
        return json::Value();
      }
      if (m->kind == net::MessageKind::kBinary) continue;
      auto v = json::Parse(m->data);
      if (!v || !v->is_object() || (*v)["type"] != "speaking") continue;
      if (v->contains("flow")) {
        const std::string audio = (*v)["audio_id"].get<std::string>();
        Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"playing","word":0})");
        if (finish) Send(R"({"type":"playback","audio_id":")" + audio + R"(","state":"finished"})");
      }
      return *v;
    }
  }
  // Plays on until a line with `text` is said, or finds it among those said
  // already and not looked for yet; true when it was said.
  bool SaidUntil(const std::string& text, bool finish = true) {
    for (int i = 0; i < 40; ++i) {
      for (auto it = unseen.begin(); it != unseen.end(); ++it) {
        if (it->find(text) == std::string::npos) continue;
        unseen.erase(it);
        return true;
      }
      json::Value v = NextSpoken(finish);
      if (v.is_null()) return false;
      unseen.push_back(v.value("text", ""));
    }
    ADD_FAILURE() << "never said: " << text;
    return false;
  }
  void Connect(MCPClient& mcp) {
    mcp.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
             R"("capabilities":{},"clientInfo":{"name":"claude-code","version":"2.1.348"}}})");
    (void)mcp.Answer(0);
    mcp.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    d.WaitForLog("session 5e55a7e1 attached a server in process ");
  }
  void Asks(MCPClient& mcp, const std::string& request) {
    mcp.Send(R"({"jsonrpc":"2.0","method":"notifications/claude/channel/permission_request","params":)"
             R"({"request_id":")" +
             request + R"(","tool_name":"Bash","description":"Run the migration","input_preview":"{}"}})");
    d.WaitForLog("permission: request " + request + " for Bash shown on session 5e55a7e1");
  }
  std::string Verdict(MCPClient& mcp) {
    return json::Marshal(mcp.Notification("notifications/claude/channel/permission")["params"]).value_or("");
  }

  WavSpeech speech;
  std::vector<std::string> env;
  std::unique_ptr<net::WebSocket> app;
  std::vector<std::string> unseen;  // lines said and not yet looked for, in order
  int said = 0;
};

TEST_F(RollupAnswerE2E, ARefusalGoesAtOnceAYesIsReadBackFirstAndAReadBackCanBeChangedByVoice) {
  Write({{"u1", kMCPSession, "web", "decision", "Shall I drop the old table?", 0, true},
         {"u2", kMCPSession, "web", "decision", "Shall I run the migration?", 40, true},
         {"u3", kMCPSession, "web", "decision", "Shall I deploy it?", 45, true}});
  const std::string addr = StartWith(Config(), env);
  const std::string project = home.Home() + "/web";
  std::filesystem::create_directories(project);
  MCPClient mcp(home, project);
  Connect(mcp);
  Asks(mcp, "abcde");
  Dial(addr);
  Send(R"({"type":"backlog_play"})");

  // No, wait: sent as "deny" at once.
  ASSERT_TRUE(SaidUntil("Shall I drop the old table?"));
  d.WaitForLog("rollup: u1 asks; its card stays up 7s for an answer\n");
  Tap("u1", "opt-2");
  EXPECT_EQ(Verdict(mcp), R"({"behavior":"deny","request_id":"abcde"})");
  ASSERT_TRUE(SaidUntil("Refused. Web won't do it."));
  d.WaitForLog("rollup: answer a1 to u1 (web, as a permission) via touch: sent\n");
  Tap("u1", "opt-1");
  ASSERT_TRUE(SaidUntil("You've answered that one already: No, wait."));

  // Yes, go ahead: read back, and sent as "allow" once the user says yes,
  // at the next prompt, asked once Claude Code's hook told of the refusal.
  EXPECT_EQ(Post(d, "/hook/tool",
                 R"({"session_id":")" + std::string(kMCPSession) + R"(","event":"PermissionDenied","tool_name":"Bash"})")
                .status_code,
            200);
  d.WaitForLog("waiting: session 5e55a7e1 no longer waiting on a permission for Bash: PermissionDenied of Bash");
  Asks(mcp, "fghij");
  ASSERT_TRUE(SaidUntil("Shall I run the migration?"));
  d.WaitForLog("rollup: u2 asks; its card stays up 7s for an answer\n");
  Tap("u2", "opt-1");
  ASSERT_TRUE(SaidUntil("That lets web go ahead. Send it?"));
  Say("yes");
  EXPECT_EQ(Verdict(mcp), R"({"behavior":"allow","request_id":"fghij"})");
  ASSERT_TRUE(SaidUntil("Allowed. Web is going ahead."));

  // The session waits at nothing now: the yes would go as a reply, and is
  // changed and then dropped by voice.
  ASSERT_TRUE(SaidUntil("Shall I deploy it?"));
  d.WaitForLog("rollup: u3 asks; its card stays up 7s for an answer\n");
  Tap("u3", "opt-1");
  ASSERT_TRUE(SaidUntil("That tells web: Yes, go ahead. Send it?"));
  Say("change it to run the tests first");
  ASSERT_TRUE(SaidUntil("Now it says: Run the tests first. Send it?"));
  Say("drop it");
  ASSERT_TRUE(SaidUntil("Okay, not sent."));
  d.WaitForLog("rollup: answer a3 to u3 dropped via voice\n");
  const std::string backlog = ReadAll(home.State() + "/backlog.json");
  EXPECT_THAT(backlog, testing::Not(HasSubstr("\"u1\"")));
  EXPECT_THAT(backlog, testing::Not(HasSubstr("\"u2\"")));
  EXPECT_THAT(backlog, HasSubstr("\"u3\""));
  EXPECT_EQ(d.Stop().code, 0);
}

// A Codex session on a server of its own takes replies only through
// `codex queue` (a fake here, which keeps its arguments): a yes queued for
// its next turn counts as sent, and the briefing leaves the backlog.
TEST_F(RollupAnswerE2E, AReplyQueuedForTheSessionsNextTurnCountsAsSent) {
  const std::string session = "c0dexa11-7e57-4000-8000-000000000001";
  Write({{"u1", session.c_str(), "ledger", "decision", "Shall I rebase onto main?", 0, true}});
  const std::string bin = home.Home() + "/bin", queued = home.Home() + "/queued";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/codex") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << queued << "'\necho queued it\n";
  std::filesystem::permissions(bin + "/codex", std::filesystem::perms::owner_all);
  env[1].insert(std::string("PATH=").size(), bin + ":");
  FakeAgent codex(bin, "codex-agent");
  const std::string addr = StartWith(Config(), env);
  const std::string project = home.Home() + "/ledger";
  std::filesystem::create_directories(project);
  ASSERT_EQ(Post(d, "/hook/session-start",
                 R"({"claude_pid":)" + std::to_string(codex.Pid()) + R"(,"session_id":")" + session +
                     R"(","cwd":")" + project + R"(","harness":"codex","app_server":"private"})")
                .status_code,
            200);
  Dial(addr);
  Send(R"({"type":"backlog_play"})");
  ASSERT_TRUE(SaidUntil("Shall I rebase onto main?"));
  d.WaitForLog("rollup: u1 asks; its card stays up 7s for an answer\n");
  Tap("u1", "opt-1");
  ASSERT_TRUE(SaidUntil(": Yes, go ahead. Send it?"));
  Say("yes");
  ASSERT_TRUE(SaidUntil(" has it queued for its next turn."));
  d.WaitForLog("via voice: sent\n");
  EXPECT_EQ(ReadAll(queued), "queue\n--thread=" + session + "\n--message=Yes, go ahead.\n");
  EXPECT_THAT(ReadAll(home.State() + "/backlog.json"), testing::Not(HasSubstr("\"u1\"")));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(RollupAnswerE2E, TheCardOfAnAskingBriefingHeardToTheEndStaysUpSevenSeconds) {
  Write({{"u1", "s-api", "api", "decision", "Shall I drop the old table?", 0, true},
         {"u2", "s-docs", "docs", "done", "The guide is written.", 1, false}});
  const std::string addr = StartWith(Config(), env);
  Dial(addr);
  Send(R"({"type":"backlog_play"})");
  ASSERT_TRUE(SaidUntil("Shall I drop the old table?"));
  d.WaitForLog("rollup: u1 asks; its card stays up 7s for an answer\n");
  const auto heard = std::chrono::steady_clock::now();
  json::Value next = NextSpoken();
  const auto waited = std::chrono::steady_clock::now() - heard;
  EXPECT_TRUE(next.contains("flow")) << json::Marshal(next).value_or("");
  EXPECT_GE(waited, std::chrono::milliseconds(6500));
  EXPECT_LT(waited, std::chrono::seconds(7) + kPatience);
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(RollupAnswerE2E, AnAskingBriefingNeverReportedHeardHoldsTheRollupNinetySeconds) {
  Write({{"u1", "s-api", "api", "decision", "Shall I drop the old table?", 0, true},
         {"u2", "s-docs", "docs", "done", "The guide is written.", 1, false}});
  const std::string addr = StartWith(Config(), env);
  Dial(addr);
  Send(R"({"type":"backlog_play"})");
  ASSERT_TRUE(SaidUntil("Shall I drop the old table?", false));
  const auto queued = std::chrono::steady_clock::now();
  json::Value next = NextSpoken(false, std::chrono::seconds(90) + kPatience);
  const auto waited = std::chrono::steady_clock::now() - queued;
  EXPECT_TRUE(next.contains("flow")) << json::Marshal(next).value_or("");
  EXPECT_GE(waited, std::chrono::seconds(88));
  EXPECT_THAT(ReadAll(home.Log()), testing::Not(HasSubstr("rollup: u1 asks;")));
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
