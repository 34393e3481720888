// The reply router: what an attachment hands out, keeps in flight, carries
// over to the next attach, refuses and gives up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "daemon/agentlink/agentlink.h"

namespace pellora::daemon {
namespace {

using ::testing::HasSubstr;

// Drives a router on a hand-moved clock and checks what polls hand out, what the log says and how
// refusals are worded. The fixture feeds the router its time and collects its log lines, both
// under the fixture's own mutex, as some tests call the router from several threads. Tests attach
// a session, queue deliveries and poll; a further attach shows through its requeue lines what was
// still held. Only the clock is simulated: a poll's hold passes in real time.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : router(base::LogFunc([this](std::string_view l) {
          // The router logs while holding its own lock, so this mutex is always the inner one. A
          // helper that called the router while holding it could deadlock.
          std::lock_guard lock(mu);
          lines.emplace_back(l);
        })) {
    clock = base::Time::Now();
    router.now = [this] {
      std::lock_guard lock(mu);
      return clock;
    };
    // Short, so that a poll with nothing to hand out ends quickly.
    router.hold = std::chrono::milliseconds(50);
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu);
    clock = clock.Add(d);
  }
  // Ignores the router's verdict, so a refused attach would show only in what the test checks
  // next.
  void Attach(const std::string& id, int claudePID = 0, const std::string& host = "") {
    protocol::Attach a;
    a.session_id = id;
    a.cwd = "/work";
    a.pid = 100;
    a.claude_pid = claudePID;
    a.Host = host;
    router.attach(a);
  }
  // The reply id of the next delivery handed to a poll; "" when none.
  std::string Poll(const std::string& id, const std::string& host = "") {
    // An empty string also comes back for a delivery whose reply id is empty; a test that must
    // tell the two apart calls waitFor itself.
    auto r = router.waitFor(base::Context::Background(), id, host);
    return r.delivery ? r.delivery->reply_id : "";
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  base::Time clock;
  // Declared last, so it is built after and destroyed before the mutex, lines and clock that its
  // callbacks use.
  replyRouter router;
};

