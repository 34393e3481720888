/*
 * Turns a user's opened pairing into a stored device, then recognises that device by its
 * credential. Start puts a token and a code in memory; Claim matches either one, has addLocked
 * create and save the device, and wakes any Wait on that token. Verify and Holds later hash the
 * presented credential and look for that hash among the devices. All of this state sits behind one
 * mutex: methods ending in Locked expect the caller to hold it, and saveLocked rewrites the whole
 * JSON file from the devices and the grace. Open must finish before the store is shared, as it
 * fills the fields without locking.
 */
#include "pairing/store.h"

#include <algorithm>

#include "base/atomic_write.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "json/record.h"

namespace pellora::pairing {

// The records of paired.json.
void to_json(json::Value& j, const Device& v);
void from_json(json::Reader& r, Device& v);
void to_json(json::Value& j, const Grace& v);
void from_json(json::Reader& r, Grace& v);

namespace {

// The 32 symbols leave out I, L, O and U; normaliseCode relies on this when it maps typed
// look-alikes to digits.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kCredentialPrefix = "qmx_";
// 16 bytes are 128 bits, which at 6 bits a character make 22 characters of unpadded base64url.
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kCodeSymbols = 8;
// 32 bytes are 256 bits, so 43 characters follow the prefix.
constexpr std::size_t kCredentialBytes = 32;
constexpr std::size_t kMaxRecentClaims = 16;
// Writes caused only by last-seen times are this far apart at least.
constexpr base::Duration kSeenWriteEvery = std::chrono::seconds(60);

// paired.json as a whole.
struct pairedFile {
  std::vector<Device> devices;
  // No value means that no grace was ever begun. An ended or expired grace stays present, which is
  // what stops BeginGrace from starting another after a restart.
  std::optional<Grace> grace;
};

void to_json(json::Value& j, const pairedFile& v) {
  json::Writer w(j);
  w.Always("devices", v.devices);
  w.OmitEmpty("grace", v.grace);
}

void from_json(json::Reader& r, pairedFile& v) {
  r.Read("devices", v.devices);
  r.Read("grace", v.grace);
}

std::string hashOf(std::string_view s) { return base::Sha256Hex(s); }

base::Result<std::string> randomString(std::size_t nbytes) { return base::RandomBase64URLToken(nbytes); }

base::Result<std::string> randomCode(std::size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) return base::Fail(bytes.error());
  std::string code;
  // Keeping the low 5 bits gives an index from 0 to 31, so it stays inside the table. As 256 is a
  // multiple of 32, each symbol is equally likely. For example, 0x2A & 0x1f is 10, which gives
  // 'A'.
  for (unsigned char b : *bytes) code += kCrockford[b & 0x1f];
  return code;
}

}  // namespace

void to_json(json::Value& j, const Device& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("name", v.Name);
  w.OmitEmpty("platform", v.Platform);
  w.Always("hash", v.Hash);
  w.Always("paired_at", v.PairedAt);
  w.Always("last_seen", v.LastSeen);
  w.OmitEmpty("via", v.Via);
}

void from_json(json::Reader& r, Device& v) {
  r.Read("id", v.ID);
  r.Read("name", v.Name);
  r.Read("platform", v.Platform);
  r.Read("hash", v.Hash);
  r.Read("paired_at", v.PairedAt);
  r.Read("last_seen", v.LastSeen);
  r.Read("via", v.Via);
}

void to_json(json::Value& j, const Grace& v) {
  json::Writer w(j);
  w.Always("until", v.Until);
  w.OmitEmpty("ended", v.Ended);
}

void from_json(json::Reader& r, Grace& v) {
  r.Read("until", v.Until);
  r.Read("ended", v.Ended);
}


// --- plain functions ------------------------------------------------------

