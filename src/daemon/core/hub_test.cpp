/*
 * Checks how a hub tracks app clients and queues frames for them, mostly with clients that have no
 * network connection. Such a test joins clients, calls the hub, then drains each client's queue
 * and compares the frames as text, along with the lines the hub logged. Feed tests follow one
 * sequence: subscribing starts a hold, events pile up behind it, and the release sends the history
 * first and the held events after it. Presence and capability tests compare plain values and the
 * summaries built from them. The last group runs the real write loop against a loopback WebSocket,
 * where closing the client must come before joining its thread.
 */
#include "daemon/core/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "daemon/core/presence.h"
#include "daemon/scenes/scenecaps.h"
#include "json/marshal.h"
#include "json/record.h"
#include "net/router.h"
#include "net/server.h"
#include "net/server_test_util.h"
#include "net/websocket.h"
#include "protocol/backlog.h"
#include "protocol/feed.h"

namespace pellora::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A frame as the app would see its text; binary frames as "binary:" + bytes.
std::string show(const outbound& f) {
  // Binary is tested first because a frame may carry both fields, and its bytes then win over the
  // JSON.
  if (f.binary) return "binary:" + *f.binary;
  json::Value j;
  if (const auto* t = std::get_if<std::shared_ptr<const json::Value>>(&f.json)) j = **t;
  if (const auto* b = std::get_if<std::shared_ptr<const protocol::Backlog>>(&f.json)) j = **b;
  // A failed encoding yields its error message as the text, so a comparison shows the cause
  // instead of stopping here.
  auto text = json::Marshal(j);
  return text ? *text : text.error().Message();
}

// The number makes each frame recognisable after a drain: numbered(1) shows as {"n":1}.
json::Value numbered(int n) { return json::Value{{"n", n}}; }

// Fixture with one hub whose log lines are collected and whose gate a test can switch while
// clients are connected. No writer runs here, so queued frames stay until the test drains them.
class HubTest : public testing::Test {
 protected:
  // With `gated` set, only paired clients receive frames for many apps.
  std::atomic<bool> gated{false};
  // The gate reads `gated` at each call, so setting it affects clients that joined earlier. While
  // it is false, every client passes.
  hub h{base::LogFunc([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }),
        [this](const hubClient& c) { return !gated || !c.device.empty(); }};

  // Returns a copy made under the lock, so the caller can inspect it while the hub goes on
  // logging.
  std::vector<std::string> logged() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // A connected client without a network connection; `setup` sets its
  // capabilities before it joins, as the connection handler does.
  clientRef join(const std::function<void(hubClient&)>& setup = nullptr) {
    // The null connection is enough because these tests touch only the client's queue, its state
    // and its closed signal.
    auto c = std::make_shared<hubClient>(nullptr);
    if (setup) setup(*c);
    h.add(c);
    return c;
  }

  // Takes frames until the queue is empty and never waits for more. It also frees the queue's
  // room, so a second drain shows only what came in between.
  static std::vector<std::string> drain(hubClient& c) {
    std::vector<std::string> out;
    while (auto f = c.send.TryReceive()) out.push_back(show(*f));
    return out;
  }

