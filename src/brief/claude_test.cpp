/*
 * Drives the runner against a fake `claude` program that takes its behaviour from files and
 * records its arguments, environment and input. The fixture gives each test a fresh directory;
 * Script writes the instructions before a run, and Read, List, EnvWith and Runs look at the
 * records afterwards. Tests of withRetry, quick() and IsModelFailure start no process and use
 * small callables or hand-built errors instead. Several tests rely on real time, because the pause
 * before a retry is a full second. The tests change the process environment, so they must not
 * share a process with others running at the same moment.
 */
#include "brief/claude.h"
#include "brief/route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "brief/digest.h"
#include "brief/kind.h"
#include "brief/noun.h"
#include "brief/siri.h"
#include "brief/turn.h"

namespace pellora::brief {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// PELLORA_TESTDATA has to be a string literal defined by the build. The directory is kept apart
// from the program's path because one test puts it on PATH.
const std::string kFakes = std::string(PELLORA_TESTDATA) + "/fakes";
const std::string kFake = kFakes + "/claude";

// Runs the fake `claude` in a fresh directory of its own and reads back what
// each run recorded.
class FakeClaude : public ::testing::Test {
 protected:
  // The fake learns its directory through the inherited environment, which command() passes on.
  // MAX_THINKING_TOKENS is cleared so that a value from the developer's shell, or from an earlier
  // test, does not reach the child.
  void SetUp() override {
    char tmpl[] = "/tmp/brief-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("FAKE_CLAUDE_DIR", dir_.c_str(), 1);
    unsetenv("MAX_THINKING_TOKENS");
    cli_.Binary = kFake;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Must be called before the run it is meant for. A plain name such as "exit" holds for repeated
  // runs, while a numbered one such as "exit.1" is for that run alone.
  void Script(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  // A file that does not exist reads as an empty string, so a missing record and an empty one look
  // the same to a test.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Entries of a NUL-ended list the fake wrote.
  std::vector<std::string> List(const std::string& name) const {
    // An entry counts only once its NUL is seen; text after the last NUL is dropped. Empty
    // arguments survive as empty strings, which the argument checks need.
    std::vector<std::string> out;
    std::string text = Read(name), item;
    for (char c : text) {
      if (c == '\0') {
        out.push_back(item);
        item.clear();
      } else {
        item += c;
      }
    }
    return out;
  }
  // No count file means that the fake was never started, hence 0.
  int Runs() const {
    std::string n = Read("count");
    return n.empty() ? 0 : std::stoi(n);
  }
  // Returns each match in order, repeats included, so ElementsAre with one value also proves that
  // the child saw the name only once. Callers end the prefix with '=' to match a whole name.
  std::vector<std::string> EnvWith(int run, const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& e : List("env." + std::to_string(run))) {
      if (base::HasPrefix(e, prefix)) found.push_back(e);
    }
    return found;
  }

  std::string dir_;
  ClaudeCLI cli_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(FakeClaude, RunsPrintModeWithThePromptOnStandardInput) {
  Script("out", "\n  The answer.  \n");
  // An inherited value that the child must not see: command() appends PELLORA_INTERNAL=1 after it,
  // and the later entry has to win.
  setenv("PELLORA_INTERNAL", "0", 1);
  const char* keys[] = {"OPENAI_API_KEY",    "GEMINI_API_KEY",       "GOOGLE_API_KEY",    "ELEVENLABS_API_KEY",
                        "LOCAL_TTS_API_KEY", "CLOUDFLARE_API_TOKEN", "CLOUDFLARE_API_KEY"};
  for (const char* key : keys) setenv(key, "secret", 1);
  setenv("OPENAI_API_KEY_NOTE", "kept", 1);
  cli_.Model = "opus";
  base::Result<std::string> got = cli_.run(ctx_, "Be brief.\nSecond line.", "the prompt\n", "briefing");
  // The variables are removed before the first ASSERT, which would return from the test and leave
  // them set for the next one.
  unsetenv("PELLORA_INTERNAL");
  for (const char* key : keys) unsetenv(key);
  unsetenv("OPENAI_API_KEY_NOTE");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "The answer.");
  // The empty strings are arguments in their own right. Losing one would make the option before it
  // take the next option as its value.
  EXPECT_THAT(List("args.1"),
              ElementsAre("-p", "--allowed-tools", "", "--tools", "", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
                          "--setting-sources", "", "--append-system-prompt", "Be brief.\nSecond line.", "--model",
                          "opus"));
  // The prompt goes through untrimmed, newline included; only the answer is trimmed.
  EXPECT_EQ(Read("stdin.1"), "the prompt\n");
  EXPECT_THAT(EnvWith(1, "PELLORA_INTERNAL="), ElementsAre("PELLORA_INTERNAL=1"));
  EXPECT_THAT(EnvWith(1, "MAX_THINKING_TOKENS="), ::testing::IsEmpty());
  // The service keys stay with the daemon; a longer name that merely starts
  // like one is not a key.
  for (const char* key : keys) EXPECT_THAT(EnvWith(1, std::string(key) + "="), ::testing::IsEmpty()) << key;
  EXPECT_THAT(EnvWith(1, "OPENAI_API_KEY_NOTE="), ElementsAre("OPENAI_API_KEY_NOTE=kept"));
}

TEST_F(FakeClaude, ThinkingSwitchDirectoryAndDefaultModel) {
  Script("out", "ok");
  // The inherited 9000 has to lose against the 0 that NoThinking appends.
  setenv("MAX_THINKING_TOKENS", "9000", 1);
  std::filesystem::create_directory(dir_ + "/work");
  cli_.NoThinking = true;
  cli_.Dir = dir_ + "/work";
  ASSERT_TRUE(cli_.run(ctx_, "s", "p", "briefing"));
  std::vector<std::string> args = List("args.1");
  // With Model empty the option is left out altogether, not passed with an empty value.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--model"), 0);
  EXPECT_THAT(EnvWith(1, "MAX_THINKING_TOKENS="), ElementsAre("MAX_THINKING_TOKENS=0"));
  // Dir must show up twice: in the PWD variable and, below, in the directory the child itself
  // reports.
  EXPECT_THAT(EnvWith(1, "PWD="), ElementsAre("PWD=" + dir_ + "/work"));
  EXPECT_EQ(Read("pwd.1"), dir_ + "/work\n");
}

TEST_F(FakeClaude, EmptyBinaryRunsClaudeFromThePathAndBlankOutputFails) {
  const std::string old_path = getenv("PATH");
  // The fakes come first, so the bare name "claude" finds the fake even where a real one is
  // installed.
  setenv("PATH", (kFakes + ":" + old_path).c_str(), 1);
  Script("out", " \n\t\n");
  cli_.Binary.clear();
  base::Result<std::string> got = cli_.run(ctx_, "s", "p", "briefing");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(got);
  // The message has the bare name, since program() puts "claude" in place of the empty Binary.
  EXPECT_EQ(got.error().Message(), "claude produced no briefing output");
  EXPECT_FALSE(IsModelFailure(got.error()));
  // The run exited with 0, so its failure has no CallError and there is nothing to retry.
  EXPECT_EQ(Runs(), 1);
}

TEST_F(FakeClaude, FailureNamesProgramLabelAndTailsAndIsNotRetried) {
  std::string err;
  // Each line is 10 bytes with its newline, far more in total than an error message should carry.
  for (int i = 0; i < 100; ++i) err += "line " + std::to_string(1000 + i) + "\n";  // 1000 bytes
  Script("err", err);
  // Code 2 is not quick however fast the exit, so one run is expected.
  Script("exit", "2");
  base::Result<std::string> got = cli_.run(ctx_, "s", "p", "digest");
  ASSERT_FALSE(got);
  const std::string& text = got.error().Message();
  EXPECT_THAT(text, StartsWith("running " + kFake + " for digest: exit status 2 after "));
  std::string joined = base::Join(base::Fields(err), " ");
  EXPECT_THAT(text, EndsWith("(stderr: ..." + joined.substr(joined.size() - 300) + "; stdout: empty)"));
  EXPECT_TRUE(IsModelFailure(got.error()));
  EXPECT_EQ(Runs(), 1);
}

TEST_F(FakeClaude, ProgramThatDoesNotStartIsAModelFailure) {
  // The directory is fresh, so this path cannot exist and the start itself fails.
  cli_.Binary = dir_ + "/missing";
  base::Result<std::string> got = cli_.run(ctx_, "s", "p", "briefing");
  ASSERT_FALSE(got);
  // The time it took is rounded to 10 ms; a loaded machine may need one step.
  EXPECT_THAT(got.error().Message(), StartsWith("running " + dir_ + "/missing for briefing: fork/exec " + dir_ +
                                                "/missing: no such file or directory after "));
  EXPECT_THAT(got.error().Message(), EndsWith(" (stderr: empty; stdout: empty)"));
  EXPECT_TRUE(IsModelFailure(got.error()));
}

TEST_F(FakeClaude, QuickExitIsRetriedOnceAfterAPause) {
  std::vector<std::string> logged;
  cli_.Logf = base::LogFunc([&](std::string_view m) { logged.emplace_back(m); });
  // Only the first run fails; the second has no exit file of its own and so succeeds with "second
  // try".
  Script("exit.1", "1");
  Script("err.1", "overloaded");
  Script("out.2", "second try");
  const base::SteadyTime start = base::SteadyNow();
  base::Result<std::string> got = cli_.run(ctx_, "s", "p", "briefing");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "second try");
  // Only a lower bound is checked: the pause lasts 1 s, and the two runs add to it.
  EXPECT_GE(base::SteadyNow() - start, base::seconds(1));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("model: running " + kFake + " for briefing: exit status 1 after "));
  EXPECT_THAT(logged[0], EndsWith("(stderr: overloaded; stdout: empty); trying once more"));
  // The second run gets the whole prompt again, because once() builds a new command for every
  // attempt.
  EXPECT_EQ(Read("stdin.2"), "p");
}

