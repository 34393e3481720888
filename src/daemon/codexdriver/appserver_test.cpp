// The daemon's side of the Codex app-server: the one-line shortener, turn
// error texts, the thinning of seen threads, the event lines, sessions
// marked as shared, and completed turns handed to the turn road.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/path.h"
#include "base/taskgroup.h"
#include "codex/appserver/appserver.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/agentlink/link_testing.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "json/parse.h"
#include "registry/registry.h"

namespace pellora::daemon {
namespace {

// Checks the small helpers directly, then builds app-server events by hand and passes them to
// Daemon::onCodexEvent, with no server or client running. The results are read from the log and
// the registry. Turn ends carry on in background tasks, so their test polls the log through
// waitLine, and TearDown waits for the tasks before the daemon goes. The thread id shows in two
// short forms: its last twelve characters in event lines and its first eight in session lines.
constexpr const char* kCodexThread = "019b2f4e-1111-7000-8000-00000000abcd";

TEST(ClipLine, FoldsAndCuts) {
  EXPECT_EQ(clipLine("  one\n\tsecond  ", 80), "one second");
  std::string hundred(100, 'x');
  // The ellipsis counts toward the limit: 79 characters kept and "…" make 80.
  EXPECT_EQ(clipLine(hundred, 80), std::string(79, 'x') + "…");
  // Length is counted in code points, so "é", two bytes long, takes one of the five places: four
  // characters stay and "…" is the fifth.
  EXPECT_EQ(clipLine("héllo wörld", 5), "héll…");
  EXPECT_EQ(clipLine("ab", 2), "ab");
}

TEST(TurnErrorText, ReasonOrNone) {
  // The shared pointer is a temporary that lives until the whole return expression ends, so the
  // address stays valid for the call.
  auto of = [](const char* text) { return turnErrorText(&*std::make_shared<json::Value>(*json::Parse(text))); };
  EXPECT_EQ(turnErrorText(nullptr), "no reason given");
  EXPECT_EQ(of(R"({"message":""})"), "no reason given");
  // An error that is valid JSON but not an object counts as giving no reason.
  EXPECT_EQ(of(R"("boom")"), "no reason given");
  EXPECT_EQ(of(R"({"message":"stream\ndisconnected"})"), "stream disconnected");
}

TEST(CodexThreads, ThinsTheOlderHalf) {
  codexThreads seen;
  base::Time t0 = base::Time::Unix(1000, 0);
  for (int i = 0; i < 2000; ++i) seen.note("t" + std::to_string(i), t0.Add(base::seconds(i)));
  // Thinning comes before an insert, so the 2000th thread still fits; the next note drops the
  // older 1000 and adds one, leaving 1001.
  EXPECT_EQ(seen.size(), 2000u);
  seen.note("new", t0.Add(base::seconds(5000)));
  EXPECT_EQ(seen.size(), 1001u);
  EXPECT_FALSE(seen.has("t0"));
  EXPECT_TRUE(seen.has("t1999"));
  EXPECT_TRUE(seen.has("new"));
}

class CodexEvents : public linktest::LinkTest {
 protected:
  void TearDown() override {
    if (d) d->background->Wait();
  }
  // Waits for the exact line (turn ends run on tasks of their own).
  bool waitLine(const std::string& line) {
    // 1500 rounds of 20 ms give a line about 30 seconds, more than the 10-second transcript wait
    // in the last test.
    for (int i = 0; i < 1500; ++i) {
      auto now = Log();
      if (std::find(now.begin(), now.end(), line) != now.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "never logged: " << line;
    return false;
  }
  static appserver::Event turnCompleted(const std::string& status, std::shared_ptr<appserver::Thread> thread,
                                        const char* error = nullptr) {
    appserver::Event ev;
    ev.Kind_ = appserver::kTurnCompleted;
    ev.ThreadID = kCodexThread;
    ev.TurnID = "turn-1";
    auto turn = std::make_shared<appserver::Turn>();
    turn->ID = "turn-1";
    turn->Status = status;
    if (error) turn->Error = std::make_shared<json::Value>(*json::Parse(error));
    ev.Turn_ = turn;
    ev.Thread_ = std::move(thread);
    return ev;
  }
  static appserver::Event itemCompleted(const std::string& type, const std::string& text) {
    appserver::Event ev;
    ev.Kind_ = appserver::kItemCompleted;
    ev.ThreadID = kCodexThread;
    auto item = std::make_shared<appserver::Item>();
    item->Type = type;
    item->ID = "i-" + text;
    item->Text = text;
    ev.Item_ = item;
    return ev;
  }
};

TEST_F(CodexEvents, LinesForTheStream) {
  appserver::Event status;
  status.Kind_ = appserver::kThreadStatus;
  status.ThreadID = kCodexThread;
  status.Status = {"active", {"waitingOnApproval"}};
  status.Replayed = true;
  d->onCodexEvent(status);
  // A finished reasoning item adds no line, as the exact list below shows.
  d->onCodexEvent(itemCompleted("reasoning", "thinking"));
  d->onCodexEvent(itemCompleted("agentMessage", "All \"done\"\nhere."));
  d->onCodexEvent(itemCompleted("commandExecution", ""));
  appserver::Event resolved;
  resolved.Kind_ = appserver::kServerRequestResolved;
  // Twelve characters long, so it is shown whole where the other id is cut to its last twelve.
  resolved.ThreadID = "short-thread";
  resolved.Request = std::make_shared<appserver::ServerRequest>();
  d->onCodexEvent(resolved);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                            "codex 00000000abcd: active (waitingOnApproval) (caught up)",
                            R"(codex 00000000abcd: said "All \"done\" here.")",
                            "codex 00000000abcd: commandExecution done",
                            "codex short-thread: a request it had already made resolved",
                        }));
}

