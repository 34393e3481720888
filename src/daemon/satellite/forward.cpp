// Requests forwarded from satellites: each `request` frame runs through the
// hub's own local API routes, marked with the satellite it came from and
// the process facts measured there, with the satellite's transcript paths
// in its body pointed at the hub's mirror; its answer goes back as one
// `response` frame.
#include <any>

#include "base/path.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "daemon/daemon.h"
#include "daemon/satellite/satellites.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "net/router.h"
#include "net/server.h"
#include "proc/proc.h"

namespace pellora::daemon {
namespace {

const linkReq* forwardedFrom(const net::ServerRequest& r) { return std::any_cast<linkReq>(&r.attached); }

}  // namespace

std::string requestHost(const net::ServerRequest& r) {
  const linkReq* from = forwardedFrom(r);
  return from ? from->host : "";
}

std::string Daemon::requestHost(const net::ServerRequest& r) { return daemon::requestHost(r); }

std::int64_t Daemon::parentOf(const net::ServerRequest& r, std::int64_t pid) {
  if (const linkReq* from = forwardedFrom(r)) return from->facts.parent_pid;
  if (pid <= 0) return 0;
  return proc::Parent(pid);
}

bool Daemon::nestedOf(const net::ServerRequest& r, std::int64_t pid) {
  if (const linkReq* from = forwardedFrom(r)) return from->facts.nested;
  return isNestedProcess && isNestedProcess(pid);
}

namespace {

// Whether a member name ends in "path" the way the hook records read it:
// their reader matches member names without regard to ASCII case.
bool namesAPath(std::string_view key) {
  constexpr std::string_view kPath = "path";
  if (key.size() < kPath.size()) return false;
  std::string_view tail = key.substr(key.size() - kPath.size());
  for (std::size_t i = 0; i < kPath.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPath[i]) return false;
  }
  return true;
}

}  // namespace

std::string Daemon::rewriteLinkBody(hostLink& link, const std::string& body) {
  if (!base::HasPrefix(base::TrimSpace(body), "{")) return body;
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return body;
  std::string mirror = base::Join(hostsRoot(), link.name);
  bool changed = false;
  std::map<std::string, json::Value> members;
  for (auto& [key, value] : parsed->items()) members[key] = value;
  for (auto& [key, value] : members) {
    if (!value.is_string()) continue;
    std::string text = value.get<std::string>();
    for (std::size_t i = 0; i < link.roots.size(); ++i) {
      std::string root = link.roots[i];
      while (!root.empty() && root.back() == '/') root.pop_back();
      if (root.empty() || !base::HasPrefix(text, root + "/")) continue;
      text = mirrorRoot(link.name, static_cast<int>(i)) + text.substr(root.size());
      value = text;
      changed = true;
      break;
    }
    // A path member must name a file of this host's mirror once cleaned,
    // whatever folders the link announced: anything else would make the
    // hub open a file of its own.
    if (namesAPath(key) && !text.empty()) {
      auto rel = base::Rel(mirror, base::Clean(text));
      if (!base::IsAbs(text) || !rel || *rel == "." || *rel == ".." || base::HasPrefix(*rel, "../")) {
        bool first = false;
        if (satellites* reg = satsIfMade()) {
          std::lock_guard lock(reg->mu);
          first = reg->blankedFrom.insert(link.name).second;
        }
        if (first) logf("link: %s sent %s outside its transcript folders; left it empty", link.name, key);
        value = "";
        changed = true;
      }
    }
  }
  if (!changed) return body;
  json::Value out = json::Value::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  auto encoded = json::Marshal(out);
  return encoded ? *encoded : body;
}

void Daemon::serveLinkRequest(const base::Context& ctx, const std::shared_ptr<hostLink>& link,
                              const protocol::LinkFrame& f) {
  std::string body = rewriteLinkBody(*link, std::string(f.body.begin(), f.body.end()));
  if (base::HasPrefix(base::TrimSpace(body), "{")) {
    if (auto parsed = json::Parse(body); parsed && parsed->is_object()) {
      auto id = parsed->find("session_id");
      // A session the hub knows keeps the machine it runs on: a satellite
      // claims only one the hub has not seen, and no other host claimed.
      if (id != parsed->end() && id->is_string() && !id->get<std::string>().empty() &&
          !reg->Get(id->get<std::string>())) {
        satellites& table = sats();
        std::lock_guard lock(table.mu);
        table.sessionHost.try_emplace(id->get<std::string>(), link->name);
      }
    }
  }
  base::Context requestCtx = ctx.WithCancel();
  {
    std::lock_guard lock(link->mu);
    link->inflight.insert_or_assign(f.id, requestCtx);
  }
  auto forget = [link, requestCtx, id = f.id] {
    {
      std::lock_guard lock(link->mu);
      if (auto it = link->inflight.find(id); it != link->inflight.end() && it->second.Done()) link->inflight.erase(it);
    }
  };
  auto made = net::NewRequest(f.method, f.url, std::move(body));
  if (!made) {
    requestCtx.Cancel();
    forget();
    protocol::LinkFrame answer;
    answer.type = "response";
    answer.id = f.id;
    answer.status = 400;
    (void)link->send(ctx, answer);
    return;
  }
  auto request = std::make_shared<net::ServerRequest>(std::move(*made));
  for (const auto& [name, value] : f.header) request->header.Set(name, value);
  request->ctx = requestCtx;
  request->remote_addr = "@";
  request->attached = linkReq{link->name, f.facts.value_or(protocol::ProcFacts{})};
  std::shared_ptr<const net::Router> handler;
  {
    satellites& reg = sats();
    std::lock_guard lock(reg.mu);
    handler = reg.handler;
  }
  auto run = [this, link, request, handler, requestCtx, forget, ctx, id = f.id, url = f.url] {
    net::ResponseWriter w;
    if (handler) {
      handler->ServeHTTP(w, *request);
    } else {
      w.WriteHeader(503);
    }
    if (!requestCtx.Done()) {
      protocol::LinkFrame answer;
      answer.type = "response";
      answer.id = id;
      answer.status = w.Status();
      answer.body.assign(w.Body().begin(), w.Body().end());
      if (std::string type = w.Headers().Get("Content-Type"); !type.empty()) answer.header["Content-Type"] = type;
      if (auto st = link->send(ctx, answer); !st) logf("link: %s: answering %s: %v", link->name, url, st.error());
    }
    requestCtx.Cancel();
    forget();
  };
  if (!background->Go(run)) {
    requestCtx.Cancel();
    forget();
  }
}

}  // namespace pellora::daemon