TEST_F(RouterTest, AReattachTakesOverInFlightThenPending) {
  Attach("s1");
  for (std::string id : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(router.deliver("s1", id, "hi", {}));
  for (int i = 0; i < 3; ++i) Poll("s1");  // a, b, c in flight; d, e pending
  Attach("s1");
  EXPECT_EQ(Count("requeued reply"), 5);
  std::vector<std::string> order;
  // Five polls without an ack: each reply moves to in flight again but is not handed out twice
  // under the same attachment.
  for (int i = 0; i < 5; ++i) order.push_back(Poll("s1"));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(RouterTest, APollUnderAReplacedAttachmentEndsEmpty) {
  Attach("s1");
  // Far longer than the ten seconds allowed below, so a poll that ends in time was ended by an
  // attach and not by its hold.
  router.hold = std::chrono::seconds(20);
  pollResult old;
  std::atomic<bool> ended{false};
  base::SteadyTime began = base::SteadyNow();
  std::thread waiting([&] {
    old = router.waitFor(base::Context::Background(), "s1", "");
    ended = true;
  });
  // Whenever the poll began waiting, the next attach ends it.
  while (!ended) {
    // Repeated because the thread may not have begun its poll yet. An attach that comes too early
    // only gives the poll a newer attachment to wait on, and the next one ends that.
    Attach("s1");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the join, old can be read without a lock.
  waiting.join();
  EXPECT_LT(base::SteadyNow() - began, std::chrono::seconds(10));
  EXPECT_TRUE(old.attached);
  EXPECT_FALSE(old.delivery);
}

TEST_F(RouterTest, CarriedOverDeliveriesAllFitTheNewQueue) {
  Attach("s1");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(router.deliver("s1", "r" + std::to_string(i), "", {}));
  // The ninth reply without a poll is refused, as the smallest queue holds eight.
  EXPECT_THAT(router.deliver("s1", "full", "", {}).error().Message(), "that session's MCP server is not keeping up");
  // Handing the eight out frees the queue although none is acknowledged, so eight more fit.
  for (int i = 0; i < 8; ++i) Poll("s1");
  for (int i = 8; i < 16; ++i) ASSERT_TRUE(router.deliver("s1", "r" + std::to_string(i), "", {}));
  for (int i = 8; i < 12; ++i) Poll("s1");
  for (int i = 16; i < 20; ++i) ASSERT_TRUE(router.deliver("s1", "r" + std::to_string(i), "", {}));
  Attach("s1");  // 12 in flight and 8 pending
  EXPECT_EQ(Count("requeued reply"), 20);
  // A set, so a reply handed out twice in place of another would leave fewer than 20.
  std::set<std::string> got;
  for (int i = 0; i < 20; ++i) got.insert(Poll("s1"));
  EXPECT_EQ(got.size(), 20u);
}

TEST_F(RouterTest, InFlightIsBoundedAndAcked) {
  Attach("s1");
  // The 65th reply, r64, finds 64 in flight and pushes out r0, which leaves r1 to r64.
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(router.deliver("s1", "r" + std::to_string(i), "", {}));
    ASSERT_EQ(Poll("s1"), "r" + std::to_string(i));
  }
  EXPECT_EQ(Count("session s1 has 64 unacknowledged replies; dropping the oldest (r0)"), 1);
  // An empty reply id is handed out but never tracked.
  ASSERT_TRUE(router.deliver("s1", "", "x", {}));
  // Polled directly, since the Poll helper could not tell this delivery from none.
  auto untracked = router.waitFor(base::Context::Background(), "s1", "");
  ASSERT_TRUE(untracked.delivery);
  router.ack("s1", "r5", "");
  // Neither an unknown reply nor an unknown session may disturb the rest: r6 must still be
  // requeued below.
  router.ack("s1", "unknown", "");
  router.ack("nobody", "r6", "");
  Attach("s1");
  EXPECT_EQ(Count("requeued reply"), 63);  // r1..r64 without r5
  // The space after r5 keeps a line for r50 to r59 from matching.
  EXPECT_EQ(Count("requeued reply r5 "), 0);
}

TEST_F(RouterTest, DeliveryRefusals) {
  EXPECT_EQ(router.deliver("s1", "r", "", {}).error().Message(),
            "no Pellora MCP server is attached to that session. It needs to be started with the channel flag; see the "
            "README");
  // A flag can be set with no attachment present. The second call returns false because nothing
  // changed.
  EXPECT_TRUE(router.setStalled("s1", 42, true));
  EXPECT_FALSE(router.setStalled("s1", 42, true));
  EXPECT_EQ(router.deliver("s1", "r", "", {}).error().Message(),
            "that session's Pellora link stalled. Type /mcp in it to reconnect, or restart it");
  Attach("s1", 42);  // lifts the flag
  EXPECT_FALSE(router.isStalled("s1"));
  EXPECT_EQ(Count("pellora link for s1 is polling again"), 1);
  // One second short of the limit: at 164 seconds of silence the session is still live, at 165 it
  // is not.
  Advance(std::chrono::seconds(164));
  // Queuing a reply is no sign of life from the server, so the silence goes on counting from the
  // attach.
  EXPECT_TRUE(router.deliver("s1", "r", "", {}));
  EXPECT_EQ(router.attachedSessions(), (std::vector<std::string>{"s1"}));
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(router.deliver("s1", "r", "", {}).error().Message(),
            "that session's MCP server stopped responding; the session has probably ended");
  EXPECT_EQ(router.deliverPermission("s1", "abcde", "allow").error().Message(), "its MCP server stopped polling");
  // The session has not been reaped yet; the listing itself leaves out those that are no longer
  // live.
  EXPECT_TRUE(router.attachedSessions().empty());
  EXPECT_EQ(router.attachedForProcess(42), "");
  EXPECT_EQ(router.deliverPermission("s2", "abcde", "allow").error().Message(), "no MCP server is attached for it");
}

TEST_F(RouterTest, ReapingCountsTheLostDeliveries) {
  Attach("one");
  Attach("two");
  Attach("none");
  ASSERT_TRUE(router.deliver("one", "r1", "", {}));
  ASSERT_TRUE(router.deliver("two", "r1", "", {}));
  ASSERT_TRUE(router.deliver("two", "r2", "", {}));
  // Moves r1 to in flight while r2 stays pending, so the two lost replies are one of each kind.
  Poll("two");
  // 165.4 seconds is past the limit and is logged rounded to the nearest second, as 2m45s.
  Advance(std::chrono::milliseconds(165400));
  EXPECT_EQ(router.reapStale(), 3);
  EXPECT_EQ(Count("session one stopped polling 2m45s ago; treating it as gone, LOSING 1 reply the client was already "
                  "told had been delivered"),
            1);
  EXPECT_EQ(Count("session two stopped polling 2m45s ago; treating it as gone, LOSING 2 replies the client were "
                  "already told had been delivered"),
            1);
  EXPECT_EQ(Count("session none stopped polling 2m45s ago; treating it as gone"), 1);
}

TEST_F(RouterTest, AGivenUpSessionMustAttachAgain) {
  Attach("s1");
  Advance(std::chrono::seconds(200));
  router.reapStale();
  // Not an empty answer: a server polling after it was given up is told to
  // attach again, instead of polling in a loop that never delivers.
  EXPECT_FALSE(router.waitFor(base::Context::Background(), "s1", "").attached);
  Attach("s1");
  // This poll finds nothing to hand out either, but attached tells the server to go on polling.
  EXPECT_TRUE(router.waitFor(base::Context::Background(), "s1", "").attached);
}

TEST_F(RouterTest, AForwardedRequestActsOnlyOnItsHostsAttachment) {
  Attach("s1");
  // The attachment was made without a host, so a request from mini finds nothing, just as if the
  // session were unknown.
  EXPECT_FALSE(router.waitFor(base::Context::Background(), "s1", "mini").attached);
  router.detach("s1", "mini");
  EXPECT_EQ(router.attachedSessions(), (std::vector<std::string>{"s1"}));
  ASSERT_TRUE(router.deliver("s1", "r1", "", {}));
  EXPECT_EQ(Poll("s1"), "r1");
  router.ack("s1", "r1", "mini");  // not this host's: r1 stays in flight
  Attach("s1");
  // The requeue shows that mini's ack did not remove r1.
  EXPECT_EQ(Count("requeued reply r1 for s1"), 1);
  router.detach("s1", "");
  EXPECT_TRUE(router.attachedSessions().empty());
}

TEST_F(RouterTest, ChannelTrackRecord) {
  Attach("s1");
  router.recordChannelOutcome("s1", false);
  EXPECT_FALSE(router.channelsKnownDead("s1"));
  router.recordChannelOutcome("s1", false);
  EXPECT_TRUE(router.channelsKnownDead("s1"));
  Advance(std::chrono::minutes(9));
  EXPECT_TRUE(router.channelsKnownDead("s1"));
  // Exactly 600 seconds after the last miss; the verdict needs less than that.
  Advance(std::chrono::minutes(1));
  EXPECT_FALSE(router.channelsKnownDead("s1"));
  // This third miss would count again, but the arrival after it clears the record and marks the
  // channel as working, so the two misses that follow change nothing.
  router.recordChannelOutcome("s1", false);
  router.recordChannelOutcome("s1", true);
  router.recordChannelOutcome("s1", false);
  router.recordChannelOutcome("s1", false);
  EXPECT_FALSE(router.channelsKnownDead("s1"));
  EXPECT_FALSE(router.channelsKnownDead("unattached"));
}

TEST_F(RouterTest, StallFlagsFollowTheAgentProcess) {
  Attach("a", 42);
  Advance(std::chrono::seconds(1));
  Attach("b", 42);
  // Session other is not attached; the match comes through process 42, and of its two attachments
  // b's later time wins.
  EXPECT_EQ(router.lastPollFor("other", 42), clock);
  EXPECT_EQ(router.mostRecentlyAttached(), "b");
  // Process 0 matches nothing, so with an unknown session no poll time is found.
  EXPECT_TRUE(router.lastPollFor("none", 0).IsZero());
  router.setStalled("x", 7, true);
  router.setStalled("y", 7, true);
  protocol::Attach a;
  a.session_id = "z";
  a.claude_pid = 7;
  router.attach(a);  // one attach of that process lifts both flags
  EXPECT_FALSE(router.isStalled("x"));
  EXPECT_FALSE(router.isStalled("y"));
}

TEST_F(RouterTest, APollWhoseClientWentGetsNothing) {
  Attach("s1");
  ASSERT_TRUE(router.deliver("s1", "r1", "", {}));
  base::Context gone = base::Context::Background().WithCancel();
  // Cancelled before the poll, so the wait's condition holds at once although r1 is ready.
  gone.Cancel();
  auto r = router.waitFor(gone, "s1", "");
  EXPECT_TRUE(r.attached);
  EXPECT_FALSE(r.delivery);
  // The reply was left in the queue, and the next poll gets it.
  EXPECT_EQ(Poll("s1"), "r1");
}

// Deliveries raced against re-attaches and polls: each one is handed out,
// or still held for the last attachment; none is lost in between.
TEST_F(RouterTest, NoDeliveryIsLostToAReattach) {
  router.hold = std::chrono::milliseconds(20);
  Attach("s1");
  std::atomic<bool> stop{false};
  std::mutex gotMu;
  std::set<std::string> got;
  std::thread poller([&] {
    while (!stop) {
      auto r = router.waitFor(base::Context::Background(), "s1", "");
      if (r.delivery) {
        std::lock_guard lock(gotMu);
        // Recorded before the ack. An attach that comes between the two requeues the reply and it
        // is handed out twice, which the set absorbs.
        got.insert(r.delivery->reply_id);
        router.ack("s1", r.delivery->reply_id, "");
      }
    }
  });
  std::thread attacher([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      Attach("s1");
      std::this_thread::yield();
    }
  });
  int sent = 0;
  for (int i = 0; i < 400; ++i) {
    // Only accepted replies count: a full queue refuses some, and those are not owed to anyone.
    if (router.deliver("s1", "r" + std::to_string(i), "", {})) ++sent;
    if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // With no more attaches to come, the poller can drain what the last attachment holds.
  attacher.join();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      std::lock_guard lock(gotMu);
      // The deadline keeps a lost reply from hanging the test; the final comparison then reports
      // it.
      if (static_cast<int>(got.size()) >= sent || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Set only now, since the poller must keep going until the replies are in. It leaves its loop
  // after at most one more hold.
  stop = true;
  poller.join();
  std::lock_guard lock(gotMu);
  EXPECT_EQ(static_cast<int>(got.size()), sent);
}

}  // namespace
}  // namespace pellora::daemon
