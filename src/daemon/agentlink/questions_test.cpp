// The question relay's outcomes: the hook's long poll released by the
// app's answer, the terminal, the hook's leaving or the wait's end, the
// hooks turned away at once, and the checks of the app's answers.
#include <future>
#include <thread>

#include "daemon/agentlink/link_testing.h"

namespace pellora::daemon {
namespace {

using linktest::LinkTest;
using ::testing::HasSubstr;

class QuestionTest : public LinkTest {
 protected:
  // A session waiting at the one question, with its set.
  void Asking(const std::string& id = "s1") {
    Add(id, [](registry::Session& s) {
      s.Waiting = {.kind = "question", .tool = "AskUserQuestion", .since = base::Time::Now()};
      s.Waiting.question = protocol::ParseQuestions(linktest::OneQuestion()).first;
    });
  }
  // Starts the hook's long poll; its answer comes from the future.
  std::future<std::string> Poll(const std::string& body, base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [this, body, ctx] { return Call(&Daemon::handleQuestionWait, body, ctx).Body(); });
  }
  // The question id as soon as the poll has stamped it: the hook's waiter
  // is in place before the apps can see the id, so it can be answered at once.
  std::string OpenedID(const std::string& session = "s1") {
    for (int i = 0; i < 2000; ++i) {
      auto w = WaitOf(session);
      if (w.question && !w.question->id.empty()) return w.question->id;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the question was never opened";
    return "";
  }
  protocol::QuestionAnswer Choose(const std::string& question_id, const std::string& label = "SQLite") {
    return {.session_id = "s1",
            .question_id = question_id,
            .answers = {{.question = "Which database?", .selected = {label}}}};
  }
  static constexpr const char* kHook = R"({"session_id":"s1","claude_pid":77})";
};

TEST_F(QuestionTest, TheAppsAnswerReleasesTheHookWithItsAnswers) {
  Asking();
  auto hook = Poll(kHook);
  std::string id = OpenedID();
  EXPECT_THAT(id, ::testing::MatchesRegex("q[0-9a-f]{12}"));

  auto st = d->answerQuestion(Choose(id));
  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_EQ(hook.get(), "{\"answers\":{\"Which database?\":\"SQLite\"}}\n");
  EXPECT_TRUE(Logged("question: " + id + " for session s1 answerable from the app, hook waiting"));
  EXPECT_TRUE(Logged("question: answer to " + id + " for session s1 handed to its hook (1 of 1 answered)"));
  EXPECT_TRUE(Logged("question: " + id + " for session s1 hook released: answered from the app"));
  // The answered question keeps its id until the tool ends the wait.
  ASSERT_TRUE(WaitOf("s1").question);
  EXPECT_EQ(WaitOf("s1").question->id, id);
  EXPECT_TRUE(WaitOf("s1").question->answered);

  auto again = d->answerQuestion(Choose(id, "Postgres"));
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "That question has already been answered");
}

TEST_F(QuestionTest, TheTerminalTheHooksLeavingAndTheWaitsEndLeaveItToTheTerminal) {
  // Answered in the terminal: the tool's end clears the wait.
  Asking();
  auto began = std::chrono::steady_clock::now();
  auto terminal = Poll(kHook);
  std::string first = OpenedID();
  d->clearWaiting("s1", "PostToolUse of AskUserQuestion", nullptr);
  EXPECT_EQ(terminal.get(), "{}\n");
  EXPECT_TRUE(Logged("hook released: no longer asked (answered in the terminal, or the session moved on)"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));

  // The hook goes away: the question loses its id and is closed to the app.
  Asking();
  auto ctx = base::Context::Background().WithCancel();
  auto gone = Poll(kHook, ctx);
  std::string second = OpenedID();
  EXPECT_NE(second, first);
  ctx.Cancel();
  EXPECT_EQ(gone.get(), "{}\n");
  EXPECT_TRUE(Logged("question: " + second + " for session s1 hook released: hook went away"));
  EXPECT_EQ(WaitOf("s1").question->id, "");
  auto late = d->answerQuestion(Choose(second));
  EXPECT_EQ(late.error, "Answer this one in the terminal");

  // The wait runs out.
  sandbox.Setenv("PELLORA_QUESTION_WAIT", "1s");
  auto timed = Poll(kHook);
  std::string third = OpenedID();
  EXPECT_EQ(timed.get(), "{}\n");
  EXPECT_TRUE(Logged("question: " + third + " for session s1 hook released: waited 1s, left to the terminal"));
  EXPECT_EQ(WaitOf("s1").question->id, "");
  EXPECT_EQ(WaitOf("s1").kind, "question");  // the wait itself stays
}

TEST_F(QuestionTest, HooksTurnedAwayAtOnce) {
  EXPECT_EQ(Call(&Daemon::handleQuestionWait, "").Body(), "{}\n");
  EXPECT_EQ(Call(&Daemon::handleQuestionWait, R"({"claude_pid":3})").Body(), "{}\n");
  // An unknown session: come back while the daemon is young, else no.
  EXPECT_EQ(Call(&Daemon::handleQuestionWait, kHook).Body(), "{\"retry\":true}\n");
  EXPECT_TRUE(Logged("question: hook for session s1, not known yet, asked to come back"));
  d->startedAt = base::Time::Now().Add(-std::chrono::seconds(200));
  EXPECT_EQ(Call(&Daemon::handleQuestionWait, kHook).Body(), "{}\n");
  EXPECT_TRUE(Logged("question: hook for unknown session s1, left to the terminal"));

  // A resumed hook of a session that no longer waits records nothing.
  Add("s1");
  EXPECT_EQ(Call(&Daemon::handleQuestionWait, R"({"session_id":"s1","resume":true})").Body(), "{}\n");
  EXPECT_EQ(WaitOf("s1").kind, "");
  EXPECT_TRUE(Logged("question: resumed hook for session s1, which is no longer waiting at a question"));

  // A first hook with a tool input without questions: a wait, not shown.
  EXPECT_EQ(Call(&Daemon::handleQuestionWait, R"({"session_id":"s1","tool_input":{"questions":[]}})").Body(),
            "{}\n");
  EXPECT_EQ(WaitOf("s1").kind, "question");
  EXPECT_TRUE(Logged("question: session s1 is not waiting at a question it can show, left to the terminal"));
}

TEST_F(QuestionTest, AFirstHookReplacesAPermissionWaitAndAResumedOneOpensUnderANewID) {
  Add("s1", [](registry::Session& s) { s.Waiting = {.kind = "permission", .tool = "Bash"}; });
  sandbox.Setenv("PELLORA_QUESTION_WAIT", "30s");
  auto ctx = base::Context::Background().WithCancel();
  auto hook = Poll(R"({"session_id":"s1","claude_pid":77,"tool_input":)" + linktest::OneQuestion().dump() + "}", ctx);
  std::string id = OpenedID();
  EXPECT_EQ(WaitOf("s1").kind, "question");
  EXPECT_EQ(d->reg->Get("s1")->ClaudePID, 77);
  EXPECT_TRUE(Logged("waiting: session s1 is waiting on a question for AskUserQuestion, from question hook"));
  ctx.Cancel();
  hook.get();

  auto resumed = Poll(R"({"session_id":"s1","resume":true})");
  std::string again = OpenedID();
  EXPECT_NE(again, id);
  EXPECT_TRUE(d->answerQuestion(Choose(again)).ok);
  EXPECT_THAT(resumed.get(), HasSubstr("SQLite"));
  EXPECT_TRUE(Logged("question: " + again + " for session s1 answerable from the app, hook waiting, resumed after its "
                     "connection dropped"));
}

TEST_F(QuestionTest, AnswersTheAppCannotGive) {
  struct answerCase {
    std::string name;
    std::function<void()> setUp;
    protocol::QuestionAnswer answer;
    std::string error, log;
  };
  auto asked = [this](const std::string& id, bool answered) {
    return [this, id, answered] {
      Asking();
      Add("s1", [&](registry::Session& s) {
        s.Waiting.question->id = id;
        s.Waiting.question->answered = answered;
      });
    };
  };
  std::vector<answerCase> cases = {
      {"no wait", [this] { Add("s1", [](registry::Session& s) { s.Waiting = {}; }); }, Choose("q1"),
       "That question has already been answered", "not waiting at a question"},
      {"no hook", asked("", false), Choose("q1"), "Answer this one in the terminal", "no hook is waiting for it"},
      {"another question", asked("q2", false), Choose("q1"), "That question has already been answered",
       "not the question the session is waiting at"},
      {"an empty id", asked("q1", false), Choose(""), "That question has already been answered",
       "not the question the session is waiting at"},
      {"answered", asked("q1", true), Choose("q1"), "That question has already been answered",
       "already answered from the app"},
      {"a label it does not offer", asked("q1", false), Choose("q1", "MySQL"), "", ""},
      {"no hook behind the id", asked("q1", false), Choose("q1"),
       "Couldn't reach that session. Answer it in the terminal", "no hook is waiting for it"},
  };
  auto unknown = d->answerQuestion({.session_id = "ghost", .question_id = "q1"});
  EXPECT_EQ(unknown.error, "Pellora doesn't know that session");
  EXPECT_TRUE(Logged("question: answer to q1 for session ghost dropped: unknown session"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    ForgetLog();
    auto st = d->answerQuestion(c.answer);
    EXPECT_FALSE(st.ok);
    EXPECT_EQ(st.type, "question_status");
    EXPECT_EQ(st.question_id, c.answer.question_id);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error, c.error);
    }
    EXPECT_FALSE(st.error.empty());
    EXPECT_TRUE(Logged("question: answer to " + (c.answer.question_id.empty() ? std::string("-") : c.answer.question_id) +
                       " for session s1 dropped: " + c.log));
  }
}

