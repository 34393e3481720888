// Attendance: whether the user sees a session now (the turn-end look, its
// apps' and terminal halves), the looks begun at a turn's end, and the
// mutes with their file, expiry timer and spoken words. The verdict and
// phrase functions are pure and thread-safe; turnLooks and muteState each
// guard themselves with their own lock (lock order: muteState::mu before
// the registry's; neither is held while logging or calling other features).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"
#include "json/fwd.h"
#include "protocol/presence.h"

namespace pellora::daemon {

// Go's Duration.Round(time.Second): halves away from zero.
base::Duration roundToSecond(base::Duration d);

// ----- the turn-end look

// Whether the user sees a session now, and where or why not.
struct seenVerdict {
  bool seen = false;
  std::string where;  // when seen: the phrase after "seen" in the log
  std::string why;    // when not seen
};

// One look begun at a turn's end: `v` is set before `done` is closed.
struct turnLook {
  base::Signal done;
  base::Time at;
  seenVerdict v;
};

// The looks begun at turns' ends, by "session id/turn id".
struct turnLooks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<turnLook>> looks;
  // Cancelled when the daemon stops: the watches after unseen turns end.
  base::Context stop = base::Context::Background().WithCancel();
};

// The multiplexer's capability to list the clients attached to one of its
// sessions and the pane each shows.
struct muxClient {
  std::int64_t ID = 0;
  std::string Pane;
};
class clientLister {
 public:
  virtual ~clientLister() = default;
  virtual base::Result<std::vector<muxClient>> Clients(const base::Context& ctx, const std::string& session) const = 0;
};

// Everything the terminal decision needs about one session's pane.
struct paneFacts {
  std::string session;  // the zellij session
  std::string pane;     // as zellij names it in its client list ("terminal_3")
  bool remote = false;  // the zellij session runs on a satellite host
  std::vector<protocol::ZellijClient> clients;
  std::string clientsErr;
  std::vector<protocol::ZellijProc> procs;
  std::optional<protocol::Desk> desk;  // the Mac's desk; none when no Mac was found
  std::string host;                    // the satellite whose desk that is
  std::string note;                    // why no Mac's desk was found
  std::vector<std::string> addrs;      // this machine's own addresses
};

// Ghostty's bundle identifier, as the front application reads.
inline constexpr std::string_view kGhosttyBundleID = "com.mitchellh.ghostty";

// "terminal_" and a decimal pane id; any other pane id as it is.
std::string zellijPaneName(const std::string& muxPane);
// The focus rule: its verdict and true when it decides, else false.
std::pair<seenVerdict, bool> focusVerdict(const paneFacts& f);
// The twelve rules, in order.
seenVerdict decideTerminal(const paneFacts& f);
// The Mac terminal a zellij client is shown in, with the link's
// description; or an empty terminal and the reason it is not linked.
struct macLink {
  std::string tty;
  std::string description;
  std::string reason;
};
macLink macTerminalOf(const protocol::ZellijProc& p, const paneFacts& f);
// "an unknown time" for a negative count; else whole seconds as a duration.
std::string idleText(double seconds);
// An address in one form for comparing: zone dropped, an IPv4-mapped IPv6
// address as its IPv4 form, IPv6 in its standard text; other text as it is.
std::string normalAddr(std::string_view addr);

// ----- mutes

// One mute, and one element of mutes.json.
struct muteRecord {
  std::string Project;
  std::string Name;
  std::int64_t Ordinal = 0;
  std::vector<std::string> SessionIDs;  // oldest first, at most 8
  base::Time Until;                     // zero: until lifted
  bool Everything = false;
  base::Time Since;
  std::string Via;

  bool inForce(const base::Time& now) const { return Until.IsZero() || now.Before(Until); }
  bool covers(const std::string& id) const;
};
void to_json(json::Value& j, const muteRecord& v);
void from_json(json::Reader& r, muteRecord& v);

// The daemon's mutes. Every field is guarded by `mu`, the file too.
struct muteState {
  std::mutex mu;
  bool loaded = false;
  std::vector<std::shared_ptr<muteRecord>> recs;  // in the order they were made
  std::optional<base::Timer> timer;               // fires at the earliest end
  bool stopped = false;                           // shut-down: no timer is armed
  // The clock; tests set it before the first use.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
};

// The end of an app's choice: "hour" now + 1 h, "morning" the next 08:00,
// anything else none (the zero time).
base::Time muteUntil(std::string_view choice, const base::Time& now);
// The next 08:00 after `now`, on now's clock.
base::Time nextMorning(const base::Time& now);
bool sameDay(const base::Time& a, const base::Time& b);
// "9:00 am", "9:00 am tomorrow", "9:00 am Mar 5" as seen from `now`.
std::string muteClock(const base::Time& t, const base::Time& now);
// "until " + muteClock of the end, or "until unmuted".
std::string muteEndPhrase(const muteRecord& r, const base::Time& now);
// How long the mute still runs, as spoken: "for another minute", "until
// tomorrow morning", "until you unmute it".
std::string muteLeft(const muteRecord& r, const base::Time& now);
// A mute's `via` as kept: trimmed, without control characters, at most 80
// code points.
std::string cleanVia(std::string_view via);

// ----- the spoken mute commands

// The utterance normalised for the mute grammar, and whether it is usable.
std::pair<std::string, bool> muteWords(std::string_view text);
// The target's key: noise trimmed, number words after the first as digits,
// letters and digits only ("the sorrelby two session" -> "sorrelby2").
std::string muteKey(std::string_view target);
// 1 to 20, the tens to 90, "a"/"an" as 1, decimal digits; else 0.
int wordNumber(std::string_view word);
bool nameMatches(std::string_view key, std::string_view name);
// Letters a to z and digits only.
std::string alnum(std::string_view text);

}  // namespace pellora::daemon
