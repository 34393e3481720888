// The brain's snapshot cache, its answer flights, the project answer and
// the drill-down, and their background forms.
#include "catchup/brain.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "catchup/brain_state.h"
#include "catchup/compose.h"
#include "catchup/detail.h"
#include "catchup/excerpt.h"

namespace pellora::catchup {

namespace {

// Fixes the order of the steps in the log, where the map would give them alphabetically. A step
// whose name is not listed here is not logged.
constexpr const char* kStepOrder[] = {"git", "wip", "gh prs", "gh merged", "gh issues", "gh runs", "sessions"};

// Stands in for a snapshot that is still being gathered. It goes only to the caller that gave up
// and is not put in the cache, so later askers still get the real one.
std::shared_ptr<const catchup::Snapshot> placeholder(const ProjectRef& ref, base::Time now) {
  auto s = std::make_shared<catchup::Snapshot>();
  s->Project = ref.Name;
  s->Dir = ref.Dir;
  s->GatheredAt = now;
  s->Missing = {"anything, in time"};
  return s;
}

std::string missingList(const std::vector<std::string>& missing) { return "[" + base::Join(missing, " ") + "]"; }

std::size_t beatCount(const Answer& a) { return a.Beats ? a.Beats->size() : 0; }

}  // namespace

// Rounds to the nearest millisecond, with halves going away from zero: 1.4 ms gives 1 ms, 1.5 ms
// gives 2 ms and -1.5 ms gives -2 ms. The remainder takes the sign of d, so it is made positive
// before the comparison.
base::Duration roundMS(base::Duration d) {
  const base::Duration m = std::chrono::milliseconds(1);
  base::Duration r = d % m;
  if (d < base::Duration::zero()) {
    r = -r;
    return r + r < m ? d + r : d + r - m;
  }
  return r + r < m ? d - r : d + m - r;
}

// For composers that produce their answer whole: the beats are sent one by one, before the answer
// is moved away, so followers still receive each of them.
std::shared_ptr<const Answer> handOver(Answer a, const BeatFunc& add) {
  if (a.Beats) {
    for (const Beat& b : *a.Beats) add(b);
  }
  return std::make_shared<const Answer>(std::move(a));
}

// Runs `fn` on a task of its own (here, when none can start), counted in
// the state until it returns.
void background(const std::shared_ptr<Brain::State>& st, std::function<void()> fn) {
  {
    // Counted before the task starts; otherwise a destructor could see zero between the launch and
    // the first step of the work, and stop waiting too early.
    std::lock_guard lock(st->tasksMu);
    ++st->tasks;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  auto run = [st, shared] {
    (*shared)();
    std::lock_guard lock(st->tasksMu);
    if (--st->tasks == 0) st->tasksDone.notify_all();
  };
  // The work may run right here, so callers must hold neither the state's lock nor a flight's,
  // both of which the work can take itself.
  if (!base::Go(run)) run();
}

std::string steps(const std::map<std::string, base::Duration>& table) {
  std::vector<std::string> pieces;
  for (const char* name : kStepOrder) {
    auto it = table.find(name);
    if (it != table.end()) pieces.push_back(base::Sprintf("%s %s", name, roundMS(it->second)));
  }
  return base::Join(pieces, ", ");
}

// ----- answer flights

void answerFlight::add(const Beat& beat) {
  {
    std::lock_guard lock(mu);
    beats.push_back(beat);
  }
  cond.notify_all();
}

// Call this after the last add(): a follower that finds done set and has no beats left returns at
// once. The answer is stored under the same lock as the flag, and may be null when the composer
// had none.
void answerFlight::finish(std::shared_ptr<const Answer> a, base::Time now) {
  {
    std::lock_guard lock(mu);
    answer = std::move(a);
    done = true;
    at = now;
  }
  cond.notify_all();
}

std::shared_ptr<const Answer> answerFlight::follow(const BeatFunc& beat) {
  std::unique_lock lock(mu);
  // The position is local to each follower and starts at 0, so one that joins late is first given
  // all earlier beats.
  for (std::size_t next = 0;;) {
    while (next < beats.size()) {
      // Beats are only appended, so the copy stays the one at `next`.
      Beat b = beats[next++];
      // Released during the call, so a slow listener holds up neither the composer's add() nor the
      // other followers.
      lock.unlock();
      if (beat) beat(b);
      lock.lock();
    }
    // Tested only once the beats have run out, with the lock held since that check, so a last beat
    // added just before finish() is not lost.
    if (done) return answer;
    cond.wait(lock, [&] { return done || next < beats.size(); });
  }
}

// The key names the question and the fingerprint the facts it was asked about. Each key has one
// flight; asking with other facts replaces it.
Answer composeAnswer(const std::shared_ptr<Brain::State>& st, const std::string& key, const std::string& fingerprint,
                     const BeatFunc& beat, Composer composer) {
  std::shared_ptr<answerFlight> f;
  bool started = false;
  {
    std::lock_guard lock(st->mu);
    const base::Time now = st->now();
    auto it = st->flights.find(key);
    bool reusable = false;
    if (it != st->flights.end() && it->second->key == fingerprint) {
      answerFlight& old = *it->second;
      std::lock_guard flock(old.mu);
      // A running composition is joined whatever its age. A finished one must have an answer that
      // is no fallback and is under 30 minutes old, so a fallback from a minute ago is composed
      // again.
      reusable = !old.done || (old.answer && !old.answer->Fallback && now.Sub(old.at) < kAnswerReuse);
    }
    if (reusable) {
      f = it->second;
    } else {
      // Finished answers past their reuse are never taken again: drop them
      // rather than keep one per question for the daemon's life.
      std::erase_if(st->flights, [&](const auto& entry) {
        answerFlight& old = *entry.second;
        std::lock_guard flock(old.mu);
        return old.done && now.Sub(old.at) >= kAnswerReuse;
      });
      f = std::make_shared<answerFlight>();
      f->key = fingerprint;
      // This may displace a flight with an older fingerprint. Its followers hold their own pointer
      // and go on undisturbed.
      st->flights[key] = f;
      started = true;
    }
  }
  // Started with no lock held: without a task of its own the composer runs
  // right here.
  if (started) {
    // The task owns the flight and the composer, so the composition goes on to its end even when
    // nobody is following it.
    background(st, [st, f, composer = std::move(composer)] {
      std::shared_ptr<const Answer> a = composer([f](const Beat& b) { f->add(b); });
      f->finish(std::move(a), st->now());
    });
  }
  // Whether this caller takes a finished answer rather than following a
  // composition; the one that started the composition always follows it.
  bool finished = false;
  base::Time finishedAt;
  // Read before follow(), after which the flag is set for everyone and would tell nothing.
  if (!started) {
    std::lock_guard flock(f->mu);
    finished = f->done;
    finishedAt = f->at;
  }
  std::shared_ptr<const Answer> got = f->follow(beat);
  // The composer had no answer. As a null answer is not reusable, the next asker starts a new
  // composition.
  if (!got) return Answer{.Fallback = true};
  // Changes go into a copy, because the answer in the flight is shared by all who follow it.
  Answer out = *got;
  if (finished) {
    out.Cached = true;
    out.Compose = base::Duration::zero();
    std::string shown = key;
    // The parts of a key are separated by NUL characters, which become spaces for the log.
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    st->log("catchup: %s unchanged since %s, reusing that answer", shown, finishedAt.Local().Format("15:04:05"));
  }
  return out;
}

// ----- the brain

Brain::Brain(std::shared_ptr<const Gatherer> gatherer, std::shared_ptr<catchup::Model> model,
             std::optional<base::LogFunc> logf)
    : state_(std::make_shared<State>()) {
  state_->gatherer = std::move(gatherer);
  state_->model = std::move(model);
  state_->logf = std::move(logf);
}

Brain::~Brain() {
  // Handles made inside background tasks must not wait: such a task is itself counted, so it would
  // wait for its own end.
  if (!owner_) return;
  std::unique_lock lock(state_->tasksMu);
  state_->tasksDone.wait(lock, [&] { return state_->tasks == 0; });
}

void Brain::SetClock(std::function<base::Time()> now) { state_->clock = std::move(now); }

std::size_t Brain::answerFlights() const {
  std::lock_guard lock(state_->mu);
  return state_->flights.size();
}

std::shared_ptr<const catchup::Snapshot> Brain::Snapshot(const base::Context& ctx, const ProjectRef& ref) {
  State& st = *state_;
  std::shared_ptr<snapFlight> f;
  bool reuse = false;
  {
    std::lock_guard lock(st.mu);
    auto it = st.snaps.find(ref.Dir);
    // An entry without a snapshot is a gather under way, and is joined at any age. A filled one
    // serves while younger than 45 s; at exactly 45 s a new gather starts.
    if (it != st.snaps.end() && (!it->second->snap || st.now().Sub(it->second->at) < kSnapshotReuse)) {
      f = it->second;
      reuse = true;
    } else {
      f = std::make_shared<snapFlight>();
      // Entered before the gather begins, so a second asker for the directory waits for this one
      // instead of starting its own.
      st.snaps[ref.Dir] = f;
    }
  }
  if (reuse) {
    (void)f->done.Receive(ctx);
    std::lock_guard lock(st.mu);
    // The stored snapshot decides, not the reason the wait ended, so a gather that finished just
    // as the context ran out still counts.
    if (f->snap) return f->snap;
    return placeholder(ref, st.now());
  }

  // The gather has its own time limit; the first caller always waits for
  // it, whatever its own context does.
  base::Context limited = base::Context::Background().WithTimeout(kGatherLimit);
  auto snap = std::make_shared<const catchup::Snapshot>(st.gatherer->Gather(limited, ref.Name, ref.Dir));
  limited.Cancel();
  {
    std::lock_guard lock(st.mu);
    f->snap = snap;
    f->at = st.now();
  }
  // Closed only after the snapshot is stored, since those woken look for it straight away.
  f->done.Close();
  st.log("catchup: gathered %s in %s (%s); %d commits, %d merged PRs, %d open PRs, %d issues, %d sessions, missing %s",
         ref.Name, roundMS(snap->Elapsed), steps(snap->Steps), snap->Commits.size(), snap->MergedPRs.size(),
         snap->OpenPRs.size(), snap->Issues.size(), snap->Sessions.size(), missingList(snap->Missing));
  return snap;
}

void Brain::Prefetch(const ProjectRef& ref) {
  auto st = state_;
  // The reference is captured by value, as the caller may be gone when the task runs. The result
  // is useful only through the cache it fills.
  background(st, [st, ref] {
    Brain b(st);
    (void)b.Snapshot(base::Context::Background(), ref);
  });
}

Answer Brain::Project(const base::Context& ctx, const ProjectRef& ref, const BeatFunc& beat) {
  std::shared_ptr<const catchup::Snapshot> snap = Snapshot(ctx, ref);
  std::shared_ptr<State> st = state_;
  // The caller's context limits only its wait for the snapshot. The composition sets its own
  // limits, because others may be following it.
  Composer composer = [st, snap, ref](const BeatFunc& add) {
    base::Context excerptCtx = base::Context::Background().WithTimeout(kExcerptLimit);
    std::vector<Excerpt> excerpts = st->gatherer->Excerpts(excerptCtx, *snap, 2);
    excerptCtx.Cancel();
    base::Context composeCtx = base::Context::Background().WithTimeout(kComposeLimit);
    // Takes add directly, so beats can reach the followers while the answer is still being
    // composed.
    Answer a = ComposeProject(composeCtx, st->model.get(), *snap, excerpts, st->logFunc(), add);
    composeCtx.Cancel();
    st->log("catchup: composed %s in %s (%d beats, %d suggestions, fallback %v, dropped %d)", ref.Name,
            roundMS(a.Compose), beatCount(a), a.Suggestions.size(), a.Fallback, a.Dropped);
    return std::make_shared<const Answer>(std::move(a));
  };
  Answer out = composeAnswer(st, std::string("project") + '\0' + ref.Dir, snap->Fingerprint, beat, std::move(composer));
  // Set on this caller's copy, so even a reused answer reports the gather time of the snapshot
  // fetched here.
  out.Gather = snap->Elapsed;
  return out;
}

void Brain::SpeculateProject(const ProjectRef& ref) {
  auto st = state_;
  background(st, [st, ref] {
    Brain b(st);
    (void)b.Project(base::Context::Background(), ref, nullptr);
  });
}

Answer Brain::Detail(const base::Context& ctx, const ProjectRef& ref, const Item& item, int n, const BeatFunc& beat) {
  std::shared_ptr<const catchup::Snapshot> snap = Snapshot(ctx, ref);
  std::shared_ptr<State> st = state_;
  Composer composer = [st, snap, item, n](const BeatFunc& add) {
    base::Context lookCtx = base::Context::Background().WithTimeout(kLookLimit);
    std::shared_ptr<Close> look = st->gatherer->Look(lookCtx, *snap, item);
    lookCtx.Cancel();
    base::Context composeCtx = base::Context::Background().WithTimeout(kComposeLimit);
    std::shared_ptr<Answer> a = ComposeDetail(composeCtx, st->model.get(), *look, n, st->logFunc());
    composeCtx.Cancel();
    // No answer from the composer ends the flight with null, which composeAnswer turns into an
    // empty fallback answer.
    if (!a) return std::shared_ptr<const Answer>();
    return handOver(std::move(*a), add);
  };
  // The number is part of the key because it is passed to the composer: the same item asked about
  // as 1 and as 2 gives two compositions.
  const std::string key = std::string("detail") + '\0' + ref.Dir + '\0' + std::to_string(n) + '\0' + item.Evidence.ID;
  Answer out = composeAnswer(st, key, snap->Fingerprint, beat, std::move(composer));
  out.Gather = snap->Elapsed;
  return out;
}

void Brain::SpeculateDetail(const ProjectRef& ref, const Item& item, int n) {
  auto st = state_;
  background(st, [st, ref, item, n] {
    Brain b(st);
    (void)b.Detail(base::Context::Background(), ref, item, n, nullptr);
  });
}

}  // namespace pellora::catchup
