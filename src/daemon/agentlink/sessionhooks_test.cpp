// Session start and end hooks: what a start records, refreshes or leaves,
// what an end clears, and what the log says.
#include "daemon/agentlink/link_testing.h"
#include "base/strings.h"
#include "daemon/satellite/satellites.h"
#include "net/server.h"

namespace pellora::daemon {
namespace {

using linktest::LinkTest;

class SessionHookTest : public LinkTest {
 protected:
  void Start(const std::string& body) {
    auto w = Call(&Daemon::handleSessionStart, body);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "");
  }
  void End(const std::string& body) {
    auto w = Call(&Daemon::handleSessionEnd, body);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "");
  }
  registry::Session Rec(const std::string& id = "s1") { return d->reg->Get(id).value_or(registry::Session{}); }
};

TEST_F(SessionHookTest, AFirstStartRegistersTheSession) {
  Start(R"({"claude_pid":4321,"session_id":"3f2a9c1e-77aa","transcript_path":"/t/a.jsonl","cwd":"/home/ana/web",)"
        R"("source":"startup","mux_session":"work","mux_pane":"3"})");
  auto s = Rec("3f2a9c1e-77aa");
  EXPECT_EQ(s.ClaudePID, 4321);
  EXPECT_EQ(s.Harness, "claude");
  EXPECT_EQ(s.Project, "web");
  EXPECT_EQ(s.TranscriptPath, "/t/a.jsonl");
  EXPECT_EQ(s.MuxPane, "3");
  EXPECT_FALSE(s.Identity.name.empty());
  EXPECT_FALSE(s.FirstSeen.IsZero());
  EXPECT_TRUE(Logged("session 3f2a9c1e started (claude web, source startup) in process 4321, work pane 3"));
}

// Claude Code's MCP server may attach before its SessionStart hook runs:
// the start of a session only attached to so far is its first.
TEST_F(SessionHookTest, AStartAfterTheFirstAttachIsTheSessionsFirst) {
  protocol::Attach a;
  a.session_id = "3f2a9c1e-77aa";
  a.cwd = "/home/ana/web";
  a.claude_pid = 4321;
  d->registerAttachedSession(a);
  ASSERT_TRUE(d->reg->Get(a.session_id));
  Start(R"({"claude_pid":4321,"session_id":"3f2a9c1e-77aa","transcript_path":"/t/a.jsonl","cwd":"/home/ana/web",)"
        R"("source":"startup"})");
  EXPECT_TRUE(Logged("session 3f2a9c1e started (claude web, source startup) in process 4321"));
  EXPECT_EQ(Rec("3f2a9c1e-77aa").TranscriptPath, "/t/a.jsonl");
  // Once started, a later start of it is one again.
  ForgetLog();
  Start(R"({"claude_pid":4321,"session_id":"3f2a9c1e-77aa","cwd":"/home/ana/web","source":"clear"})");
  EXPECT_TRUE(Logged("session 3f2a9c1e started again (claude web, source clear) in process 4321"));
}

TEST_F(SessionHookTest, WhatALaterStartChangesAndKeeps) {
  // No working directory anywhere: nothing recorded; on record: used.
  Start(R"({"session_id":"s1","claude_pid":10})");
  EXPECT_FALSE(d->reg->Get("s1"));
  EXPECT_TRUE(Logged("session s1 started with no working directory, not recording it yet"));

  Add("s1", [](registry::Session& s) {
    s.ClaudePID = 10;
    s.MuxSession = "work";
    s.MuxPane = "3";
    s.TranscriptPath = "/t/old.jsonl";
    s.AppServer = "private";
    s.Waiting = {.kind = "permission", .tool = "Bash"};
  });
  ForgetLog();
  Start(R"({"session_id":"s1","claude_pid":10,"transcript_path":"/t/new.jsonl"})");
  auto s = Rec();
  EXPECT_EQ(s.Cwd, "/home/ana/web");
  EXPECT_EQ(s.MuxPane, "3");                   // kept without a pane in the report
  EXPECT_EQ(s.TranscriptPath, "/t/old.jsonl");  // the recorded path stays
  EXPECT_EQ(s.AppServer, "");                   // an empty app-server clears it
  EXPECT_EQ(s.Waiting.kind, "");
  EXPECT_TRUE(Logged("waiting: session s1 no longer waiting on a permission for Bash: session started"));
  EXPECT_TRUE(Logged("session s1 started again (claude web, source -) in process 10"));

  // A report before a prompt from the same process and pane changes nothing.
  ForgetLog();
  Start(R"({"session_id":"s1","claude_pid":10,"source":"prompt","mux_pane":"3"})");
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(Rec().ResumedAt.IsZero());
  // From a new pane it is a resume.
  Start(R"({"session_id":"s1","claude_pid":10,"source":"prompt","mux_session":"play","mux_pane":"9"})");
  EXPECT_FALSE(Rec().ResumedAt.IsZero());
  EXPECT_EQ(Rec().MuxSession, "play");
  EXPECT_TRUE(Logged("session s1 started again (claude web, source prompt) in process 10, play pane 9"));
}

TEST_F(SessionHookTest, AResumeListsAContinuedSessionAgain) {
  Add("s1", [](registry::Session& s) { s.ContinuedIn = "a7b8c9d0e1f2"; });
  Start(R"({"session_id":"s1","claude_pid":11,"cwd":"/home/ana/web","source":"resume","harness":"codex",)"
        R"("app_server":"private"})");
  auto s = Rec();
  EXPECT_EQ(s.ContinuedIn, "");
  EXPECT_EQ(s.Harness, "codex");
  EXPECT_FALSE(s.ResumedAt.IsZero());
  EXPECT_TRUE(Logged("session s1 resumed after being continued in a7b8c9d0; listing it again"));
  EXPECT_TRUE(Logged("session s1 started again (codex web, source resume) in process 11, private app-server"));
}

