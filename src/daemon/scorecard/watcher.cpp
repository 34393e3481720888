// The scorecard watcher: one daemon task that times how long sessions wait
// on the user (every 5 s), finds briefings that were lost (every 5 min) and
// speaks the weekly card on Sunday evenings; and POST /scorecard/say, which
// speaks the same card on request. The watcher's events carry the time of
// the tick that found them.
#include <chrono>

#include "backlog/store.h"
#include "base/strings.h"
#include "base/timer.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/scorecard/scorecard.h"
#include "daemon/turn/backlog.h"
#include "json/record.h"
#include "net/server.h"
#include "scorecard/scorecard.h"
#include "scorecard/summary.h"
#include "voice/queue.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kScoreWeek = std::chrono::hours(7 * 24);
// Six days, not seven, so the card doesn't slip later each week. Spoken on Sunday at 19:05, it may
// come again from 18:00 the next Sunday, 6 days and 22:55 hours later.
constexpr base::Duration kWeeklyAgain = std::chrono::hours(6 * 24);
// How long an answer from the app is remembered for a session that has no wait being timed.
constexpr base::Duration kAnswerKept = std::chrono::hours(1);

// Whether a wait has shown the user something to answer.
bool realWait(const protocol::Waiting& w) { return !w.tool.empty() || w.prompt.has_value() || w.question.has_value(); }

// The reply to a request to speak the card: the text, and the id `sayAsPellora` gave it.
struct scorecardSaid {
  std::string said;
  std::string utterance_id;
};
void to_json(json::Value& j, const scorecardSaid& v) {
  json::Writer w(j);
  w.Always("said", v.said);
  w.Always("utterance_id", v.utterance_id);
}

}  // namespace

// The sweep's ticker alone wakes the loop. The slower one is only looked at then, so its jobs may
// start up to one sweep late, and everything here runs one after the other.
void Daemon::watchScorecard(const base::Context& done) {
  if (!scores) return;
  base::Ticker sweep(kNeedsYouSweep);
  base::Ticker check(kScorecardCheck);
  // Both tickers hold one tick: a tick due while a job runs is dropped.
  while (sweep.C().Receive(done)) {
    if (check.C().TryReceive()) {
      const base::Time now = base::Time::Now();
      reconcileBriefings(now);
      maybeSpeakWeekly(now);
    }
    sweepNeedsYou(base::Time::Now());
  }
}

// Compares the registry with the waits kept from the last sweep. Ended waits are resolved before
// new ones are raised, so a wait replaced between two sweeps gives both events in one pass.
void Daemon::sweepNeedsYou(base::Time now) {
  std::map<std::string, protocol::Waiting> waiting;
  // The registry is read before `st.mu` is taken, as the lock order asks.
  for (auto& s : reg->All()) {
    if (!s.Waiting.kind.empty()) waiting.emplace(s.SessionID, std::move(s.Waiting));
  }
  auto& st = scoring();
  std::lock_guard lock(st.mu);
  // Waits found at the first sweep began at an unknown distance from now, so they are kept only to
  // be recognised and never timed.
  if (!st.primed) {
    st.primed = true;
    for (const auto& [id, w] : waiting) st.waits[id] = scoreWait{w.since, now, w.kind, w.tool, realWait(w), true};
    return;
  }
  for (auto it = st.waits.begin(); it != st.waits.end();) {
    auto current = waiting.find(it->first);
    // The same `since` means the same wait, even if its tool or prompt has changed.
    if (current != waiting.end() && current->second.since == it->second.since) {
      // Once real, a wait stays real, even if a later sweep no longer sees the tool or the
      // question.
      if (!it->second.real) it->second.real = realWait(current->second);
      ++it;
      continue;
    }
    const std::string session = it->first;
    const scoreWait ended = it->second;
    // Erased before the raising loop below, which skips sessions that still have an entry.
    it = st.waits.erase(it);
    if (ended.primed) continue;
    auto answered = st.appAnswered.find(session);
    // An answer counts only from the raise on; an earlier one belonged to a previous wait. Raised
    // at 10:00:05, an answer at 10:00:02 gives "terminal" and one at 10:00:20 gives "app".
    const bool inApp = answered != st.appAnswered.end() && !answered->second.Before(ended.raised);
    scorecard::Store::Record(scores.get(),
                             {.TS = now,
                              .Kind = "needs_you_resolved",
                              .Session = session,
                              .Via = inApp ? "app" : "terminal",
                              .MS = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(ended.raised)).count(),
                              .Real = ended.real,
                              .Detail = ended.kind + " " + ended.tool});
  }
  for (const auto& [id, w] : waiting) {
    if (st.waits.count(id)) continue;
    st.waits[id] = scoreWait{w.since, now, w.kind, w.tool, realWait(w), false};
    scorecard::Store::Record(scores.get(), {.TS = now, .Kind = "needs_you_raised", .Session = id, .Detail = w.kind + " " + w.tool});
  }
  // An answer is kept past the hour while its session has a wait being timed, because the resolve
  // still has to look it up.
  std::erase_if(st.appAnswered, [&](const auto& entry) {
    return now.Sub(entry.second) > kAnswerKept && !st.waits.count(entry.first);
  });
}

