/*
 * Exercises the plugin runner from end to end, then the line reader and the line classifier on
 * their own. The fixture lays out a home and a state directory under one temporary root and points
 * a Runner at them; plugin() turns a Python program into a checked plugin, and run() passes it
 * through the Runner with parameters given as JSON text. The tests then compare the status, error
 * text, calls, logs and timings that come back. The plugin directory is shared, so a second
 * plugin() call in a test replaces the first one's files.
 */
#include "plugin/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "plugin/plugin_testing.h"

namespace pellora::plugin {
namespace {

using testing::Edit;
using testing::ReadFile;
using testing::TempRoot;
using testing::WriteExample;
using testing::WriteFile;

// Data the worked example's template binds into a valid scene.
const char* const kEmitValid =
    "pellora.emit({'project': 'p', 'count': 1, 'footer': 'f', "
    "'commits': [{'subject': 's', 'author': 'a', 'day': 'Oct 06'}]})\n";

// A daemon's world: a home directory, a state directory outside it with the
// scratch area, and plugins made from the worked example with a program of
// the test's own.
class RunnerTest : public ::testing::Test {
 protected:
  // Must stay declared before home and state: members are initialised in declaration order, and
  // both read its path.
  TempRoot root;
  std::string home = root.path() + "/h";
  std::string state = root.path() + "/state";
  // Declared before runner, which holds a plain pointer to it, so that it is destroyed after
  // runner.
  HostAPI api;
  Runner runner;

  void SetUp() override {
    PELLORA_NEED_BUBBLEWRAP();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // confineWith refuses an unset or relative HOME, so the tests use an absolute one that exists.
    std::filesystem::create_directories(home);
    runner.API = &api;
    runner.Self = PELLORA_SANDBOX_STUB;
    runner.Scratch = state + "/plugin-scratch";
    // The plugins and the scratch area lie inside this hidden directory. bwrapArgs binds the
    // spec's directory and write paths after covering the hidden places, so those paths can still
    // be seen.
    runner.Hide = {state};
    api.StateDir = state;
  }
  void TearDown() override {
    // Every run removes its scratch directory, however it ended.
    if (std::filesystem::exists(runner.Scratch)) {
      // Asked only when the directory exists, because is_empty throws on a missing path.
      EXPECT_TRUE(std::filesystem::is_empty(runner.Scratch)) << "a scratch directory was left behind";
    }
  }

  // The worked example with `program` as its main.py, checked.
  Plugin plugin(const std::string& program, const std::string& timeout_ms = "8000") {
    const std::string dir = state + "/plugins/recent-commits";
    // Clears what an earlier program in the same test left here.
    std::filesystem::remove_all(dir);
    WriteExample(dir);
    WriteFile(dir + "/main.py", program);
    // The timeout is spliced in as text, so it must be a JSON number; the default replaces the
    // text with itself.
    Edit(dir + "/manifest.json", "\"timeout_ms\": 8000", "\"timeout_ms\": " + timeout_ms);
    Checked c = CheckDir(dir);
    // A fatal assertion cannot be used in a function that returns a value, so a failed check is
    // recorded and an empty Plugin is returned.
    EXPECT_TRUE(c) << ::testing::PrintToString(c.error());
    return c ? *c : Plugin{};
  }
  RunOutcome run(const Plugin& p, const std::string& params = "{}") {
    return runner.Run(base::Context::Background(), p, json::ParseKeepingNumbers(params).value());
  }
};

TEST_F(RunnerTest, TheWorkedExampleShowsTheRecentCommits) {
  const std::string repo = home + "/Code/pellora";
  std::filesystem::create_directories(repo);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q"}, {"commit", "-q", "--allow-empty", "-m", "One"}, {"commit", "-q", "--allow-empty", "-m", "Two"}}) {
    base::RunOptions o;
    o.args = {"git", "-C", repo};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // The identity comes from the environment, so git needs no user configuration. The fixed
    // author date is what the scene shows as "Oct 06".
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_AUTHOR_NAME=Tavi Brenek",
                                     "GIT_AUTHOR_EMAIL=t@x", "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@x",
                                     "GIT_AUTHOR_DATE=2025-10-06T10:00:00+02:00"};
    o.check_exit = true;
    ASSERT_TRUE(base::Run(o));
  }
  // Written directly instead of through plugin(), which would replace the example's own main.py.
  const std::string dir = state + "/plugins/recent-commits";
  WriteExample(dir);
  Checked c = CheckDir(dir);
  ASSERT_TRUE(c);
  RunOutcome out = run(*c);
  ASSERT_TRUE(out.status) << out.status.error().Message() << "\n" << (out.result ? out.result->stderr_text : "");
  const Result& r = *out.result;
  EXPECT_EQ(r.scene["summary"], "The last 2 commits in pellora.");
  // The newest commit comes first, so "Two", made last, is item 0.
  EXPECT_EQ(r.scene["root"]["children"][1]["items"][0]["title"], "Two");
  EXPECT_EQ(r.scene["root"]["children"][1]["items"][1]["date"], "Oct 06");
  json::Value j = r;
  EXPECT_EQ(json::Marshal(j["calls"]).value(), R"(["git.log"])");
  // The run was given "{}", so both values here are filled-in defaults.
  EXPECT_EQ(json::Marshal(j["params"]).value(), R"({"limit":6,"repo":"~/Code/pellora"})");
  for (const char* key : {"spawn", "first_message", "api", "process", "bind_validate", "total"})
    EXPECT_TRUE(r.timings_ms.contains(key)) << key;
  EXPECT_EQ(r.sandbox.back(), "timeout 8s, memory 128MB");
}

