// The pairing gate of the app listener and of app messages, and what a
// connection's pairing state is. Until devices can pair, no device has a
// credential: with pairing on, unpaired apps may only do what needs no
// pairing, and see no session contents.
#include "protocol/pairing.h"

#include <re2/re2.h>

#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "net/server.h"

namespace pellora::daemon {

bool Daemon::pairingOn() const { return cfg.PairingRequired; }

// With pairing on and no store of paired devices, nobody is paired and no
// upgrade grace runs: pairing is required.
bool Daemon::pairingRequired() const { return pairingOn(); }

bool Daemon::clientSeesSessions(const hubClient& client) const { return !pairingRequired() || !client.device.empty(); }

Daemon::Handler Daemon::requirePaired(Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::ServerRequest& r) {
    if (!pairingRequired()) {
      next(w, r);
      return;
    }
    logf("pairing: refused %s %s from an unpaired device", r.method, r.path);
    net::HttpError(w, protocol::kUnpairedRefusal, 401);
  };
}

std::optional<protocol::DevicePaired> Daemon::identifyClient(hubClient&, const net::ServerRequest&) {
  return std::nullopt;
}

std::optional<protocol::PairingState> Daemon::pairingStateFor(const hubClient& client) const {
  if (!pairingOn()) return std::nullopt;
  protocol::PairingState state;
  state.required = pairingRequired();
  state.paired = !client.device.empty();
  state.device_id = client.device;
  state.device_name = client.deviceName;
  return state;
}

bool Daemon::mayAct(const hubClient& client, std::string_view type) {
  if (!pairingOn() || !client.device.empty()) return true;
  if (tables().unpairedMessageTypes.count(type)) return true;
  if (pairingRequired()) return false;
  logf("pairing: unpaired client %d sent %s under the upgrade grace", client.id, type);
  return true;
}

}  // namespace pellora::daemon
