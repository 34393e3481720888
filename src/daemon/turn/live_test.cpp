// Live briefings until heard: the live-or-keep table, the wait that grows
// with the live audio already out, settling when apps turn away or leave,
// heard reports that count and those that do not, trimming, and shut-down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "backlog/audio.h"
#include "backlog/store.h"
#include "daemon/core/hub.h"
#include "daemon/speech/speech_testing.h"
#include "daemon/turn/live.h"
#include "base/files.h"
#include "base/signal.h"
#include "base/strings.h"
#include "json/parse.h"
#include "net/router.h"
#include "net/server.h"
#include "protocol/speech.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;

// Stands in for the speech queue: the tests call the daemon's live methods themselves, in the
// order trackLive, liveSent, then a heard report, an expiry or a client leaving. The waits armed
// here are 25 s or longer, so a test that needs one to run out calls liveExpired by hand.
class LiveTest : public speechtest::SandboxDaemon {
 protected:
  // The listen address matters to the decision: with none set, retainDecisionFor answers "speaking
  // locally" before it looks at any client.
  void SetUp() override { Start(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})"); }

  // Without a value the client joins but states no presence, which the daemon counts as attending
  // and also as unreported. The expected log lines number clients in the order they join, from 1.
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
  // Tracking ends with trimLive, so a call here can also retain stale entries or push the oldest
  // one out of a full table.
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
    // The attendance is taken at the moment of sending and fixes whose heard reports count later.
    // Each call also moves the end of the live audio on by 10 s, so the waits of consecutive
    // briefings add up.
    d->liveSent(id, "a" + id, "audio/wav", d->hub->attendance(), {1, 2, 3}, base::seconds(10));
    return id;
  }
  void heard(const clientRef& c, const std::string& id) {
    protocol::Heard h;
    // The spaces exercise the trimming in handleHeard; the table is searched by exact audio id, so
    // an untrimmed one would match nothing.
    h.audio_id = " a" + id + " ";
    d->handleHeard(c, h);
  }
  // In the backlog, which does not exclude being tracked: a briefing whose wait ran out is in both
  // places until it is heard or trimmed.
  bool waiting(const std::string& id) {
    for (const auto& item : d->backlog->Items()) {
      if (item.id == id) return true;
    }
    return false;
  }
  bool tracked(const std::string& id) {
    // Timer threads use the table too. The mutex is not recursive, so a test must not call this
    // while it holds the lock itself.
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
  // The silent client alone turns the decision from keeping to live: 1 of 2 attending is enough.
  EXPECT_EQ(d->retainDecision(),
            decision(false, "1 of 2 connected attending: client 1 away; client 2 no presence reported, counted as attending"));
}

TEST_F(LiveTest, BackToBackBriefingsWaitInTurnAndTimeOutIntoTheBacklog) {
  join(true);
  std::string first = sendLive();
  std::string second = sendLive();
  // The first clip ends 10 s from now, plus 15 s grace: 25 s. The second starts where the first
  // ends, so 10 + 10 + 15 = 35 s. The clock moves a little between the two calls, and rounding to
  // the second hides that: 34.99 s is logged as 35s.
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
  // One unreported client is enough for liveSent to erase the entry instead of arming a timer,
  // since no report can be counted on.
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
  // The client must be out of the hub before clientLeft runs. settleLive asks the hub for its
  // presence, and a recipient still connected keeps the briefing awaited until its wait ends, even
  // when away.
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
  // This client is neither among the recipients nor attending, so its report changes nothing and
  // the entry and its timer stay as they were.
  heard(stranger, id);
  EXPECT_THAT(logged(), HasSubstr("briefing " + id + " played on client 2 away, which nobody was attending; still owed"));
  EXPECT_TRUE(tracked(id));
  // Being away now does not matter for a recipient: it is in sentTo from the time of sending.
  heard(recipient, id);
  EXPECT_THAT(logged(), HasSubstr("briefing " + id + " heard on client 1 away"));
  EXPECT_FALSE(tracked(id));

  // Both clients are away by now, and liveSent does not itself check that anyone attends. The
  // report that follows therefore counts through the newcomer's attendance, not through having
  // received the briefing.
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
  // True means the daemon kept the audio, so it is not to go out live as well.
  EXPECT_TRUE(d->liveAudioReady(id, d->hub->attendance(), {9, 9}, "audio/wav"));
  EXPECT_THAT(logged(), HasSubstr("retained after going live, nobody was attending by the time its audio was ready (1 "
                                  "connected, none attending: client 1 away)"));
  EXPECT_TRUE(waiting(id));
  // The entry is still in the table, but retained and with no audio owed, which is what makes this
  // false.
  EXPECT_FALSE(d->isLiveBriefing(id));
}