TEST_F(RunnerTest, WhatTheProgramPrintsDecidesTheRun) {
  struct Case {
    std::string name, program, want;
  };
  // Each want is compared as a prefix, since some messages go on with details, such as the binding
  // error. SystemExit with a string makes Python print it to standard error and exit with status
  // 1.
  const std::vector<Case> cases = {
      {"hello", "import pellora\nprint('hello')\n",
       "the plugin printed something that is not a JSON object to stdout (stdout is the channel to the daemon; use "
       "pellora.log): \"hello\""},
      {"a blank line", "import pellora\nprint('')\n",
       "the plugin printed something that is not a JSON object to stdout (stdout is the channel to the daemon; use "
       "pellora.log): \"\""},
      {"a list", "import pellora\npellora.emit([1])\n", "emit() must be given an object, got array"},
      {"null", "import pellora\npellora.emit(None)\n", "emit() must be given an object, got null"},
      {"neither", "import pellora, json\nprint(json.dumps({'call': ''}))\n",
       "the plugin sent a message that is neither a call, a log nor data: \"{\\\"call\\\": \\\"\\\"}\""},
      {"no emit", "import pellora\n", "it exited without calling emit(); stderr: "},
      {"an exception", "import pellora\nraise SystemExit('gave up')\n", "it exited with exit status 1; stderr: gave up"},
      {"data that does not bind", "import pellora\npellora.emit({'count': 1})\n",
       "binding the emitted data into scene.json: "},
  };
  for (const auto& c : cases) {
    RunOutcome out = run(plugin(c.program));
    // Fatal, because the next line reads the error, which a successful run does not have.
    ASSERT_FALSE(out.status) << c.name;
    EXPECT_TRUE(out.status.error().Message().starts_with(c.want)) << c.name << ": " << out.status.error().Message();
    EXPECT_TRUE(out.result) << c.name;
  }
}

TEST_F(RunnerTest, DataCallsAreCountedAndChecked) {
  // The refused call raises RuntimeError inside the plugin, which catches it and still emits, so
  // the run succeeds. The refused call is listed in calls all the same.
  RunOutcome out = run(plugin(std::string(R"(import pellora
try:
    pellora.call('github.prs', repo='a/b')
except RuntimeError as e:
    pellora.log(str(e))
pellora.log('line with', 2, 'parts')
)") + kEmitValid));
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(*out.result->calls, std::vector<std::string>{"github.prs"});
  EXPECT_EQ(out.result->logs, (std::vector<std::string>{"github.prs: github.prs is not in this plugin's capabilities.apis",
                                                        "line with 2 parts"}));

  // The program swallows every failure and loops for ever, so the limit has to end the run: 40
  // calls are recorded, and the next one fails it.
  out = run(plugin("import pellora\nwhile True:\n    try:\n        pellora.call('git.log', repo='/nowhere')\n"
                   "    except RuntimeError:\n        pass\n"));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "more than 40 data calls in one run");
  EXPECT_EQ(out.result->calls->size(), 40u);

  out = run(plugin(std::string("import pellora\n") + kEmitValid));
  ASSERT_TRUE(out.status) << out.status.error().Message();
  json::Value j = *out.result;
  EXPECT_TRUE(j["calls"].is_null());
}

TEST_F(RunnerTest, ParametersStderrAndTheTimeOut) {
  // The 102400 bytes exceed a usual 64 KiB Linux pipe buffer, so the plugin would block if nobody
  // drained standard error while it runs. Of the parameters, limit overrides its default of 6,
  // repo keeps its default, and extra is passed on.
  RunOutcome out = run(plugin(std::string("import pellora, sys\nsys.stderr.write('e' * 102400)\n"
                                          "pellora.log(repr(sorted(pellora.params().items())))\n") +
                              kEmitValid),
                       R"({"limit": 3, "extra": true})");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(out.result->logs[0], "[('extra', True), ('limit', 3), ('repo', '~/Code/pellora')]");
  EXPECT_EQ(out.result->stderr_text.size(), 16384u);
  EXPECT_EQ(out.result->stderr_text.find_first_not_of('e'), std::string::npos);

  // A child that left the session and ignores SIGTERM goes with the rest.
  const std::string tick = root.path() + "/tick";
  std::filesystem::create_directories(root.path() + "/ticks");
  // The child inherits the plugin's output pipes, so waiting for their end would last as long as
  // the child does. Its loop is bounded: 3000 rounds of 20 ms, about a minute, should it ever
  // survive.
  out = run(plugin(R"(import os, signal, time
if os.fork() == 0:
    os.setsid()
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    n = 0
    while n < 3000:
        n += 1
        with open(os.environ['TMPDIR'] + '/tick', 'w') as f:
            f.write(str(n))
        time.sleep(0.02)
time.sleep(600)
)",
                   "100"));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "the plugin ran out of time (100ms)");
  for (const char* key : {"spawn", "api", "process"}) EXPECT_TRUE(out.result->timings_ms.contains(key)) << key;
  EXPECT_FALSE(out.result->timings_ms.contains("total"));
  // Far below the child's minute and the parent's 600 seconds, so the run cannot have waited for
  // either to finish by itself.
  EXPECT_LT(out.result->timings_ms["process"], 5000);
}

