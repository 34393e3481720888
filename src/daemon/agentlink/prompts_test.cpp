// Relayed permission prompts: matching a relay to its session, the two
// orders of relay and hook, held prompts, and the verdict from the app.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/agentlink/agentlink.h"
#include "daemon/agentlink/agentlink_testing.h"
#include "daemon/daemon.h"
#include "json/parse.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon {
namespace {

// The fixture drives both sides of a permission prompt against one daemon: Relay plays the MCP
// server, Hook plays the session's own hook, and Verdict plays the app. Tests set up a registry
// record with Session, change its wait directly where needed, then read the result back through
// Wait or the prompt table. A verdict can only succeed after AttachServer, which touches the reply
// queue and not the registry. The later tests call the HTTP handlers directly with hand-made
// requests.
class PromptsTest : public AgentLinkTest {
 protected:
  // A registry session waiting on nothing.
  void Session(const std::string& id, std::int64_t pid = 0, const std::string& transcript = "") {
    // The wait is not touched, so a second call for the same id only refreshes the process,
    // transcript and LastSeen.
    d->reg->Update(id, [&](registry::Session& s) {
      s.ClaudePID = pid;
      s.TranscriptPath = transcript;
      s.LastSeen = base::Time::Now();
    });
  }
  void Relay(const std::string& server, const std::string& request_id, const std::string& tool = "Bash",
             bool resend = false, std::int64_t pid = 0) {
    protocol::PermissionRequest req;
    req.session_id = server;
    req.request_id = request_id;
    req.tool_name = tool;
    // No description is set on the relay, so one that shows up later must have come from the
    // hook's input.
    req.input_preview = R"({"command":"rm -rf build"})";
    req.resend = resend;
    // Calls the daemon below the HTTP handler, so the pid is used as given; the empty host stands
    // for this machine.
    d->takeRelayedPrompt(req, pid, "");
  }
  // The hook's side of a PermissionRequest event, as the waiting state
  // builds it: a new wait takes hookPrompt, an open one fillPrompt.
  void Hook(const std::string& id, const std::string& tool) {
    json::Value input = json::Parse(R"({"command":"rm -rf build","description":"Clean"})").value();
    auto s = d->reg->Get(id);
    // A wait opened by an earlier relay for the same tool is filled in place; replacing it would
    // lose its request id.
    if (s && s->Waiting.kind == "permission" && s->Waiting.tool == tool) {
      d->fillPrompt(id, tool, input, "");
      return;
    }
    auto prompt = d->hookPrompt(id, tool, input);
    d->reg->Update(id, [&](registry::Session& rec) {
      rec.Waiting = {};
      rec.Waiting.kind = "permission";
      rec.Waiting.tool = tool;
      rec.Waiting.since = base::Time::Now();
      rec.Waiting.prompt = prompt;
    });
  }
  protocol::Waiting Wait(const std::string& id) { return d->reg->Get(id).value().Waiting; }
  void AttachServer(const std::string& id) {
    protocol::Attach a;
    a.session_id = id;
    d->replies->attach(a);
  }
  protocol::PermissionStatus Verdict(const std::string& session, const std::string& request, const std::string& behavior) {
    return d->answerPrompt({.session_id = session, .request_id = request, .behavior = behavior});
  }

};

// Relay first runs through fillPrompt, hook first through the merge in takeRelayedPrompt. Both
// must end with the relay's request id and the hook's input in one prompt.
TEST_F(PromptsTest, RelayAndHookInEitherOrderEndWithTheSameWait) {
  for (bool relayFirst : {true, false}) {
    std::string id = relayFirst ? "relay-first" : "hook-first";
    Session(id);
    if (relayFirst) {
      Relay(id, "abcde");
      Hook(id, "Bash");
    } else {
      Hook(id, "Bash");
      EXPECT_EQ(Wait(id).prompt->request_id, "") << "the hook alone cannot be answered from the app";
      Relay(id, "abcde");
    }
    auto w = Wait(id);
    ASSERT_TRUE(w.prompt) << id;
    EXPECT_EQ(w.kind, "permission");
    EXPECT_EQ(w.prompt->request_id, "abcde") << id;
    // "Clean" appears only in the hook's input, which proves that the input reached the prompt.
    EXPECT_EQ(w.prompt->description, "Clean") << id;
    EXPECT_TRUE(w.prompt->HookInput.is_object()) << id;
    EXPECT_THAT(w.prompt->summary, ::testing::HasSubstr("rm -rf build")) << id;
  }
}

TEST_F(PromptsTest, ARelayThatMeetsAnotherWaitIsHeldForItsHook) {
  Session("s1");
  d->reg->Update("s1", [](registry::Session& s) {
    s.Waiting.kind = "question";
    s.Waiting.tool = "AskUserQuestion";
  });
  // The open question is a different kind of wait, so the relay is stored but not shown.
  Relay("s1", "abcde", "Edit");
  EXPECT_EQ(Wait("s1").kind, "question");
  // The question ends; the session's own hook for Edit then shows it.
  d->reg->Update("s1", [](registry::Session& s) { s.Waiting = {}; });
  Hook("s1", "Edit");
  EXPECT_EQ(Wait("s1").prompt->request_id, "abcde");
  // Claimed once: the next hook of that tool finds nothing held.
  EXPECT_EQ(d->hookPrompt("s1", "Edit", json::Value()).request_id, "");
}

// Both relays meet a wait that is not for a permission, so both are held, and each claim then
// takes the oldest one left.
TEST_F(PromptsTest, HeldPromptsAreClaimedOldestFirstAndDroppedWithTheirSession) {
  Session("s1");
  d->reg->Update("s1", [](registry::Session& s) { s.Waiting.kind = "peer_message"; });
  Relay("s1", "aaaaa");
  Relay("s1", "bbbbb");
  EXPECT_EQ(d->hookPrompt("s1", "Bash", json::Value()).request_id, "aaaaa");
  EXPECT_EQ(d->hookPrompt("s1", "Bash", json::Value()).request_id, "bbbbb");
  Relay("s1", "ccccc");
  // The third relay is still unclaimed and goes; the first was marked shown by its claim and is
  // kept.
  d->prompts->dropSession("s1");
  EXPECT_FALSE(d->prompts->get("ccccc"));
  EXPECT_TRUE(d->prompts->get("aaaaa")) << "shown records stay";
}

// The first three ids fail the id check, the fourth is a question, the fifth matches no session
// and the last resends a prompt nobody waits at. All return before a record is added, so the table
// must know none of them.
TEST_F(PromptsTest, RelaysThatAreNotTaken) {
  Session("s1");
  Relay("s1", "abcle");
  Relay("s1", "ABCDE");
  Relay("s1", "abcd");
  Relay("s1", "qwert", "AskUserQuestion");
  Relay("unknown", "zzzzz");
  Relay("s1", "ppppp", "Bash", /*resend=*/true);
  EXPECT_EQ(Wait("s1").kind, "");
  for (const char* id : {"abcle", "ABCDE", "abcd", "qwert", "zzzzz", "ppppp"}) EXPECT_FALSE(d->prompts->get(id)) << id;
}

TEST_F(PromptsTest, AResendReplacesThePromptItWaitsAt) {
  Session("s1");
  Relay("s1", "abcde");
  // Simulates a verdict already given; the resend must clear it so that the prompt can be answered
  // again.
  d->reg->Update("s1", [](registry::Session& s) { s.Waiting.prompt->answered = "allow"; });
  Relay("s1", "abcde", "Bash", /*resend=*/true);
  EXPECT_EQ(Wait("s1").prompt->answered, "");
}

// Both records share process 42. The waiting one scores 4 and the one with a transcript 2, so the
// first wins although it was seen earlier.
TEST_F(PromptsTest, TheProcessMatchPrefersTheWaitingRecord) {
  Session("with-transcript", 42, "/t.jsonl");
  Session("waiting", 42);
  d->reg->Update("waiting", [](registry::Session& s) {
    s.Waiting.kind = "permission";
    s.Waiting.tool = "Bash";
  });
  // Refreshes LastSeen, so a choice by recency alone would pick the wrong record.
  Session("with-transcript", 42, "/t.jsonl");  // seen last
  EXPECT_EQ(d->sessionForServer("server-id", 42, "").value(), "waiting");
  EXPECT_FALSE(d->sessionForServer("server-id", 42, "mini")) << "a satellite's relay reaches only its records";
  // Even an exact session id does not match across hosts.
  EXPECT_FALSE(d->sessionForServer("waiting", 0, "mini"));
  // With pid 0 only the id could match, and no record has this one.
  EXPECT_FALSE(d->sessionForServer("server-id", 0, ""));
}

// The table follows the order of checks in answerPrompt: behavior, id format, session, current
// prompt, delivery. For "nobody", the malformed id is reported before the unknown session.
TEST_F(PromptsTest, VerdictChecks) {
  Session("s1");
  Relay("s1", "abcde");
  Session("other");
  struct Case {
    std::string session, request, behavior;
    std::string error;
  } cases[] = {
      {"s1", "abcde", "Allow", "That isn't an answer Claude Code takes"},
      {"s1", "abcde", "", "That isn't an answer Claude Code takes"},
      {"nobody", "abcle", "allow", "That prompt can't be answered from here"},
      {"nobody", "abcde", "allow", "Pellora doesn't know that session"},
      {"other", "abcde", "allow", "That prompt has already been answered"},
      // No server attached for it yet.
      {"s1", "abcde", "allow", "Couldn't reach that session. Answer it in the terminal"},
  };
  for (const auto& c : cases) {
    // The last case fails at delivery, after every other check has passed. It must leave the
    // prompt unanswered, or the deny below would be refused.
    auto st = Verdict(c.session, c.request, c.behavior);
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error, c.error) << c.session << " " << c.behavior;
  }
  // The same verdict path now has a server to hand to.
  AttachServer("s1");
  auto ok = Verdict("s1", "abcde", "deny");
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(Wait("s1").prompt->answered, "deny");
  // The mark left by the first verdict stops a second one, even with a different behavior.
  EXPECT_EQ(Verdict("s1", "abcde", "allow").error, "That prompt has already been answered");
  // Polls as the server would: the verdict arrives as a delivery whose reply id is "permission-"
  // plus the request id.
  auto handed = d->replies->waitFor(base::Context::Background(), "s1", "");
  ASSERT_TRUE(handed.delivery);
  EXPECT_EQ(handed.delivery->reply_id, "permission-abcde");
  EXPECT_EQ(handed.delivery->permission->behavior, "deny");
}

