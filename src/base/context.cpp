#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellora::base {

// One context's shared state.
//
// Ownership: a handle (Context) owns its state; a child owns its parent (so a
// chain stays alive while its youngest member is used); a parent and the
// deadline waiter only hold weak references to children. So a context whose
// handles are all dropped is freed and unlinks itself, and a long-lived parent
// keeps no record of children that ended or were dropped.
//
// Locking: a state's `mu` guards its mutable members. No thread ever holds two
// states' locks at once, nor a state's lock while calling out (callbacks,
// children, destructors of callbacks), so there is no lock order to keep.
struct Context::State {
  const std::uint64_t id;
  const bool background;
  const std::shared_ptr<State> parent;  // null for Background and its children
  const std::optional<SteadyTime> deadline;

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::unordered_map<std::uint64_t, std::weak_ptr<State>> children;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId next_callback = 1;
  CallbackId running_callback = 0;  // the callback running now, 0 when none
  std::thread::id running_thread;
  bool in_waiter = false;  // has an entry in the deadline waiter; guarded by its lock

  State(std::uint64_t id_, bool background_, std::shared_ptr<State> parent_,
        std::optional<SteadyTime> deadline_)
      : id(id_), background(background_), parent(std::move(parent_)), deadline(deadline_) {}
  ~State();
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

std::atomic<std::uint64_t> next_state_id{1};

// Waits are split into slices of at most a day, so that far deadlines
// (Duration::max() and the like) never overflow the wait's time conversion.
template <class Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime until,
               Pred pred) {
  while (!pred()) {
    SteadyTime now = SteadyNow();
    if (now >= until) return false;
    SteadyTime slice = until - now > hours(24) ? now + hours(24) : until;
    cv.wait_until(lock, slice);
  }
  return true;
}

SteadyTime AddClamped(SteadyTime t, Duration d) {
  if (d > Duration::zero() && t > SteadyTime::max() - d) return SteadyTime::max();
  if (d < Duration::zero() && t < SteadyTime::min() - d) return SteadyTime::min();
  return t + d;
}

void End(const StatePtr& s, const Error& why);

// The one thread that ends contexts at their deadlines. Started on first use
// and never stopped; the object is leaked so that no destructor runs at exit.
class DeadlineWaiter {
 public:
  static DeadlineWaiter& Get() {
    static DeadlineWaiter* waiter = new DeadlineWaiter();
    return *waiter;
  }

  void Add(const StatePtr& s) {
    std::lock_guard lock(mu_);
    if (!thread_started_) {
      try {
        std::thread([this] { Loop(); }).detach();
        thread_started_ = true;
      } catch (const std::system_error&) {
        // No thread now: the context still ends on time for Done, Wait and
        // Err (they check the deadline themselves); callbacks and children
        // wait for the next context that starts the waiter.
      }
    }
    entries_.emplace(Key{*s->deadline, s->id}, s);
    s->in_waiter = true;  // written and read under mu_ only
    cv_.notify_one();
  }

  void Remove(Context::State& s) {
    std::lock_guard lock(mu_);
    if (!s.in_waiter) return;
    entries_.erase(Key{*s.deadline, s.id});
    s.in_waiter = false;
  }

 private:
  using Key = std::pair<SteadyTime, std::uint64_t>;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      SteadyTime first = entries_.begin()->first.first;
      if (SteadyNow() < first) {
        WaitUntil(cv_, lock, first, [&] { return entries_.empty() || entries_.begin()->first.first < first; });
        continue;
      }
      std::vector<StatePtr> due;
      SteadyTime now = SteadyNow();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        // An expired entry belongs to a state being destroyed; dropping it
        // here is safe because erasing by key is idempotent.
        if (StatePtr s = entries_.begin()->second.lock()) {
          s->in_waiter = false;
          due.push_back(std::move(s));
        }
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (const StatePtr& s : due) End(s, Error("context deadline exceeded", ErrorKind::kDeadline));
      due.clear();  // may free states, whose destructors take mu_
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  bool thread_started_ = false;
};

void RunCallbacks(const StatePtr& s) {
  std::unique_lock lock(s->mu);
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    Context::CallbackId id = it->first;
    std::function<void()> fn = std::move(it->second);
    s->callbacks.erase(it);
    s->running_callback = id;
    s->running_thread = std::this_thread::get_id();
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A callback must not throw; one that does must not stop the others.
    }
    fn = nullptr;  // its captures may hold contexts: free them unlocked
    lock.lock();
    s->running_callback = 0;
    s->cv.notify_all();
  }
}

