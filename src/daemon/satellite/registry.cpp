// The hub's registry of satellites: admitting a link on GET /link, reading
// its frames, ending it, and the questions the rest of the daemon asks
// about hosts (where a session runs, whether it is alive and reachable).
#include <re2/re2.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/taskgroup.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/satellite/satellites.h"
#include "json/record.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace pellora::daemon {
namespace {

// send holds the link's writeMu for the whole write, so a peer that stops taking data can hold up
// other senders on that link for up to this long before its frame fails.
constexpr base::Duration kLinkFrameWrite = base::seconds(30);
// readLink starts this wait afresh for each message, so a satellite with nothing to report must
// still send something more often than every 20 seconds or its link is ended.
constexpr base::Duration kLinkReadSilence = base::seconds(20);
// A satellite that lost its link keeps its sessions alive this long.
constexpr base::Duration kAliveAfterLinkLost = base::hours(24);

bool goodHostName(const std::string& name) { return re2::RE2::FullMatch(name, *tables().satelliteHostRe); }

}  // namespace

hostLink::hostLink(std::string name, std::vector<std::string> roots, std::unique_ptr<net::WebSocket> conn,
                   base::Context ctx)
    : name(std::move(name)), roots(std::move(roots)), conn(std::move(conn)), ctx(std::move(ctx)) {}

// Defined here because the header only forward-declares net::WebSocket, and destroying the
// unique_ptr needs the complete type.
hostLink::~hostLink() = default;

base::Status hostLink::send(const base::Context& ctx, const protocol::LinkFrame& frame) {
  auto text = json::Encode(frame);
  if (!text) return base::Fail(text.error());
  std::lock_guard lock(writeMu);
  return conn->Write(ctx, *text, net::MessageKind::kText, kLinkFrameWrite);
}

satellites& Daemon::sats() {
  std::call_once(satOnce, [this] {
    satRegistry = std::make_unique<satellites>();
    satMade = true;
  });
  return *satRegistry;
}

// Null until something has called sats(). Callers read null as no satellites, which lets them
// answer without creating the registry.
satellites* Daemon::satsIfMade() { return satMade ? satRegistry.get() : nullptr; }

// Serves one link for its whole life and returns only when it is refused or over. The mirror is
// prepared before the link is registered, so a failure there leaves an existing link of the same
// host in place; once registered, each way out goes through unlink.
void Daemon::handleLink(net::ResponseWriter& w, net::ServerRequest& r) {
  // The credential is checked before anything else, in constant time.
  if (cfg.LinkKey.empty()) {
    static std::once_flag told;
    std::call_once(told, [this] {
      logf("link: refusing satellites: %s", cfg.LinkKeyProblem);
    });
    net::HttpError(w, "Unauthorized", 401);
    return;
  }
  // The empty key was turned away above; otherwise a bare "Bearer " would be equal here.
  if (!base::ConstantTimeEqual(r.header.Get("Authorization"), "Bearer " + cfg.LinkKey)) {
    net::HttpError(w, "Unauthorized", 401);
    return;
  }
  auto accepted = net::AcceptWebSocket(r, w, {.read_limit = protocol::kLinkReadLimit});
  if (!accepted) {
    logf("link: handshake failed: %v", accepted.error());
    return;
  }
  std::unique_ptr<net::WebSocket> conn = std::move(*accepted);
  base::Context ctx = r.ctx;

  protocol::LinkFrame hello;
  auto first = conn->Read(ctx);
  bool isHello = false;
  if (first) {
    auto decoded = json::Decode<protocol::LinkFrame>(first->data);
    if (decoded && decoded->type == "hello") {
      hello = std::move(*decoded);
      isHello = true;
    }
  }
  if (!isHello) {
    (void)conn->Close(1008, "expected hello");
    return;
  }
  if (!goodHostName(hello.host) || cfg.StateDir.empty()) {
    logf("link: refused a satellite calling itself %q", hello.host);
    (void)conn->Close(1008, "host name must be lowercase letters, digits and dashes");
    return;
  }

  std::map<std::string, std::string> projects = loadRemoteProjects(hello.host);
  auto link = std::make_shared<hostLink>(hello.host, hello.roots, std::move(conn), ctx);
  // No other task can see the link yet, so this needs no lock on link->mu.
  link->projects = std::move(projects);

  std::map<std::string, std::int64_t> offsets;
  for (int i = 0; i < static_cast<int>(link->roots.size()); ++i) {
    if (auto st = prepareMirror(link->name, i, offsets); !st) {
      logf("link: %s: %v", link->name, st.error());
      (void)link->conn->Close(1011, "cannot keep a mirror");
      return;
    }
  }

  std::shared_ptr<hostLink> older;
  {
    satellites& reg = sats();
    std::lock_guard lock(reg.mu);
    if (auto it = reg.links.find(link->name); it != reg.links.end()) older = it->second;
    // Overwriting the entry, rather than erasing it first, keeps the host linked throughout; the
    // older link's unlink later finds a different pointer here and leaves it alone.
    reg.links[link->name] = link;
    reg.status[link->name] = protocol::HostStatus{link->name, true, base::Time::Now()};
    if (!reg.handler) reg.handler = routes();
  }
  // The close handshake may wait on the peer: it runs on its own task, so
  // neither the registry lock nor the new link waits for it.
  if (older && !background->Go([older] { (void)older->conn->Close(1001, "replaced by a newer link"); })) {
    older->conn->CloseNow();
  }

  protocol::LinkFrame welcome;
  welcome.type = "welcome";
  welcome.offsets = offsets;
  if (!link->send(ctx, welcome)) {
    unlink(link);
    return;
  }
  logf("link: %s connected, mirroring %d folders, %d files already here", link->name, link->roots.size(),
       offsets.size());
  if (auto st = link->send(ctx, styleFrame()); !st) {
    logf("link: %s: sending the answer style: %v", link->name, st.error());
  }
  hostsChanged(link->name);
  readLink(ctx, link);
  unlink(link);
}

