#include "base/timer.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/taskgroup.h"

namespace pellora::base {

// One scheduled thing: a function (AfterFunc) or a ticker's channel. `key` is
// set while it waits in the heap and is guarded by the queue's lock.
struct Timer::Entry {
  using Key = std::pair<SteadyTime, std::uint64_t>;

  std::function<void()> fn;             // AfterFunc; never changed once made
  std::optional<Chan<SteadyTime>> ticks;  // Ticker
  Duration period{};
  std::optional<Key> key;
};

namespace {

using EntryPtr = std::shared_ptr<Timer::Entry>;

SteadyTime After(SteadyTime t, Duration d) {
  if (d > Duration::zero() && t > SteadyTime::max() - d) return SteadyTime::max();
  return t + d;
}

// The shared timer thread and its heap (a map ordered by deadline, then by
// arrival, so timers due at the same time fire in the order they were set).
// Leaked, so that no destructor runs at exit.
class TimerQueue {
 public:
  static TimerQueue& Get() {
    static TimerQueue* queue = new TimerQueue();
    return *queue;
  }

  // Schedules `e` at `when`; true when it was already scheduled (and is now
  // moved).
  bool Schedule(const EntryPtr& e, SteadyTime when) {
    std::lock_guard lock(mu_);
    StartThread();
    bool was = Unlink(*e);
    Link(e, when);
    return was;
  }

  // Takes `e` out of the heap; true when it was there.
  bool Cancel(Timer::Entry& e) {
    std::lock_guard lock(mu_);
    return Unlink(e);
  }

 private:
  void StartThread() {
    if (started_) return;
    try {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      // Retried by the next Schedule; until then entries wait in the heap.
    }
  }

  void Link(const EntryPtr& e, SteadyTime when) {
    Timer::Entry::Key key{when, next_seq_++};
    e->key = key;
    bool first = heap_.empty() || key < heap_.begin()->first;
    heap_.emplace(key, e);
    if (first) wake_.notify_one();
  }

  bool Unlink(Timer::Entry& e) {
    if (!e.key) return false;
    heap_.erase(*e.key);
    e.key.reset();
    return true;
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        wake_.wait(lock);
        continue;
      }
      SteadyTime first = heap_.begin()->first.first;
      SteadyTime now = SteadyNow();
      if (now < first) {
        // Slices of a day keep far deadlines from overflowing the wait.
        wake_.wait_until(lock, first - now > hours(24) ? now + hours(24) : first);
        continue;
      }
      std::vector<EntryPtr> due;
      while (!heap_.empty() && heap_.begin()->first.first <= now) {
        EntryPtr e = std::move(heap_.begin()->second);
        SteadyTime when = heap_.begin()->first.first;
        heap_.erase(heap_.begin());
        e->key.reset();
        if (e->ticks) {
          // Sent under the lock, so no tick arrives after Stop returns. The
          // next tick keeps the phase and skips the ones already missed.
          e->ticks->TrySend(now);
          Link(e, After(when, e->period * (1 + (now - when) / e->period)));
        } else {
          due.push_back(std::move(e));
        }
      }
      lock.unlock();
      for (EntryPtr& e : due) {
        Status started = Go([e] { e->fn(); });
        if (!started) e->fn();  // no thread to spare: run it here
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<Timer::Entry::Key, EntryPtr> heap_;
  std::uint64_t next_seq_ = 0;
  bool started_ = false;
};

}  // namespace

Timer AfterFunc(Duration delay, std::function<void()> fn) {
  auto e = std::make_shared<Timer::Entry>();
  e->fn = std::move(fn);
  TimerQueue::Get().Schedule(e, After(SteadyNow(), delay));
  return Timer(std::move(e));
}

bool Timer::Stop() const { return entry_ && TimerQueue::Get().Cancel(*entry_); }

bool Timer::Reset(Duration delay) const {
  return entry_ && TimerQueue::Get().Schedule(entry_, After(SteadyNow(), delay));
}

Ticker::Ticker(Duration period) {
  if (period <= Duration::zero()) {
    ticks_.Close();
    return;
  }
  entry_ = std::make_shared<Timer::Entry>();
  entry_->ticks = ticks_;
  entry_->period = period;
  TimerQueue::Get().Schedule(entry_, After(SteadyNow(), period));
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (entry_) TimerQueue::Get().Cancel(*entry_);
}

}  // namespace pellora::base
