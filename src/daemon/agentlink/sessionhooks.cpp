// Session start and end hooks: POST /hook/session-start creates or
// refreshes the session's record (agent process, transcript, working
// directory and project, harness, pane, host, nesting, identity) and tells
// the tailer to expect its transcript; POST /hook/session-end clears the
// agent process and any wait, so the session leaves the live list. Both
// answer 200 with an empty body whatever happens.
#include <utility>

#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "naming/naming.h"
#include "net/server.h"
#include "tailer/tailer.h"

namespace pellora::daemon {

bool hostMayAct(Daemon& d, const std::string& host, const std::string& session_id) {
  if (host.empty()) return true;
  registry::Session where;
  where.SessionID = session_id;
  auto known = d.reg->Get(session_id);
  std::string owner = d.hostOf(known ? *known : where);
  return owner == host || (!known && owner.empty());
}

void Daemon::handleSessionStart(net::ResponseWriter& w, net::ServerRequest& r) {
  w.WriteHeader(200);
  auto req = json::DecodeFirst<protocol::SessionStartRequest>(r.body);
  if (!req || req->session_id.empty()) return;
  if (agySubagentTranscript(req->transcript_path)) return;  // not a session of its own
  const std::string& id = req->session_id;
  std::string host = requestHost(r);
  auto known = reg->Get(id);
  if (!hostMayAct(*this, host, id)) {
    logf("session %s reported from %s but it runs elsewhere, ignoring", shortSession(id), host);
    return;
  }
  if (req->source == "prompt" && known && req->claude_pid != 0 && req->claude_pid == known->ClaudePID &&
      (req->mux_pane.empty() || req->mux_pane == known->MuxPane))
    return;  // reported again before a prompt, from the same process and pane
  bool resumed = req->source == "resume" || (req->source == "prompt" && known);

  std::string cwd = !req->cwd.empty() ? req->cwd : known ? known->Cwd : "";
  if (cwd.empty()) {
    logf("session %s started with no working directory, not recording it yet", shortSession(id));
    return;
  }
  // A satellite's session is named as that satellite names its folder.
  std::string project = naming::ProjectOn(host.empty() && known ? hostOf(*known) : host, cwd);
  registry::Session current;
  current.SessionID = id;
  if (known) current = *known;
  protocol::Identity identity = ensureIdentity(current, project);
  bool nested = req->claude_pid != 0 && nestedOf(r, req->claude_pid);
  std::string kind = req->harness.empty() ? "claude" : req->harness;
  std::string appServer = req->app_server;
  if (kind == "codex" && codexThreadShared(id)) appServer = "shared";

  std::string wasContinuedIn;
  std::optional<protocol::Waiting> cleared;
  registry::Session updated = reg->Update(id, [&](registry::Session& rec) {
    base::Time now = base::Time::Now();
    if (resumed) {
      rec.ResumedAt = now;
      wasContinuedIn = std::exchange(rec.ContinuedIn, "");
    }
    if (req->claude_pid != 0) rec.ClaudePID = req->claude_pid;
    rec.Harness = kind;
    rec.AppServer = appServer;
    if (!host.empty()) rec.Host = host;
    if (!req->mux_pane.empty()) {
      rec.MuxSession = req->mux_session;
      rec.MuxPane = req->mux_pane;
    }
    rec.Cwd = cwd;
    rec.Project = project;
    if (rec.TranscriptPath.empty()) rec.TranscriptPath = req->transcript_path;
    rec.Identity = identity;
    if (nested) rec.Nested = true;
    rec.LastSeen = now;
    if (rec.FirstSeen.IsZero()) rec.FirstSeen = now;
    if (!rec.Waiting.kind.empty()) {
      cleared = rec.Waiting;
      rec.Waiting = {};
    }
  });
  if (cleared) logWaitingCleared(id, *cleared, "session started");

  // ensureIdentity may have made the record; a start counts as new when
  // the record was unknown before this request. Claude Code starts its MCP
  // servers alongside this hook, so an attach may have made the record a
  // moment earlier: unless resumed, a record with neither harness nor
  // transcript has only been attached to, and its session starts now.
  bool attachedOnly = known && !resumed && known->Harness.empty() && known->TranscriptPath.empty();
  const char* verb = known && !attachedOnly ? "started again" : "started";
  std::string suffix;
  if (nested) {
    suffix = ", nested inside another session so not on the card";
  } else if (!req->mux_pane.empty()) {
    suffix = ", " + dashIfEmpty(req->mux_session) + " pane " + req->mux_pane;
  }
  if (!appServer.empty()) suffix += ", " + appServer + " app-server";
  logf("session %s %s (%s %s, source %s) in process %d%s", shortSession(id), verb, kind, project,
       dashIfEmpty(req->source), req->claude_pid, suffix);
  if ((!known || attachedOnly) && !nested && (req->source.empty() || req->source == "startup")) {
    scoreHookSessionStart(id, project);
  }
  if (!wasContinuedIn.empty()) {
    logf("session %s resumed after being continued in %s; listing it again", shortSession(id),
         shortSession(wasContinuedIn));
    refreshNames();
  }
  if (tail && !req->transcript_path.empty()) tail->Expect(req->transcript_path);
  announceSession(updated);
  cardChanged();
  syncPaneTitles();
}

void Daemon::handleSessionEnd(net::ResponseWriter& w, net::ServerRequest& r) {
  w.WriteHeader(200);
  auto req = json::DecodeFirst<protocol::SessionEndRequest>(r.body);
  if (!req || req->session_id.empty()) return;
  const std::string& id = req->session_id;
  auto known = reg->Get(id);
  if (!known || known->ClaudePID == 0) return;  // unknown, or already ended
  if (!hostMayAct(*this, requestHost(r), id)) {
    logf("session %s ended on %s but it runs elsewhere, ignoring", shortSession(id), requestHost(r));
    return;
  }
  if (req->claude_pid != 0 && req->claude_pid != known->ClaudePID) {
    logf("session %s ended in process %d but is running in process %d, leaving it live", shortSession(id),
         req->claude_pid, known->ClaudePID);
    return;
  }
  std::optional<protocol::Waiting> cleared;
  reg->Update(id, [&](registry::Session& rec) {
    rec.ClaudePID = 0;
    if (!rec.Waiting.kind.empty()) {
      cleared = rec.Waiting;
      rec.Waiting = {};
    }
  });
  if (cleared) logWaitingCleared(id, *cleared, "session ended");
  logf("session %s ended (%s, reason %s)", shortSession(id), known->Project, dashIfEmpty(req->reason));
  announceDepartures();
  cardChanged();
}

}  // namespace pellora::daemon
