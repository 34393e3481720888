// base::Lazy<T>: Go's sync.OnceValue. A value built on first use by a given
// function, exactly once however many threads ask at the same time.
// Thread-safe. For one-time actions without a value use std::once_flag.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace pellora::base {

template <class T>
class Lazy {
 public:
  explicit Lazy(std::function<T()> make) : make_(std::move(make)) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // The value, built by the first call; later and concurrent calls wait for
  // it and share it. Should the function throw, the exception reaches this
  // caller and the next call tries again.
  const T& Get() const {
    // A mutex rather than std::call_once: an exception thrown through
    // call_once is not handled well everywhere (ThreadSanitizer hangs).
    if (!ready_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (!value_) {
        value_.emplace(make_());
        make_ = nullptr;
        ready_.store(true, std::memory_order_release);
      }
    }
    return *value_;
  }
  const T& operator*() const { return Get(); }
  const T* operator->() const { return &Get(); }

 private:
  mutable std::mutex mu_;
  mutable std::atomic<bool> ready_{false};
  mutable std::function<T()> make_;
  mutable std::optional<T> value_;
};

}  // namespace pellora::base
