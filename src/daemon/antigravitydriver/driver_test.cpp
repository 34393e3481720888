// The Antigravity driver against a stand-in for agy's language server (on
// 127.0.0.1, followed by a real lsapi::Service) and a stand-in for agy's
// pane: waits and their answers, interrupts, and replies by API and typed,
// held, recovered after a restart and given up.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/pace_testing.h"
#include "antigravity/lsapi/lsapi_testing.h"
#include "antigravity/lsapi/service.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "convo/entry.h"
#include "daemon/agentlink/link_testing.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/antigravitydriver/driver.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/panes/panelfeed.h"
#include "daemon/replies/drivers.h"
#include "daemon/replies/replies.h"
#include "json/parse.h"
#include "json/record.h"
#include "mux/mux.h"
#include "proc/proc.h"

namespace pellora::daemon {
// Named, so that the unity build can put it beside the other tests.
namespace agydrivertest {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using lsapi::testing::reply;
using lsapi::testing::stubRequest;
using lsapi::testing::stubServer;

// The conversation behind the registered session. Log lines checked below show its first eight
// characters, "5f0c1e2d".
constexpr const char* kConv = "5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5";
// A subagent's conversation. It is not registered as a session; its steps show up on the root's.
constexpr const char* kChild = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Scaled up for sanitizer builds. A wait ends as soon as its condition holds, so a generous limit
// costs time only when a test fails.
constexpr auto kPatience = 20s * base::kSanitizerPace;

// Polls every 10 ms and returns whether the condition came true in time. The test after the loop
// counts a condition that became true during the last sleep.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// agy's language server as the daemon calls it: one conversation whose
// summary status the test sets, a state stream the test writes, and an
// error the test may give the answers.
class fakeLanguageServer {
 public:
  // The handler runs on the stub's threads and uses the members declared before it, which are
  // already built when the stub starts.
  fakeLanguageServer() : stub([this](const stubRequest& r, int fd) { serve(r, fd); }) {}
  ~fakeLanguageServer() { cv.notify_all(); }

  // Queues one update for the conversation's stream. An update sent before the stream opens waits
  // in the script and goes out once it does.
  void send(std::string update, const std::string& conversation = kConv) {
    {
      std::lock_guard lock(mu);
      scripts[conversation].push_back(std::move(update));
    }
    cv.notify_all();
  }
  // Leaving out the error clears an earlier one, so set(status) also makes answers succeed again.
  void set(std::string status, std::string error = "") {
    std::lock_guard lock(mu);
    summaryStatus = std::move(status);
    answerError = std::move(error);
  }
  // The bodies of the calls of one method, in order.
  std::vector<std::string> bodies(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : stub.requests()) {
      // Compares the last path segment, slash included, so a method whose name merely ends the
      // same way is not counted.
      if (r.path.ends_with("/" + method)) out.push_back(r.body);
    }
    return out;
  }

  // Guards the scripts and the four strings below, which the tests write while the stub's threads
  // read them.
  std::mutex mu;
  std::condition_variable cv;
  // References into a std::map survive later insertions. The stream handler depends on that, as it
  // keeps one to its script while the lock is released.
  std::map<std::string, std::deque<std::string>> scripts;  // by conversation
  std::string summaryStatus = lsapi::kIdle;
  std::string answerError;
  std::string annotations;  // the conversation's annotations object, when it has one
  std::string commands;     // the answer to GetSlashCommands; none: the method is unknown
  stubServer stub;  // last: its threads end before the rest goes

 private:
  void serve(const stubRequest& r, int fd) {
    // Takes what follows the last slash. A path without one is used whole, because npos + 1 wraps
    // to 0.
    const std::string method = r.path.substr(r.path.rfind('/') + 1);
    if (method == "GetAllCascadeTrajectories") {
      std::lock_guard lock(mu);
      // Put together as text, with the annotations pasted in unquoted, so that string has to be a
      // valid JSON object itself.
      return reply(fd, 200, std::string(R"({"trajectorySummaries":{")") + kConv + R"(":{"status":")" + summaryStatus +
                                R"(","lastUserInputStepIndex":4,"trajectoryId":"t-1")" +
                                (annotations.empty() ? "" : R"(,"annotations":)" + annotations) + "}}}");
    }
    if (method == "GetSlashCommands") {
      std::lock_guard lock(mu);
      // With no commands set this falls through to the 404 at the end, which is how a server
      // without the call answers.
      if (!commands.empty()) return reply(fd, 200, commands);
    }
    if (method == "UpdateConversationAnnotations") return reply(fd, 200, "{}");
    if (method == "HandleCascadeUserInteraction") {
      std::lock_guard lock(mu);
      // The error applies to each answer until set() clears it, and its text is what the daemon
      // gets to interpret.
      if (!answerError.empty()) {
        return reply(fd, 400, R"({"code":"failed_precondition","message":")" + answerError + "\"}");
      }
      return reply(fd, 200, "{}");
    }
    if (method == "CancelCascadeInvocation") {
      {
        std::lock_guard lock(mu);
        // Stopping the turn makes the summary idle, so a second interrupt finds nothing running.
        summaryStatus = lsapi::kIdle;
      }
      return reply(fd, 200, "{}");
    }
    if (method == "SendUserCascadeMessage") return reply(fd, 200, "{}");
    // From here on the request is the state stream; other unknown methods were answered as
    // unimplemented.
    if (method != "StreamAgentStateUpdates") return reply(fd, 404, R"({"code":"unimplemented","message":"no"})");
    lsapi::testing::streamHead(fd);
    // The request body names the conversation it follows. Anything without the subagent's id gets
    // the root's script.
    const std::string conversation = r.body.find(kChild) != std::string::npos ? kChild : kConv;
    std::unique_lock lock(mu);
    std::deque<std::string>& script = scripts[conversation];
    while (!stub.stopping()) {
      // The wait is bounded so that the loop looks at stopping() at least every 50 ms, even when
      // no update comes.
      cv.wait_for(lock, 50ms, [&] { return !script.empty(); });
      while (!script.empty()) {
        std::string next = std::move(script.front());
        // An update goes out once. A stream opened again for the same conversation receives what
        // is still queued, not a replay.
        script.pop_front();
        // Released for the network write, so that a slow reader does not block a test that is
        // queueing its next update.
        lock.unlock();
        lsapi::testing::sendAll(fd, lsapi::testing::updateMessage(next));
        lock.lock();
      }
    }
  }
};

// The process table: one agy process, with or without its token known.
class oneAgy final : public lsapi::ProcessSource {
 public:
  // The port is that of the fake server, and the conversations are what the harvest reports
  // together with the token.
  oneAgy(int port, bool token, std::vector<std::string> conversations)
      : port(port), token(token), conversations(std::move(conversations)) {}
  bool Available() override { return true; }
  std::vector<lsapi::Process> Scan() override {
    lsapi::Process p;
    // The same PID the fixture gives its session, which is how the process and the registered
    // session belong together.
    p.PID = 4242;
    p.StartTime = 1;
    p.Port = port;
    return {p};
  }
  std::optional<lsapi::Harvest> Harvest(const lsapi::Process&) override {
    // No harvest means no token: the process is listed, but its conversations cannot be followed.
    if (!token) return std::nullopt;
    return lsapi::Harvest{"tok-1", conversations};
  }
  int port;
  bool token;
  std::vector<std::string> conversations;
};