// Without a sandbox the program never runs: the run fails with the
// sandbox's refusal as its standard error.
TEST_F(RunnerTest, NoPython3OutsideTheHomeDirectoryNothingRuns) {
  const std::string marker = root.path() + "/ran";
  // The only python3 on PATH lies in the hidden home directory, so lookOutside remembers it for
  // the message and returns an error. Had it been started, it would have tried to create the
  // marker. SetUp resets PATH for the next test.
  WriteFile(home + "/bin/python3", "#!/bin/sh\ntouch " + marker + "\n", 0755);
  ::setenv("PATH", (home + "/bin").c_str(), 1);
  RunOutcome out = run(plugin(std::string("import pellora\n") + kEmitValid));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(),
            "it exited with exit status 1; stderr: pellora: python3 is on PATH only in places hidden from plugins "
            "(such as " + home + "/bin/python3); put one outside the home directory and /tmp on the daemon's PATH");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(LineReaderTest, LinesUpToTheLimit) {
  std::string input = "one\n\ntwo\nthree-without-newline";
  std::size_t at = 0;
  auto source = [&](char* p, std::size_t n) -> long {
    // At most 3 bytes per read, so lines are split across reads and the reader has to join them.
    std::size_t k = std::min<std::size_t>({n, 3, input.size() - at});  // short reads
    std::memcpy(p, input.data() + at, k);
    at += k;
    return static_cast<long>(k);
  };
  LineReader r(source, 16);
  // The lines are copied because Next returns views into the reader's own buffer, which later
  // calls reuse.
  std::vector<std::string> got;
  while (auto line = r.Next()) got.emplace_back(*line);
  // The last piece has 21 bytes, more than the limit of 16, so Next returns none and the text is
  // dropped. The empty line before "two" is a real line, not the end.
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two"})) << "a line past 16 bytes ends the reading";

  input = std::string(100, 'x') + "\nshort\n";
  // The source captures input and at by reference, so resetting them lets a second reader use it
  // from the beginning.
  at = 0;
  LineReader big(source, 200);
  got.clear();
  while (auto line = big.Next()) got.emplace_back(*line);
  EXPECT_EQ(got, (std::vector<std::string>{std::string(100, 'x'), "short"}));
}

TEST(LineTest, ClassifiedInOrder) {
  // A line with several keys has one meaning: log wins over call here, and data wins over call
  // below.
  auto both = classifyLine(R"({"log": "l", "call": "git.log"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->kind, Message::Kind::kLog);
  auto data = classifyLine(R"({"call": "git.log", "data": {"n": 1.50}})");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, Message::Kind::kData);
  // The number keeps its spelling: 1.50 does not become 1.5.
  EXPECT_EQ(json::Marshal(data->data).value(), R"({"n":1.50})");
  auto call = classifyLine(R"({"call": "git.log", "args": [1]})");
  ASSERT_TRUE(call);
  // Arguments that are not an object become null, and the line still counts as a call.
  EXPECT_TRUE(call->args.is_null());
  auto longline = classifyLine(std::string(400, 'z'));
  ASSERT_FALSE(longline);
  // The 400 bytes are past the 300 allowed, so 297 of them and three dots are quoted, 300 in all.
  EXPECT_TRUE(longline.error().Message().ends_with("\"" + std::string(297, 'z') + "...\""));
}

}  // namespace
}  // namespace pellora::plugin