TEST_F(FakeClaude, TwoQuickExitsSayAfterOneRetry) {
  // Without a number the file holds for both runs, so the retry fails as the first run did.
  Script("exit", "1");
  base::Result<std::string> got = cli_.run(ctx_, "s", "p", "briefing");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), EndsWith("(stderr: empty; stdout: empty) (after one retry)"));
  EXPECT_TRUE(IsModelFailure(got.error()));
  EXPECT_EQ(Runs(), 2);
}

TEST_F(FakeClaude, ContextEndingInThePauseReturnsTheFirstError) {
  Script("exit", "1");
  // Long enough for the first run to fail on a loaded machine, and over
  // before the one-second pause ends.
  base::Context ctx = ctx_.WithTimeout(base::milliseconds(900));
  base::Result<std::string> got = cli_.run(ctx, "s", "p", "briefing");
  ASSERT_FALSE(got);
  // The ending without "(after one retry)" shows that this is the first run's error, not the
  // context's and not a second run's.
  EXPECT_THAT(got.error().Message(), EndsWith("(stderr: empty; stdout: empty)"));
  EXPECT_EQ(Runs(), 1);
}

TEST_F(FakeClaude, ContextEndKillsTheChild) {
  // Longer than both the context's 1 s and the 3 s allowed below, so a run that waited for the
  // child to finish would fail the test.
  Script("sleep", "5");
  const base::SteadyTime start = base::SteadyNow();
  base::Result<std::string> got = cli_.run(ctx_.WithTimeout(base::milliseconds(1000)), "s", "p", "briefing");
  ASSERT_FALSE(got);
  EXPECT_LT(base::SteadyNow() - start, base::seconds(3));
  // A killed child has a signal in its status, so it is not quick, and the ended context rules out
  // a retry as well.
  EXPECT_THAT(got.error().Message(), HasSubstr("for briefing: signal: killed after "));
  EXPECT_TRUE(IsModelFailure(got.error()));
  EXPECT_EQ(Runs(), 1);
}

