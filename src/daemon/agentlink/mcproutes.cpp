// The local API routes of the sessions' MCP servers: attach, the long poll
// for deliveries, acknowledgements, detach and relayed permission requests;
// and the registry record of a session first seen through its attach.
#include <nlohmann/json.hpp>

#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "naming/naming.h"
#include "net/server.h"

namespace pellora::daemon {

// These handlers serve the local HTTP side of a session's MCP server. Each decodes its input,
// answers 400 when a required id is missing, and takes the caller's host from the request. Attach
// must come first: it claims the session in the reply queue and may create its registry record,
// and a poll without an attachment gets 409. Deliveries then flow from the queue through the poll,
// while permission requests go to takeRelayedPrompt.
void Daemon::handleMCPAttach(net::ResponseWriter& w, net::ServerRequest& r) {
  auto a = json::DecodeFirst<protocol::Attach>(r.body);
  if (!a || a->session_id.empty()) return net::HttpError(w, "attach needs a session_id", 400);
  a->Host = requestHost(r);
  // A satellite's server takes over no session of another machine, nor
  // its queued replies.
  auto refuse = [&] {
    logf("session %s: an MCP server on %s tried to attach to it, but it runs elsewhere; refused",
         shortID(a->session_id), a->Host);
    net::HttpError(w, "that session runs on another machine", 403);
  };
  // This check precedes the steps below, so a refused host changes neither the registry nor the
  // reply queue.
  if (!hostMayAct(*this, a->Host, a->session_id)) return refuse();
  // A parent of 0 means none was found, and the reported claude_pid stands. Otherwise the parent
  // wins: reported 77 with parent 90 continues as 90.
  if (std::int64_t parent = parentOf(r, a->pid); parent != 0) {
    if (a->claude_pid != 0 && a->claude_pid != parent) {
      logf("session %s reported claude pid %d but its server's parent is %d; trusting the parent, and treating it "
           "as nested inside another session",
           shortID(a->session_id), a->claude_pid, parent);
      reg->Update(a->session_id, [](registry::Session& s) { s.Nested = true; });
    }
    a->claude_pid = static_cast<int>(parent);
  }
  if (!replies->attach(*a)) return refuse();
  // Registration follows the accepted attach, so a server that the reply queue turns away is not
  // registered here.
  registerAttachedSession(*a);
  announceReplyCapability(*a);
  writeJSON(w, std::string(R"({"attached":true})"));
}

void Daemon::handleMCPWait(net::ResponseWriter& w, net::ServerRequest& r) {
  std::string session_id = r.Query("session_id");
  if (session_id.empty()) return net::HttpError(w, "session_id is required", 400);
  auto polled = replies->waitFor(r.ctx, session_id, requestHost(r));
  if (!polled.attached) {
    // Not 204: a server whose attachment was given up must attach again,
    // and it does so after a failed poll.
    return net::HttpError(w, "that session is not attached; attach again", 409);
  }
  // Attached but nothing to hand over: the empty 204 is distinct from the 409 above.
  if (!polled.delivery) {
    w.WriteHeader(204);
    return;
  }
  protocol::Deliver d = std::move(*polled.delivery);
  // The paths are written into the text as well as staying in images: "look" with /u/1.png becomes
  // "look", a line break and "[Attached image: /u/1.png]".
  for (const auto& path : d.images) d.text += "\n[Attached image: " + path + "]";
  writeJSON(w, json::Encode(d));
}

void Daemon::handleMCPAck(net::ResponseWriter& w, net::ServerRequest& r) {
  auto a = json::DecodeFirst<protocol::MCPAck>(r.body);
  if (!a || a->session_id.empty() || a->reply_id.empty()) {
    return net::HttpError(w, "ack needs a session_id and a reply_id", 400);
  }
  // The outcome is not reported back: an ack for an unknown reply_id gets the same answer.
  replies->ack(a->session_id, a->reply_id, requestHost(r));
  writeJSON(w, std::string(R"({"acked":true})"));
}

void Daemon::handleMCPDetach(net::ResponseWriter& w, net::ServerRequest& r) {
  auto a = json::DecodeFirst<protocol::Attach>(r.body);
  if (!a || a->session_id.empty()) return net::HttpError(w, "detach needs a session_id", 400);
  a->Host = requestHost(r);
  // The host goes along with the id, as it does for attach, wait and ack.
  replies->detach(a->session_id, a->Host);
  announceReplyCapability(*a);
  writeJSON(w, std::string(R"({"detached":true})"));
}

void Daemon::handleMCPPermission(net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = json::DecodeFirst<protocol::PermissionRequest>(r.body);
  if (!req || req->session_id.empty() || req->request_id.empty()) {
    return net::HttpError(w, "permission needs a session_id and a request_id", 400);
  }
  std::int64_t pid = parentOf(r, req->pid);
  if (pid == 0) pid = req->claude_pid;
  // The request may be dropped or held in there with only a log line; the server is told ok either
  // way.
  takeRelayedPrompt(*req, pid, requestHost(r));
  writeJSON(w, std::string(R"({"ok":true})"));
}

void Daemon::registerAttachedSession(const protocol::Attach& a) {
  // A server that gives no cwd stays attached without a record, and a session already known keeps
  // its record unchanged on a repeated attach.
  if (a.session_id.empty() || a.cwd.empty() || reg->Get(a.session_id)) return;
  std::string project = naming::ProjectOn(a.Host, a.cwd);
  // The seed only feeds ensureIdentity; it is not stored itself. The identity is settled before
  // the update, which then writes it with the other fields.
  registry::Session seed;
  seed.SessionID = a.session_id;
  seed.Cwd = a.cwd;
  seed.Project = project;
  protocol::Identity identity = ensureIdentity(seed, project);
  base::Time now = base::Time::Now();
  auto s = reg->Update(a.session_id, [&](registry::Session& rec) {
    rec.Cwd = a.cwd;
    rec.Project = project;
    rec.ClaudePID = a.claude_pid;
    rec.Host = a.Host;
    rec.Identity = identity;
    rec.LastSeen = now;
    if (rec.FirstSeen.IsZero()) rec.FirstSeen = now;
  });
  logf("session %s attached a server in process %d and is live before its first turn (%s)", shortID(a.session_id),
       a.claude_pid, project);
  announceSession(s);
  cardChanged();
}

void Daemon::announceReplyCapability(const protocol::Attach& a) {
  for (const auto& s : reg->All()) {
    // Sessions sharing the Claude process are announced too. The test against 0 matters, since
    // otherwise an unknown pid would match every record whose pid is also unknown.
    if (s.SessionID == a.session_id || (a.claude_pid != 0 && s.ClaudePID == a.claude_pid)) announceSession(s);
  }
}

}  // namespace pellora::daemon
