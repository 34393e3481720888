// The Live Activity card keeper: one pass at a time computes the card,
// decides which start, update and end pushes it needs, sends them through
// the card pusher, brings the badge up to date, saves what lasts and arms a
// wake for the next moment something is due. Passes come from change
// notices (after a merge window), a regular sweep and the keeper's own wake.
#include "daemon/phone/card.h"

#include <algorithm>

#include "backlog/store.h"
#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/phone/push.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kBatchLimit = base::seconds(15);
constexpr base::Duration kStaleAfter = base::seconds(3600);
// A card is refreshed 45 minutes after the last push even when nothing changed, which leaves 15
// minutes before the stale date set by that push is reached.
constexpr base::Duration kRefreshAfter = base::seconds(2700);
constexpr base::Duration kUrgentSpacing = base::seconds(60);
constexpr base::Duration kMaxBackoff = base::seconds(900);
constexpr base::Duration kMaxReplaceWait = base::seconds(600);
// Makes the wake fire just after the due moment, so that the "at least this long" tests in decide
// already hold on that pass.
constexpr base::Duration kWakeSlack = base::milliseconds(50);
// How many ended card ids are remembered, so that a late token for one of them does not register
// it again.
constexpr std::size_t kEndedKept = 64;

std::string orDashID(const std::string& s) { return s.empty() ? "-" : shortToken(s); }
std::int64_t secondsOf(base::Time t) { return t.IsZero() ? 0 : t.Unix(); }

// The fields whose change is worth a push. updateSends pairs rows by session_id before asking, so
// a mere change of row order does not count.
bool sameRow(const protocol::CardRow& a, const protocol::CardRow& b) {
  return a.session_id == b.session_id && a.project == b.project && a.name == b.name && a.colour == b.colour &&
         a.shape_id == b.shape_id && a.state == b.state && a.owed == b.owed;
}

std::set<std::string> blockedOf(const protocol::CardState& card) {
  std::set<std::string> ids;
  for (const auto& r : card.rows)
    if (r.state == "blocked") ids.insert(r.session_id);
  return ids;
}

// One planned push of the whole card.
cardSend planned(const std::string& event, const std::string& id, const std::string& token,
                 const protocol::CardState& card, base::Time at, int priority) {
  cardSend s;
  s.activityID = id;
  s.token = token;
  s.push.Event = event;
  s.push.State = card;
  s.push.Timestamp = at;
  s.push.Priority = priority;
  // An end push carries no stale date; endSends gives it a dismissal date and an expiration
  // instead.
  if (event != "end") s.push.StaleDate = at.Add(kStaleAfter);
  return s;
}

}  // namespace

cardKeeper::cardKeeper(Daemon& daemon)
    : d(daemon),
      now([] { return base::Time::Now(); }),
      mergeWindow(base::seconds(3)),
      replaceAfter(base::seconds(27000)),
      endAfter(base::seconds(1800)),
      sweep(base::seconds(30)) {
  const config::Resolved& cfg = d.cfg;
  if (cfg.CardMergeWindow > base::Duration::zero()) mergeWindow = cfg.CardMergeWindow;
  if (cfg.CardReplaceAfter > base::Duration::zero()) replaceAfter = cfg.CardReplaceAfter;
  if (cfg.CardEndAfter > base::Duration::zero()) endAfter = cfg.CardEndAfter;
  if (cfg.CardSweepInterval > base::Duration::zero()) sweep = cfg.CardSweepInterval;
  // Starts the endAfter count at construction. Left at the zero time, it would make a card already
  // known at the first pass look idle for ages, and an empty roster would end it at once.
  lastLiveAt = now();
}

// How long a replacement card may take to report in: twenty sweeps, at most ten minutes. A 5
// second sweep gives 100 seconds, the default 30 seconds gives exactly 600, and longer sweeps are
// capped.
base::Duration cardKeeper::replaceWait() const { return std::min<base::Duration>(sweep * 20, kMaxReplaceWait); }

