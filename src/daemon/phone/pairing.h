// The phone area's pairing parts beside the daemon's methods: the limiter of
// pairing claims, the addresses offered in a pairing link, and how far the
// upgrade grace reaches.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "protocol/pairing.h"

namespace pellora::base {
class Context;
}

namespace pellora::daemon {

// The upgrade grace lasts this long from the start that began it.
inline constexpr base::Duration kUpgradeGrace = std::chrono::hours(14 * 24);

// Counts pairing claims in fixed 60 s windows: each remote host may make 30
// (refused ones included, so a host that keeps trying stays refused until
// its window ends), and all hosts together 120, so that one host hammering
// the route cannot hold the phone's claim at "too many". An IPv6 host
// counts by its /64, the block one machine is given. A claim carrying the
// link's token is under its host's count only: the token cannot be
// guessed, so a few hosts trying codes never hold the phone's link at "too
// many". Thread-safe; a leaf lock.
class claimLimiter {
 public:
  static constexpr int kPerHost = 30;
  static constexpr int kAllHosts = 120;
  static constexpr base::Duration kWindow = std::chrono::seconds(60);

  // Whether one more claim from `host` may go ahead at `now`; `withToken`
  // for a claim that carries a token.
  bool allow(const std::string& host, base::Time now, bool withToken = false);

 private:
  struct window {
    base::Time began;
    int n = 0;
    // Starts a new window when more than kWindow passed since this began,
    // then counts one.
    int count(base::Time now);
  };
  std::mutex mu;
  window all;
  std::map<std::string, window> hosts;  // only hosts of recent windows
};

// The addresses for a pairing link (without `link`) and a note for the
// user ("" when there is nothing to say), for an app listener on
// `listenAddr` that also listens on loopback with `listenLoopback`. Asks
// the tailnet lookup, within `ctx`, when the listener may be on the
// tailnet. Only loopback and tailnet addresses are offered: over any other
// network the link and the credential would travel in clear.
struct pairOffer {
  std::vector<protocol::PairAddress> addresses;
  std::string note;
};
pairOffer pairAddressesFor(const base::Context& ctx, std::string_view listenAddr, bool listenLoopback);

// Whether a peer at `remoteAddr` ("host:port" as the server has it) is on
// this computer or on the tailnet: the upgrade grace covers only those.
bool graceCoversPeer(std::string_view remoteAddr);
// The host part of a remote address, or the whole when it has no port.
std::string remoteHost(std::string_view remoteAddr);

}  // namespace pellora::daemon