TEST_F(CodexEvents, AnnouncedThreadsMarkCodexSessionsShared) {
  d->reg->Update(kCodexThread, [](registry::Session& s) { s.Harness = "codex"; });
  d->reg->Update("claude-session", [](registry::Session& s) { s.Harness = ""; });
  // One Codex session, one session of another harness and one thread with no session yet.
  for (const char* id : {kCodexThread, "claude-session", "later-thread"}) {
    appserver::Event ev;
    ev.Kind_ = appserver::kThreadAppeared;
    ev.ThreadID = id;
    auto t = std::make_shared<appserver::Thread>();
    t->ID = id;
    ev.Thread_ = t;
    d->onCodexEvent(ev);
  }
  EXPECT_EQ(d->reg->Get(kCodexThread)->AppServer, "shared");
  EXPECT_EQ(d->reg->Get("claude-session")->AppServer, "");
  // The thread is remembered as shared although no session is registered for it.
  EXPECT_FALSE(d->reg->Get("later-thread"));
  EXPECT_TRUE(d->codexThreadShared("later-thread"));
  EXPECT_FALSE(d->codexThreadShared("never-seen"));
  EXPECT_TRUE(waitLine("codex: session 019b2f4e is thread " + std::string(kCodexThread) +
                       " on the shared app-server (it was recorded as -)"));
}

TEST_F(CodexEvents, CompletedTurnsGoToTheTurnRoad) {
  auto thread = std::make_shared<appserver::Thread>();
  thread->ID = kCodexThread;
  d->onCodexEvent(turnCompleted("completed", thread));
  EXPECT_TRUE(waitLine("codex 019b2f4e: turn ended, but its rollout is not known yet, so it is not briefed"));

  // A copy, so the parent and path set here do not reach `thread`, which later events use again.
  auto sub = std::make_shared<appserver::Thread>(*thread);
  sub->ParentThreadID = "parent";
  sub->Path = "/nonexistent/rollout.jsonl";
  d->onCodexEvent(turnCompleted("completed", sub));
  d->onCodexEvent(turnCompleted("failed", thread, R"({"message":"stream disconnected"})"));
  EXPECT_TRUE(waitLine("codex 019b2f4e: turn failed: stream disconnected"));

  // A first turn can end before the client has resumed its thread: the
  // rollout named soon after still takes it to the turn road.
  d->onCodexEvent(itemCompleted("agentMessage", "First."));
  d->onCodexEvent(itemCompleted("agentMessage", "Second."));
  d->onCodexEvent(turnCompleted("completed", thread));
  // Gives the task for the turn's end time to start while the rollout is still unknown; the path
  // is set only after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  d->reg->Update(kCodexThread, [&](registry::Session& s) {
    s.Harness = "codex";
    // The test creates no such file, so the wait for an answer runs out, and its log line shows
    // the turn got that far.
    s.TranscriptPath = base::Join(sandbox.state(), "rollout-none.jsonl");
  });
  EXPECT_TRUE(waitLine("turn/completed for 019b2f4e: waited 10s and the transcript never yielded an answer"));
  for (const auto& l : Log()) EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr("subagent")));
}

}  // namespace
}  // namespace pellora::daemon