// agy's pane: its input box, a turn that may be running, typed text, the
// keys pressed. Enter sends the input (queued while working); Escape ends
// the turn.
class agyPane final : public mux::Multiplexer, public mux::Typist {
 public:
  // The interface's methods are const, so the state they change is mutable and guarded by mu.
  base::Result<bool> Ensure(const base::Context&) const override { return false; }
  base::Status Keys(const base::Context&, const std::string&, const std::string&,
                    const std::vector<std::string>& keys) const override {
    std::lock_guard lock(mu);
    for (const auto& k : keys) {
      pressed.push_back(k);
      if (k == "Enter") {
        // Enter on an empty prompt enters nothing, though the key is still recorded in pressed.
        if (!input.empty()) entered.push_back(input);
        if (working) queued = true;
        input.clear();
      } else if (k == "Esc") {
        working = false;
      } else if (k == "Backspace" && !input.empty()) {
        // Removes one whole UTF-8 character, not one byte, as a terminal does for a single
        // Backspace.
        input.resize(input.size() - base::DecodeLastRune(input).size);
      }
    }
    return {};
  }
  std::string Name() const override { return "zellij"; }
  base::Result<mux::Opened> Open(const base::Context&, const mux::OpenRequest&) const override {
    return mux::Opened{};
  }
  base::Status Save(const base::Context&) const override { return {}; }
  base::Result<std::string> Screen(const base::Context&, const std::string&, const std::string&) const override {
    std::lock_guard lock(mu);
    if (unreadable) return base::Fail("pane gone");
    // A text set in plain replaces the drawn screen here, but not in StyledScreen, which draws the
    // input box in either case.
    return plain.empty() ? render() : plain;
  }
  std::string Session() const override { return "main"; }
  base::Result<std::vector<mux::Tab>> Tabs(const base::Context&) const override { return std::vector<mux::Tab>{}; }
  base::Status Title(const base::Context&, const std::string&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Result<bool> HasPane(const base::Context&, const std::string& session, const std::string& pane) const override {
    // Only pane 3 of session "main" exists, matching what usePane() registers.
    return session == "main" && pane == "3";
  }
  base::Result<std::string> StyledScreen(const base::Context&, const std::string&, const std::string&) const override {
    std::lock_guard lock(mu);
    return render();
  }
  base::Status Type(const base::Context&, const std::string&, const std::string&, const std::string& text) const override {
    std::lock_guard lock(mu);
    typed.push_back(text);
    std::string words = text;
    // typed keeps the text exactly as sent, while the input box gets it without the
    // bracketed-paste markers. Each marker is six bytes: ESC, the bracket, three digits and the
    // tilde.
    if (words.starts_with("\x1b[200~")) words = words.substr(6);
    if (words.ends_with("\x1b[201~")) words.resize(words.size() - 6);
    input += words;
    return {};
  }

  mutable std::mutex mu;
  // What stands at the prompt now; entered collects what Enter sent off. Tests set input directly
  // to put somebody's own words there.
  mutable std::string input;
  mutable bool working = false;
  mutable bool queued = false;
  mutable bool unreadable = false;
  mutable std::string plain;  // the plain screen when set: a prompt agy shows
  mutable std::vector<std::string> typed, pressed, entered;

 private:
  // Draws the screen from the current state. Callers hold mu, since it reads input, working and
  // queued without locking.
  std::string render() const {
    const std::string rule = "────────────────────";
    std::string box = "> ";
    bool first = true;
    // Continuation lines are indented by two, so the input "hello\nworld" is drawn as "> hello"
    // with "  world" beneath it.
    for (const auto& line : base::Split(input, "\n")) {
      box += (first ? "" : "\n  ") + line;
      first = false;
    }
    // The footer is what tells a running turn from an idle prompt on this screen.
    std::string footer = working ? "  esc to cancel" : "  ? for shortcuts";
    if (queued) footer += "\n  ctrl+e edit queued messages";
    return "agy 1.3.6\n\n" + rule + "\n" + box + "\n" + rule + "\n" + footer + "\n";
  }
};

// A daemon with one Antigravity session whose transcript holds a first user message. Each test
// chooses its road: startAPI() for the language server, usePane() for the terminal, or both.
class AgyDriverTest : public linktest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // Follows the directory layout below the configured root, with the conversation's id as a
    // directory name. The subagent tests put their records into the same tree.
    transcript = cfg->AntigravityRoot + "/.gemini/antigravity-cli/brain/" + kConv +
                 "/.system_generated/logs/transcript_full.jsonl";
    std::filesystem::create_directories(std::filesystem::path(transcript).parent_path());
    // Step 0 is a user message, so the transcript has a turn to begin with and no pending tool
    // call.
    std::ofstream(transcript) << R"({"step_index":0,"type":"USER_INPUT","content":"<USER_REQUEST>fix it</USER_REQUEST>"})"
                              << "\n";
    Add(kConv, [&](registry::Session& s) {
      s.Harness = "antigravity";
      s.TranscriptPath = transcript;
      // Equals the PID that oneAgy reports, so events of that process reach this session.
      s.ClaudePID = 4242;
    });
  }
  void TearDown() override {
    // Run is handed this context, so it is cancelled before the join. The join comes before the
    // daemon goes, because the daemon owns the service the thread is running.
    apiCtx.Cancel();
    if (runner.joinable()) runner.join();
  }

  // Starts the API service on the stand-in; with the token known, waits
  // until it follows the conversation.
  void startAPI(bool token, std::vector<std::string> conversations = {kConv}) {
    lsapi::Options o;
    // The same entry point that startAntigravityAPI wires up, so the tests exercise the daemon's
    // real order of steps.
    o.Observer = [this](const lsapi::Event& e) { d->onAntigravityEvent(e); };
    o.Source = std::make_shared<oneAgy>(ls.stub.port(), token, conversations);
    // Short intervals, so that the process and its token are noticed within a few polls of a
    // test's wait.
    o.ScanInterval = 50ms;
    o.HarvestPoll = 20ms;
    auto made = lsapi::Service::New(std::move(o));
    ASSERT_TRUE(made);
    // Taken before the move below, after which the service belongs to the daemon and this pointer
    // is used to run and query it.
    lsapi::Service* service = made->get();
    {
      std::lock_guard lock(d->mu);
      // Installed by hand rather than through startAntigravityAPI, so watchAgyWaits is not started
      // by this function. Tests that need a sync at a given moment call syncAgyWait themselves.
      d->agyAPI = std::move(*made);
    }
    runner = std::jthread([this, service] { service->Run(apiCtx); });
    if (!token) {
      // Without a token there is nothing to follow, so seeing the process at all is the state to
      // wait for.
      ASSERT_TRUE(waitUntil([&] { return !service->Processes().empty(); }));
      return;
    }
    // No run status: the turn-end road that a status starts is not what these tests are about, and it clears waits.
    ls.send(std::string(R"({"conversationId":")") + kConv +
            R"(","trajectoryId":"t-1","executorMetadata":{"cascadeConfig":{"m":1}}})");
    // Waits for the configuration too: a reply sent through the API repeats it, and one sent too
    // early would find none.
    ASSERT_TRUE(waitUntil([&] { return service->Following(kConv) && service->CascadeConfigFor(kConv); }));
  }
  // Replaces the multiplexer and points the session at the one pane the fake knows.
  void usePane() {
    pane = std::make_shared<agyPane>();
    d->mux = pane;
    Add(kConv, [](registry::Session& s) {
      s.MuxSession = "main";
      s.MuxPane = "3";
    });
  }
  // One step of the conversation as the stream carries it.
  void stepUpdate(int index, const std::string& step) {
    // indices and steps are parallel lists. stepUpdate(3, s) sends indices [3] and steps [s], so s
    // becomes step 3 of the conversation.
    ls.send(R"({"mainTrajectoryUpdate":{"stepsUpdate":{"indices":[)" + std::to_string(index) + R"(],"steps":[)" + step +
            "]}}}");
  }
  antigravityDriver& driver() { return static_cast<antigravityDriver&>(d->drivers->of("antigravity")); }
  clientRef app() {
    // The client has no connection behind it, so frames meant for it stay in its send queue until
    // frames() reads them.
    auto c = std::make_shared<hubClient>(nullptr);
    c->device = "phone-1";  // a paired app: it is shown the sessions
    d->hub->add(c);
    return c;
  }
  // Empties the client's queue and returns the frames of one type. Frames of other types are
  // dropped on the way, so a second call sees only what came since.
  static std::vector<json::Value> frames(hubClient& c, const std::string& type) {
    std::vector<json::Value> out;
    while (auto f = c.send.TryReceive()) {
      if (const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json)) {
        if ((*v)->value("type", "") == type) out.push_back(**v);
      }
    }
    return out;
  }

  fakeLanguageServer ls;
  // Cancelled in TearDown to end the service's run. It can be cancelled without any service having
  // been started.
  base::Context apiCtx = base::Context::Background().WithCancel();
  std::jthread runner;
  std::shared_ptr<agyPane> pane;
  std::string transcript;
};

// A command waiting for permission. The suggested pattern "git push" is shorter than the command
// itself, so a test can tell a lasting grant for the pattern from one for the exact command line.
const std::string kGitPush =
    R"({"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_WAITING","metadata":{"toolCall":{"name":"run_command","argumentsJson":"{\"CommandLine\":\"git push origin main\"}"}},)"
    R"("requestedInteraction":{"permission":{"resource":{"action":"command","target":"git push origin main"},"persistSuggestionType":"PERSIST_SUGGESTION_TYPE_SUGGESTED","suggestedPersistPattern":"git push"}}})";