TEST_F(QuestionTest, OfTwoRacingAnswersOnlyOneReachesTheHook) {
  Asking();
  sandbox.Setenv("PELLORA_QUESTION_WAIT", "30s");
  auto hook = Poll(kHook);
  std::string id = OpenedID();
  // Both pass the checks before either marks the set answered: the waiter
  // takes one answer only.
  std::string first = d->questions->give(id, "s1", {{"Which database?", "SQLite"}});
  std::string second = d->questions->give(id, "s1", {{"Which database?", "Postgres"}});
  std::string other = d->questions->give(id, "s2", {{"Which database?", "Postgres"}});
  EXPECT_EQ(first, "");
  // Refused either way: while the hook still holds its waiter, or after it
  // woke with the first answer and let it go.
  EXPECT_THAT(second, ::testing::AnyOf("already answered from the app", "no hook is waiting for it"));
  EXPECT_EQ(other, "no hook is waiting for it");
  EXPECT_EQ(hook.get(), "{\"answers\":{\"Which database?\":\"SQLite\"}}\n");
}

TEST_F(QuestionTest, TheWaitLengthComesFromTheEnvironment) {
  for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, base::Duration>>{
           {std::nullopt, std::chrono::hours(24)},
           {"90s", std::chrono::seconds(90)},
           {"1h30m", std::chrono::minutes(90)},
           {"0s", std::chrono::hours(24)},
           {"-5s", std::chrono::hours(24)},
           {"soon", std::chrono::hours(24)}}) {
    sandbox.Setenv("PELLORA_QUESTION_WAIT", value);
    EXPECT_EQ(d->questionWait(), want) << value.value_or("unset");
  }
}

}  // namespace
}  // namespace pellora::daemon
