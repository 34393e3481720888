/*
 * Runs one-shot timers and tickers against the real steady clock and checks when, how often and in
 * what order they fire. Callbacks write to locals of the test body and then close a Signal or
 * fulfil a promise; the body waits for that, with kPatience as its limit, before it looks at the
 * results. Elapsed time is checked with lower bounds, which a slow machine cannot break.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base_testing.h"
#include "base/signal.h"

namespace pellora::base {
namespace {

using basetest::kPatience;

TEST(Timer, FiresOnceAfterItsDelayOnAnotherThread) {
  Signal fired;
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  SteadyTime start = SteadyNow();
  SteadyTime at;
  Timer t = AfterFunc(milliseconds(30), [&] {
    at = SteadyNow();
    ran_on = std::this_thread::get_id();
    ++runs;
    // Closed last, because `at` and `ran_on` are plain variables that the test reads once WaitFor
    // returns.
    fired.Close();
  });
  ASSERT_TRUE(fired.WaitFor(kPatience));
  EXPECT_GE(at - start, milliseconds(30));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // Fired: Stop no longer stops anything.
  EXPECT_FALSE(t.Stop());
  // Leaves time for a wrong second firing to show up in `runs`.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(runs.load(), 1);
}

TEST(Timer, StopBeforeItFiresPreventsIt) {
  std::atomic<bool> ran{false};
  Timer t = AfterFunc(milliseconds(40), [&] { ran = true; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  // Twice the 40 ms delay, so a timer still pending would have fired by now.
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_FALSE(ran.load());
}

TEST(Timer, StopFromItsOwnCallbackDoesNotDeadlock) {
  std::promise<bool> stopped;
  Timer timer;
  std::mutex mu;
  std::unique_lock hold(mu);  // the callback waits until `timer` is set
  timer = AfterFunc(Duration::zero(), [&] {
    std::unique_lock lock(mu);
    bool result = timer.Stop();
    // Unlocked before the promise is set, because the test may then return and destroy `mu`.
    lock.unlock();
    stopped.set_value(result);
  });
  hold.unlock();
  std::future<bool> f = stopped.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST(Timer, ResetMovesAPendingTimerAndRearmsAFiredOne) {
  std::atomic<int> runs{0};
  Signal first, second;
  SteadyTime start = SteadyNow();
  Timer t = AfterFunc(milliseconds(20), [&] {
    if (++runs == 1) first.Close(); else second.Close();
  });
  EXPECT_TRUE(t.Reset(milliseconds(120)));  // pending: moved, not doubled
  ASSERT_TRUE(first.WaitFor(kPatience));
  // Had the first deadline survived the Reset, `first` would have closed after about 20 ms.
  EXPECT_GE(SteadyNow() - start, milliseconds(120));
  EXPECT_FALSE(t.Reset(milliseconds(10)));  // had fired: runs again
  ASSERT_TRUE(second.WaitFor(kPatience));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(runs.load(), 2);
}

TEST(Timer, FireInOrderOfTheirDeadlines) {
  std::mutex mu;
  std::vector<int> order;
  Signal all;
  std::vector<Timer> timers;
  for (int i : {3, 0, 4, 2, 1}) {
    // Deadlines run from 10 ms for i = 0 to 610 ms for i = 4. The 150 ms gaps matter because
    // callbacks run on separate tasks, so close deadlines could reach `mu` out of order.
    timers.push_back(AfterFunc(milliseconds(10 + 150 * i), [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      if (order.size() == 5) all.Close();
    }));
  }
  ASSERT_TRUE(all.WaitFor(kPatience));
  // The last callback closes `all` while it still holds `mu`, so this waits for it to let go.
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Timer, ASlowCallbackDelaysNoOtherTimer) {
  Signal released;
  Signal slow_done;
  AfterFunc(Duration::zero(), [&] {
    released.WaitFor(kPatience);  // blocks until the second timer has run
    slow_done.Close();
  });
  AfterFunc(milliseconds(20), [&] { released.Close(); });
  ASSERT_TRUE(released.WaitFor(kPatience));
  // Keeps the locals alive until the first callback has finished with them.
  ASSERT_TRUE(slow_done.WaitFor(kPatience));
}

TEST(Timer, DroppedHandleStillFiresAndEmptyTimerIsInert) {
  Signal fired;
  { AfterFunc(milliseconds(5), [&] { fired.Close(); }); }
  EXPECT_TRUE(fired.WaitFor(kPatience));

  Timer none;
  EXPECT_FALSE(none.Stop());
  EXPECT_FALSE(none.Reset(milliseconds(1)));
}

TEST(Ticker, TicksEveryPeriodUntilStopped) {
  SteadyTime start = SteadyNow();
  Ticker ticker(milliseconds(20));
  EXPECT_EQ(ticker.C().Capacity(), 1u);
  SteadyTime last = start;
  for (int i = 0; i < 3; ++i) {
    Result<SteadyTime> tick = ticker.C().ReceiveFor(kPatience);
    ASSERT_TRUE(tick.has_value()) << i;
    EXPECT_GT(*tick, last);
    last = *tick;
  }
  EXPECT_GE(SteadyNow() - start, milliseconds(60));

  ticker.Stop();
  ticker.C().TryReceive();  // a tick sent before Stop may still be queued
  EXPECT_TRUE(ticker.C().ReceiveFor(milliseconds(60)).error().Is(ErrorKind::kTimeout));
}

TEST(Ticker, ASlowReaderGetsOneTickNotABacklog) {
  Ticker ticker(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(100));
  // About ten periods have passed already; a loaded machine gets up to 1000 * 5 ms more for a tick
  // to arrive.
  for (int spin = 0; spin < 1000 && ticker.C().Size() == 0; ++spin) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(ticker.C().Size(), 1u);
  EXPECT_TRUE(ticker.C().TryReceive().has_value());
  // Ticking goes on after the misses.
  EXPECT_TRUE(ticker.C().ReceiveFor(kPatience).has_value());
}

TEST(Ticker, NonPositivePeriodClosesTheChannel) {
  for (Duration period : {Duration::zero(), Duration(-seconds(1))}) {
    Ticker ticker(period);
    Result<SteadyTime> tick = ticker.C().ReceiveFor(kPatience);
    ASSERT_FALSE(tick.has_value());
    EXPECT_TRUE(tick.error().Is(ErrorKind::kClosed));
  }
}

TEST(Ticker, DestructorStopsIt) {
  Chan<SteadyTime> ticks(1);
  {
    Ticker ticker(milliseconds(5));
    // The outer variable outlives the ticker, so the test can go on listening after the
    // destructor; the 40 ms wait below spans eight periods.
    ticks = ticker.C();
  }
  ticks.TryReceive();
  EXPECT_TRUE(ticks.ReceiveFor(milliseconds(40)).error().Is(ErrorKind::kTimeout));
}

}  // namespace
}  // namespace pellora::base
