// The briefing road keeps what it cannot speak: a briefing the stopped
// speech queue refuses, and a turn the full briefings queue cannot take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
#include "daemon/turn/live.h"
#include "daemon/turn/summaries.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "harnesses/harnesses.h"
#include "net/server.h"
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
  static registry::Session sessionS1() {
    registry::Session s;
    s.SessionID = "s1";
    return s;
  }
  // Session s1's turn t1 in project web, ended now.
  static protocol::Answer turnT1() {
    protocol::Answer answer;
    answer.session_id = "s1";
    answer.turn_id = "t1";
    answer.project = "web";
    answer.ts = base::Time::Now();
    return answer;
  }
  // Speaks the briefing "All done here." of session s1's turn t1.
  void SpeakAllDone() {
    protocol::Answer answer = turnT1();
    answer.spoken = "All done.";
    d->speakUnmuted(sessionS1(), answer, "web", "All done here.");
  }
  // Runs the daemon, does `meanwhile` once its socket is there, then stops
  // it and waits for Run to return.
  void RunAndStop(const std::function<void()>& meanwhile) {
    base::Context ctx = base::Context::Background().WithCancel();
    std::thread run([&] { EXPECT_TRUE(d->Run(ctx)); });
    for (int i = 0; i < 400 && !std::filesystem::exists(cfg->SocketPath); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    meanwhile();
    ctx.Cancel();
    run.join();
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

// The settings are read once; from then on the daemon's own value holds.
TEST_F(RoadTest, ConversationModeIsReadOnce) {
  Start(R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
  EXPECT_NE(d->conversationModeValue(), std::optional<bool>(true));
  ASSERT_TRUE(cfg->SetConversationMode(true));
  EXPECT_NE(d->conversationModeValue(), std::optional<bool>(true));
  ASSERT_TRUE(d->setConversationMode(true, "-"));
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
  harness::Driver& claude = d->driverFor("not-known");
  EXPECT_EQ(unknown.Interrupt("g1").error, claude.Interrupt("g1").error);  // as Claude Code's
  EXPECT_FALSE(claude.ReplyRefusal("not-known").refuse);
  EXPECT_EQ(&d->driverFor("g1"), &unknown);
}

// Shut-down joins the daemon's background tasks before its last save, so a
// change one makes while the daemon stops is in state.json.
TEST_F(RoadTest, ARegistryChangeOfABackgroundTaskDuringShutDownIsSaved) {
  Start(R"({"listen_addr": "", "summarize": false})");
  RunAndStop([this] {
    ASSERT_TRUE(d->background->Go([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      d->reg->Update("late", [](registry::Session& rec) { rec.Project = "late-change"; });
    }));
  });
  EXPECT_THAT(config::testing::Sandbox::Read(cfg->StatePath), testing::HasSubstr("late-change"));
  EXPECT_FALSE(std::filesystem::exists(cfg->SocketPath));
  // The former-name link goes with the socket, leaving nothing dangling.
  auto legacy = std::filesystem::path(cfg->SocketPath).parent_path() / "brask.sock";
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(legacy)));
}

// A permission-prompt notification records a wait only for a session that
// waits on nothing: an earlier notification's wait, or a question's, stays
// as it was, and every answer is an empty 200.
TEST_F(RoadTest, ANotificationSetsAWaitOnlyWhereThereIsNone) {
  Start(R"({"summarize": false})");
  d->reg->Update("s1", [](registry::Session&) {});
  d->reg->Update("q1", [](registry::Session& rec) {
    rec.Waiting.kind = "question";
    rec.Waiting.tool = "AskUserQuestion";
  });
  auto notify = [&](const std::string& body) {
    net::ServerRequest r;
    r.method = "POST";
    r.body = body;
    net::ResponseWriter w;
    d->handleNotification(w, r);
    EXPECT_EQ(w.Status(), 200) << body;
    EXPECT_EQ(w.Body(), "") << body;
  };
  struct Step {
    const char* body;
    const char* session;
    const char* kind;      // the wait after the step
    std::int64_t pid;      // the record's agent process after it
    bool sinceAsBefore;    // the wait's start did not move
  };
  const Step steps[] = {
      {"not json", "s1", "", 0, true},
      {R"({"session_id":"s1","kind":"idle_prompt","message":"Claude is waiting for your input"})", "s1", "", 0, true},
      {R"({"session_id":"s1","kind":"permission_prompt","claude_pid":41,"message":"Claude needs your permission to use Bash"})",
       "s1", "permission", 41, false},
      // A later notification of the same prompt, or of another one, keeps the first wait.
      {R"({"session_id":"s1","kind":"permission_prompt","claude_pid":42,"message":"Claude needs your permission to use Edit"})",
       "s1", "permission", 41, true},
      {R"({"session_id":"q1","kind":"permission_prompt","claude_pid":43,"message":"Claude needs your permission"})", "q1",
       "question", 0, true},
      {R"({"session_id":"s1x","kind":"permission_prompt","message":"Claude needs your permission"})", "s1x", "", 0, true},
  };
  for (const Step& step : steps) {
    auto before = d->reg->Get(step.session);
    notify(step.body);
    auto after = d->reg->Get(step.session);
    if (std::string(step.session) == "s1x") {
      EXPECT_FALSE(after) << "a notification made a record for an unknown session";
      continue;
    }
    ASSERT_TRUE(before && after) << step.body;
    EXPECT_EQ(after->Waiting.kind, step.kind) << step.body;
    EXPECT_EQ(after->Waiting.tool, before->Waiting.kind.empty() ? "" : before->Waiting.tool) << step.body;
    EXPECT_EQ(after->ClaudePID, step.pid) << step.body;
    if (step.sinceAsBefore) {
      EXPECT_EQ(after->Waiting.since, before->Waiting.since) << step.body;
    } else {
      EXPECT_FALSE(after->Waiting.since.IsZero()) << step.body;
    }
  }
}

// The spoken context survives a restart through the backlog: a digest
// covers what it folded in, otherwise the newest briefing alone; a context
// remembered before the rebuild stays, and an empty list changes nothing.
TEST_F(RoadTest, TheSpokenContextIsRebuiltFromTheBacklog) {
  Start(R"({"summarize": false})");
  EXPECT_FALSE(d->spokenAbout());
  base::Time now = base::Time::Now();
  auto item = [&](const char* id, const char* session, int secondsAgo, bool digested) {
    protocol::BacklogItem it;
    it.id = id;
    it.session_id = session;
    it.turn_id = std::string("t-") + id;
    it.project = "web";
    it.cwd = "/home/ana/web";
    it.identity.name = std::string("name-") + session;
    it.text = std::string("text of ") + id;
    it.ts = now.Add(-base::seconds(secondsAgo));
    it.digested = digested;
    return it;
  };
  ASSERT_TRUE(d->backlog->Enqueue(item("u1", "s1", 30, false)));
  ASSERT_TRUE(d->backlog->Enqueue(item("u2", "s2", 10, false)));
  ASSERT_TRUE(d->backlog->Enqueue(item("u3", "s3", 20, false)));
  // "kind: session ids", and whether the context has a time.
  auto spoken = [&] {
    auto ctx = d->spokenAbout();
    if (!ctx) return std::string("none");
    std::string out = ctx->Kind + ":";
    for (const auto& c : ctx->Covered) out += " " + c.SessionID;
    return out + (ctx->At.IsZero() ? "" : " (timed)");
  };
  d->rebuildSpokenContext();
  EXPECT_EQ(spoken(), "briefing: s2");
  const auto newest = d->spokenAbout()->Covered.at(0);
  EXPECT_EQ(newest.TurnID, "t-u2");
  EXPECT_EQ(newest.Name, "name-s2");
  EXPECT_EQ(newest.Cwd, "/home/ana/web");
  EXPECT_EQ(newest.Text, "text of u2");

  // A restart with digested items: the digest, in stored order.
  ASSERT_TRUE(d->backlog->Enqueue(item("u4", "s4", 40, true)));
  ASSERT_TRUE(d->backlog->Enqueue(item("u5", "s1", 50, true)));
  Start(R"({"summarize": false})");
  EXPECT_EQ(spoken(), "digest: s4 s1");

  d->rememberSpoken("briefing", {Daemon::coveredSession{"s9", "t9", "nine", "web", "", "said", false}});
  d->rememberSpoken("digest", {});
  d->rebuildSpokenContext();
  EXPECT_EQ(spoken(), "briefing: s9 (timed)");
}

// A briefing that went live and whose heard report had not come when the
// daemon stopped is kept, once: no app can report it any more.
TEST_F(RoadTest, ALiveBriefingStillWaitingForItsReportAtShutDownIsKept) {
  Start(R"({"listen_addr": "", "summarize": false})");
  RunAndStop([this] {
    d->trackLive("u77", sessionS1(), turnT1(), "Merged the fix.");
    d->liveSent("u77", "au77", "wav", attendanceSummary{}, {}, base::seconds(60));
  });
  auto kept = d->backlog->Items();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "u77");
  EXPECT_EQ(kept[0].text, "Merged the fix.");
  EXPECT_FALSE(d->isLiveBriefing("u77"));
}

}  // namespace
}  // namespace pellora::daemon
