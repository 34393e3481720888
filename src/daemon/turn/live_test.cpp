// Live briefings until heard: the live-or-keep table, the wait that grows
// with the live audio already out, settling when apps turn away or leave,
// heard reports that count and those that do not, trimming, and shut-down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backlog/store.h"
#include "daemon/core/hub.h"
#include "daemon/speech/speech_testing.h"
#include "daemon/turn/live.h"
#include "protocol/speech.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;

class LiveTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override { Start(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})"); }

  clientRef join(std::optional<bool> attending) {
    auto c = std::make_shared<hubClient>(nullptr);
    d->hub->add(c);
    if (attending) {
      protocol::Presence p;
      p.attending = *attending;
      d->handlePresence(c, p);
    }
    return c;
  }
  void away(const clientRef& c) {
    protocol::Presence p;
    p.attending = false;
    d->handlePresence(c, p);
  }
  std::string track() {
    std::string id = d->nextUtteranceID();
    registry::Session s;
    s.SessionID = "sess-" + id;
    s.Identity.name = "sorrelby";
    protocol::Answer a;
    a.session_id = s.SessionID;
    a.project = "sorrelby";
    d->trackLive(id, s, a, "Tests pass in " + id + ".");
    return id;
  }
  // Tracked and sent live with a 10 s clip to the attending apps.
  std::string sendLive() {
    std::string id = track();
    d->liveSent(id, "a" + id, "audio/wav", d->hub->attendance(), {1, 2, 3}, base::seconds(10));
    return id;
  }
  void heard(const clientRef& c, const std::string& id) {
    protocol::Heard h;
    h.audio_id = " a" + id + " ";
    d->handleHeard(c, h);
  }
  bool waiting(const std::string& id) {
    for (const auto& item : d->backlog->Items()) {
      if (item.id == id) return true;
    }
    return false;
  }
  bool tracked(const std::string& id) {
    std::lock_guard lock(d->live->mu);
    return d->live->table.contains(id);
  }
};

TEST_F(LiveTest, DecisionTable) {
  using decision = std::pair<bool, std::string>;
  EXPECT_EQ(d->retainDecision(), decision(true, "no client connected"));
  auto c = join(false);
  EXPECT_EQ(d->retainDecision(), decision(true, "1 connected, none attending: client 1 away"));
  join(std::nullopt);
  EXPECT_EQ(d->retainDecision(),
            decision(false, "1 of 2 connected attending: client 1 away; client 2 no presence reported, counted as attending"));
}

TEST_F(LiveTest, BackToBackBriefingsWaitInTurnAndTimeOutIntoTheBacklog) {
  join(true);
  std::string first = sendLive();
  std::string second = sendLive();
  EXPECT_THAT(logged(), HasSubstr("briefing " + first + " sent live (a" + first +
                                  "), waiting up to 25s to hear it was heard: client 1 attending"));
  EXPECT_THAT(logged(), HasSubstr("briefing " + second + " sent live (a" + second + "), waiting up to 35s"));
  d->liveExpired(first);
  EXPECT_THAT(logged(), HasSubstr("briefing " + first +
                                  " from sorrelby: retained after going live, the wait to hear it was heard ran out"));
  EXPECT_TRUE(waiting(first));
  EXPECT_TRUE(tracked(first)) << "a retained briefing stays so that a late heard report finds it";
  EXPECT_FALSE(waiting(second));
}

TEST_F(LiveTest, AnAppThatNeverReportsPresenceHearsOnSendingAndNoAudioEndsIt) {
  join(std::nullopt);
  std::string id = sendLive();
  EXPECT_THAT(logged(), HasSubstr("briefing " + id +
                                  " sent live; 1 attending client(s) report no presence, so it counts as heard on sending"));
  EXPECT_FALSE(tracked(id));
  std::string silent = track();
  d->liveSent(silent, "", "", d->hub->attendance(), {}, base::Duration::zero());
  EXPECT_THAT(logged(), HasSubstr("briefing " + silent + " went out live with no audio, nothing to follow up"));
  EXPECT_FALSE(tracked(silent));
}

