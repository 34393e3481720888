// base::Context: Go's context.Context. A cheap, copyable handle to a shared
// cancellation state with an optional deadline, a parent and children.
// Cancelling a context cancels all contexts made from it. A context whose
// handles are all gone is freed: its parent forgets it and its callbacks never
// run. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::base {

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  // Children. A child ends when its parent ends, when it is cancelled, or at
  // its deadline (the earlier of its own and its parent's).
  Context WithCancel() const;
  Context WithTimeout(Duration timeout) const;
  Context WithDeadline(SteadyTime deadline) const;

  // Ends this context and its children with "context canceled" (kind
  // kCanceled). A no-op on Background() and on an ended context.
  void Cancel() const;

  // True once the context has ended (cancelled, deadline passed, or parent
  // ended). Never blocks.
  bool Done() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Duration timeout) const;

  // Why the context ended: "context canceled" (kCanceled) or "context
  // deadline exceeded" (kDeadline); nullopt while it is live.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Runs `fn` once when the context ends, on the thread that ends it (at
  // once, on this thread, when it has already ended). `fn` must not block.
  // Returns an id for RemoveCallback.
  using CallbackId = std::uint64_t;
  CallbackId OnDone(std::function<void()> fn) const;
  // Forgets a callback that has not run yet; returns whether it was removed.
  // When the callback is running on another thread, waits for it to finish,
  // so after this returns the callback no longer runs.
  bool RemoveCallback(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Removes an OnDone callback when it goes out of scope: the usual way to make
// a blocking wait also wake on cancellation.
class ScopedOnDone {
 public:
  ScopedOnDone(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnDone(std::move(fn))) {}
  ~ScopedOnDone() { ctx_.RemoveCallback(id_); }
  ScopedOnDone(const ScopedOnDone&) = delete;
  ScopedOnDone& operator=(const ScopedOnDone&) = delete;

 private:
  Context ctx_;
  Context::CallbackId id_;
};

}  // namespace pellora::base