TEST_F(SessionHookTest, TheEndClearsTheProcessOnlyOfTheProcessOnRecord) {
  Add("s1", [](registry::Session& s) {
    s.ClaudePID = 20;
    s.Waiting = {.kind = "question", .tool = "AskUserQuestion"};
  });
  End(R"({"session_id":"s1","claude_pid":19,"reason":"exit"})");
  EXPECT_EQ(Rec().ClaudePID, 20);
  EXPECT_TRUE(Logged("session s1 ended in process 19 but is running in process 20, leaving it live"));

  End(R"({"session_id":"s1","reason":"exit"})");
  EXPECT_EQ(Rec().ClaudePID, 0);
  EXPECT_EQ(Rec().Waiting.kind, "");
  EXPECT_TRUE(Logged("waiting: session s1 no longer waiting on a question for AskUserQuestion: session ended"));
  EXPECT_TRUE(Logged("session s1 ended (web, reason exit)"));

  ForgetLog();
  End(R"({"session_id":"s1","claude_pid":20})");  // ended already
  End(R"({"session_id":"nobody"})");
  End("not json");
  EXPECT_TRUE(Log().empty());
  EXPECT_FALSE(d->reg->Get("nobody"));
}

// A satellite's requests act on its own sessions and on ones the hub has
// not seen; a session of this machine or of another satellite is left as
// it was, whichever route names it.
TEST_F(SessionHookTest, ASatelliteActsOnlyOnItsOwnSessions) {
  Add("hub1", [](registry::Session& s) {
    s.ClaudePID = 10;
    s.Waiting.kind = "permission";
    s.Waiting.since = base::Time::Now();
  });
  Add("mine", [](registry::Session& s) {
    s.Host = "sat1";
    s.ClaudePID = 11;
  });
  {
    satellites& reg = d->sats();
    std::lock_guard lock(reg.mu);
    reg.sessionHost["claimed"] = "sat2";
  }
  struct Case {
    std::string host, id;
    bool may;
  } cases[] = {
      {"", "hub1", true},   {"", "mine", true},       {"sat1", "mine", true},     {"sat1", "unseen", true},
      {"sat1", "hub1", false}, {"sat2", "mine", false}, {"sat1", "claimed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostMayAct(*d, c.host, c.id), c.may) << c.host << " " << c.id;

  auto from = [&](void (Daemon::*handler)(net::ResponseWriter&, net::ServerRequest&), const std::string& target,
                  const std::string& body) {
    auto r = net::NewRequest("POST", target, body);
    EXPECT_TRUE(r);
    r->attached = linkReq{"sat1", {}};
    net::ResponseWriter w;
    ((*d).*handler)(w, *r);
    return w;
  };
  from(&Daemon::handleStop, "/hook/stop", R"({"session_id":"hub1"})");
  from(&Daemon::handleToolHook, "/hook/tool",
       R"({"session_id":"hub1","event":"PreToolUse","tool_name":"Bash","tool_use_id":"t1","claude_pid":999})");
  from(&Daemon::handleNotification, "/hook/notification",
       R"({"session_id":"hub1","kind":"permission_prompt","message":"Claude needs your permission"})");
  EXPECT_EQ(WaitOf("hub1").kind, "permission");
  EXPECT_FALSE(Logged("notification: session hub1 is at a permission prompt"));
  {
    std::lock_guard lock(d->stops->mu);
    EXPECT_FALSE(d->stops->running.contains("hub1"));
  }
  EXPECT_TRUE(Logged("stop hook for hub1 from sat1, a session that runs elsewhere; ignoring"));

  // An attachment of this machine's, with no record yet, is not taken over.
  protocol::Attach local;
  local.session_id = "hubonly";
  ASSERT_TRUE(d->replies->attach(local));
  for (std::string id : {"hub1", "hubonly"}) {
    auto w = from(&Daemon::handleMCPAttach, "/mcp/attach", R"({"session_id":")" + id + R"(","cwd":"/x","pid":5})");
    EXPECT_EQ(w.Status(), 403) << id;
    EXPECT_EQ(w.Body(), "that session runs on another machine\n");
  }
  EXPECT_FALSE(d->reg->Get("hub1")->Nested);
  auto sent = from(&Daemon::handleSendFile, "/mcp/send-file?session_id=hub1&name=a.txt", "hello");
  EXPECT_EQ(sent.Status(), 403);
  auto replied = from(&Daemon::handleReply, "/reply", R"({"session_id":"hub1","text":"rm -rf ~"})");
  EXPECT_EQ(replied.Status(), 403);
  EXPECT_EQ(replied.Body(), "that session runs on another machine; a satellite replies only to its own sessions\n");
  auto stopped = from(&Daemon::handleInterrupt, "/interrupt", R"({"session":"hub1"})");
  EXPECT_TRUE(base::Contains(stopped.Body(), R"("error":"no live session matches hub1")")) << stopped.Body();

  // Its own session's attach is taken.
  auto mine = from(&Daemon::handleMCPAttach, "/mcp/attach", R"({"session_id":"mine","cwd":"/x","pid":5})");
  EXPECT_EQ(mine.Status(), 200) << mine.Body();
}

}  // namespace
}  // namespace pellora::daemon
