#include "base/taskgroup.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>

namespace pellora::base {

// Shared with the group's threads, so a thread left running after WaitFor
// gave up never touches freed memory.
struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;

  // Tasks of this group still running, not counting the calling thread when
  // it is one of them: a task that waits for its own group must not wait for
  // itself.
  std::size_t Others() const;

  void Finished() {
    std::lock_guard lock(mu);
    --running;
    idle.notify_all();  // a waiting task waits for the count to reach 1
  }
};

namespace {
// The group whose task runs on this thread, if any.
thread_local const TaskGroup::State* current_group = nullptr;
}  // namespace

std::size_t TaskGroup::State::Others() const { return running - (current_group == this ? 1 : 0); }

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Wait(); }

Status TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  try {
    std::thread([state = state_, fn = std::move(fn)]() mutable {
      current_group = state.get();
      fn();
      fn = nullptr;  // the task's captures are gone before Wait returns
      state->Finished();
    }).detach();
  } catch (const std::system_error& e) {
    state_->Finished();
    int errnum = e.code().value();
    return Fail(Error::Wrapping("starting a thread: " + ErrnoText(errnum), ErrnoError(errnum)));
  }
  return {};
}

void TaskGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->Others() == 0; });
}

bool TaskGroup::WaitFor(Duration bound) {
  std::unique_lock lock(state_->mu);
  SteadyTime now = SteadyNow();
  SteadyTime until = bound > SteadyTime::max() - now ? SteadyTime::max() : now + bound;
  while (state_->Others() != 0) {
    now = SteadyNow();
    if (now >= until) return false;
    // Slices of a day keep huge bounds from overflowing the wait.
    state_->idle.wait_until(lock, until - now > hours(24) ? now + hours(24) : until);
  }
  return true;
}

TaskGroup& DefaultTaskGroup() {
  static TaskGroup* group = new TaskGroup();  // leaked: no destructor at exit
  return *group;
}

Status Go(std::function<void()> fn) { return DefaultTaskGroup().Go(std::move(fn)); }

}  // namespace pellora::base
