// A rollup part heard to the end, which takes its briefing off the backlog,
// and the app's rollup actions, each handed to the operation that carries
// it out.
#include <set>

#include "backlog/store.h"
#include "base/strings.h"
#include "daemon/core/hub.h"
#include "daemon/core/presence.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/turn/backlog.h"

namespace pellora::daemon {

namespace {

// The ids of an action as its log line shows them: the first six, then
// ",..." when there are more.
constexpr std::size_t kLoggedIDs = 6;

std::string loggedIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < kLoggedIDs; ++i) {
    if (i > 0) out += ",";
    out += ids[i];
  }
  if (ids.size() > kLoggedIDs) out += ",...";
  return out;
}

}  // namespace

void rollupHost::partHeard(const std::shared_ptr<hubClient>& client, const flowPart& part, std::int64_t index) {
  if (part.Item.empty() || !client || !d.backlog) return;
  const std::string& id = part.Item;
  const presenceRecord who = d.hub->presenceOf(client);
  const std::string where = describeClient(who.id, who.presence);
  // The asker counts wherever its user is; another app only while someone
  // attends it.
  if (!(client && client == asker) && !(who.connected && who.presence.attends())) {
    d.logf("rollup: %s played on %s, which nobody is attending and which did not ask for it; still waiting", id,
           where);
    return;
  }
  std::optional<protocol::BacklogItem> known;
  {
    std::lock_guard lock(mu);
    heard.insert(id);
    if (auto it = items.find(id); it != items.end()) known = it->second;
  }
  askedHeard(id);
  if (known && !known->options.empty() && !answeredWith(id)) {
    d.logf("rollup: %s asks and was heard to the end on %s (part %d); waiting for its answer", id, where, index);
    return;
  }
  std::optional<protocol::BacklogItem> removed = d.backlog->PopID(id);
  if (!removed) {
    d.logf("rollup: %s heard, but it was no longer waiting", id);
    return;
  }
  if (!removed->id.empty()) d.scoreBriefingHeard(removed->id, removed->session_id, "rollup");
  d.logf("rollup: %s from %s heard to the end on %s (part %d), taken off the backlog; %d still waiting", id,
         itemLabel(*removed), where, index, d.backlog->Count());
  {
    std::lock_guard lock(d.mu);
    d.kept->cachedDigest.reset();
  }
  d.forgetAudioFor();
  d.backlogChanged();
}

void Daemon::handleRollupAction(const clientRef& client, const protocol::RollupAction& action) {
  static const std::set<std::string, std::less<>> known = {"open", "play", "later", "close", "rest", "open_at",
                                                           "more", "only", "answer", "expand", "collapse", "clear"};
  const std::string& what = action.action;
  const std::vector<std::string>& ids = action.briefing_ids;
  if (!known.contains(what)) {
    logf("rollup: unknown action %q from a client, ignoring", what);
    return;
  }
  if (what == "clear") {
    const std::string by = base::TrimSpace(action.via);
    (void)clearBriefings(ids, by.empty() ? "touch" : by);
    return;
  }
  const bool recordedOnly = !client || !client->rollups;
  logf("rollup: %s via %s, %d briefings [%s], session %s%s", what, viaOr(action.via), ids.size(), loggedIDs(ids),
       action.session_id.empty() ? "-" : action.session_id,
       recordedOnly ? " (recorded only: this app plays the digest)" : "");
  // Such an app hears waiting briefings as a digest.
  if (recordedOnly) return;

  const std::string& via = action.via;
  std::shared_ptr<rollupHost> open = openRollup();
  if (what == "open") {
    startRollupWith(client, via, {}, false);
  } else if (what == "play") {
    if (ids.empty()) return;
    if (open) {
      open->playNow(ids, via);
    } else {
      startRollupWith(client, via, ids, false);
    }
  } else if (what == "later") {
    if (!open) return;
    open->leaveForLater(ids, via);
    open->resumeIfHeld(via);
  } else if (what == "close") {
    if (!open) return;
    if (flowRef f = open->flow.lock()) flows->endFlow(f, kFlowStopped, "the overview was put away by " + viaOr(via));
  } else if (what == "rest") {
    catchUpRest(client, via);
  } else if (what == "open_at") {
    if (!ids.empty()) startRollupAt(client, via, ids.front());
  } else if (what == "more" || what == "only" || what == "answer") {
    rollupSteerAction(client, action);
  }
  // "expand" and "collapse" change only what the phone shows.
}

}  // namespace pellora::daemon
