// The Codex driver against a scripted app-server: open requests become the
// session's waiting state and the phone's answers go back to them; replies
// are booked, sent and confirmed; `codex queue` runs as a fake; an
// interrupt without the app-server stops the turn at its next tool call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/taskgroup.h"
#include "codex/appserver/appserver.h"
#include "codex/appserver/appserver_testing.h"
#include "convo/entry.h"
#include "daemon/agentlink/link_testing.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/codexdriver/driver.h"
#include "daemon/daemon.h"
#include "daemon/replies/confirm.h"
#include "daemon/replies/drivers.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "registry/registry.h"

namespace pellora::daemon {

// Runs the daemon's own Codex client against a stub server: the stub pushes JSON frames, the
// client turns them into events for onCodexEvent, and the driver's answers are read back from the
// frames the client wrote. The client works on its own thread, so tests wait with eventually or
// LoggedSoon before they check state. The reply tests add the book file on disk and a shell script
// in place of the `codex` command. Tests that do not call follow() have no app-server at all,
// which is itself the case some of them check.
extern base::Duration codexQueueLimit;

namespace {

namespace ast = appserver::appservertest;

// Log lines about events show the last twelve characters, "00000000abcd"; lines about the session
// show the first eight, "019b2f4e".
constexpr const char* kThread = "019b2f4e-2222-7000-8000-00000000abcd";

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after about 20 seconds of polling, so a condition met during the last sleep
  // still counts.
  return pred();
}

class CodexDriver : public linktest::LinkTest {
 protected:
  void TearDown() override {
    // The client goes first so that no new event can start a background task while the next line
    // waits for them.
    stopClient();
    if (d) d->background->Wait();
  }
  // A daemon following a scripted app-server.
  void follow() {
    stub = std::make_unique<ast::stubServer>(home.path);
    stub->start();
    appserver::ClientOptions options;
    options.SocketPath = appserver::SocketPathOf(home.path);
    // Called from the client's thread with the fixture captured, so that thread must be joined
    // before the daemon is destroyed.
    options.Observer_ = [this](const appserver::Event& ev) { d->onCodexEvent(ev); };
    // Short backoffs keep a failed first connection from costing the test much time.
    options.MinBackoff = base::milliseconds(20);
    options.MaxBackoff = base::milliseconds(100);
    // Installed on the daemon itself, so the driver answers through the same client that receives
    // the requests.
    d->codex = std::make_unique<appserver::Service>();
    d->codex->Client_ = std::make_unique<appserver::Client>(options);
    clientCtx = base::Context::Background().WithCancel();
    runner = std::thread([this] { (void)d->codex->Client_->Run(clientCtx); });
    // A failed ASSERT here leaves only follow(); the calling test goes on and fails at its own
    // checks.
    ASSERT_TRUE(eventually([&] { return d->codex->Client_->Connected(); }));
  }
  void stopClient() {
    // Not joinable when follow() was never called or the client was already stopped, so TearDown
    // can call this for every test.
    if (!runner.joinable()) return;
    // Cancelling has to come before the join, because Run goes on until its context ends.
    clientCtx.Cancel();
    runner.join();
    if (stub) stub->stop();
  }
  registry::Session addCodex(const std::string& id = kThread) {
    return Add(id, [](registry::Session& s) {
      // The harness is what makes driverFor pick the Codex driver. The name appears in log lines;
      // sessions made with Add alone show as "web".
      s.Harness = "codex";
      s.Identity.name = "Ana";
    });
  }
  void ask(int id, const std::string& method, json::Value params) {
    // `params` is taken by value so the thread id can be added without touching the caller's
    // object.
    params["threadId"] = kThread;
    stub->pushJSON(json::Value{{"id", id}, {"method", method}, {"params", params}});
  }
  void resolve(int id) {
    stub->pushJSON(
        json::Value{{"method", "serverRequest/resolved"}, {"params", {{"threadId", kThread}, {"requestId", id}}}});
  }
  // The frames the client wrote that answer request `id`.
  std::string answerTo(int id) {
    std::string found;
    stub->waitFrames([&](const auto& all) {
      for (const auto& c : all) {
        for (const auto& f : c) {
          auto v = json::Parse(f);
          // An answer carries a result and the request's id but no method, which tells it from the
          // client's own requests. If none came, the returned string is empty and the caller's
          // comparison fails.
          if (v && v->is_object() && v->contains("result") && (*v)["id"] == id && !v->contains("method")) {
            found = *json::Marshal((*v)["result"]);
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  harness::Driver& driver() { return d->driverFor(kThread); }

  ast::tempHome home;
  std::unique_ptr<ast::stubServer> stub;
  base::Context clientCtx = base::Context::Background();
  // Destroying a thread that is still joinable ends the whole process, so stopClient must have run
  // before the fixture goes.
  std::thread runner;
};

TEST_F(CodexDriver, CommandApprovalWaitsAndIsAnsweredOnce) {
  addCodex();
  follow();
  // Zero is a valid request id and must not be read as a missing one.
  ask(0, "item/commandExecution/requestApproval",
      {{"itemId", "call_1"}, {"command", "/bin/bash -lc 'touch x'"}, {"availableDecisions", {"accept", "decline"}}});
  ASSERT_TRUE(eventually([&] { return WaitOf(kThread).kind == "permission"; }));
  protocol::Waiting w = WaitOf(kThread);
  EXPECT_EQ(w.tool, "Bash");
  ASSERT_TRUE(w.prompt);
  // Built as "cx:", the thread, the request id and the item id, joined by "#", with a last part
  // that is empty here.
  const std::string id = std::string("cx:") + kThread + "#0#call_1#";
  EXPECT_EQ(w.prompt->request_id, id);
  // The summary shows the inner command without its "/bin/bash -lc" wrapper.
  EXPECT_EQ(w.prompt->summary, "touch x");
  EXPECT_TRUE(LoggedSoon("waiting: session 019b2f4e is waiting on a permission for Bash, from Codex's "
                     "item/commandExecution/requestApproval, answerable from the app"));
  EXPECT_TRUE(d->codexPromptLive(kThread, id));
  // An id without the "cx:" form belongs to no request on the app-server.
  EXPECT_FALSE(d->codexPromptLive(kThread, "abcde"));

  // Refusals, in the order of their checks.
  struct tc {
    protocol::PermissionVerdict v;
    const char* error;
    const char* log;
  };
  // Each case spoils one thing and keeps the rest right, so the error shows which check refused
  // it. The last fails because the request offered only accept and decline, which leaves no way to
  // allow for the session.
  for (const tc& c : std::vector<tc>{
           {{.session_id = kThread, .request_id = id, .behavior = ""}, "That isn't an answer Codex takes",
            "permission: verdict - on cx:"},
           {{.session_id = "nobody", .request_id = id, .behavior = "allow"}, "Pellora doesn't know that session",
            "for Codex session nobody dropped: unknown session"},
           {{.session_id = kThread, .request_id = "", .behavior = "allow"}, "Answer this one in the terminal",
            "permission: verdict allow on - for Codex session 019b2f4e dropped: no request id"},
           {{.session_id = kThread, .request_id = id + "x", .behavior = "allow"},
            "That prompt has already been answered", "not the prompt the session is waiting at"},
           {{.session_id = kThread, .request_id = id, .behavior = "allow_session"},
            "That prompt can't be answered that way", "not offered by this prompt"},
       }) {
    protocol::PermissionVerdict v = c.v;
    auto st = driver().AnswerPermission(v);
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error, c.error);
    EXPECT_TRUE(LoggedSoon(c.log)) << c.log;
  }

  auto st = driver().AnswerPermission({.session_id = kThread, .request_id = id, .behavior = "deny"});
  EXPECT_TRUE(st.ok) << st.error;
  // "deny" is sent in Codex's own wording, the "decline" that the request listed.
  EXPECT_EQ(answerTo(0), R"({"decision":"decline"})");
  EXPECT_TRUE(LoggedSoon("permission: verdict deny on item/commandExecution/requestApproval for Codex session 019b2f4e "
                     "sent to the app-server"));
  // The prompt stays on the session, marked with its answer, until Codex reports the request
  // resolved. That mark is what refuses the second verdict below, even though it is a different
  // one.
  EXPECT_EQ(WaitOf(kThread).prompt->answered, "deny");
  auto again = driver().AnswerPermission({.session_id = kThread, .request_id = id, .behavior = "allow"});
  EXPECT_EQ(again.error, "That prompt has already been answered");
  EXPECT_TRUE(LoggedSoon("already answered deny from the app"));

  // Only now does the wait clear; sending the answer did not do it.
  resolve(0);
  ASSERT_TRUE(eventually([&] { return WaitOf(kThread).kind.empty(); }));
  EXPECT_TRUE(LoggedSoon("waiting: session 019b2f4e no longer waiting on a permission for Bash: Codex has nothing open"));
}

TEST_F(CodexDriver, EarliestRequestFirstAndSubagentsShowInTheirSession) {
  addCodex();
  follow();
  ask(3, "item/fileChange/requestApproval", {{"itemId", "p1"}, {"grantRoot", "/w"}});
  ASSERT_TRUE(eventually([&] { return WaitOf(kThread).tool == "apply_patch"; }));
  ask(4, "item/permissions/requestApproval", {{"itemId", "p2"}, {"permissions", nullptr}});
  // Waits until the client holds both requests. Without this the next check could pass merely
  // because the second had not arrived yet.
  ASSERT_TRUE(eventually([&] { return d->codex->Client_->ThreadOf(kThread)->PendingRequests.size() == 2; }));
  EXPECT_EQ(WaitOf(kThread).prompt->summary, "Write access under /w");
  // Resolving the earlier request brings the later one forward as the session's wait.
  resolve(3);
  ASSERT_TRUE(eventually([&] { return WaitOf(kThread).tool == "Permissions"; }));
  const std::string id = std::string("cx:") + kThread + "#4#p2#";
  auto st = driver().AnswerPermission({.session_id = kThread, .request_id = id, .behavior = "allow"});
  EXPECT_TRUE(st.ok) << st.error;
  // The null permissions of the request go back as an empty object, and a plain "allow" covers the
  // turn only.
  EXPECT_EQ(answerTo(4), R"({"permissions":{},"scope":"turn"})");
}

TEST_F(CodexDriver, QuestionsAndFormsAreAnsweredFromTheApp) {
  addCodex();
  follow();
  // The question offers one option and also permits a free answer through isOther.
  ask(5, "item/tool/requestUserInput",
      {{"itemId", "q1"},
       {"questions",
        {{{"id", "db"}, {"header", "DB"}, {"question", "Which?"}, {"isOther", true},
          {"options", {{{"label", "Postgres"}, {"description", ""}}}}}}}});
  ASSERT_TRUE(eventually([&] { return WaitOf(kThread).kind == "question"; }));
  protocol::Waiting w = WaitOf(kThread);
  EXPECT_EQ(w.tool, "request_user_input");
  const std::string id = std::string("cx:") + kThread + "#5#q1#";
  ASSERT_TRUE(w.question);
  EXPECT_EQ(w.question->id, id);

  struct tc {
    protocol::QuestionAnswer a;
    const char* error;
  };
  // In order: an unknown session, an empty question id, a choice together with free text, and
  // neither of the two.
  for (const tc& c : std::vector<tc>{
           {{.session_id = "nobody", .question_id = id}, "Pellora doesn't know that session"},
           {{.session_id = kThread, .question_id = ""}, "That question has already been answered"},
           {{.session_id = kThread, .question_id = id, .answers = {{"Which?", {"Postgres"}, "and"}}},
            "That question takes one answer"},
           {{.session_id = kThread, .question_id = id, .answers = {{"Which?", {}, ""}}}, "Every question needs an answer"},
       }) {
    protocol::QuestionAnswer a = c.a;
    auto st = driver().AnswerQuestion(a);
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.error, c.error);
  }
  auto st = driver().AnswerQuestion({.session_id = kThread, .question_id = id, .answers = {{"Which?", {}, "  later  "}}});
  EXPECT_TRUE(st.ok) << st.error;
  // Free text is trimmed, so "  later  " becomes "later", and it travels as a note next to the
  // "None of the above" choice.
  EXPECT_EQ(answerTo(5), R"({"answers":{"db":{"answers":["None of the above","user_note: later"]}}})");
  EXPECT_TRUE(WaitOf(kThread).question->answered);
  // Refused although Codex has not resolved the request yet; the first answer is enough to close
  // the question.
  EXPECT_EQ(driver().AnswerQuestion({.session_id = kThread, .question_id = id, .answers = {{"Which?", {"Postgres"}, ""}}}).error,
            "That question has already been answered");
  resolve(5);
  ASSERT_TRUE(eventually([&] { return WaitOf(kThread).kind.empty(); }));

  // An MCP form, then one Pellora can only show.
  ask(6, "mcpServer/elicitation/request",
      {{"serverName", "docs"}, {"mode", "form"}, {"message", "Fill"},
       {"requestedSchema", {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}}});
  ASSERT_TRUE(eventually([&] { return WaitOf(kThread).tool == "mcp: docs"; }));
  // An elicitation has no item id, so both parts after the request id are empty.
  const std::string form = std::string("cx:") + kThread + "#6##";
  // The field is an integer, so "2.5" is turned down. Nothing is sent for it and the form stays
  // open, which lets the "2" on the next step succeed.
  EXPECT_EQ(driver().AnswerQuestion({.session_id = kThread, .question_id = form, .answers = {{"n", {}, "2.5"}}}).error,
            "That answer needs to be a whole number");
  EXPECT_TRUE(driver().AnswerQuestion({.session_id = kThread, .question_id = form, .answers = {{"n", {}, "2"}}}).ok);
  // The typed "2" goes back as a JSON number, as the schema's integer type asks.
  EXPECT_EQ(answerTo(6), R"({"action":"accept","content":{"n":2},"_meta":null})");
  resolve(6);
  ASSERT_TRUE(eventually([&] { return WaitOf(kThread).kind.empty(); }));
  ask(7, "mcpServer/elicitation/request", {{"serverName", "docs"}, {"mode", "strange"}, {"message", "Hm"}});
  ASSERT_TRUE(eventually([&] { return WaitOf(kThread).kind == "question"; }));
  // A form mode Pellora does not know is still shown, but with an empty question id, which marks
  // it as one to answer in the terminal.
  EXPECT_TRUE(WaitOf(kThread).question->id.empty());
  EXPECT_TRUE(LoggedSoon("from Codex's mcpServer/elicitation/request, read-only, answered in the terminal"));
  EXPECT_EQ(driver().AnswerQuestion({.session_id = kThread, .question_id = "cx:x"}).error,
            "Answer this one in the terminal");
}

TEST_F(CodexDriver, HookPromptsStayWhenCodexHasNothingOpen) {
  addCodex();
  d->reg->Update(kThread, [](registry::Session& s) {
    s.Waiting.kind = "permission";
    s.Waiting.tool = "Bash";
    s.Waiting.prompt = protocol::PermissionPrompt{};
    // No "cx:" prefix, so this wait was not set from an app-server request and the sync below must
    // leave it alone.
    s.Waiting.prompt->request_id = "abcde";
  });
  d->syncCodexWait(kThread);
  EXPECT_EQ(WaitOf(kThread).prompt->request_id, "abcde");
  // A verdict on a prompt that is not the app-server's is answered in the
  // terminal.
  auto st = driver().AnswerPermission({.session_id = kThread, .request_id = "abcde", .behavior = "allow"});
  EXPECT_EQ(st.error, "Answer this one in the terminal");
  EXPECT_TRUE(LoggedSoon("not a request on the shared app-server"));
}

class CodexReplies : public CodexDriver {
 protected:
  std::string bookPath() { return sandbox.state() + "/codex-replies.json"; }
  // The fallback tells a missing file apart from an empty book, which is saved as "[]".
  std::string readBook() { return base::ReadFile(bookPath()).value_or("<none>"); }
};

TEST_F(CodexReplies, BookLoadsWhatItCanAndSavesWhole) {
  d->loadCodexReplies();
  // A missing file is a normal first start: nothing is logged and no file is written.
  EXPECT_FALSE(Logged("codex replies"));
  EXPECT_FALSE(std::filesystem::exists(bookPath()));

  // Valid JSON, but an object where the book is an array, so the load is refused as a whole.
  ASSERT_TRUE(base::WriteFile(bookPath(), R"({"reply_id":"x"})", 0600));
  d->loadCodexReplies();
  EXPECT_TRUE(LoggedSoon("codex replies: " + bookPath() + " is unreadable, starting without it: json: cannot unmarshal object"));

  // Two of the four entries load: the one without a reply_id and the null are passed over, and the
  // unknown "extra" member does not stop its entry.
  ASSERT_TRUE(base::WriteFile(bookPath(), R"([
    {"reply_id":"b","session_id":"S","text":"two","route":"turn","state":"sent","at":"2026-01-01T10:00:02Z","sent_at":"2026-01-01T10:00:02Z","extra":1},
    {"session_id":"S","text":"none","route":"turn","state":"sent","at":"2026-01-01T10:00:00Z"},
    null,
    {"reply_id":"a","session_id":"S","text":"one","route":"queue","state":"queued","at":"2026-01-01T10:00:01Z"}])",
                              0600));
  d->loadCodexReplies();
  EXPECT_TRUE(LoggedSoon("codex replies: 2 from before the restart still waiting to be seen"));
  {
    // The block holds the mutex for both the look at `pending` and saveLocked, and ends before
    // codexReplyArrived goes to the book itself.
    std::lock_guard lock(d->codexReplies->mu);
    ASSERT_EQ(d->codexReplies->pending.size(), 2u);
    EXPECT_TRUE(d->codexReplies->pending["a"]->recovered);
    ASSERT_TRUE(d->codexReplies->saveLocked());
  }
  std::string saved = readBook();
  // The file above listed b first. Saving puts a first, which is the earlier of the two by its
  // `at` time.
  EXPECT_LT(saved.find("\"reply_id\": \"a\""), saved.find("\"reply_id\": \"b\"")) << saved;
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  // Equal first and last positions mean the member occurs no more than once, so a's unset time is
  // not written out.
  EXPECT_EQ(saved.find("\"sent_at\""), saved.rfind("\"sent_at\"")) << "only b was sent";
  struct stat info {};
  ASSERT_EQ(::stat(bookPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  d->codexReplyArrived("a", "in the rollout");
  d->codexReplyArrived("b", "on the app-server's stream");
  // The last arrival leaves an empty array on disk and does not remove the file.
  EXPECT_EQ(readBook(), "[]");
}

TEST_F(CodexReplies, TurnsStartedSteeredAndConfirmedFromTheStream) {
  d->loadCodexReplies();
  addCodex();
  // Marked as shared and with a client following, the session's replies go out as turns.
  d->reg->Update(kThread, [](registry::Session& s) { s.AppServer = "shared"; });
  follow();
  stub->on("turn/start", [](const json::Value&) { return ast::answer{{{"turn", {{"id", "turn-new-1"}}}}, {}}; });
  EXPECT_FALSE(driver().ReplyRefusal(kThread).refuse);

  ASSERT_TRUE(driver().DeliverReply(kThread, "r1", "-1, try the other way", {"/tmp/p.png"}));
  json::Value params = stub->waitRequest("turn/start");
  // The tag sent here is what the stream hands back as the item's clientId, and the arrival is
  // matched by it.
  EXPECT_EQ(params["clientUserMessageId"], "pellora:r1");
  // The log cuts the turn id to eight characters, while the book below keeps "turn-new-1" whole.
  // The text is 21 bytes long.
  EXPECT_TRUE(LoggedSoon("codex reply r1 to 019b2f4e: Codex started a turn with it (turn turn-new), 21 bytes, 1 pictures"));
  EXPECT_THAT(readBook(), testing::HasSubstr("\"turn_id\": \"turn-new-1\""));
  auto* queuer = dynamic_cast<replyQueuer*>(&driver());
  ASSERT_NE(queuer, nullptr);
  EXPECT_FALSE(queuer->ReplyQueued(kThread, "r1").first);

  // Registered before the item is pushed, so the wake-up cannot come ahead of the waiter.
  base::Signal seen = d->confirmations->expect("r1");
  stub->pushJSON(json::Value{{"method", "item/started"},
                             {"params", {{"threadId", kThread}, {"turnId", "turn-new-1"},
                                         {"item", {{"type", "userMessage"}, {"id", "u1"}, {"clientId", "pellora:r1"},
                                                   {"content", json::Value::array()}}}}}});
  EXPECT_TRUE(seen.WaitFor(base::seconds(10)));
  // Polled because codexReplyArrived wakes the waiter first and empties the book after it.
  EXPECT_TRUE(eventually([&] { return readBook() == "[]"; }));
  EXPECT_TRUE(eventually([&] { return Logged("codex reply r1 arrived in Ana (019b2f4e), seen on the app-server's stream"); }));
}

TEST_F(CodexReplies, QueueRunsTheCodexCommandWithOneArgumentEach) {
  ast::tempHome bin;
  const std::string fake = bin.path + "/codex";
  const std::string argv = bin.path + "/argv";
  // The script writes each argument on its own line, so a split or merged argument would show. The
  // message picks its behaviour: "fail" exits with 2 after two lines of error text, and "hang"
  // replaces the shell with a long sleep, so the kill hits the sleep itself.
  std::ofstream(fake) << "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " << argv << "; done\n"
                         "/usr/bin/env > " << bin.path << "/env\n"
                         "case \"$*\" in *fail*) printf 'usage\\nerror: no thread' >&2; exit 2;; *hang*) exec /bin/sleep 30;; esac\n"
                         "echo queued it\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  cfg->CodexPath = fake;
  cfg->CodexHome = "/codex-home";
  d->loadCodexReplies();
  Add(kThread, [](registry::Session& s) {
    // A session on its own server can be reached only through `codex queue`.
    s.Harness = "codex";
    s.AppServer = "private";
  });
  auto* queuer = dynamic_cast<replyQueuer*>(&driver());
  ASSERT_NE(queuer, nullptr);

  EXPECT_EQ(driver().DeliverReply(kThread, "p", "hi", {"/tmp/a.png"}).error().Message(),
            "pictures cannot reach web. It runs its own Codex server, so replies reach it only through codex queue, "
            "which carries text alone. Send the words without them");
  // The text starts with a dash; joined to "--message=" it cannot be taken for an option.
  ASSERT_TRUE(driver().DeliverReply(kThread, "q1", "-1, try the other way", {}));
  // The script appends to this file, so an exact match also shows that the refused picture reply
  // never ran the command.
  EXPECT_EQ(base::ReadFile(argv).value_or(""),
            std::string("queue\n--thread=") + kThread + "\n--message=-1, try the other way\n");
  std::string env = base::ReadFile(bin.path + "/env").value_or("");

  EXPECT_EQ(env.find("ZELLIJ_PANE_ID"), std::string::npos);
  // The line break ties the search to the start of a variable's name, so a value that contains the
  // word does not count.
  EXPECT_EQ(env.find("\nCLAUDE"), std::string::npos);
  EXPECT_THAT(env, testing::HasSubstr("CODEX_HOME=/codex-home\n"));
  EXPECT_EQ(env.find("CODEX_HOME="), env.rfind("CODEX_HOME="));
  EXPECT_TRUE(LoggedSoon("codex reply q1 to 019b2f4e: queued it"));
  EXPECT_EQ(queuer->ReplyQueued(kThread, "q1"), std::make_pair(true, std::string("queued for web. It runs as its next turn")));

  // The rollout's user record with the same text confirms it.
  convo::Entry e;
  e.Type = "user";
  // No client id here, so the match rests on text and time. The trailing line break is trimmed
  // before comparing, and one second back lies within the two-second slack.
  e.Texts = {"-1, try the other way\n"};
  e.Timestamp = base::Time::Now().Add(-base::seconds(1));
  d->noteCodexArrivals(kThread, {e});
  EXPECT_TRUE(LoggedSoon("codex reply q1 arrived in web (019b2f4e), seen in the rollout"));

  auto failed = driver().DeliverReply(kThread, "q2", "fail", {});
  ASSERT_FALSE(failed);
  // Only the last line of the error output is reported; the "usage" line before it is left out.
  EXPECT_EQ(failed.error().Message(), "codex queue failed: error: no thread");
  // Shortened so the hanging command is killed after 300 ms. It is set back before the ASSERT
  // below, which could leave the test early.
  codexQueueLimit = base::milliseconds(300);
  auto hung = driver().DeliverReply(kThread, "q3", "hang", {});
  codexQueueLimit = base::seconds(45);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Message(), "codex queue failed: signal: killed");
  // q1 left the book when it arrived, q2 and q3 when they failed.
  EXPECT_EQ(readBook(), "[]");
}

TEST_F(CodexReplies, RoutesAndTheirRefusals) {
  Add("p", [](registry::Session& s) {
    s.Harness = "codex";
    s.AppServer = "private";
  });
  Add("s", [](registry::Session& s) {
    s.Harness = "codex";
    s.AppServer = "shared";
  });
  // Its server is left unset, the case where neither route can be chosen.
  Add("u", [](registry::Session& s) { s.Harness = "codex"; });
  cfg->CodexPath = "/nonexistent/codex";
  // The route comes first in the pair, the reason for having none second.
  EXPECT_EQ(d->codexRoute(*d->reg->Get("p")).first, "queue");
  // follow() was not called, so there is no client for the shared server.
  EXPECT_EQ(d->codexRoute(*d->reg->Get("s")).second,
            "started on Codex's shared app-server, which this Pellora does not follow (codex.app_server is off)");
  EXPECT_EQ(d->codexRoute(*d->reg->Get("u")).second,
            "started where Pellora has not seen it run, on the shared app-server or its own");
  EXPECT_EQ(d->driverFor("u").DeliverReply("u", "r", "hi", {}).error().Message(),
            "web cannot be reached: it was started where Pellora has not seen it run, on the shared app-server or its "
            "own");
}

TEST_F(CodexDriver, InterruptWithoutTheAppServerStopsAtTheNextToolCall) {
  addCodex();
  EXPECT_EQ(driver().Interrupt("nobody").error, "Pellora doesn't know that session");
  // The session exists but has no recent event, so there is nothing to interrupt.
  EXPECT_EQ(driver().Interrupt(kThread).error, "that session isn't working right now");
  // A fresh event time makes the session count as working.
  d->reg->Update(kThread, [](registry::Session& s) { s.Activity.last_event_at = base::Time::Now(); });
  auto st = driver().Interrupt(kThread);
  EXPECT_TRUE(st.ok) << st.error;
  // Accepted but not yet carried out: the turn ends when its next tool call asks the hook.
  EXPECT_TRUE(st.next_step);
  EXPECT_FALSE(st.stopped);
  EXPECT_TRUE(LoggedSoon("interrupt: Ana asked to stop at its next tool call (it is not on the shared codex app-server), "
                     "running command ended: false"));
  protocol::ToolHookRequest hook;
  hook.session_id = kThread;
  hook.event = "PreToolUse";
  hook.tool_name = "Bash";
  // Asked twice because the first stopped call must not use up the order; further calls in the
  // same turn are refused too.
  for (int i = 0; i < 2; ++i) {
    auto answer = d->toolHook(hook);
    EXPECT_TRUE(answer.stop);
    EXPECT_EQ(answer.reason,
              "The user stopped this turn from Pellora, the way pressing Escape would. Do not continue the task and "
              "do not call any more tools. Reply with only the word: Stopped.");
  }
}

TEST_F(CodexDriver, TurnStartPrefersTheServersUnlessTheHookIsJustAfter) {
  addCodex();
  appserver::Thread t;
  t.ActiveTurnID = "turn-1";
  t.LastTurn = appserver::Turn{};
  t.LastTurn->ID = "turn-1";
  const base::Time server = base::Time::Unix(1'000'000, 0);
  t.LastTurn->StartedAt = server;
  auto withHook = [&](base::Duration after) {
    protocol::ToolHookRequest hook;
    hook.session_id = kThread;
    hook.event = "UserPromptSubmit";
    hook.at = server.Add(after);
    d->noteTurnStart(hook);
    return d->codexTurnStart(kThread, t);
  };
  EXPECT_EQ(d->codexTurnStart(kThread, t), server);
  // A hook two seconds after the server's time gives the start; one five seconds after, or two
  // seconds before, leaves the server's time standing.
  EXPECT_EQ(withHook(base::seconds(2)), server.Add(base::seconds(2)));
  EXPECT_EQ(withHook(base::seconds(5)), server);
  EXPECT_EQ(withHook(-base::seconds(2)), server);
  protocol::ToolHookRequest sub;
  sub.session_id = kThread;
  sub.event = "UserPromptSubmit";
  // The agent id marks a subagent's prompt. Had it counted, the result would be one second past
  // the server's time, which is close enough to be taken.
  sub.agent_id = "a1";
  sub.at = server.Add(base::seconds(1));
  d->noteTurnStart(sub);
  EXPECT_EQ(d->codexTurnStart(kThread, t), server);
}

// A daemon that begins following a thread as its turn starts (Codex then
// lists the turn as "interrupted" with no completion time and calls the
// thread idle) takes the turn's answer in when the turn ends live, once.
TEST_F(CodexDriver, ATurnJoinedAsItStartsIsBriefedWhenItEnds) {
  // The thread id ends the file name, as it does in the recorded rollout's.
  const std::string rollout = sandbox.state() + "/codex/sessions/2026/12/17/rollout-2026-12-17T05-00-27-" +
                              std::string(kThread) + ".jsonl";
  // A recorded rollout of one finished turn, its records dated now, so
  // the answer is taken as this turn's without waiting for a newer one.
  std::string recorded = base::ReadFile(std::string(PELLORA_TESTDATA) +
                                        "/testdata/codex/recorded/sessions/2026/12/17/"
                                        "rollout-2026-12-17T05-00-27-01a2825f-841a-70d0-9c0c-8b981b6e7310.jsonl")
                             .value_or("");
  ASSERT_FALSE(recorded.empty());
  const std::string stamp = "\"timestamp\":\"" + base::Time::Now().UTC().FormatRFC3339Nano() + "\"";
  std::filesystem::create_directories(std::filesystem::path(rollout).parent_path());
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the server names its path.
  std::ofstream(rollout) << std::regex_replace(recorded, std::regex(R"("timestamp":"[^"]*")"), stamp);
  addCodex();
  follow();
  json::Value thread = ast::threadObject(kThread);
  thread["path"] = rollout;
  thread["cwd"] = "/home/ana/web";
  stub->on("thread/resume", [&](const json::Value&) { return ast::answer{{{"thread", thread}}, std::nullopt}; });
  const std::int64_t now = base::Time::Now().Unix();
  json::Value turn = {{"id", "t1"}, {"items", json::Value::array()}, {"itemsView", "notLoaded"},
                      {"status", "interrupted"}, {"error", nullptr}, {"startedAt", now},
                      {"completedAt", nullptr}, {"durationMs", nullptr}};
  stub->on("thread/turns/list", [&](const json::Value&) {
    return ast::answer{{{"data", json::Value::array({turn})}, {"nextCursor", nullptr}}, std::nullopt};
  });
  stub->on("thread/items/list", [](const json::Value&) { return ast::answer{{{"data", json::Value::array()}}, std::nullopt}; });
  stub->pushJSON(json::Value{{"method", "thread/started"}, {"params", {{"thread", thread}}}});
  // The live messages below wait for this line, so they are read after the catch-up and not as
  // part of it.
  ASSERT_TRUE(LoggedSoon("codex 00000000abcd: turn started (caught up)"));

  auto note = [&](const std::string& method, const json::Value& params) {
    stub->pushJSON(json::Value{{"method", method}, {"params", params}});
  };
  note("thread/status/changed", {{"threadId", kThread}, {"status", {{"type", "active"}}}});
  note("item/completed", {{"threadId", kThread}, {"turnId", "t1"},
                          {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "One command worked and one failed."}}}});
  // The thread goes idle before the turn's completion arrives, and that alone must not end the
  // turn a second time.
  note("thread/status/changed", {{"threadId", kThread}, {"status", {{"type", "idle"}}}});
  turn["status"] = "completed";
  turn["completedAt"] = now + 1;
  turn["durationMs"] = 1000;
  note("turn/completed", {{"threadId", kThread}, {"turn", turn}});
  // The 34 characters are the length of the agent message sent above.
  ASSERT_TRUE(LoggedSoon("answer from web (web), 34 chars")) << testing::PrintToString(Log());
  int answers = 0, ends = 0;
  for (const auto& line : Log()) {
    // Each test adds one or zero, so these are counts of matching lines. The second prefix takes
    // in both the start and the end of the turn.
    answers += line.starts_with("answer from ");
    ends += line.starts_with("codex 00000000abcd: turn ");
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(ends, 2) << testing::PrintToString(Log());  // started (caught up), completed
  EXPECT_TRUE(Logged("codex 00000000abcd: turn completed"));
}

}  // namespace
}  // namespace pellora::daemon