// Follows two permission waits from the stream to the session and back to the server: shown,
// refused for a wrong answer, answered, refused a second time, then replaced by the next step and
// cleared.
TEST_F(AgyDriverTest, WaitingStepsAreShownAndAnsweredThroughTheAPI) {
  // Registered before the API starts, so that the session frame about the wait is in its queue.
  auto seen = app();
  startAPI(true);
  stepUpdate(3, kGitPush);
  // The id is made of the trajectory and the step: "ag:t-1:3" is step 3 of trajectory t-1. An
  // answer is matched against it.
  ASSERT_TRUE(waitUntil([&] { return WaitOf(kConv).prompt && WaitOf(kConv).prompt->request_id == "ag:t-1:3"; }));
  // The log line and the session frame come after the registry change that
  // the wait above saw.
  EXPECT_TRUE(LoggedSoon("waiting: session 5f0c1e2d is waiting on a permission for run_command, from Antigravity step 3, "
                         "answerable from the app"));
  bool framed = false;
  EXPECT_TRUE(waitUntil([&] {
    // Reading the frames removes them, so the result is gathered with |= and a frame seen in an
    // earlier poll is not forgotten.
    for (const auto& f : frames(*seen, "session")) {
      framed |= f.dump().find("\"request_id\":\"ag:t-1:3\"") != std::string::npos;
    }
    return framed;
  }));
  // The same step again changes nothing.
  ForgetLog();
  d->syncAgyWait(kConv);
  EXPECT_FALSE(Logged("waiting: session"));

  protocol::PermissionVerdict v{.session_id = kConv, .request_id = "ag:t-1:3", .behavior = "allow_once"};
  // Refused before anything is sent, which the count of one call below confirms.
  EXPECT_EQ(driver().AnswerPermission(v).error, "That isn't an answer Antigravity takes");
  v.behavior = "allow_session";
  auto ok = driver().AnswerPermission(v);
  EXPECT_TRUE(ok.ok) << ok.error;
  auto sent = ls.bodies("HandleCascadeUserInteraction");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::Parse(sent[0]);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["cascadeId"], kConv);
  EXPECT_EQ((*body)["interaction"]["trajectoryId"], "t-1");
  EXPECT_EQ((*body)["interaction"]["stepIndex"], 3);
  EXPECT_EQ((*body)["interaction"]["permission"]["allow"], true);
  // "allow_session" becomes a grant for the conversation plus a persisted rule. The rule joins the
  // action and the suggested pattern: "command" and "git push" give "command(git push)".
  EXPECT_EQ((*body)["interaction"]["permission"]["scope"], "PERMISSION_SCOPE_CONVERSATION");
  EXPECT_EQ((*body)["interaction"]["permission"]["persistGrants"]["allow"], json::Value::array({"command(git push)"}));
  // The server still reports the step as waiting, so it is the recorded answer that stops a second
  // one from being sent.
  EXPECT_EQ(WaitOf(kConv).prompt->answered, "allow_session");
  EXPECT_EQ(driver().AnswerPermission(v).error, "That prompt has already been answered");
  EXPECT_TRUE(Logged("already answered allow_session from the app"));

  // A second wait follows the first; the server no longer holds it.
  stepUpdate(4, R"({"type":"CORTEX_STEP_TYPE_VIEW_FILE","status":"CORTEX_STEP_STATUS_WAITING","requestedInteraction":{"filePermission":{"absolutePathUri":"file:///etc/hosts","blockReason":"BLOCK_REASON_OUTSIDE_WORKSPACE"}}})");
  // Step 4 was waiting before step 3 finished. Once 3 is done the session moves on to the
  // remaining wait, hence "ag:t-1:4".
  stepUpdate(3, R"({"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_DONE"})");
  ASSERT_TRUE(waitUntil([&] { return WaitOf(kConv).prompt && WaitOf(kConv).prompt->request_id == "ag:t-1:4"; }));
  EXPECT_EQ(WaitOf(kConv).prompt->summary, "/etc/hosts");
  // From now on the server turns each answer down, as it does for a step it no longer holds.
  ls.set(lsapi::kIdle, "step 4 not registered for step");
  v.request_id = "ag:t-1:4";
  v.behavior = "allow_session";
  // The message differs from the one the server's error leads to two lines below, so this refusal
  // was made before asking the server.
  EXPECT_EQ(driver().AnswerPermission(v).error, "That prompt can't be answered that way");
  v.behavior = "deny";
  // The server's "not registered" error is put to the user as a prompt answered elsewhere.
  EXPECT_EQ(driver().AnswerPermission(v).error, "That has already been answered");

  stepUpdate(4, R"({"type":"CORTEX_STEP_TYPE_VIEW_FILE","status":"CORTEX_STEP_STATUS_DONE"})");
  // An empty kind means no wait at all. Finishing the last waiting step clears it, although the
  // app's answer had been refused.
  ASSERT_TRUE(waitUntil([&] { return WaitOf(kConv).kind.empty(); }));
  EXPECT_TRUE(LoggedSoon("Antigravity has nothing waiting"));
}

// A wait of another kind keeps its place, and a question is answered by the text of a choice,
// which goes to agy as the option's id.
TEST_F(AgyDriverTest, QuestionsAreAnsweredAndOtherWaitsLeftAlone) {
  startAPI(true);
  // Set before the question arrives, so the question finds the session's single wait already
  // taken.
  Add(kConv, [](registry::Session& s) { s.Waiting = protocol::Waiting{.kind = "peer_message", .since = base::Time::Now()}; });
  const std::string ask =
      R"({"type":"CORTEX_STEP_TYPE_ASK_QUESTION","status":"CORTEX_STEP_STATUS_WAITING","requestedInteraction":{"askQuestion":{"questions":[{"question":"Which db?","options":[{"id":"o1","text":"sqlite"},{"id":"o2","text":"pg"}]}]}}})";
  stepUpdate(6, ask);
  // Asks the service itself, because the session's own wait is expected to stay as it was and
  // gives no sign that the step came in.
  ASSERT_TRUE(waitUntil([&] { return d->AntigravityAPI()->Waiting(kConv).size() == 1; }));
  d->syncAgyWait(kConv);
  EXPECT_EQ(WaitOf(kConv).kind, "peer_message");  // not replaced
  Add(kConv, [](registry::Session& s) { s.Waiting = protocol::Waiting{}; });
  // With the other wait gone, the same step that was passed over before is now picked up.
  d->syncAgyWait(kConv);
  ASSERT_TRUE(WaitOf(kConv).question);
  EXPECT_EQ(WaitOf(kConv).tool, "ask_question");
  EXPECT_EQ(WaitOf(kConv).question->id, "ag:t-1:6");

  protocol::QuestionAnswer a{.session_id = kConv, .question_id = "ag:t-1:6", .answers = {{"Which db?", {"mongo"}, ""}}};
  // "mongo" is not among the options. The single call counted below shows that this attempt did
  // not reach the server.
  EXPECT_EQ(driver().AnswerQuestion(a).error, "That isn't one of the choices offered");
  a.answers = {{"Which db?", {"pg"}, ""}};
  auto st = driver().AnswerQuestion(a);
  EXPECT_TRUE(st.ok) << st.error;
  ASSERT_EQ(ls.bodies("HandleCascadeUserInteraction").size(), 1u);
  auto body = json::Parse(ls.bodies("HandleCascadeUserInteraction").back());
  ASSERT_TRUE(body);
  const auto& response = (*body)["interaction"]["askQuestion"]["responses"][0];
  EXPECT_EQ(response["question"], "Which db?");
  // The answer names the choice "pg" and agy receives "o2", the id its option was offered under.
  EXPECT_EQ(response["selectedOptionIds"], json::Value::array({"o2"}));
  EXPECT_EQ(driver().AnswerQuestion(a).error, "That question has already been answered");
  EXPECT_TRUE(Logged("already answered from the app"));
}

