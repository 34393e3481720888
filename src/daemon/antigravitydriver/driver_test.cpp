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

constexpr const char* kConv = "5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5";
constexpr const char* kChild = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr auto kPatience = 20s * base::kSanitizerPace;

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
  fakeLanguageServer() : stub([this](const stubRequest& r, int fd) { serve(r, fd); }) {}
  ~fakeLanguageServer() { cv.notify_all(); }

  void send(std::string update, const std::string& conversation = kConv) {
    {
      std::lock_guard lock(mu);
      scripts[conversation].push_back(std::move(update));
    }
    cv.notify_all();
  }
  void set(std::string status, std::string error = "") {
    std::lock_guard lock(mu);
    summaryStatus = std::move(status);
    answerError = std::move(error);
  }
  // The bodies of the calls of one method, in order.
  std::vector<std::string> bodies(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : stub.requests()) {
      if (r.path.ends_with("/" + method)) out.push_back(r.body);
    }
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::deque<std::string>> scripts;  // by conversation
  std::string summaryStatus = lsapi::kIdle;
  std::string answerError;
  stubServer stub;  // last: its threads end before the rest goes

 private:
  void serve(const stubRequest& r, int fd) {
    const std::string method = r.path.substr(r.path.rfind('/') + 1);
    if (method == "GetAllCascadeTrajectories") {
      std::lock_guard lock(mu);
      return reply(fd, 200, std::string(R"({"trajectorySummaries":{")") + kConv + R"(":{"status":")" + summaryStatus +
                                R"(","lastUserInputStepIndex":4,"trajectoryId":"t-1"}}})");
    }
    if (method == "HandleCascadeUserInteraction") {
      std::lock_guard lock(mu);
      if (!answerError.empty()) {
        return reply(fd, 400, R"({"code":"failed_precondition","message":")" + answerError + "\"}");
      }
      return reply(fd, 200, "{}");
    }
    if (method == "CancelCascadeInvocation") {
      {
        std::lock_guard lock(mu);
        summaryStatus = lsapi::kIdle;
      }
      return reply(fd, 200, "{}");
    }
    if (method == "SendUserCascadeMessage") return reply(fd, 200, "{}");
    if (method != "StreamAgentStateUpdates") return reply(fd, 404, R"({"code":"unimplemented","message":"no"})");
    lsapi::testing::streamHead(fd);
    const std::string conversation = r.body.find(kChild) != std::string::npos ? kChild : kConv;
    std::unique_lock lock(mu);
    std::deque<std::string>& script = scripts[conversation];
    while (!stub.stopping()) {
      cv.wait_for(lock, 50ms, [&] { return !script.empty(); });
      while (!script.empty()) {
        std::string next = std::move(script.front());
        script.pop_front();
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
  oneAgy(int port, bool token, std::vector<std::string> conversations)
      : port(port), token(token), conversations(std::move(conversations)) {}
  bool Available() override { return true; }
  std::vector<lsapi::Process> Scan() override {
    lsapi::Process p;
    p.PID = 4242;
    p.StartTime = 1;
    p.Port = port;
    return {p};
  }
  std::optional<lsapi::Harvest> Harvest(const lsapi::Process&) override {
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
  base::Result<bool> Ensure(const base::Context&) const override { return false; }
  base::Status Keys(const base::Context&, const std::string&, const std::string&,
                    const std::vector<std::string>& keys) const override {
    std::lock_guard lock(mu);
    for (const auto& k : keys) {
      pressed.push_back(k);
      if (k == "Enter") {
        if (!input.empty()) entered.push_back(input);
        if (working) queued = true;
        input.clear();
      } else if (k == "Esc") {
        working = false;
      } else if (k == "Backspace" && !input.empty()) {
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
    return plain.empty() ? render() : plain;
  }
  std::string Session() const override { return "main"; }
  base::Result<std::vector<mux::Tab>> Tabs(const base::Context&) const override { return std::vector<mux::Tab>{}; }
  base::Status Title(const base::Context&, const std::string&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Result<bool> HasPane(const base::Context&, const std::string& session, const std::string& pane) const override {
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
    if (words.starts_with("\x1b[200~")) words = words.substr(6);
    if (words.ends_with("\x1b[201~")) words.resize(words.size() - 6);
    input += words;
    return {};
  }

  mutable std::mutex mu;
  mutable std::string input;
  mutable bool working = false;
  mutable bool queued = false;
  mutable bool unreadable = false;
  mutable std::string plain;  // the plain screen when set: a prompt agy shows
  mutable std::vector<std::string> typed, pressed, entered;

 private:
  std::string render() const {
    const std::string rule = "────────────────────";
    std::string box = "> ";
    bool first = true;
    for (const auto& line : base::Split(input, "\n")) {
      box += (first ? "" : "\n  ") + line;
      first = false;
    }
    std::string footer = working ? "  esc to cancel" : "  ? for shortcuts";
    if (queued) footer += "\n  ctrl+e edit queued messages";
    return "agy 1.3.6\n\n" + rule + "\n" + box + "\n" + rule + "\n" + footer + "\n";
  }
};

class AgyDriverTest : public linktest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    transcript = cfg->AntigravityRoot + "/.gemini/antigravity-cli/brain/" + kConv +
                 "/.system_generated/logs/transcript_full.jsonl";
    std::filesystem::create_directories(std::filesystem::path(transcript).parent_path());
    std::ofstream(transcript) << R"({"step_index":0,"type":"USER_INPUT","content":"<USER_REQUEST>fix it</USER_REQUEST>"})"
                              << "\n";
    Add(kConv, [&](registry::Session& s) {
      s.Harness = "antigravity";
      s.TranscriptPath = transcript;
      s.ClaudePID = 4242;
    });
  }
  void TearDown() override {
    apiCtx.Cancel();
    if (runner.joinable()) runner.join();
  }

  // Starts the API service on the stand-in; with the token known, waits
  // until it follows the conversation.
  void startAPI(bool token, std::vector<std::string> conversations = {kConv}) {
    lsapi::Options o;
    o.Observer = [this](const lsapi::Event& e) { d->onAntigravityEvent(e); };
    o.Source = std::make_shared<oneAgy>(ls.stub.port(), token, conversations);
    o.ScanInterval = 50ms;
    o.HarvestPoll = 20ms;
    auto made = lsapi::Service::New(std::move(o));
    ASSERT_TRUE(made);
    lsapi::Service* service = made->get();
    {
      std::lock_guard lock(d->mu);
      d->agyAPI = std::move(*made);
    }
    runner = std::jthread([this, service] { service->Run(apiCtx); });
    if (!token) {
      ASSERT_TRUE(waitUntil([&] { return !service->Processes().empty(); }));
      return;
    }
    // No run status: the turn-end road that a status starts is not what these tests are about, and it clears waits.
    ls.send(std::string(R"({"conversationId":")") + kConv +
            R"(","trajectoryId":"t-1","executorMetadata":{"cascadeConfig":{"m":1}}})");
    ASSERT_TRUE(waitUntil([&] { return service->Following(kConv) && service->CascadeConfigFor(kConv); }));
  }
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
    ls.send(R"({"mainTrajectoryUpdate":{"stepsUpdate":{"indices":[)" + std::to_string(index) + R"(],"steps":[)" + step +
            "]}}}");
  }
  antigravityDriver& driver() { return static_cast<antigravityDriver&>(d->drivers->of("antigravity")); }
  clientRef app() {
    auto c = std::make_shared<hubClient>(nullptr);
    c->device = "phone-1";  // a paired app: it is shown the sessions
    d->hub->add(c);
    return c;
  }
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
  base::Context apiCtx = base::Context::Background().WithCancel();
  std::jthread runner;
  std::shared_ptr<agyPane> pane;
  std::string transcript;
};

const std::string kGitPush =
    R"({"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_WAITING","metadata":{"toolCall":{"name":"run_command","argumentsJson":"{\"CommandLine\":\"git push origin main\"}"}},)"
    R"("requestedInteraction":{"permission":{"resource":{"action":"command","target":"git push origin main"},"persistSuggestionType":"PERSIST_SUGGESTION_TYPE_SUGGESTED","suggestedPersistPattern":"git push"}}})";