TEST_F(LiveTest, AwayBeforeTheWaitEndsStaysOwedLeavingRetainsAtOnce) {
  auto c = join(true);
  std::string id = sendLive();
  away(c);
  EXPECT_FALSE(waiting(id)) << "stating away while it plays retains nothing before its wait ends";
  d->hub->remove(c);
  d->clientLeft(1);
  EXPECT_THAT(logged(), HasSubstr("briefing " + id +
                                  " from sorrelby: retained after going live, nobody who was attending said they heard "
                                  "it, client 1 disconnected"));
  EXPECT_TRUE(waiting(id));
}

TEST_F(LiveTest, HeardReportsCountFromRecipientsAndAttendingAppsOnly) {
  auto recipient = join(true);
  std::string id = sendLive();
  away(recipient);
  auto stranger = join(false);
  heard(stranger, id);
  EXPECT_THAT(logged(), HasSubstr("briefing " + id + " played on client 2 away, which nobody was attending; still owed"));
  EXPECT_TRUE(tracked(id));
  heard(recipient, id);
  EXPECT_THAT(logged(), HasSubstr("briefing " + id + " heard on client 1 away"));
  EXPECT_FALSE(tracked(id));

  std::string retained = sendLive();
  d->liveExpired(retained);
  ASSERT_TRUE(waiting(retained));
  auto newcomer = join(true);
  heard(newcomer, retained);
  EXPECT_THAT(logged(), HasSubstr("briefing " + retained +
                                  " heard on client 3 attending after it was retained, taken off the backlog (0 waiting)"));
  EXPECT_FALSE(waiting(retained));
}

TEST_F(LiveTest, AudioReadyWithNobodyAttendingKeepsItWithItsAudio) {
  auto c = join(true);
  std::string id = track();
  away(c);
  EXPECT_TRUE(d->isLiveBriefing(id));
  EXPECT_TRUE(d->liveAudioReady(id, d->hub->attendance(), {9, 9}, "audio/wav"));
  EXPECT_THAT(logged(), HasSubstr("retained after going live, nobody was attending by the time its audio was ready (1 "
                                  "connected, none attending: client 1 away)"));
  EXPECT_TRUE(waiting(id));
  EXPECT_FALSE(d->isLiveBriefing(id));
}

TEST_F(LiveTest, TrimmingRetainsTheOldestSentAndKeepsNothingWaitingForAudio) {
  join(true);
  std::vector<std::string> sent;
  for (int i = 0; i < 16; ++i) sent.push_back(sendLive());
  EXPECT_FALSE(waiting(sent[0]));
  std::string seventeenth = track();
  EXPECT_THAT(logged(), HasSubstr("briefing " + sent[0] +
                                  " from sorrelby: retained after going live, too many briefings waiting to be heard"));
  EXPECT_TRUE(waiting(sent[0]));
  EXPECT_FALSE(tracked(sent[0]));
  EXPECT_TRUE(tracked(seventeenth));
}

TEST_F(LiveTest, ABriefingWhoseAudioNeverCameIsKeptNotDropped) {
  join(true);
  std::string stale = track();
  {
    std::lock_guard lock(d->live->mu);
    d->live->table[stale]->created = base::Time::Now().Add(-base::minutes(6));
  }
  track();  // the next tracking trims
  EXPECT_THAT(logged(), HasSubstr("briefing " + stale + " never reached its audio, no longer followed up"));
  EXPECT_TRUE(waiting(stale));
  // Its audio coming late joins it in the backlog instead of going out.
  EXPECT_TRUE(d->isLiveBriefing(stale));
  EXPECT_TRUE(d->liveAudioReady(stale, d->hub->attendance(), {1}, "audio/wav"));
  EXPECT_FALSE(d->isLiveBriefing(stale));
}

TEST_F(LiveTest, ShutDownKeepsEveryUnheardBriefingOnce) {
  join(true);
  std::string sent = sendLive();
  std::string unsent = track();
  std::string retained = sendLive();
  d->liveExpired(retained);
  d->keepLiveAtStop(base::seconds(5));
  EXPECT_THAT(logged(), HasSubstr("briefing " + sent +
                                  " from sorrelby: retained after going live, the daemon stopped before an app "
                                  "reported it heard"));
  EXPECT_THAT(logged(), HasSubstr("briefing " + unsent +
                                  " from sorrelby: retained after going live, the daemon stopped before it was spoken"));
  EXPECT_TRUE(waiting(sent));
  EXPECT_TRUE(waiting(unsent));
  EXPECT_EQ(d->backlog->Count(), 3u);
}

}  // namespace
}  // namespace pellora::daemon
