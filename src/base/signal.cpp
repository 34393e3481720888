#include "base/signal.h"

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace pellora::base {

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Close() const {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  state_->closed = true;
  state_->cv.notify_all();
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
}

bool Signal::WaitFor(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  // Slices of a day keep huge time-outs from overflowing the wait.
  SteadyTime now = SteadyNow();
  SteadyTime until = timeout > SteadyTime::max() - now ? SteadyTime::max() : now + timeout;
  while (!state_->closed) {
    now = SteadyNow();
    if (now >= until) return false;
    state_->cv.wait_until(lock, until - now > hours(24) ? now + hours(24) : until);
  }
  return true;
}

Status Signal::Wait(const Context& ctx) const {
  State* s = state_.get();
  // The callback flags the end under our lock, so the wait never asks the
  // context while holding it (asking may end the context and run callbacks).
  // Registered before locking: on an ended context it runs at once.
  bool ended = false;
  ScopedOnDone wake(ctx, [s, &ended] {
    std::lock_guard lock(s->mu);
    ended = true;
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->closed || ended; });
  if (s->closed) return {};
  lock.unlock();
  return Fail(*ctx.Err());
}

}  // namespace pellora::base