std::string normaliseCode(std::string_view typed) {
  std::string out;
  for (char c : base::ToUpper(typed)) {
    if (c == '-' || c == ' ') continue;
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    out += c;
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte of 0x80 or more would give a negative
  // index into kHex below. Each byte is escaped by itself, so ':' (0x3A) becomes "%3A".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string BearerToken(std::string_view header) {
  std::string h = base::TrimSpace(header);
  // "bearer " is 7 bytes long, so a header needs at least 8 to carry a credential. The outer trim
  // has already reduced a bare "Bearer " to 6 bytes, which ends here as well.
  if (h.size() <= 7 || !base::EqualFold(std::string_view(h).substr(0, 7), "bearer ")) return "";
  return base::TrimSpace(std::string_view(h).substr(7));
}

std::string PairURL(std::string_view wsAddress, std::string_view token) {
  return "pellora://pair?u=" + queryEscape(wsAddress) + "&t=" + queryEscape(token);
}

// --- opening and writing -------------------------------------------------

Store::Store(std::string path) : path(std::move(path)), now([] { return base::Time::Now(); }) {}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> s(new Store(path));
  auto data = base::ReadFile(path);
  if (!data) {
    // A missing file is the normal state before the first pairing. Other failures must stop the
    // opening, since a store that started empty would overwrite the existing devices at its next
    // save.
    if (data.error().Is(base::ErrorKind::kNotFound)) return s;
    return base::Fail(data.error());
  }
  auto file = json::Decode<pairedFile>(*data);
  if (!file) return base::Fail(base::Errorf("parsing %s: %w", path, file.error()));
  s->devices = std::move(file->devices);
  s->grace = std::move(file->grace);
  return s;
}

void Store::SetClock(Clock clock) {
  std::lock_guard lock(mu);
  now = std::move(clock);
}

// Writes the current devices and grace in full; the caller holds mu. The bookkeeping below changes
// only after a successful write, so after a failure dirtySeen stays set and a later Verify or
// Flush tries again.
base::Status Store::saveLocked() {
  auto encoded = json::Encode(pairedFile{.devices = devices, .grace = grace}, json::Indent::kTwoSpaces);
  if (!encoded) return base::Fail(encoded.error());
  *encoded += '\n';
  if (auto st = base::WriteFileAtomic(path, *encoded, 0600, base::Base(path) + ".tmp*"); !st) return st;
  dirtySeen = false;
  lastWrite = now();
  return {};
}

base::Status Store::Init() {
  std::lock_guard lock(mu);
  return saveLocked();
}

// --- the upgrade grace ---------------------------------------------------

std::optional<base::Time> Store::inGraceLocked() const {
  // The end is exclusive: at exactly Until the grace is over.
  if (!grace || grace->Ended || !now().Before(grace->Until)) return std::nullopt;
  return grace->Until;
}

std::pair<bool, base::Status> Store::BeginGrace(base::Duration length) {
  std::lock_guard lock(mu);
  // Tests whether a grace exists, not whether it is running, so one that has ended or run out also
  // blocks a new one.
  if (grace) return {false, {}};
  grace = Grace{.Until = now().Add(length), .Ended = false};
  return {true, saveLocked()};
}

std::optional<base::Time> Store::InGrace() {
  std::lock_guard lock(mu);
  return inGraceLocked();
}

std::pair<bool, base::Status> Store::EndGrace() {
  std::lock_guard lock(mu);
  // Must be read before Ended is set, because afterwards inGraceLocked reports no running grace.
  bool running = inGraceLocked().has_value();
  if (!grace) return {false, {}};
  grace->Ended = true;
  return {running, saveLocked()};
}

std::optional<Grace> Store::GraceState() {
  std::lock_guard lock(mu);
  return grace;
}

// --- pending pairings ------------------------------------------------------

void Store::pruneLocked() {
  // Drops pairings that have expired or used up their wrong codes; one opened at 0 s is gone at
  // exactly 600 s. This only removes the list's reference: a Wait in progress holds its own and
  // can go on using the object.
  base::Time t = now();
  std::erase_if(pending, [&](const pendingRef& p) { return !p->expires.After(t) || p->attempts >= kMaxWrongCodes; });
}

void Store::removePendingLocked(const pendingRef& p) { std::erase(pending, p); }

base::Result<Pending> Store::Start() {
  auto token = randomString(kTokenBytes);
  if (!token) return base::Fail(token.error());
  auto code = randomCode(kCodeSymbols);
  if (!code) return base::Fail(code.error());
  std::lock_guard lock(mu);
  pruneLocked();
  auto p = std::make_shared<pendingPairing>();
  p->token = std::move(*token);
  p->code = std::move(*code);
  p->expires = now().Add(kPendingLife);
  pending.push_back(p);
  return Pending{.Token = p->token, .Code = p->code, .Expires = p->expires};
}