// A subagent's waiting step is shown on the root session and answered in
// the subagent's conversation, through the root's agy process.
TEST_F(AgyDriverTest, SubagentWaitsBelongToTheRootSession) {
  // The record below the root's directory is what ties the subagent to the root: its file name and
  // its conversationId are the child's id.
  const std::string brain = cfg->AntigravityRoot + "/.gemini/antigravity-cli/brain/";
  const std::string record = brain + kConv + "/.system_generated/subagents/" + kChild + ".json";
  std::filesystem::create_directories(std::filesystem::path(record).parent_path());
  std::ofstream(record) << R"({"conversationId":")" << kChild << R"(","spawnStepIndex":2})";
  // Both conversations are harvested with the token, so the service can follow the child on a
  // stream of its own.
  startAPI(true, {kConv, kChild});
  ls.send(std::string(R"({"conversationId":")") + kChild + R"(","trajectoryId":"t-c"})",
          kChild);
  ASSERT_TRUE(waitUntil([&] { return d->AntigravityAPI()->Following(kChild); }));
  ls.send(R"({"mainTrajectoryUpdate":{"stepsUpdate":{"indices":[2],"steps":[)" + kGitPush + "]}}}", kChild);
  // The wait stands on the root session, while its id carries the child's trajectory: "ag:t-c:2".
  ASSERT_TRUE(waitUntil([&] { return WaitOf(kConv).prompt && WaitOf(kConv).prompt->request_id == "ag:t-c:2"; }));
  EXPECT_EQ(WaitOf(kConv).agent_id, "");
  // The subagent does not become a session of its own in the registry.
  EXPECT_FALSE(d->reg->Get(kChild));
  auto st = driver().AnswerPermission({.session_id = kConv, .request_id = "ag:t-c:2", .behavior = "allow"});
  EXPECT_TRUE(st.ok) << st.error;
  auto body = json::Parse(ls.bodies("HandleCascadeUserInteraction").at(0));
  ASSERT_TRUE(body);
  // The verdict named the root session, yet the call goes to the child's conversation, where the
  // step is waiting.
  EXPECT_EQ((*body)["cascadeId"], kChild);
  // A plain "allow" is compared as a whole object, so neither a scope nor a persisted grant may be
  // added to it.
  EXPECT_EQ((*body)["interaction"]["permission"], json::Value::object({{"allow", true}}));
}

// A subagent's step seen before any update named its trajectory would
// carry the id "ag::2", which the session's own step 2 shares: it is shown
// read-only, answered in the terminal, and no verdict reaches agy for it.
TEST_F(AgyDriverTest, AStepOfATrajectoryNotYetNamedIsShownReadOnly) {
  const std::string brain = cfg->AntigravityRoot + "/.gemini/antigravity-cli/brain/";
  const std::string record = brain + kConv + "/.system_generated/subagents/" + kChild + ".json";
  std::filesystem::create_directories(std::filesystem::path(record).parent_path());
  // The same record as in the test before; the difference lies in the update below, which leaves
  // out the trajectory.
  std::ofstream(record) << R"({"conversationId":")" << kChild << R"(","spawnStepIndex":2})";
  startAPI(true, {kConv, kChild});
  ls.send(std::string(R"({"conversationId":")") + kChild + R"("})", kChild);
  ASSERT_TRUE(waitUntil([&] { return d->AntigravityAPI()->Following(kChild); }));
  ls.send(R"({"mainTrajectoryUpdate":{"stepsUpdate":{"indices":[2],"steps":[)" + kGitPush + "]}}}", kChild);
  // Waits for the prompt as such, since there is no id to look for yet.
  ASSERT_TRUE(waitUntil([&] { return WaitOf(kConv).prompt.has_value(); }));
  EXPECT_EQ(WaitOf(kConv).prompt->request_id, "") << "read-only while the trajectory is unknown";
  // "ag::2" is what an empty trajectory and step 2 would give. Taking it could answer a step of a
  // different conversation.
  EXPECT_FALSE(driver().AnswerPermission({.session_id = kConv, .request_id = "ag::2", .behavior = "allow"}).ok);
  EXPECT_TRUE(ls.bodies("HandleCascadeUserInteraction").empty());
  d->background->Wait();  // the refusal's re-sync
}

TEST_F(AgyDriverTest, InterruptThroughTheAPI) {
  startAPI(true);
  // The daemon learns whether a turn is running from the summary, so the status is set there and
  // not sent on the stream.
  ls.set(lsapi::kRunning);
  auto st = driver().Interrupt(kConv);
  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_TRUE(st.stopped);
  // Compares the full list of bodies: exactly one call, and the background tasks are left running.
  EXPECT_EQ(ls.bodies("CancelCascadeInvocation"),
            (std::vector<std::string>{std::string(R"({"cascadeId":")") + kConv + R"(","killBackgroundTasks":false})"}));
  EXPECT_TRUE(Logged("interrupt: web stopped through the agy API, commands ended: false"));
  // The stop is noted on the session as well as reported to the caller.
  EXPECT_FALSE(d->reg->Get(kConv)->StoppedAt.IsZero());

  auto idle = driver().Interrupt(kConv);
  // The fake went idle when it was cancelled. The second interrupt is refused on that status, and
  // the count below stays at one.
  EXPECT_FALSE(idle.ok);
  EXPECT_EQ(idle.error, "that session isn't working right now");
  EXPECT_EQ(ls.bodies("CancelCascadeInvocation").size(), 1u);
  // A session on another machine is refused because of its host, whatever its status.
  Add(kConv, [](registry::Session& s) { s.Host = "mini"; });
  EXPECT_EQ(driver().Interrupt(kConv).error,
            "web is on mini, and Pellora can only stop Antigravity sessions on this machine");
}

// Without a token Escape goes to the pane; the turn's commands end, not an
// earlier turn's, with the last user step past the first 64 MiB.
TEST_F(AgyDriverTest, InterruptWithEscape) {
  // The process is seen without a token, so the API cannot be used and the pane is the road left.
  startAPI(false);
  usePane();
  {
    std::ofstream out(transcript, std::ios::app);
    // Each line is a little over 1 MiB, so 65 of them put step 5 beyond the first 64 MiB. A search
    // limited to that much would still take step 0 for the turn's start and end the command of
    // step 3 too.
    const std::string filler = R"({"step_index":2,"type":"PLANNER_RESPONSE","content":")" + std::string(1 << 20, 'f') +
                               "\"}\n";
    for (int i = 0; i < 65; ++i) out << filler;
    out << R"({"step_index":5,"type":"USER_INPUT","content":"<USER_REQUEST>again</USER_REQUEST>"})" << "\n";
  }
  // Starts a real process whose environment names the conversation and the step that ran it, which
  // is what assigns a command to a turn.
  auto command = [&](int step) {
    base::StartOptions o;
    o.args = {"/bin/sleep", "30"};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string("ANTIGRAVITY_CONVERSATION_ID=") + kConv,
                                     R"(ANTIGRAVITY_SOURCE_METADATA={"tool":{"stepIndex":)" + std::to_string(step) +
                                         "}}"};
    return base::Start(o);
  };
  auto earlier = command(3);  // a dev server of the first turn
  // The last user message is step 5, so step 6 belongs to the running turn and step 3 to an
  // earlier one.
  auto current = command(6);
  ASSERT_TRUE(earlier && current);
  ASSERT_TRUE(waitUntil([&] {
    // Waits until the child has become sleep; before that it does not yet have the environment it
    // was given.
    return base::ReadFile("/proc/" + std::to_string(current->Pid()) + "/comm").value_or("").starts_with("sleep");
  }));

  pane->working = false;
  // An idle pane is refused before any key is pressed.
  EXPECT_EQ(driver().Interrupt(kConv).error, "that session isn't working right now");
  EXPECT_TRUE(pane->pressed.empty());

  pane->working = true;
  auto st = driver().Interrupt(kConv);
  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_TRUE(st.stopped);
  EXPECT_TRUE(st.ended);
  // One Escape is enough: the fake ends its turn on it, and the prompt is then seen to be back.
  EXPECT_EQ(pane->pressed, (std::vector<std::string>{"Esc"}));
  EXPECT_TRUE(Logged("interrupt: web stopped with Escape in main pane 3 (its agy API is not reachable yet), prompt "
                     "back true, commands ended: true"));
  auto ended = current->Wait();
  ASSERT_TRUE(ended);
  // Shows that the command was ended by a signal from the interrupt and did not run out its 30
  // seconds.
  EXPECT_EQ(ended->signal, SIGTERM);
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  EXPECT_EQ(::kill(earlier->Pid(), 0), 0);  // spared
}

TEST_F(AgyDriverTest, RepliesThroughTheAPI) {
  startAPI(true);
  // The eight-byte PNG signature and four filler characters: enough for the picture's type to be
  // recognised, as the mimeType below shows.
  const std::string png = "\x89PNG\r\n\x1a\n0000";
  replyHandOver h;
  h.road = "from a client";
  h.began = base::SteadyNow();
  h.replyID = "app-1";
  h.addressed = kConv;
  h.target = kConv;
  h.text = "ship it";
  h.images = {std::vector<std::uint8_t>(png.begin(), png.end())};
  // The hand-over waits for the arrival, so agy's side has to be played from another thread while
  // it does.
  std::thread confirm([&] {
    if (!waitUntil([&] { return !ls.bodies("SendUserCascadeMessage").empty(); })) return;
    auto body = json::Parse(ls.bodies("SendUserCascadeMessage")[0]);
    // The tag is made during the hand-over, so it is read from the request and repeated on the
    // user step as agy would.
    const std::string tag = (*body)["tags"][0].get<std::string>();
    // One picture comes back for the one that was sent, so the arrival counts as complete.
    stepUpdate(9, R"({"type":"CORTEX_STEP_TYPE_USER_INPUT","status":"CORTEX_STEP_STATUS_DONE","userInput":{"items":[{"text":"ship it"}],"tags":[")" +
                      tag + R"("],"media":[{"mimeType":"image/png"}]}})");
  });
  auto outcome = d->handOverReply(h, driver(), {});
  // Joined before the bodies are read again and before h and the other captured locals go.
  confirm.join();
  EXPECT_EQ(outcome.state, protocol::ReplyState::kDelivered) << outcome.detail;
  auto body = json::Parse(ls.bodies("SendUserCascadeMessage").at(0));
  ASSERT_TRUE(body);
  EXPECT_TRUE((*body)["tags"][0].get<std::string>().starts_with("pellora:"));
  EXPECT_EQ((*body)["deliveryStrategy"], "MESSAGE_DELIVERY_STRATEGY_NEXT_INVOCATION");
  EXPECT_EQ((*body)["media"][0]["mimeType"], "image/png");
  EXPECT_EQ((*body)["media"][0]["inlineData"], base::Base64Encode(std::string_view(png)));
  // The configuration that startAPI() put on the stream comes back unchanged in the message.
  EXPECT_EQ((*body)["cascadeConfig"], json::Value::object({{"m", 1}}));
  // The arrival wakes the reply road before it logs.
  EXPECT_TRUE(waitUntil([&] { return Logged("seen on the API's stream"); }));
}