TEST_F(LiveTest, TrimmingRetainsTheOldestSentAndKeepsNothingWaitingForAudio) {
  join(true);
  std::vector<std::string> sent;
  // Exactly kMaxEntries, so nothing leaves yet. The next track makes 17, and the new entry cannot
  // be the one to go because it is neither sent nor retained.
  for (int i = 0; i < 16; ++i) sent.push_back(sendLive());
  EXPECT_FALSE(waiting(sent[0]));
  std::string seventeenth = track();
  EXPECT_THAT(logged(), HasSubstr("briefing " + sent[0] +
                                  " from sorrelby: retained after going live, too many briefings waiting to be heard"));
  EXPECT_TRUE(waiting(sent[0]));
  // Unlike an expired briefing, one removed by the cap leaves the table, so a later heard report
  // no longer finds it.
  EXPECT_FALSE(tracked(sent[0]));
  EXPECT_TRUE(tracked(seventeenth));
}

TEST_F(LiveTest, ABriefingWhoseAudioNeverCameIsKeptNotDropped) {
  join(true);
  std::string stale = track();
  {
    std::lock_guard lock(d->live->mu);
    // Six minutes is past the five that trimLive allows for audio to come.
    d->live->table[stale]->created = base::Time::Now().Add(-base::minutes(6));
  }
  track();  // the next tracking trims
  EXPECT_THAT(logged(), HasSubstr("briefing " + stale + " never reached its audio, no longer followed up"));
  EXPECT_TRUE(waiting(stale));
  // Its audio coming late joins it in the backlog instead of going out.
  EXPECT_TRUE(d->isLiveBriefing(stale));
  // An app is attending, yet the audio is not sent: the awaitsAudio flag set by trimming is
  // checked before the attendance is. This call clears the flag, so the briefing stops being live.
  EXPECT_TRUE(d->liveAudioReady(stale, d->hub->attendance(), {1}, "audio/wav"));
  EXPECT_FALSE(d->isLiveBriefing(stale));
}

TEST_F(LiveTest, AnOverfullTableKeepsEveryBriefingWhoseAudioIsStillToCome) {
  join(true);
  std::vector<std::string> stale;
  // One more than the cap, and still nothing leaves: with no entry sent or retained, trimLive
  // finds no candidate and returns.
  for (int i = 0; i < 17; ++i) stale.push_back(track());
  {
    std::lock_guard lock(d->live->mu);
    // Set in tracking order, so the first stays the oldest.
    for (const auto& id : stale) d->live->table[id]->created = base::Time::Now().Add(-base::minutes(6));
  }
  std::string fresh = track();  // trims: 17 kept while their audio is owed, 18 entries
  for (const auto& id : stale) ASSERT_TRUE(waiting(id)) << id;
  EXPECT_FALSE(waiting(fresh));
  // The oldest one's audio comes at last: stored with it, never sent.
  ASSERT_TRUE(d->isLiveBriefing(stale[0])) << "the cap took out a briefing whose audio was still to come";
  EXPECT_TRUE(d->liveAudioReady(stale[0], d->hub->attendance(), {7, 7}, "audio/wav"));
  EXPECT_THAT(logged(), HasSubstr("briefing " + stale[0] + ": its audio came after it was kept, so it stays in the backlog"));
  EXPECT_EQ(d->audio->Get(stale[0]).bytes, (std::vector<std::uint8_t>{7, 7}));
  // Once its audio came it may leave, to make room.
  track();
  // The table reached 19 entries, and this was the one retained entry with no audio owed. Trimming
  // stops after it, at 18, still above the cap of 16.
  EXPECT_FALSE(tracked(stale[0]));
  // It was already retained, so leaving the table does not store it a second time.
  EXPECT_TRUE(waiting(stale[0]));
}

