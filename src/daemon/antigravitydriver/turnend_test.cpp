// The Antigravity side of the daemon: turn ends from the Stop hook and the
// API's run status, feed marks, the observer's log lines, adoption and
// subagents' conversations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "antigravity/lsapi/service.h"
#include "base/process.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "daemon/agentlink/link_testing.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/daemon.h"
#include "proc/proc.h"
#include "tailer/tailer.h"

namespace pellora::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Feeds the daemon's Antigravity handlers hand-built hook requests, API events and transcript
// lines, then checks the log, the feed marks and the registry. The fixture registers one session,
// kConv, with a real transcript file; step() appends to that file, while stop() and status() build
// the two kinds of turn-end signal. A turn is known by the index of its user step, so a test that
// wants a new turn appends one and syncs the tailer, if there is one, before the next stop. The
// tests declared without the fixture need no daemon and check plain functions on screen text and
// steps.
constexpr const char* kConv = "5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5";
constexpr const char* kChild = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class AgyTest : public linktest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    brain = cfg->AntigravityRoot + "/.gemini/antigravity-cli/brain";
    transcript = transcriptOf(kConv);
    Add(kConv, [&](registry::Session& s) {
      s.Harness = "antigravity";
      s.TranscriptPath = transcript;
    });
    // Every test starts with one user step, number 0, and no answer after it, so the session's
    // last turn counts as unfinished.
    step(0, "USER_INPUT", R"("content":"<USER_REQUEST>fix it</USER_REQUEST>")");
  }
  std::string transcriptOf(const std::string& id) {
    return brain + "/" + id + "/.system_generated/logs/transcript_full.jsonl";
  }
  // `more` is pasted in as raw JSON, so it must be one or more complete members without a leading
  // comma. An empty path means the session's own transcript.
  void step(int index, const std::string& type, const std::string& more, const std::string& path = "") {
    const std::string file = path.empty() ? transcript : path;
    // An ofstream does not create missing folders, so they are made first; doing it again for
    // later steps is harmless.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the line is in the
    // file before the daemon is asked to read it.
    std::ofstream(file, std::ios::app) << R"({"step_index":)" << index << R"(,"type":")" << type
                                       << R"(","created_at":")" << base::Time::Now().UTC().FormatRFC3339Nano()
                                       << "\"," << more << "}\n";
  }
  protocol::StopRequest stop(std::string reason, std::string error = "") {
    protocol::StopRequest req;
    req.session_id = kConv;
    req.transcript_path = transcript;
    req.harness = "antigravity";
    req.termination_reason = std::move(reason);
    req.turn_error = std::move(error);
    return req;
  }
  // Counts lines, not occurrences: a line that holds the text twice still adds one.
  int count(const std::string& text) {
    int n = 0;
    for (const auto& line : Log()) n += line.find(text) != std::string::npos;
    return n;
  }
  // For lines logged by background work. It returns as soon as the line is there, so only a
  // failing test takes the full 20 s.
  bool waitLogged(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (Logged(text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The default time is evaluated at each call, so successive events carry their own times.
  lsapi::Event status(const std::string& value, bool replayed = false, base::Time at = base::Time::Now()) {
    lsapi::Event e;
    e.Kind = lsapi::kStatus;
    e.ConversationID = kConv;
    e.Status = value;
    e.Replayed = replayed;
    e.At = at;
    return e;
  }
  std::string brain, transcript;
};

TEST_F(AgyTest, CancelledTurnIsCutOffOnce) {
  d->agyStopHook(stop("USER_CANCELED"));
  EXPECT_EQ(count("antigravity 5f0c1e2d-3b4: turn cancelled (stop hook), not briefed"), 1);
  auto marks = d->agyMarks(kConv);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].kind, "user_text");
  EXPECT_EQ(marks[0].body, "[Request interrupted by user]");
  // The key joins the conversation, the index of the turn's user step (0, from SetUp) and the
  // outcome, which is how a repeated stop can be matched to the same turn.
  EXPECT_EQ(marks[0].key, std::string(kConv) + ":0:cut-off:interrupted");
  // A second stop for the same turn must add neither a log line nor a mark.
  d->agyStopHook(stop("USER_CANCELED"));
  EXPECT_EQ(count("turn cancelled"), 1);
  EXPECT_EQ(d->agyMarks(kConv).size(), 1u);
  EXPECT_TRUE(d->agyMarks("someone else").empty());
}