// The first notice arms the timer and later ones within the window are absorbed without extending
// it, so a steady stream of changes cannot put a pass off. The timer holds a weak pointer and does
// not keep the keeper alive.
void cardKeeper::changed() {
  std::lock_guard lock(mu);
  if (stopped || mergeTimer) return;
  mergeTimer = base::AfterFunc(mergeWindow, [self = weak_from_this()] {
    auto k = self.lock();
    if (!k) return;
    {
      // Cleared before the pass begins, so a change that arrives while the pass is computing arms
      // a new window and is not lost.
      std::lock_guard inner(k->mu);
      k->mergeTimer.reset();
    }
    k->evaluate();
  });
}

// Does not wait for a pass already under way. Such a pass runs to its end, but scheduleWake sees
// `stopped` and arms nothing more.
void cardKeeper::stop() {
  std::lock_guard lock(mu);
  stopped = true;
  if (mergeTimer) mergeTimer->Stop();
  if (wakeTimer) wakeTimer->Stop();
  mergeTimer.reset();
  wakeTimer.reset();
}

// Taking evalMu waits for the pass under way. `stopped` is set first, so a pass still queued on
// that mutex returns without touching the daemon.
void cardKeeper::shutDown() {
  stop();
  std::lock_guard pass(evalMu);
}

// Works from the daemon's data and no keeper field, so evaluate and cardSnapshot both call it
// without holding `mu`. In conversation mode the backlog is left out. The second value is the next
// moment to look again, which scheduleWake takes.
std::pair<protocol::CardState, base::Time> cardKeeper::computeCard(base::Time at) {
  std::vector<protocol::BacklogItem> items;
  if (d.backlog && !d.conversationModeValue().value_or(false)) items = d.backlog->Items();
  auto sessions = d.cardSessions();
  auto [shownSessions, shownItems] = d.cardInputs(std::move(sessions), std::move(items));
  return computeCardState(shownSessions, shownItems, at);
}

// evalMu lets one pass run at a time, while `mu` is held just for the short steps on the keeper's
// fields. Token and ended messages can therefore get in while pushes are on their way, and what
// decide saw may have changed by the time send records the results.
void cardKeeper::evaluate() {
  std::lock_guard pass(evalMu);
  base::Time at;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    at = now();
  }
  auto [card, next] = computeCard(at);
  auto pusher = d.cardPusher();
  bool ready = pusher != nullptr;
  bool changedFlag = false;
  std::vector<cardSend> sends;
  {
    std::lock_guard lock(mu);
    sends = decide(card, at, ready, changedFlag);
  }
  // send stands on the left of the || on purpose: the other way round, a change already noted by
  // decide would skip the pushes.
  if (!sends.empty() && pusher) changedFlag = send(*pusher, sends, at, card) || changedFlag;
  // Runs even without a card pusher or any card push, since the badge has its own pusher and
  // device tokens.
  d.syncBadge(card);
  {
    std::lock_guard lock(mu);
    scheduleWake(next, at, ready);
  }
  if (changedFlag)
    if (auto st = d.saveDevices(); !st) d.logf("card: saving devices: %v", st.error());
}

// A start that no device has reported back yet ages like a known card. The default of 27000
// seconds is seven and a half hours, which leaves half an hour before the eight at which iOS ends
// a Live Activity.
bool cardKeeper::replaceDue(base::Time at) {
  if (!pendingStartAt.IsZero() && at.Sub(pendingStartAt) >= replaceAfter) return true;
  return std::any_of(activities.begin(), activities.end(),
                     [&](const auto& a) { return at.Sub(a.second.startedAt) >= replaceAfter; });
}

// Plans one start per push-to-start token. The activity id stays empty because the app reports it
// later, through handleCardToken. Without tokens it plans nothing and logs that once, until a new
// start token clears the flag.
std::vector<cardSend> cardKeeper::startSends(const protocol::CardState& card, base::Time at, bool replacement) {
  std::vector<cardSend> out;
  if (startTokens.empty()) {
    if (!noStartLogged) {
      d.logf(
          "card: something is live but the app has not registered a push-to-start token, so no card can be started "
          "until it does");
      noStartLogged = true;
    }
    return out;
  }
  auto [title, body] = cardAlert(card);
  for (const auto& token : startTokens) {
    cardSend s = planned("start", "", token, card, at, 10);
    s.replacement = replacement;
    s.push.Attributes.started_at = at.Unix();
    s.push.AlertTitle = title;
    s.push.AlertBody = body;
    out.push_back(std::move(s));
  }
  return out;
}