TEST_F(AgyDriverTest, TypedRepliesHeldAndRefused) {
  // No API is started, so the replies of this test go through the pane.
  usePane();
  EXPECT_EQ(driver().ReplyRefusal(kConv).refuse, false);
  protocol::SessionView view;
  d->agyReplyView(*d->reg->Get(kConv), view);
  EXPECT_TRUE(view.can_reply);
  // Typing carries words but no pictures, so the view offers text replies alone.
  EXPECT_TRUE(view.reply_text_only);

  // Refused before anything is booked.
  EXPECT_THAT(driver().DeliverReply(kConv, "r0", "hi", {"/tmp/x.png"}).error().Message(),
              HasSubstr("pictures cannot reach web yet"));
  // The slash is recognised behind leading spaces, since the trimmed text would run as a command
  // at the prompt.
  EXPECT_THAT(driver().DeliverReply(kConv, "r0", " /compact", {}).error().Message(),
              HasSubstr("can't start with /"));
  // A refusal leaves nothing in the book, so no review will retry it or report it later.
  EXPECT_TRUE(d->agyReplies->pending.empty());

  // Typed, entered and seen in the transcript.
  std::thread confirm([&] {
    // The entry is delivered once Enter was pressed; before that there is no text for a transcript
    // to hold.
    if (!waitUntil([&] {
          std::lock_guard lock(pane->mu);
          return !pane->entered.empty();
        })) {
      return;
    }
    convo::Entry e;
    e.Type = "user";
    // Spacing differs from what was typed, with two blanks before "bye". Both sides are squashed
    // before they are compared, so the words still match.
    e.Texts = {"hello\nworld  bye"};
    e.Timestamp = base::Time::Now();
    d->noteAgyArrivals(kConv, {e});
  });
  // Holds a Windows line end and a tab, both of which are changed before typing.
  replyHandOver h{.road = "from a client", .began = base::SteadyNow(), .replyID = "app-2", .addressed = kConv,
                  .target = kConv, .text = "hello\r\nworld\tbye"};
  auto outcome = d->handOverReply(h, driver(), {});
  confirm.join();
  EXPECT_EQ(outcome.state, protocol::ReplyState::kDelivered) << outcome.detail;
  // "\r\n" became a line feed and the tab a blank. The paste markers keep the line feed from
  // submitting half of the reply; Enter is pressed separately.
  EXPECT_EQ(pane->typed, (std::vector<std::string>{"\x1b[200~hello\nworld bye\x1b[201~"}));
  EXPECT_EQ(pane->pressed, (std::vector<std::string>{"Enter"}));

  // agy at work: held, then typed once the turn is over.
  pane->working = true;
  h.replyID = "app-3";
  h.text = "and this";
  outcome = d->handOverReply(h, driver(), {});
  // A held reply returns at once as queued, without waiting for an arrival that cannot come before
  // the turn ends.
  EXPECT_EQ(outcome.state, protocol::ReplyState::kQueued);
  EXPECT_EQ(outcome.detail, "web is working, so Pellora types it at its prompt once the turn ends");
  pane->working = false;
  // One review pass is enough: the reply is held, the prompt is idle again, and tryHeldAgyReply
  // types it.
  d->reviewAgyReplies(base::Context::Background());
  EXPECT_TRUE(Logged("handed over (pane) after being held while it worked"));
  EXPECT_EQ(pane->entered.back(), "and this");

  // Text standing at the prompt is never typed over.
  pane->input = "my own words";
  // The refusal quotes the text it found, so the user can tell whose words are in the way.
  EXPECT_THAT(driver().DeliverReply(kConv, "r9", "later", {}).error().Message(),
              HasSubstr("there is already text at web's prompt, so nothing was typed: \"my own words\""));
}

// Takes one reply from a saved book through its later life: loaded, looked for, sent again, given
// up, told to an app that connects, and forgotten.
TEST_F(AgyDriverTest, RepliesOutliveARestartAndLateOutcomesReachApps) {
  usePane();
  const std::string book = sandbox.state() + "/antigravity-replies.json";
  // A minute old: well within the 120 s limit, so the first review looks for the reply instead of
  // giving it up.
  const std::string at = base::Time::Now().Add(-1min).UTC().FormatRFC3339Nano();
  // The null and the entry with an empty id are there to be skipped; the log line below counts one
  // reply.
  std::ofstream(book) << R"([null, {"reply_id":""}, {"reply_id":"r1","session_id":")" << kConv
                      << R"(","text":"again","route":"pane","state":"sending","at":")" << at << R"("}])";
  d->loadAgyReplies();
  EXPECT_TRUE(Logged("antigravity replies: 1 from before the restart still waiting to be seen"));
  // The reply is recovered, unchecked and in state "sending", so this pass looks in the
  // transcript. That holds "fix it" and not "again", and the reply is marked as checked.
  d->reviewAgyReplies(base::Context::Background());  // looked for, not found
  // Checked and still "sending", it now falls into the list of replies to send again.
  d->reviewAgyReplies(base::Context::Background());  // sent again
  EXPECT_TRUE(Logged("antigravity reply r1 to 5f0c1e2d: the daemon stopped before handing it over; sending it now (pane)"));
  // Entered once, although two reviews have run.
  EXPECT_EQ(pane->entered, (std::vector<std::string>{"again"}));
  const std::string saved = base::ReadFile(book).value_or("");
  // Read from the file, not from memory, so another restart would find the reply as typed and
  // would not take it for unsent.
  EXPECT_THAT(saved, HasSubstr(R"("state": "typed")"));
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("\"images\"")));
  struct stat info {};
  ASSERT_EQ(::stat(book.c_str(), &info), 0);
  // The book holds the text of replies, so its file is readable and writable by the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Never seen: given up after 120 s, and told to an app that connects.
  {
    std::lock_guard lock(d->agyReplies->mu);
    // Moves the hand-over back to 121 s ago, one second past the limit, instead of waiting for it.
    d->agyReplies->pending["r1"]->SentAt = base::Time::Now().Add(-121s);
  }
  d->reviewAgyReplies(base::Context::Background());
  EXPECT_TRUE(Logged("antigravity reply r1 to web: never showed it arriving. Antigravity never showed it arriving; "
                     "look at the session before sending it again"));
  EXPECT_TRUE(d->agyReplies->pending.empty());
  auto late = std::make_shared<hubClient>(nullptr);
  // This client was not there when the reply was given up; it learns of the failure from the
  // outcomes kept for such apps.
  d->replayAgyReplyStatuses(late);
  auto told = frames(*late, "reply_status");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["reply_id"], "r1");
  EXPECT_EQ(told[0]["state"], "failed");
  {
    std::lock_guard lock(d->agyReplies->mu);
    // Eleven minutes is 660 s, past the 600 s for which outcomes are kept.
    d->agyReplies->resolved[0].ts = base::Time::Now().Add(-11min);
  }
  d->replayAgyReplyStatuses(late);
  // The earlier call emptied the queue, so a frame found here could come only from the second
  // replay.
  EXPECT_TRUE(frames(*late, "reply_status").empty());
}

// A session the API does not reach: its prompt is read off the pane while
// the transcript has a call pending, once per prompt, and cleared when
// either goes; a peer-message wait is never touched.
TEST_F(AgyDriverTest, PromptsAreReadOffThePaneWithoutTheAPI) {
  usePane();
  const std::string bin = cfg->StateDir + "/bin";
  std::filesystem::create_directories(bin);
  // A copy of sleep under the name "agy" gives the test a live process that IsAgy accepts.
  std::filesystem::copy_file("/bin/sleep", bin + "/agy");
  base::StartOptions o;
  o.args = {bin + "/agy", "30"};
  auto agy = base::Start(o);
  ASSERT_TRUE(agy);
  ASSERT_TRUE(waitUntil([&] { return proc::IsAgy(agy->Pid()); }));
  // Replaces the fixture's PID 4242, so that the session points at a process that really runs.
  Add(kConv, [&](registry::Session& s) { s.ClaudePID = agy->Pid(); });
  // Appends a tool call that no later line completes, which makes it the pending call.
  auto pending = [&](const std::string& command) {
    std::ofstream(transcript, std::ios::app)
        << R"({"step_index":1,"type":"PLANNER_RESPONSE","tool_calls":[{"name":"run_command","args":{"CommandLine":")"
        << command << R"(","Cwd":"/repo"}}]})" << "\n";
  };
  // The screen shows the short "npm test", while the transcript holds the full command. The two
  // differ so that the test can tell which one the summary is taken from.
  const std::string prompt = "agy\n\nRun command\n" + std::string("────────────────") +
                             "\nnpm test\nRun this command?\n> 1. Yes\n  2. No\n  ↑/↓ Navigate · enter Select\n";
  // Fetches the session anew for each poll, so that changes made by the last one are seen.
  auto poll = [&] { d->checkAgyScreen(base::Context::Background(), *d->reg->Get(kConv)); };

  pane->plain = prompt;
  poll();  // nothing pending: the screen is not read
  EXPECT_TRUE(WaitOf(kConv).kind.empty());

  pending("npm test -- --watch");
  poll();
  protocol::Waiting w = WaitOf(kConv);
  EXPECT_EQ(w.kind, "permission");
  EXPECT_EQ(w.tool, "run_command");
  ASSERT_TRUE(w.prompt);
  // The words come from the transcript's pending call, not from the screen, where the command
  // reads "npm test".
  EXPECT_EQ(w.prompt->summary, "npm test -- --watch");
  // Built from the call's Cwd argument, "/repo".
  EXPECT_EQ(w.prompt->detail, "in /repo");
  const std::string line = "waiting: session " + std::string(kConv).substr(0, 8) +
                           " is waiting on a permission for run_command, read off its screen before its API token is "
                           "known, read-only, answered in the terminal";
  EXPECT_TRUE(Logged(line));
  // The empty id matches the empty id of the prompt, and is refused all the same: there is no step
  // to answer through the API.
  EXPECT_EQ(driver().AnswerPermission({.session_id = kConv, .request_id = "", .behavior = "allow"}).error,
            "Answer this one in the terminal");
  // Clears the captured log, so the check below covers the second poll alone.
  ForgetLog();
  poll();
  EXPECT_FALSE(Logged("waiting: session"));  // the same prompt is not announced again

  pending("npm run build --verbose");  // the prompt changes: its first time stays
  poll();
  EXPECT_EQ(WaitOf(kConv).prompt->summary, "npm run build --verbose");
  // The summary changed but the waiting time did not start again, so an app keeps showing how long
  // the session has been waiting.
  EXPECT_TRUE(WaitOf(kConv).since.Equal(w.since));

  pane->unreadable = true;
  poll();
  EXPECT_EQ(WaitOf(kConv).kind, "permission");  // an unreadable pane changes nothing
  pane->unreadable = false;

  // The call is still pending in the transcript; the missing prompt on the screen is enough to
  // clear the wait.
  pane->plain = "agy\n";
  poll();
  EXPECT_TRUE(WaitOf(kConv).kind.empty());
  EXPECT_TRUE(Logged("its prompt is gone from the terminal"));

  pane->plain = prompt;
  // Prompt and pending call are both back, so only the other wait keeps the permission from being
  // shown.
  Add(kConv, [](registry::Session& s) { s.Waiting = protocol::Waiting{.kind = "peer_message"}; });
  poll();
  EXPECT_EQ(WaitOf(kConv).kind, "peer_message");
}

