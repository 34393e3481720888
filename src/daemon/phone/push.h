// The daemon's push state: the pusher, the apps' device tokens and the APNs
// environment remembered for each token, kept in devices.json with the card
// keeper's lasting state. Locks, each held only to copy or update: `mu`
// (pusher, card pusher, tokens, badge number; a leaf, never held across a
// send or a save), `envMu` (environments; a leaf), `devicesMu` (held for a
// whole save, taken before any other lock of the save).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pellora::push {
class Pusher;
class CardPusher;
}  // namespace pellora::push

namespace pellora::daemon {

// The most device tokens kept: a new one past it puts out the oldest, so
// the tokens (and the sends of each alert) stay bounded.
inline constexpr std::size_t kMaxDeviceTokens = 32;

struct pushDevices {
  std::mutex mu;
  std::shared_ptr<push::Pusher> pusher;
  std::shared_ptr<push::CardPusher> cardPush;
  std::set<std::string> tokens;
  std::vector<std::string> tokenOrder;  // the tokens, oldest first
  std::map<std::string, int> badgeSent;  // the number each token's device shows, when known

  std::mutex envMu;
  std::map<std::string, std::string> tokenEnv;

  std::mutex devicesMu;
};

// The first 8 characters of a token or id, all of it when shorter.
inline std::string shortToken(const std::string& t) { return t.substr(0, 8); }

}  // namespace pellora::daemon