// Returns how many briefings it reported lost. Recording the loss settles the briefing, so the
// next check doesn't report it again.
int Daemon::reconcileBriefings(base::Time now) {
  if (!scores) return 0;
  int lost = 0;
  for (const auto& b : scores->Unsettled()) {
    // Counted from the last change, not from when it was made, so a retained or restored briefing
    // gets the full 15 minutes anew.
    if (now.Sub(b.Last) < kBriefingLostAfter) continue;
    if (briefingWaiting(b.ID)) continue;
    std::string name = b.Session.empty() ? std::string("-") : b.Session;
    if (auto s = b.Session.empty() ? std::nullopt : reg->Get(b.Session); s && !s->Identity.name.empty()) {
      name = s->Identity.name;
    }
    // "briefing_retained" becomes "retained", for the log line and for the event's "last
    // retained".
    const std::string state = base::TrimPrefix(b.State, "briefing_");
    const base::Duration ago = std::chrono::round<std::chrono::seconds>(now.Sub(b.Last));
    logf("BRIEFING LOST: %s from %s, made %s, last %s %s ago, was neither heard nor is it waiting anywhere", b.ID, name,
         b.Made.Local().Format("Jan 2 15:04:05"), state, ago);
    scores->Record({.TS = now, .Kind = "briefing_lost", .ID = b.ID, .Session = b.Session, .Detail = "last " + state});
    ++lost;
  }
  return lost;
}

// Looks in the backlog, at the live briefings and at the items in flight. A new place to hold
// briefings has to be added here, or those kept in it will be reported lost.
bool Daemon::briefingWaiting(const std::string& id) {
  if (backlog) {
    for (const auto& item : backlog->Items()) {
      if (item.id == id) return true;
    }
  }
  if (isLiveBriefing(id)) return true;
  std::lock_guard lock(mu);
  for (const auto& [queueID, flight] : kept->inFlight) {
    if (flight->item && flight->item->id == id) return true;
  }
  return false;
}

// Returns true only if the card was queued and recorded. On any other way out nothing is recorded,
// so the next check tries again until the window closes at 22:00.
bool Daemon::maybeSpeakWeekly(base::Time now) {
  if (!scores) return false;
  if (now.Weekday() != 0 || now.Hour() < 18 || now.Hour() >= 22) return false;
  if (!scores->LastOf("scorecard_spoken", now.Add(-kWeeklyAgain)).IsZero()) return false;
  if (std::string busy = weeklyBusy(); !busy.empty()) {
    auto& st = scoring();
    std::lock_guard lock(st.mu);
    // Logs only when the reason differs from the last one, since the same check comes round every
    // five minutes.
    if (busy != st.weeklyBusy) logf("scorecard: weekly scorecard waits, %s", busy);
    st.weeklyBusy = busy;
    return false;
  }
  const std::string text = weeklyText(now);
  logf("scorecard: saying the weekly scorecard: %s", text);
  if (sayAsPellora(text).empty()) return false;
  scores->Record({.TS = now, .Kind = "scorecard_spoken", .Detail = text});
  return true;
}

std::string Daemon::weeklyBusy() {
  if (!hub || hub->attendance().attending == 0) return "nobody is attending";
  if (queue && (!queue->Speaking().empty() || queue->Depth() > 0)) return "something is being said";
  for (const auto& s : liveSessions()) {
    if (!s.Waiting.kind.empty()) return "a session is waiting on him";
  }
  return "";
}

// Compares the last seven days with the seven before, both from one read. If the read fails, both
// summaries are made from no events and the card is still spoken.
std::string Daemon::weeklyText(base::Time now) {
  const base::Time weekAgo = now.Add(-kScoreWeek), twoWeeksAgo = weekAgo.Add(-kScoreWeek);
  std::vector<scorecard::Event> events;
  if (auto read = scorecard::Read(scorecard::Store::Path(scores.get()), twoWeeksAgo); read) {
    events = std::move(*read);
  } else {
    logf("scorecard: reading for the weekly scorecard: %v", read.error());
  }
  return scorecard::Spoken(scorecard::Summarize(events, weekAgo, now), scorecard::Summarize(events, twoWeeksAgo, weekAgo));
}

// Speaks at any hour, busy or not. It records no `scorecard_spoken`, so a card on request doesn't
// hold back the Sunday one.
void Daemon::handleScorecardSay(net::ResponseWriter& w, net::ServerRequest&) {
  if (!scores || scores->Path().empty()) {
    net::HttpError(w, "the scorecard is not being recorded", 503);
    return;
  }
  const std::string text = weeklyText(base::Time::Now());
  const std::string id = sayAsPellora(text);
  if (id.empty()) {
    net::HttpError(w, "could not queue it to be said", 500);
    return;
  }
  logf("scorecard: saying the scorecard on request: %s", text);
  writeJSON(w, json::Encode(scorecardSaid{text, id}));
}

}  // namespace pellora::daemon
