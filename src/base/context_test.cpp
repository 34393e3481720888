/*
 * Exercises base::Context through its public calls: how an end spreads from parent to child, which
 * reason is kept, how deadlines combine, and when callbacks run or are dropped. Contexts start
 * from Background() and are ended by Cancel() or by a short time-out; the tests then look at
 * Done(), Err() or what a callback recorded. Time-outs of an hour stand for deadlines that must
 * not be reached, so an end seen on such a context came from somewhere else. Callbacks write to
 * locals by reference, so threads are joined, or a promise, atomic or mutex is used, where another
 * thread does the writing.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/base_testing.h"

namespace pellora::base {
namespace {

using basetest::kPatience;  // things that must happen normally take milliseconds

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(milliseconds(10)));
  bool ran = false;
  Context::CallbackId id = bg.OnDone([&] { ran = true; });
  // False although the callback has not run: on a root that cannot end there is nothing to remove.
  EXPECT_FALSE(bg.RemoveCallback(id));
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsTheWholeSubtreeOnly) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  // Has a deadline of its own, an hour off, so the "context canceled" checked below can only have
  // come down from child.
  Context grandchild = child.WithTimeout(hours(1));
  Context sibling = parent.WithCancel();

  child.Cancel();
  for (const Context& c : {child, grandchild}) {
    ASSERT_TRUE(c.Done());
    ASSERT_TRUE(c.Err().has_value());
    EXPECT_EQ(c.Err()->Message(), "context canceled");
    EXPECT_TRUE(c.Err()->Is(ErrorKind::kCanceled));
  }
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A zero time-out leaves no time to wait, so true shows that an ended context is reported before
  // the time-out counts.
  EXPECT_TRUE(sibling.WaitFor(Duration::zero()));
}

TEST(Context, FirstEndWins) {
  Context ctx = Context::Background().WithTimeout(milliseconds(1));
  ctx.Wait();
  ctx.Cancel();
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");

  // The reverse order: the cancel comes first, then the sleep lets the 20 ms deadline pass, so a
  // late expiry would have its chance to overwrite the reason.
  Context canceled = Context::Background().WithTimeout(milliseconds(20));
  canceled.Cancel();
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(canceled.Err()->Message(), "context canceled");
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  // A negative time-out puts the deadline in the past, so the context must count as ended with no
  // waiting.
  Context parent = Context::Background().WithTimeout(-seconds(1));
  ASSERT_TRUE(parent.Done());
  Context child = parent.WithCancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadline));
  // The reason crosses two levels: the grandchild reports its ancestor's deadline, not its own
  // hour.
  Context grandchild = child.WithTimeout(hours(1));
  EXPECT_EQ(grandchild.Err()->Message(), "context deadline exceeded");
}

TEST(Context, DeadlineEndsContextAndRunsCallbacksWithoutAWaiter) {
  Context ctx = Context::Background().WithTimeout(milliseconds(30));
  Context child = ctx.WithCancel();
  std::promise<std::thread::id> ran_on;
  ctx.OnDone([&] { ran_on.set_value(std::this_thread::get_id()); });
  std::future<std::thread::id> f = ran_on.get_future();
  // Nobody calls Done or Wait: the shared waiter must end it.
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  // Callbacks run on the thread that ends the context, so a different id shows that no call made
  // here ended it.
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadline));
}

TEST(Context, WaitReturnsAtDeadline) {
  // Taken before the context is made, so the deadline is at least 50 ms after start and the lower
  // bound below cannot fail through slow setup.
  SteadyTime start = SteadyNow();
  Context ctx = Context::Background().WithTimeout(milliseconds(50));
  ctx.Wait();
  EXPECT_GE(SteadyNow() - start, milliseconds(50));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadline));
}

TEST(Context, DeadlineIsTheEarlierOfOwnAndParents) {
  SteadyTime soon = SteadyNow() + seconds(100);
  Context parent = Context::Background().WithDeadline(soon);
  EXPECT_EQ(parent.WithTimeout(hours(1)).Deadline(), soon);
  EXPECT_EQ(parent.WithCancel().Deadline(), soon);
  // About 50 s from now against the parent's 100 s: here the child's own deadline is the earlier
  // one and must be kept.
  SteadyTime sooner = soon - seconds(50);
  EXPECT_EQ(parent.WithDeadline(sooner).Deadline(), sooner);
  // A time-out too large to represent means no deadline, not an overflow.
  EXPECT_FALSE(Context::Background().WithTimeout(Duration::max()).Deadline().has_value());
  // A sum that wrapped round could land in the past and give a context that is born ended.
  EXPECT_FALSE(Context::Background().WithTimeout(Duration::max()).Done());
}

TEST(Context, ChildEndsAtParentsDeadline) {
  Context parent = Context::Background().WithTimeout(milliseconds(30));
  Context child = parent.WithTimeout(hours(1));
  ASSERT_TRUE(child.WaitFor(kPatience));
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
}

TEST(Context, WaitForTimesOutOnLiveContextAndWakesOnCancel) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.WaitFor(milliseconds(20)));
  std::thread canceler([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx.Cancel();
  });
  // True means the context ended; a wait that merely ran out of time would give false, as above.
  EXPECT_TRUE(ctx.WaitFor(kPatience));
  canceler.join();
}

TEST(Context, CallbacksRunOnceInOrderOnTheEndingThread) {
  Context ctx = Context::Background().WithCancel();
  std::vector<int> order;
  std::thread::id where;
  ctx.OnDone([&] { order.push_back(1); where = std::this_thread::get_id(); });
  ctx.OnDone([&] { order.push_back(2); });
  Context::CallbackId removed = ctx.OnDone([&] { order.push_back(3); });
  EXPECT_TRUE(ctx.RemoveCallback(removed));
  // The id is used up by the first removal, so a second one finds nothing.
  EXPECT_FALSE(ctx.RemoveCallback(removed));

  // The join comes before order and where are read, so they need no lock although another thread
  // wrote them.
  std::thread([&] { ctx.Cancel(); }).join();
  // A second Cancel() must not run the callbacks again; the order checked below would then hold
  // extra entries.
  ctx.Cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(where, std::this_thread::get_id());

  // On an ended context a callback runs at once, here.
  ctx.OnDone([&] { order.push_back(4); where = std::this_thread::get_id(); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Context, CallbackSeesTheContextEnded) {
  Context ctx = Context::Background().WithCancel();
  std::optional<Error> seen;
  // The callback asks the context that is just ending. This works only if the reason is stored
  // before callbacks run and no non-recursive lock that Err() needs is held meanwhile.
  ctx.OnDone([&] { seen = ctx.Err(); });
  ctx.Cancel();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Message(), "context canceled");
}

TEST(Context, ParentEndRunsChildrensCallbacks) {
  Context parent = Context::Background().WithCancel();
  std::atomic<int> ran{0};
  Context a = parent.WithCancel();
  Context b = a.WithTimeout(hours(1));
  a.OnDone([&] { ++ran; });
  b.OnDone([&] { ++ran; });
  parent.Cancel();
  // Cancel() runs the callbacks of a and of b, two levels down, on this thread before it returns,
  // so the count can be read at once.
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, RemoveCallbackWaitsForARunningCallback) {
  Context ctx = Context::Background().WithCancel();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  Context::CallbackId id = ctx.OnDone([&] {
    started.set_value();
    // Holds the callback open long enough that a RemoveCallback() which did not wait would return
    // while finished is still false.
    std::this_thread::sleep_for(milliseconds(100));
    finished = true;
  });
  std::thread canceler([&] { ctx.Cancel(); });
  // Makes sure the callback is already running; otherwise the removal below could come first and
  // return true.
  started.get_future().wait();
  EXPECT_FALSE(ctx.RemoveCallback(id));
  EXPECT_TRUE(finished.load());
  canceler.join();
}

TEST(Context, CallbackMayRemoveItselfAndOthers) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<Context::CallbackId> self{0}, other{0};
  bool other_ran = false;
  // Both flags start at the opposite of what is expected, so the test also fails if the first
  // callback never runs.
  bool removed_self = true, removed_other = false;
  self = ctx.OnDone([&] {
    // A callback removing itself must not wait for itself to finish, which would deadlock. It gets
    // false because it has already started, while the one registered after it can still be
    // removed.
    removed_self = ctx.RemoveCallback(self);
    removed_other = ctx.RemoveCallback(other);
  });
  other = ctx.OnDone([&] { other_ran = true; });
  ctx.Cancel();
  EXPECT_FALSE(removed_self);
  EXPECT_TRUE(removed_other);
  EXPECT_FALSE(other_ran);
}

TEST(Context, ScopedOnDoneForgetsItsCallback) {
  Context ctx = Context::Background().WithCancel();
  bool ran = false;
  { ScopedOnDone guard(ctx, [&] { ran = true; }); }
  ctx.Cancel();
  EXPECT_FALSE(ran);
  // The context has already ended, so the callback runs inside this constructor, and the
  // destructor later removes an id that has already run.
  ScopedOnDone late(ctx, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, DroppedChildrenAreNotKeptByParentOrWaiter) {
  Context parent = Context::Background().WithCancel();
  auto sentinel = std::make_shared<int>(0);
  {
    Context child = parent.WithCancel();
    Context timed = parent.WithTimeout(hours(1));
    child.OnDone([sentinel] {});
    timed.OnDone([sentinel] {});
    // One reference here and one in each of the two stored callbacks. The count returns to 1 after
    // the block only if both child states are freed, though parent lives on and the timed one had
    // an hour left.
    EXPECT_EQ(sentinel.use_count(), 3);
  }
  EXPECT_EQ(sentinel.use_count(), 1);

  // An ended child lets go of its callbacks at once.
  Context ended = parent.WithCancel();
  ended.OnDone([sentinel] {});
  ended.Cancel();
  // The handle ended is still in scope, so the count can drop only because ending the context
  // released its callback.
  EXPECT_EQ(sentinel.use_count(), 1);
}

TEST(Context, AChildKeepsItsDroppedParentWorking) {
  Context root = Context::Background().WithCancel();
  // An optional because Context has no default constructor. The two contexts between root and leaf
  // lose their handles at once, so leaf itself must keep the chain up to root alive.
  std::optional<Context> leaf;
  { leaf = root.WithCancel().WithCancel().WithCancel(); }
  root.Cancel();
  EXPECT_TRUE(leaf->Done());
}

TEST(Context, ManyDeadlinesEndInOrderOfTheirDeadlines) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<Context> contexts;
  for (int i : {4, 1, 3, 0, 2}) {
    // Made in the order 4, 1, 3, 0, 2 with deadlines of 180, 60, 140, 20 and 100 ms, so neither
    // creation order nor its reverse would pass.
    Context c = Context::Background().WithTimeout(milliseconds(20 + 40 * i));
    c.OnDone([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Keeps a handle; without it the context would be freed at the end of this pass and its
    // callback would never run.
    contexts.push_back(c);
  }
  // Only the deadline thread ends them: a wait or a Done() here would end
  // the context it asks about itself once its deadline has passed, ahead
  // of an earlier one that a busy machine kept the thread from.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // Leaves early once all five have ended. If time runs out, the comparison below fails on the
  // short list instead of hanging.
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      if (order.size() == 5) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Context, ConcurrentChildrenAndCancel) {
  for (int round = 0; round < 20; ++round) {
    Context parent = Context::Background().WithCancel();
    std::vector<std::thread> threads;
    std::vector<std::vector<Context>> made(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          Context c = (i % 2 == 0) ? parent.WithCancel() : parent.WithTimeout(hours(1));
          if (i % 3 == 0) c.Cancel();
          // Each thread writes only its own list and the outer vector never grows, so no lock is
          // needed. The handles not kept are dropped here, so children also leave the parent while
          // it is being cancelled.
          if (i % 5 == 0) made[t].push_back(c);
        }
      });
    }
    // Grows from 0 to 3.8 ms over the rounds, so the cancel falls at different points of the
    // threads' work.
    std::this_thread::sleep_for(microseconds(200 * round));
    parent.Cancel();
    for (std::thread& t : threads) t.join();
    for (const auto& list : made) {
      // Holds for children made before the cancel and for those made after it, which are born
      // ended.
      for (const Context& c : list) EXPECT_TRUE(c.Done());
    }
  }
}

}  // namespace
}  // namespace pellora::base