// A card gets an update for one of three reasons: the content differs from what was last pushed,
// the last push is old enough for a refresh, or that activity has not had its first push. The last
// concerns that activity alone, so a newly registered card is filled without pushing to the
// others.
std::vector<cardSend> cardKeeper::updateSends(const protocol::CardState& card, base::Time at) {
  bool changedCard = !lastPushed || lastPushed->owed != card.owed || lastPushed->more != card.more ||
                     lastPushed->rows.size() != card.rows.size();
  if (!changedCard) {
    for (const auto& r : card.rows) {
      auto it = std::find_if(lastPushed->rows.begin(), lastPushed->rows.end(),
                             [&](const protocol::CardRow& p) { return p.session_id == r.session_id; });
      if (it == lastPushed->rows.end() || !sameRow(*it, r)) {
        changedCard = true;
        break;
      }
    }
  }
  bool stale = !lastPushAt.IsZero() && at.Sub(lastPushAt) >= kRefreshAfter;
  int priority = 5;
  // Refreshes and first pushes of unchanged content stay at 5. A change goes at 10 when cardUrgent
  // says so or when the last push at 10 is at least a minute old; an ordinary change 20 seconds
  // after one goes at 5.
  if (changedCard && lastPushed) {
    if (cardUrgent(&*lastPushed, card) || at.Sub(lastUrgentAt) >= kUrgentSpacing) priority = 10;
  }
  std::vector<cardSend> out;
  for (const auto& [id, a] : activities) {
    if (!changedCard && !stale && !a.needsSync) continue;
    out.push_back(planned("update", id, a.token, card, at, priority));
  }
  return out;
}

// The end pushes are planned here; a card leaves the keeper only when its
// end is delivered (or its token is gone), so a failed end goes again.
std::vector<cardSend> cardKeeper::endSends(const protocol::CardState& card, base::Time at, int priority,
                                           const std::set<std::string>* keep) {
  std::vector<cardSend> out;
  for (const auto& [id, a] : activities) {
    // A null `keep` ends every known card.
    if (keep && keep->contains(id)) continue;
    cardSend s = planned("end", id, a.token, card, at, priority);
    // A dismissal date that is already reached takes the card off the screen at once instead of
    // leaving it there in its ended state.
    s.push.DismissalDate = at;
    s.push.Expiration = at.Add(kStaleAfter);
    out.push_back(std::move(s));
  }
  return out;
}