  // Occupies queue room with frames numbered -1. The assertion also proves that the queue had that
  // much room; a failure leaves only this helper, not the calling test.
  static void fill(hubClient& c, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) ASSERT_TRUE(c.send.TrySend(outbound::text(numbered(-1))));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// --- membership and filters ---------------------------------------------

TEST_F(HubTest, IdsStartAtOneAndRemovingIsIdempotent) {
  auto a = std::make_shared<hubClient>(nullptr);
  auto b = std::make_shared<hubClient>(nullptr);
  // add and remove return how many clients are connected afterwards, while the id is written into
  // the client. The two differ once someone has left: the third add below returns 1 but assigns id
  // 3.
  EXPECT_EQ(h.add(a), 1);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(h.add(b), 2);
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(h.remove(a), 1);
  EXPECT_EQ(h.remove(a), 1);  // absent: nothing changes
  EXPECT_EQ(h.remove(b), 0);
  EXPECT_EQ(h.add(a), 1);
  EXPECT_EQ(a->id, 3u);  // ids are never reused
  auto never = std::make_shared<hubClient>(nullptr);
  EXPECT_EQ(h.remove(never), 1);
}

// The joins give paired, a, b and c the ids 1 to 4. Since a is heard again, the order from longest
// silent is b, c, a, which is why the log names client 3.
TEST_F(HubTest, AdmitDropsTheUnpairedAppsHeardFromLongestAgo) {
  // Trust has to be cleared before the client is admitted, since clients are trusted by default
  // and would then escape the cap.
  auto untrusted = [](hubClient& c) {
    c.trusted = false;
    c.heard();
  };
  auto paired = join();  // trusted ones are not counted against the cap
  auto a = join(untrusted);
  auto b = join(untrusted);
  auto c = join(untrusted);
  a->heard();  // a spoke last: b is now the idlest, then c

  auto d = std::make_shared<hubClient>(nullptr);
  untrusted(*d);
  // With a cap of 3 and three unpaired clients present, one must go before d fits. The returned 4
  // includes the paired client, which the cap ignores.
  EXPECT_EQ(h.admit(d, 3), 4);  // paired, a, c, d
  EXPECT_TRUE(b->closed().IsClosed());
  EXPECT_FALSE(c->closed().IsClosed());
  EXPECT_THAT(logged(), ElementsAre("unpaired client 3 dropped to make room for a new one"));

  // A lower cap (or many joining at once) drops as many as it takes.
  auto e = std::make_shared<hubClient>(nullptr);
  untrusted(*e);
  // With a cap of 1, e needs the only unpaired place, so a, c and d are all dropped in a single
  // call.
  EXPECT_EQ(h.admit(e, 1), 2);  // paired, e
  EXPECT_TRUE(a->closed().IsClosed() && c->closed().IsClosed() && d->closed().IsClosed());
  EXPECT_FALSE(paired->closed().IsClosed());

  // A trusted client joins whatever the count.
  auto f = std::make_shared<hubClient>(nullptr);
  // f keeps the default trust, so it takes no unpaired place and e is not pushed out by it.
  EXPECT_EQ(h.admit(f, 1), 3);
  EXPECT_FALSE(e->closed().IsClosed());
}

// Four clients cover the combinations: phone has flows, rollups and scenes, mac has flows only,
// and the other two have none. Two of them share a device id, so a device can map to several
// clients.
TEST_F(HubTest, FiltersByDeviceAndCapability) {
  auto unpaired = join();
  auto phone = join([](hubClient& c) {
    c.device = "dev-a";
    c.flows = true;
    c.rollups = true;
    c.scenes = sceneCapsFromQuery("pellora.scene/0", "");
  });
  auto mac = join([](hubClient& c) {
    c.device = "dev-a";
    c.flows = true;
  });
  auto other = join([](hubClient& c) { c.device = "dev-b"; });

  EXPECT_THAT(h.clientsOf(""), ElementsAre(unpaired));
  EXPECT_THAT(h.clientsOf("dev-a"), UnorderedElementsAre(phone, mac));
  // Device ids are compared with regard to case.
  EXPECT_THAT(h.clientsOf("DEV-A"), IsEmpty());
  // Clients without a device are counted together under the empty key.
  EXPECT_EQ(h.devicesConnected(), (std::map<std::string, int>{{"", 1}, {"dev-a", 2}, {"dev-b", 1}}));
  EXPECT_THAT(h.sceneClients(), ElementsAre(phone));
  EXPECT_EQ(h.flowClients(), 2);
  // The pair holds the clients that play rollups and then the connected total: phone alone out of
  // four.
  EXPECT_EQ(h.rollupClients(), std::make_pair(1, 4));
  // The two halves split the connected clients exactly.
  EXPECT_THAT(h.clientsPlayingRollups(true), ElementsAre(phone));
  EXPECT_THAT(h.clientsPlayingRollups(false), UnorderedElementsAre(unpaired, mac, other));

  h.remove(mac);
  // The result keeps the order of the list passed in and leaves out the client that was removed.
  EXPECT_THAT(h.stillConnected({other, mac, unpaired}), ElementsAre(other, unpaired));
  EXPECT_THAT(h.clientsPlayingRollups(false), UnorderedElementsAre(unpaired, other));
}

// --- delivery -----------------------------------------------------------

TEST_F(HubTest, FullQueueDropsThatClientAndTheOthersGetTheFrame) {
  auto slow = join();
  auto fast = join();
  // Leaves no room at all, so the single broadcast below is already one frame too many for this
  // client.
  fill(*slow, kClientQueueFrames);

  h.broadcast(numbered(1));

  EXPECT_THAT(logged(), ElementsAre("client fell behind and was dropped"));
  EXPECT_TRUE(slow->closed().IsClosed());
  EXPECT_FALSE(fast->closed().IsClosed());
  // Falling behind removes the client from the hub as well as closing it, so only the fast one is
  // counted.
  EXPECT_EQ(h.count(), 1);
  EXPECT_THAT(drain(*fast), ElementsAre(R"({"n":1})"));
  EXPECT_EQ(slow->send.Size(), kClientQueueFrames);  // the frame is lost for it alone
}

TEST_F(HubTest, SendToReachesOnlyTheClientsStillConnected) {
  auto a = join();
  auto b = join();
  auto c = join();
  // The list holds its own references, so a and b stay alive after removal and their queues can
  // still be checked.
  clientList audience{a, b};
  h.remove(a);
  h.remove(b);
  h.sendTo(audience, numbered(1));
  h.sendBinaryTo(audience, "audio");
  EXPECT_THAT(drain(*a), IsEmpty());
  EXPECT_THAT(drain(*b), IsEmpty());
  // Skipping a departed client is normal and must not be logged like a client that fell behind.
  EXPECT_THAT(logged(), IsEmpty());

  // A mixed list is filtered client by client: a is skipped and c still gets its frame.
  h.sendTo({a, c}, numbered(2));
  h.sendBinaryTo({c}, "audio");
  EXPECT_THAT(drain(*a), IsEmpty());
  EXPECT_THAT(drain(*c), ElementsAre(R"({"n":2})", "binary:audio"));
}

TEST_F(HubTest, TheGateKeepsFramesForManyAppsFromClientsItRefuses) {
  auto paired = join([](hubClient& c) { c.device = "d1"; });
  auto unpaired = join();
  gated = true;
  h.subscribeFeed(paired, "s1");
  // Generation 0 is what subscribing returns when there is nothing to follow, so it cannot match
  // the running hold.
  h.releaseFeed(paired, 0, numbered(0));  // a stale release sends nothing
  h.unsubscribeFeed(paired, "s1");
  // An empty session id means following nothing, so neither client has a feed during the
  // broadcasts below.
  for (const auto& c : {paired, unpaired}) h.subscribeFeed(c, "");

  h.broadcast(numbered(1));
  h.sendTo({paired, unpaired}, numbered(2));
  h.broadcastBinary("audio");
  h.sendOne(unpaired, numbered(3));  // its own answers still reach it
  // The frame numbered 3 is missing here because sendOne addresses a single client; it is also the
  // only kind that skips the gate.
  EXPECT_THAT(drain(*paired), ElementsAre(R"({"n":1})", R"({"n":2})", "binary:audio"));
  EXPECT_THAT(drain(*unpaired), ElementsAre(R"({"n":3})"));

  // The subscription is evaluated first and its generation goes straight into the release, which
  // ends the hold at once.
  for (const auto& c : {paired, unpaired}) h.releaseFeed(c, h.subscribeFeed(c, "s2"), numbered(4));
  // Clears whatever the releases queued, so the checks below see only the live event.
  drain(*paired);
  drain(*unpaired);
  // Both clients follow s2 by now, so only the gate can explain why one of them gets nothing.
  h.sendFeedEvent("s2", numbered(5));
  EXPECT_THAT(drain(*paired), ElementsAre(R"({"n":5})"));
  EXPECT_THAT(drain(*unpaired), IsEmpty());
}

TEST_F(HubTest, BacklogScenesGoOnlyToAppsThatDrawScenes) {
  auto draws = join([](hubClient& c) { c.scenes = sceneCapsFromQuery("pellora.scene/0.2", "text"); });
  auto plain = join();
  protocol::BacklogItem with{};
  with.id = "b1";
  with.scene = json::Value{{"root", {{"type", "text"}}}};
  protocol::BacklogItem without{};
  without.id = "b2";
  protocol::Backlog backlog{.backlog = std::vector<protocol::BacklogItem>{with, without}};

  h.broadcast(backlog);

  // Reports for each backlog item whether its encoded form has a scene member. One flag per item
  // also shows that the item itself is kept when its scene is removed.
  auto scenesOf = [](const std::string& text) {
    std::vector<bool> out;
    json::Value frame = json::Value::parse(text);
    for (const auto& item : frame["backlog"]) out.push_back(item.contains("scene"));
    return out;
  };
  auto seen = drain(*draws);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(scenesOf(seen[0]), (std::vector<bool>{true, false}));
  seen = drain(*plain);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(scenesOf(seen[0]), (std::vector<bool>{false, false}));
  // Scenes must be removed from a copy, since the same record also serves clients that do draw
  // them.
  EXPECT_FALSE(backlog.backlog->at(0).scene.is_null());  // the caller's record is untouched

  // Without any scene, every app shares the one record.
  std::vector<protocol::BacklogItem> plainItems{without};
  auto shared = std::make_shared<const protocol::Backlog>(protocol::Backlog{.backlog = plainItems});
  // Comparing the shared pointers checks identity and not just equal content: a copy with the same
  // items would fail.
  EXPECT_EQ(std::get<std::shared_ptr<const protocol::Backlog>>(shapeFor(plain.get(), shared)), shared);
  // No app at all: no scenes.
  EXPECT_TRUE(backlogFor(nullptr, *backlog.backlog)[0].scene.is_null());
  // Other values pass unchanged.
  frameValue tree = std::make_shared<const json::Value>(numbered(1));
  // Here too the variant compares pointers, so this holds only if the very same tree is returned.
  EXPECT_EQ(shapeFor(plain.get(), tree), tree);
}

// Value and audio take two separate queue places, the value first, so a reading can fail halfway.
TEST_F(HubTest, SendOneQueuesValueThenAudioAndDropsWhenFull) {
  auto c = join();
  h.sendOne(c, numbered(1), "pcm");
  h.sendOne(c, numbered(2));
  EXPECT_THAT(drain(*c), ElementsAre(R"({"n":1})", "binary:pcm", R"({"n":2})"));

  // The queue was just drained, so this leaves exactly one free place.
  fill(*c, kClientQueueFrames - 1);
  h.sendOne(c, numbered(3), "pcm");  // the value fits, its audio does not
  EXPECT_THAT(logged(), ElementsAre("client fell behind on a reading and was dropped"));
  EXPECT_TRUE(c->closed().IsClosed());
  EXPECT_EQ(h.count(), 0);
}

// Closing everyone on purpose is different from dropping a slow client: both are closed and
// forgotten, but only a drop is logged.
TEST_F(HubTest, CloseAllClosesEveryClientWithoutALogLine) {
  h.closeAll();  // none: nothing happens
  auto a = join();
  auto b = join();
  h.closeAll();
  EXPECT_EQ(h.count(), 0);
  EXPECT_TRUE(a->closed().IsClosed());
  EXPECT_TRUE(b->closed().IsClosed());
  EXPECT_THAT(logged(), IsEmpty());
}

// --- live feeds ---------------------------------------------------------

TEST_F(HubTest, EventsDuringTheHoldArriveAfterTheHistory) {
  auto c = join();
  auto elsewhere = join();
  h.subscribeFeed(elsewhere, "other");
  // Subscribing starts the hold, and the returned generation is the key that ends it. Events for
  // s1 are kept back until then.
  std::uint64_t gen = h.subscribeFeed(c, "s1");
  ASSERT_NE(gen, 0u);
  EXPECT_EQ(h.feedOf(c), "s1");

  h.sendFeedEvent("s1", numbered(1));
  h.sendFeedEvent("s1", numbered(2));
  h.sendFeedEvent("", numbered(99));  // no session: nobody
  EXPECT_THAT(drain(*c), IsEmpty());

  // The release queues the history and then the held events 1 and 2; event 3 comes after it and is
  // queued directly.
  h.releaseFeed(c, gen, json::Value{{"history", true}});
  h.sendFeedEvent("s1", numbered(3));
  EXPECT_THAT(drain(*c), ElementsAre(R"({"history":true})", R"({"n":1})", R"({"n":2})", R"({"n":3})"));
  EXPECT_THAT(drain(*elsewhere), IsEmpty());
}

TEST_F(HubTest, OnlyTheLatestSubscriptionReleasesItsHistory) {
  auto c = join();
  std::uint64_t first = h.subscribeFeed(c, "s1");
  h.sendFeedEvent("s1", numbered(1));  // kept back by the first hold, then discarded
  // The new subscription replaces the old hold together with its event 1, and takes a higher
  // generation.
  std::uint64_t second = h.subscribeFeed(c, "s2");
  EXPECT_GT(second, first);
  h.sendFeedEvent("s2", numbered(2));

  // The old generation no longer matches, so a history that was loaded too late for s1 cannot land
  // in the s2 feed.
  h.releaseFeed(c, first, json::Value("h1"));
  EXPECT_THAT(drain(*c), IsEmpty());
  h.releaseFeed(c, second, json::Value("h2"));
  h.releaseFeed(c, second, json::Value("again"));  // released already
  EXPECT_THAT(drain(*c), ElementsAre(R"("h2")", R"({"n":2})"));
}

TEST_F(HubTest, SubscriptionsEnd) {
  auto c = join();
  h.subscribeFeed(c, "s1");
  h.unsubscribeFeed(c, "s2");  // another session: the subscription stays
  EXPECT_EQ(h.feedOf(c), "s1");
  // An empty id ends the subscription whichever session it follows, while a named one must match
  // it.
  h.unsubscribeFeed(c, "");
  EXPECT_EQ(h.feedOf(c), "");

  std::uint64_t gen = h.subscribeFeed(c, "s1");
  EXPECT_EQ(h.subscribeFeed(c, ""), 0u);  // an empty id unsubscribes
  // The generation was valid when issued, but its subscription has ended, so neither the history
  // nor later events arrive.
  h.releaseFeed(c, gen, json::Value("h"));
  h.sendFeedEvent("s1", numbered(1));
  EXPECT_THAT(drain(*c), IsEmpty());

  h.subscribeFeed(c, "s1");
  // Leaving the hub also ends the subscription, so feedOf returns an empty id although the client
  // object lives on.
  h.remove(c);
  EXPECT_EQ(h.feedOf(c), "");
  EXPECT_EQ(h.subscribeFeed(c, "s1"), 0u);  // left: nothing to follow
}

TEST_F(HubTest, FeedThatOverflowsDropsTheClient) {
  auto c = join();
  std::uint64_t gen = h.subscribeFeed(c, "s1");
  // These events stay in the hold and take no queue room yet, which is why the fill below has to
  // allow for them.
  for (int i = 0; i < 3; ++i) h.sendFeedEvent("s1", numbered(i));
  // Three places remain, but the release needs four: one for the history and three for the held
  // events.
  fill(*c, kClientQueueFrames - 3);  // room for the history and two events

  h.releaseFeed(c, gen, json::Value("h"));
  EXPECT_THAT(logged(), ElementsAre("client fell behind on feed history (3 held events) and was dropped"));
  EXPECT_TRUE(c->closed().IsClosed());
  EXPECT_EQ(h.count(), 0);

  // The second way to overflow is outside the hold: a released subscription queues each event
  // directly, and the log line differs.
  auto live = join();
  h.releaseFeed(live, h.subscribeFeed(live, "s1"), json::Value("h"));
  // The released history already takes one place, so this fills the rest and the next event finds
  // no room.
  fill(*live, kClientQueueFrames - 1);
  h.sendFeedEvent("s1", numbered(1));
  EXPECT_EQ(logged().back(), "client fell behind on feed and was dropped");
  EXPECT_TRUE(live->closed().IsClosed());
}

TEST_F(HubTest, SendFeedWrapsTheEntry) {
  auto c = join();
  // Ending the hold at once makes the entry arrive directly behind the history, as the second of
  // two frames.
  h.releaseFeed(c, h.subscribeFeed(c, "s1"), json::Value("h"));
  protocol::FeedEntry entry{};
  entry.id = "e1";
  entry.kind = "assistant_text";
  h.sendFeed("s1", entry);
  auto frames = drain(*c);
  ASSERT_EQ(frames.size(), 2u);
  auto ev = json::Value::parse(frames[1]);
  EXPECT_EQ(ev["type"], "feed_entry");
  EXPECT_EQ(ev["session_id"], "s1");
  EXPECT_EQ(ev["entry"]["id"], "e1");
}

// Live events race the subscription; whatever the interleaving, the app
// sees the history first and then every later event once, in order.
TEST_F(HubTest, HistoryPrecedesLiveEventsUnderConcurrency) {
  // One client serves all rounds, so each round must end unsubscribed and with an empty queue.
  auto c = join();
  // Nothing drains the queue while a round runs, so 21 frames must fit; otherwise the client would
  // be dropped.
  constexpr int kEvents = 20;  // with the history, fits the queue
  for (int round = 0; round < 50; ++round) {
    std::thread sender([&] {
      for (int i = 1; i <= kEvents; ++i) h.sendFeedEvent("s1", numbered(i));
    });
    // Runs while the sender is working. Events sent before the subscription are missed, later ones
    // are either held or queued directly.
    h.releaseFeed(c, h.subscribeFeed(c, "s1"), json::Value("h"));
    // Joining before unsubscribing ensures that the event numbered 20 has been sent while the
    // subscription still stands, which the arithmetic below relies on.
    sender.join();
    h.unsubscribeFeed(c, "");

    auto frames = drain(*c);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0], R"("h")");
    // Counts back from the last event: 6 frames are the history and 5 events, so the first must be
    // 21 - 5 = 16. All 21 frames give 1, and the history alone gives 21, leaving the loop nothing
    // to check.
    int first = kEvents + 1 - static_cast<int>(frames.size() - 1);
    for (std::size_t i = 1; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i], show(outbound::text(numbered(first + static_cast<int>(i) - 1)))) << "round " << round;
    }
  }
  EXPECT_THAT(logged(), IsEmpty());
}

