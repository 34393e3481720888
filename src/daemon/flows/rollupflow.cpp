// The rollup's start over the waiting briefings with every refusal, the
// spoken "what's waiting", the end when its listeners leave, the refusal
// while speech is down, and the small reads the rest of the rollup uses
// (the open rollup, the waiting briefings in rank order, the listener's
// place).
#include <algorithm>

#include <re2/re2.h>

#include "backlog/store.h"
#include "base/format.h"
#include "base/strings.h"
#include "daemon/core/hub.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_scene.h"
#include "daemon/routing/routing.h"
#include "daemon/turn/backlog.h"
#include "protocol/speech.h"

namespace pellora::daemon {

// Decides whether a rollup may start, then builds its host, opens the flow and feeds it parts.
// Starts over the whole backlog or over given ids meet in startRollupWith, which picks the
// briefings, checks speech, ties host and flow together and only then scripts. The flow is handed
// the host, while the host has a link to the flow that must be locked before use and may come back
// empty. Flow state is read here under flows->mu, and the audience flag is set under the host's
// own mu.
std::string viaOr(const std::string& via) { return via.empty() ? "-" : via; }

// An app that can't play rollups becomes a null asker. rollupClientLeft then has no single app to
// watch and ends the rollup only when no flow client is left.
std::shared_ptr<hubClient> utteranceClient(const std::shared_ptr<hubClient>& client) {
  return client && client->rollups ? client : nullptr;
}

// Null when no flow is current, when the flow is of another kind, or when its host is of another
// type. The returned pointer keeps the host alive while the caller uses it, even if the flow ends
// meanwhile.
std::shared_ptr<rollupHost> Daemon::openRollup() {
  flowRef f = flows->currentFlow();
  if (!f || f->kind != "rollup") return nullptr;
  return std::dynamic_pointer_cast<rollupHost>(f->host);
}

std::vector<protocol::BacklogItem> Daemon::rankedWaitingAll() {
  std::vector<protocol::BacklogItem> ranked = protocol::RankBacklog(backlog->Waiting());
  // Stable, so equal ranks keep the order RankBacklog gave: ranks 2, 1, 2 become the 1, then the
  // two 2s as they stood.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const protocol::BacklogItem& a, const protocol::BacklogItem& b) { return a.rank < b.rank; });
  return ranked;
}

// The given items keep their places and the missing muted ones follow in rank order. With a given
// and a, b and a muted m waiting, the result is a, m; b is left out because it isn't muted.
std::vector<protocol::BacklogItem> Daemon::withMuted(const std::vector<protocol::BacklogItem>& items) {
  std::vector<protocol::BacklogItem> out = items;
  std::set<std::string> given;
  for (const auto& it : items) given.insert(it.id);
  for (auto& it : rankedWaitingAll()) {
    if (it.muted && !given.count(it.id)) out.push_back(std::move(it));
  }
  return out;
}

// The bool is what tells a find from a miss, since a miss returns a default item.
std::pair<protocol::BacklogItem, bool> Daemon::waitingItem(const std::string& id) {
  for (auto& it : backlog->Waiting()) {
    if (it.id == id) return {std::move(it), true};
  }
  return {protocol::BacklogItem{}, false};
}

// Place and parts come from one locked read, so the index fits the copied list. It may still lie
// outside that list, so callers check the range before indexing.
std::pair<std::int64_t, std::vector<flowPart>> Daemon::flowPlace(const flowRef& f) {
  std::lock_guard lock(flows->mu);
  std::int64_t at = flows->placeNowLocked(*f).part;
  if (f->bookmark) at = f->bookmark->part;
  // While playing, the place is never before the frontier: place 2 with frontier 4 gives 4. In
  // another state, a bookmark at 2 stays 2.
  if (at < f->frontier && f->state == kFlowPlaying) at = f->frontier;
  return {at, f->parts};
}

std::vector<flowPart> Daemon::flowPartsOf(const flowRef& f) {
  std::lock_guard lock(flows->mu);
  return f->parts;
}

// Empty ids mean every unmuted waiting briefing; given ids mean just those, muted or not. `rest`
// changes nothing but the grouping.
void Daemon::startRollupWith(const clientRef& asker, const std::string& via, const std::vector<std::string>& ids,
                             bool rest) {
  if (!backlog) return;
  if (ids.empty()) {
    if (auto open = openRollup()) {
      auto f = open->flow.lock();
      logf("rollup: asked again via %s while %s is playing; carrying on", viaOr(via), f ? f->id : "-");
      return;
    }
  }
  std::vector<protocol::BacklogItem> chosen;
  if (!ids.empty()) {
    std::vector<protocol::BacklogItem> waiting = backlog->Waiting();
    // Looping over the ids on the outside keeps the caller's order, not the backlog's, and drops
    // ids that no longer wait: b2, gone, b1 gives b2, b1.
    for (const std::string& id : ids) {
      for (const auto& it : waiting) {
        if (it.id == id) chosen.push_back(it);
      }
    }
  } else {
    std::vector<protocol::BacklogItem> ranked = rankedWaitingAll();
    std::copy_if(ranked.begin(), ranked.end(), std::back_inserter(chosen),
                 [](const protocol::BacklogItem& it) { return !it.muted; });
    if (chosen.empty() && !ranked.empty()) {
      chosen = std::move(ranked);
      logf("rollup: only muted briefings are waiting, %d; asked for via %s, so they play", chosen.size(), viaOr(via));
    }
  }
  if (chosen.empty()) {
    logf("rollup: asked for via %s, but nothing is waiting", viaOr(via));
    sendNothingToPlay(asker, "nothing is waiting");
    return;
  }
  // Checked after the choice, so an empty backlog is reported as nothing waiting even when speech
  // is failing.
  if (std::string down = speechDown(); !down.empty()) {
    speechDownForRollup(asker, down);
    return;
  }

  auto host = std::make_shared<rollupHost>(*this, asker, via);
  host->started = base::SteadyNow();
  host->grouped = ids.empty() && !rest && chosen.size() >= kRollupGroupAt;
  // join doesn't replace parts before this index, so a start over the whole backlog keeps its
  // opening part whatever arrives.
  host->restAt = ids.empty() ? 1 : 0;
  for (const auto& it : chosen) {
    host->order.push_back(it.id);
    host->items[it.id] = it;
    if (!ids.empty()) host->full.insert(it.id);
  }
  flowRef f = flows->startFlow("rollup", "What's waiting", host);
  // Set before scripting, because host methods such as join and makeOffer return early while this
  // link is empty.
  host->flow = f;
  logf("rollup: %s for %d briefings via %s: %s%s", f->id, chosen.size(), viaOr(via), rollupSummary(chosen),
       host->grouped ? " (a big backlog: the quieter ones summed up)" : "");
  // Each part goes to the engine as soon as it is made, so that the opening
  // is queued while the rest of a big backlog is still being scripted; the
  // plan keeps what the phone's groups are made from.
  std::vector<flowPart> plan;
  host->scriptInto(chosen, ids.empty(), 0, [&](flowPart p) {
    flowPart kept;
    kept.Kind = p.Kind;
    kept.Group = p.Group;
    kept.Item = p.Item;
    plan.push_back(std::move(kept));
    flows->addFlowPart(f, std::move(p));
  });
  flows->setFlowGroups(f, host->groups(plan));
  flows->flowPlanned(f);
}

// False means the words were not taken, and nothing has been recorded or said for them. After a
// start the result is empty, since the rollup or its refusal does the telling.
std::pair<utteranceResult, bool> Daemon::rollupUtterance(const base::Context&, const std::string& text,
                                                         const clientRef& client) {
  const std::string command = plainCommand(text);
  // The whole command has to match, so a longer sentence that merely contains the phrase is not
  // taken.
  if (command.empty() || !backlog || !RE2::FullMatch(command, *tables().rollupWhatsWaitingRe)) {
    return {utteranceResult{}, false};
  }
  if (hub->rollupClients().first == 0) return {utteranceResult{}, false};
  recordPellora("user_text", "", text, false);
  if (backlog->Waiting().empty()) {
    logf("rollup: asked what's waiting, and nothing is");
    const std::string said = "Nothing's waiting.";
    sayAsPellora(said);
    return {utteranceResult{said, false, std::nullopt, ""}, true};
  }
  startRollupWith(utteranceClient(client), "voice", {}, false);
  return {utteranceResult{}, true};
}

// The asker's leaving ends the rollup even if other apps are connected; so does having no flow
// client at all.
void Daemon::rollupClientLeft() {
  auto host = openRollup();
  if (!host) return;
  bool lost = host->asker ? hub->stillConnected({host->asker}).empty() : false;
  if (!lost) lost = hub->flowClients() == 0;
  if (!lost) return;
  {
    // The flag is set and the lock released before endFlow, so code run by the ending can take
    // host->mu and find it set.
    std::lock_guard lock(host->mu);
    host->audienceLeft = true;
  }
  if (auto f = host->flow.lock()) flows->endFlow(f, kFlowStopped, "nobody is left to hear it");
}

// An empty answer means the rollup may go on. Asking has an effect: a failing engine is retried
// first, and a retry that works counts as not down.
std::string Daemon::speechDown() {
  std::optional<protocol::SpeechStatus> status = speechStatus();
  if (!status || status->state != "failing") return "";
  if (retrySpeech()) return "";
  return status->detail;
}

// The explanation goes into the record as text, as it can't be spoken. Nothing is removed from the
// backlog; n is only counted, and 1 takes "is" where other counts take "are".
void Daemon::speechDownForRollup(const clientRef& asker, const std::string& reason) {
  const std::size_t n = backlog->Waiting().size();
  logf("rollup: not started, speech is failing (%s); %d briefings stay waiting", reason, n);
  recordPellora("assistant_text", "",
                base::Sprintf("I can't speak right now, so I haven't played your briefings. %s %s still waiting, on "
                              "screen; they'll keep.",
                              capitalise(numberWord(static_cast<int>(n))), n == 1 ? "is" : "are"),
                false);
  sendNothingToPlay(asker, "speech is not working: " + reason);
}

}  // namespace pellora::daemon