// Ending the same id again renews its time. The 65th id pushes out the one that ended longest ago.
// An end report may come without an id, which is not worth remembering.
void cardKeeper::rememberEnded(const std::string& id, base::Time at) {
  if (id.empty()) return;
  ended[id] = at;
  while (ended.size() > kEndedKept) {
    auto oldest = std::min_element(ended.begin(), ended.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    ended.erase(oldest);
  }
}

// Plans the pushes of one pass and sends nothing; the caller holds `mu`. The dismissal is settled
// first, then the reasons to stay silent (no pusher, waiting after a failure), then starting,
// ending, replacing, updating and thinning out cards. `changedOut` is set when something that must
// be saved has changed.
std::vector<cardSend> cardKeeper::decide(const protocol::CardState& card, base::Time at, bool pusherReady,
                                         bool& changedOut) {
  // Noted ahead of the early returns, because handleCardEnded measures a dismissal against it and
  // scheduleWake looks at whether it is empty.
  lastComputed = card;
  if (!card.rows.empty()) lastLiveAt = at;
  std::set<std::string> blockedNow = blockedOf(card);
  if (dismissed) {
    bool newlyBlocked = std::any_of(blockedNow.begin(), blockedNow.end(),
                                    [&](const std::string& id) { return !dismissed->blocked.contains(id); });
    if (card.owed > dismissed->owedFloor || newlyBlocked) {
      d.logf("card: something new since it was dismissed, it may come back");
      dismissed.reset();
      changedOut = true;
    } else {
      // The floor follows the count down, so that a later rise counts as new. Dismissed at 3 owed,
      // a fall to 1 lowers the floor to 1, and 2 then brings the card back. Sessions no longer
      // blocked are forgotten for the same reason: blocked again, they are news.
      if (card.owed < dismissed->owedFloor) {
        dismissed->owedFloor = card.owed;
        changedOut = true;
      }
      for (auto it = dismissed->blocked.begin(); it != dismissed->blocked.end();) {
        if (!blockedNow.contains(*it)) {
          it = dismissed->blocked.erase(it);
          changedOut = true;
        } else {
          ++it;
        }
      }
    }
  }
  // A start that was sent but not yet reported counts as a card; otherwise each pass until the app
  // answers would start another one.
  bool present = !activities.empty() || !pendingStartAt.IsZero();
  std::vector<cardSend> out;
  if (!pusherReady) {
    if (!noPusherLogged && (present || !startTokens.empty())) {
      d.logf("card: no APNs pusher configured, card pushes are skipped (the roster and /card still run; said once)");
      noPusherLogged = true;
    }
    return out;
  }
  // After a failure everything waits, ends included. The dismissal state above is still kept up to
  // date meanwhile.
  if (!retryAt.IsZero() && at.Before(retryAt)) return out;
  if (!present) {
    if (!card.rows.empty() && !dismissed) out = startSends(card, at, false);
    return out;
  }
  // There is no known card to update or end here, and going on could send a replacement start for
  // a card the user has dismissed.
  if (dismissed && activities.empty()) return out;
  if (card.rows.empty() && at.Sub(lastLiveAt) >= endAfter) {
    d.logf("card: nothing live for %s, ending it", base::FormatDuration(endAfter));
    out = endSends(card, at, 5, nullptr);
    pendingStartAt = {};
    replaceSentAt = {};
    replacing.clear();
    changedOut = true;
    return out;
  }
  if (!replaceSentAt.IsZero()) {
    // `replacing` holds the ids known when the replacement was sent, so any other id must be the
    // new card reporting in.
    bool reported = std::any_of(activities.begin(), activities.end(),
                                [&](const auto& a) { return !replacing.contains(a.first); });
    if (reported || at.Sub(replaceSentAt) >= replaceWait()) {
      if (reported) {
        d.logf("card: the replacement has reported in, ending the card it replaces");
      } else {
        d.logf("card: the replacement has not reported in after %s, ending the old card anyway",
               base::FormatDuration(replaceWait()));
      }
      // When the wait ran out with nothing reported, this set stays empty and all known cards are
      // ended.
      std::set<std::string> keep;
      for (const auto& [id, a] : activities)
        if (!replacing.contains(id)) keep.insert(id);
      auto ends = endSends(card, at, 5, &keep);
      out.insert(out.end(), ends.begin(), ends.end());
      replaceSentAt = {};
      replacing.clear();
      changedOut = true;
    }
  }
  // Not entered while an earlier replacement is still awaited, so a second one is not sent on top
  // of it. The old cards get their updates in the same pass and stay current until the new one
  // takes over. Without a start token the updates still go out and the replacement is tried again
  // on a later pass.
  if (replaceSentAt.IsZero() && replaceDue(at)) {
    auto starts = startSends(card, at, true);
    auto updates = updateSends(card, at);
    if (!starts.empty()) {
      d.logf("card: replacing it before iOS's limit");
      out.insert(out.end(), starts.begin(), starts.end());
      changedOut = true;
    }
    out.insert(out.end(), updates.begin(), updates.end());
    return out;
  }
  auto updates = updateSends(card, at);
  out.insert(out.end(), updates.begin(), updates.end());
  bool allSynced = std::none_of(activities.begin(), activities.end(), [](const auto& a) { return a.second.needsSync; });
  // Several cards are cut down to the newest, but not before all have had a push: the survivor
  // might otherwise still show nothing current. needsSync is cleared in send, so the ends follow
  // one pass after the first update.
  if (activities.size() >= 2 && allSynced && replaceSentAt.IsZero()) {
    auto newest = std::max_element(activities.begin(), activities.end(), [](const auto& a, const auto& b) {
      return a.second.startedAt < b.second.startedAt;
    });
    std::set<std::string> keep{newest->first};
    d.logf("card: %d cards registered, ending all but the newest", activities.size());
    auto ends = endSends(card, at, 5, &keep);
    out.insert(out.end(), ends.begin(), ends.end());
    changedOut = true;
  }
  return out;
}

bool cardKeeper::send(push::CardPusher& pusher, const std::vector<cardSend>& sends, base::Time at,
                      const protocol::CardState& card) {
  auto batch = d.runningContext().WithTimeout(kBatchLimit);
  // The pushes go side by side under the batch's one deadline, so a slow
  // device does not cost the later ones their start, update or end.
  std::vector<base::Status> statuses(sends.size());
  {
    // Each task writes its own slot of `statuses`, which is sized beforehand and read after Wait,
    // so no lock is needed.
    base::TaskGroup pushes;
    for (std::size_t i = 0; i < sends.size(); ++i) {
      auto one = [&, i] { statuses[i] = pusher.SendCard(batch, sends[i].token, sends[i].push); };
      // When the group takes no task, the push is made right here, so its slot is filled either
      // way.
      if (!pushes.Go(one)) one();
    }
    pushes.Wait();
  }
  bool changedFlag = false, failed = false, started = false, replaced = false, pushed = false, urgent = false;
  std::vector<std::string> results;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const cardSend& s = sends[i];
    const base::Status& st = statuses[i];
    bool invalid = !st && push::IsInvalidToken(st.error());
    std::string result = st ? "ok" : invalid ? "invalid token, removed" : st.error().Message();
    d.logf("card: push event=%s activity=%s token=%s priority=%d rows=%d owed=%d result=%s", s.push.Event,
           orDashID(s.activityID), shortToken(s.token), s.push.Priority, s.push.State.rows.size(), s.push.State.owed,
           result);
    results.push_back(s.push.Event + " " + result);
    std::lock_guard lock(mu);
    if (invalid) {
      if (s.push.Event == "start") {
        startTokens.erase(s.token);
      } else {
        // A token reported as invalid means the card can no longer be reached, so it is treated as
        // ended. It is not counted as a failure and causes no backoff.
        activities.erase(s.activityID);
        rememberEnded(s.activityID, at);
      }
      changedFlag = true;
    } else if (!st) {
      failed = true;
    } else {
      if (s.push.Priority == 10) urgent = true;
      if (s.push.Event == "start") {
        started = true;
        if (s.replacement) replaced = true;
      } else if (s.push.Event == "update") {
        // Looked up again by id, because an ended message may have removed the activity while the
        // push was on its way.
        if (auto it = activities.find(s.activityID); it != activities.end()) it->second.needsSync = false;
        pushed = true;
      } else {
        activities.erase(s.activityID);
        rememberEnded(s.activityID, at);
        changedFlag = true;
      }
    }
  }
  batch.Cancel();
  bool again = false;
  {
    std::lock_guard lock(mu);
    if (started) {
      pendingStartAt = at;
      changedFlag = true;
    }
    if (replaced) {
      replaceSentAt = at;
      // From here on decide takes an id outside this set as the sign that the replacement has
      // arrived.
      replacing.clear();
      for (const auto& [id, a] : activities) replacing.insert(id);
    }
    if (started || pushed) {
      lastPushed = card;
      lastPushAt = at;
    }
    if (urgent) lastUrgentAt = at;
    // One failed push makes the whole batch count as a single failure. With a 30 second sweep the
    // waits are 30, 60, 120, 240 and 480 seconds; the sixth would be 960 and is capped at 900. A
    // batch without failures resets the count.
    if (failed) {
      ++failures;
      base::Duration backoff = sweep;
      for (int i = 1; i < failures && backoff < kMaxBackoff; ++i) backoff *= 2;
      backoff = std::min(backoff, kMaxBackoff);
      retryAt = at.Add(backoff);
      d.logf("card: push failed (%d in a row), next attempt in %s", failures, base::FormatDuration(backoff));
    } else if (failures > 0 || !retryAt.IsZero()) {
      failures = 0;
      retryAt = {};
    }
    lastResult = base::Join(results, "; ");
    bool allSynced =
        std::none_of(activities.begin(), activities.end(), [](const auto& a) { return a.second.needsSync; });
    // This batch may have given the last card its first push, which makes the surplus cards ready
    // to be ended. One more pass is asked for instead of waiting for the sweep.
    again = activities.size() >= 2 && allSynced && replaceSentAt.IsZero() && !failed;
  }
  if (again) (void)d.background->Go([self = weak_from_this()] {
      // changed only arms the merge timer. Calling evaluate from here would wait on evalMu, which
      // the current pass still holds.
      if (auto k = self.lock()) k->changed();
    });
  return changedFlag;
}

