// The app listener: the TCP side through which the phone and Mac apps reach
// the daemon, with the WebSocket at /ws and a few plain routes beside it.
#include <thread>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/phone/pairing.h"
#include "daemon/replies/uploads.h"
#include "json/record.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "pairing/store.h"
#include "protocol/pairing.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kBindRetry = base::seconds(10);
constexpr base::Duration kReadHeaderLimit = base::seconds(10);
constexpr base::Duration kListenerShutdown = base::seconds(2);
constexpr std::string_view kLoopbackHost = "127.0.0.1";
// The most connections one app address serves at once, upgraded ones
// included: a bound on what strangers on the network can make it hold.
constexpr std::size_t kMaxAppConnections = 256;
// The most of a pairing claim's body read; past 4096 bytes it is refused.
constexpr std::size_t kMaxPairClaimRead = 64 << 10;

// A browser page on another site can send requests to a listener on this
// machine; those carry the page's Origin. Requests that say they come from
// another origin than the one they address are refused; apps send none.
bool refusedForeignOrigin(net::ResponseWriter& w, const net::ServerRequest& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty() || base::EqualFold(net::OriginHost(origin), r.host)) return false;
  net::HttpError(w, "requests from web pages are not accepted", 403);
  return true;
}

net::Handler refuseForeignOrigin(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::ServerRequest& r) {
    if (!refusedForeignOrigin(w, r)) next(w, r);
  };
}

// The largest reply an app sends: 8000 bytes of text and four pictures of
// 10 MiB each in base64 (53.3 MiB), with room for an encoder that writes
// "/" as "\/" and for the text's own escapes.
constexpr std::size_t kMaxReplyBody = 60 << 20;

// The addresses to listen on: listen_addr, and with listen_loopback the
// loopback address with the same port, unless listen_addr already names a
// loopback or unspecified address.
std::vector<std::string> listenAddresses(const config::Resolved& cfg) {
  std::vector<std::string> addrs{cfg.ListenAddr};
  if (!cfg.ListenLoopback) return addrs;
  auto split = net::SplitHostPort(cfg.ListenAddr);
  if (!split) return addrs;
  const auto& [host, port] = *split;
  if (host.empty() || host == "localhost" || net::IsLoopbackOrUnspecifiedIP(host)) return addrs;
  addrs.push_back(std::string(kLoopbackHost) + ":" + port);
  return addrs;
}

}  // namespace

void Daemon::serveClients(const base::Context& ctx) {
  if (cfg.ListenAddr.empty()) return;
  auto router = std::make_shared<net::Router>();
  auto add = [&](std::string_view pattern, Handler handler, net::RouteOptions options = {}) {
    if (auto st = router->Handle(pattern, refuseForeignOrigin(std::move(handler)), options); !st) {
      logf("routes: %s: %v", pattern, st.error());
    }
  };
  auto method = [this](void (Daemon::*fn)(net::ResponseWriter&, net::ServerRequest&)) -> Handler {
    return [this, fn](net::ResponseWriter& w, net::ServerRequest& r) { (this->*fn)(w, r); };
  };
  // The WebSocket handshake checks the Origin itself (403 for another host).
  if (auto st = router->Handle("GET /ws", method(&Daemon::handleWS)); !st) logf("routes: /ws: %v", st.error());
  add("GET /health", method(&Daemon::handleHealth));
  // Session contents, files and links are for paired devices only.
  add("GET /card", requirePaired(method(&Daemon::handleCard)));
  add("GET /uploads/{name}", requirePaired(method(&Daemon::handleUpload)));
  // The routes that take large bodies refuse a stranger on the request's
  // header, before any of its body is read; the handler's own gate still
  // runs for the rest. This runs on an I/O thread: the check is the store's
  // lock and a hash, never a file.
  auto beforeBody = [this](net::ResponseWriter& w, const net::ServerRequest& r) {
    if (refusedForeignOrigin(w, r) || !pairingOn() || unpairedMayAct(graceCoversPeer(r.remote_addr))) return;
    if (pairs && pairs->Holds(pairing::BearerToken(r.header.Get("Authorization")))) return;
    logf("pairing: refused %s %s from an unpaired device", r.method, r.path);
    net::HttpError(w, protocol::kUnpairedRefusal, 401);
  };
  add("POST /uploads", requirePaired(method(&Daemon::handlePostUpload)),
      {.body_limit = kUploadClipBytes + 1, .before_body = beforeBody});
  add("POST /reply", requirePaired(method(&Daemon::handleReply)), {.body_limit = kMaxReplyBody, .before_body = beforeBody});
  // The claim answers any Origin with a refusal of its own. Its handler
  // refuses bodies past 4096 bytes; the server reads none past 64 KiB.
  if (auto st = router->Handle("POST /pair", method(&Daemon::handlePairClaim), {.body_limit = kMaxPairClaimRead}); !st)
    logf("routes: /pair: %v", st.error());
  add("GET /siri/sessions", requirePaired(method(&Daemon::handleSiriSessions)));
  // Satellites are not paired devices: the link checks its own credential.
  add("GET /link", method(&Daemon::handleLink));
  openaiRealtimeRoutes([&](std::string_view pattern, Handler handler, net::RouteOptions options) {
    add(pattern, std::move(handler), std::move(options));
  });

  std::shared_ptr<const net::Router> routes = router;
  base::TaskGroup listeners;
  for (const auto& addr : listenAddresses(cfg)) {
    (void)listeners.Go([this, ctx, addr, routes] { serveClientsOn(ctx, addr, routes); });
  }
  listeners.Wait();
}

void Daemon::serveClientsOn(const base::Context& ctx, const std::string& addr,
                            std::shared_ptr<const net::Router> routes) {
  std::string lastFailure;
  std::optional<net::Listener> listener;
  while (!listener) {
    auto bound = net::ListenTCP(addr);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    if (bound.error().Message() != lastFailure) {
      lastFailure = bound.error().Message();
      logf("client listener: %v (briefings continue; the orb cannot attach until it binds; trying again every %s)",
           bound.error(), kBindRetry);
    }
    if (ctx.WaitFor(kBindRetry)) return;
  }

  std::string actual = listener->Addr();
  net::ServerOptions options;
  options.read_header_timeout = kReadHeaderLimit;
  options.max_connections = kMaxAppConnections;
  options.logf = logf;
  auto server = std::make_shared<net::Server>(std::move(*listener), std::move(routes), options);
  base::Context served = ctx.WithCancel();
  base::Signal shutDown;
  (void)base::Go([server, served, shutDown] {
    served.Wait();
    (void)server->Shutdown(kListenerShutdown);
    shutDown.Close();
  });
  logf("clients may connect at ws://%s/ws", actual);
  auto st = server->Serve();
  if (!st && !st.error().Is(base::ErrorKind::kClosed)) logf("client listener stopped: %v", st.error());
  served.Cancel();
  shutDown.Wait();
}

void Daemon::handleSiriSessions(net::ResponseWriter& w, net::ServerRequest&) {
  std::vector<protocol::SiriSession> list;
  for (const auto& view : sessionViews()) {
    if (!view.can_reply) continue;
    protocol::SiriSession item;
    item.session_id = view.session_id;
    item.name = view.identity.name.empty() ? view.project : view.identity.name;
    item.project = view.project;
    list.push_back(std::move(item));
  }
  writeJSON(w, json::Encode(list));
}

}  // namespace pellora::daemon
