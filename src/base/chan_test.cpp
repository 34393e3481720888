/*
 * Checks the channel's and the signal's promises: order, capacity, blocking, closing, and how
 * waits end with a context or a time limit. Each test builds its own objects, and those about
 * blocking put one side on another thread. A short sleep lets that thread reach its blocking call,
 * while kPatience bounds the waits for things that should happen promptly. Failures are told apart
 * by ErrorKind and often by message text as well. The last channel test mixes the sending and
 * receiving calls under load.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/base_testing.h"
#include "base/signal.h"

namespace pellora::base {
namespace {

using basetest::kPatience;

// Retries `op` until it returns true or patience runs out (used where a
// peer thread must first reach a blocking call).
template <class Op>
bool Eventually(Op op) {
  // `op` may run many times, so a call that returns false must leave nothing behind.
  SteadyTime until = SteadyNow() + kPatience;
  while (SteadyNow() < until) {
    if (op()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

TEST(Chan, BoundedQueueRefusesWhenFull) {
  Chan<int> ch(32);
  EXPECT_EQ(ch.Capacity(), 32u);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(ch.TrySend(i)) << i;
  EXPECT_FALSE(ch.TrySend(32));
  EXPECT_EQ(ch.Size(), 32u);
  // Values come out in the order they went in.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ch.TryReceive(), i);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, SendWaitsForRoom) {
  Chan<std::string> ch(1);
  Context bg = Context::Background();
  ASSERT_TRUE(ch.Send(bg, "a").has_value());
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(bg, "b").has_value());
    sent = true;
  });
  // If the sender is slow to start, `sent` is still false, so the pause cannot make the check
  // below fail by itself.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(bg).value(), "a");
  // Taking "a" made room and woke the sender; this call waits if "b" is not queued yet.
  EXPECT_EQ(ch.Receive(bg).value(), "b");
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, BlockedCallsEndWithTheirContext) {
  // One channel has no room and the other has no value, so neither call can proceed and only the
  // context can end it.
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty(1);

  struct Case {
    const char* name;
    std::function<Error(const Context&)> call;
  };
  std::vector<Case> cases = {
      {"send", [&](const Context& c) { return full.Send(c, 2).error(); }},
      {"receive", [&](const Context& c) { return empty.Receive(c).error(); }},
  };
  for (const Case& tc : cases) {
    Context timed = Context::Background().WithTimeout(milliseconds(30));
    Error e = tc.call(timed);
    EXPECT_EQ(e.Message(), "context deadline exceeded") << tc.name;
    EXPECT_TRUE(e.Is(ErrorKind::kDeadline)) << tc.name;

    Context ctx = Context::Background().WithCancel();
    std::thread canceler([&] {
      std::this_thread::sleep_for(milliseconds(20));
      ctx.Cancel();
    });
    e = tc.call(ctx);
    canceler.join();
    EXPECT_EQ(e.Message(), "context canceled") << tc.name;
    EXPECT_TRUE(e.Is(ErrorKind::kCanceled)) << tc.name;
  }
  // Still just the first value: the 2s whose sends failed were dropped, not queued.
  EXPECT_EQ(full.Size(), 1u);
}

TEST(Chan, ReadyCallsProceedUnderAnEndedContext) {
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  Chan<int> ch(1);
  EXPECT_TRUE(ch.Send(ended, 7).has_value());
  EXPECT_EQ(ch.Receive(ended).value(), 7);
  // The channel is empty again, so this call would have to wait, and only now does the ended
  // context count.
  EXPECT_TRUE(ch.Receive(ended).error().Is(ErrorKind::kCanceled));
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<int> ch(4);
  Context bg = Context::Background();
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.Close());
  // Only the call that did the closing returns true.
  EXPECT_FALSE(ch.Close());

  Error send_err = ch.Send(bg, 3).error();
  EXPECT_EQ(send_err.Message(), "send on closed channel");
  EXPECT_TRUE(send_err.Is(ErrorKind::kClosed));
  EXPECT_FALSE(ch.TrySend(3));

  EXPECT_EQ(ch.Receive(bg).value(), 1);
  EXPECT_EQ(ch.ReceiveFor(seconds(1)).value(), 2);
  // With the queue drained, both ways of receiving report the close at once, and the time limit is
  // not used up.
  for (const Result<int>& r : {ch.Receive(bg), ch.ReceiveFor(seconds(1))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "channel closed");
    EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));
  }
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty(1);
  Context bg = Context::Background();
  auto send = std::async(std::launch::async, [&] { return full.Send(bg, 2); });
  auto receive = std::async(std::launch::async, [&] { return empty.Receive(bg); });
  // Lets both calls block, so that Close has to wake them. A call that started after Close would
  // fail with kClosed just the same.
  std::this_thread::sleep_for(milliseconds(20));
  full.Close();
  empty.Close();
  ASSERT_EQ(send.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(receive.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(send.get().error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(receive.get().error().Is(ErrorKind::kClosed));
  // The value queued before Close is still delivered.
  EXPECT_EQ(full.TryReceive(), 1);
}

TEST(Chan, ReceiveForTimesOutOrTakesALateValue) {
  Chan<int> ch(1);
  SteadyTime start = SteadyNow();
  Result<int> r = ch.ReceiveFor(milliseconds(40));
  // Holds however early the wait wakes, because the receiver checks the clock again before it
  // gives up, and `start` was read before the limit was computed.
  EXPECT_GE(SteadyNow() - start, milliseconds(40));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "channel receive timed out");
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  // The limit already lies in the past, so the first pass over the empty queue times out without
  // waiting.
  EXPECT_TRUE(ch.ReceiveFor(-seconds(1)).error().Is(ErrorKind::kTimeout));

  std::thread sender([&] {
    std::this_thread::sleep_for(milliseconds(20));
    // There is a free slot, so this succeeds whether or not the receiver is waiting yet.
    ch.TrySend(5);
  });
  EXPECT_EQ(ch.ReceiveFor(kPatience).value(), 5);
  sender.join();
}

TEST(Chan, UnbufferedSendWaitsForAReceiver) {
  Chan<int> ch;
  EXPECT_EQ(ch.Capacity(), 0u);
  EXPECT_FALSE(ch.TrySend(1));  // nobody is receiving

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context::Background(), 2).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(sent.load());
  // The blocked sender's offer sits in the internal queue, but Size caps the count at the
  // capacity, here 0.
  EXPECT_EQ(ch.Size(), 0u);
  // TryReceive does not wait, so the sender must have made its offer during the pause above.
  EXPECT_EQ(ch.TryReceive(), 2);  // takes from the blocked sender
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, UnbufferedTrySendReachesAWaitingReceiver) {
  Chan<int> ch;
  auto receive = std::async(std::launch::async, [&] { return ch.Receive(Context::Background()); });
  // TrySend is refused until the other thread has counted itself as a waiting receiver, hence the
  // retries.
  EXPECT_TRUE(Eventually([&] { return ch.TrySend(9); }));
  // Refused on either timing: if 9 is still queued, one offer already matches the one receiver; if
  // it was taken, no receiver is left.
  EXPECT_FALSE(ch.TrySend(10));  // one receiver, already served
  ASSERT_EQ(receive.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(receive.get().value(), 9);
}

TEST(Chan, UnbufferedSendThatEndsTakesItsValueBack) {
  Chan<int> ch;
  Context ctx = Context::Background().WithTimeout(milliseconds(20));
  EXPECT_TRUE(ch.Send(ctx, 1).error().Is(ErrorKind::kDeadline));
  // The failed Send removed its offer. Left queued, the 1 would reach a receiver although its
  // sender was told it failed.
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  auto send = std::async(std::launch::async, [&] { return ch.Send(Context::Background(), 2); });
  std::this_thread::sleep_for(milliseconds(20));
  ch.Close();
  ASSERT_EQ(send.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(send.get().error().Is(ErrorKind::kClosed));
  // Close normally lets queued values drain, so an offer left behind would show up here.
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

// Also a compile-time check: a copy of the value anywhere on the path from TrySend to Receive
// would not build.
TEST(Chan, CarriesMoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(4)));
  Result<std::unique_ptr<int>> r = ch.Receive(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 4);
}

TEST(Chan, CopiesShareOneChannel) {
  Chan<int> a(2);
  Chan<int> b = a;
  ASSERT_TRUE(a.TrySend(1));
  EXPECT_EQ(b.TryReceive(), 1);
  b.Close();
  EXPECT_FALSE(a.TrySend(2));
}

// Many producers and consumers: every value arrives exactly once.
TEST(Chan, ManyProducersAndConsumers) {
  // Unbuffered, a single slot and a small buffer: the first takes a separate path through Send.
  for (std::size_t capacity : {0u, 1u, 8u}) {
    Chan<int> ch(capacity);
    constexpr int kProducers = 4, kConsumers = 3, kEach = 500;
    // One counter per value. Producer p sends p * 500 to p * 500 + 499, so four producers cover 0
    // to 1999 without overlap.
    std::vector<std::atomic<int>> seen(kProducers * kEach);
    std::vector<std::thread> producers, consumers;
    Context bg = Context::Background();
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          int v = p * kEach + i;
          // Every fourth value is sent by polling, so TrySend competes with blocked Sends for the
          // same room or receivers.
          if (i % 4 == 0) {
            while (!ch.TrySend(v)) std::this_thread::yield();
          } else {
            EXPECT_TRUE(ch.Send(bg, v).has_value());
          }
        }
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        for (;;) {
          // One consumer uses the timed wait. Its limit is meant never to pass: a timeout would
          // fail the kClosed check below.
          Result<int> r = (c == 0) ? ch.ReceiveFor(seconds(60)) : ch.Receive(bg);
          if (!r) {
            EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));
            return;
          }
          ++seen[*r];
        }
      });
    }
    // Producers must finish before Close. After it, Send would fail, and the TrySend loop would
    // spin forever on false. Close then lets the consumers drain the queue and leave.
    for (std::thread& t : producers) t.join();
    ch.Close();
    for (std::thread& t : consumers) t.join();
    // A count of 0 means a lost value, and 2 or more means one delivered twice.
    for (std::size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v].load(), 1) << "capacity " << capacity << " value " << v;
  }
}

TEST(Signal, ClosesOnceAndWakesEveryWaiter) {
  Signal sig;
  EXPECT_FALSE(sig.IsClosed());
  EXPECT_FALSE(sig.WaitFor(milliseconds(10)));
  std::vector<std::future<void>> waiters;
  // Each waiter captures its own copy of the signal, and yet another copy closes it below, so the
  // wakeup has to cross copies.
  for (int i = 0; i < 3; ++i) waiters.push_back(std::async(std::launch::async, [sig] { sig.Wait(); }));
  auto with_ctx = std::async(std::launch::async, [sig] { return sig.Wait(Context::Background()); });
  std::this_thread::sleep_for(milliseconds(20));
  Signal copy = sig;
  EXPECT_TRUE(copy.Close());
  EXPECT_FALSE(sig.Close());
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(with_ctx.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(with_ctx.get().has_value());
  EXPECT_TRUE(sig.IsClosed());
  // Once closed, neither extreme matters: a zero limit still reports true, and the longest one
  // returns at once.
  EXPECT_TRUE(sig.WaitFor(Duration::zero()));
  EXPECT_TRUE(sig.WaitFor(Duration::max()));
}

TEST(Signal, WaitEndsWithTheContext) {
  Signal sig;
  Context timed = Context::Background().WithTimeout(milliseconds(30));
  Status s = sig.Wait(timed);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "context deadline exceeded");

  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  // While the signal is open, an ended context makes Wait fail; the same call succeeds after
  // Close.
  EXPECT_TRUE(sig.Wait(ended).error().Is(ErrorKind::kCanceled));
  sig.Close();
  // Closed wins over an ended context: both are ready.
  EXPECT_TRUE(sig.Wait(ended).has_value());
}

}  // namespace
}  // namespace pellora::base