// Picks the earliest moment at which a pass has something to do and replaces the earlier wake with
// it, so at most one is armed. The caller holds `mu`.
void cardKeeper::scheduleWake(base::Time next, base::Time at, bool pusherReady) {
  base::Time floor = at.Add(sweep);
  if (retryAt.After(floor)) floor = retryAt;
  base::Time wake;
  // A moment already past is put off to the floor, one sweep ahead or the retry time if that is
  // later; waking at once would loop for as long as its cause remains. With a 30 second sweep,
  // something due 10 seconds ago wakes in 30 seconds, and something due in 10 wakes in 10.
  auto consider = [&](base::Time t) {
    if (t.IsZero()) return;
    wake = earliest(wake, t.After(at) ? t : floor);
  };
  consider(next);
  // These deadlines all lead to pushes, so they count only with a card and a pusher. `next` was
  // considered without that condition because the badge follows the card's rows too.
  if ((!activities.empty() || !pendingStartAt.IsZero()) && pusherReady) {
    if (!pendingStartAt.IsZero()) consider(pendingStartAt.Add(replaceAfter));
    for (const auto& [id, a] : activities) consider(a.startedAt.Add(replaceAfter));
    if (lastComputed && lastComputed->rows.empty()) consider(lastLiveAt.Add(endAfter));
    if (!lastPushAt.IsZero()) consider(lastPushAt.Add(kRefreshAfter));
    if (!replaceSentAt.IsZero()) consider(replaceSentAt.Add(replaceWait()));
  }
  if (pusherReady && !retryAt.IsZero()) consider(retryAt);
  if (wakeTimer) wakeTimer->Stop();
  wakeTimer.reset();
  wakeAt = wake;
  if (!wake.IsZero() && !stopped) wakeTimer = base::AfterFunc(wake.Sub(at) + kWakeSlack, [self = weak_from_this()] {
      if (auto k = self.lock()) k->evaluate();
    });
}