// --- presence -----------------------------------------------------------

TEST(PresenceTest, FromQuery) {
  auto attending = presenceFromQuery("attending");
  ASSERT_TRUE(attending);
  EXPECT_TRUE(attending->reported && attending->attending);
  EXPECT_EQ(attending->reason, "said on connecting");
  // Only attending sets a start time; the away record below must leave it at zero.
  EXPECT_FALSE(attending->since.IsZero());

  auto away = presenceFromQuery("away");
  ASSERT_TRUE(away);
  EXPECT_TRUE(away->reported);
  EXPECT_FALSE(away->attending);
  EXPECT_EQ(away->reason, "said on connecting");
  EXPECT_TRUE(away->since.IsZero());

  // The match is exact, including case, and an empty query member counts as nothing stated.
  for (const char* other : {"", "Attending", "AWAY", "present"}) EXPECT_FALSE(presenceFromQuery(other)) << other;
}

// The cases leave out device, reason and report in turn, since each part adds its own separator
// only when present.
TEST(PresenceTest, DescribeClient) {
  struct Case {
    clientPresence p;
    std::string want;
  };
  const Case cases[] = {
      {{}, "client 7 no presence reported, counted as attending"},
      {{.device = "iPad"}, "client 7 (iPad) no presence reported, counted as attending"},
      {{.reported = true, .attending = true}, "client 7 attending"},
      {{.reported = true, .device = "iPhone", .reason = "locked"}, "client 7 (iPhone) away, locked"},
      {{.reported = true, .attending = true, .reason = "said on connecting"},
       "client 7 attending, said on connecting"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeClient(7, c.p), c.want);
}

TEST_F(HubTest, PresenceIsKeptOnlyWhileConnected) {
  auto c = join();
  clientPresence away{.reported = true, .reason = "locked"};
  // setPresence returns the record as it was before the change, hence the unreported presence here
  // and the new reason from presenceOf afterwards.
  presenceRecord previous = h.setPresence(c, away);
  EXPECT_TRUE(previous.connected);
  EXPECT_EQ(previous.id, c->id);
  EXPECT_FALSE(previous.presence.reported);
  EXPECT_EQ(h.presenceOf(c).presence.reason, "locked");

  h.remove(c);
  // For a client that has left, the result says it is not connected and the new presence is not
  // stored.
  EXPECT_FALSE(h.setPresence(c, clientPresence{.reported = true, .attending = true}).connected);
  presenceRecord after = h.presenceOf(c);
  EXPECT_FALSE(after.connected);
  EXPECT_EQ(after.presence.reason, "locked");  // still readable, unchanged
}

TEST_F(HubTest, AttendanceCountsUnreportedAppsAsAttending) {
  EXPECT_EQ(h.attendance().total, 0);
  // Join order gives the ids 1 to 3 that appear in the texts below.
  auto silent = join();
  auto here = join([](hubClient& c) { c.presence = {.reported = true, .attending = true}; });
  auto gone = join([](hubClient& c) { c.presence = {.reported = true, .device = "iPad", .reason = "locked"}; });

  attendanceSummary s = h.attendance();
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(s.attending, 2);
  EXPECT_EQ(s.unreported, 1);
  // Lists the attending clients that actually reported: silent attends only by default, and gone
  // reported that it is away.
  EXPECT_THAT(s.reportedClients, ElementsAre(here));
  EXPECT_THAT(s.attendingClients, UnorderedElementsAre(silent, here));
  EXPECT_EQ(s.awayText, "client 3 (iPad) away, locked");
  // Descriptions are joined with semicolons in the order in which the clients joined.
  EXPECT_EQ(s.allText,
            "client 1 no presence reported, counted as attending; client 2 attending; client 3 (iPad) away, locked");
}

TEST_F(HubTest, AppsTheGateRefusesNeitherAttendNorCount) {
  auto paired = join([](hubClient& c) {
    c.device = "d1";
    c.presence = {.reported = true, .reason = "locked"};
  });
  // On its own this client would win both attendance and attention, so the gate is the only thing
  // that can keep it out.
  auto unpaired = join([](hubClient& c) {
    c.attention = true;
    c.presence = {.reported = true, .attending = true};
  });
  gated = true;
  attendanceSummary s = h.attendance();
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.attending, 0);
  EXPECT_THAT(s.attendingClients, IsEmpty());
  EXPECT_EQ(s.allText, "client 1 away, locked");
  EXPECT_EQ(h.attentionClient(), nullptr);
  ASSERT_EQ(h.viewers().size(), 1u);
  EXPECT_EQ(h.viewers()[0].id, paired->id);

  // Opening the gate brings the client back without a new report: its presence was kept and merely
  // not counted.
  gated = false;
  EXPECT_THAT(h.attendance().attendingClients, ElementsAre(unpaired));
  EXPECT_EQ(h.attentionClient(), unpaired);
}