TEST_F(AgyTest, TurnsWithoutAnAnswerAreSettledAsFailed) {
  // The wait is set up so that the stop below can be seen to clear it, even though that stop
  // leaves no mark.
  Add(kConv, [](registry::Session& s) { s.Waiting = protocol::Waiting{"permission", "Bash", base::Time::Now()}; });
  d->agyStopHook(stop(""));  // no reason: settled with no mark and no line
  EXPECT_TRUE(d->agyMarks(kConv).empty());
  EXPECT_FALSE(Logged("ended without an answer"));
  EXPECT_EQ(WaitOf(kConv).kind, "");
  d->agyStopHook(stop("ABC_DEF"));  // the same turn: settled as failed already
  EXPECT_TRUE(d->agyMarks(kConv).empty());

  // A user step with a new index opens a new turn; without it the next stop would again fall on
  // the turn settled above.
  step(1, "USER_INPUT", R"("content":"<USER_REQUEST>again</USER_REQUEST>")");
  if (d->tail) d->tail->Sync(transcript);
  d->agyStopHook(stop("ABC_DEF"));
  // With no error text the reason is put into words, ABC_DEF becoming "abc def", while the log
  // line also keeps the raw reason.
  EXPECT_TRUE(Logged("antigravity 5f0c1e2d-3b4: stop hook for a turn that ended without an answer: ABC_DEF, "
                     "The turn ended without an answer (abc def)."));
  auto marks = d->agyMarks(kConv);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].kind, "notice");
  EXPECT_EQ(marks[0].tool, "error");
  EXPECT_TRUE(marks[0].is_error);
  EXPECT_EQ(marks[0].key, std::string(kConv) + ":1:failed:error");
  EXPECT_EQ(marks[0].body, "The turn ended without an answer (abc def).");

  // A new turn: the error text, trimmed.
  step(2, "USER_INPUT", R"("content":"<USER_REQUEST>once more</USER_REQUEST>")");
  if (d->tail) d->tail->Sync(transcript);
  // When both are given, the error text wins over the reason, and the newline and spaces around it
  // must not reach the mark.
  d->agyStopHook(stop("MODEL_ERROR", "\n  quota exhausted \n"));
  marks = d->agyMarks(kConv);
  // Marks are kept oldest first, so the one from step 1 is still at the front and the new one
  // follows it.
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].body, "quota exhausted");
  EXPECT_EQ(marks[1].key, std::string(kConv) + ":2:failed:error");
}

TEST_F(AgyTest, MarksKeepTheLastFifty) {
  // Step 0 comes from SetUp, so the loop starts at 1. Each round is a new turn that fails, which
  // makes 60 marks in all.
  for (int i = 1; i <= 60; ++i) {
    step(i, "USER_INPUT", R"("content":"<USER_REQUEST>p</USER_REQUEST>")");
    if (d->tail) d->tail->Sync(transcript);
    d->agyStopHook(stop("X_Y"));
  }
  auto marks = d->agyMarks(kConv);
  ASSERT_EQ(marks.size(), 50u);
  // With 60 marks and room for 50, those of steps 1 to 10 are dropped from the front, which leaves
  // 11 as the oldest.
  EXPECT_EQ(marks.front().key, std::string(kConv) + ":11:failed:error");
  EXPECT_EQ(marks.back().key, std::string(kConv) + ":60:failed:error");
}

// The run status of the API: RUNNING, CANCELING, IDLE is a cancelled turn;
// a replayed IDLE with the turn unfinished is settled; a live IDLE without
// RUNNING ends nothing.
TEST_F(AgyTest, RunStatusEndsTurns) {
  d->onAntigravityFeed(status(lsapi::kIdle));
  // Background work is drained first; otherwise the missing line could just mean that it had not
  // been logged yet.
  d->background->Wait();
  EXPECT_FALSE(Logged("antigravity 5f0c1e2d-3b4: idle"));

  d->onAntigravityFeed(status(lsapi::kIdle, true));
  ASSERT_TRUE(waitLogged("antigravity 5f0c1e2d-3b4: idle with its last turn unfinished, so it ended without an "
                         "answer while nobody was following"));

  d->onAntigravityFeed(status(lsapi::kRunning));
  d->onAntigravityFeed(status(lsapi::kCanceling));
  d->onAntigravityFeed(status(lsapi::kIdle));
  // The outcome reads as it does for the stop hook; only the source in brackets differs.
  ASSERT_TRUE(waitLogged("antigravity 5f0c1e2d-3b4: turn cancelled (local API), not briefed"));

  // Another harness's session with that id: nothing.
  Add(kConv, [](registry::Session& s) { s.Harness = "claude"; });
  // The cancel line logged above would otherwise match the check at the end of this test.
  ForgetLog();
  d->onAntigravityFeed(status(lsapi::kRunning));
  d->onAntigravityFeed(status(lsapi::kCanceling));
  d->onAntigravityFeed(status(lsapi::kIdle));
  d->background->Wait();
  EXPECT_FALSE(Logged("turn cancelled"));
}