// agy's terminal interface as slash commands meet it: history rows over the
// input box between two grey rules (a grey placeholder while it is empty),
// the completion popup under it while a command name is typed, a spinner
// while a turn runs, and a view in place of everything. Enter runs what is
// typed: "/help" prints its list, "/compact" compacts for a while, "/usage"
// opens a view that scrolls, an unknown model is an error; anything else
// goes to the model.
class agyTUI final : public mux::Multiplexer, public mux::Typist, public mux::Scrollback {
 public:
  // aliases is text as the popup shows it, separated by commas, with or without a leading slash.
  struct command {
    std::string name, aliases, description;
  };
  // Covers the cases the tests need: commands without aliases, one with aliases in both spellings,
  // and one whose alias opens a view. A test may replace the list to change what the popup offers.
  std::vector<command> known = {{"/compact", "", "Compact the conversation"},
                                {"/help", "", "Show available commands"},
                                {"/model", "m, /mdl", "Choose a model"},
                                {"/usage", "quota", "View model quota usage"}};
  // What stands on the screen before any command. Output read back later has to leave these rows
  // out.
  mutable std::vector<std::string> history = {"agy 1.3.6", "", "> fix it", "  \u23bf  Done."};
  mutable bool menu = false;     // a menu open under the empty prompt
  mutable bool throws = false;   // the pane check throws
  mutable bool blindAfterEnter = false;  // no screen can be read once Enter was pressed
  // Long enough for a test to see, while the compaction still runs, that the lock was given back.
  mutable base::Duration compaction = 1500ms;

  // Returns a copy made under the lock, because a follow-up may be pressing keys on another
  // thread.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu);
    return calls_;
  }
  base::Result<bool> Ensure(const base::Context&) const override { return false; }
  base::Status Keys(const base::Context&, const std::string&, const std::string& pane,
                    const std::vector<std::string>& keys) const override {
    std::lock_guard lock(mu);
    // One entry per call, not per key: four Backspaces sent together are recorded as "keys 3
    // Backspace Backspace Backspace Backspace".
    calls_.push_back("keys " + pane + " " + base::Join(keys, " "));
    for (const auto& k : keys) {
      if (k == "Backspace" && !input.empty()) {
        input.resize(input.size() - base::DecodeLastRune(input).size);
      } else if (k == "Esc") {
        view = false;
        menu = false;
      } else if (k == "Down" && view) {
        // The last position is 25 - 12 = 13, where rows 14 to 25 are shown. Further Down keys
        // change nothing, which tells a reader that the end was reached.
        top = std::min(top + 1, kUsageRows - kUsageWindow);
      } else if (k == "Enter") {
        enter();
      }
    }
    return {};
  }
  std::string Name() const override { return "zellij"; }
  base::Result<mux::Opened> Open(const base::Context&, const mux::OpenRequest&) const override {
    return mux::Opened{};
  }
  base::Status Save(const base::Context&) const override { return {}; }
  base::Result<std::string> Screen(const base::Context&, const std::string&, const std::string&) const override {
    return render(false);
  }
  std::string Session() const override { return "main"; }
  base::Result<std::vector<mux::Tab>> Tabs(const base::Context&) const override { return std::vector<mux::Tab>{}; }
  base::Status Title(const base::Context&, const std::string&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Result<bool> HasPane(const base::Context&, const std::string& session, const std::string& pane) const override {
    // Thrown before the lock is taken, so the fake itself stays usable afterwards.
    if (throws) throw std::runtime_error("the pane check broke");
    return session == "main" && pane == "3";
  }
  base::Result<std::string> StyledScreen(const base::Context&, const std::string&, const std::string&) const override {
    // The three ways to read the screen share one drawing; this one alone asks for the colours.
    return render(true);
  }
  base::Result<std::string> FullScreen(const base::Context&, const std::string&, const std::string&) const override {
    return render(false);
  }
  base::Status Type(const base::Context&, const std::string&, const std::string& pane,
                    const std::string& text) const override {
    std::lock_guard lock(mu);
    calls_.push_back("type " + pane + " " + text);
    input += text;
    return {};
  }

 private:
  static constexpr int kUsageRows = 25;
  static constexpr int kUsageWindow = 12;

  // Acts on what is typed. Keys calls it with mu held, so it must not lock again.
  void enter() const {
    entered = true;
    const std::string typed = base::TrimSpace(input);
    input.clear();
    history.push_back("> " + typed);
    if (typed == "/help") {
      history.insert(history.end(), {"  \u23bf  Commands:", "       /help     Show available commands",
                                     "       /compact  Compact the conversation"});
    } else if (typed == "/compact") {
      working = true;
      // Sets only the time at which the compaction is over; render() notices it when a screen is
      // next read.
      compactedAt = base::SteadyNow() + compaction;
    } else if (typed == "/usage" || typed == "/quota") {
      view = true;
      top = 0;
    } else if (typed.starts_with("/model ") || typed.starts_with("/mdl ")) {
      // Any model name is answered with this error. The command still counts as entered, so its
      // failure can be known only from the screen.
      history.push_back("  \u23bf  Error: unknown model.");
    }
  }
  // Takes mu itself, so callers must not hold it: std::mutex cannot be locked twice by one thread.
  base::Result<std::string> render(bool styled) const {
    std::lock_guard lock(mu);
    if (blindAfterEnter && entered) return base::Fail("dump-screen: no such pane");
    // The first read after the deadline ends the compaction and adds its output, so the fake needs
    // no thread or timer.
    if (working && base::SteadyNow() >= compactedAt) {
      working = false;
      // The second row is a mere rule. It is there to be trimmed away when the output is read
      // back.
      history.insert(history.end(), {"  \u23bf  Conversation compacted", "    \u2500\u2500\u2500\u2500\u2500\u2500"});
    }
    // The view takes the place of the history and the input box, so no prompt can be found while
    // it is open.
    if (view) {
      std::string out = "  Quota usage\n";
      for (int i = top; i < top + kUsageWindow; ++i) out += "  model " + std::to_string(i + 1) + " used\n";
      return out + "  \u2191/\u2193 Scroll \u00b7 esc to close\n";
    }
    // Without styles the text stays bare. The colour is what sets the placeholder and the rules
    // apart from typed words.
    auto grey = [&](const std::string& t) { return styled ? "\x1b[90m" + t + "\x1b[39m" : t; };
    std::string rule;
    for (int i = 0; i < 40; ++i) rule += "\u2500";
    std::string out = base::Join(history, "\n") + "\n\n";
    if (working) out += "\u280b Compacting the conversation\u2026\n\n";
    // A plain screen leaves the empty prompt blank; the styled one shows the grey placeholder,
    // which must not be taken for text somebody typed.
    out += grey(rule) + "\n> " + (input.empty() ? (styled ? grey("Type a message or / for commands") : "") : input) +
           "\n" + grey(rule) + "\n";
    // The popup is open for "/mdl" and closed for "/mdl gemini", since a blank ends the name. A
    // command can therefore be checked against it only before its arguments are typed.
    if (menu || (input.starts_with("/") && input.find(' ') == std::string::npos)) {
      bool first = true;
      for (const auto& c : known) {
        // Matches by prefix, so "/help" also offers "/helpful". An offered row alone does not
        // prove that the command exists.
        bool offered = c.name.starts_with(input);
        for (const auto& alias : base::Split(c.aliases, ", ")) {
          // Aliases are brought to one form: "m" becomes "/m" and "/mdl" stays as it is.
          offered |= !alias.empty() && ("/" + std::string(base::TrimPrefix(alias, "/"))).starts_with(input);
        }
        if (!offered) continue;
        // The first match carries the selection mark; it is the one Enter would run.
        out += std::string(first ? "> " : "  ") + c.name + (c.aliases.empty() ? "" : " (" + c.aliases + ")") + "   " +
               c.description + "\n";
        first = false;
      }
      // first is still set when no row was printed, so it doubles as the sign of an empty list.
      if (first) out += "  No matches\n";
      out += "  enter Select \u00b7 tab Complete\n";
    }
    return out + (working ? "esc to cancel\n" : "? for shortcuts\n");
  }

  // Guards the members below and the screen state that keys change, as tests read the screen and
  // the calls from more than one thread.
  mutable std::mutex mu;
  mutable std::vector<std::string> calls_;
  mutable std::string input;
  mutable bool working = false;
  mutable bool view = false;
  mutable int top = 0;
  mutable bool entered = false;
  mutable base::SteadyTime compactedAt{};
};

