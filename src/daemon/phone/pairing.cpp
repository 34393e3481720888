// The pairing gate of the app listener and of app messages: the pairing
// mode settled at start, which connection belongs to which paired device,
// what an unpaired app may do, and a connection's pairing state in its
// hello. An unpaired app may act only while pairing is off, or while the
// upgrade grace runs and the app is on this computer or the tailnet.
#include "daemon/phone/pairing.h"

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "net/server.h"
#include "pairing/store.h"
#include "pairing/tailnet.h"
#include "protocol/pairing.h"

namespace pellora::daemon {

namespace {

// How the end of the upgrade grace is shown in the log.
constexpr std::string_view kGraceLayout = "Mon, 02 Jan 2006 15:04:05 MST";

}  // namespace

std::string remoteHost(std::string_view remoteAddr) {
  auto split = net::SplitHostPort(remoteAddr);
  return split ? split->first : std::string(remoteAddr);
}

bool graceCoversPeer(std::string_view remoteAddr) {
  std::string host = remoteHost(remoteAddr);
  return pairing::IsLoopbackIP(host) || pairing::IsTailnetIP(host);
}

void Daemon::openPairing(const config::Resolved& settings, bool ranBefore) {
  const std::string& path = settings.PairedPath;
  if (path.empty()) return;
  bool existed = base::Exists(path);
  auto opened = pairing::Store::Open(path);
  if (!opened) {
    logf("pairing: %v; no device can act until it is fixed or removed", opened.error());
    return;
  }
  pairs = std::move(*opened);
  if (!settings.PairingRequired) {
    logf("pairing: off in the config, so any client that reaches the listener can act on sessions");
    return;
  }
  if (existed) {
    if (auto until = pairs->InGrace()) {
      logf("pairing: upgrade grace until %s; unpaired clients may still act until then",
           until->Local().Format(kGraceLayout));
    }
    logf("pairing: required, %d device(s) paired", pairs->Devices().size());
    return;
  }
  if (ranBefore) {
    auto [began, saved] = pairs->BeginGrace(kUpgradeGrace);
    if (!saved) {
      logf("pairing: could not save the upgrade grace: %v", saved.error());
    } else if (auto until = pairs->InGrace()) {
      logf("pairing: upgrade grace until %s: this daemon ran before pairing existed, so unpaired clients may still "
           "act until then, and apps that understand pairing are paired as they connect. `pellora devices` shows "
           "them; `pellora pair --end-grace` ends it now",
           until->Local().Format(kGraceLayout));
    }
    return;
  }
  if (auto st = pairs->Init(); !st) logf("pairing: could not create %s: %v", path, st.error());
  logf("pairing: required from the first start; run `pellora pair` to pair a phone or Mac");
}

bool Daemon::pairingOn() const { return cfg.PairingRequired; }

bool Daemon::pairingRequired() const {
  if (!pairingOn()) return false;
  return !pairs || !pairs->InGrace();
}

bool Daemon::unpairedMayAct(bool nearPeer) const { return !pairingRequired() && (!pairingOn() || nearPeer); }

bool Daemon::clientSeesSessions(const hubClient& client) const {
  return !client.device.empty() || unpairedMayAct(client.nearPeer);
}

std::optional<pairing::Device> Daemon::deviceFor(const net::ServerRequest& r) {
  if (!pairs) return std::nullopt;
  std::string credential = pairing::BearerToken(r.header.Get("Authorization"));
  if (credential.empty()) return std::nullopt;
  return pairs->Verify(credential);
}

Daemon::Handler Daemon::requirePaired(Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::ServerRequest& r) {
    if (!pairingOn() || deviceFor(r)) {
      next(w, r);
      return;
    }
    if (unpairedMayAct(graceCoversPeer(r.remote_addr))) {
      logf("pairing: unpaired %s %s under the upgrade grace", r.method, r.path);
      next(w, r);
      return;
    }
    logf("pairing: refused %s %s from an unpaired device", r.method, r.path);
    net::HttpError(w, protocol::kUnpairedRefusal, 401);
  };
}

std::optional<protocol::DevicePaired> Daemon::identifyClient(hubClient& client, const net::ServerRequest& r) {
  client.nearPeer = graceCoversPeer(r.remote_addr);
  if (auto device = deviceFor(r)) {
    client.device = device->ID;
    client.deviceName = device->Name;
    return std::nullopt;
  }
  if (!pairingOn() || !pairs || r.Query("pairing") != "1" || !pairs->InGrace()) return std::nullopt;
  if (!client.nearPeer) {
    logf("pairing: %s asked to pair under the upgrade grace, which covers only this computer and the tailnet",
         remoteHost(r.remote_addr));
    return std::nullopt;
  }
  std::string name = base::TrimSpace(r.Query("device_name"));
  auto paired = pairs->PairDirect(name, base::TrimSpace(r.Query("platform")), "grace");
  if (!paired) {
    logf("pairing: could not pair %q under the upgrade grace: %v", name, paired.error());
    return std::nullopt;
  }
  client.device = paired->device.ID;
  client.deviceName = paired->device.Name;
  logf("pairing: paired %s (%s) under the upgrade grace, as it connected", client.deviceName, client.device);
  protocol::DevicePaired out;
  out.device_id = client.device;
  out.device_name = client.deviceName;
  out.credential = std::move(paired->credential);
  return out;
}

int Daemon::admitClient(const std::shared_ptr<hubClient>& client, std::size_t untrustedCap) {
  int total = hub->admit(client, untrustedCap);
  if (client->device.empty() || !pairs) return total;
  // An unpairing closes the device's connections in the hub; one that was
  // between its credential check and the hub is looked up again here, once
  // it is in the hub, so that one of the two always sees the other.
  for (const pairing::Device& d : pairs->Devices()) {
    if (d.ID == client->device) return total;
  }
  (void)hub->remove(client);
  logf("pairing: %q (%s) was unpaired as it connected; closing its connection", client->deviceName, client->device);
  return -1;
}

std::optional<protocol::PairingState> Daemon::pairingStateFor(const hubClient& client) const {
  if (!pairingOn()) return std::nullopt;
  protocol::PairingState state;
  // For a peer the grace does not cover, pairing is required all the same.
  state.required = !unpairedMayAct(client.nearPeer);
  state.paired = !client.device.empty();
  state.device_id = client.device;
  state.device_name = client.deviceName;
  if (pairs && client.nearPeer) state.grace_until = pairs->InGrace();
  return state;
}

bool Daemon::mayAct(const hubClient& client, std::string_view type) {
  if (!pairingOn() || !client.device.empty()) return true;
  if (tables().unpairedMessageTypes.count(type)) return true;
  if (!unpairedMayAct(client.nearPeer)) return false;
  logf("pairing: unpaired client %d sent %q under the upgrade grace", client.id, base::OutsideText(type, 64));
  return true;
}

}  // namespace pellora::daemon