TEST_F(AgyTest, ObserverLogLines) {
  lsapi::Step permission;
  permission.Type = "CORTEX_STEP_TYPE_RUN_COMMAND";
  permission.RequestedInteraction.emplace();
  permission.RequestedInteraction->Permission.emplace();
  // Fifty characters are more than the line shows: the expected text below has 39 of them and an
  // ellipsis, 40 in all.
  permission.RequestedInteraction->Permission->resource.target = std::string(50, 'x');
  lsapi::Step said;
  said.Type = "CORTEX_STEP_TYPE_PLANNER_RESPONSE";
  said.PlannerResponse.emplace();
  said.PlannerResponse->response = "All \"done\".";
  // Copied from the spoken step, so the empty response is the one difference that makes its line
  // disappear.
  lsapi::Step silent = said;
  silent.PlannerResponse->response = "";
  lsapi::Step other;
  other.Type = "CORTEX_STEP_TYPE_VIEW_FILE";
  // The conversation is one this test does not register, so the lines cannot depend on a registry
  // entry. The step is copied into the event, and a null step leaves the event without one.
  auto ev = [](const char* kind, const lsapi::Step* step, bool replayed = false) {
    lsapi::Event e;
    e.Kind = kind;
    e.ConversationID = "c0ffee00-1111-4222-8333-444455556666";
    e.Process.PID = 77;
    e.StepIndex = 4;
    e.Replayed = replayed;
    if (step) e.Step = std::make_shared<const lsapi::Step>(*step);
    return e;
  };
  // Each case pairs an event with its whole line. A waiting step that requests no interaction
  // reads as waiting on an answer, and quotes in a reply come out escaped. Being replayed adds
  // "(caught up)" to a wait, but not to the line about a process that appeared.
  struct Case {
    lsapi::Event e;
    std::string line;  // empty: no line
  } cases[] = {
      {ev(lsapi::kWaiting, &permission), "antigravity c0ffee00-111: waiting on approval to run " + std::string(39, 'x') + "…"},
      {ev(lsapi::kWaiting, &said, true), "antigravity c0ffee00-111: waiting on an answer (caught up)"},
      {ev(lsapi::kStepStarted, nullptr), "antigravity c0ffee00-111: step 4 began"},
      {ev(lsapi::kStepStarted, &other), "antigravity c0ffee00-111: step 4 a tool call"},
      {ev(lsapi::kStepFinished, &said), "antigravity c0ffee00-111: said \"All \\\"done\\\".\""},
      {ev(lsapi::kStepFinished, &permission), "antigravity c0ffee00-111: ran a command"},
      {ev(lsapi::kStepFinished, &silent), ""},
      {ev(lsapi::kStepFinished, nullptr), ""},
      {ev(lsapi::kProcessAppeared, nullptr, true),
       "antigravity: agy pid 77 appeared, no token yet; its sessions fall back until the agent runs a command"},
      {ev(lsapi::kProcessGone, nullptr), "antigravity: agy pid 77 gone"},
      {ev(lsapi::kWaitingResolved, nullptr), "antigravity c0ffee00-111: a waiting step was answered"},
  };
  for (const Case& c : cases) {
    ForgetLog();
    d->onAntigravityEvent(c.e);
    if (c.line.empty()) {
      // Demands an empty log rather than the absence of one text, so a line in some other wording
      // fails too.
      EXPECT_THAT(Log(), ::testing::IsEmpty()) << c.e.Kind;
    } else {
      EXPECT_THAT(Log(), ::testing::Contains(c.line)) << c.e.Kind;
    }
  }
  // Built apart from the table because the helper has no argument for the status.
  lsapi::Event idle = ev(lsapi::kStatus, nullptr, true);
  idle.Status = lsapi::kIdle;
  ForgetLog();
  d->onAntigravityEvent(idle);
  EXPECT_THAT(Log(), ::testing::Contains("antigravity c0ffee00-111: CASCADE_RUN_STATUS_IDLE (caught up)"));
  EXPECT_EQ(d->AntigravityAPI(), nullptr);  // not started in this daemon
}