TEST_F(AgyDriverTest, WaitingStepsAreShownAndAnsweredThroughTheAPI) {
  auto seen = app();
  startAPI(true);
  stepUpdate(3, kGitPush);
  ASSERT_TRUE(waitUntil([&] { return WaitOf(kConv).prompt && WaitOf(kConv).prompt->request_id == "ag:t-1:3"; }));
  EXPECT_TRUE(Logged("waiting: session 5f0c1e2d is waiting on a permission for run_command, from Antigravity step 3, "
                     "answerable from the app"));
  // The session frame goes out after the registry change that the wait above saw.
  bool framed = false;
  EXPECT_TRUE(waitUntil([&] {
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
  EXPECT_EQ((*body)["interaction"]["permission"]["scope"], "PERMISSION_SCOPE_CONVERSATION");
  EXPECT_EQ((*body)["interaction"]["permission"]["persistGrants"]["allow"], json::Value::array({"command(git push)"}));
  EXPECT_EQ(WaitOf(kConv).prompt->answered, "allow_session");
  EXPECT_EQ(driver().AnswerPermission(v).error, "That prompt has already been answered");
  EXPECT_TRUE(Logged("already answered allow_session from the app"));

  // A second wait follows the first; the server no longer holds it.
  stepUpdate(4, R"({"type":"CORTEX_STEP_TYPE_VIEW_FILE","status":"CORTEX_STEP_STATUS_WAITING","requestedInteraction":{"filePermission":{"absolutePathUri":"file:///etc/hosts","blockReason":"BLOCK_REASON_OUTSIDE_WORKSPACE"}}})");
  stepUpdate(3, R"({"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_DONE"})");
  ASSERT_TRUE(waitUntil([&] { return WaitOf(kConv).prompt && WaitOf(kConv).prompt->request_id == "ag:t-1:4"; }));
  EXPECT_EQ(WaitOf(kConv).prompt->summary, "/etc/hosts");
  ls.set(lsapi::kIdle, "step 4 not registered for step");
  v.request_id = "ag:t-1:4";
  v.behavior = "allow_session";
  EXPECT_EQ(driver().AnswerPermission(v).error, "That prompt can't be answered that way");
  v.behavior = "deny";
  EXPECT_EQ(driver().AnswerPermission(v).error, "That has already been answered");

  stepUpdate(4, R"({"type":"CORTEX_STEP_TYPE_VIEW_FILE","status":"CORTEX_STEP_STATUS_DONE"})");
  ASSERT_TRUE(waitUntil([&] { return WaitOf(kConv).kind.empty(); }));
  EXPECT_TRUE(Logged("waiting: session 5f0c1e2d no longer waiting on a permission for view_file: Antigravity has "
                     "nothing waiting") ||
              Logged("Antigravity has nothing waiting"));
}

TEST_F(AgyDriverTest, QuestionsAreAnsweredAndOtherWaitsLeftAlone) {
  startAPI(true);
  Add(kConv, [](registry::Session& s) { s.Waiting = protocol::Waiting{.kind = "peer_message", .since = base::Time::Now()}; });
  const std::string ask =
      R"({"type":"CORTEX_STEP_TYPE_ASK_QUESTION","status":"CORTEX_STEP_STATUS_WAITING","requestedInteraction":{"askQuestion":{"questions":[{"question":"Which db?","options":[{"id":"o1","text":"sqlite"},{"id":"o2","text":"pg"}]}]}}})";
  stepUpdate(6, ask);
  ASSERT_TRUE(waitUntil([&] { return d->AntigravityAPI()->Waiting(kConv).size() == 1; }));
  d->syncAgyWait(kConv);
  EXPECT_EQ(WaitOf(kConv).kind, "peer_message");  // not replaced
  Add(kConv, [](registry::Session& s) { s.Waiting = protocol::Waiting{}; });
  d->syncAgyWait(kConv);
  ASSERT_TRUE(WaitOf(kConv).question);
  EXPECT_EQ(WaitOf(kConv).tool, "ask_question");
  EXPECT_EQ(WaitOf(kConv).question->id, "ag:t-1:6");

  protocol::QuestionAnswer a{.session_id = kConv, .question_id = "ag:t-1:6", .answers = {{"Which db?", {"mongo"}, ""}}};
  EXPECT_EQ(driver().AnswerQuestion(a).error, "That isn't one of the choices offered");
  a.answers = {{"Which db?", {"pg"}, ""}};
  auto st = driver().AnswerQuestion(a);
  EXPECT_TRUE(st.ok) << st.error;
  ASSERT_EQ(ls.bodies("HandleCascadeUserInteraction").size(), 1u);
  auto body = json::Parse(ls.bodies("HandleCascadeUserInteraction").back());
  ASSERT_TRUE(body);
  const auto& response = (*body)["interaction"]["askQuestion"]["responses"][0];
  EXPECT_EQ(response["question"], "Which db?");
  EXPECT_EQ(response["selectedOptionIds"], json::Value::array({"o2"}));
  EXPECT_EQ(driver().AnswerQuestion(a).error, "That question has already been answered");
  EXPECT_TRUE(Logged("already answered from the app"));
}

// A subagent's waiting step is shown on the root session and answered in
// the subagent's conversation, through the root's agy process.
TEST_F(AgyDriverTest, SubagentWaitsBelongToTheRootSession) {
  const std::string brain = cfg->AntigravityRoot + "/.gemini/antigravity-cli/brain/";
  const std::string record = brain + kConv + "/.system_generated/subagents/" + kChild + ".json";
  std::filesystem::create_directories(std::filesystem::path(record).parent_path());
  std::ofstream(record) << R"({"conversationId":")" << kChild << R"(","spawnStepIndex":2})";
  startAPI(true, {kConv, kChild});
  ls.send(std::string(R"({"conversationId":")") + kChild + R"(","trajectoryId":"t-c"})",
          kChild);
  ASSERT_TRUE(waitUntil([&] { return d->AntigravityAPI()->Following(kChild); }));
  ls.send(R"({"mainTrajectoryUpdate":{"stepsUpdate":{"indices":[2],"steps":[)" + kGitPush + "]}}}", kChild);
  ASSERT_TRUE(waitUntil([&] { return WaitOf(kConv).prompt && WaitOf(kConv).prompt->request_id == "ag:t-c:2"; }));
  EXPECT_EQ(WaitOf(kConv).agent_id, "");
  EXPECT_FALSE(d->reg->Get(kChild));
  auto st = driver().AnswerPermission({.session_id = kConv, .request_id = "ag:t-c:2", .behavior = "allow"});
  EXPECT_TRUE(st.ok) << st.error;
  auto body = json::Parse(ls.bodies("HandleCascadeUserInteraction").at(0));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["cascadeId"], kChild);
  EXPECT_EQ((*body)["interaction"]["permission"], json::Value::object({{"allow", true}}));
}

TEST_F(AgyDriverTest, InterruptThroughTheAPI) {
  startAPI(true);
  ls.set(lsapi::kRunning);
  auto st = driver().Interrupt(kConv);
  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_TRUE(st.stopped);
  EXPECT_EQ(ls.bodies("CancelCascadeInvocation"),
            (std::vector<std::string>{std::string(R"({"cascadeId":")") + kConv + R"(","killBackgroundTasks":false})"}));
  EXPECT_TRUE(Logged("interrupt: web stopped through the agy API, commands ended: false"));
  EXPECT_FALSE(d->reg->Get(kConv)->StoppedAt.IsZero());

  auto idle = driver().Interrupt(kConv);
  EXPECT_FALSE(idle.ok);
  EXPECT_EQ(idle.error, "that session isn't working right now");
  EXPECT_EQ(ls.bodies("CancelCascadeInvocation").size(), 1u);
  Add(kConv, [](registry::Session& s) { s.Host = "mini"; });
  EXPECT_EQ(driver().Interrupt(kConv).error,
            "web is on mini, and Pellora can only stop Antigravity sessions on this machine");
}

// Without a token Escape goes to the pane; the turn's commands end, not an
// earlier turn's, with the last user step past the first 64 MiB.
TEST_F(AgyDriverTest, InterruptWithEscape) {
  startAPI(false);
  usePane();
  {
    std::ofstream out(transcript, std::ios::app);
    const std::string filler = R"({"step_index":2,"type":"PLANNER_RESPONSE","content":")" + std::string(1 << 20, 'f') +
                               "\"}\n";
    for (int i = 0; i < 65; ++i) out << filler;
    out << R"({"step_index":5,"type":"USER_INPUT","content":"<USER_REQUEST>again</USER_REQUEST>"})" << "\n";
  }
  auto command = [&](int step) {
    base::StartOptions o;
    o.args = {"/bin/sleep", "30"};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string("ANTIGRAVITY_CONVERSATION_ID=") + kConv,
                                     R"(ANTIGRAVITY_SOURCE_METADATA={"tool":{"stepIndex":)" + std::to_string(step) +
                                         "}}"};
    return base::Start(o);
  };
  auto earlier = command(3);  // a dev server of the first turn
  auto current = command(6);
  ASSERT_TRUE(earlier && current);
  ASSERT_TRUE(waitUntil([&] {
    return base::ReadFile("/proc/" + std::to_string(current->Pid()) + "/comm").value_or("").starts_with("sleep");
  }));

  pane->working = false;
  EXPECT_EQ(driver().Interrupt(kConv).error, "that session isn't working right now");
  EXPECT_TRUE(pane->pressed.empty());

  pane->working = true;
  auto st = driver().Interrupt(kConv);
  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_TRUE(st.stopped);
  EXPECT_TRUE(st.ended);
  EXPECT_EQ(pane->pressed, (std::vector<std::string>{"Esc"}));
  EXPECT_TRUE(Logged("interrupt: web stopped with Escape in main pane 3 (its agy API is not reachable yet), prompt "
                     "back true, commands ended: true"));
  auto ended = current->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_EQ(::kill(earlier->Pid(), 0), 0);  // spared
}

TEST_F(AgyDriverTest, RepliesThroughTheAPI) {
  startAPI(true);
  const std::string png = "\x89PNG\r\n\x1a\n0000";
  replyHandOver h;
  h.road = "from a client";
  h.began = base::SteadyNow();
  h.replyID = "app-1";
  h.addressed = kConv;
  h.target = kConv;
  h.text = "ship it";
  h.images = {std::vector<std::uint8_t>(png.begin(), png.end())};
  std::thread confirm([&] {
    if (!waitUntil([&] { return !ls.bodies("SendUserCascadeMessage").empty(); })) return;
    auto body = json::Parse(ls.bodies("SendUserCascadeMessage")[0]);
    const std::string tag = (*body)["tags"][0].get<std::string>();
    stepUpdate(9, R"({"type":"CORTEX_STEP_TYPE_USER_INPUT","status":"CORTEX_STEP_STATUS_DONE","userInput":{"items":[{"text":"ship it"}],"tags":[")" +
                      tag + R"("],"media":[{"mimeType":"image/png"}]}})");
  });
  auto outcome = d->handOverReply(h, driver(), {});
  confirm.join();
  EXPECT_EQ(outcome.state, protocol::ReplyState::kDelivered) << outcome.detail;
  auto body = json::Parse(ls.bodies("SendUserCascadeMessage").at(0));
  ASSERT_TRUE(body);
  EXPECT_TRUE((*body)["tags"][0].get<std::string>().starts_with("pellora:"));
  EXPECT_EQ((*body)["deliveryStrategy"], "MESSAGE_DELIVERY_STRATEGY_NEXT_INVOCATION");
  EXPECT_EQ((*body)["media"][0]["mimeType"], "image/png");
  EXPECT_EQ((*body)["media"][0]["inlineData"], base::Base64Encode(std::string_view(png)));
  EXPECT_EQ((*body)["cascadeConfig"], json::Value::object({{"m", 1}}));
  // The arrival wakes the reply road before it logs.
  EXPECT_TRUE(waitUntil([&] { return Logged("seen on the API's stream"); }));
}

