// pairing::Store: the phones and Macs that may act on the user's sessions,
// the short-lived pending pairings that the user opens on the computer (a
// token for the QR link and an 8-symbol code for typing), and the one-time
// upgrade grace for a daemon that ran before pairing existed. Devices and
// the grace persist in paired.json (mode 0600); a device's credential is
// kept only as its SHA-256 hash. Pending pairings live in memory.
//
// Thread-safety: every method may be called from any thread. One lock
// guards the store and is held through each operation, file writes
// included; Wait releases it while it blocks. The lock is a leaf: the store
// calls nothing outside itself while holding it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "json/fwd.h"

namespace pellora::pairing {

// The store's refusals of a claim, as the routes pass them on.
inline constexpr std::string_view kWrongCode =
    "that code is wrong or has expired. Run `pellora pair` again for a new one";
inline constexpr std::string_view kTooManyWrongCodes =
    "too many wrong codes, so this pairing is closed. Run `pellora pair` again";
// Wrong codes after which every pending pairing they counted against closes.
inline constexpr int kMaxWrongCodes = 5;
// How long a pending pairing stays open.
inline constexpr base::Duration kPendingLife = std::chrono::seconds(600);
// The longest device name kept, in bytes.
inline constexpr std::size_t kMaxDeviceName = 80;

// One paired device. The store hands out copies.
struct Device {
  std::string ID;        // "dev_" and 6 hexadecimal digits
  std::string Name;      // trimmed, at most 80 bytes, "a device" when empty
  std::string Platform;  // as the app gave it, trimmed
  std::string Hash;      // SHA-256 of the credential, lower-case hexadecimal
  base::Time PairedAt;
  base::Time LastSeen;  // the pairing time, then each successful Verify
  std::string Via;      // "code", "link" or "grace"
};

struct Grace {
  base::Time Until;
  bool Ended = false;  // the user ended it early
};

// A pending pairing as Start hands it out.
struct Pending {
  std::string Token;  // 22 characters of base64url
  std::string Code;   // 8 symbols of Crockford's Base32
  base::Time Expires;
};

// A new device and its credential, which exists nowhere else: the caller
// hands it to the device once.
struct Paired {
  Device device;
  std::string credential;  // "qmx_" and 43 characters of base64url
};

enum class WaitResult {
  kTimeout = 0,  // the deadline passed while the pairing is still open
  kClaimed = 1,  // claimed; the device comes with it
  kGone = 2,     // no such open pairing and no recent claim under its token
};

class Store {
 public:
  using Clock = std::function<base::Time()>;

  // Reads `path`; a missing file gives an empty store and writes nothing.
  // Another read error is returned as it is; bad JSON as "parsing %s: %w".
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces the clock that every time the store reads comes from.
  void SetClock(Clock now);
  // Writes the file as it is (creates it on a fresh install).
  base::Status Init();

  // Begins the upgrade grace unless one was ever begun: whether it began,
  // and the write's error (the grace then still runs for this run).
  std::pair<bool, base::Status> BeginGrace(base::Duration length);
  // The grace's end while it runs; nullopt when it does not.
  std::optional<base::Time> InGrace();
  // Ends the grace (also one that ran out): whether it was running, and the
  // write's error. Without a grace nothing is written.
  std::pair<bool, base::Status> EndGrace();
  std::optional<Grace> GraceState();

  // Opens a pending pairing for 600 s.
  base::Result<Pending> Start();
  // Claims a pending pairing by its token (via "link"; the code is then
  // ignored) or by its code (via "code"). Refusals: kWrongCode, or
  // kTooManyWrongCodes for the wrong code that closed pairings.
  base::Result<Paired> Claim(std::string_view token, std::string_view code, std::string_view name,
                             std::string_view platform);
  // Waits, with the lock released, until the pairing of `token` is
  // claimed, `deadline` passes or the pairing expires.
  std::pair<std::optional<Device>, WaitResult> Wait(std::string_view token, base::Time deadline);
  // Pairs a device without a pending pairing.
  base::Result<Paired> PairDirect(std::string_view name, std::string_view platform, std::string_view via);

  // The device of a credential, with its last-seen time set to now (written
  // at most once a minute unless something else writes the file).
  std::optional<Device> Verify(std::string_view credential);
  // Whether a credential is a paired device's, touching nothing (no
  // last-seen time, no write): cheap enough to ask before a request's body
  // is read.
  bool Holds(std::string_view credential);
  // The paired devices, oldest pairing first.
  std::vector<Device> Devices();
  // Unpairs the device with that id, or the one device with that name in
  // any letter case. When the write fails the device stays paired.
  base::Result<Device> Revoke(std::string_view idOrName);
  // Writes the file when last-seen times changed since the last write.
  base::Status Flush();

 private:
  struct pendingPairing {
    std::string token, code;
    base::Time expires;
    int attempts = 0;
    std::optional<Device> claimed;
    base::Signal done;  // fired once, when claimed
  };
  using pendingRef = std::shared_ptr<pendingPairing>;

  explicit Store(std::string path);

  base::Result<Paired> addLocked(std::string_view name, std::string_view platform, std::string_view via);
  base::Result<std::string> newIDLocked();
  void pruneLocked();
  void removePendingLocked(const pendingRef& p);
  std::optional<base::Time> inGraceLocked() const;
  // The paired device whose credential this is, or null.
  Device* deviceOfLocked(std::string_view credential);
  base::Status saveLocked();

  const std::string path;
  Clock now;
  std::mutex mu;
  std::vector<Device> devices;  // in the order they were paired
  std::optional<Grace> grace;
  std::vector<pendingRef> pending;  // in the order they were opened
  std::optional<std::map<std::string, Device>> recent;  // token -> the device that claimed it
  bool dirtySeen = false;
  base::Time lastWrite;  // zero until the first write of this run
};

// The credential of an Authorization header value ("Bearer <credential>",
// the scheme word in any letter case); "" when there is none.
std::string BearerToken(std::string_view header);
// The pairing link: "pellora://pair?u=" + the escaped WebSocket address +
// "&t=" + the escaped token.
std::string PairURL(std::string_view wsAddress, std::string_view token);

// Exposed for tests.
std::string normaliseCode(std::string_view typed);
std::string queryEscape(std::string_view s);

}  // namespace pellora::pairing
