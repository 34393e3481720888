// The pairing routes: the app's claim on the app listener, and on the local
// API the routes behind `pellora pair`, `devices` and `unpair` that open a
// pending pairing, wait for its claim, list and revoke paired devices, and
// end the upgrade grace. The rules of pairing are the store's; these
// translate between HTTP and the store.
#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "base/context.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/phone/pairing.h"
#include "harness/harness.h"
#include "json/record.h"
#include "net/server.h"
#include "pairing/store.h"
#include "pairing/tailnet.h"
#include "protocol/pairing.h"

namespace pellora::daemon {

namespace {

constexpr std::string_view kNoStore = "pairing is not available on this daemon; see its log";
constexpr std::size_t kMaxClaimBody = 4096;
constexpr base::Duration kAddressesLimit = base::seconds(6);
constexpr base::Duration kPairWaitLimit = base::seconds(60);
// Hosts kept by the claim limiter before the ones of past windows go.
constexpr std::size_t kLimiterHosts = 1024;

struct revokeRequest {
  std::string device;
};

void from_json(json::Reader& r, revokeRequest& v) { r.Read("device", v.device); }

// A store refusal as the app shows it: capitalised, with a full stop.
std::string claimRefusal(const base::Error& err) { return harness::capitalise(err.Message()) + "."; }

void answerClaim(net::ResponseWriter& w, int status, const protocol::PairClaimResult& result) {
  w.WriteHeader(status);
  writeJSON(w, json::Encode(result));
}

void answerError(net::ResponseWriter& w, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  writeJSON(w, json::Marshal(body));
}

protocol::PairedDevice wireOf(const pairing::Device& d) {
  protocol::PairedDevice out;
  out.id = d.ID;
  out.name = d.Name;
  out.platform = d.Platform;
  out.paired_at = d.PairedAt;
  out.last_seen = d.LastSeen;
  out.via = d.Via;
  return out;
}

// "ws://host:port/ws", the host bracketed when it is an IPv6 address.
std::string wsURL(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "ws://" + h + ":" + std::string(port) + "/ws";
}

}  // namespace

// --- the claim limiter -----------------------------------------------------

int claimLimiter::window::count(base::Time now) {
  if (now.Sub(began) > kWindow) {
    began = now;
    n = 0;
  }
  return ++n;
}

namespace {

// The key a host is counted under: an IPv6 address by its /64.
std::string limiterKey(const std::string& host) {
  in6_addr a{};
  if (host.find(':') == std::string::npos || ::inet_pton(AF_INET6, host.c_str(), &a) != 1) return host;
  std::memset(a.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return host;
  return std::string(text) + "/64";
}

}  // namespace

bool claimLimiter::allow(const std::string& rawHost, base::Time now, bool withToken) {
  const std::string host = limiterKey(rawHost);
  std::lock_guard lock(mu);
  if (hosts.size() >= kLimiterHosts && !hosts.contains(host)) {
    std::erase_if(hosts, [&](const auto& entry) { return now.Sub(entry.second.began) > kWindow; });
    // As many hosts in one window as this is past any household's devices.
    if (hosts.size() >= kLimiterHosts) return false;
  }
  if (hosts[host].count(now) > kPerHost) return false;
  if (withToken) return true;
  return all.count(now) <= kAllHosts;
}

// --- addresses for the pairing link ----------------------------------------

pairOffer pairAddressesFor(const base::Context& ctx, std::string_view listenAddr, bool listenLoopback) {
  pairOffer offer;
  if (listenAddr.empty()) {
    offer.note = "the client listener is off (listen_addr is empty), so nothing can connect to pair";
    return offer;
  }
  auto split = net::SplitHostPort(listenAddr);
  if (!split) {
    offer.note = base::Sprintf("listen_addr %q is not host:port", listenAddr);
    return offer;
  }
  const auto& [host, port] = *split;
  bool loopback = host == "localhost" || pairing::IsLoopbackIP(host);
  bool unspecified = host.empty() || pairing::IsUnspecifiedIP(host);
  bool tailnet = pairing::IsTailnetIP(host);

  if (loopback) {
    offer.note =
        "this daemon listens on loopback only, so only an app on this computer can pair; `pellora setup` can put it "
        "on your tailnet for a phone";
  } else if (tailnet || unspecified) {
    pairing::Tailnet self;
    bool found = pairing::LookupTailnet(ctx, self) && !self.Name.empty() && (unspecified || self.IP == host);
    if (found) {
      offer.addresses.push_back({.kind = "tailnet", .url = wsURL(self.Name, port), .link = ""});
    } else if (tailnet) {
      offer.addresses.push_back({.kind = "configured", .url = wsURL(host, port), .link = ""});
      offer.note = "Tailscale did not say this machine's MagicDNS name, and the iPhone app needs the name, not the "
                   "address";
    }
  } else {
    // The link carries the pairing token and the claim answers with the
    // credential, both in clear over ws://: only loopback and the tailnet
    // (which encrypts) keep them private.
    offer.note = base::Sprintf(
        "listen_addr %q is neither loopback nor a tailnet address, and the pairing link and the credential would "
        "cross that network unencrypted, so no address is offered for it; `pellora setup` can put the daemon on "
        "your tailnet",
        listenAddr);
  }
  if (loopback || unspecified || listenLoopback) {
    std::string local = wsURL("127.0.0.1", port);
    bool listed = std::any_of(offer.addresses.begin(), offer.addresses.end(),
                              [&](const protocol::PairAddress& a) { return a.url == local; });
    if (!listed) offer.addresses.push_back({.kind = "local", .url = local, .link = ""});
  }
  return offer;
}

pairOffer Daemon::pairAddresses(const base::Context& ctx) {
  return pairAddressesFor(ctx, cfg.ListenAddr, cfg.ListenLoopback);
}

// --- the app's claim ---------------------------------------------------------

void Daemon::handlePairClaim(net::ResponseWriter& w, net::ServerRequest& r) {
  if (!r.header.Get("Origin").empty()) return answerClaim(w, 403, {.error = "not from a browser"});
  if (!pairs) return answerClaim(w, 503, {.error = std::string(kNoStore)});
  std::string host = remoteHost(r.remote_addr);
  auto claim = r.body.size() > kMaxClaimBody ? base::Result<protocol::PairClaim>(base::Fail("too long"))
                                             : json::DecodeFirst<protocol::PairClaim>(r.body);
  if (!claims->allow(host, base::Time::Now(), claim && !base::TrimSpace(claim->token).empty())) {
    return answerClaim(w, 429, {.error = "too many pairing attempts; wait a minute"});
  }
  if (!claim) return answerClaim(w, 400, {.error = "send JSON with a token or a code"});

  auto paired = pairs->Claim(claim->token, claim->code, claim->name, claim->platform);
  if (!paired) {
    if (paired.error().Message() == pairing::kTooManyWrongCodes) {
      logf("pairing: a pairing was closed after %d wrong codes", pairing::kMaxWrongCodes);
      return answerClaim(w, 429, {.error = claimRefusal(paired.error())});
    }
    logf("pairing: a claim from %s was refused: %v", host, paired.error());
    return answerClaim(w, 403, {.error = claimRefusal(paired.error())});
  }
  const pairing::Device& d = paired->device;
  logf("pairing: paired %s (%s, %s) by %s from %s", d.Name, d.ID, d.Platform.empty() ? "-" : d.Platform, d.Via, host);
  answerClaim(w, 200, {.device_id = d.ID, .credential = paired->credential, .daemon = config::DefaultHostName()});
}

// --- the local API's routes ------------------------------------------------

void Daemon::handlePairStart(net::ResponseWriter& w, net::ServerRequest& r) {
  protocol::PairStartResult result;
  if (!pairs) {
    result.error = kNoStore;
    return writeJSON(w, json::Encode(result));
  }
  auto started = pairs->Start();
  if (!started) {
    result.error = started.error().Message();
    return writeJSON(w, json::Encode(result));
  }
  result.token = started->Token;
  result.code = started->Code.size() == 8 ? started->Code.substr(0, 4) + "-" + started->Code.substr(4) : started->Code;
  result.expires = started->Expires;
  base::Context limited = r.ctx.WithTimeout(kAddressesLimit);
  pairOffer offer = pairAddresses(limited);
  limited.Cancel();
  for (auto& a : offer.addresses) a.link = pairing::PairURL(a.url, result.token);
  if (!offer.addresses.empty()) result.addresses = std::move(offer.addresses);
  result.note = std::move(offer.note);
  logf("pairing: opened a pairing, good until %s", result.expires.Local().Format("15:04:05"));
  writeJSON(w, json::Encode(result));
}

void Daemon::handlePairWait(net::ResponseWriter& w, net::ServerRequest& r) {
  if (!pairs) return w.WriteHeader(204);
  // The wait has a bound of its own; the command line asks again after it.
  auto [device, outcome] = pairs->Wait(r.Query("token"), base::Time::Now().Add(kPairWaitLimit));
  if (outcome == pairing::WaitResult::kGone) return w.WriteHeader(410);
  if (outcome != pairing::WaitResult::kClaimed || !device) return w.WriteHeader(204);
  protocol::PairedDevice out = wireOf(*device);
  out.last_seen = {};  // the command line learns only of the pairing
  writeJSON(w, json::Encode(out));
}

void Daemon::handleDevices(net::ResponseWriter& w, net::ServerRequest&) {
  protocol::DevicesResult result;
  result.required = pairingRequired();
  std::map<std::string, int> connected = hub->devicesConnected();
  result.unpaired = connected[""];
  if (pairs) {
    result.grace_until = pairs->InGrace();
    for (const pairing::Device& d : pairs->Devices()) {
      protocol::PairedDevice out = wireOf(d);
      auto it = connected.find(d.ID);
      out.connected = it == connected.end() ? 0 : it->second;
      result.devices.push_back(std::move(out));
    }
  }
  writeJSON(w, json::Encode(result));
}

void Daemon::handleUnpair(net::ResponseWriter& w, net::ServerRequest& r) {
  auto request = json::DecodeFirst<revokeRequest>(r.body);
  if (!request) return net::HttpError(w, "bad request", 400);
  if (!pairs) return answerError(w, kNoStore);
  auto revoked = pairs->Revoke(request->device);
  if (!revoked) return answerError(w, revoked.error().Message());
  // Out of the hub first, so nothing more is queued to them, then closed.
  int closed = 0;
  for (const clientRef& c : hub->clientsOf(revoked->ID)) {
    hub->remove(c);
    c->close();
    ++closed;
  }
  logf("pairing: unpaired %s (%s), closing %d connection(s)", revoked->Name, revoked->ID, closed);
  json::Value body = json::Value::object();
  body["device"] = revoked->ID;
  body["name"] = revoked->Name;
  body["closed"] = closed;
  writeJSON(w, json::Marshal(body));
}

void Daemon::handleEndGrace(net::ResponseWriter& w, net::ServerRequest&) {
  if (!pairs) return answerError(w, kNoStore);
  auto [ended, saved] = pairs->EndGrace();
  if (!saved) return answerError(w, saved.error().Message());
  if (ended) logf("pairing: upgrade grace ended by hand; unpaired clients can no longer act");
  json::Value body = json::Value::object();
  body["ended"] = ended;
  writeJSON(w, json::Marshal(body));
}

}  // namespace pellora::daemon