TEST_F(PromptsTest, AVerdictGoesToTheServerOfTheRecordsOwnSession) {
  // The same request id relayed for another session: the verdict for s1 is
  // refused, nothing is queued.
  Session("s1");
  Session("s2");
  Relay("s1", "abcde");
  // Replaces the table's record for "abcde" with one that belongs to s2, while the wait of s1
  // still shows that id. The session comparison in answerPrompt then refuses.
  Relay("s2", "abcde");
  AttachServer("s1");
  EXPECT_EQ(Verdict("s1", "abcde", "allow").error, "That prompt can't be answered from here");
}

TEST_F(PromptsTest, SessionsFirstSeenThroughAnAttach) {
  net::ResponseWriter w;
  net::ServerRequest r;
  // With pid 0 there is no parent to prefer, so the reported 77 must end up in the record.
  r.body = R"({"type":"attach","session_id":"fresh","cwd":"/work/web","pid":0,"claude_pid":77})";
  d->handleMCPAttach(w, r);
  EXPECT_EQ(w.Body(), "{\"attached\":true}\n");
  auto s = d->reg->Get("fresh");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Project, "web");
  EXPECT_EQ(s->ClaudePID, 77);
  EXPECT_FALSE(s->Identity.name.empty());
  // Again: the known record stays as it is.
  d->reg->Update("fresh", [](registry::Session& rec) { rec.Project = "renamed"; });
  net::ResponseWriter again;
  // The second attach succeeds, but registration stops at the known record, so the project is not
  // worked out from the cwd again.
  d->handleMCPAttach(again, r);
  EXPECT_EQ(d->reg->Get("fresh")->Project, "renamed");
  // No working directory: attached, not registered.
  net::ResponseWriter nocwd;
  r.body = R"({"session_id":"bare"})";
  d->handleMCPAttach(nocwd, r);
  EXPECT_FALSE(d->reg->Get("bare"));
  // Three attaches but two sessions: "fresh" counts once, and "bare" is attached although it has
  // no record.
  EXPECT_EQ(d->replies->attachedSessions().size(), 2u);
}

