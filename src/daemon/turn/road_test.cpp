// The briefing road keeps what it cannot speak: a briefing the stopped
// speech queue refuses, and a turn the full briefings queue cannot take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backlog/store.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "brief/roles.h"
#include "config/config.h"
#include "config/testenv.h"
#include "convo/entry.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/turn/briefings.h"
#include "daemon/turn/summaries.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "harnesses/harnesses.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

class RoadTest : public testing::Test {
 protected:
  void Start(const std::string& config) {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", config);
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    ASSERT_TRUE(made) << made.error().Message();
    d = std::move(*made);
  }
  // Speaks the briefing "All done here." of session s1's turn t1.
  void SpeakAllDone() {
    registry::Session s;
    s.SessionID = "s1";
    protocol::Answer answer;
    answer.session_id = "s1";
    answer.turn_id = "t1";
    answer.project = "web";
    answer.spoken = "All done.";
    d->speakUnmuted(s, answer, "web", "All done here.");
  }
  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
};

TEST_F(RoadTest, ABriefingTheStoppedQueueRefusesIsKept) {
  Start(R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
  d->hub->add(std::make_shared<hubClient>(nullptr));  // one app, attending
  d->queue->Stop();
  SpeakAllDone();

  auto kept = d->backlog->Items();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "All done here.");
  EXPECT_EQ(kept[0].session_id, "s1");
  EXPECT_FALSE(d->hasPending(kept[0].id));
}

// A model that holds every briefing until it is let go.
class HeldModel : public brief::Summarizer {
 public:
  base::Result<std::string> Summarize(const base::Context&, const brief::Turn&) override {
    release.Wait();
    return std::string("a briefing");
  }
  base::Signal release;
};

TEST_F(RoadTest, ATurnTheFullBriefingsQueueCannotTakeIsKept) {
  Start(R"({"listen_addr": "127.0.0.1:0"})");
  auto model = std::make_shared<HeldModel>();
  d->briefings = briefings::New(model, [](const briefing&, const std::string&) {}, base::LogFunc(), false);
  briefing filler;
  filler.answer = std::make_shared<protocol::Answer>();
  ASSERT_TRUE(d->briefings->submit(filler));
  for (int i = 0; i < 200 && d->briefings->submit(filler); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(d->briefings->submit(filler)) << "the queue never filled";

  std::string path = sandbox.home() + "/.claude/projects/-home-ana-web/3f2a.jsonl";
  std::string fixturePath = std::string(PELLORA_SOURCE_DIR) + "/../claude/testdata/two_turns.jsonl";
  config::testing::Sandbox::Write(path, config::testing::Sandbox::Read(fixturePath));
  std::ifstream fixture(fixturePath);
  std::vector<convo::Entry> records;
  convo::Parser parse = harnesses::Standard().ParserFor(path);
  for (std::string line; std::getline(fixture, line);) {
    if (auto e = parse(line)) records.push_back(*e);
  }
  // A turn of now: the backlog keeps nothing older than its age limit.
  for (auto& e : records) e.Timestamp = base::Time::Now();
  d->onEntries(path, records);

  protocol::StopRequest req;
  req.session_id = "3f2a";
  req.transcript_path = path;
  EXPECT_TRUE(d->captureAnswer(base::SteadyNow(), req));
  auto kept = d->backlog->Items();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "Lint is clean: 0 problems.");
  // Taken once: a second capture of the same answer does nothing.
  EXPECT_FALSE(d->captureAnswer(base::SteadyNow(), req));
  model->release.Close();
}