// ---- the daemon's side

cardKeeper& Daemon::cards() {
  // Made on first use, from whichever thread comes first. It has to be owned by a shared_ptr,
  // since the keeper's timers reach it through weak_from_this.
  std::call_once(cardOnce, [this] {
    card = std::make_shared<cardKeeper>(*this);
    cardMade.store(true, std::memory_order_release);
  });
  return *card;
}

void Daemon::cardChanged() { cards().changed(); }

// Blocks until the context is done. The notice at the start brings the first pass after the merge
// window instead of a full sweep later, and stop then disarms both timers.
void Daemon::runCard(const base::Context& ctx) {
  cardKeeper& k = cards();
  cardChanged();
  base::Ticker ticker(k.sweep);
  while (ticker.C().Receive(ctx)) k.evaluate();
  k.stop();
  ticker.Stop();
}

std::vector<registry::Session> Daemon::cardSessions() {
  if (!reg || !isLiveProcess) return {};
  auto live = reg->LiveBy([this](const registry::Session& s) { return sessionAlive(s); });
  std::erase_if(live, [](const registry::Session& s) { return s.Nested || !shown(s); });
  return live;
}

// Hands out shared ownership, so a pass keeps its pusher alive even if SetCardPusher swaps it
// meanwhile.
std::shared_ptr<push::CardPusher> Daemon::cardPusher() {
  std::lock_guard lock(pushes->mu);
  return pushes->cardPush;
}

