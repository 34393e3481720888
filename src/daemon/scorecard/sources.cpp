// What the daemon records in the scorecard: the store opened at start, the
// recorders that the briefing roads, the push sender and the session hooks
// call, and the app's own reports (`scorecard_event`). Every recorder
// writes through `scores`, which may be absent; then nothing is written.
#include <chrono>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/scorecard/scorecard.h"
#include "scorecard/scorecard.h"
#include "scorecard/summary.h"

namespace pellora::daemon {

namespace {

// A free text from outside, trimmed and cut to 80 code points.
std::string scoreText(std::string_view s) { return base::OutsideText(s, 80); }

// Uses the static Record, which takes the store as a pointer; `scores->Record` would dereference a
// null one.
void scoreRecord(const std::unique_ptr<scorecard::Store>& scores, scorecard::Event ev) {
  scorecard::Store::Record(scores.get(), std::move(ev));
}

}  // namespace

// With an empty path or a failed open, `scores` stays null and the daemon runs on without
// recording. A failure is logged, an empty path is not.
void Daemon::openScorecard() {
  if (cfg.ScorecardPath.empty()) return;
  auto opened = scorecard::Store::Open(cfg.ScorecardPath, logf);
  if (!opened) {
    logf("scorecard: not recording: %v", opened.error());
    return;
  }
  scores = std::move(*opened);
}

// Several threads may ask first at once, so `call_once` makes the state exactly one time and the
// others wait for it. The type is written `daemon::scoreState` because the member of the same name
// hides it here.
daemon::scoreState& Daemon::scoring() {
  std::call_once(scoreOnce, [this] { scoreState = std::make_unique<daemon::scoreState>(); });
  return *scoreState;
}

// For roads that report several briefings at once. Ids that are empty, unknown or already settled
// are passed over, so a repeated report adds nothing.
void Daemon::scoreBriefingsHeard(const std::vector<std::string>& ids, const std::string& via) {
  for (const auto& id : ids) {
    if (id.empty() || !scorecard::Store::IsOpen(scores.get(), id)) continue;
    scoreRecord(scores, {.Kind = "briefing_heard", .ID = id, .Via = via});
  }
}

// Keeps only the latest answer for each session. Nothing is written here: the next sweep that
// finds the wait gone uses this time to tell the app from the terminal.
void Daemon::scoreAppAnswered(const std::string& session_id) {
  auto& st = scoring();
  std::lock_guard lock(st.mu);
  st.appAnswered[session_id] = base::Time::Now();
}

// Keeps the first word only, so what the user typed after the command is not recorded: "  /compact
// now please go" becomes "/compact".
void Daemon::scoreSlashCommand(const std::string& command, bool ok) {
  auto words = base::Fields(command);
  std::string first = words.empty() ? std::string() : scoreText(words.front());
  scoreRecord(scores, {.Kind = "slash_command", .OK = ok, .Detail = first});
}

// A failed start is no session and records nothing. Via "pellora" tells these starts from those
// the hook reports.
void Daemon::scoreSessionStarted(const protocol::StartSession& req, const protocol::StartSessionStatus& status) {
  if (!status.ok) return;
  scoreRecord(scores, {.Kind = "session_started", .Via = "pellora", .Detail = scoreText(req.project)});
}

void Daemon::scoreHookSessionStart(const std::string& session_id, const std::string& project) {
  scoreRecord(scores, {.Kind = "session_started", .Session = session_id, .Via = "hook", .Detail = project});
}

// Opens the briefing in the store. It has to come before any heard or dismissed report, since
// those are dropped for an id that isn't open.
void Daemon::scoreBriefingMade(const std::string& id, const std::string& session_id) {
  scoreRecord(scores, {.Kind = "briefing_made", .ID = id, .Session = session_id});
}

// Made goes first, so that the state left for the watcher is retained, not made.
void Daemon::scoreBriefingKept(const std::string& id, const std::string& session_id, const std::string& via) {
  scoreBriefingMade(id, session_id);
  scoreBriefingRetained(id, session_id, via);
}

// Leaves the briefing open: it can still be heard, dismissed or, once it waits nowhere, reported
// lost.
void Daemon::scoreBriefingRetained(const std::string& id, const std::string& session_id, const std::string& via) {
  scoreRecord(scores, {.Kind = "briefing_retained", .ID = id, .Session = session_id, .Via = via});
}

// Without audio there is no playback to report an end, so the briefing counts as heard at once and
// no interruption is recorded. With audio it stays open until a heard or dismissed report comes.
void Daemon::scoreBriefingLive(const std::string& id, const std::string& session_id, const attendanceSummary& report,
                               bool withAudio, base::Duration length) {
  if (!withAudio) {
    scoreRecord(scores, {.Kind = "briefing_live", .ID = id, .Session = session_id});
    scoreBriefingHeard(id, session_id, "shown, no audio");
    return;
  }
  scoreRecord(scores, {.Kind = "briefing_live",
                       .ID = id,
                       .Session = session_id,
                       .Devices = report.attending,
                       .MS = std::chrono::duration_cast<std::chrono::milliseconds>(length).count()});
  // Recorded even when nobody attends, with the flag false and zero devices.
  scoreInterruption("live", id, session_id, report.attending > 0, report.attending);
}

void Daemon::scoreBriefingRestored(const std::string& id, const std::string& session_id, const std::string& via) {
  scoreRecord(scores, {.Kind = "briefing_restored", .ID = id, .Session = session_id, .Via = via});
}

void Daemon::scoreBriefingHeard(const std::string& id, const std::string& session_id, const std::string& via) {
  // A briefing counts heard once: a playback put back and played again, or
  // a second heard report, records nothing more.
  if (!scorecard::Store::IsOpen(scores.get(), id)) return;
  scoreRecord(scores, {.Kind = "briefing_heard", .ID = id, .Session = session_id, .Via = via});
}

// Whichever comes first settles a briefing: a dismissal after it was heard records nothing, nor
// does the reverse.
void Daemon::scoreBriefingDismissed(const std::string& id, const std::string& session_id, const std::string& via) {
  if (!scorecard::Store::IsOpen(scores.get(), id)) return;
  scoreRecord(scores, {.Kind = "briefing_dismissed", .ID = id, .Session = session_id, .Via = via});
}

void Daemon::scoreInterruption(const std::string& via, const std::string& id, const std::string& session_id,
                               bool attending, int devices) {
  scoreRecord(scores, {.Kind = "interruption",
                       .ID = id,
                       .Session = session_id,
                       .Via = via,
                       .Attending = attending,
                       .Devices = devices});
}

// Turns an app's report into at most one event. Each kind copies only the field that belongs to
// it, so a stray length or modality in the report never reaches the store.
void Daemon::scoreEventFromApp(const clientRef& client, const protocol::ScorecardEvent& ev) {
  // With pairing required, an unpaired peer's reports would judge the
  // system on whatever it makes up: they are not recorded.
  if (client->device.empty() && !unpairedMayAct(client->nearPeer)) return;
  // The id goes into the log lines and the device name into the event; both come from the hub's
  // record, not from the report.
  presenceRecord who = hub->presenceOf(client);
  const std::uint64_t clientID = who.id;
  const std::string device = who.presence.device;
  const std::string detail = scoreText(ev.detail);
  // Runs before the kind is looked at, so the kind is still raw text here and is trimmed for the
  // log. Both ends are allowed: 0 and 3600000 pass.
  if (ev.ms < 0 || ev.ms > kMaxAppMS) {
    logf("scorecard: client %d reported %s of %dms, out of range, ignoring", clientID, scoreText(ev.kind), ev.ms);
    return;
  }
  const std::string& kind = ev.kind;
  scorecard::Event rec{.Kind = kind, .Detail = detail, .Device = device};
  if (kind == "app_crash") {
    const base::Time now = base::Time::Now();
    base::Time at = ev.at;
    // A crash may be reported long after it happened, so the app's time is kept, unless it is
    // missing or lies ahead of the daemon's clock.
    if (at.IsZero() || at.After(now)) at = now;
    logf("scorecard: client %d reports the app crashed at %s: %s", clientID, at.Format("Jan 2 15:04:05"),
         detail.empty() ? std::string("-") : detail);
    rec.TS = at;
  } else if (kind == "interaction") {
    // Compared exactly, so "Voice" is refused. An accepted value is one of the fixed list and
    // needs no trimming.
    if (std::find(scorecard::Modalities.begin(), scorecard::Modalities.end(), ev.via) == scorecard::Modalities.end()) {
      logf("scorecard: client %d reported an interaction by %q, which is not a modality", clientID, scoreText(ev.via));
      return;
    }
    rec.Via = ev.via;
  } else if (kind == "open_to_send" || kind == "tap_to_audio") {
    // Zero is what a report without a length holds, so it is taken as not measured rather than as
    // instant.
    if (ev.ms == 0) return;
    rec.MS = ev.ms;
  } else {
    logf("scorecard: client %d sent an unknown kind %q, ignoring", clientID, scoreText(kind));
    return;
  }
  scoreRecord(scores, std::move(rec));
}

}  // namespace pellora::daemon