// A stand-in for agy: a sleeping process named agy in a zellij pane.
struct agyProcess {
  // The copy matters because the process is recognised as agy by the program it runs. It sleeps
  // 600 s, longer than the test should need, and the destructor ends it.
  explicit agyProcess(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file("/bin/sleep", dir + "/agy", std::filesystem::copy_options::overwrite_existing);
    base::StartOptions o;
    o.args = {dir + "/agy", "600"};
    // The daemon is expected to find the pane through these two variables: "work" and "3" come
    // back below as MuxSession and MuxPane.
    o.env = std::vector<std::string>{"ZELLIJ_SESSION_NAME=work", "ZELLIJ_PANE_ID=3"};
    auto started = base::Start(o);
    // An ASSERT cannot be used in a constructor, so a failed start is recorded here and leaves
    // child empty, with pid() giving 0.
    EXPECT_TRUE(started) << started.error().Message();
    if (started) child.emplace(std::move(*started));
    // Until it has started its program, its name and environment are ours.
    auto until = std::chrono::steady_clock::now() + 20s;
    // Both conditions are needed, the name for recognising the process and the environment for
    // finding its pane. Without a child the loop ends at once.
    while (child && std::chrono::steady_clock::now() < until &&
           (!proc::IsAgy(pid()) || proc::Environ(pid(), {"ZELLIJ_PANE_ID"}).empty())) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~agyProcess() {
    if (child) child->Kill();
  }
  std::int64_t pid() const { return child ? child->Pid() : 0; }
  std::optional<base::Child> child;
};

TEST_F(AgyTest, ConversationsAreBoundToTheAgyServingThem) {
  agyProcess agy(cfg->StateDir + "/bin");
  Add(kConv, [](registry::Session& s) { s.Waiting = protocol::Waiting{"permission", "Bash", base::Time::Now()}; });
  Add("claude-one", [](registry::Session& s) { s.Harness = "claude"; });
  lsapi::Event appeared;
  appeared.Kind = lsapi::kProcessAppeared;
  appeared.Process.PID = agy.pid();
  // One session of another harness, the session under test, and an id the registry does not know:
  // only the middle one may be bound.
  appeared.Process.Conversations = {"claude-one", kConv, "unknown"};
  d->onAntigravitySession(appeared);
  // "was 0" is the session's process id before the event, as no process had been bound to it yet.
  const std::string line = "session 5f0c1e2d resumed (antigravity web) in agy process " + std::to_string(agy.pid()) +
                           ", was 0, work pane 3";
  EXPECT_THAT(Log(), ::testing::Contains(line));
  auto s = d->reg->Get(kConv);
  EXPECT_EQ(s->ClaudePID, agy.pid());
  EXPECT_EQ(s->MuxSession, "work");
  EXPECT_EQ(s->MuxPane, "3");
  EXPECT_FALSE(s->ResumedAt.IsZero());
  // The permission wait set above belongs to the time before the resume and is cleared with it.
  EXPECT_EQ(s->Waiting.kind, "");
  EXPECT_EQ(d->reg->Get("claude-one")->ClaudePID, 0);
  // An unknown conversation must not create a registry entry.
  EXPECT_FALSE(d->reg->Get("unknown"));

  // The same process reports again, and since the session is already bound to it, no second resume
  // may be logged.
  appeared.Kind = lsapi::kProcessReady;
  ForgetLog();
  d->onAntigravitySession(appeared);
  EXPECT_FALSE(Logged("resumed"));

  // Not an agy process: nothing.
  lsapi::Event other;
  other.Kind = lsapi::kConversation;
  other.ConversationID = kConv;
  // The test's own process is alive but is not agy, so it must not replace the binding made above.
  other.Process.PID = static_cast<std::int64_t>(::getpid());
  d->onAntigravitySession(other);
  EXPECT_EQ(d->reg->Get(kConv)->ClaudePID, agy.pid());
}

TEST_F(AgyTest, SubagentConversationsAreNoSessions) {
  // The record lies in the parent's folder and is named after the child, which ties the two
  // conversations together.
  const std::string record = brain + "/" + kConv + "/.system_generated/subagents/" + kChild + ".json";
  std::filesystem::create_directories(std::filesystem::path(record).parent_path());
  std::ofstream(record) << R"({"conversationId":")" << kChild << R"(","spawnStepIndex":2,"subagentDescriptor":{"typeName":"code_reader"}})";
  const std::string child = transcriptOf(kChild);
  step(0, "USER_INPUT", R"("content":"read y")", child);
  EXPECT_TRUE(d->agySubagentTranscript(child));
  EXPECT_FALSE(d->agySubagentTranscript(transcript));
  EXPECT_FALSE(d->agySubagentTranscript(""));
  // The child is listed as if it were an ordinary session, with a process id that forgetting it
  // should reset.
  Add(kChild, [&](registry::Session& s) {
    s.Harness = "antigravity";
    s.TranscriptPath = child;
    s.ClaudePID = 4242;
  });
  // Same transcript, but with a host set: a session on another machine has to be left as it is.
  Add("remote-child", [&](registry::Session& s) {
    s.Harness = "antigravity";
    s.TranscriptPath = child;
    s.ClaudePID = 99;
    s.Host = "mini";
  });
  d->forgetAgySubagentSessions();
  EXPECT_THAT(Log(), ::testing::Contains("session 0a1b2c3d is an Antigravity subagent's conversation, not a session; no longer listed"));
  // Forgetting sets the process id to 0 and keeps the entry, so Get still finds it.
  EXPECT_EQ(d->reg->Get(kChild)->ClaudePID, 0);
  EXPECT_EQ(d->reg->Get("remote-child")->ClaudePID, 99);
  ForgetLog();
  // A second pass finds nothing left to forget and must stay silent, or the line would come back
  // with each pass.
  d->forgetAgySubagentSessions();
  EXPECT_FALSE(Logged("no longer listed"));

  // The link is checked both ways, from child to parent and from parent to children; a
  // conversation that is no subagent's gives an empty string.
  EXPECT_EQ(d->agySessionOfSubagent(kChild), kConv);
  EXPECT_EQ(d->agySessionOfSubagent(kConv), "");
  EXPECT_THAT(d->agySubagentConversations(*d->reg->Get(kConv)), ::testing::ElementsAre(kChild));
  EXPECT_TRUE(d->agySubagentConversations(*d->reg->Get("remote-child")).empty());
  EXPECT_EQ(d->agyStepConversation(kConv, "t1"), kConv);  // no API service
}

TEST(AgySubagentPromptTest, ReadOffTheScreen) {
  // An empty kind means that no prompt may be found. In the third screen a plain line separates
  // two boxes and the later one counts. The fourth has no approve key, and in the fifth a line
  // outside the box parts the heading from the key, so neither is a prompt.
  struct Case {
    std::string screen;
    std::optional<std::string> kind, title, detail;
  } cases[] = {
      {"  ┃ Researcher needs approval for Bash\n  ┃ ────────\n  ┃ ● Bash(npm test)\n  ┃ ctrl+k approve · esc deny\n",
       "command", "Researcher needs approval for Bash", "npm test"},
      {"┃ Researcher needs approval for view_file\n┃ ─────\n┃   the notes file  \n┃ ctrl+k approve\n", "other",
       "Researcher needs approval for view_file", "the notes file"},
      {"┃ A needs approval for Bash ctrl+k approve\nplain\n┃ B needs approval for Read\n┃ ● Read(/x)\n┃ ctrl+k approve\n",
       "other", "B needs approval for Read", "/x"},
      {"┃ A needs approval for Bash\n┃ nothing to approve with\n", std::nullopt, std::nullopt, std::nullopt},
      {"┃ A needs approval for Bash\nbetween\n┃ ctrl+k approve\n", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = parseAgySubagentPrompt(c.screen);
    // Presence is settled before anything is dereferenced; the screens without a prompt stop at
    // the next line.
    ASSERT_EQ(p.has_value(), c.kind.has_value()) << c.screen;
    if (!p) continue;
    EXPECT_EQ(p->Kind, *c.kind);
    EXPECT_EQ(p->Title, *c.title);
    EXPECT_EQ(p->Ask, "Approve in the terminal with ctrl+k");
    // Exactly one detail: the ruled line and the key hints must not slip in, and "● Bash(npm
    // test)" is reduced to "npm test".
    EXPECT_THAT(p->Details, ::testing::ElementsAre(*c.detail));
  }
}

TEST(AgyWordsTest, ReasonsAndWaits) {
  EXPECT_EQ(reasonWords("ABC_DEF"), "abc def");
  EXPECT_EQ(waitingOn(nullptr), "an answer");
  lsapi::Step s;
  s.RequestedInteraction.emplace();
  s.RequestedInteraction->Permission.emplace();
  // A description alone gives "approval: " and the text, unlike the command case in the log test,
  // which reads "approval to run".
  s.RequestedInteraction->Permission->actionDescription = "delete the cache";
  EXPECT_EQ(waitingOn(&s), "approval: delete the cache");
}

}  // namespace
}  // namespace pellora::daemon