// A heard report that comes while the briefing is being retained: the
// log line of each step is the moment it comes.
class LiveRaceTest : public LiveTest {
 protected:
  // The first line holding `line` is followed at once by `c`'s heard report.
  void heardWhenLogged(const std::string& line, const clientRef& c, const std::string& id) {
    // The old log function writes the line first, then the report runs inside the logging call, on
    // the same thread. That works because the daemon logs nothing while holding the live table's
    // lock, which handleHeard needs.
    d->logf = base::LogFunc(base::LogFunc::Sink([this, line, c, id, hook = fired, write = d->logf](std::string_view m) {
      write("%s", m);
      // The flag is set before the report is sent, because handleHeard logs too and comes back
      // through this sink. The line is matched first, so other lines do not use up the single
      // shot.
      if (m.find(line) != std::string_view::npos && !hook->exchange(true)) heard(c, id);
    }));
  }
  // Shared with the sink, which may still be called for lines logged after this member is
  // destroyed.
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(LiveRaceTest, HeardAsTheWaitRunsOutIsNotAlsoKept) {
  auto c = join(true);
  std::string id = sendLive();
  // This line comes after the entry is claimed as retained and before keepRetained looks at
  // `heard`. The report erases the entry and sets `heard`, so nothing is stored.
  heardWhenLogged("no word it was heard", c, id);
  d->liveExpired(id);
  ASSERT_TRUE(*fired);
  EXPECT_THAT(logged(), HasSubstr("briefing " + id + " heard on client 1 attending"));
  EXPECT_FALSE(waiting(id)) << "reported heard and also kept";
  EXPECT_FALSE(tracked(id));
}

TEST_F(LiveRaceTest, HeardWhileBeingStoredIsTakenOffOnceStored) {
  auto c = join(true);
  std::string id = sendLive();
  // This line comes later, after keepRetained's check of `heard` but before the briefing is
  // stored. handleHeard sees it retained but not stored and leaves the removal to keepRetained,
  // which does it once the store is done.
  heardWhenLogged("retained after going live", c, id);
  d->liveExpired(id);
  ASSERT_TRUE(*fired);
  EXPECT_THAT(logged(), HasSubstr("briefing " + id + " heard on client 1 attending after it was retained, taken off "
                                  "the backlog (0 waiting)"));
  EXPECT_FALSE(waiting(id)) << "reported heard and also kept";
}

TEST_F(LiveTest, ShutDownKeepsEveryUnheardBriefingOnce) {
  join(true);
  std::string sent = sendLive();
  std::string unsent = track();
  std::string retained = sendLive();
  d->liveExpired(retained);
  // The 5 s bounds the wait for timer callbacks already running; with none running the call does
  // not wait.
  d->keepLiveAtStop(base::seconds(5));
  EXPECT_THAT(logged(), HasSubstr("briefing " + sent +
                                  " from sorrelby: retained after going live, the daemon stopped before an app "
                                  "reported it heard"));
  EXPECT_THAT(logged(), HasSubstr("briefing " + unsent +
                                  " from sorrelby: retained after going live, the daemon stopped before it was spoken"));
  EXPECT_TRUE(waiting(sent));
  EXPECT_TRUE(waiting(unsent));
  // One each: the expired briefing is already retained, so the stop leaves it out.
  EXPECT_EQ(d->backlog->Count(), 3u);
}

// A local speech server on 127.0.0.1 that holds every request until it is
// let go, then answers with a clip of MP3 bytes (taken as they are, with
// nothing to compress).
class StalledSpeech {
 public:
  StalledSpeech() {
    auto router = std::make_shared<net::Router>();
    (void)router->Handle("POST /tts", [this](net::ResponseWriter& w, net::ServerRequest&) {
      (void)go.WaitFor(base::seconds(60));
      w.Headers().Set("Content-Type", "audio/mpeg");
      w.Write(std::string(8000, '\x55'));
    });
    (void)router->Handle("GET /voices",
                         [](net::ResponseWriter& w, net::ServerRequest&) { net::WriteJSON(w, R"(["alba","bryn"])"); });
    // Port 0 lets the system pick a free port, so the address has to be read back before the
    // listener is moved into the server.
    auto listener = net::ListenTCP("127.0.0.1:0");
    addr = listener->Addr();
    server = std::make_unique<net::Server>(std::move(*listener), router);
    thread = std::thread([this] { (void)server->Serve(); });
  }
  // The signal goes first, so that a handler still holding a request can finish. Closing the
  // server then lets Serve return, and the thread must be joined before it is destroyed.
  ~StalledSpeech() {
    go.Close();
    server->Close();
    thread.join();
  }
  std::string addr;
  base::Signal go;

