// The shared I/O pool and the blocking wait for asynchronous operations.

#include "net/asio_internal.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "base/error.h"

namespace pellora::net::internal {
namespace {

thread_local bool on_io_thread = false;

struct IoPool {
  static constexpr int kThreads = 2;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};

  IoPool() {
    for (int i = 0; i < kThreads; ++i) {
      std::thread([this] {
        // Signals go to the threads that wait for them, never to I/O threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        on_io_thread = true;
        for (;;) {
          try {
            context.run();
            return;
          } catch (...) {
            // A completion handler threw: the pool keeps running.
          }
        }
      }).detach();
    }
  }
};

}  // namespace

asio::io_context& IoContext() {
  static IoPool* pool = new IoPool();  // never destroyed: see the header
  return pool->context;
}

bool OnIoThread() { return on_io_thread; }

std::string ErrorText(const ErrorCode& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return base::ErrnoText(ec.value());
  }
  return ec.message();
}

void Completion::Finish(ErrorCode ec) {
  std::lock_guard lock(mu_);
  if (done_) return;
  done_ = true;
  ec_ = ec;
  cv_.notify_all();
}

bool Completion::Finished() const {
  std::lock_guard lock(mu_);
  return done_;
}

ErrorCode Completion::Code() const {
  std::lock_guard lock(mu_);
  return ec_;
}

bool Completion::Wait(const base::Context& ctx, const std::function<void()>& on_cancel) {
  {
    // The callback only sets a flag: it may run on the thread that ends the
    // context, which must not block.
    base::ScopedOnDone watch(ctx, [this] {
      std::lock_guard lock(mu_);
      ctx_ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || ctx_ended_; });
    if (done_) return false;
  }
  if (on_cancel) on_cancel();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return true;
}

}  // namespace pellora::net::internal
