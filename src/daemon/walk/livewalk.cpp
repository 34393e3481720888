// The live walks' registry and the shared operations of one walk: the wait
// for the planner, the overview, the tour so far, the unsaid-stop guard.
#include "daemon/walk/livewalk.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/flows/resumed.h"
#include "daemon/flows/rollup_lines.h"

namespace pellora::daemon {

namespace {

// How long a shown stop may stay unsaid before moving on is let through.
constexpr base::Duration kUnsaidGuard = std::chrono::seconds(8);

// introLocked uses this count as the distance to move word cues.
int wordCount(std::string_view text) { return static_cast<int>(base::Fields(text).size()); }

}  // namespace

bool liveWalk::waitFor(base::Duration d, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu);
  for (;;) {
    // The condition comes before the deadline check, so it is tested at least once even for a zero
    // wait, and once more after a timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // mu stays held from the test of the condition until the wait releases it, so no bump can slip
    // in between unnoticed. A spurious wake leaves generation unchanged and goes back to waiting.
    const std::uint64_t seen = generation;
    changed.wait_until(lock, deadline, [&] { return generation != seen; });
  }
}

void liveWalk::bumpLocked() {
  // Must come before the notify: waiters compare generation with the value they saw and would
  // sleep on if it had not moved.
  ++generation;
  changed.notify_all();
}

bool liveWalk::gistMissing() const {
  std::lock_guard lock(mu);
  return gist.Say.empty();
}

// With a bookmark at stop 3 and cur 5 this gives 3; before anything is shown, cur is -1 and it
// gives 0.
int liveWalk::placeLocked() const { return std::max(bookmark ? bookmark->stop : cur, 0); }

std::vector<walk::Stop> liveWalk::knownStopsLocked() const {
  // Once the tour is finished, its own stops replace the beats gathered during planning.
  if (tour != nullptr) return tour->Snapshot().Stops;
  std::vector<walk::Stop> out;
  for (const auto& [n, beat] : stops) {
    // Beats without Detail carry no stop and are skipped.
    if (beat.Detail != nullptr) out.push_back(*beat.Detail);
  }
  return out;
}

liveWalk::tourSoFar liveWalk::liveTourLocked() const {
  if (tour != nullptr) return {mat, std::make_shared<const walk::Tour>(tour->Snapshot())};
  if (!subject) return {mat, nullptr};
  // A new tour is built on each call, so beats that arrive later do not appear in one already
  // handed out.
  auto sofar = std::make_shared<walk::Tour>();
  sofar->Subject = *subject;
  sofar->Gist = gist.Say;
  sofar->Map = mapBeat.Say;
  sofar->Chapters = chapters;
  if (mat != nullptr) {
    sofar->Title = mat->Title;
    sofar->Stats = mat->Stats;
    sofar->URL = mat->URL;
  }
  sofar->Stops = knownStopsLocked();
  return {mat, std::move(sofar)};
}

std::pair<std::string, json::Value> liveWalk::introLocked() const {
  if (mapBeat.Say.empty()) return {gist.Say, gist.Scene};
  std::string line = base::TrimSpace(gist.Say + " " + mapBeat.Say);
  // The map's words follow the gist's in the joined line, so its cues move by the gist's word
  // count: after "It retries an upload when the network drops." they move by 8. Only the map's
  // scene is returned, not the gist's.
  return {std::move(line), sceneShifted(mapBeat.Scene, wordCount(gist.Say))};
}

std::optional<json::Value> liveWalk::refuseUnsaid(std::string_view tool) const {
  std::lock_guard lock(mu);
  // The guard lets a move through when nothing is unsaid, when more than 8 seconds have passed, or
  // when a bookmark exists. At exactly 8 seconds it still refuses.
  if (unsaid.empty() || base::Time::Now().Sub(unsaidAt) > kUnsaidGuard || bookmark) return std::nullopt;
  const std::string label = unsaidN == 0 ? "The overview" : base::Sprintf("Stop %d", unsaidN);
  const std::string name(tool);
  return json::Value{
      {"error", label + " is on Tavi's screen and has not been said yet."},
      {"next", "If you have not said it, say its line now (the say you were given for it), and only then call " + name +
                   ". If you already said it, call " + name + " again."}};
}

int liveWalk::unsaidStop() const {
  std::lock_guard lock(mu);
  return unsaidN;
}

void liveWalk::noteShown(std::string_view callID) {
  std::lock_guard lock(mu);
  // The stop last shown becomes the unsaid one only when the call has an id; without one the guard
  // is left as it was.
  if (!callID.empty() && !lastShownBy.empty()) {
    unsaid = lastShownBy;
    unsaidAt = base::Time::Now();
    unsaidN = lastShownN;
  }
  // Cleared in either case, so a later call that shows nothing does not arm the guard again for
  // the same stop.
  lastShownBy.clear();
}

