/*
 * Walk resolves the request, then finds or starts a flight and follows its events on the caller's
 * thread, while plan fills that flight from a task in tasks_. Identical requests meet in
 * resolved_, and equal subjects with equal budgets meet in flights_. mu_ guards both tables, and
 * each entry has its own mutex and condition variable for its waiters. Where both locks are
 * needed, mu_ is taken first; keep that order.
 */
#include "walk/brain.h"

#include <set>

#include "base/strings.h"

namespace pellora::walk {

namespace {

constexpr auto kResolutionShared = std::chrono::seconds(120);
constexpr auto kResolveLimit = std::chrono::seconds(20);
constexpr auto kTourReused = std::chrono::minutes(30);
constexpr auto kPlanLimit = std::chrono::seconds(240);
constexpr auto kDefinitionsLimit = std::chrono::seconds(60);

}  // namespace

// Tasks capture `this` and use the members, so they must end before any member is destroyed.
// Threads still inside Walk are not waited for.
Brain::~Brain() { tasks_.Wait(); }

base::Time Brain::now() const { return Clock ? Clock() : base::Time::Now(); }

void Brain::flight::add(Event ev) {
  {
    std::lock_guard lock(mu);
    events.push_back(std::move(ev));
  }
  cond.notify_all();
}

// Must come after the last add: followers leave once done is set and the events are used up. A
// null tour means the plan failed.
void Brain::flight::finish(std::shared_ptr<Tour> t, base::Time now) {
  {
    std::lock_guard lock(mu);
    tour = std::move(t);
    done = true;
    at = now;
  }
  cond.notify_all();
}

// Each follower keeps its own index, so one that joins late replays everything from event 0. With
// three events waiting, `more` is true, true, false.
std::shared_ptr<Tour> Brain::flight::follow(const EventFunc& fn) {
  std::unique_lock lock(mu);
  std::size_t next = 0;
  for (;;) {
    while (next < events.size()) {
      // Copied because add may reallocate the vector while the lock is released for fn, which is
      // done so that a slow callback does not hold up the planner.
      Event ev = events[next++];
      const bool more = next < events.size();
      if (fn) {
        lock.unlock();
        fn(ev, more);
        lock.lock();
      }
    }
    if (done) return tour;
    cond.wait(lock, [&] { return next < events.size() || done; });
  }
}

// Erasing only drops the table's reference; followers and waiters hold their own. Entries still
// running are kept.
void Brain::pruneLocked(base::Time t) {
  for (auto it = resolved_.begin(); it != resolved_.end();) {
    // The inner scope releases the entry's mutex before erase, which may destroy it.
    bool drop = false;
    {
      std::lock_guard lock(it->second->mu);
      drop = it->second->done && t.Sub(it->second->at) >= kResolutionShared;
    }
    it = drop ? resolved_.erase(it) : std::next(it);
  }
  for (auto it = flights_.begin(); it != flights_.end();) {
    bool drop = false;
    {
      std::lock_guard lock(it->second->mu);
      const flight& f = *it->second;
      // Failed and fallback tours go at once, whatever their age, so the next ask plans anew.
      drop = f.done && (!f.tour || f.tour->Fallback || t.Sub(f.at) >= kTourReused);
    }
    it = drop ? flights_.erase(it) : std::next(it);
  }
}

std::pair<std::size_t, std::size_t> Brain::tableSizes() {
  std::lock_guard lock(mu_);
  return {flights_.size(), resolved_.size()};
}

base::Result<Subject> Brain::Resolve(const base::Context& ctx, const Request& req) {
  // The zero bytes keep neighbouring fields from running together. The budget is not in the key,
  // so asks that differ only in budget share a resolution.
  const std::string key = base::ToLower(base::TrimSpace(req.Text)) + '\0' + req.Project + '\0' + req.Dir;
  std::shared_ptr<resolution> r;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    const base::Time t = now();
    auto it = resolved_.find(key);
    // The age counts from the start of the resolution, and a failed one is shared too. `at` is set
    // before the entry is published and not changed later, so mu_ is enough to read it.
    if (it != resolved_.end() && t.Sub(it->second->at) < kResolutionShared) {
      r = it->second;
    } else {
      pruneLocked(t);
      r = std::make_shared<resolution>();
      r->at = t;
      resolved_[key] = r;
      fresh = true;
    }
  }
  if (!fresh) {
    // Wait for the asker who runs it, or for our own context to end.
    base::ScopedOnDone wake(ctx, [r] {
      std::lock_guard lock(r->mu);
      r->cond.notify_all();
    });
    Subject subject;
    {
      std::unique_lock lock(r->mu);
      r->cond.wait(lock, [&] { return r->done || ctx.Done(); });
      if (!r->done) return std::unexpected(ctx.Err().value_or(base::Error("context canceled")));
      if (r->err) return std::unexpected(*r->err);
      subject = r->subject;
    }
    // The stored subject may be almost 120 s old, and Walk decides on reuse by its fingerprint.
    // This runs after the lock is released, so waiters do not queue behind each other.
    return Resolver->Refingerprint(ctx, std::move(subject));
  }
  // The resolution has its own limit: an asker who gives up does not cancel
  // what others wait for.
  base::Context rctx = base::Context::Background().WithTimeout(kResolveLimit);
  base::Result<Subject> got = Resolver->Resolve(rctx, req);
  rctx.Cancel();
  {
    std::lock_guard lock(r->mu);
    if (got) {
      r->subject = *got;
    } else {
      r->err = got.error();
    }
    r->done = true;
  }
  r->cond.notify_all();
  return got;
}