TEST_F(FakeClaude, EveryRoleSendsItsPromptAndGetsItsAnswer) {
  DigestInput digest;
  digest.Items = {{"s1", "t1", "shop", "api", "Merged the fix.", false, base::minutes(3)}};
  ExplainInput explain;
  explain.Session = "api";
  explain.Question = "Why?";
  explain.Turn.Answer = "Because.";
  SortInput sort{"api", "shop", "Should I merge?", {"decision", "question"}, false, 55};
  NounInput noun{"shop", "A shop.", {"kite"}};
  const std::string briefing(300, 'b');

  // One row per role whose answer is plain text. `prompt` is what the child must receive on
  // standard input, composed here with the same budget the role is expected to use.
  struct Role {
    std::string label;
    std::string_view system;
    std::string prompt;
    std::function<base::Result<std::string>()> call;
  } roles[] = {
      {"digest", kDigestSystemPrompt, digest.Compose(kDigestBudget), [&] { return cli_.Digest(ctx_, digest); }},
      {"explanation", kExplainSystemPrompt, explain.Compose(kFollowUpBudget),
       [&] { return cli_.Explain(ctx_, explain); }},
      {"siri version", kSiriSystemPrompt, briefing, [&] { return cli_.Shorten(ctx_, briefing); }},
      {"shape noun", kNounSystemPrompt, noun.Compose(), [&] { return cli_.Noun(ctx_, noun); }},
  };
  // Follows the fake's run counter, from 1, to pick the matching stdin and args records.
  int run = 0;
  for (const Role& role : roles) {
    // The label is part of the scripted answer, so a role that got another's output would be
    // noticed; the spaces check the trimming.
    Script("out", "  the " + role.label + " answer \n");
    base::Result<std::string> got = role.call();
    ++run;
    ASSERT_TRUE(got) << role.label << ": " << got.error().Message();
    EXPECT_EQ(*got, "the " + role.label + " answer");
    EXPECT_EQ(Read("stdin." + std::to_string(run)), role.prompt) << role.label;
    std::vector<std::string> args = List("args." + std::to_string(run));
    auto at = std::find(args.begin(), args.end(), "--append-system-prompt");
    ASSERT_NE(at, args.end());
    // The system prompt is the argument right after its option. The ASSERT above makes sure the
    // option was found before the step past it.
    EXPECT_EQ(*(at + 1), role.system) << role.label;
  }

  // The labelling answer arrives fenced and is read as its JSON object.
  Script("out", "```json\n{\"kind\":\"decision\",\"quote\":\"Should I merge\",\"gist\":\"Merge it?\",\"short\":\"\"}\n```\n");
  // Sorting parses its answer, so it is tested apart from the plain-text roles.
  base::Result<SortResult> label = cli_.Sort(ctx_, sort);
  ASSERT_TRUE(label) << label.error().Message();
  EXPECT_EQ(label->Kind, "decision");
  EXPECT_EQ(label->Gist, "Merge it?");
  // The counter moves on for the run just made, and the next check uses the same number.
  EXPECT_EQ(Read("stdin." + std::to_string(++run)), sort.Compose());
  EXPECT_THAT(List("args." + std::to_string(run)), ::testing::Contains(std::string(kSortSystemPrompt)));

  // Failures name the role's label; a prose answer is no label.
  Script("out", "I would call it a decision.");
  label = cli_.Sort(ctx_, sort);
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().Message(), R"(no JSON object in "I would call it a decision.")");
  // Routing: its prompts, and the reply read as a plan of the candidates.
  RouteInput route;
  route.Utterance = "tell api to merge";
  route.Candidates = {{.SessionID = "s1", .Name = "api", .Live = true}};
  Script("out", R"({"intents":[{"kind":"send","session_id":"s1","named":true,"text":"merge"}]})");
  base::Result<Plan> plan = cli_.Route(ctx_, route);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->Intents.size(), 1u);
  EXPECT_EQ(plan->Intents[0].Text, "merge");
  // `run` was not moved on for the prose answer above, so from here the number comes from the
  // fake's own count.
  EXPECT_EQ(Read("stdin." + std::to_string(Runs())), route.Compose(4000));
  EXPECT_THAT(List("args." + std::to_string(Runs())), ::testing::Contains(RouteSystemPrompt(route)));

  // Code 2 makes each role fail after a single run; code 1 would add a pause and a second run to
  // every call below.
  Script("exit", "2");
  EXPECT_THAT(cli_.Route(ctx_, route).error().Message(), HasSubstr(" for routing: exit status 2"));
  EXPECT_THAT(cli_.Digest(ctx_, digest).error().Message(), HasSubstr(" for digest: exit status 2"));
  EXPECT_THAT(cli_.Sort(ctx_, sort).error().Message(), HasSubstr(" for briefing kind: exit status 2"));
  EXPECT_THAT(cli_.Noun(ctx_, noun).error().Message(), HasSubstr(" for shape noun: exit status 2"));
}

