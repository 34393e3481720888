/*
 * Drives TaskGroup, the free Go function and Lazy with real threads, using short sleeps to hold a
 * race open and kPatience to bound waits that might otherwise hang. Results come back through
 * atomics, promises and Signals on the test's own stack, so a test must see its tasks finished
 * before those locals go out of scope. The death test runs its body in a child process, because it
 * lowers a limit that applies to the whole process.
 */
#include "base/taskgroup.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/base_testing.h"
#include "base/once.h"
#include "base/signal.h"

namespace pellora::base {
namespace {

using basetest::kPatience;

// Each closure holds a copy of the sentinel, so a use count of 1 after Wait shows that the
// closures were destroyed, not merely that they ran.
TEST(TaskGroup, WaitWaitsForEveryTaskAndItsCaptures) {
  TaskGroup group;
  std::atomic<int> done{0};
  auto sentinel = std::make_shared<int>(0);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.Go([&done, sentinel] {
      std::this_thread::sleep_for(milliseconds(10));
      ++done;
    }).has_value());
  }
  group.Wait();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(sentinel.use_count(), 1);
  group.Wait();  // an idle group returns at once
}

// The outer task is still counted when it starts the inner one, so the count cannot touch zero in
// between and wake Wait early.
TEST(TaskGroup, TasksStartedByTasksAreCounted) {
  TaskGroup group;
  std::atomic<bool> inner_done{false};
  ASSERT_TRUE(group.Go([&] {
    ASSERT_TRUE(group.Go([&] {
      std::this_thread::sleep_for(milliseconds(30));
      inner_done = true;
    }).has_value());
  }).has_value());
  group.Wait();
  EXPECT_TRUE(inner_done.load());
}

// With both tasks running the count is 2, and the second task sees one other. Once the first
// finishes the count is 1, which is the waiting task itself, so WaitFor returns true.
TEST(TaskGroup, ATaskWaitingForItsGroupWaitsForTheOthersOnly) {
  TaskGroup group;
  std::atomic<bool> other_done{false};
  std::promise<std::pair<bool, bool>> seen;
  ASSERT_TRUE(group.Go([&] {
    std::this_thread::sleep_for(milliseconds(30));
    other_done = true;
  }).has_value());
  ASSERT_TRUE(group.Go([&] {
    bool joined = group.WaitFor(kPatience);
    seen.set_value({joined, other_done.load()});
  }).has_value());
  std::future<std::pair<bool, bool>> f = seen.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(true, true));
  // The promise is declared after the group and so is destroyed before it. Waiting here keeps the
  // task from still being inside set_value at that point.
  group.Wait();
}

TEST(TaskGroup, WaitForGivesUpOnAStragglerAndLetsItRun) {
  Signal release;
  std::atomic<bool> finished{false};
  {
    TaskGroup group;
    ASSERT_TRUE(group.Go([&] {
      release.Wait();
      finished = true;
    }).has_value());
    EXPECT_FALSE(group.WaitFor(milliseconds(30)));
    EXPECT_FALSE(finished.load());
    // Must come before the block ends: the group's destructor waits without a bound, and the task
    // is blocked on this signal.
    release.Close();
    EXPECT_TRUE(group.WaitFor(kPatience));
    EXPECT_TRUE(finished.load());
    // Adding the largest Duration to the current time would overflow, so this passes through the
    // branch that caps the deadline.
    EXPECT_TRUE(group.WaitFor(Duration::max()));
  }
}

// A task's thread is detached from its first instruction: a process that
// exits while a task is being started leaves no joinable thread behind.
TEST(TaskGroup, TasksRunOnThreadsDetachedFromTheStart) {
  TaskGroup group;
  std::atomic<int> joinable{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(group.Go([&] {
      pthread_attr_t attr;
      // Starts as joinable, so a failed attribute query counts as a failure too.
      int state = PTHREAD_CREATE_JOINABLE;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_destroy(&attr);
      }
      if (state != PTHREAD_CREATE_DETACHED) ++joinable;
    }).has_value());
  }
  group.Wait();
  EXPECT_EQ(joinable.load(), 0);
}

TEST(TaskGroup, DestructorWaits) {
  std::atomic<bool> finished{false};
  {
    TaskGroup group;
    ASSERT_TRUE(group.Go([&] {
      std::this_thread::sleep_for(milliseconds(30));
      finished = true;
    }).has_value());
  }
  EXPECT_TRUE(finished.load());
}

TEST(TaskGroup, DefaultGroupRunsGo) {
  Signal ran;
  ASSERT_TRUE(Go([&] { ran.Close(); }).has_value());
  EXPECT_TRUE(ran.WaitFor(kPatience));
  // The task may still be inside Close when the wait above returns, and `ran` lives on this stack.
  EXPECT_TRUE(DefaultTaskGroup().WaitFor(kPatience));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// With no address space left for a thread's stack, Go reports an error.
// Sanitizers need their own large mappings, so this runs in plain builds.
TEST(TaskGroupDeathTest, ThreadCreationFailureIsAnError) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 1;  // below what is mapped: every new mapping fails
        setrlimit(RLIMIT_AS, &limit);
        TaskGroup group;
        Status s = group.Go([] {});
        group.Wait();
        bool ok = !s && s.error().Message() == "starting a thread: resource temporarily unavailable";
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
#endif

// The sleep in the builder keeps the first build in progress while the other threads arrive. Equal
// addresses show that they share one object.
TEST(Lazy, BuildsOnceForConcurrentCallers) {
  std::atomic<int> builds{0};
  Lazy<std::vector<int>> lazy([&] {
    ++builds;
    std::this_thread::sleep_for(milliseconds(20));
    return std::vector<int>{1, 2, 3};
  });
  EXPECT_EQ(builds.load(), 0);
  std::vector<const std::vector<int>*> seen(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&, i] { seen[i] = &lazy.Get(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(lazy->size(), 3u);
}

// A throw must leave the value unbuilt, so the next access calls the builder again and gets 7 on
// call 2.
TEST(Lazy, RetriesAfterAThrow) {
  int calls = 0;
  Lazy<int> lazy([&] {
    if (++calls == 1) throw std::runtime_error("first");
    return 7;
  });
  EXPECT_THROW(lazy.Get(), std::runtime_error);
  EXPECT_EQ(*lazy, 7);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pellora::base
