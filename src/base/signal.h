// base::Signal: a one-time broadcast, as closing a Go `chan struct{}`. A cheap,
// copyable handle: copies share one signal. Thread-safe.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::base {

class Context;

class Signal {
 public:
  Signal();

  // Fires the signal and wakes every waiter. Idempotent: returns true only
  // for the call that closed it.
  bool Close() const;
  bool IsClosed() const;

  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed or `timeout` passes; true when closed.
  bool WaitFor(Duration timeout) const;
  // Blocks until the signal is closed (ok) or `ctx` ends (its error).
  Status Wait(const Context& ctx) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pellora::base