base::Result<Paired> Store::Claim(std::string_view tokenText, std::string_view codeText, std::string_view name,
                                  std::string_view platform) {
  std::string token = base::TrimSpace(tokenText);
  std::string code = normaliseCode(codeText);
  // With neither value there is nothing to compare, and returning here keeps an empty form from
  // counting as a wrong code.
  if (token.empty() && code.empty()) return base::Fail(std::string(kWrongCode));

  std::lock_guard lock(mu);
  pruneLocked();
  pendingRef match;
  std::string_view via;
  if (!token.empty()) {
    // Every pairing is compared, so the time taken tells nothing of where
    // a match was.
    for (const pendingRef& p : pending) {
      if (base::ConstantTimeEqual(p->token, token)) match = p;
    }
    if (!match) return base::Fail(std::string(kWrongCode));
    via = "link";
  } else {
    for (const pendingRef& p : pending) {
      if (base::ConstantTimeEqual(p->code, code)) match = p;
    }
    if (!match) {
      bool closed = false;
      // A wrong code doesn't show which pairing was meant, so it counts against each open one.
      // With counts of 4 and 1 it makes 5 and 2: the first closes and the caller is told so. The
      // increment stands left of || so that it still runs once closed is true.
      for (const pendingRef& p : pending) closed = ++p->attempts >= kMaxWrongCodes || closed;
      pruneLocked();
      return base::Fail(std::string(closed ? kTooManyWrongCodes : kWrongCode));
    }
    via = "code";
  }

  // The device is saved before the pairing is touched. If that fails, the pairing stays open and
  // can be claimed again until it expires.
  auto paired = addLocked(name, platform, via);
  if (!paired) return base::Fail(paired.error());
  // Set before the signal fires, because a woken Wait reads this field. That Wait also needs mu,
  // so it goes on only after Claim has returned.
  match->claimed = paired->device;
  match->done.Close();
  // Remembers claims for a Wait that begins after its pairing has left the pending list. A full
  // map is emptied as a whole, not by age, so such a late Wait can then get kGone.
  if (!recent || recent->size() > kMaxRecentClaims) recent.emplace();
  (*recent)[match->token] = paired->device;
  removePendingLocked(match);
  return paired;
}

std::pair<std::optional<Device>, WaitResult> Store::Wait(std::string_view token, base::Time deadline) {
  pendingRef p;
  base::Duration wait{0};
  {
    std::lock_guard lock(mu);
    for (const pendingRef& open : pending) {
      // Copying the shared pointer keeps the pairing alive after the lock is released, even if
      // Claim or a prune removes it from the list meanwhile.
      if (open->token == token) p = open;
    }
    if (!p) {
      if (recent) {
        if (auto it = recent->find(std::string(token)); it != recent->end()) return {it->second, WaitResult::kClaimed};
      }
      return {std::nullopt, WaitResult::kGone};
    }
    base::Time until = std::min(deadline, p->expires);
    // A deadline already past gives a wait of zero rather than a negative one. With the deadline
    // 30 s away and the expiry 10 s away, the wait is 10 s and ends in kGone; with the expiry 400
    // s away, it is 30 s and ends in kTimeout.
    wait = std::max(until.Sub(now()), base::Duration{0});
  }
  // Runs without mu, since Claim needs that lock to fire the signal.
  if (p->done.WaitFor(wait)) {
    std::lock_guard lock(mu);
    return {p->claimed, WaitResult::kClaimed};
  }
  std::lock_guard lock(mu);
  return {std::nullopt, now().Before(p->expires) ? WaitResult::kTimeout : WaitResult::kGone};
}

// --- devices -------------------------------------------------------------

base::Result<std::string> Store::newIDLocked() {
  // Three random bytes give about 16.7 million ids, so a clash is rare but possible; a taken id is
  // drawn again, because Revoke depends on ids being unique.
  for (;;) {
    auto id = base::RandomHexToken(3);
    if (!id) return base::Fail(id.error());
    std::string candidate = "dev_" + *id;
    bool taken = std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.ID == candidate; });
    if (!taken) return candidate;
  }
}