TEST_F(AgyDriverTest, TypedRepliesHeldAndRefused) {
  usePane();
  EXPECT_EQ(driver().ReplyRefusal(kConv).refuse, false);
  protocol::SessionView view;
  d->agyReplyView(*d->reg->Get(kConv), view);
  EXPECT_TRUE(view.can_reply);
  EXPECT_TRUE(view.reply_text_only);

  // Refused before anything is booked.
  EXPECT_THAT(driver().DeliverReply(kConv, "r0", "hi", {"/tmp/x.png"}).error().Message(),
              HasSubstr("pictures cannot reach web yet"));
  EXPECT_THAT(driver().DeliverReply(kConv, "r0", " /compact", {}).error().Message(),
              HasSubstr("can't start with /"));
  EXPECT_TRUE(d->agyReplies->pending.empty());

  // Typed, entered and seen in the transcript.
  std::thread confirm([&] {
    if (!waitUntil([&] {
          std::lock_guard lock(pane->mu);
          return !pane->entered.empty();
        })) {
      return;
    }
    convo::Entry e;
    e.Type = "user";
    e.Texts = {"hello\nworld  bye"};
    e.Timestamp = base::Time::Now();
    d->noteAgyArrivals(kConv, {e});
  });
  replyHandOver h{.road = "from a client", .began = base::SteadyNow(), .replyID = "app-2", .addressed = kConv,
                  .target = kConv, .text = "hello\r\nworld\tbye"};
  auto outcome = d->handOverReply(h, driver(), {});
  confirm.join();
  EXPECT_EQ(outcome.state, protocol::ReplyState::kDelivered) << outcome.detail;
  EXPECT_EQ(pane->typed, (std::vector<std::string>{"\x1b[200~hello\nworld bye\x1b[201~"}));
  EXPECT_EQ(pane->pressed, (std::vector<std::string>{"Enter"}));

  // agy at work: held, then typed once the turn is over.
  pane->working = true;
  h.replyID = "app-3";
  h.text = "and this";
  outcome = d->handOverReply(h, driver(), {});
  EXPECT_EQ(outcome.state, protocol::ReplyState::kQueued);
  EXPECT_EQ(outcome.detail, "web is working, so Pellora types it at its prompt once the turn ends");
  pane->working = false;
  d->reviewAgyReplies(base::Context::Background());
  EXPECT_TRUE(Logged("handed over (pane) after being held while it worked"));
  EXPECT_EQ(pane->entered.back(), "and this");

  // Text standing at the prompt is never typed over.
  pane->input = "my own words";
  EXPECT_THAT(driver().DeliverReply(kConv, "r9", "later", {}).error().Message(),
              HasSubstr("there is already text at web's prompt, so nothing was typed: \"my own words\""));
}