 private:
  std::unique_ptr<net::Server> server;
  std::thread thread;
};

// The daemon with its real speech queue over the stalled server, and one
// attending app that never reports a briefing heard, whose frames are read
// as they come.
class StalledSpeechTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    // A player on PATH, so that the local engine is taken.
    std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/pellora-fake-program",
                                    sandbox.bin() + "/ffplay");
    Start(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false, "local_tts_url": "http://)" +
          speech.addr + R"(/tts"})");
    app = std::make_shared<hubClient>(nullptr);
    d->hub->add(app);
    protocol::Presence p;
    p.attending = true;
    d->handlePresence(app, p);
    reader = std::thread([this] {
      for (;;) {
        auto frame = app->send.Receive(reading);
        if (!frame) return;
        auto* v = std::get_if<std::shared_ptr<const json::Value>>(&frame->json);
        if (!v || !*v || (**v).value("type", "") != "speaking") continue;
        std::string audioID = (**v).value("audio_id", "");
        std::lock_guard lock(mu);
        // The first character is dropped so that the rest compares with the ids brief() returns.
        // The check for empty is needed: substr(1) on an empty string throws.
        if (!audioID.empty()) heardLive.insert(audioID.substr(1));
      }
    });
  }
  // Held requests are let go first; cancelling `reading` then ends the reader's blocking Receive,
  // without which the join would hang.
  void TearDown() override {
    speech.go.Close();
    reading.Cancel();
    reader.join();
  }
  std::string brief(int n) {
    registry::Session s;
    s.SessionID = base::Sprintf("s%02d", n);
    s.Identity.name = base::Sprintf("web%02d", n);
    protocol::Answer a;
    a.session_id = s.SessionID;
    a.project = s.Identity.name;
    a.spoken = "The linter found nothing in " + s.Identity.name + ".";
    d->speakUnmuted(s, a, s.Identity.name, a.spoken);
    // The id is rebuilt from the daemon's utterance counter right after the call, so it is right
    // as long as nothing else takes an id in between.
    std::lock_guard lock(d->mu);
    return base::Sprintf("u%d", d->utterances);
  }
  // Reads the saved file, not the backlog in memory. A missing or unreadable file gives an empty
  // set.
  std::set<std::string> kept() {
    std::set<std::string> ids;
    auto file = json::Parse(base::ReadFile(sandbox.state() + "/backlog.json").value_or("[]"));
    if (file && file->is_array()) {
      for (const auto& item : *file) ids.insert(item.value("id", ""));
    }
    return ids;
  }
  // Returns a copy, since the reader thread goes on inserting.
  std::set<std::string> live() {
    std::lock_guard lock(mu);
    return heardLive;
  }

  StalledSpeech speech;
  clientRef app;
  base::Context reading = base::Context::Background().WithCancel();
  std::thread reader;
  std::mutex mu;
  std::set<std::string> heardLive;  // briefings whose audio the app got live
};

TEST_F(StalledSpeechTest, EachBriefingIsHeardLiveOrKeptNeverBoth) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 17; ++i) ids.push_back(brief(i));
  // Five minutes with no audio, the first still in synthesis.
  {
    std::lock_guard lock(d->live->mu);
    for (auto& [id, e] : d->live->table) e->created = base::Time::Now().Add(-base::minutes(6));
  }
  ids.push_back(brief(18));  // trims: the 17 are kept, their audio still owed
  EXPECT_THAT(logged(), HasSubstr("briefing " + ids[0] + " never reached its audio, no longer followed up"));
  speech.go.Close();
  // Up to 600 x 100 ms, a minute. The last briefing is the one to wait for, as the 17 before it
  // were kept and their audio is not sent.
  for (int i = 0; i < 600 && !live().contains(ids.back()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(live().contains(ids.back())) << logged();
  EXPECT_EQ(d->queue->Engine(), "local");
  // Late audio is settled as the queue works through it, so the two sets are compared after
  // nothing is queued or being spoken.
  for (int i = 0; i < 600 && d->queue->Depth() + d->queue->Speaking().size() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::set<std::string> inBacklog = kept(), sentLive = live();
  for (const auto& id : ids) {
    // Two booleans that differ mean exactly one holds. The last briefing is never reported heard,
    // so this has to run before its wait, the clip plus 15 s, runs out and puts it in the backlog
    // too.
    EXPECT_NE(inBacklog.contains(id), sentLive.contains(id)) << id << (inBacklog.contains(id) ? " both" : " neither");
  }
  EXPECT_EQ(inBacklog.size(), 17u);
}

}  // namespace
}  // namespace pellora::daemon
