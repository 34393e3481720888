// base::Chan<T>: Go's channel. A bounded FIFO queue with blocking Send and
// Receive under a context, non-blocking TrySend and TryReceive, and Close. A
// cheap, copyable handle: copies share one channel. Thread-safe.
//
// Capacity 0 is Go's unbuffered channel: Send returns once a receiver has
// taken the value, and TrySend succeeds only when a receiver is waiting.
// An operation that can proceed at once does so even when its context has
// already ended (Go's select may take either ready case); the context only
// ends waiting. After Close, Send fails and Receive drains what is queued,
// then reports the channel closed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora::base {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : state_(std::make_shared<State>(capacity)) {}

  // Queues `value`, waiting while the channel is full. Fails with kClosed
  // ("send on closed channel") when the channel is or becomes closed, and
  // with the context's error when it ends first; the value is then dropped.
  Status Send(const Context& ctx, T value) const {
    State* s = state_.get();
    bool ended = false;
    ScopedOnDone wake(ctx, [s, &ended] { s->Wake(ended); });
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->closed) return Fail(ClosedForSend());
      if (s->capacity > 0 && s->queue.size() < s->capacity) {
        s->Push(std::move(value));
        return {};
      }
      if (s->capacity == 0) {
        // Offer the value and wait until a receiver takes it.
        std::uint64_t seq = s->Push(std::move(value));
        s->writable.wait(lock, [&] { return !s->Queued(seq) || s->closed || ended; });
        // Closed or ended before a receiver took it: take it back.
        if (!s->Retract(seq)) return {};
        if (s->closed) return Fail(ClosedForSend());
        break;
      }
      if (ended) break;
      s->writable.wait(lock);
    }
    lock.unlock();
    return Fail(*ctx.Err());
  }

  // Queues `value` when that needs no waiting; false (and the value dropped)
  // when the channel is full or closed.
  bool TrySend(T value) const {
    State* s = state_.get();
    std::lock_guard lock(s->mu);
    if (s->closed) return false;
    std::size_t room = s->capacity > 0 ? s->capacity : s->waiting_receivers;
    if (s->queue.size() >= room) return false;
    s->Push(std::move(value));
    return true;
  }

  // Takes the oldest value, waiting while the channel is empty. Fails with
  // kClosed ("channel closed") once the channel is closed and drained, and
  // with the context's error when it ends first.
  Result<T> Receive(const Context& ctx) const { return ReceiveUntil(&ctx, std::nullopt); }

  // As Receive, with a time limit instead of a context: kTimeout ("channel
  // receive timed out") when nothing came in time.
  Result<T> ReceiveFor(Duration timeout) const {
    SteadyTime now = SteadyNow();
    SteadyTime until = timeout > SteadyTime::max() - now ? SteadyTime::max() : now + timeout;
    return ReceiveUntil(nullptr, until);
  }

  // Takes the oldest value when one is queued; nullopt when empty or closed.
  std::optional<T> TryReceive() const {
    State* s = state_.get();
    std::lock_guard lock(s->mu);
    if (s->queue.empty()) return std::nullopt;
    return s->Pop();
  }

  // Closes the channel; returns true for the call that closed it.
  bool Close() const {
    State* s = state_.get();
    std::lock_guard lock(s->mu);
    if (s->closed) return false;
    s->closed = true;
    s->readable.notify_all();
    s->writable.notify_all();
    return true;
  }

  // Values queued now (always 0 for an unbuffered channel, as in Go).
  std::size_t Size() const {
    std::lock_guard lock(state_->mu);
    return std::min(state_->queue.size(), state_->capacity);
  }
  std::size_t Capacity() const { return state_->capacity; }

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    // Each value carries a number so that an unbuffered sender can tell
    // whether its value was taken.
    std::uint64_t Push(T value) {
      std::uint64_t seq = next_seq++;
      queue.emplace_back(seq, std::move(value));
      readable.notify_one();
      return seq;
    }
    T Pop() {
      T value = std::move(queue.front().second);
      queue.pop_front();
      writable.notify_all();  // room for senders; a taken value for its sender
      return value;
    }
    bool Queued(std::uint64_t seq) const {
      for (const auto& item : queue) {
        if (item.first == seq) return true;
      }
      return false;
    }
    bool Retract(std::uint64_t seq) {
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->first == seq) {
          queue.erase(it);
          return true;
        }
      }
      return false;
    }
    // Runs from a context's OnDone: flags the waiter whose flag it is.
    void Wake(bool& ended) {
      std::lock_guard lock(mu);
      ended = true;
      readable.notify_all();
      writable.notify_all();
    }

    const std::size_t capacity;
    std::mutex mu;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<std::pair<std::uint64_t, T>> queue;
    std::uint64_t next_seq = 0;
    // Receivers waiting now. An unbuffered channel's queue holds the values
    // offered by blocked senders; TrySend may add one only while it finds
    // more waiting receivers than offers, so its value is surely taken.
    std::size_t waiting_receivers = 0;
    bool closed = false;
  };

  static Error ClosedForSend() { return Error("send on closed channel", ErrorKind::kClosed); }

  // The context's end is flagged by a callback under the channel's lock, so
  // no wait asks the context while holding it (asking may run callbacks).
  Result<T> ReceiveUntil(const Context* ctx, std::optional<SteadyTime> until) const {
    State* s = state_.get();
    bool ended = false;
    std::optional<ScopedOnDone> wake;
    if (ctx != nullptr) wake.emplace(*ctx, [s, &ended] { s->Wake(ended); });
    std::unique_lock lock(s->mu);
    ++s->waiting_receivers;
    for (;;) {
      if (!s->queue.empty()) {
        --s->waiting_receivers;
        return s->Pop();
      }
      if (s->closed || ended) break;
      if (!until) {
        s->readable.wait(lock);
        continue;
      }
      SteadyTime now = SteadyNow();
      if (now >= *until) {
        --s->waiting_receivers;
        return Fail("channel receive timed out", ErrorKind::kTimeout);
      }
      // Slices of a day keep far limits from overflowing the wait.
      s->readable.wait_until(lock, *until - now > hours(24) ? now + hours(24) : *until);
    }
    --s->waiting_receivers;
    if (s->closed) return Fail("channel closed", ErrorKind::kClosed);
    lock.unlock();
    return Fail(*ctx->Err());
  }

  std::shared_ptr<State> state_;
};

}  // namespace pellora::base
