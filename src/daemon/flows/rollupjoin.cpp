// The rollup started at one tapped briefing with its offer for the rest,
// the catch-up on the rest, and briefings kept while a rollup plays, joined
// into it instead of being pushed.
#include <algorithm>

#include "backlog/store.h"
#include "base/taskgroup.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"
#include "daemon/flows/rollup_scene.h"

namespace pellora::daemon {

// Opens a rollup held at one briefing, offers the others after it, and splices later arrivals into
// the part of the plan not yet played. startRollupAt notes in restAt where the others begin and in
// restHolds whether the flow waits there. makeOffer, run through the offer part's Make, reads the
// backlog afresh and lifts that hold when nothing is left to offer; join uses both values to
// choose its cut. The host's mu guards them, flows->mu guards the flow's parts, and the two are
// taken in turn, not nested.
std::pair<std::string, sceneDoc> rollupHost::makeOffer() {
  flowRef f = flow.lock();
  if (!f) return {"", nullptr};
  auto [at, parts] = d.flowPlace(f);
  std::string current;
  // Out of range, current stays empty and no briefing is left out as the one being played.
  if (at >= 0 && at < static_cast<std::int64_t>(parts.size())) current = parts[static_cast<std::size_t>(at)].Item;
  std::vector<protocol::BacklogItem> others;
  for (protocol::BacklogItem& b : d.rankedWaitingAll()) {
    if (!b.muted && b.id != current) others.push_back(std::move(b));
  }
  std::string line = offerLine(others);
  if (line.empty()) {
    // Nothing is offered, so nothing waits for an answer: the part after
    // the offer no longer holds, and the rollup goes on to its end.
    std::int64_t rest = 0;
    {
      std::lock_guard lock(mu);
      // Cleared as well as the part's own flag, or a later join would put the hold back on the
      // tail it scripts.
      restHolds = false;
      rest = restAt;
    }
    std::lock_guard lock(d.flows->mu);
    // Checked again because the plan may have changed between the two locks.
    if (rest >= 0 && rest < static_cast<std::int64_t>(f->parts.size())) {
      f->parts[static_cast<std::size_t>(rest)].HoldBefore = false;
    }
    return {"", nullptr};
  }
  return {std::move(line), rollupScene(others, lightRows(others, 0))};
}

// True when the flow stands at the first word of a part with a hold that hasn't been passed.
// passHold is compared one higher than the part: held at part 3, a passHold of 4 gives false. The
// hold before part 0 of a rollup opened at a tapped briefing meets this test too.
bool rollupHost::heldAtOffer() {
  flowRef f = flow.lock();
  if (!f) return false;
  std::lock_guard lock(d.flows->mu);
  if (f->state != kFlowHeld || !f->bookmark || f->bookmark->word != 0) return false;
  const std::int64_t k = f->bookmark->part;
  if (k < 0 || k >= static_cast<std::int64_t>(f->parts.size())) return false;
  return f->parts[static_cast<std::size_t>(k)].HoldBefore && f->passHold != k + 1;
}

void rollupHost::join(const protocol::BacklogItem& item, const push::Alert& alert) {
  // Held throughout, so two arrivals can't both script a tail from the same old plan; the second
  // sees what the first left.
  std::lock_guard joining(joinMu);
  flowRef f = flow.lock();
  if (!f) return;
  auto [at, parts] = d.flowPlace(f);
  std::int64_t restFrom = 0;
  bool holds = false;
  {
    std::lock_guard lock(mu);
    // An id already in the order keeps its place, while its item and alert are replaced by the new
    // ones.
    if (std::find(order.begin(), order.end(), item.id) == order.end()) order.push_back(item.id);
    items[item.id] = item;
    if (!joined) joined.emplace();
    (*joined)[item.id] = alert;
    restFrom = restAt;
    holds = restHolds;
  }
  const auto count = static_cast<std::int64_t>(parts.size());
  // The part being played and all before it stay, and so does the offer
  // while the others have not started.
  const std::int64_t cut = std::min(std::max(at + 1, restFrom), count);
  const int tier = carriedTier(cut, parts);
  std::vector<protocol::BacklogItem> left = remaining({}, itemsBefore(cut, parts));
  std::stable_sort(left.begin(), left.end(), [](const protocol::BacklogItem& a, const protocol::BacklogItem& b) {
    const int ta = daemon::tierOf(a), tb = daemon::tierOf(b);
    // Lower tier first, then the older one: tier 1 at 5, tier 0 at 9, tier 1 at 3 come out as 9,
    // 3, 5.
    return ta != tb ? ta < tb : a.ts.Before(b.ts);
  });
  std::vector<flowPart> next = script(left, false, tier);
  // The ending is already being played, so a bridging line has to come before more briefings.
  if (at >= 0 && at < count && parts[static_cast<std::size_t>(at)].Kind == "ending") {
    flowPart late;
    late.Kind = "connective";
    late.Say = "One more just came in.";
    late.Scene = rollupScene(left, lightRows(std::span<const protocol::BacklogItem>(&item, 1), 3));
    late.Group = item.session_id;
    late.Speak = [self = shared_from_this()](const std::string& text, const sceneDoc& scene, const flowLine& line) {
      return self->speakPellora(false, text, scene, line);
    };
    next.insert(next.begin(), std::move(late));
  }
  // The others have not started: the rollup still waits at the offer.
  if (cut == restFrom && holds && !next.empty()) next.front().HoldBefore = true;
  d.logf("rollup: %s from %s (a %s) arrived while %s plays; it joins the plan at part %d, %d to come", item.id,
         item.identity.name.empty() ? item.project : item.identity.name, kindOf(item), f->id, cut, left.size());
  d.flows->replanFlow(f, cut, std::move(next), "a briefing arrived");
  // Made from the flow's parts after the replan, since the groups must cover the kept parts and
  // the new tail together.
  d.flows->setFlowGroups(f, groups(d.flowPartsOf(f)));
}

// Refuses in the same order as startRollupWith: already open, nothing to play, speech down. A
// muted briefing can still be opened by its id; muting only keeps briefings out of the others.
void Daemon::startRollupAt(const clientRef& asker, const std::string& via, const std::string& id) {
  if (!backlog) return;
  if (auto open = openRollup()) {
    auto f = open->flow.lock();
    logf("rollup: opened at %s via %s while %s is playing; carrying on", id, viaOr(via), f ? f->id : "-");
    return;
  }
  auto [tapped, found] = waitingItem(id);
  if (!found) {
    logf("rollup: asked to open at %s via %s, which is no longer waiting", id, viaOr(via));
    sendNothingToPlay(asker, "that briefing is no longer waiting");
    return;
  }
  if (std::string down = speechDown(); !down.empty()) {
    speechDownForRollup(asker, down);
    return;
  }
  std::vector<protocol::BacklogItem> others;
  for (protocol::BacklogItem& b : rankedWaitingAll()) {
    if (!b.muted && b.id != tapped.id) others.push_back(std::move(b));
  }

  auto host = std::make_shared<rollupHost>(*this, asker, via);
  host->started = base::SteadyNow();
  host->grouped = 1 + others.size() >= kRollupGroupAt;
  host->order.push_back(tapped.id);
  host->items[tapped.id] = tapped;
  for (const auto& b : others) {
    host->order.push_back(b.id);
    host->items[b.id] = b;
  }
  host->full.insert(tapped.id);
  flowRef f = flows->startFlow("rollup", "What's waiting", host);
  host->flow = f;
  logf("rollup: %s opened at %s via %s, held there; %d more after it", f->id, id, viaOr(via), others.size());

  // The tapped briefing, held before it; then, with others, the offer and
  // the others held before their first; the script's own ending last.
  std::vector<flowPart> parts = host->script({tapped}, false, 0);
  if (!others.empty()) {
    // The first script closes with its own ending, which would otherwise play before the offer.
    // The script for the others brings the one that stays.
    parts.pop_back();
    flowPart offer;
    offer.Kind = "offer";
    offer.Group = tapped.session_id;
    offer.Speak = [host](const std::string& text, const sceneDoc& scene, const flowLine& line) {
      return host->speakPellora(false, text, scene, line);
    };
    offer.Make = [host] { return host->makeOffer(); };
    parts.push_back(std::move(offer));
    // Starts from the tapped briefing's tier, so the others are scripted as a continuation of it,
    // as join does with its carried tier.
    std::vector<flowPart> rest = host->script(others, false, daemon::tierOf(tapped));
    rest.front().HoldBefore = true;
    {
      std::lock_guard lock(host->mu);
      // Taken before the others are appended, so it is the index of their first part: one tapped
      // part and the offer give 2.
      host->restAt = static_cast<std::int64_t>(parts.size());
      host->restHolds = true;
    }
    std::move(rest.begin(), rest.end(), std::back_inserter(parts));
  } else {
    std::lock_guard lock(host->mu);
    // With nothing else waiting this is the index of the ending: a tapped part and an ending give
    // 1. A briefing that joins during the tapped part therefore replaces the ending and is
    // followed by a new one.
    host->restAt = static_cast<std::int64_t>(parts.size()) - 1;
  }
  parts.front().HoldBefore = true;
  // Has to come before the loop below, which moves the parts away.
  std::vector<protocol::FlowGroup> groups = host->groups(parts);
  for (flowPart& p : parts) flows->addFlowPart(f, std::move(p));
  flows->setFlowGroups(f, std::move(groups));
  flows->flowPlanned(f);
}

// The open rollup is ended first; otherwise startRollupWith, called without ids, would find it and
// carry on with it. Passing true for the rest keeps the new one from being grouped, however many
// wait.
void Daemon::catchUpRest(const clientRef& asker, const std::string& via) {
  if (auto open = openRollup()) {
    if (auto f = open->flow.lock()) flows->endFlow(f, kFlowStopped, "catch me up on the rest, via " + viaOr(via));
  }
  logf("rollup: catching up on the rest via %s", viaOr(via));
  startRollupWith(asker, via, {}, true);
}

// True means the task was accepted, not that the briefing is in the plan: join does nothing if the
// flow is gone by the time it runs. The host is shared and the item and alert are copied, as the
// task outlives this call.
bool Daemon::joinRollup(const protocol::BacklogItem& item, const push::Alert& alert) {
  auto host = openRollup();
  if (!host) return false;
  // A daemon on its way out runs no more tasks: the keeper pushes instead.
  return background->Go([host, item, alert] { host->join(item, alert); }).has_value();
}

}  // namespace pellora::daemon