// A role that answers at once and notes the deadline of its attempt.
class SlowRole : public Digester, public Explainer, public NounPicker {
 public:
  base::Result<std::string> Digest(const base::Context& c, const DigestInput&) override { return Answer(c); }
  base::Result<std::string> Explain(const base::Context& c, const ExplainInput&) override { return Answer(c); }
  base::Result<std::string> Noun(const base::Context& c, const NounInput&) override { return Answer(c); }
  int calls = 0;
  // Stays empty if the attempt's context had no deadline, which the test checks before using the
  // value.
  std::optional<base::SteadyTime> deadline;

 private:
  // Shared by the three roles, so one object can stand behind any of the wrappers under test.
  base::Result<std::string> Answer(const base::Context& c) {
    ++calls;
    deadline = c.Deadline();
    return "fine";
  }
};

TEST(RetryWrappers, GiveEachAttemptItsOwnLimit) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string name;
    std::function<RetryOutcome(SlowRole&)> call;
    // The limit each wrapper is expected to give its attempt.
    base::Duration limit;
  } cases[] = {
      {"digest", [&](SlowRole& r) { return DigestWithRetry(ctx, r, {}); }, base::seconds(20)},
      {"explain", [&](SlowRole& r) { return ExplainWithRetry(ctx, r, {}); }, base::seconds(60)},
      {"noun", [&](SlowRole& r) { return NounWithRetry(ctx, r, {}); }, base::seconds(20)},
  };
  for (const Case& c : cases) {
    SlowRole role;
    // The deadline is set at some moment between `before` and `after`. Measured from `before` it
    // is at least the limit away, and from `after` at most, so both checks hold exactly, without a
    // tolerance for slow machines.
    const base::SteadyTime before = base::SteadyNow();
    RetryOutcome out = c.call(role);
    const base::SteadyTime after = base::SteadyNow();
    EXPECT_EQ(out.text, "fine") << c.name;
    EXPECT_EQ(out.attempts, 1) << c.name;
    ASSERT_TRUE(role.deadline) << c.name;
    EXPECT_GE(*role.deadline - before, c.limit) << c.name;
    EXPECT_LE(*role.deadline - after, c.limit) << c.name;
  }
}