// A known but empty view is an answer in itself and must not be replaced by the followed feed.
// Only a client that never said what it shows falls back to the feed.
TEST_F(HubTest, ViewersShowReportedViewsElseTheFollowedFeed) {
  auto reports = join([](hubClient& c) { c.presence = {.reported = true, .viewsKnown = true, .viewing = ""}; });
  auto follows = join();
  auto neither = join();
  h.subscribeFeed(reports, "s-feed");
  h.subscribeFeed(follows, "s-feed");
  // A client that has left must not appear among the viewers, which leaves two.
  h.remove(neither);

  std::vector<viewer> v = h.viewers();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].id, reports->id);
  EXPECT_EQ(v[0].viewing, "");  // it says it shows no session's view
  EXPECT_EQ(v[1].id, follows->id);
  EXPECT_EQ(v[1].viewing, "s-feed");
}

TEST_F(HubTest, AttentionGoesToTheAppThatBeganAttendingLast) {
  base::Time t0 = base::Time::Now();
  // Builds the setup for an app attending since the given time; `capable` decides whether it may
  // be given attention at all.
  auto attends = [](base::Time since, bool capable) {
    return [=](hubClient& c) {
      c.attention = capable;
      c.presence = {.reported = true, .attending = true, .since = since};
    };
  };
  EXPECT_EQ(h.attentionClient(), nullptr);
  join([](hubClient& c) { c.attention = true; });  // never reported: not chosen
  // This app began attending last of all, 9 seconds after t0, but cannot take attention, so its
  // later time must not count.
  join(attends(t0.Add(std::chrono::seconds(9)), false));
  auto early = join(attends(t0, true));
  EXPECT_EQ(h.attentionClient(), early);
  auto tie = join(attends(t0, true));
  EXPECT_EQ(h.attentionClient(), early);  // equal times: the first one met
  auto late = join(attends(t0.Add(std::chrono::seconds(1)), true));
  EXPECT_EQ(h.attentionClient(), late);
  // Once the latest app goes away the choice falls back to those still attending, where early
  // again wins the tie.
  h.setPresence(late, clientPresence{.reported = true, .attending = false});
  EXPECT_EQ(h.attentionClient(), early);
  (void)tie;
}

