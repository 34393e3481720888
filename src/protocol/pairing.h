// Pairing, push and Live Activity card records: the local API's pairing
// answers, the app listener's pairing claim, a connection's pairing state,
// the frames that tell an app it paired or was refused, the apps' push and
// card tokens, and the card's content. Plain values: a record is safe to copy
// between threads; one object is not for concurrent writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/envelope.h"

namespace pellora::protocol {

// The sentence that refuses an unpaired app, on the WebSocket (the `detail`
// of PairingRequired) and as the body of a refused HTTP request.
inline constexpr std::string_view kUnpairedRefusal =
    "This device isn't paired with Pellora, so it can't act on your sessions. "
    "Run `pellora pair` on the computer running Pellora and scan the code.";

// One address of the daemon that an app can reach.
struct PairAddress {
  std::string kind;  // "configured", "local" or "tailnet"
  std::string url;   // the WebSocket address, ending in "/ws"
  std::string link;  // "pellora://pair?u=" + address + "&t=" + token
};

// The answer of POST /pair/start on the local API.
struct PairStartResult {
  std::string token;
  std::string code;
  base::Time expires;
  std::optional<std::vector<PairAddress>> addresses;  // null when none were found
  std::string error;
  std::string note;
};

// The body of the app listener's pairing claim: the token or the code.
struct PairClaim {
  std::string token;
  std::string code;
  std::string name;
  std::string platform;
};

// The answer of the pairing claim.
struct PairClaimResult {
  std::string device_id;
  std::string credential;
  std::string daemon;
  std::string error;
};

// One paired device; also the answer of GET /pair/wait.
struct PairedDevice {
  std::string id;
  std::string name;
  std::string platform;
  base::Time paired_at;
  base::Time last_seen;  // the zero time when never seen, and still written
  std::string via;       // "code", "link" or "grace"
  int connected = 0;     // connections open now
};

// The answer of GET /pair/devices.
struct DevicesResult {
  bool required = false;
  std::optional<base::Time> grace_until;  // nullopt when no grace runs
  std::vector<PairedDevice> devices;
  int unpaired = 0;
};

// A connection's pairing state, in the hello.
struct PairingState {
  bool required = false;
  bool paired = false;
  std::string device_id;
  std::string device_name;
  std::optional<base::Time> grace_until;  // nullopt when no grace runs
};

// Daemon to app, "device_paired": this connection now has a credential.
struct DevicePaired {
  std::string type{kTypeDevicePaired};
  std::string device_id;
  std::string device_name;
  std::string credential;
};

// Daemon to app, "pairing_required": a message from an unpaired app was
// refused.
struct PairingRequired {
  std::string type{kTypePairingRequired};
  std::string refused;  // the `type` of the refused message
  std::string detail;   // kUnpairedRefusal
};

// App to daemon, "push_register": the device's APNs token.
struct PushRegister {
  std::string type{kTypePushRegister};
  std::string token;
  std::string environment;  // "development" or "production"
};

// App to daemon, "card_token": a Live Activity token.
struct CardToken {
  std::string type{kTypeCardToken};
  std::string kind;  // "start" or "update"
  std::string token;
  std::string activity_id;  // the running card, for "update"
  std::string environment;
};

// App to daemon, "card_ended": a running card ended on the device.
struct CardEnded {
  std::string type{kTypeCardEnded};
  std::string activity_id;
  std::string reason;  // such as "dismissed" or "blocked"
};

// One session on the card.
struct CardRow {
  std::string session_id;
  std::string project;
  std::string name;
  std::string colour;  // as in Identity
  std::string shape_id;
  std::string state;  // "idle", "working" or "blocked"
  int owed = 0;
};

// The card's content, sent in Live Activity pushes and by the card route.
struct CardState {
  int owed = 0;
  std::vector<CardRow> rows;  // written as [] when empty
  int more = 0;               // sessions not shown
  std::int64_t updated_at = 0;  // seconds since 1970
};

// The card's fixed attributes.
struct CardAttributes {
  std::int64_t started_at = 0;  // seconds since 1970
};

void to_json(json::Value& j, const PairAddress& v);
void from_json(json::Reader& r, PairAddress& v);
void to_json(json::Value& j, const PairStartResult& v);
void from_json(json::Reader& r, PairStartResult& v);
void to_json(json::Value& j, const PairClaim& v);
void from_json(json::Reader& r, PairClaim& v);
void to_json(json::Value& j, const PairClaimResult& v);
void from_json(json::Reader& r, PairClaimResult& v);
void to_json(json::Value& j, const PairedDevice& v);
void from_json(json::Reader& r, PairedDevice& v);
void to_json(json::Value& j, const DevicesResult& v);
void from_json(json::Reader& r, DevicesResult& v);
void to_json(json::Value& j, const PairingState& v);
void from_json(json::Reader& r, PairingState& v);
void to_json(json::Value& j, const DevicePaired& v);
void from_json(json::Reader& r, DevicePaired& v);
void to_json(json::Value& j, const PairingRequired& v);
void from_json(json::Reader& r, PairingRequired& v);
void to_json(json::Value& j, const PushRegister& v);
void from_json(json::Reader& r, PushRegister& v);
void to_json(json::Value& j, const CardToken& v);
void from_json(json::Reader& r, CardToken& v);
void to_json(json::Value& j, const CardEnded& v);
void from_json(json::Reader& r, CardEnded& v);
void to_json(json::Value& j, const CardRow& v);
void from_json(json::Reader& r, CardRow& v);
void to_json(json::Value& j, const CardState& v);
void from_json(json::Reader& r, CardState& v);
void to_json(json::Value& j, const CardAttributes& v);
void from_json(json::Reader& r, CardAttributes& v);

}  // namespace pellora::protocol