base::Result<std::shared_ptr<Tour>> Brain::Walk(const base::Context& ctx, const Request& req, const EventFunc& fn) {
  const base::SteadyTime start = base::SteadyNow();
  // Sent straight to the caller and not stored in the flight, so a caller who joins late or gets a
  // cached tour sees it exactly once too.
  if (fn) {
    Event ev;
    ev.Progress = std::make_shared<Progress>();
    ev.Progress->Step = "Finding what you mean";
    fn(ev, false);
  }
  base::Result<Subject> subject = Resolve(ctx, req);
  if (!subject) return std::unexpected(subject.error());
  const base::Duration resolved = base::SteadyNow() - start;
  Budget budget = req.Budget;
  // Filled in before the key is built, so an ask without a budget shares a flight with one that
  // names the default.
  if (budget.Seconds <= 0) budget.Seconds = DefaultBudget;
  const std::string key = subject->Key() + '\0' + std::to_string(budget.Seconds);

  std::shared_ptr<flight> f;
  {
    std::lock_guard lock(mu_);
    const base::Time t = now();
    if (auto it = flights_.find(key); it != flights_.end()) {
      std::lock_guard flock(it->second->mu);
      const flight& g = *it->second;
      // A running flight can always be joined, but only if the fingerprint matches too; changed
      // code gets a new flight under the same key, while the old one still serves its followers.
      const bool reusable = !g.done || (g.tour && !g.tour->Fallback && t.Sub(g.at) < kTourReused);
      if (g.fp == subject->Fingerprint && reusable) f = it->second;
    }
    if (!f) {
      pruneLocked(t);
      f = std::make_shared<flight>();
      f->fp = subject->Fingerprint;
      flights_[key] = f;
      Subject s = *subject;
      base::Status started = tasks_.Go([this, s, budget, resolved, f] { f->finish(plan(s, budget, resolved, f), now()); });
      // Without this, follow would wait forever on a flight that nobody runs.
      if (!started) f->finish(nullptr, t);
    }
  }
  // Read before follow, after which done is true for everyone; this tells a reused tour from one
  // just joined.
  bool wasDone = false;
  base::Time finishedAt;
  {
    std::lock_guard lock(f->mu);
    wasDone = f->done;
    finishedAt = f->at;
  }
  std::shared_ptr<Tour> tour = f->follow(fn);
  if (!tour) return std::unexpected(base::Error("the tour could not be planned"));
  if (wasDone) {
    logf("walk: %s unchanged since %s, reusing that tour", subject->Name, finishedAt.Local().Format("15:04:05"));
    // The definitions task may still be working on this tour. The tour is shared, so earlier
    // holders see Cached as well.
    std::lock_guard lock(tour->mu.m);
    tour->Cached = true;
  }
  return tour;
}

// The tour stays in flights_, where the real ask joins or reuses it; errors are only logged.
void Brain::Speculate(const Request& req) {
  base::Status started = tasks_.Go([this, req] {
    base::Result<std::shared_ptr<Tour>> got = Walk(base::Context::Background(), req, nullptr);
    if (!got) logf("walk: speculative start on %q: %v", req.Text, got.error());
  });
  if (!started) logf("walk: speculative start on %q: %v", req.Text, started.error());
}