// Each row runs one handler on one body and compares the exact answer. An ack for an unknown reply
// and a permission request with a malformed id still get their normal success answers, since those
// outcomes are not reported to the server.
TEST_F(PromptsTest, LinkRoutesRefuseBadBodies) {
  using Handler = void (Daemon::*)(net::ResponseWriter&, net::ServerRequest&);
  struct Case {
    Handler handler;
    std::string body;
    std::string answer;
  } cases[] = {
      {&Daemon::handleMCPAttach, "{", "attach needs a session_id\n"},
      {&Daemon::handleMCPAttach, R"({"cwd":"/x"})", "attach needs a session_id\n"},
      {&Daemon::handleMCPDetach, R"({"session_id":5})", "detach needs a session_id\n"},
      {&Daemon::handleMCPAck, R"({"session_id":"s1"})", "ack needs a session_id and a reply_id\n"},
      {&Daemon::handleMCPAck, R"({"session_id":"s1","reply_id":"nope"})", "{\"acked\":true}\n"},
      {&Daemon::handleMCPPermission, R"({"session_id":"s1"})", "permission needs a session_id and a request_id\n"},
      {&Daemon::handleMCPPermission, R"({"session_id":"s1","request_id":"x"})", "{\"ok\":true}\n"},
      {&Daemon::handleMCPDetach, R"({"session_id":"s1"})", "{\"detached\":true}\n"},
  };
  for (const auto& c : cases) {
    net::ResponseWriter w;
    net::ServerRequest r;
    r.body = c.body;
    (d.get()->*c.handler)(w, r);
    EXPECT_EQ(w.Body(), c.answer) << c.body;
  }
  // The poll reads its session from the query, not from a body, so it is checked outside the
  // table.
  net::ResponseWriter w;
  net::ServerRequest r;
  d->handleMCPWait(w, r);
  EXPECT_EQ(w.Status(), 400);
  net::ResponseWriter unattached;
  r.raw_query = "session_id=s9";
  d->handleMCPWait(unattached, r);
  // An id nobody attached gets 409, the signal to attach again, and not the 204 of an idle poll.
  EXPECT_EQ(unattached.Status(), 409);
}

TEST_F(PromptsTest, PollAnswersCarryTheImageLines) {
  AttachServer("s1");
  // Queued before the poll starts, so the handler has a delivery to return.
  ASSERT_TRUE(d->replies->deliver("s1", "r1", "look", {"/u/1.png", "/u/2.jpg"}));
  net::ResponseWriter w;
  net::ServerRequest r;
  r.raw_query = "session_id=s1";
  d->handleMCPWait(w, r);
  // The paths must appear both as lines in the text and unchanged in images.
  EXPECT_EQ(w.Body(),
            R"({"type":"deliver","reply_id":"r1","text":"look\n[Attached image: /u/1.png]\n[Attached image: /u/2.jpg]","images":["/u/1.png","/u/2.jpg"]})"
            "\n");
}

}  // namespace
}  // namespace pellora::daemon
