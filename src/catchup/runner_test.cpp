// ExecRunner against real processes: the shell, `env`, and the fake `gh`.
#include "catchup/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/strings.h"
#include "base/utf8.h"
#include "catchup/fakegh_testing.h"

namespace pellora::catchup {
namespace {

Output RunSh(const std::string& script, const std::string& dir = "") {
  return ExecRunner(base::Context::Background(), dir, "sh", {"-c", script});
}

// The inherited values contradict the quiet ones, one with "0" and one with an empty value. The
// probe variable shows that the rest of the environment still gets through.
TEST(ExecRunnerTest, QuietSettingsWinOverTheInheritedOnes) {
  testing::ScopedSetenv prompt("GH_PROMPT_DISABLED", "0");
  testing::ScopedSetenv color("NO_COLOR", "");
  testing::ScopedSetenv kept("PELLORA_RUNNER_PROBE", "kept");
  Output got = ExecRunner(base::Context::Background(), "", "env", {});
  ASSERT_TRUE(got.ok()) << got.err->Message();
  std::vector<std::string> seen;
  for (const std::string& line : base::Split(got.out, "\n")) {
    for (const char* name : {"GIT_OPTIONAL_LOCKS=", "GIT_TERMINAL_PROMPT=", "GH_PROMPT_DISABLED=",
                             "GH_NO_UPDATE_NOTIFIER=", "NO_COLOR=", "PELLORA_RUNNER_PROBE="}) {
      if (base::HasPrefix(line, name)) seen.push_back(line);
    }
  }
  // The order in which env prints is not part of the promise, so the lines are sorted. The exact
  // list also shows that the command sees each key once, although EnvironmentWith keeps the
  // inherited entry beside the new one.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"GH_NO_UPDATE_NOTIFIER=1", "GH_PROMPT_DISABLED=1", "GIT_OPTIONAL_LOCKS=0",
                                            "GIT_TERMINAL_PROMPT=0", "NO_COLOR=1", "PELLORA_RUNNER_PROBE=kept"}));
}

TEST(ExecRunnerTest, FakeGhSeesTheSettingsAndAnswersFromItsFixtures) {
  testing::ScopedSetenv prompt("GH_PROMPT_DISABLED", "0");
  testing::FakeGh gh;
  gh.LogEnv("GH_PROMPT_DISABLED");
  gh.Answer("pr list", "[]\n");
  Output got = ExecRunner(base::Context::Background(), "", "gh", {"pr", "list", "--repo", "acme/widgets"});
  ASSERT_TRUE(got.ok()) << got.err->Message();
  EXPECT_EQ(got.out, "[]\n");
  EXPECT_EQ(gh.Log(), (std::vector<std::string>{"pr list --repo acme/widgets", "  GH_PROMPT_DISABLED=1"}));
  EXPECT_EQ(gh.Runs(), (std::vector<std::vector<std::string>>{{"pr", "list", "--repo", "acme/widgets"}}));
}

// Standard error alone is no failure: the second script exits with 0, so its noise is not
// reported. A command ended by a signal names the signal instead of an exit status, and with
// nothing on standard error the parentheses stay empty.
TEST(ExecRunnerTest, FailureKeepsStandardOutputAndNamesTheCommand) {
  struct Case {
    std::string script, out, message;
  };
  const Case cases[] = {
      {"echo partial; echo '  why it failed  ' >&2; exit 3", "partial\n",
       "sh -c echo partial; echo '  why it failed  ' >&2; exit 3: exit status 3 (why it failed)"},
      {"echo fine; echo noise >&2", "fine\n", ""},
      {"kill -9 $$", "", "sh -c kill -9 $$: signal: killed ()"},
  };
  for (const Case& c : cases) {
    Output got = RunSh(c.script);
    EXPECT_EQ(got.out, c.out) << c.script;
    EXPECT_EQ(got.err ? got.err->Message() : "", c.message) << c.script;
  }
}

TEST(ExecRunnerTest, LongStandardErrorIsClippedTo200Characters) {
  // Prints 250 zeros and turns them into the letter e, so the text is 50 characters over the
  // limit. The script holds no parenthesis, so the first one in the message opens the clipped
  // text.
  Output got = RunSh("printf '%0250d' 0 | tr 0 e >&2; exit 1");
  ASSERT_FALSE(got.ok());
  const std::string& m = got.err->Message();
  const std::string tail = m.substr(m.find('(') + 1);
  EXPECT_EQ(tail, std::string(199, 'e') + "…)");
  // Counted in characters, not bytes, as the ellipsis takes three bytes in UTF-8: 199 letters, the
  // ellipsis and the closing parenthesis.
  EXPECT_EQ(base::RuneCount(tail), 201u);
}

TEST(ExecRunnerTest, MissingProgramAndNoArguments) {
  Output got = ExecRunner(base::Context::Background(), "", "pellora-no-such-program", {});
  ASSERT_FALSE(got.ok());
  // Joining no arguments gives an empty text, which leaves the blank before the colon.
  EXPECT_EQ(got.err->Message(),
            "pellora-no-such-program : exec: \"pellora-no-such-program\": executable file not found in $PATH ()");
}

TEST(ExecRunnerTest, NoStandardInputAndTheGivenDirectory) {
  // With no standard input cat ends at once and prints nothing; if it could wait for input, pwd
  // would never run.
  Output got = RunSh("cat; pwd", "/usr");
  ASSERT_TRUE(got.ok()) << got.err->Message();
  EXPECT_EQ(got.out, "/usr\n");
}

TEST(ExecRunnerTest, EndingContextStopsTheCommand) {
  base::Context ctx = base::Context::Background().WithCancel();
  // The thread cancels through its own copy of the context, which shares its state with ctx.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Output got = ExecRunner(ctx, "", "sh", {"-c", "echo started; sleep 30"});
  // Ten seconds leaves room for a slow machine but is far below the 30 of the sleep, so passing
  // means the command was really stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.err->Is(base::ErrorKind::kCanceled)) << got.err->Message();
  EXPECT_EQ(got.out, "started\n");
}

}  // namespace
}  // namespace pellora::catchup