base::Result<Paired> Store::addLocked(std::string_view name, std::string_view platform, std::string_view via) {
  auto secret = randomString(kCredentialBytes);
  if (!secret) return base::Fail(secret.error());
  // The hash below covers the prefix too, so deviceOfLocked has to hash the whole credential as
  // presented.
  std::string credential = std::string(kCredentialPrefix) + *secret;
  auto id = newIDLocked();
  if (!id) return base::Fail(id.error());

  // Cut on a character boundary, so the name stays valid text.
  std::string shown = base::CutBytes(base::TrimSpace(name), kMaxDeviceName);
  if (shown.empty()) shown = "a device";
  base::Time t = now();
  Device d{.ID = std::move(*id),
           .Name = std::move(shown),
           .Platform = base::TrimSpace(platform),
           .Hash = hashOf(credential),
           .PairedAt = t,
           .LastSeen = t,
           .Via = std::string(via)};
  devices.push_back(d);
  // saveLocked writes what is in devices, so the new one must be added first and taken out again
  // if the write fails. Otherwise memory would hold a device whose credential nobody received.
  if (auto st = saveLocked(); !st) {
    devices.pop_back();
    return base::Fail(st.error());
  }
  return Paired{.device = std::move(d), .credential = std::move(credential)};
}

base::Result<Paired> Store::PairDirect(std::string_view name, std::string_view platform, std::string_view via) {
  std::lock_guard lock(mu);
  return addLocked(name, platform, via);
}

// Returns a pointer into devices, valid only while mu is held and the vector is unchanged. Text
// without the prefix is turned away before any hashing.
Device* Store::deviceOfLocked(std::string_view credentialText) {
  std::string credential = base::TrimSpace(credentialText);
  if (credential.size() < kCredentialPrefix.size() || !credential.starts_with(kCredentialPrefix)) return nullptr;
  std::string hash = hashOf(credential);
  Device* found = nullptr;
  for (Device& d : devices) {
    if (base::ConstantTimeEqual(d.Hash, hash)) found = &d;
  }
  return found;
}

bool Store::Holds(std::string_view credential) {
  std::lock_guard lock(mu);
  return deviceOfLocked(credential) != nullptr;
}

std::optional<Device> Store::Verify(std::string_view credentialText) {
  std::lock_guard lock(mu);
  Device* found = deviceOfLocked(credentialText);
  if (!found) return std::nullopt;
  base::Time t = now();
  found->LastSeen = t;
  dirtySeen = true;
  Device copy = *found;
  // The first Verify of a run writes at once, as lastWrite is still zero. After a write at 100 s,
  // a Verify at 130 s changes memory only and one at 161 s writes. A failed write doesn't refuse
  // the device, because only its last-seen time is at stake.
  if (lastWrite.IsZero() || t.Sub(lastWrite) > kSeenWriteEvery) (void)saveLocked();
  return copy;
}

std::vector<Device> Store::Devices() {
  std::lock_guard lock(mu);
  std::vector<Device> out = devices;
  // Sorts a copy, leaving the stored order alone; devices with equal pairing times keep that
  // order.
  std::stable_sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.PairedAt < b.PairedAt; });
  return out;
}

base::Result<Device> Store::Revoke(std::string_view idOrName) {
  std::string key = base::TrimSpace(idOrName);
  if (key.empty()) return base::Fail("which device? Give its id or name, as `pellora devices` shows them");
  std::lock_guard lock(mu);
  std::optional<std::size_t> chosen;
  int named = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].ID == key) {
      chosen = i;
      // An exact id wins over names: it replaces any name match found so far and resets the count,
      // so the ambiguity check below can't reject it.
      named = 1;
      break;
    }
    if (base::EqualFold(devices[i].Name, key)) {
      if (named++ == 0) chosen = i;
    }
  }
  if (!chosen) return base::Fail(base::Sprintf("no paired device is called %q; `pellora devices` lists them", key));
  if (named > 1) return base::Fail(base::Sprintf("%d devices are called %q; give the id instead", named, key));

  auto at = devices.begin() + static_cast<std::ptrdiff_t>(*chosen);
  Device removed = *at;
  devices.erase(at);
  if (auto st = saveLocked(); !st) {
    // The file still pairs the device, so memory must too: a revoke that
    // seemed to work in this run would come undone at the next start.
    devices.insert(devices.begin() + static_cast<std::ptrdiff_t>(*chosen), removed);
    return base::Fail(st.error());
  }
  return removed;
}

base::Status Store::Flush() {
  std::lock_guard lock(mu);
  // Only Verify leaves changes waiting on purpose, so without a new last-seen time there is
  // nothing to write.
  if (!dirtySeen) return {};
  return saveLocked();
}

}  // namespace pellora::pairing