TEST_F(AgyDriverTest, RepliesOutliveARestartAndLateOutcomesReachApps) {
  usePane();
  const std::string book = sandbox.state() + "/antigravity-replies.json";
  const std::string at = base::Time::Now().Add(-1min).UTC().FormatRFC3339Nano();
  std::ofstream(book) << R"([null, {"reply_id":""}, {"reply_id":"r1","session_id":")" << kConv
                      << R"(","text":"again","route":"pane","state":"sending","at":")" << at << R"("}])";
  d->loadAgyReplies();
  EXPECT_TRUE(Logged("antigravity replies: 1 from before the restart still waiting to be seen"));
  d->reviewAgyReplies(base::Context::Background());  // looked for, not found
  d->reviewAgyReplies(base::Context::Background());  // sent again
  EXPECT_TRUE(Logged("antigravity reply r1 to 5f0c1e2d: the daemon stopped before handing it over; sending it now (pane)"));
  EXPECT_EQ(pane->entered, (std::vector<std::string>{"again"}));
  const std::string saved = base::ReadFile(book).value_or("");
  EXPECT_THAT(saved, HasSubstr(R"("state": "typed")"));
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("\"images\"")));
  struct stat info {};
  ASSERT_EQ(::stat(book.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Never seen: given up after 120 s, and told to an app that connects.
  {
    std::lock_guard lock(d->agyReplies->mu);
    d->agyReplies->pending["r1"]->SentAt = base::Time::Now().Add(-121s);
  }
  d->reviewAgyReplies(base::Context::Background());
  EXPECT_TRUE(Logged("antigravity reply r1 to web: never showed it arriving. Antigravity never showed it arriving; "
                     "look at the session before sending it again"));
  EXPECT_TRUE(d->agyReplies->pending.empty());
  auto late = std::make_shared<hubClient>(nullptr);
  d->replayAgyReplyStatuses(late);
  auto told = frames(*late, "reply_status");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["reply_id"], "r1");
  EXPECT_EQ(told[0]["state"], "failed");
  {
    std::lock_guard lock(d->agyReplies->mu);
    d->agyReplies->resolved[0].ts = base::Time::Now().Add(-11min);
  }
  d->replayAgyReplyStatuses(late);
  EXPECT_TRUE(frames(*late, "reply_status").empty());
}