std::shared_ptr<Tour> Brain::plan(const Subject& subject, const Budget& budget, base::Duration resolved,
                                  const std::shared_ptr<flight>& f) {
  const Subject s = subject;
  const base::SteadyTime start = base::SteadyNow();
  base::Context ctx = base::Context::Background().WithTimeout(kPlanLimit);
  auto subjectCopy = std::make_shared<Subject>(s);

  std::mutex stepsMu;
  std::string current;
  std::vector<std::string> finished;
  // Each call moves the previous step to the finished list: after steps A and B, the event for B
  // has Done = {A}. `more` must fill the event before add makes it visible.
  auto report = [&](const std::string& step, const std::function<void(Event&)>& more) {
    std::vector<std::string> done;
    {
      std::lock_guard lock(stepsMu);
      if (!current.empty()) finished.push_back(current);
      current = step;
      done = finished;
    }
    Event ev;
    ev.Progress = std::make_shared<Progress>();
    ev.Progress->Step = step;
    ev.Progress->Done = std::move(done);
    ev.Progress->Subject = subjectCopy;
    ev.Progress->At = base::SteadyNow() - start;
    if (more) more(ev);
    f->add(std::move(ev));
  };

  auto m = std::make_shared<Material>(
      Gatherer->Gather(ctx, s, budget, [&](const std::string& step) { report(step, nullptr); }));
  // Several units can share a path, so the set counts files, not units.
  std::set<std::string, std::less<>> paths;
  for (const auto& u : m->Units) paths.insert(u->Path);
  const int files = static_cast<int>(paths.size());
  logf("walk: read %s in %s: %d units, %d snippets, %d visuals, %d lines, missing %v", s.Name, roundedMs(m->Elapsed),
       static_cast<long long>(m->Units.size()), static_cast<long long>(m->Snippets.size()),
       static_cast<long long>(m->Visuals.size()), m->Lines, m->Missing);
  report("Writing the tour", [&](Event& ev) {
    ev.Progress->Files = files;
    ev.Progress->Lines = m->Lines;
    // Either measure is enough: 1000 lines in one file, or 12 short files.
    ev.Progress->Big = m->Lines >= 1000 || files >= 12;
    ev.Material = m;
  });

  if (m->Units.empty()) {
    auto tour = std::make_shared<Tour>();
    tour->Subject = s;
    tour->Title = m->Title;
    tour->Stats = m->Stats;
    tour->Budget = budget;
    // Also keeps this tour from being reused, so asking again reads the code again.
    tour->Fallback = true;
    tour->Missing = m->Missing;
    auto beat = std::make_shared<Beat>();
    beat->Kind = "close";
    beat->Say = m->Missing.empty() ? "I could not find any code for " + s.Name + "."
                                   : "I could not read " + base::Join(m->Missing, " or ") +
                                         ", so there is nothing to walk through.";
    tour->Beats = {*beat};
    Event ev;
    ev.Beat = beat;
    f->add(std::move(ev));
    ctx.Cancel();
    return tour;
  }

  // Beats reach followers while Plan is still running; each is copied because the event outlives
  // the callback.
  std::shared_ptr<Tour> tour = Planner->Plan(ctx, *m, budget, [&f](const Beat& b) {
    Event ev;
    ev.Beat = std::make_shared<Beat>(b);
    f->add(std::move(ev));
  });
  ctx.Cancel();
  // Needs no lock, as the tour is not yet shared with followers or the task below.
  tour->Timing.Resolve = resolved;
  tour->Timing.Gather = m->Elapsed;
  logf("walk: planned %s in %s: gist at %s, first stop at %s, %d chapters, %d stops, dropped %d, fallback %v", s.Name,
       roundedMs(base::SteadyNow() - start), roundedMs(tour->Timing.FirstGist), roundedMs(tour->Timing.FirstStop),
       static_cast<long long>(tour->Chapters.size()), static_cast<long long>(tour->Stops.size()), tour->Dropped,
       tour->Fallback);

  // Runs apart so that the tour can finish without waiting for definitions. It holds the tour and
  // material itself and needs its own context, since plan's is already cancelled.
  base::Status started = tasks_.Go([this, tour, m, name = s.Name] {
    const base::SteadyTime began = base::SteadyNow();
    base::Context dctx = base::Context::Background().WithTimeout(kDefinitionsLimit);
    tour->Resolve(dctx, *m);
    dctx.Cancel();
    Tour snap = tour->Snapshot();
    long long defs = 0;
    for (const Stop& st : snap.Stops) defs += static_cast<long long>(st.Definitions.size());
    logf("walk: %s: %d definitions resolved across %d stops in %s", name, defs,
         static_cast<long long>(snap.Stops.size()), roundedMs(base::SteadyNow() - began));
  });
  if (!started) logf("walk: %s: definitions not resolved: %v", s.Name, started.error());
  return tour;
}

}  // namespace pellora::walk
