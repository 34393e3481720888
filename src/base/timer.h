// base::Timer and base::Ticker: Go's time.AfterFunc and time.Ticker, driven by
// one shared timer thread (started on first use) that keeps a heap of
// deadlines on the steady clock. Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/clock.h"

namespace pellora::base {

// A handle to a one-shot timer made by AfterFunc; copies share the timer.
// Dropping the handles does not stop the timer (as in Go). The timer keeps
// its function (Reset may run it again), so a function that uses its own
// timer refers to it rather than holding a copy, or the two keep each other
// alive. A default-made Timer has no function: Stop and Reset do nothing and
// return false.
class Timer {
 public:
  Timer() = default;

  // Stops the timer; true when that prevented it from firing, false when it
  // had already fired or been stopped. Never waits for a running callback.
  bool Stop() const;
  // Schedules the function to run (again) after `delay`; true when the timer
  // was pending, i.e. this also cancelled the earlier firing.
  bool Reset(Duration delay) const;

  struct Entry;

 private:
  friend Timer AfterFunc(Duration, std::function<void()>);
  explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<Entry> entry_;
};

// Runs `fn` once after `delay` (at once when it is not positive), on a task
// of its own (base::Go, or the timer thread when no thread can be started),
// so a slow function delays no other timer.
Timer AfterFunc(Duration delay, std::function<void()> fn);

// Delivers the time to C() every `period`. C() holds one tick: ticks a slow
// reader misses are dropped, and the next tick keeps the period's phase (as
// in Go). Stopped by Stop() or the destructor; no tick arrives after either.
// A non-positive period is an error: the ticker never ticks and C() is closed
// at once, so a reader sees kClosed instead of waiting forever.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<SteadyTime>& C() const { return ticks_; }
  void Stop();

 private:
  Chan<SteadyTime> ticks_{1};
  std::shared_ptr<Timer::Entry> entry_;
};

}  // namespace pellora::base
