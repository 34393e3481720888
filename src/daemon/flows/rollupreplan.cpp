// Replanning the rollup while it plays: what remains to be told, the common
// end of every replan, and the two phone actions that replan directly
// (rows tapped to play now, briefings left for later).
#include <algorithm>
#include <iterator>
#include <map>

#include "backlog/store.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"

namespace pellora::daemon {

// Builds the order in two passes. Ids in `first` go in as given, even if heard, put off or summed,
// with duplicates dropped; then come the ids of `order` that are in none of the exclusion sets.
// Whatever is no longer waiting falls out at the end. With first {c}, order a, b, c, d and b
// heard, the result is c, a, d.
std::vector<protocol::BacklogItem> rollupHost::remaining(const std::vector<std::string>& first,
                                                         const std::set<std::string>& skip) {
  std::vector<std::string> ids;
  {
    // The host's lock covers only the id selection and is let go before the waiting list is read.
    std::lock_guard lock(mu);
    std::set<std::string> taken;
    for (const std::string& id : first) {
      if (taken.insert(id).second) ids.push_back(id);
    }
    for (const std::string& id : order) {
      if (taken.contains(id) || skip.contains(id) || heard.contains(id) || later.contains(id) ||
          summed.contains(id)) {
        continue;
      }
      taken.insert(id);
      ids.push_back(id);
    }
  }
  // One read of the waiting list, indexed, serves every id.
  std::map<std::string, protocol::BacklogItem> waiting;
  if (d.backlog) {
    for (protocol::BacklogItem& item : d.backlog->Waiting()) waiting.emplace(item.id, std::move(item));
  }
  std::vector<protocol::BacklogItem> out;
  for (const std::string& id : ids) {
    if (auto it = waiting.find(id); it != waiting.end()) out.push_back(it->second);
  }
  return out;
}

// An id the host has no item for counts as tier 3.
int rollupHost::tierOf(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = items.find(id);
  return it == items.end() ? 3 : daemon::tierOf(it->second);
}

// Walks back from the part before the cut to the nearest one that tells a briefing, so the new
// script knows which tier it follows. A cut beyond the end is brought back to the end, and 0 means
// no briefing came before.
int rollupHost::carriedTier(std::int64_t cut, const std::vector<flowPart>& parts) {
  for (std::int64_t i = std::min<std::int64_t>(cut, static_cast<std::int64_t>(parts.size())) - 1; i >= 0; --i) {
    if (!parts[i].Item.empty()) return tierOf(parts[i].Item);
  }
  return 0;
}

// Parts without a briefing add an empty id to the set, which callers use only to leave ids out.
std::set<std::string> rollupHost::itemsBefore(std::int64_t cut, const std::vector<flowPart>& parts) {
  std::set<std::string> skip;
  for (std::int64_t i = 0; i < cut && i < static_cast<std::int64_t>(parts.size()); ++i) skip.insert(parts[i].Item);
  return skip;
}

// Scripts `rest` without an opening, puts it behind `head` and replaces the flow's parts from
// `cut` on. If the flow is gone, nothing happens.
void rollupHost::handOn(std::int64_t cut, std::vector<flowPart> head, const std::vector<protocol::BacklogItem>& rest,
                        int tier, const std::string& reason) {
  flowRef f = flow.lock();
  if (!f) return;
  std::vector<flowPart> scripted = script(rest, false, tier);
  std::move(scripted.begin(), scripted.end(), std::back_inserter(head));
  d.flows->replanFlow(f, cut, std::move(head), reason);
  // Groups refer to parts by their index in the whole flow, so they are worked out again from the
  // parts as they stand after the replan.
  d.flows->setFlowGroups(f, groups(d.flowPartsOf(f)));
}

void rollupHost::replanFrom(std::int64_t cut, const std::vector<flowPart>& parts,
                            const std::vector<std::string>& first, int tier, const std::string& reason) {
  handOn(cut, {}, remaining(first, itemsBefore(cut, parts)), tier, reason);
}

void rollupHost::playNow(const std::vector<std::string>& ids, const std::string& via) {
  std::map<std::string, protocol::BacklogItem> waiting;
  if (d.backlog) {
    for (protocol::BacklogItem& item : d.backlog->Waiting()) waiting.emplace(item.id, std::move(item));
  }
  std::vector<std::string> kept;
  std::set<std::string> taken;
  for (const std::string& id : ids) {
    if (!waiting.contains(id)) {
      d.logf("rollup: %s asked for via %s, but it is no longer waiting", id, viaOr(via));
      continue;
    }
    if (taken.insert(id).second) kept.push_back(id);
  }
  if (kept.empty()) return;
  flowRef f = flow.lock();
  // With the flow gone there is nothing to replan, so this returns before any of the host's sets
  // are changed.
  if (!f) return;
  auto [at, parts] = d.flowPlace(f);
  std::vector<std::string> first = kept;
  {
    std::lock_guard lock(mu);
    for (const std::string& id : kept) {
      // A tap overrides an earlier choice to leave the row for later, and `full` makes a grouped
      // rollup tell it as a briefing of its own instead of in a group's summary.
      later.erase(id);
      if (!items.contains(id)) order.push_back(id);
      items[id] = waiting.at(id);
      full.insert(id);
    }
    // The briefing cut off by the tap is told again, from its start, after
    // the tapped rows.
    if (at >= 0 && at < static_cast<std::int64_t>(parts.size())) {
      const std::string& cutOff = parts[static_cast<std::size_t>(at)].Item;
      if (!cutOff.empty() && !heard.contains(cutOff) && !taken.contains(cutOff)) first.push_back(cutOff);
    }
  }
  // The place can be negative, in which case the whole plan is replaced from part 0.
  const std::int64_t cut = std::max<std::int64_t>(at, 0);
  d.logf("rollup: %s plays %s now (via %s), cutting off part %d", f->id, base::Join(kept, ","), viaOr(via), cut);
  replanFrom(cut, parts, first, 0, "a row tapped");
  // A rollup held before the cut carries on with the tapped rows at once.
  bool resume = false;
  {
    std::lock_guard lock(d.flows->mu);
    // State and frontier are read under the flows' lock, but the resume itself runs after that
    // lock is released.
    resume = f->state == kFlowHeld && f->frontier < cut;
  }
  if (resume) d.flows->resumeFlow(f, false);
}

void rollupHost::leaveForLater(const std::vector<std::string>& ids, const std::string& via) {
  flowRef f = flow.lock();
  if (!f) return;
  auto [at, parts] = d.flowPlace(f);
  {
    std::lock_guard lock(mu);
    // Recorded before the place is checked, so the ids stay out of later replans even when no part
    // is current now.
    later.insert(ids.begin(), ids.end());
  }
  const auto count = static_cast<std::int64_t>(parts.size());
  if (at < 0 || at >= count) return;
  const std::set<std::string> leaving(ids.begin(), ids.end());
  // Looks for the first part, from the current one on, that tells a briefing being left. If the
  // current part is 2, and a is told in part 1 and d in part 4, leaving a and d cuts at 4, and
  // parts 2 and 3 play on unchanged.
  std::int64_t cut = at;
  for (; cut < count; ++cut) {
    const std::string& item = parts[static_cast<std::size_t>(cut)].Item;
    if (!item.empty() && leaving.contains(item)) break;
  }
  if (cut == count) {
    d.logf("rollup: %d left for later via %s, none of them still to come", ids.size(), viaOr(via));
    return;
  }
  const int tier = carriedTier(cut, parts);
  d.logf("rollup: %s leaves %s for later via %s; planned again from part %d", f->id, base::Join(ids, ","), viaOr(via),
         cut);
  // No id needs passing on as skipped: `remaining` already leaves out what is in `later`.
  replanFrom(cut, parts, {}, tier, "left for later");
}

}  // namespace pellora::daemon