void Daemon::SetCardPusher(std::shared_ptr<push::CardPusher> p) {
  std::lock_guard lock(pushes->mu);
  pushes->cardPush = std::move(p);
}

void Daemon::SetCardClock(std::function<base::Time()> clock) {
  cardKeeper& k = cards();
  std::lock_guard lock(k.mu);
  k.now = std::move(clock);
  // Taken from the new clock at once, because the idle time is a difference and both ends must
  // come from the same clock.
  k.lastLiveAt = k.now();
}

// Registers a push-to-start token or the token of one card. Repeating a known token changes
// nothing, so it causes neither a save nor a pass.
void Daemon::handleCardToken(const protocol::CardToken& m) {
  std::string token = base::ToLower(base::TrimSpace(m.token));
  if (token.empty()) {
    logf("card: token message with no token, ignoring");
    return;
  }
  bool changedFlag = setTokenEnvironment(token, m.environment);
  cardKeeper& k = cards();
  {
    std::unique_lock lock(k.mu);
    if (m.kind == "start") {
      if (!k.startTokens.contains(token)) {
        k.startTokens.insert(token);
        k.noStartLogged = false;
        logf("card: registered push-to-start token %s", shortToken(token));
        changedFlag = true;
      }
    } else if (m.kind == "update") {
      std::string id = base::TrimSpace(m.activity_id);
      if (id.empty()) {
        lock.unlock();
        logf("card: update token with no activity id, ignoring");
        return;
      }
      // A token can arrive after its card has ended; accepting it would bring the dead card back
      // into the map and draw pushes to it.
      if (k.ended.contains(id)) {
        lock.unlock();
        logf("card: token for card %s, which has ended, ignoring", shortToken(id));
        return;
      }
      auto it = k.activities.find(id);
      // The first token for an id is how the keeper learns that a started card exists, so the
      // pending start is settled. needsSync makes the next pass push to it even if the content is
      // unchanged.
      if (it == k.activities.end()) {
        k.activities[id] = cardActivity{token, k.now(), true};
        k.pendingStartAt = {};
        logf("card: registered card %s with token %s (%d known)", shortToken(id), shortToken(token),
             k.activities.size());
        changedFlag = true;
      } else if (it->second.token != token) {
        // A renewed token keeps the card's start time, so its replacement is not put off.
        it->second.token = token;
        changedFlag = true;
      }
    } else {
      lock.unlock();
      logf("card: token of unknown kind %q, ignoring", m.kind);
      return;
    }
  }
  if (!changedFlag) return;
  if (auto st = saveDevices(); !st) logf("card: saving devices: %v", st.error());
  cardChanged();
}

void Daemon::handleCardEnded(const protocol::CardEnded& m) {
  std::string id = base::TrimSpace(m.activity_id);
  cardKeeper& k = cards();
  bool already = false;
  std::size_t known = 0;
  {
    std::lock_guard lock(k.mu);
    // Read before rememberEnded adds the id. A card the keeper itself ended is already in there,
    // and a "dismissed" report for it must not count as the user turning the card away.
    already = k.ended.contains(id);
    k.activities.erase(id);
    k.replacing.erase(id);
    k.rememberEnded(id, k.now());
    if (m.reason == "dismissed" && !already) {
      cardDismissal dm;
      dm.at = k.now();
      if (k.lastComputed) {
        // What the last pass computed becomes the baseline: decide lets the card return once more
        // is owed than this or another session is blocked.
        dm.owedFloor = k.lastComputed->owed;
        dm.blocked = blockedOf(*k.lastComputed);
      }
      k.dismissed = std::move(dm);
    }
    known = k.activities.size();
  }
  logf("card: %s reports card %s %s (%d still known%s)", "app", orDashID(id), m.reason.empty() ? "-" : m.reason, known,
       already ? ", already known to have ended" : "");
  if (auto st = saveDevices(); !st) logf("card: saving devices: %v", st.error());
  cardChanged();
}

