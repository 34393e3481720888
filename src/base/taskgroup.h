// base::TaskGroup: Go's goroutines with a sync.WaitGroup. Each task runs on a
// thread of its own and is counted until it returns, so shut-down can wait
// for the tasks, with a bound. Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::base {

class TaskGroup {
 public:
  struct State;

  TaskGroup();
  // Waits for the group's tasks, as std::jthread does.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread. Fails (and `fn` does not run) when no thread
  // can be started. An exception that escapes `fn` ends the process, as a
  // panic in a goroutine does: tasks turn failures into values themselves.
  Status Go(std::function<void()> fn);

  // Blocks until every task has returned (and its function is destroyed).
  // Called from one of the group's own tasks, it waits for the others.
  void Wait();
  // As Wait, for at most `bound`; false when tasks are still running. Those
  // are left running, detached, so that the process can still _exit.
  bool WaitFor(Duration bound);

 private:
  std::shared_ptr<State> state_;
};

// The process-wide group that base::Go uses and ExitProcess joins. Never
// destroyed.
TaskGroup& DefaultTaskGroup();

// Runs `fn` on a new thread counted in DefaultTaskGroup().
Status Go(std::function<void()> fn);

}  // namespace pellora::base
