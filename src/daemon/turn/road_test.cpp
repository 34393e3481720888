// The briefing road keeps what it cannot speak: a briefing the stopped
// speech queue refuses, and a turn the full briefings queue cannot take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "backlog/store.h"
#include "base/log.h"
#include "base/signal.h"
#include "brief/roles.h"
#include "config/config.h"
#include "config/testenv.h"
#include "convo/entry.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/turn/briefings.h"
#include "daemon/turn/summaries.h"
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
  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
};

TEST_F(RoadTest, ABriefingTheStoppedQueueRefusesIsKept) {
  Start(R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
  d->hub->add(std::make_shared<hubClient>(nullptr));  // one app, attending
  d->queue->Stop();

  registry::Session s;
  s.SessionID = "s1";
  protocol::Answer answer;
  answer.session_id = "s1";
  answer.turn_id = "t1";
  answer.project = "web";
  answer.spoken = "All done.";
  d->speakUnmuted(s, answer, "web", "All done here.");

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

}  // namespace
}  // namespace pellora::daemon