// Computes the card afresh but sends nothing and leaves the keeper's state alone, so asking for
// the report does not disturb the passes.
cardReport Daemon::cardSnapshot() {
  cardKeeper& k = cards();
  base::Time at;
  {
    std::lock_guard lock(k.mu);
    at = k.now();
  }
  auto [card, next] = k.computeCard(at);
  (void)next;
  cardReport r;
  std::lock_guard lock(k.mu);
  r.computed = card;
  r.last_pushed = k.lastPushed;
  r.last_push_at = secondsOf(k.lastPushAt);
  r.last_result = k.lastResult;
  r.present = !k.activities.empty() || !k.pendingStartAt.IsZero();
  for (const auto& [id, a] : k.activities)
    r.activities.push_back({id, shortToken(a.token), secondsOf(a.startedAt), secondsOf(a.startedAt.Add(k.replaceAfter)),
                            a.needsSync});
  std::stable_sort(r.activities.begin(), r.activities.end(),
                   [](const cardActivityView& a, const cardActivityView& b) { return a.started_at < b.started_at; });
  r.pending_start_at = secondsOf(k.pendingStartAt);
  r.start_tokens = static_cast<int>(k.startTokens.size());
  r.dismissed = k.dismissed.has_value();
  r.dismissed_at = k.dismissed ? secondsOf(k.dismissed->at) : 0;
  r.replace_sent_at = secondsOf(k.replaceSentAt);
  r.replacing.assign(k.replacing.begin(), k.replacing.end());
  r.ended_ids = static_cast<int>(k.ended.size());
  r.failures = k.failures;
  r.retry_at = secondsOf(k.retryAt);
  r.merge_pending = k.mergeTimer.has_value();
  r.next_wake_at = secondsOf(k.wakeAt);
  r.last_live_at = secondsOf(k.lastLiveAt);
  // Takes the pushes mutex while the keeper's is held, so code that holds the pushes mutex must
  // not go on to lock the keeper's.
  r.pusher_ready = cardPusher() != nullptr;
  r.merge_window = base::FormatDuration(k.mergeWindow);
  r.replace_after = base::FormatDuration(k.replaceAfter);
  r.end_after = base::FormatDuration(k.endAfter);
  r.sweep_interval = base::FormatDuration(k.sweep);
  return r;
}

void Daemon::handleCard(net::ResponseWriter& w, net::ServerRequest&) { writeJSON(w, json::Encode(cardSnapshot())); }

void to_json(json::Value& j, const cardActivityView& v) {
  json::Writer w(j);
  w.Always("activity_id", v.activity_id);
  w.Always("token", v.token);
  w.Always("started_at", v.started_at);
  w.Always("replace_at", v.replace_at);
  w.Always("needs_sync", v.needs_sync);
}

// Times go out as Unix seconds, with 0 for one that is not set, while the four intervals at the
// end are already formatted text.
void to_json(json::Value& j, const cardReport& v) {
  json::Writer w(j);
  w.Always("computed", v.computed);
  w.Always("last_pushed", v.last_pushed);
  w.Always("last_push_at", v.last_push_at);
  w.Always("last_result", v.last_result);
  w.Always("present", v.present);
  w.Always("activities", v.activities);
  w.Always("pending_start_at", v.pending_start_at);
  w.Always("start_tokens", v.start_tokens);
  w.Always("dismissed", v.dismissed);
  w.Always("dismissed_at", v.dismissed_at);
  w.Always("replace_sent_at", v.replace_sent_at);
  w.Always("replacing", v.replacing);
  w.Always("ended_ids", v.ended_ids);
  w.Always("failures", v.failures);
  w.Always("retry_at", v.retry_at);
  w.Always("merge_pending", v.merge_pending);
  w.Always("next_wake_at", v.next_wake_at);
  w.Always("last_live_at", v.last_live_at);
  w.Always("pusher_ready", v.pusher_ready);
  w.Always("merge_window", v.merge_window);
  w.Always("replace_after", v.replace_after);
  w.Always("end_after", v.end_after);
  w.Always("sweep_interval", v.sweep_interval);
}

}  // namespace pellora::daemon