// Ends `s` and all its descendants with `why`, runs their callbacks and
// unlinks `s` from its parent. Only the first end of a context has effect.
void End(const StatePtr& s, const Error& why) {
  if (s->background) return;
  std::vector<StatePtr> children;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = why;
    s->done.store(true, std::memory_order_release);
    for (auto& [id, weak] : s->children) {
      if (StatePtr child = weak.lock()) children.push_back(std::move(child));
    }
    s->children.clear();
    s->cv.notify_all();
  }
  for (const StatePtr& child : children) End(child, why);
  children.clear();
  RunCallbacks(s);
  if (s->deadline) DeadlineWaiter::Get().Remove(*s);
  if (s->parent) {
    std::lock_guard lock(s->parent->mu);
    s->parent->children.erase(s->id);
  }
}

// Ends `s` when its deadline has passed; true when it is done.
bool CheckDone(const StatePtr& s) {
  if (s->done.load(std::memory_order_acquire)) return true;
  if (s->deadline && SteadyNow() >= *s->deadline) {
    End(s, Error("context deadline exceeded", ErrorKind::kDeadline));
    return true;
  }
  return false;
}

StatePtr& BackgroundState() {
  static StatePtr* state = new StatePtr(std::make_shared<Context::State>(0, true, nullptr, std::nullopt));
  return *state;
}

}  // namespace

Context::State::~State() {
  // Every owner is gone, so nothing can end this state concurrently; only the
  // parent and the waiter still have (expired) weak entries to drop.
  if (deadline) DeadlineWaiter::Get().Remove(*this);
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(id);
  }
}

Context Context::Background() { return Context(BackgroundState()); }

Context Context::WithCancel() const {
  return WithDeadline(SteadyTime::max());
}

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(AddClamped(SteadyNow(), timeout));
}

Context Context::WithDeadline(SteadyTime deadline) const {
  std::optional<SteadyTime> own;
  if (deadline != SteadyTime::max()) own = deadline;
  // The earlier of the parent's deadline and this one. When the parent's is
  // the earlier, the parent ends the child, so no waiter entry is needed.
  bool parent_sooner = state_->deadline && (!own || *state_->deadline <= *own);
  std::optional<SteadyTime> effective = parent_sooner ? state_->deadline : own;

  auto child = std::make_shared<State>(next_state_id.fetch_add(1), false,
                                       state_->background ? nullptr : state_, effective);
  if (!state_->background) {
    std::optional<Error> parent_err;
    {
      std::lock_guard lock(state_->mu);
      if (state_->err) {
        parent_err = state_->err;
      } else {
        state_->children.emplace(child->id, child);
      }
    }
    if (parent_err) {
      End(child, *parent_err);
      return Context(child);
    }
  }
  if (own && !parent_sooner) {
    if (SteadyNow() >= *own) {
      End(child, Error("context deadline exceeded", ErrorKind::kDeadline));
    } else {
      DeadlineWaiter::Get().Add(child);
      // Ended by its parent meanwhile: its End may have missed the entry.
      if (child->done.load(std::memory_order_acquire)) DeadlineWaiter::Get().Remove(*child);
    }
  }
  return Context(child);
}

void Context::Cancel() const { End(state_, Error("context canceled", ErrorKind::kCanceled)); }

bool Context::Done() const { return CheckDone(state_); }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->deadline) {
    if (!WaitUntil(state_->cv, lock, *state_->deadline, [&] { return state_->err.has_value(); })) {
      lock.unlock();
      CheckDone(state_);
    }
    return;
  }
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Duration timeout) const {
  SteadyTime until = AddClamped(SteadyNow(), timeout);
  bool by_deadline = state_->deadline && *state_->deadline <= until;
  if (by_deadline) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  if (WaitUntil(state_->cv, lock, until, [&] { return state_->err.has_value(); })) return true;
  lock.unlock();
  return by_deadline ? CheckDone(state_) : false;
}

std::optional<Error> Context::Err() const {
  if (!CheckDone(state_)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  // Background never ends: its callbacks would never run, so none is kept.
  if (state_->background) return 0;
  CheckDone(state_);
  CallbackId id;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_callback++;
    if (!state_->err) {
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return id;
}

bool Context::RemoveCallback(CallbackId id) const {
  if (id == 0) return false;
  std::function<void()> removed;  // destroyed after the lock is released
  std::unique_lock lock(state_->mu);
  auto it = state_->callbacks.find(id);
  if (it != state_->callbacks.end()) {
    removed = std::move(it->second);
    state_->callbacks.erase(it);
    lock.unlock();
    return true;
  }
  // A callback that removes itself must not wait for itself.
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->running_callback != id; });
  }
  return false;
}

}  // namespace pellora::base