TEST_F(RoadTest, TurnSummariesAreRecordedPerSession) {
  Start(R"({"listen_addr": "127.0.0.1:0"})");
  protocol::Answer answer;
  answer.session_id = "s1";
  answer.turn_id = "t1";
  answer.ts = base::Time::Now();
  d->recordSummary(&answer, " Merged the fix. ");
  protocol::Answer later = answer;
  later.turn_id = "t2";
  later.ts = base::Time{};
  d->recordSummary(&later, "  ");
  protocol::Answer unnamed = answer;
  unnamed.turn_id.clear();
  d->recordSummary(&unnamed, "ignored");
  d->recordSummary(nullptr, "ignored");

  std::vector<protocol::FeedSummary> got = d->summaries->list("s1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].turn_id, "t1");
  EXPECT_EQ(got[0].text, " Merged the fix. ");
  EXPECT_FALSE(got[0].unavailable);
  EXPECT_EQ(got[0].ts, answer.ts);
  EXPECT_EQ(got[1].text, "");
  EXPECT_TRUE(got[1].unavailable);
  EXPECT_FALSE(got[1].ts.IsZero());  // the time of recording
  EXPECT_EQ(d->summaries->path("s1"), cfg->StateDir + "/summaries/s1.jsonl");
}

TEST_F(RoadTest, ATurnLeftUnbriefedAtShutDownIsKeptWithItsSignOff) {
  Start(R"({"listen_addr": "127.0.0.1:0"})");
  briefing job;
  job.session.SessionID = "s1";
  auto answer = std::make_shared<protocol::Answer>();
  answer->session_id = "s1";
  answer->turn_id = "t1";
  answer->project = "web";
  answer->ts = base::Time::Now();
  job.answer = answer;
  job.label = "web";
  job.spoken = "Lint is clean.";
  d->keepUnbriefed(job);
  auto kept = d->backlog->Items();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "Lint is clean.");
  std::vector<protocol::FeedSummary> got = d->summaries->list("s1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].unavailable);

  // A blank sign-off leaves nothing to keep.
  job.spoken = " ";
  answer->turn_id = "t2";
  d->keepUnbriefed(job);
  EXPECT_EQ(d->backlog->Items().size(), 1u);
  EXPECT_EQ(d->summaries->list("s1").size(), 2u);
}

// An unpaired app sees no briefings, so with pairing required it does not
// make one go live: the briefing is kept at once.
TEST_F(RoadTest, AnUnpairedAppDoesNotMakeABriefingGoLive) {
  Start(R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
  ASSERT_TRUE(cfg->PairingRequired);
  auto unpaired = std::make_shared<hubClient>(nullptr);
  d->hub->add(unpaired);
  d->hub->setPresence(unpaired, clientPresence{.reported = true, .attending = true});
  auto [keep, reason] = d->retainDecision();
  EXPECT_TRUE(keep) << reason;
  SpeakAllDone();
  ASSERT_EQ(d->backlog->Items().size(), 1u);
  EXPECT_EQ(d->backlog->Items()[0].text, "All done here.");
}

TEST_F(RoadTest, ConversationModeIsReadLive) {
  Start(R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
  EXPECT_NE(d->conversationModeValue(), std::optional<bool>(true));
  ASSERT_TRUE(cfg->SetConversationMode(true));
  EXPECT_EQ(d->conversationModeValue(), std::optional<bool>(true));
}

// The test of a wait and its clear are one registry change: a subagent's
// wait set while the clear decides survives it.
TEST_F(RoadTest, AWaitSetWhileClearingSurvives) {
  Start(R"({"summarize": false})");
  d->reg->Update("s1", [](registry::Session& rec) { rec.Waiting.kind = "permission"; });
  std::thread setter;
  base::Signal set;
  d->clearWaiting("s1", "turn ended", [&](const protocol::Waiting& w) {
    if (!setter.joinable()) {
      setter = std::thread([&] {
        d->reg->Update("s1", [](registry::Session& rec) {
          rec.Waiting.kind = "permission";
          rec.Waiting.agent_id = "sub";
        });
        set.Close();
      });
      (void)set.WaitFor(std::chrono::milliseconds(300));  // under the registry's lock it cannot finish
    }
    return w.agent_id.empty();
  });
  setter.join();
  auto after = d->reg->Get("s1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Waiting.agent_id, "sub");
  EXPECT_EQ(after->Waiting.kind, "permission");
}

TEST_F(RoadTest, ASessionOfAnUnknownProductGetsTheDriverThatRefusesReplies) {
  Start(R"({"summarize": false})");
  d->reg->Update("g1", [](registry::Session& rec) { rec.Harness = "gemini"; });
  harness::Driver& unknown = d->driverFor("g1");
  harness::Refusal refused = unknown.ReplyRefusal("g1");
  EXPECT_TRUE(refused.refuse);
  EXPECT_EQ(refused.reason, "started in Gemini, which Pellora cannot send replies to yet");
  EXPECT_EQ(unknown.UnconfirmedHint(), "Pellora cannot send replies to Gemini sessions yet");
  EXPECT_EQ(unknown.Interrupt("g1").error, "that session isn't working right now");  // as Claude Code's

  harness::Driver& claude = d->driverFor("not-known");
  EXPECT_FALSE(claude.ReplyRefusal("not-known").refuse);
  EXPECT_EQ(&d->driverFor("g1"), &unknown);
}

// Shut-down joins the daemon's background tasks before its last save, so a
// change one makes while the daemon stops is in state.json.
TEST_F(RoadTest, ARegistryChangeOfABackgroundTaskDuringShutDownIsSaved) {
  Start(R"({"listen_addr": "", "summarize": false})");
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread run([&] { EXPECT_TRUE(d->Run(ctx)); });
  for (int i = 0; i < 400 && !std::filesystem::exists(cfg->SocketPath); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(d->background->Go([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d->reg->Update("late", [](registry::Session& rec) { rec.Project = "late-change"; });
  }));
  ctx.Cancel();
  run.join();
  EXPECT_THAT(config::testing::Sandbox::Read(cfg->StatePath), testing::HasSubstr("late-change"));
  EXPECT_FALSE(std::filesystem::exists(cfg->SocketPath));
  // The former-name link goes with the socket, leaving nothing dangling.
  auto legacy = std::filesystem::path(cfg->SocketPath).parent_path() / "brask.sock";
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(legacy)));
}

}  // namespace
}  // namespace pellora::daemon
