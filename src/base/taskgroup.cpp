#include "base/taskgroup.h"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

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

namespace {
// What a task's thread is handed: its group and its function.
struct taskStart {
  std::shared_ptr<TaskGroup::State> state;
  std::function<void()> fn;
};

// The task's thread. noexcept: an exception that escapes the task ends the
// process (std::terminate), as it would on a std::thread.
void* runTask(void* arg) noexcept {
  std::unique_ptr<taskStart> start(static_cast<taskStart*>(arg));
  current_group = start->state.get();
  start->fn();
  start->fn = nullptr;  // the task's captures are gone before Wait returns
  start->state->Finished();
  return nullptr;
}
}  // namespace

// The thread is created detached, not detached once it runs: a process that
// exits while one task starts another then leaves no joinable thread behind
// (which ThreadSanitizer reports as a leaked thread, failing the exit).
Status TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  auto start = std::make_unique<taskStart>(taskStart{state_, std::move(fn)});
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (err == 0) err = pthread_create(&thread, &attr, runTask, start.get());
    pthread_attr_destroy(&attr);
  }
  if (err != 0) {
    state_->Finished();
    return Fail(Error::Wrapping("starting a thread: " + ErrnoText(err), ErrnoError(err)));
  }
  (void)start.release();  // the thread owns it now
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
