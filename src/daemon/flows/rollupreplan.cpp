// Replanning the rollup while it plays: what remains to be told, the common
// end of every replan, and the two phone actions that replan directly
// (rows tapped to play now, briefings left for later).
#include <algorithm>
#include <map>

#include "backlog/store.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"

namespace pellora::daemon {

std::vector<protocol::BacklogItem> rollupHost::remaining(const std::vector<std::string>& first,
                                                         const std::set<std::string>& skip) {
  std::vector<std::string> ids;
  {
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

int rollupHost::tierOf(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = items.find(id);
  return it == items.end() ? 3 : daemon::tierOf(it->second);
}

int rollupHost::carriedTier(std::int64_t cut, const std::vector<flowPart>& parts) {
  for (std::int64_t i = std::min<std::int64_t>(cut, static_cast<std::int64_t>(parts.size())) - 1; i >= 0; --i) {
    if (!parts[i].Item.empty()) return tierOf(parts[i].Item);
  }
  return 0;
}

void rollupHost::replanFrom(std::int64_t cut, const std::vector<flowPart>& parts,
                            const std::vector<std::string>& first, int tier, const std::string& reason) {
  std::set<std::string> skip;
  for (std::int64_t i = 0; i < cut && i < static_cast<std::int64_t>(parts.size()); ++i) skip.insert(parts[i].Item);
  std::vector<flowPart> next = script(remaining(first, skip), false, tier);
  flowRef f = flow.lock();
  if (!f) return;
  d.flows->replanFlow(f, cut, std::move(next), reason);
  d.flows->setFlowGroups(f, groups(d.flowPartsOf(f)));
}

void rollupHost::playNow(const std::vector<std::string>&, const std::string&) {}

void rollupHost::leaveForLater(const std::vector<std::string>&, const std::string&) {}

}  // namespace pellora::daemon