// --- scene capabilities -------------------------------------------------

TEST(SceneCapsTest, FromQuery) {
  struct Case {
    std::string scenes, types;
    bool ok;
    std::int64_t minor;
    std::size_t count;
    std::string text;
  };
  // An entry with major version 0 is accepted, and the highest readable minor wins: 0.1 and 0.3
  // give 3. Type names are trimmed, blanks skipped and duplicates merged, so " text , ,text"
  // counts one. A list without any name falls back to the 12 default types.
  const Case cases[] = {
      {"pellora.scene/0.4", "stack,text,tour", true, 4, 3, "draws pellora.scene/0.4, 3 node types"},
      {"pellora.scene/0", "", true, 0, 12, "draws pellora.scene/0.0, 12 node types"},
      {"pellora.scene/1", "stack", false, 0, 0, "no scenes"},
      {"", "", false, 0, 0, "no scenes"},
      {"other/2, pellora.scene/0.1 , pellora.scene/0.3", " text , ,text", true, 3, 1, ""},
      {"pellora.scene/0.x,pellora.scene/0.-2", " , ", true, 0, 12, ""},
      {"pellora.scene/0.5,pellora.scene/0beta", "", true, 5, 12, ""},
  };
  for (const Case& c : cases) {
    sceneCaps caps = sceneCapsFromQuery(c.scenes, c.types);
    EXPECT_EQ(caps.ok, c.ok) << c.scenes;
    EXPECT_EQ(caps.minor, c.minor) << c.scenes;
    EXPECT_EQ(caps.types.size(), c.count) << c.scenes;
    // An empty text means the description is not checked for this case.
    if (!c.text.empty()) {
      EXPECT_EQ(caps.String(), c.text);
    }
  }
  EXPECT_TRUE(sceneCapsFromQuery("pellora.scene/0", "").types.contains("code"));
}