// Adds the terminal fake and the means to run a command as an app would. The API is off unless a
// test starts it.
class AgySlashTest : public AgyDriverTest {
 protected:
  void useTUI() {
    // Makes a new fake each time, so a test that loops over cases starts each with an idle prompt
    // and no recorded calls.
    tui = std::make_shared<agyTUI>();
    d->mux = tui;
    Add(kConv, [](registry::Session& s) {
      s.MuxSession = "main";
      s.MuxPane = "3";
    });
  }
  // Runs one command with a fixed request id, which the status must give back. The result may hold
  // a follow-up that the caller has to run or drop.
  harness::SlashCommandResult Run(const std::string& text) {
    protocol::SlashCommand cmd;
    cmd.session_id = kConv;
    cmd.text = text;
    cmd.request_id = "q7";
    return driver().RunSlashCommand(base::Context::Background().WithTimeout(30s), cmd);
  }
  std::vector<protocol::FeedEntry> panel() {
    // The panels may not have been created yet when nothing was posted; that counts as empty.
    return d->panels ? d->panels->of(kConv) : std::vector<protocol::FeedEntry>{};
  }
  bool lockFree() {
    // Takes the lock only to see whether it can, and gives it back at once, so asking changes
    // nothing.
    if (!d->slashMu.try_acquire()) return false;
    d->slashMu.release();
    return true;
  }
  static base::Context followLimit() { return base::Context::Background().WithTimeout(45s); }

  std::shared_ptr<agyTUI> tui;
};

// Five entries, two of which should be listed. "review" has untidy blanks in its description,
// "help" has the name of a built-in, "bad name" contains a blank, "Zed" is a valid skill, and
// "goal" is not a skill by its type.
constexpr const char* kReviewSkill =
    R"({"commands":[{"info":{"name":"review","type":"SLASH_COMMAND_TYPE_SKILL","definitionPath":"/home/ana/web/.agents/skills/review/SKILL.md"},"title":"review","description":"Review  the\n change"},)"
    R"({"info":{"name":"help","type":"SLASH_COMMAND_TYPE_SKILL"},"description":"not the built-in"},)"
    R"({"info":{"name":"bad name","type":"SLASH_COMMAND_TYPE_SKILL"}},)"
    R"({"info":{"name":"Zed","type":"SLASH_COMMAND_TYPE_SKILL","definitionPath":"/x/plugins/tools/skills/Zed/SKILL.md"}},)"
    R"({"info":{"name":"goal","type":"SLASH_COMMAND_TYPE_BUILTIN"}}]})";

// What is refused is refused before the lock: these answer while another
// command holds it.
TEST_F(AgySlashTest, RefusalsComeBeforeTheLock) {
  useTUI();
  // Held through the whole loop, so a refusal that first tried to take the lock could not answer
  // as expected.
  d->slashMu.acquire();
  // One case for each kind of refusal: no slash, terminal-only commands, a missing or an unwanted
  // argument, pickers, and signing out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", "A slash command starts with /"},
      {"/copy", "/copy only works at Antigravity's terminal, so I didn't send it"},
      {"/record", "/record only works at Antigravity's terminal, so I didn't send it"},
      {"/rename", "/rename needs the new name after it, such as /rename tidy up the parser"},
      {"/help me", "Antigravity ignores anything after /help, so I didn't send it. Send /help on its own"},
      {"/model",
       "/model on its own opens a picker in Antigravity's terminal, which only someone at the terminal can use, so I "
       "didn't send it. With [model] after it, it runs from here"},
      {"/config",
       "/config opens a picker in Antigravity's terminal, which only someone at the terminal can use, so I didn't "
       "send it"},
      {"/logout",
       "/logout would sign Antigravity out, and only someone at a terminal can sign it back in, so I didn't send it"},
  };
  for (const auto& [text, error] : cases) {
    auto r = Run(text);
    EXPECT_FALSE(r.status.ok) << text;
    EXPECT_EQ(r.status.error, error) << text;
    EXPECT_EQ(r.status.session_id, kConv);
    // A refused command has nothing to read back.
    EXPECT_FALSE(r.follow_up) << text;
  }
  d->slashMu.release();
  // None of the refused texts reached the terminal, not even to be taken back.
  EXPECT_TRUE(tui->calls().empty());
  EXPECT_TRUE(Logged("slash command: \"/copy\" for 5f0c1e2d refused after "));
  // A PID of 0 means the session has no process, which refuses even a command that would otherwise
  // run.
  Add(kConv, [](registry::Session& s) { s.ClaudePID = 0; });
  EXPECT_EQ(Run("/help").status.error, "web isn't running any more");
}