// Handles frames in the order they arrive until the link closes, falls silent or sends one that
// does not decode. A frame of a type not named below is skipped and the link goes on.
void Daemon::readLink(const base::Context& ctx, const std::shared_ptr<hostLink>& link) {
  for (;;) {
    auto m = link->conn->Read(ctx.WithTimeout(kLinkReadSilence));
    if (!m) {
      if (ctx.Done() || m.error().Is(base::ErrorKind::kClosed)) return;
      logf("link: %s: %v", link->name, m.error());
      return;
    }
    auto decoded = json::Decode<protocol::LinkFrame>(m->data);
    if (!decoded) {
      logf("link: %s: %v", link->name, decoded.error());
      return;
    }
    protocol::LinkFrame& f = *decoded;
    if (f.type == "file") {
      applyMirror(ctx, *link, f);
    } else if (f.type == "alive") {
      noteAlive(link->name, f.pids);
    } else if (f.type == "project") {
      noteRemoteProject(*link, f.cwd, f.project);
    } else if (f.type == "request") {
      serveLinkRequest(ctx, link, f);
    } else if (f.type == "cancel") {
      std::lock_guard lock(link->mu);
      if (auto it = link->inflight.find(f.id); it != link->inflight.end()) it->second.Cancel();
    } else if (f.type == "desk") {
      std::optional<base::Chan<protocol::Desk>> waiter;
      {
        std::lock_guard lock(link->mu);
        if (auto it = link->desks.find(f.id); it != link->desks.end()) {
          // The waiter is taken out of the map under the lock, so a second answer with the same id
          // finds nobody; the send itself happens after the lock is released.
          waiter = it->second;
          link->desks.erase(it);
        }
      }
      if (waiter && f.desk) waiter->TrySend(*f.desk);
    }
  }
}

void Daemon::unlink(const std::shared_ptr<hostLink>& link) {
  {
    std::lock_guard lock(link->mu);
    for (auto& [id, requestCtx] : link->inflight) requestCtx.Cancel();
    link->inflight.clear();
  }
  (void)link->conn->Close(1000, "");
  bool current = false;
  if (satellites* reg = satsIfMade()) {
    std::lock_guard lock(reg->mu);
    // Compares the pointer, not just the name. If link A of sat1 was replaced by B, A's unlink
    // finds B here, current stays false, and no disconnect is logged or announced.
    if (auto it = reg->links.find(link->name); it != reg->links.end() && it->second == link) {
      reg->links.erase(it);
      reg->status[link->name] = protocol::HostStatus{link->name, false, base::Time::Now()};
      current = true;
    }
  }
  if (!current) return;
  logf("link: %s disconnected; its sessions are unreachable until it returns", link->name);
  // Called with the registry lock released, since hostStatuses takes it again.
  hostsChanged(link->name);
}