// --- the writer over a real connection ----------------------------------

// A hub client on the server's end of a loopback WebSocket; the test reads
// what the app's end receives.
class WriterTest : public testing::Test {
 protected:
  // Builds both ends of one connection: the server's end is passed from the handler to the test
  // through a promise, which can be set only once, so a test may dial only once.
  void SetUp() override {
    auto router = std::make_shared<net::Router>();
    ASSERT_TRUE(router->Handle("GET /ws", [this](net::ResponseWriter& w, net::ServerRequest& r) {
      auto ws = net::AcceptWebSocket(r, w);
      if (ws) accepted_.set_value(std::shared_ptr<net::WebSocket>(std::move(*ws)));
    }));
    // Port 0 lets the system pick a free port, so the address to dial has to be read back from the
    // server.
    auto listener = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    server_ = std::make_unique<net::nettest::RunningServer>(std::move(*listener), router);
    auto app = net::DialWebSocket(base::Context::Background(), "ws://" + server_->Addr() + "/ws",
                                  net::DialOptions{.websocket = {.read_limit = 1 << 20}});
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    auto conn = accepted_.get_future();
    // The handler runs on the server's side and may finish after the dial returns. The limited
    // wait turns a failed accept into a test failure instead of a hang.
    ASSERT_EQ(conn.wait_for(net::nettest::kPatience), std::future_status::ready);
    client_ = std::make_shared<hubClient>(conn.get());
  }