std::string withoutFullStops(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

json::Value sceneShifted(const json::Value& doc, std::int64_t shift) {
  if (doc.is_null() || shift == 0) return doc;
  // The document may be the scene stored in the walk, so the cues are changed in a copy. Only a
  // top-level "cues" array is touched.
  json::Value out = deepCopy(doc);
  if (out.is_object()) {
    if (auto it = out.find("cues"); it != out.end() && it->is_array()) *it = shiftCues(*it, shift);
  }
  return out;
}

liveWalkState& liveWalks(Daemon& d) {
  // Concurrent first callers all get the one registry, since call_once makes the others wait until
  // it exists.
  std::call_once(d.liveWalkOnce, [&] { d.liveWalking = std::make_unique<liveWalkState>(); });
  return *d.liveWalking;
}

std::shared_ptr<liveWalk> liveWalkFor(Daemon& d, const std::string& conversationID) {
  liveWalkState& walks = liveWalks(d);
  std::lock_guard lock(walks.mu);
  auto it = walks.active.find(conversationID);
  return it != walks.active.end() ? it->second : nullptr;
}

std::shared_ptr<liveWalk> liveWalkMake(Daemon& d, const std::string& conv, const std::string& asked,
                                       std::shared_ptr<walkHost> host) {
  liveWalkState& reg = liveWalks(d);
  // The fields are filled without the walk's mu, because no other thread can reach the walk until
  // it is put in the registry below.
  auto w = std::make_shared<liveWalk>();
  w->asked = asked;
  w->norm = liveWalkNorm(asked);
  w->started = base::Time::Now();
  w->host = std::move(host);
  w->conv = conv;

  // The conversations whose walks drop out of the kept list: those with a
  // call still open keep their walk. The call table is asked without the
  // registry's lock.
  std::vector<std::string> outgoing;
  {
    std::lock_guard lock(reg.mu);
    w->id = base::Sprintf("w%d", ++reg.seq);
    reg.walks.push_back(w);
    if (reg.walks.size() > liveWalkState::kKept) {
      // The oldest walks are at the front: with a ninth walk, end minus 8 is the second entry, so
      // just the first is removed. The size check keeps that iterator from falling before the
      // start.
      reg.walks.erase(reg.walks.begin(), reg.walks.end() - liveWalkState::kKept);
    }
    reg.active[conv] = w;
    reg.stageTaken[conv] = false;
    const std::set<const liveWalk*> kept = [&] {
      std::set<const liveWalk*> s;
      for (const auto& k : reg.walks) s.insert(k.get());
      return s;
    }();
    // Walks cut from the list can still be active for a conversation, and this collects those
    // conversations.
    for (const auto& [c, walk] : reg.active) {
      if (!kept.contains(walk.get())) outgoing.push_back(c);
    }
  }
  std::set<std::string> open;
  for (const auto& c : outgoing) {
    if (liveCallClient(d, c) != nullptr) open.insert(c);
  }
  // The registry may have changed while its lock was released, so the kept set is built anew and
  // not reused from the first block.
  std::lock_guard lock(reg.mu);
  std::set<const liveWalk*> kept;
  for (const auto& k : reg.walks) kept.insert(k.get());
  // A walk no longer kept stays while any conversation on it has an open
  // call, or one that was not asked about (it came on since).
  std::set<const liveWalk*> held;
  for (const auto& [c, walk] : reg.active) {
    if (!kept.contains(walk.get()) && (open.contains(c) || std::ranges::find(outgoing, c) == outgoing.end())) {
      held.insert(walk.get());
    }
  }
  // Holding goes by walk, not by conversation: if c1 and c2 share a walk and only c1 has an open
  // call, both entries stay.
  std::erase_if(reg.active, [&](const auto& entry) {
    const liveWalk* walk = entry.second.get();
    if (kept.contains(walk) || held.contains(walk)) return false;
    reg.stageTaken.erase(entry.first);
    return true;
  });
  // The relay ids ("walk-<id>-<kind>-<hex>") of the walks let go.
  std::set<std::string, std::less<>> remaining;
  for (const auto& k : reg.walks) remaining.insert(k->id);
  for (const auto& [c, walk] : reg.active) remaining.insert(walk->id);
  std::erase_if(reg.relays, [&](const auto& entry) {
    std::string_view id = entry.first;
    if (!base::HasPrefix(id, "walk-")) return false;
    id.remove_prefix(5);
    // From "walk-w3-ready-1f" the prefix is cut and the text up to the next dash, "w3", is the
    // walk's id. Relay ids without the prefix were kept above.
    return !remaining.contains(id.substr(0, id.find('-')));
  });
  return w;
}

}  // namespace pellora::daemon