void Daemon::hostsChanged(const std::string& host) {
  protocol::Hosts msg;
  msg.hosts = hostStatuses();
  if (hub) hub->broadcast(json::ToValue(msg));
  for (const registry::Session& s : liveSessions()) {
    if (hostOf(s) == host) announceSession(s);
  }
  cardChanged();
}

void Daemon::noteAlive(const std::string& host, const std::vector<int>& pids) {
  std::set<std::int64_t> now(pids.begin(), pids.end());
  bool changed = false;
  {
    satellites& reg = sats();
    std::lock_guard lock(reg.mu);
    // A host not heard of before starts with an empty set, so a first report without pids counts
    // as no change. Using sets means the order and repeats in a report do not matter: 55, 42, 55
    // equals 42, 55.
    std::set<std::int64_t>& before = reg.alive[host];
    changed = before != now;
    before = std::move(now);
  }
  if (changed && announceDepartures()) cardChanged();
}

std::vector<protocol::HostStatus> Daemon::hostStatuses() {
  satellites* reg = satsIfMade();
  if (!reg) return {};
  std::lock_guard lock(reg->mu);
  std::vector<protocol::HostStatus> out;
  for (const auto& [name, st] : reg->status) out.push_back(st);  // the map keeps names sorted
  return out;
}

std::vector<std::string> Daemon::linkedHosts() {
  satellites& reg = sats();
  std::lock_guard lock(reg.mu);
  std::vector<std::string> out;
  for (const auto& [name, link] : reg.links) out.push_back(name);
  return out;
}

// Tries the host on the record, then the mirror directory its transcript lies in, then the host
// that forwarded a request naming the session. Empty means this machine.
std::string Daemon::hostOf(const registry::Session& s) {
  if (!s.Host.empty()) return s.Host;
  if (!s.TranscriptPath.empty()) {
    if (std::string host = hostOfPath(s.TranscriptPath); !host.empty()) return host;
  }
  satellites* reg = satsIfMade();
  if (!reg) return "";
  std::lock_guard lock(reg->mu);
  auto it = reg->sessionHost.find(s.SessionID);
  return it == reg->sessionHost.end() ? "" : it->second;
}

std::string Daemon::hostOfPath(const std::string& path) {
  if (cfg.StateDir.empty() || path.empty()) return "";
  auto rel = base::Rel(hostsRoot(), path);
  if (!rel || *rel == "." || base::HasPrefix(*rel, "..")) return "";
  // With mini/0/p/s.jsonl below the hosts root, the result is mini. Without a slash, find gives
  // npos and substr keeps the whole name.
  return rel->substr(0, rel->find('/'));
}

bool Daemon::sessionAlive(const registry::Session& s) {
  if (s.ClaudePID == 0) return false;
  std::string host = hostOf(s);
  if (host.empty()) return isLiveProcess && isLiveProcess(s.ClaudePID);
  satellites& reg = sats();
  std::lock_guard lock(reg.mu);
  auto st = reg.status.find(host);
  if (st == reg.status.end()) return false;
  // The limit applies only while the host is not connected, when since is the time the link was
  // lost: at 23 hours its sessions may still be alive, at 25 they are not.
  if (!st->second.connected && base::Time::Now().Sub(st->second.since) > kAliveAfterLinkLost) return false;
  auto alive = reg.alive.find(host);
  return alive != reg.alive.end() && alive->second.count(s.ClaudePID) > 0;
}

// Before the registry exists no host counts as unreachable; afterwards a name without a link does,
// even one never seen.
bool Daemon::hostUnreachable(const std::string& host) {
  if (host.empty()) return false;
  satellites* reg = satsIfMade();
  if (!reg) return false;
  std::lock_guard lock(reg->mu);
  return reg->links.find(host) == reg->links.end();
}

std::string Daemon::offlineHost(const std::vector<std::string>& session_ids) {
  if (!satsIfMade()) return "";
  for (const std::string& id : session_ids) {
    registry::Session s;
    s.SessionID = id;
    // reg here is the daemon's session registry, not the satellites one. An id it does not know
    // keeps the bare session, which hostOf can still place through sessionHost.
    if (auto known = reg->Get(id)) s = *known;
    if (std::string host = hostOf(s); hostUnreachable(host)) return host;
  }
  return "";
}

}  // namespace pellora::daemon