TEST_F(AgySlashTest, RenameAndSkillsGoThroughTheAPI) {
  useTUI();
  startAPI(true);
  {
    std::lock_guard lock(ls.mu);
    // Holds a second field beside the title, to show what happens to the annotations that a rename
    // does not concern.
    ls.annotations = R"({"pinned":true,"title":"old"})";
    ls.commands = kReviewSkill;
  }
  // The blanks around the command are dropped, and the status names it as "/rename tidy".
  auto r = Run(" /rename tidy ");
  ASSERT_TRUE(r.status.ok) << r.status.error;
  EXPECT_EQ(r.status.command, "/rename tidy");
  EXPECT_EQ(r.status.request_id, "q7");
  EXPECT_FALSE(r.follow_up);
  ASSERT_EQ(ls.bodies("UpdateConversationAnnotations").size(), 1u);
  auto body = json::Parse(ls.bodies("UpdateConversationAnnotations")[0]);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["cascadeId"], kConv);
  // The update carries the annotations as a whole, so "pinned" has to be read first and sent along
  // or it would be lost.
  EXPECT_EQ((*body)["annotations"]["pinned"], true);
  EXPECT_EQ((*body)["annotations"]["title"], "tidy");
  EXPECT_TRUE(Logged("slash command: named 5f0c1e2d \"tidy\" through Antigravity's API"));
  // The pane was available, but the API took the command and nothing was typed.
  EXPECT_TRUE(tui->calls().empty());

  auto listed = d->sessionCommands(kConv);
  std::vector<std::string> skills;
  for (const auto& c : listed.commands) {
    if (c.skill) skills.push_back(c.name);
    if (c.name == "/review") {
      // Runs of blanks and the line feed in "Review  the\n change" are folded into single blanks.
      EXPECT_EQ(c.description, "Review the change");
      EXPECT_EQ(c.source, "project");
      EXPECT_TRUE(c.argument_hint.empty());
    }
    if (c.name == "/help") {
      // The skill of the same name is left out of the list, since typing "/help" runs the
      // built-in.
      EXPECT_FALSE(c.skill);  // the built-in wins
    }
  }
  // Sorted by byte value, in which the capital Z of "/Zed" comes before the small r of "/review".
  EXPECT_EQ(skills, (std::vector<std::string>{"/Zed", "/review"}));
  EXPECT_TRUE(std::is_sorted(listed.commands.begin(), listed.commands.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  EXPECT_TRUE(Logged("slash command: 2 skills for 5f0c1e2d from Antigravity's API"));
  EXPECT_TRUE(listed.unavailable.empty());
  // Without a pane the list stays, together with the reason why some of it cannot be used: the API
  // commands do not need one.
  Add(kConv, [](registry::Session& s) { s.MuxPane.clear(); });
  EXPECT_EQ(d->sessionCommands(kConv).unavailable,
            "web isn't in a zellij pane Pellora knows, so there is nowhere to type the command. Skills, /plan, /goal "
            "and /rename still reach it through Antigravity's API");
  Add(kConv, [](registry::Session& s) { s.MuxPane = "3"; });

  // Commands sent through the API are turned down while a turn runs, instead of being queued like
  // replies.
  ls.set(lsapi::kRunning);
  EXPECT_EQ(Run("/review the parser").status.error,
            "Antigravity is working, so the review skill has to wait until it's done");
  EXPECT_EQ(Run("/rename again").status.error, "Antigravity is working, so /rename has to wait until it's done");
  ls.set(lsapi::kIdle);
  r = Run("/review the parser");
  ASSERT_TRUE(r.status.ok) << r.status.error;
  EXPECT_EQ(r.status.command, "/review the parser");
  auto sent = json::Parse(ls.bodies("SendUserCascadeMessage").back());
  ASSERT_TRUE(sent);
  // The skill travels as a structured item, not as text, and what follows the name becomes a
  // second item.
  EXPECT_EQ((*sent)["items"][0]["item"]["slashCommand"]["info"]["name"], "review");
  // The blank between the name and the argument is kept as part of the text.
  EXPECT_EQ((*sent)["items"][1]["text"], " the parser");
  EXPECT_TRUE(Logged("slash command: started /review (SLASH_COMMAND_TYPE_SKILL) in 5f0c1e2d through Antigravity's API"));
  EXPECT_TRUE(Logged("slash command: /review for web (5f0c1e2d) through Antigravity's API after "));
  EXPECT_TRUE(tui->calls().empty());
  // Nothing of the API road leaves the lock taken behind it.
  EXPECT_TRUE(lockFree());
}

// A server without the command list: the list is the one on disk and the
// command is typed instead.
TEST_F(AgySlashTest, AServerWithoutTheCallFallsBackToTyping) {
  useTUI();
  // No commands are set on the fake, so it answers the request for the list with 404.
  startAPI(true);
  // Two things are tested at once: the fall back to typing, and the take-back of a name that the
  // popup does not offer.
  auto r = Run("/plan tidy up");
  EXPECT_TRUE(Logged("slash command: asking agy's API for the commands of 5f0c1e2d: "));
  EXPECT_TRUE(Logged("slash command: Antigravity's API has no command list any more ("));
  EXPECT_TRUE(Logged("); typing /plan instead"));
  EXPECT_TRUE(Logged("slash command: typing \"/plan tidy up\" into main pane 3 for Antigravity session 5f0c1e2d"));
  // The stand-in's menu has no /plan: taken back, one Backspace per character.
  EXPECT_EQ(r.status.error,
            "Antigravity doesn't know /plan, and Enter would have sent it to the model as a message, so I took it back "
            "off the prompt");
  // The take-back ends the command, so the lock must be free although something had been typed.
  EXPECT_TRUE(lockFree());
}

TEST_F(AgySlashTest, ATypedCommandIsReadBackUnderTheLock) {
  useTUI();
  // Returns once Enter was seen to work; the output is left to the follow-up.
  auto r = Run("/help");
  ASSERT_TRUE(r.status.ok) << r.status.error;
  EXPECT_EQ(r.status.command, "/help");
  // Without arguments there is one piece to type, and then Enter.
  EXPECT_EQ(tui->calls(), (std::vector<std::string>{"type 3 /help", "keys 3 Enter"}));
  EXPECT_TRUE(Logged("slash command: \"/help\" entered in main pane 3 for web (5f0c1e2d) after "));
  ASSERT_TRUE(r.follow_up);
  EXPECT_TRUE(panel().empty());  // the status goes first
  // Still held between the status and the follow-up, so that no other command prints among the
  // rows that are to be read back.
  EXPECT_FALSE(lockFree());
  r.follow_up(followLimit());
  EXPECT_TRUE(lockFree());
  auto entries = panel();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "user_text");
  EXPECT_EQ(entries[0].body, "/help");
  EXPECT_EQ(entries[1].kind, "command_output");
  // Each row loses the same five columns, the width of the output mark with its blanks. "/help"
  // stood seven columns in, so two remain in front of it and the list keeps its shape.
  EXPECT_EQ(entries[1].body, "Commands:\n  /help     Show available commands\n  /compact  Compact the conversation");
  EXPECT_FALSE(entries[1].is_error);
  EXPECT_TRUE(Logged("slash command: read back 3 lines /help printed in main pane 3 for 5f0c1e2d, after "));

  // A follow-up that breaks gives the lock back all the same, and so does
  // one that never runs.
  r = Run("/help");
  ASSERT_TRUE(r.follow_up);
  // Makes the pane check fail inside the follow-up, which then ends by an exception and not by
  // returning.
  tui->throws = true;
  EXPECT_THROW(r.follow_up(followLimit()), std::runtime_error);
  EXPECT_TRUE(lockFree());
  tui->throws = false;
  r = Run("/help");
  ASSERT_TRUE(r.follow_up);
  // Destroys the follow-up without running it. The lock has to be released along with the function
  // object.
  r = {};
  EXPECT_TRUE(lockFree());
}

TEST_F(AgySlashTest, TypedRefusalsAndTakeBacks) {
  // set prepares the fake before the command runs and may be null; calls is the exact record
  // expected afterwards.
  struct Case {
    std::string text;
    std::function<void(agyTUI&)> set;
    std::string error;
    std::vector<std::string> calls;
  };
  // A take-back sends one Backspace per character: four for "/foo", five for "/help". An open menu
  // stops the command before any typing. With an argument the name is typed first, while the popup
  // can still confirm it, and " gemini" follows; the record shows two blanks there, one being its
  // own separator.
  const std::vector<Case> cases = {
      {"/foo", nullptr,
       "Antigravity doesn't know /foo, and Enter would have sent it to the model as a message, so I took it back off "
       "the prompt",
       {"type 3 /foo", "keys 3 Backspace Backspace Backspace Backspace"}},
      {"/help", [](agyTUI& t) { t.menu = true; }, "A menu is open under web's prompt, so nothing was typed", {}},
      {"/help", [](agyTUI& t) { t.known = {{"/helpful", "", "Not it"}}; },
       "Antigravity doesn't have /help in this session, and Enter would have run /helpful instead, so I took it back "
       "off the prompt",
       {"type 3 /help", "keys 3 Backspace Backspace Backspace Backspace Backspace"}},
      {"/mdl gemini", nullptr, "Antigravity said \"Error: unknown model\"",
       {"type 3 /mdl", "type 3  gemini", "keys 3 Enter"}},
      // Nothing to say the command ran is no success.
      {"/help", [](agyTUI& t) { t.blindAfterEnter = true; },
       "I pressed Enter on /help at web's prompt, but I could not read the screen to see it run",
       {"type 3 /help", "keys 3 Enter"}},
  };
  for (const auto& c : cases) {
    // A new fake per case, so calls and history do not carry over from the one before.
    useTUI();
    if (c.set) c.set(*tui);
    auto r = Run(c.text);
    EXPECT_EQ(r.status.error, c.error) << c.text;
    EXPECT_FALSE(r.follow_up) << c.text;
    EXPECT_EQ(tui->calls(), c.calls) << c.text;
    // Each way of failing gives the lock back, including the one where Enter had already been
    // pressed.
    EXPECT_TRUE(lockFree()) << c.text;
  }
}

TEST_F(AgySlashTest, ACompactionIsFollowedWithoutTheLock) {
  useTUI();
  auto r = Run("/compact");
  ASSERT_TRUE(r.status.ok) << r.status.error;
  ASSERT_TRUE(r.follow_up);
  // Runs beside the test so that the lock can be looked at while the compaction is still going on.
  std::thread follow([&] { r.follow_up(followLimit()); });
  EXPECT_TRUE(waitUntil([&] { return Logged("slash command: /compact is compacting web; following it to the end"); }));
  EXPECT_TRUE(waitUntil([&] { return lockFree(); }));  // given back while the compaction runs
  // Joined before the panel is read, because posting it is the last thing the follow-up does for
  // this command.
  follow.join();
  EXPECT_TRUE(Logged("slash command: /compact finished in main pane 3 for 5f0c1e2d after "));
  auto entries = panel();
  ASSERT_EQ(entries.size(), 2u);
  // The rule printed below the text was trimmed to nothing and left no line behind.
  EXPECT_EQ(entries[1].body, "Conversation compacted");
  EXPECT_FALSE(entries[1].is_error);
}

TEST_F(AgySlashTest, APanelViewIsScrolledReadAndClosed) {
  useTUI();
  // "/quota" is offered through the alias "quota" of "/usage", so the popup's row has a different
  // name from the one typed.
  auto r = Run("/quota");  // an alias of /usage, a panel
  ASSERT_TRUE(r.status.ok) << r.status.error;
  r.follow_up(followLimit());
  auto calls = tui->calls();
  ASSERT_FALSE(calls.empty());
  // The view is closed as the last step; left open, it would hide the prompt from whoever comes
  // next.
  EXPECT_EQ(calls.back(), "keys 3 Esc");
  // Ten Down keys move the view from row 0 to 10, the next ten to the limit of 13, and the third
  // ten change nothing, which shows the end.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "keys 3 " + base::Join(std::vector<std::string>(10, "Down"), " ")),
            3);
  auto entries = panel();
  ASSERT_EQ(entries.size(), 2u);
  std::string want = "Quota usage";
  // The windows overlap: rows 11 to 22 follow 1 to 12, then 14 to 25. Each row may appear once in
  // the text, which with the title makes 26 lines.
  for (int i = 1; i <= 25; ++i) want += "\nmodel " + std::to_string(i) + " used";
  EXPECT_EQ(entries[1].body, want);
  EXPECT_FALSE(entries[1].is_error);
  EXPECT_TRUE(Logged("slash command: read /quota's view in main pane 3 for 5f0c1e2d (26 lines, 3 scrolls) and closed it"));
}

}  // namespace agydrivertest
}  // namespace pellora::daemon