TEST(CallError, QuickIsAnExitWithCodeOneInUnderFiveSeconds) {
  // An ordinary exit: the second value, the signal, is 0.
  auto exited = [](int code) { return base::ExitStatus{code, 0, false}; };
  struct Case {
    std::optional<base::ExitStatus> exit;
    base::Duration elapsed;
    bool quick;
  } cases[] = {
      {exited(1), base::milliseconds(4900), true},
      {exited(1), base::seconds(5), false},
      {exited(2), base::milliseconds(10), false},
      {base::ExitStatus{-1, 9, false}, base::milliseconds(10), false},  // killed
      {std::nullopt, base::milliseconds(10), false},                    // never started
  };
  for (const Case& c : cases) {
    // The time and the exit status are what decide; the texts only fill the struct.
    CallError e{"claude", "briefing", base::Error("x"), c.elapsed, "", "", c.exit};
    EXPECT_EQ(e.quick(), c.quick) << e.Error();
  }
  // 1234 ms is rounded to a multiple of 10 ms: the remainder 4 is under half a step, so 1230 ms is
  // printed as 1.23s.
  CallError e{"claude", "briefing", base::Error("exit status 1"), base::milliseconds(1234), "", "out", std::nullopt};
  EXPECT_EQ(e.Error(), "running claude for briefing: exit status 1 after 1.23s (stderr: empty; stdout: out)");
}

// One stream record with its newline. The text is pasted into the JSON as it is, so it must not
// contain quotes, backslashes or line breaks.
std::string Delta(const std::string& text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         text + "\"}}}\n";
}