// A session the API does not reach: its prompt is read off the pane while
// the transcript has a call pending, once per prompt, and cleared when
// either goes; a peer-message wait is never touched.
TEST_F(AgyDriverTest, PromptsAreReadOffThePaneWithoutTheAPI) {
  usePane();
  const std::string bin = cfg->StateDir + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file("/bin/sleep", bin + "/agy");
  base::StartOptions o;
  o.args = {bin + "/agy", "30"};
  auto agy = base::Start(o);
  ASSERT_TRUE(agy);
  ASSERT_TRUE(waitUntil([&] { return proc::IsAgy(agy->Pid()); }));
  Add(kConv, [&](registry::Session& s) { s.ClaudePID = agy->Pid(); });
  auto pending = [&](const std::string& command) {
    std::ofstream(transcript, std::ios::app)
        << R"({"step_index":1,"type":"PLANNER_RESPONSE","tool_calls":[{"name":"run_command","args":{"CommandLine":")"
        << command << R"(","Cwd":"/repo"}}]})" << "\n";
  };
  const std::string prompt = "agy\n\nRun command\n" + std::string("────────────────") +
                             "\nnpm test\nRun this command?\n> 1. Yes\n  2. No\n  ↑/↓ Navigate · enter Select\n";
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
  EXPECT_EQ(w.prompt->summary, "npm test -- --watch");
  EXPECT_EQ(w.prompt->detail, "in /repo");
  const std::string line = "waiting: session " + std::string(kConv).substr(0, 8) +
                           " is waiting on a permission for run_command, read off its screen before its API token is "
                           "known, read-only, answered in the terminal";
  EXPECT_TRUE(Logged(line));
  ForgetLog();
  poll();
  EXPECT_FALSE(Logged("waiting: session"));  // the same prompt is not announced again

  pending("npm run build --verbose");  // the prompt changes: its first time stays
  poll();
  EXPECT_EQ(WaitOf(kConv).prompt->summary, "npm run build --verbose");
  EXPECT_TRUE(WaitOf(kConv).since.Equal(w.since));

  pane->unreadable = true;
  poll();
  EXPECT_EQ(WaitOf(kConv).kind, "permission");  // an unreadable pane changes nothing
  pane->unreadable = false;

  pane->plain = "agy\n";
  poll();
  EXPECT_TRUE(WaitOf(kConv).kind.empty());
  EXPECT_TRUE(Logged("its prompt is gone from the terminal"));

  pane->plain = prompt;
  Add(kConv, [](registry::Session& s) { s.Waiting = protocol::Waiting{.kind = "peer_message"}; });
  poll();
  EXPECT_EQ(WaitOf(kConv).kind, "peer_message");
}

}  // namespace agydrivertest
}  // namespace pellora::daemon