  void TearDown() override {
    // The close must come first, since it is what makes a waiting writer return. The null check
    // covers a setup that failed early, and the joinable check covers tests that never started the
    // writer or joined it themselves.
    if (client_) client_->close();
    if (writer_.joinable()) writer_.join();
  }

  void startWriter() {
    // The thread uses the fixture's client and context, so it must be joined before the fixture is
    // destroyed.
    writer_ = std::thread([this] { client_->writeLoop(ctx_); });
  }

  // Prefixes the text with the message kind, so a frame sent as the wrong kind fails the
  // comparison. A timeout or closed connection comes back as error text.
  std::string read() {
    auto m = app_->Read(base::Context::Background().WithTimeout(net::nettest::kPatience));
    if (!m) return "error: " + m.error().Message();
    return (m->kind == net::MessageKind::kBinary ? "binary:" : "text:") + m->data;
  }

  base::Context ctx_ = base::Context::Background().WithCancel();
  std::promise<std::shared_ptr<net::WebSocket>> accepted_;
  std::unique_ptr<net::nettest::RunningServer> server_;
  std::unique_ptr<net::WebSocket> app_;
  clientRef client_;
  std::thread writer_;
};

TEST_F(WriterTest, WritesFirstFramesThenTheQueueInOrder) {
  ASSERT_TRUE(client_->send.TrySend(outbound::text(numbered(2))));  // queued before the writer runs
  // write goes straight to the connection and past the queue. Frame 1 therefore arrives before
  // frame 2, which was queued earlier.
  ASSERT_TRUE(client_->write(ctx_, outbound::text(numbered(1))));
  // A value that cannot be encoded fails without writing anything.
  EXPECT_FALSE(client_->write(ctx_, outbound::text(json::Value(std::nan("")))));
  // Started only after the direct writes, so that they and the loop do not write at the same time.
  startWriter();
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string.
  outbound both = outbound::bytes(std::string("\x00\xff", 2));
  both.json = std::make_shared<const json::Value>(numbered(9));  // ignored: the frame is binary
  ASSERT_TRUE(client_->send.TrySend(both));

  EXPECT_EQ(read(), R"(text:{"n":1})");
  EXPECT_EQ(read(), R"(text:{"n":2})");
  EXPECT_EQ(read(), "binary:" + std::string("\x00\xff", 2));

  client_->close();
  writer_.join();  // the writer ends when the client is closed
}

TEST_F(WriterTest, AFailedWriteClosesTheClient) {
  startWriter();
  // Closes the connection underneath the writer; the client itself learns of it only when the next
  // frame fails to be written.
  client_->conn->CloseNow();
  ASSERT_TRUE(client_->send.TrySend(outbound::text(numbered(1))));
  EXPECT_TRUE(client_->closed().WaitFor(net::nettest::kPatience));
  writer_.join();
}

TEST_F(WriterTest, AnEncodingErrorEndsTheClient) {
  startWriter();
  // NaN has no JSON form. A direct write merely reports that, as tested above, but in the queue
  // the same value ends the client.
  ASSERT_TRUE(client_->send.TrySend(outbound::text(json::Value(std::nan("")))));
  EXPECT_TRUE(client_->closed().WaitFor(net::nettest::kPatience));
  writer_.join();
}

TEST_F(WriterTest, TheWriterEndsWithItsContext) {
  startWriter();
  // Nothing is queued, so the cancellation alone must wake the waiting writer.
  ctx_.Cancel();
  writer_.join();
  EXPECT_FALSE(client_->closed().IsClosed());  // the handler closes it, not the writer
}

}  // namespace
}  // namespace pellora::daemon