TEST_F(FakeClaude, StreamHandsTheGrowingTextToTheCallback) {
  // The record between the two pieces must add nothing to the text. The final result is empty, so
  // the answer has to come from the streamed pieces.
  Script("out", Delta("Hel") + R"({"type":"assistant"})" "\n" + Delta("lo") + R"({"type":"result","result":""})");
  std::vector<std::string> seen;
  base::Result<std::string> got =
      cli_.CompleteStream(ctx_, "s", "p", "catch-up", [&](const std::string& so_far) { seen.push_back(so_far); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "Hello");
  // Each call gets the whole text so far, not just the new piece.
  EXPECT_THAT(seen, ElementsAre("Hel", "Hello"));
  std::vector<std::string> args = List("args.1");
  // command() puts the extra arguments last, after the system prompt and the model, so the last
  // four are the stream options.
  EXPECT_THAT(std::vector<std::string>(args.end() - 4, args.end()),
              ElementsAre("--output-format", "stream-json", "--verbose", "--include-partial-messages"));
  EXPECT_EQ(Read("stdin.1"), "p");
}

TEST_F(FakeClaude, StreamResultWinsAndNothingAtAllFails) {
  // Here the draft and the final result differ, which shows that the result wins and is trimmed.
  Script("out.1", Delta("draft") + R"({"type":"result","result":"  Final.  "})" "\n");
  // A blank result and no streamed text leave nothing to return, although the run exits with 0.
  Script("out.2", "{\"type\":\"result\",\"result\":\" \"}\n");
  base::Result<std::string> got = cli_.CompleteStream(ctx_, "s", "p", "catch-up", nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "Final.");
  got = cli_.CompleteStream(ctx_, "s", "p", "catch-up", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kFake + " produced no catch-up output");
}

TEST_F(FakeClaude, StreamIsRetriedOnlyWhenNothingWasStreamed) {
  // A line that is not JSON, a piece of text and an error result. The first and the last must end
  // up in the error message, while the piece goes to the callback.
  Script("out", "not json\n" + Delta("partial") + R"({"type":"result","result":"rate limited","is_error":true})");
  Script("err", "oops");
  Script("exit", "1");
  int calls = 0;
  base::Result<std::string> got = cli_.CompleteStream(ctx_, "s", "p", "catch-up", [&](const std::string&) { ++calls; });
  ASSERT_FALSE(got);
  // Code 1 is a quick exit and would be retried, but the callback has already received "partial".
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(got.error().Message(), EndsWith("(stderr: oops; stdout: not json rate limited)"));
  EXPECT_TRUE(IsModelFailure(got.error()));

  // The same script without a callback: nothing can have reached one, so the run is retried. Two
  // more runs bring the count from 1 to 3.
  got = cli_.CompleteStream(ctx_, "s", "p", "catch-up", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(Runs(), 3);
  EXPECT_THAT(got.error().Message(), EndsWith("(after one retry)"));
}

TEST_F(FakeClaude, StreamStartFailureIsNotACallError) {
  cli_.Binary = dir_ + "/missing";
  base::Result<std::string> got = cli_.CompleteStream(ctx_, "s", "p", "catch-up", nullptr);
  ASSERT_FALSE(got);
  // Unlike run(), the stream path reports a failed start without the time and the output tails,
  // and the error does not count as a model failure.
  EXPECT_EQ(got.error().Message(),
            "running " + dir_ + "/missing for catch-up: fork/exec " + dir_ + "/missing: no such file or directory");
  EXPECT_FALSE(IsModelFailure(got.error()));
}

TEST_F(FakeClaude, StreamLineOverTheLimitEndsTheRecordsWithoutBlocking) {
  // One line of 9 MiB, then a valid result. The reader gives up on records at the long line, so
  // "late" is not seen, but streamOnce reads on to the end of the pipe and the child can finish
  // writing.
  Script("out", std::string((std::size_t{9} << 20), 'x') + "\n" + R"({"type":"result","result":"late"})" "\n");
  base::Result<std::string> got = cli_.CompleteStream(ctx_, "s", "p", "catch-up", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kFake + " produced no catch-up output");
}

TEST_F(FakeClaude, StreamContextEndKillsTheChild) {
  Script("sleep", "5");
  const base::SteadyTime start = base::SteadyNow();
  base::Result<std::string> got =
      cli_.CompleteStream(ctx_.WithTimeout(base::milliseconds(1000)), "s", "p", "catch-up", nullptr);
  ASSERT_FALSE(got);
  EXPECT_LT(base::SteadyNow() - start, base::seconds(3));
  EXPECT_THAT(got.error().Message(), HasSubstr("for catch-up: signal: killed after "));
}

// A call that fails with the attempt context's end when `hang` says so.
ModelCall Hanging(std::vector<bool> hang, int& calls) {
  // `calls` is both the index into `hang` and the count the tests read. It must be 0 when a
  // sequence starts, and `hang` needs an entry for each call made. The vector is copied, but
  // `calls` is a reference and must outlive the returned callable.
  return [hang, &calls](const base::Context& attempt) -> base::Result<std::string> {
    if (hang[calls++]) {
      attempt.Wait();
      return std::unexpected(*attempt.Err());
    }
    return "done";
  };
}

TEST(WithRetry, RetriesOnlyAnAttemptThatTimedOut) {
  const base::Context ctx = base::Context::Background();
  int calls = 0;
  // The first attempt hangs until its 50 ms are up and the second answers at once; the pause
  // between them explains the minimum of 1 s checked below.
  RetryOutcome out = withRetry(ctx, base::milliseconds(50), Hanging({true, false}, calls));
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.text, "done");
  EXPECT_EQ(out.attempts, 2);
  EXPECT_GE(out.elapsed, base::seconds(1));

  // A new sequence, so the index starts at 0 again.
  calls = 0;
  out = withRetry(ctx, base::milliseconds(50), Hanging({true, true}, calls));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message(), "context deadline exceeded");
  EXPECT_EQ(out.attempts, 2);
  EXPECT_EQ(out.text, "");

  // This fails at once, well inside its 5 s. As it is not a timeout, it is returned after one
  // attempt.
  out = withRetry(ctx, base::seconds(5), [](const base::Context&) -> base::Result<std::string> {
    return std::unexpected(base::Error("exit status 3"));
  });
  EXPECT_EQ(out.attempts, 1);
  EXPECT_EQ(out.err->Message(), "exit status 3");
}

