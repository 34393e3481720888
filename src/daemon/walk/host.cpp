// The walk host's operations as the owner of a walkthrough flow, and the
// speculative start of planning ahead of routing.
#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "daemon/call/code.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

namespace {

// Copies each flow exchange into the planner's own type, keeping the order, since that is how the
// planner is told which question came first.
std::vector<walk::Exchange> exchangesOf(const std::vector<flowExchange>& from) {
  std::vector<walk::Exchange> out;
  out.reserve(from.size());
  for (const flowExchange& e : from) out.push_back(walk::Exchange{e.Q, e.A});
  return out;
}

}  // namespace

walkHost::walkHost(Daemon* d, std::shared_ptr<const walk::Planner> planner)
    : d(d), planner(std::move(planner)), acts(std::make_shared<walkActs>()) {}

walkHost::~walkHost() = default;

// Answers from the tour as it stands now. The two pointers are copied under the lock and the
// planner runs after it is released, so a slow model call does not hold up the methods that need
// `mu`; the shared pointers keep both objects alive meanwhile.
std::pair<flowAnswer, base::Status> walkHost::answer(const base::Context& ctx, const flowQuestion& question,
                                                     const std::vector<flowPart>& parts) {
  std::shared_ptr<const walk::Material> m;
  std::shared_ptr<walk::Tour> t;
  {
    std::lock_guard lock(mu);
    m = mat;
    t = tour;
  }
  // Having nothing to answer from yet is a normal answer with no scene and stop 0, so the caller
  // can say it like any other.
  if (!m || !t || !planner) {
    return {flowAnswer{"I'm still putting the tour together. Ask me again in a moment.", nullptr, 0}, {}};
  }
  walk::Question q;
  q.Text = question.Text;
  q.Line = wireInt(question.Line);
  q.Symbol = question.Symbol;
  // A stop named in the question wins and 0 means none was named: stop 0 with a bookmark at 4 asks
  // about 4, while stop 2 with that bookmark asks about 2.
  q.Stop = question.Stop != 0 ? wireInt(question.Stop) : question.Bookmark.stop;
  std::int64_t covered = 0;
  // The furthest stop counts, not the last one: parts on stops 2, 5 and 3 give 5, and no parts
  // give 0.
  for (const flowPart& p : parts) covered = std::max(covered, p.Stop);
  q.Covered = wireInt(covered);
  q.Bookmark = question.Bookmark.group;
  q.Before = exchangesOf(question.Before);
  walk::Answer a = planner->Detour(ctx, *m, *t, q);
  if (!a.Dropped.empty()) d->logf("walk: detour dropped %q", a.Dropped);
  return {flowAnswer{a.Say, a.Scene, a.Stop}, {}};
}

std::string walkHost::bridge(const base::Context& ctx, const flowPart& part, std::int64_t from,
                             const std::vector<flowExchange>& detour) {
  if (!planner) return "";
  walk::BridgeInput in;
  in.Line = part.Say;
  in.From = wireInt(from);
  std::shared_ptr<walk::Tour> t;
  {
    std::lock_guard lock(mu);
    t = tour;
  }
  // Without a tour, the titles stay empty and the planner is still asked, with just the line, the
  // stop left from and the detour.
  if (t) {
    const walk::Tour snap = t->Snapshot();
    for (const walk::Stop& st : snap.Stops) {
      if (st.N == part.Stop) in.Title = st.Title;
    }
    for (const walk::Chapter& c : snap.Chapters) {
      if (c.ID != part.Group) continue;
      in.Chapter = c.Title;
      // The chapter's title stands in only when the stop gave none, so this loop has to come after
      // the one over the stops.
      if (in.Title.empty()) in.Title = c.Title;
    }
  }
  in.Detour = exchangesOf(detour);
  return planner->Bridge(ctx, in);
}

std::string walkHost::plugin() { return "walkthrough"; }

std::string walkHost::describe() {
  std::shared_ptr<walk::Tour> t;
  {
    std::lock_guard lock(mu);
    t = tour;
  }
  if (!t) return "It is still being planned.\n";
  const walk::Tour snap = t->Snapshot();
  std::string out = base::Sprintf("It is about %s: %s\nIts stops:", snap.Subject.Name, snap.Gist);
  // Each stop adds a piece such as " 1 The retry loop (src/retry.go);", and the line break comes
  // once, after the last.
  for (const walk::Stop& st : snap.Stops) out += base::Sprintf(" %d %s (%s);", st.N, st.Title, st.Path);
  out += "\n";
  return out;
}

// An unknown stop gives an empty list, just as a missing tour does. Names keep the order of the
// stop's definitions, repeats included.
std::vector<std::string> walkHost::symbols(std::int64_t stop) {
  std::shared_ptr<walk::Tour> t;
  {
    std::lock_guard lock(mu);
    t = tour;
  }
  std::vector<std::string> names;
  if (!t) return names;
  const walk::Tour snap = t->Snapshot();
  for (const walk::Stop& st : snap.Stops) {
    if (st.N != stop) continue;
    for (const walk::Definition& def : st.Definitions) names.push_back(def.Symbol);
  }
  return names;
}

void walkHost::flowEnded(const std::string& state) { walkTourEnded(*this, state); }

// Returns a copy made under the lock, or a default subject while there is no tour.
walk::Subject walkHost::subject() {
  std::lock_guard lock(mu);
  return tour ? tour->Subject : walk::Subject{};
}

walk::Tour walkHost::tourSnapshot() {
  std::lock_guard lock(mu);
  return tour ? tour->Snapshot() : walk::Tour{};
}

// A request that does not match, a missing brain or a text naming no known project starts nothing
// and reports nothing. The pattern may match anywhere in the text, and it is tried first, so
// ordinary messages never reach the project lookup.
void Daemon::prefetchWalk(const std::string& text) {
  if (!RE2::PartialMatch(text, *tables().walkRequestRe)) return;
  auto brain = walkBrain(*this);
  if (!brain) return;
  auto found = projectNamedIn(*this, text);
  if (!found) return;
  logf("walk: starting on %q in %s ahead of routing", text, found->Name);
  brain->Speculate(walk::Request{text, found->Name, found->Dir, walk::Budget{walk::DefaultBudget}});
}

}  // namespace pellora::daemon