TEST(WithRetry, CallerContextThatEndsStopsTheAttempts) {
  base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  int calls = 0;
  RetryOutcome out = withRetry(ended, base::seconds(1), Hanging({false}, calls));
  // The context is checked before the call is made, so the number of attempts is 0, not 1.
  EXPECT_EQ(out.attempts, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.err->Message(), "context canceled");

  // Ends during the pause after a timed-out first attempt.
  base::Context caller = base::Context::Background().WithTimeout(base::milliseconds(300));
  calls = 0;
  // The first attempt ends at about 50 ms, and the caller's 300 ms run out during the 1 s pause,
  // so the second entry of the sequence is not reached.
  out = withRetry(caller, base::milliseconds(50), Hanging({true, false}, calls));
  EXPECT_EQ(out.attempts, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.err->Message(), "context deadline exceeded");
  // Less than the pause alone, so the wait was cut short.
  EXPECT_LT(out.elapsed, base::seconds(1));
}

TEST(IsModelFailure, SeesCallErrorsAndDeadlinesThroughWrapping) {
  CallError call{"claude", "routing", base::Error("exit status 2"), base::Duration(0), "", "", std::nullopt};
  // The kind sits one level down, behind the "routing:" text, and has to be found through the
  // chain.
  EXPECT_TRUE(IsModelFailure(base::Errorf("routing: %w", call.AsError())));
  EXPECT_TRUE(IsModelFailure(base::Errorf("plan: %w", base::Error("context deadline exceeded", base::ErrorKind::kDeadline))));
  // A blank answer and, below, a cancellation say nothing about whether the model can be reached.
  EXPECT_FALSE(IsModelFailure(base::Error("claude produced no routing output")));
  EXPECT_FALSE(IsModelFailure(base::Error("context canceled", base::ErrorKind::kCanceled)));
}

}  // namespace
}  // namespace pellora::brief
