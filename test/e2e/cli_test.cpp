// The real `pellora` command line: its dispatcher and usage, commands
// against the real daemon in a home of its own, and commands whose daemon
// routes come later against a fake daemon of the tests' own.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <regex>

#include <qrencode.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "e2e/e2e.h"
#include "client/stub_server_testing.h"

namespace pellora::e2e {
namespace {

using namespace std::chrono_literals;
using stub::HttpAnswer;
using stub::Seen;
using stub::StubServer;

// One run of `pellora` with HOME and PELLORA_HOME in `home`; standard input
// is /dev/null unless `input` is given (then it is a pipe).
base::RunResult Pellora(const TempHome& home, std::vector<std::string> args,
                        std::optional<std::string> input = std::nullopt, std::vector<std::string> env = {}) {
  // Builds the command line from the program under test plus `args`, runs it to its end and hands
  // back the output and exit status. A run that could not be started is recorded as a failure and
  // gives an empty result, so callers can still read its fields.
  base::RunOptions run;
  run.args = {ProgramUnderTest()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  // The fakes folder stands before the caller's own PATH, so a command that looks up `claude` or
  // `systemctl` finds the fake and not the machine's own.
  run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                     std::string("PATH=") + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH")};
  // Extra variables go after the defaults. A name may then appear twice, as PATH does in
  // VoiceTestWithALocalEngine, with the caller's entry last.
  run.env->insert(run.env->end(), env.begin(), env.end());
  run.stdin_data = std::move(input);
  run.timeout = 30s;
  auto r = base::Run(run);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::RunResult{};
}

// libqrencode's own matrix of `text` at level M.
std::vector<std::vector<bool>> QRMatrix(const std::string& text) {
  // Version 0 lets the library pick the smallest size that fits, and the last argument keeps upper
  // and lower case apart. Level and mode must agree with what the program draws, or the
  // module-by-module comparison in the pairing test would fail on a readable code.
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return {};
  int n = code->width;
  std::vector<std::vector<bool>> m(n, std::vector<bool>(n));
  // The library stores the modules row by row, one byte each. Bit 0 is the colour, 1 for dark; the
  // other bits describe the module's role and are masked off.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) m[y][x] = code->data[y * n + x] & 1;
  QRcode_free(code);
  return m;
}

// Counts newlines, not lines: "a\nb" gives 1, and text ending in a newline gives its number of
// lines.
int Lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Compared in full by the tests that run a command with no daemon, so any change of wording in the
// program has to be made here too.
const char* kNotRunning = "pellora: the daemon does not appear to be running. Start it with `pellora daemon`\n";

// Usage goes to standard error with status 2 when no command was given, and to standard output
// with status 0 when it was asked for. The text is the same in both cases.
TEST(CommandLine, UsageHelpVersionAndUnknownWords) {
  TempHome home;
  auto none = Pellora(home, {});
  EXPECT_EQ(none.exit.code, 2);
  EXPECT_EQ(none.stdout_text, "");
  // The byte and line counts pin the whole usage text without a copy of it here. Any edit to the
  // usage, even a single character, needs new numbers.
  EXPECT_EQ(none.stderr_text.size(), 4836u);
  EXPECT_EQ(Lines(none.stderr_text), 68);

  // Words after `help` are ignored, as is the one after `version` below.
  auto help = Pellora(home, {"help", "more", "words"});
  EXPECT_EQ(help.exit.code, 0);
  EXPECT_EQ(help.stdout_text, none.stderr_text);
  EXPECT_TRUE(help.stdout_text.starts_with(
      "pellora - brief me about my coding sessions instead of making me read them\n\nUsage:\n"));
  EXPECT_TRUE(help.stdout_text.ends_with("\nState lives in ~/.pellora (override with PELLORA_HOME).\n"));
  EXPECT_EQ(Pellora(home, {"--help"}).stdout_text, help.stdout_text);

  auto version = Pellora(home, {"version", "x"});
  EXPECT_EQ(version.exit.code, 0);
  EXPECT_EQ(version.stdout_text, "0.1.0-beta.3\n");

  // "Status" differs from a real command by its capital alone, which shows that command words are
  // matched with their case.
  for (std::string word : {"nonsense", "Status"}) {
    auto bad = Pellora(home, {word});
    EXPECT_EQ(bad.exit.code, 2);
    EXPECT_EQ(bad.stderr_text, "unknown command \"" + word + "\"\n\n" + help.stdout_text);
  }
}

TEST(CommandLine, WithoutADaemon) {
  TempHome home;
  auto status = Pellora(home, {"status"});
  EXPECT_EQ(status.exit.code, 1);
  EXPECT_EQ(status.stderr_text, kNotRunning);
  EXPECT_EQ(Pellora(home, {"say", "hi"}).stderr_text, kNotRunning);

  // Usage errors come before anything else.
  auto reply = Pellora(home, {"reply", "  "});
  // An argument made of blanks counts as no text at all, so the command stops at its usage line
  // and never gets as far as reporting the absent daemon.
  EXPECT_EQ(reply.exit.code, 1);
  EXPECT_EQ(reply.stderr_text, "pellora: usage: pellora reply <text>\n");
  EXPECT_EQ(Pellora(home, {"clear", "now"}).stderr_text, "pellora: usage: pellora clear [--yes]\n");
  EXPECT_EQ(Pellora(home, {"push", "Test"}).stderr_text, "pellora: usage: pellora push test\n");

  // The scorecard needs no daemon.
  auto card = Pellora(home, {"scorecard", "--week"});
  EXPECT_EQ(card.exit.code, 0);
  EXPECT_EQ(card.stdout_text,
            "Nothing recorded yet in " + home.State() + "/scorecard.jsonl. The daemon records as it runs.\n");
  // Printing the scorecard works from the file in the home, but `--say` has to be spoken by the
  // daemon, so the same command fails here once that option is added.
  auto card_say = Pellora(home, {"scorecard", "--say"});
  EXPECT_EQ(card_say.exit.code, 1);
  EXPECT_TRUE(card_say.stderr_text.starts_with("pellora: is the daemon running? ")) << card_say.stderr_text;
}

// `scene check` validates a scene file, or a scene event's scene, on its
// own: "valid", or the problems and exit status 1.
TEST(CommandLine, SceneCheckWithoutADaemon) {
  TempHome home;
  const std::string fixtures = std::string(PELLORA_TESTDATA) + "/../src/scene/testdata/";
  // One file is a bare scene and the other a scene event that wraps one; both forms must pass the
  // same check.
  for (const char* name : {"walkthrough.json", "event.json"}) {
    auto valid = Pellora(home, {"scene", "check", fixtures + name});
    EXPECT_EQ(valid.exit.code, 0) << name << ": " << valid.stdout_text << valid.stderr_text;
    EXPECT_EQ(valid.stdout_text, "valid\n") << name;
  }
  auto broken = Pellora(home, {"scene", "check", fixtures + "broken.json"});
  EXPECT_EQ(broken.exit.code, 1);
  // Problems are results, so they go to standard output, one per line as a path into the document
  // and a message. All of them are listed in one run, and the order is part of what is compared.
  EXPECT_EQ(broken.stdout_text,
            "/root/children/1: id \"a\" is already used at /root/children/0\n"
            "/cues/0: target \"nowhere\" is not the id of any node or item\n"
            "/cues/0: needs \"word\" or \"at\"\n"
            "/root/children/0/folds/0: lines 5 to 40 are not all shown (lines 1 to 20)\n"
            "/root/children/0/comments/0: a comment in code needs the line it goes under\n");
  EXPECT_EQ(broken.stderr_text, "");

  const std::string dir = home.State() + "/";
  // The stream is a temporary, destroyed at the end of this statement. The file is therefore
  // flushed and closed before the command opens it; a named stream would need an explicit close.
  std::ofstream(dir + "format.json") << R"({"format":"x"})";
  auto format = Pellora(home, {"scene", "check", dir + "format.json"});
  EXPECT_EQ(format.exit.code, 1);
  EXPECT_EQ(format.stdout_text,
            "/: missing required property \"root\"\n/: missing required property \"summary\"\n"
            "/format: must be \"pellora.scene/0\"\n");
  // A document with neither "format" nor "scene" cannot be checked as either kind, so it is an
  // error on standard error and not a list of problems. Broken JSON and a missing file are
  // reported the same way.
  std::ofstream(dir + "other.json") << R"({"a":1})";
  EXPECT_EQ(Pellora(home, {"scene", "check", dir + "other.json"}).stderr_text,
            "pellora: neither a scene (no \"format\") nor a scene event (no \"scene\")\n");
  std::ofstream(dir + "bad.json") << "{";
  EXPECT_EQ(Pellora(home, {"scene", "check", dir + "bad.json"}).stderr_text,
            "pellora: not JSON: unexpected end of JSON input\n");
  auto missing = Pellora(home, {"scene", "check", dir + "none.json"});
  EXPECT_EQ(missing.exit.code, 1);
  EXPECT_EQ(missing.stderr_text, "pellora: open " + dir + "none.json: no such file or directory\n");
  EXPECT_EQ(Pellora(home, {"scene", "check"}).stderr_text, "pellora: usage: pellora scene check <file.json>\n");
}

// An agent runs these two commands, so they must stay silent and exit with 0 whatever they are
// given, even with no daemon listening.
TEST(CommandLine, HookAndMCPNeverFail) {
  TempHome home;
  // Three cases: no hook named, an unknown hook, and a known hook for another harness. All get a
  // JSON object on standard input.
  for (auto args : std::vector<std::vector<std::string>>{{"hook"}, {"hook", "bogus"}, {"hook", "stop", "--harness", "codex"}}) {
    auto r = Pellora(home, args, "{}");
    EXPECT_EQ(r.exit.code, 0);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "");
  }
  home.WriteConfig("{ this is not json");
  // The input is an empty pipe, so the server reads end of file at once and ends. The broken
  // configuration written just above must not show in its output or its status.
  auto mcp = Pellora(home, {"mcp"}, "");
  EXPECT_EQ(mcp.exit.code, 0);
  EXPECT_EQ(mcp.stdout_text, "");
  EXPECT_EQ(mcp.stderr_text, "");
  // Any other command reports the broken configuration.
  auto status = Pellora(home, {"status"});
  EXPECT_EQ(status.exit.code, 1);
  EXPECT_TRUE(status.stderr_text.starts_with("pellora: parsing ")) << status.stderr_text;
}

// The real daemon with a seeded registry.
class RealDaemon : public DaemonTest {};

TEST_F(RealDaemon, StatusSayCatchUpAndWalkState) {
  // A seeded registry whose session runs in a process named "claude": the
  // daemon lists it as live (naming it and giving it a voice of its own),
  // and the report lays it out, its last answer cut to 67 characters and "…".
  FakeAgent agent(home);
  // One timestamp serves as both first_seen and last_seen, so the age in the report counts from
  // here. The pattern below therefore accepts any number of seconds.
  std::string now = base::Time::Now().FormatRFC3339();
  // The registry is written before StartWith, because the daemon is to find it there when it comes
  // up. `agent` has to live until the end of the test, since its process id is what makes the
  // session count as live.
  std::ofstream(home.State() + "/state.json")
      << R"({"sessions":[{"session_id":"s-1","cwd":"/tmp/alpha","project":"alpha","identity":{"name":"Ada","voice":"v1"},)"
      << R"("activity":{"tool":"Bash","tool_detail":"make"},"last_answer":{"spoken":")" << std::string(100, 'a')
      << R"("},"claude_pid":)" << agent.Pid() << R"(,"first_seen":")" << now << R"(","last_seen":")" << now
      << R"("}]})";
  StartWith(R"({"listen_addr": "", "engine": "log"})");

  auto status = Pellora(home, {"status"});
  ASSERT_EQ(status.exit.code, 0) << status.stderr_text;
  // A pattern and not an exact text, because the daemon chooses the name and voice itself. The 100
  // letters of the answer must come out as exactly 67 and an ellipsis. "alpha" and 12 spaces fill
  // a column of 17.
  EXPECT_TRUE(std::regex_match(status.stdout_text,
                               std::regex("engine log\nspeech: off, the log engine writes speech to the log\n\n"
                                          "[a-z]+ +alpha {12}[0-9]+s ago\n"
                                          "           voice: [a-z0-9-]+\n"
                                          "           Bash  make\n"
                                          "           last: a{67}…\n\n")))
      << status.stdout_text;

  auto say = Pellora(home, {"say", "hello"});
  EXPECT_EQ(say.exit.code, 0) << say.stderr_text;
  EXPECT_EQ(say.stdout_text, "queued\n");

  // The seeded registry says the daemon ran before pairing: the grace runs.
  auto devices = Pellora(home, {"devices"});
  EXPECT_EQ(devices.exit.code, 0) << devices.stderr_text;
  EXPECT_TRUE(devices.stdout_text.starts_with("Upgrade grace until ")) << devices.stdout_text;
  EXPECT_TRUE(devices.stdout_text.ends_with("\n\nNo paired devices. `pellora pair` pairs one.\n")) << devices.stdout_text;

  // A project outside any git checkout is no catch-up project.
  auto catchup = Pellora(home, {"catchup", "alpha"});
  // Not knowing the project is an answer the daemon speaks, so the command still exits with 0; the
  // text is what tells the cases apart.
  EXPECT_EQ(catchup.exit.code, 0) << catchup.stderr_text;
  EXPECT_THAT(catchup.stdout_text, testing::HasSubstr(R"("spoken": "I do not know a project called alpha.")"));

  // No walkthrough has run.
  auto walk = Pellora(home, {"walk", "state"});
  EXPECT_EQ(walk.exit.code, 0) << walk.stderr_text;
  EXPECT_EQ(walk.stdout_text, "{\n  \"playing\": false\n}\n");
}

// A fake daemon in a home: the socket the commands find through PELLORA_HOME.
class FakeDaemonTest : public testing::Test {
 protected:
  // Starts the stub on the home's socket with `h` answering. Commands run before this call find no
  // daemon, which SceneSamplesNeedNoDaemonAndShowSendsTheFileAsWritten avoids by using a home of
  // its own.
  void Serve(StubServer::Handler h) { fake.emplace(home.Socket(), std::move(h)); }
  TempHome home;
  // Declared after `home` so that it is destroyed first: the stub stops while the folder holding
  // its socket is still there.
  std::optional<StubServer> fake;
};

TEST_F(FakeDaemonTest, ReplyInterruptAndClear) {
  // Answers by route, with 404 for the rest, so a command that calls an unexpected route fails
  // visibly. /utterance refuses on purpose, to show how a refusal is passed on.
  Serve([](const Seen& s) {
    if (s.target == "/reply") return HttpAnswer("200 OK", R"({"type":"reply_status","reply_id":"x","state":"queued","ts":"0001-01-01T00:00:00Z"})");
    if (s.target == "/interrupt") return HttpAnswer("200 OK", R"({"ok":true})");
    if (s.target == "/backlog/clear") return HttpAnswer("200 OK", R"({"waiting":2,"ids":["a","b"],"cleared":0,"need_you":0,"said":"Clear 2 briefings?"})");
    if (s.target == "/utterance") return HttpAnswer("413 Request Entity Too Large", "text is 9000 bytes, the limit is 8000\n");
    return HttpAnswer("404 Not Found", "404 page not found\n");
  });
  auto reply = Pellora(home, {"reply", "ship", "it"});
  EXPECT_EQ(reply.exit.code, 0) << reply.stderr_text;
  EXPECT_EQ(reply.stdout_text, "The reply is queued.\n");
  // The words of the command line are joined by single spaces into one text. The reply id is made
  // by the command, so the test can compare its "cli-" prefix but not the rest.
  auto sent = nlohmann::json::parse(fake->Requests().back().body);
  EXPECT_EQ(sent["text"], "ship it");
  EXPECT_EQ(sent["type"], "reply");
  EXPECT_TRUE(sent["reply_id"].get<std::string>().starts_with("cli-"));

  auto interrupt = Pellora(home, {"interrupt", "x"});
  EXPECT_EQ(interrupt.exit.code, 0) << interrupt.stderr_text;
  EXPECT_EQ(interrupt.stdout_text, "Stopping at its next tool call.\n");
  EXPECT_EQ(fake->Requests().back().body, R"({"session":"x"})");

  // The daemon's refusal is its own words, not "not running".
  auto tell = Pellora(home, {"tell", "hello"});
  EXPECT_EQ(tell.exit.code, 1);
  EXPECT_EQ(tell.stderr_text,
            "pellora: daemon returned 413 Request Entity Too Large: text is 9000 bytes, the limit is 8000\n");

  // The input says "y", but it comes from a pipe and not a terminal, so it must not count as
  // consent. The one extra request is the GET that fetched the question; a clear would have shown
  // up as a second.
  std::size_t before = fake->Requests().size();
  auto clear = Pellora(home, {"clear"}, "y\n");
  EXPECT_EQ(clear.exit.code, 1);
  EXPECT_EQ(clear.stderr_text,
            "pellora: Clear 2 briefings? Not cleared: there is no terminal to ask on. Use `pellora clear --yes`\n");
  auto after = fake->Requests();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().method, "GET");
}

// The command words of the dispatcher's table, read from its source so that
// a row added there is covered here without a word more.
std::vector<std::string> CommandWords() {
  std::string table = ReadAll(std::string(PELLORA_TESTDATA) + "/../src/cmd/table.cpp");
  // Matches a row by its opening brace and quoted word, followed by either `run` or a capital
  // letter. The two alternatives capture in different groups, so the loop takes whichever one
  // matched. A row laid out in another way would be passed over.
  std::regex row(R"re(\{"([a-z_-]+)", run|\{"([a-z_-]+)", [A-Z])re");
  std::vector<std::string> words;
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
    words.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  return words;
}

// Every file and folder under `root` with its bytes (a socket by its name).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Keys are paths with `root` cut off the front, so for a root of "/t/x" the file "/t/x/a" is
    // stored as "/a".
    std::string rel = e.path().string().substr(root.size());
    // Regular files are kept by content, so two trees are equal when the same names hold the same
    // bytes. Times and permissions are not compared.
    tree[rel] = e.is_regular_file() ? ReadAll(e.path().string()) : e.is_directory() ? "dir" : "other";
  }
  return tree;
}

// `pellora <command> -h` and `--help` print that command's usage and do
// nothing else: not the agents' settings (install and uninstall would change
// them and call the fake `claude`), not the home, not a call to the daemon.
// An option the command does not take is refused the same way, with status 2.
TEST_F(FakeDaemonTest, EveryCommandAnswersHelpWithItsUsageAndNothingElse) {
  // A command that wrongly goes on to call the fake daemon may hang up on
  // its answer: that is the command's failure, not the test process's death.
  std::signal(SIGPIPE, SIG_IGN);
  // Every request succeeds here, so a command that wrongly goes on would not be stopped by a
  // refusal. The request count at the end is what catches it.
  Serve([](const Seen&) { return HttpAnswer("200 OK", "{}"); });
  // The folder above the state folder, so that the record of calls lies inside the tree that is
  // compared. A fake that was run would leave a file there and make the trees differ.
  std::string root = home.State() + "/..";
  std::string calls = root + "/calls";
  std::filesystem::create_directories(home.Home() + "/.claude");
  std::filesystem::create_directories(calls);
  // Settings and configuration are given contents beforehand, so that a command rewriting them is
  // noticed as well as one creating them.
  std::ofstream(home.Home() + "/.claude/settings.json") << R"({"theme": "dark"})";
  std::ofstream(home.State() + "/config.json") << R"({"engine": "log"})";
  std::vector<std::string> env = {"FAKE_CLAUDE_DIR=" + calls, "FAKE_SYSTEMCTL_DIR=" + calls,
                                  "FAKE_LAUNCHCTL_DIR=" + calls, "CODEX_HOME=" + home.Home() + "/.codex"};
  // Taken after everything is seeded and the stub's socket exists; taken earlier, the test's own
  // set-up would count as a change.
  auto before = Tree(root);

  std::vector<std::vector<std::string>> forms;
  for (const auto& word : CommandWords()) forms.push_back({word});
  // Guards the pattern in CommandWords: if the table's layout changed and rows no longer matched,
  // the loop below would pass while testing little or nothing. The two-word forms are added by
  // hand.
  ASSERT_GE(forms.size(), 27u);
  forms.push_back({"setup", "voice"});
  forms.push_back({"relay", "enroll"});
  for (const auto& form : forms) {
    // For {"relay", "enroll"} this is "pellora relay enroll". The usage must begin with that name,
    // so a subcommand answering with its parent's usage is caught.
    std::string named = "pellora " + form[0] + (form.size() > 1 ? " " + form[1] : "");
    for (std::string help : {"--help", "-h", "-help"}) {
      auto args = form;
      args.push_back(help);
      auto r = Pellora(home, args, "", env);
      EXPECT_EQ(r.exit.code, 0) << named << " " << help << ": " << r.stderr_text;
      EXPECT_TRUE(r.stdout_text.starts_with("Usage:\n  " + named)) << named << " " << help << ":\n" << r.stdout_text;
      EXPECT_EQ(r.stderr_text, "") << named << " " << help;
    }
    if (form[0] == "hook" || form[0] == "mcp") continue;  // the agents' roles never fail
    auto args = form;
    args.push_back("--no-such-option");
    auto r = Pellora(home, args, "", env);
    EXPECT_EQ(r.exit.code, 2) << named << ": " << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "") << named;
    // The option is passed with two dashes but named with one in the message, whichever way it was
    // typed.
    EXPECT_TRUE(r.stderr_text.starts_with("flag provided but not defined: -no-such-option\nUsage:\n  " + named))
        << named << ":\n" << r.stderr_text;
  }
  // Checked once after all the forms have run, so a difference here says that some command had an
  // effect but not which one; the map's printout shows the path.
  EXPECT_EQ(Tree(root), before);
  EXPECT_EQ(fake->Requests().size(), 0u);
}

// The voice set-up's options, listed with what each is for.
TEST(CommandLine, SetupVoiceListsItsOptions) {
  TempHome home;
  auto help = Pellora(home, {"setup", "voice", "-h"});
  EXPECT_EQ(help.exit.code, 0);
  EXPECT_EQ(help.stdout_text,
            "Usage:\n"
            "  pellora setup voice         Choose the voice engine (OpenAI, Gemini, ElevenLabs or a local\n"
            "                              model), give it a key or URL, and hear it once before it is saved\n"
            "\nOptions:\n"
            "  -api string\n    \tthe local engine's shape: pellora or openai\n"
            "  -engine string\n    \topenai, gemini, elevenlabs or local\n"
            "  -key-file string\n    \tread the API key from this file\n"
            "  -key-stdin\n    \tread the API key from standard input\n"
            "  -save-anyway\n    \tsave the choice even if the test synthesis fails\n"
            "  -url string\n    \tthe local engine's URL\n");
  // An option error prints its one-line reason and then the same text that `-h` prints, but on
  // standard error and with status 2.
  auto bad = Pellora(home, {"setup", "voice", "--engine"});
  EXPECT_EQ(bad.exit.code, 2);
  EXPECT_EQ(bad.stderr_text, "flag needs an argument: -engine\n" + help.stdout_text);
  // `--key-stdin` is a switch, yet it also accepts a value after `=`, which must then be a
  // boolean. Nothing is read or saved when it is not, as the last check confirms.
  auto value = Pellora(home, {"setup", "voice", "--key-stdin=maybe"});
  EXPECT_EQ(value.exit.code, 2);
  EXPECT_TRUE(value.stderr_text.starts_with("invalid boolean value \"maybe\" for -key-stdin: parse error\nUsage:\n"))
      << value.stderr_text;
  EXPECT_FALSE(std::filesystem::exists(home.State() + "/config.json"));
}

// A reply the agent has not confirmed yet may still arrive: the command
// says so and does not fail; a failed one fails with the daemon's words.
TEST_F(FakeDaemonTest, AReplyNotConfirmedYetIsNotAFailure) {
  // The test thread is blocked inside Pellora() while the stub answers, so the flag is read on
  // another thread and has to be atomic. The shared pointer lets the handler own its copy and keep
  // the flag alive.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  Serve([failing](const Seen& s) {
    if (s.target != "/reply") return HttpAnswer("404 Not Found", "404 page not found\n");
    // Both answers carry the same detail and HTTP status; `state` alone differs. That alone moves
    // the text from standard output to standard error and the exit status from 0 to 1.
    std::string state = failing->load() ? "failed" : "accepted";
    return HttpAnswer("200 OK", R"({"type":"reply_status","reply_id":"x","state":")" + state +
                                    R"(","detail":"web has not confirmed it yet; it may still arrive.","ts":"0001-01-01T00:00:00Z"})");
  });
  auto pending = Pellora(home, {"reply", "ship", "it"});
  EXPECT_EQ(pending.exit.code, 0) << pending.stderr_text;
  EXPECT_EQ(pending.stdout_text, "web has not confirmed it yet; it may still arrive.\n");
  failing->store(true);
  auto failed = Pellora(home, {"reply", "ship", "it"});
  EXPECT_EQ(failed.exit.code, 1);
  EXPECT_EQ(failed.stderr_text, "pellora: web has not confirmed it yet; it may still arrive.\n");
}

TEST_F(FakeDaemonTest, StatusLaysOutTheSessions) {
  std::string now = base::Time::Now().FormatRFC3339Nano();
  std::string answer(100, 'a');
  // Captured by copy, because the handler is stored in the stub and run later, outside this
  // statement.
  Serve([=](const Seen&) {
    return HttpAnswer("200 OK", R"({"sessions":[{"session_id":"s-1","project":"alpha","identity":{"name":"Ada","voice":"v1"},)"
                                R"("activity":{"tool":"Bash","tool_detail":"make"},"last_answer":{"spoken":")" + answer +
                                R"("},"can_reply":true,"waiting":{"kind":"peer_message","peer_message":{"from":"Bob"}},)"
                                R"("last_seen":")" + now + R"("}],"engine":"local","queue_size":1,)"
                                R"("speech":{"state":"fallback","detail":"speaking with the fallback"},)"
                                R"("started_at":")" + now + R"("})");
  });
  auto status = Pellora(home, {"status"});
  ASSERT_EQ(status.exit.code, 0) << status.stderr_text;
  // The age is counted from when the fake answered; a slow machine may show 1s.
  status.stdout_text = std::regex_replace(status.stdout_text, std::regex(" [0-9]s ago"), " 0s ago");
  // With a fake daemon the name and voice come back as sent, so the layout can be compared
  // exactly. The name fills a column of 11 and the project one of 17: "Ada" and 8 spaces, "alpha"
  // and 12. The lines below are indented by the same 11.
  EXPECT_EQ(status.stdout_text,
            "engine local, 1 waiting\nspeech: speaking with the fallback\n\n"
            "Ada        alpha            0s ago\n"
            "           voice: v1\n"
            "           Bash  make\n"
            "           [waiting on you: a message from another session (Bob)]\n"
            "           can receive replies\n"
            "           last: " + std::string(67, 'a') + "…\n\n");
}

TEST_F(FakeDaemonTest, PairPausesBetweenEmptyWaits) {
  // The expiry is worked out when the handler runs, not when the test starts. /pair/wait gets an
  // empty 204 at once instead of being held open, which is the case where a careless client would
  // spin.
  Serve([](const Seen& s) {
    // Good for 3 s from the start it answers, however long the command took
    // to start on a busy machine.
    std::string expires = base::Time::Now().Add(3s).FormatRFC3339Nano();
    if (s.target == "/pair/start")
      return HttpAnswer("200 OK", R"({"token":"t","code":"AB-CD","expires":")" + expires +
                                      R"(","addresses":[{"kind":"local","url":"ws://127.0.0.1:9000/ws","link":"l"}]})");
    return std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  auto pair = Pellora(home, {"pair"});
  EXPECT_EQ(pair.exit.code, 1);
  // Three seconds come out as 0 minutes. The address is shown without its scheme and path but
  // keeps its port, which is not the one left out in PairDrawsTheRemoteLinkThenAddressAndCode.
  EXPECT_NE(pair.stdout_text.find("In the Pellora app, Settings, Pairing, Pair with a code:\n  address  "
                                  "127.0.0.1:9000\n  code     AB-CD\nGood for 0 minutes, and for one device.\n"),
            std::string::npos)
      << pair.stdout_text;
  EXPECT_EQ(pair.stderr_text,
            "pellora: nothing paired: the code expired, or was closed after wrong guesses. Run `pellora pair` for a "
            "new one\n");
  // Sums a comparison that is 0 or 1 per request. The code lives for 3 s and each wait is answered
  // immediately, so between 2 and 5 requests means the command pauses in between; without a pause
  // there would be far more.
  int waits = 0;
  for (const auto& r : fake->Requests()) waits += r.target == "/pair/wait?token=t";
  EXPECT_GE(waits, 2);
  EXPECT_LE(waits, 5);
}

TEST_F(FakeDaemonTest, ClearAsksOnATerminalAndTheLimitStartsAfterTheAnswer) {
  // GET is the question, with the ids it covers; any other method is the clear itself. The two
  // carry different `said` texts, so the output shows which answer was printed.
  Serve([](const Seen& s) {
    if (s.method == "GET")
      return HttpAnswer("200 OK", R"({"waiting":2,"ids":["a","b"],"cleared":0,"need_you":0,"said":"Clear 2 briefings?"})");
    return HttpAnswer("200 OK", R"({"waiting":0,"cleared":2,"need_you":0,"said":"Cleared 2 briefings."})");
  });
  // The program has to see a terminal to ask at all, so `script` runs it in a pseudo-terminal. The
  // small wrapper takes the program's path from UNDER_TEST, which spares a further layer of
  // quoting inside `script -c`.
  std::string wrapper = home.State() + "/../clear.sh";
  std::ofstream(wrapper) << "exec \"$UNDER_TEST\" clear\n";
  base::RunOptions run;
  // The answer comes 11 s after the question, past the requests' 10 s.
  run.args = {"sh", "-c", "(sleep 11; echo yes) | script -q -e -c 'sh " + wrapper + "' /dev/null"};
  run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                     std::string("UNDER_TEST=") + ProgramUnderTest(), "PATH=/usr/bin:/bin"};
  // Has to stay well above the 11 s before the answer, or the run would be cut off before the
  // clear is sent.
  run.timeout = 40s;
  auto r = base::Run(run);
  ASSERT_TRUE(r);
  EXPECT_NE(r->stdout_text.find("Clear 2 briefings? [y/N] "), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("Cleared 2 briefings."), std::string::npos) << r->stdout_text;
  auto seen = fake->Requests();
  // One GET and one clear, nothing repeated. The second body lists the ids from the first answer,
  // so a briefing that arrived while the question was open is not swept along.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, R"({"ids":["a","b"],"via":"cli"})");
}

TEST_F(FakeDaemonTest, NewTellAndTheSceneFrontEnds) {
  Serve([](const Seen& s) {
    if (s.target == "/start-session")
      return HttpAnswer("200 OK", R"({"ok":true,"spoken":"Started it.","dir":"/src/p","pane":"3"})");
    if (s.target == "/utterance") return HttpAnswer("200 OK", R"({"awaiting_go":true})");
    if (s.target == "/scene") return HttpAnswer("200 OK", R"({"plugin":"p","error":"boom","a":{"z":1,"b":[2]}})");
    return HttpAnswer("200 OK", R"({"spoken":"ok"})");
  });
  // The prompt's words are joined and then trimmed at the ends: " hi" and "there " become "hi
  // there". The option comes first and is sent as the harness, not as part of the prompt.
  auto made = Pellora(home, {"new", "--codex", "proj", " hi", "there "});
  EXPECT_EQ(made.exit.code, 0) << made.stderr_text;
  EXPECT_EQ(made.stdout_text, "Started it.\n(/src/p, pane 3)\n");
  EXPECT_EQ(fake->Requests().back().body, R"({"type":"","project":"proj","prompt":"hi there","harness":"codex"})");

  // `awaiting_go` means the daemon holds the text until it is confirmed, so the command exits with
  // 0 but has to say that nothing has been sent.
  auto tell = Pellora(home, {"tell", "ship", "it"});
  EXPECT_EQ(tell.exit.code, 0);
  EXPECT_EQ(tell.stdout_text, "(nothing sent yet: say `pellora tell yes` to send it, or `pellora tell cancel`)\n");

  // Covers how a parameter's value is typed: whole numbers, negative ones too, are sent as
  // numbers, while "1.5" stays a string. The split is at the first `=`, so "e=x=y" gives e the
  // value "x=y", and "d=" gives an empty string.
  auto scene = Pellora(home, {"scene", "p", "a=3", "b=-2", "c=1.5", "d=", "e=x=y", "--say", "look"});
  // The HTTP answer is a 200, but its "error" member makes the command fail. The JSON is still
  // printed in full, indented by two with its keys in sorted order: "b" comes before "z" although
  // it was sent after.
  EXPECT_EQ(scene.exit.code, 1);
  EXPECT_EQ(scene.stdout_text, "{\n  \"a\": {\n    \"b\": [\n      2\n    ],\n    \"z\": 1\n  },\n  \"error\": \"boom\",\n"
                               "  \"plugin\": \"p\"\n}\n");
  EXPECT_EQ(fake->Requests().back().body,
            R"({"plugin":"p","params":{"a":3,"b":-2,"c":"1.5","d":"","e":"x=y"},"say":"look"})");

  // The five commands that follow are refused while their arguments are read, so the count must
  // not move. 29 and 0 sit just below the smallest values allowed, and `--say` without a text is
  // taken as a malformed parameter.
  std::size_t before = fake->Requests().size();
  EXPECT_EQ(Pellora(home, {"scene", "p", "--say"}).stderr_text, "pellora: parameters are key=value, not \"--say\"\n");
  EXPECT_EQ(Pellora(home, {"walk", "x", "--seconds", "29"}).stderr_text,
            "pellora: --seconds takes a number of seconds, at least 30\n");
  EXPECT_EQ(Pellora(home, {"catchup", "--item", "0"}).stderr_text, "pellora: --item takes a number from 1\n");
  EXPECT_EQ(Pellora(home, {"plugin", "approve"}).stderr_text, "pellora: usage: pellora plugin approve <draft>\n");
  EXPECT_EQ(fake->Requests().size(), before);

  // `walk state` on its own prints the state, but with a further word it is no longer that
  // command: the whole of "state now" goes to the daemon as text.
  auto walk = Pellora(home, {"walk", "state", "now"});
  EXPECT_EQ(walk.exit.code, 0);
  EXPECT_EQ(fake->Requests().back().target, "/walk");
  EXPECT_EQ(fake->Requests().back().body, R"({"text":"state now"})");
}

TEST_F(FakeDaemonTest, SceneSamplesNeedNoDaemonAndShowSendsTheFileAsWritten) {
  // No daemon is asked for the list of samples.
  TempHome alone;
  // `alone` has no socket in it, so a command that tried to reach a daemon would fail here and not
  // print the list.
  auto samples = Pellora(alone, {"scene", "samples"});
  EXPECT_EQ(samples.exit.code, 0) << samples.stderr_text;
  EXPECT_EQ(Lines(samples.stdout_text), 12);
  EXPECT_TRUE(samples.stdout_text.starts_with("callgraph                The call graph of the deploy script"))
      << samples.stdout_text;
  EXPECT_NE(samples.stdout_text.find("\nrollup                   Twelve briefings waiting from six sessions"),
            std::string::npos);
  EXPECT_NE(samples.stdout_text.find("\ntour-map                 The opening map of a five-stop tour"),
            std::string::npos);

  Serve([](const Seen&) { return HttpAnswer("200 OK", R"({"scene_id":"s1-1"})"); });
  // Written so that parsing and printing it again would change it: doubled spaces, a line break,
  // 12.50 with its trailing zero, and an escaped letter. Equal bodies below therefore mean that
  // the bytes were passed through.
  const std::string doc = "{ \"format\": \"pellora.scene/0\", \"summary\": \"S\",\n  \"styles\": {\"b\": {\"size\": 12.50}}, "
                          "\"root\": {\"type\": \"text\", \"text\": \"caf\\u00e9\"} }";
  std::ofstream(home.State() + "/bare.json") << doc;
  // The same scene wrapped in an event with a line of its own to say. The first run sends that
  // line, and the second shows `--say` taking its place.
  std::ofstream(home.State() + "/event.json") << R"({"say":"Its own line.","scene":)" + doc + "}";
  auto bare = Pellora(home, {"scene", "show", home.State() + "/bare.json"});
  EXPECT_EQ(bare.exit.code, 0) << bare.stderr_text;
  EXPECT_EQ(fake->Requests().back().target, "/scene/show");
  EXPECT_EQ(fake->Requests().back().body, R"({"scene":)" + doc + "}");
  Pellora(home, {"scene", "show", home.State() + "/event.json"});
  EXPECT_EQ(fake->Requests().back().body, R"({"scene":)" + doc + R"(,"say":"Its own line."})");
  Pellora(home, {"scene", "show", "--say", "Mine.", home.State() + "/event.json"});
  EXPECT_EQ(fake->Requests().back().body, R"({"scene":)" + doc + R"(,"say":"Mine."})");
}

// The modules of a drawn QR code, read back from its half blocks.
std::vector<std::vector<bool>> ReadQR(const std::string& out) {
  // Works back from the terminal drawing to a grid of dark and light modules. Each printed row
  // covers two module rows, so the result has twice as many rows as the drawing has lines.
  std::vector<std::string> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The drawing's lines are known by their colours, black on bright white, up to the reset. The
    // opening sequence is 9 bytes long, hence the 9 in the cut; lines lacking either sequence are
    // ordinary text and are skipped.
    auto start = line.find("\x1b[30;107m"), end = line.find("\x1b[0m");
    if (start == std::string::npos || end == std::string::npos) continue;
    rows.push_back(line.substr(start + 9, end - start - 9));
  }
  std::vector<std::vector<bool>> m;
  for (const auto& r : rows) {
    std::vector<bool> up, down;
    for (std::size_t i = 0; i < r.size();) {
      // A space is one byte and means that both modules are light. The block characters take three
      // bytes each in UTF-8, so the index moves by 1 or by 3.
      if (r[i] == ' ') {
        up.push_back(false), down.push_back(false), ++i;
        continue;
      }
      std::string ch = r.substr(i, 3);
      i += 3;
      // A full block is dark in both halves, an upper half block in the first row alone and a
      // lower one in the second alone.
      up.push_back(ch == "█" || ch == "▀");
      down.push_back(ch == "█" || ch == "▄");
    }
    m.push_back(up);
    m.push_back(down);
  }
  return m;
}

TEST_F(FakeDaemonTest, PairDrawsTheRemoteLinkThenAddressAndCode) {
  // The link as it must be encoded, with the WebSocket URL percent-escaped inside the query. It
  // belongs to the first address in the answer; the second has the link "x", so drawing the wrong
  // one would fail the comparison.
  std::string link = "pellora://pair?u=ws%3A%2F%2F100.64.1.2%3A8791%2Fws&t=tok123";
  std::string expires = base::Time::Now().Add(600s).FormatRFC3339();
  Serve([=](const Seen& s) {
    if (s.target == "/pair/start")
      return HttpAnswer("200 OK", R"({"token":"tok123","code":"ABCD-EFGH","expires":")" + expires +
                                      R"(","addresses":[{"kind":"tailnet","url":"ws://100.64.1.2:8791/ws","link":")" +
                                      link + R"("},{"kind":"local","url":"ws://127.0.0.1:8791/ws","link":"x"}]})");
    if (s.target == "/pair/wait?token=tok123")
      return HttpAnswer("200 OK", R"({"id":"dev_abc123","name":"Ada's phone","platform":"ios","paired_at":")" +
                                      expires + R"(","last_seen":"0001-01-01T00:00:00Z"})");
    return HttpAnswer("404 Not Found", "404 page not found\n");
  });
  auto pair = Pellora(home, {"pair"});
  ASSERT_EQ(pair.exit.code, 0) << pair.stderr_text;
  const std::string& out = pair.stdout_text;
  EXPECT_TRUE(out.starts_with("To pair your iPhone, open its Camera and point it at this code:\n\n  \x1b[30;107m"));
  // A little under 600 s is left by the time the command reads the expiry, yet it says 10 minutes,
  // so the figure is rounded and not cut down. Port 8791 is left out of the address, while
  // PairPausesBetweenEmptyWaits sees 9000 printed.
  EXPECT_NE(out.find("\nOr, in the Pellora app, Settings, Pairing, Pair with a code:\n  address  100.64.1.2\n"
                     "  code     ABCD-EFGH\nGood for 10 minutes, and for one device.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Waiting for a device...\nPaired Ada's phone (iPhone). It can now reply to and answer your "
                     "sessions.\n"),
            std::string::npos)
      << out;

  // The drawing holds the link's code, module for module, with its margin.
  auto drawn = ReadQR(out);
  auto want = QRMatrix(link);
  // QRMatrix returns an empty matrix when encoding fails, and the size formula below would then
  // compare against nonsense.
  ASSERT_FALSE(want.empty());
  int n = static_cast<int>(want.size());
  // The drawing has a margin of 2 modules on each side, so n + 4 rows, rounded up to fill whole
  // text lines. For n = 33 that is 37 rows, drawn as (33 + 5) / 2 = 19 lines, which read back as
  // 38.
  ASSERT_EQ(drawn.size(), static_cast<std::size_t>(((n + 5) / 2) * 2));
  for (int r = -2; r < n + 2; ++r)
    for (int c = -2; c < n + 2; ++c) {
      // Modules in the margin must be light. The range checks come first, so `want` is not indexed
      // outside the code; the 2 added to the indices of `drawn` steps over the margin.
      bool expect = r >= 0 && c >= 0 && r < n && c < n && want[r][c];
      ASSERT_EQ(drawn[r + 2][c + 2], expect) << "module " << c << "," << r;
    }
}

TEST(CommandLine, RelayEnrollAgainstAStub) {
  TempHome home;
  // Accepts one exact request and refuses the rest with 403, so a successful enrolment also proves
  // the method, the path and the body.
  StubServer relay([](const Seen& s) {
    if (s.method == "POST" && s.target == "/v1/enroll" && s.body == R"({"invite":"inv-1"})")
      return HttpAnswer("200 OK", R"({"credential_id":"cred-7","secret":"s3cret"})");
    return HttpAnswer("403 Forbidden", R"({"error":"no such invite"})");
  });
  std::string url = "http://127.0.0.1:" + std::to_string(relay.Port());
  auto enroll = Pellora(home, {"relay", "enroll", "--url", url, "inv-1"});
  ASSERT_EQ(enroll.exit.code, 0) << enroll.stderr_text;
  std::string path = home.State() + "/relay.json";
  EXPECT_EQ(enroll.stdout_text, "Enrolled with the push relay as cred-7. Saved to " + path +
                                    ".\nRestart the daemon for it to push through the relay.\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the relay's secret, so it must be readable and writable by its owner and by
  // nobody else. The mask drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = nlohmann::json::parse(ReadAll(path));
  EXPECT_EQ(saved["url"], url);
  EXPECT_EQ(saved["credential_id"], "cred-7");
  EXPECT_EQ(saved["secret"], "s3cret");
  EXPECT_TRUE(saved.contains("enrolled_at"));

  // No `--url` is given this time, and the message still names the relay, because the details come
  // from the saved file. The stub would refuse "inv-2", so this text also shows that the saved
  // enrolment is checked first.
  auto again = Pellora(home, {"relay", "enroll", "inv-2"});
  EXPECT_EQ(again.exit.code, 1);
  EXPECT_EQ(again.stderr_text, "pellora: already enrolled with " + url + " as cred-7; pass --force to replace it\n");

  // A relay in the clear elsewhere never sees the invite.
  std::size_t before = relay.Requests().size();
  // `--force` gets past the check for an existing enrolment, so the refusal has to come from the
  // URL. Plain HTTP was accepted above for a relay on this machine.
  auto clear_text = Pellora(home, {"relay", "enroll", "--force", "inv-3", "--url", "http://relay.example.com"});
  EXPECT_EQ(clear_text.exit.code, 1);
  EXPECT_NE(clear_text.stderr_text.find("https only"), std::string::npos) << clear_text.stderr_text;
  EXPECT_EQ(relay.Requests().size(), before);
  // Even with `--force`, the old credential stays until a new enrolment has succeeded.
  EXPECT_EQ(nlohmann::json::parse(ReadAll(path))["credential_id"], "cred-7");

  auto forget = Pellora(home, {"relay", "forget"});
  EXPECT_EQ(forget.exit.code, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CommandLine, VoiceTestWithALocalEngine) {
  TempHome home;
  // Stands in for the speech engine: a POST gets a five-byte clip and other methods an empty
  // object. The clip's size is why the report below says 0 KB.
  StubServer speech([](const Seen& s) {
    if (s.method == "POST")
      return std::string("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 5\r\nConnection: close\r\n\r\nID3ab");
    return HttpAnswer("200 OK", "{}");
  });
  home.WriteConfig(R"({"engine": "local", "local_tts_url": "http://127.0.0.1:)" + std::to_string(speech.Port()) +
                   R"(/speak", "local_tts_voices": ["v1"]})");
  // The daemon's engine choice takes the local engine only where a player
  // is found, so the clip is played by the fake player.
  std::string played = home.State() + "/../played";
  // The words are joined and trimmed as for a prompt, so " say" and "this " reach the engine as
  // "say this".
  auto r = Pellora(home, {"voice", "test", " say", "this "}, std::nullopt,
                   {std::string("PATH=") + PELLORA_TESTDATA + "/fakes/players", "FAKE_PLAYER_LOG=" + played});
  EXPECT_EQ(r.exit.code, 0) << r.stderr_text << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("local made 0 KB of audio/mpeg in "), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find(", in the voice \"v1\".\nPlaying it now.\n"), std::string::npos) << r.stdout_text;
  // The fake player writes this file when it is run, so its presence means that the clip was
  // handed to a player and not just fetched.
  EXPECT_TRUE(std::filesystem::exists(played));
  ASSERT_FALSE(speech.Requests().empty());
  EXPECT_NE(speech.Requests().back().body.find("say this"), std::string::npos);

  auto list = Pellora(home, {"voice", "list"}, std::nullopt,
                      {std::string("PATH=") + PELLORA_TESTDATA + "/fakes/players"});
  EXPECT_EQ(list.exit.code, 0) << list.stderr_text;
  EXPECT_NE(list.stdout_text.find("engine local, 1 voices\n  v1\n"), std::string::npos) << list.stdout_text;
  EXPECT_EQ(Pellora(home, {"voice", "speak"}).stderr_text, "pellora: unknown voice command \"speak\": use test or list\n");
}

// The commands of the README's first-run section, as they stand there.
std::vector<std::string> FirstRunCommands() {
  std::string readme = ReadAll(std::string(PELLORA_TESTDATA) + "/../README.md");
  std::size_t at = readme.find("\n## First run\n");
  // Takes the text from the heading up to the next one of the same level; searching from `at + 1`
  // keeps it from finding its own heading again. In a last section the search gives npos, and
  // `substr` stops at the end of the text.
  std::string section = at == std::string::npos ? "" : readme.substr(at, readme.find("\n## ", at + 1) - at);
  std::vector<std::string> commands;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("    pellora ")) commands.push_back(line.substr(4));
  return commands;
}

// A new user's first run: the README's commands typed as they stand, one
// after the other, in a home of their own beside the running daemon, with
// fakes of Claude Code, systemctl and Tailscale first on PATH, a speech
// model of their own on this machine, and an app that pairs with the code
// each pairing shows. Each does what the README says it does.
class FirstRun : public DaemonTest {
 protected:
  // Types `line` into a shell with `answers` on its standard input; when
  // the command shows a pairing code, the app pairs with it as `device`.
  std::string Type(const std::string& line, const std::string& answers, const std::string& device = "") {
    // The output goes to a file and not a pipe, so that it can be read while the command is still
    // running and waiting for a device.
    std::string out = home.State() + "/../typed.txt";
    // Left in place, the file of an earlier call could be read before the shell truncates it, and
    // its old code would be claimed.
    std::filesystem::remove(out);
    base::StartOptions o;
    o.args = {"sh", "-c", line + " >\"$OUT\" 2>&1"};
    o.dir = home.Home();
    // The program's own folder leads PATH, so a typed `pellora` is the one under test.
    // FAKE_TAILSCALE_EXIT=1 is set here but not in SetupInAPseudoTerminal, where set-up asks about
    // the tailnet and gets an answer for it.
    o.env = std::vector<std::string>{
        "HOME=" + home.Home(), "PELLORA_HOME=" + home.State(), "OUT=" + out, "SHELL=/bin/bash",
        "PATH=" + std::filesystem::path(ProgramUnderTest()).parent_path().string() + ":" + PELLORA_TESTDATA +
            "/fakes:" + PELLORA_TESTDATA + "/fakes/players:/usr/bin:/bin",
        "FAKE_CLAUDE_DIR=" + claude, "FAKE_SYSTEMCTL_DIR=" + systemctl, "FAKE_TAILSCALE_EXIT=1",
        "FAKE_PLAYER_LOG=" + home.State() + "/../played"};
    o.pipe_stdin = true;
    auto child = base::Start(o);
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return "";
    // All the answers are written ahead and the pipe is then closed, so a question beyond those
    // foreseen reads end of file and does not hang the test.
    EXPECT_EQ(::write(child->StdinFd(), answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    child->CloseStdin();
    if (!device.empty()) {
      std::smatch code;
      std::regex shown("\n  code     ([0-9A-Z]{4}-[0-9A-Z]{4})\n");
      auto until = std::chrono::steady_clock::now() + kPatience;
      std::string text;
      // The match results point into the string that was searched. Assigning to `text` inside the
      // condition keeps that string alive for the reads of `code` after the loop.
      while (!std::regex_search(text = ReadAll(out), code, shown) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(code.size() > 1) << line << " showed no code:\n" << text;
      if (code.size() > 1) {
        // Plays the app's part with the code just shown. `app` must have been set from StartWith
        // before Type is called with a device.
        auto claim = AppPost(app, "/pair", R"({"code":")" + code[1].str() + R"(","name":")" + device +
                                               R"(","platform":"ios"})");
        EXPECT_EQ(claim.status_code, 200) << claim.body;
      }
    }
    // Waits after the claim and not before, because a command that shows a code does not end until
    // a device has paired or the code expires.
    auto exit = child->Wait();
    EXPECT_TRUE(exit && exit->code == 0) << line << ":\n" << ReadAll(out);
    return ReadAll(out);
  }
  // The argument lists the fake `claude` was run with, one line each.
  std::string ClaudeCalls() const {
    std::string calls;
    // The fake numbers its calls from 1, one file each, and the loop stops at the first number
    // with no file. Arguments are separated by NUL bytes there, which become spaces so the text
    // can be searched.
    for (int n = 1; std::filesystem::exists(claude + "/args." + std::to_string(n)); ++n) {
      std::string raw = ReadAll(claude + "/args." + std::to_string(n));
      std::replace(raw.begin(), raw.end(), '\0', ' ');
      calls += raw + "\n";
    }
    return calls;
  }
  std::string claude = home.State() + "/../claude", systemctl = home.State() + "/../systemctl", app;
};

TEST_F(FirstRun, TheReadmeCommandsDoWhatItSays) {
  auto commands = FirstRunCommands();
  // Pins the README's commands and their order, since they are used by index below. A change to
  // that section has to be matched by steps here.
  ASSERT_EQ(commands, (std::vector<std::string>{"pellora setup", "pellora pair", "pellora setup voice"}));
  std::filesystem::create_directories(home.Home());
  std::filesystem::create_directories(claude);
  // The folders are made before the first command so that the fakes have somewhere to write their
  // records.
  std::filesystem::create_directories(systemctl);
  // What the fake `claude` prints when it is run: an account that is logged in.
  std::ofstream(claude + "/out") << R"({"loggedIn":true,"authMethod":"claude.ai","email":"ada@example.com"})";
  StubServer speech([](const Seen& s) {
    if (s.method == "POST")
      return std::string("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 5\r\nConnection: close\r\n\r\nID3ab");
    return HttpAnswer("200 OK", "{}");
  });
  app = StartWith(R"({"listen_addr": "127.0.0.1:0"})");
  // No engine set up yet: briefings go to the log, which is where it says.
  d.WaitForLog("engine: log. No speech engine is configured, so answers are written to the log instead of spoken.");

  // Set-up: no voice yet (that is the third command), then the app pairs.
  std::string setup = Type(commands[0], "n\n", "Ada's phone");
  EXPECT_NE(setup.find("Installed the Stop, SessionStart, Notification, SessionEnd and tool hooks in " + home.Home() +
                       "/.claude/settings.json"),
            std::string::npos)
      << setup;
  auto settings = nlohmann::json::parse(ReadAll(home.Home() + "/.claude/settings.json"), nullptr, false);
  // Searches the dumped settings for the hook command, so the test does not depend on where in the
  // structure the installer puts it.
  EXPECT_NE(settings.dump().find(" hook stop"), std::string::npos) << settings.dump();
  EXPECT_NE(ClaudeCalls().find("mcp "), std::string::npos) << ClaudeCalls();
  EXPECT_TRUE(std::filesystem::exists(home.Home() + "/.config/systemd/user/com.tolvo.pellora.daemon.service"));
  EXPECT_NE(ReadAll(systemctl + "/calls").find("enable --now"), std::string::npos) << ReadAll(systemctl + "/calls");
  d.WaitForLog("pairing: paired Ada's phone (");

  // Pairing another device.
  std::string pair = Type(commands[1], "", "Ada's Mac");
  d.WaitForLog("pairing: paired Ada's Mac (");
  // The device paired during set-up must still be there after the second pairing, so two names are
  // expected.
  EXPECT_EQ(Count(ReadAll(home.State() + "/paired.json"), "\"name\""), 2) << ReadAll(home.State() + "/paired.json");

  // The voice: the local engine on this machine, heard once, then saved.
  std::string url = "http://127.0.0.1:" + std::to_string(speech.Port()) + "/v1/audio/speech";
  // The answers are the engine, its URL, and an empty line that leaves the next question at its
  // default. The stub must have been called by the end, because the voice is tried before it is
  // saved.
  std::string voice = Type(commands[2], "local\n" + url + "\n\n");
  EXPECT_NE(voice.find("Saved: Pellora speaks with local."), std::string::npos) << voice;
  auto cfg = nlohmann::json::parse(ReadAll(home.State() + "/config.json"), nullptr, false);
  EXPECT_EQ(cfg.value("engine", ""), "local") << cfg.dump();
  EXPECT_EQ(cfg.value("local_tts_url", ""), url) << cfg.dump();
  EXPECT_FALSE(speech.Requests().empty());
}

TEST(CommandLine, SetupInAPseudoTerminal) {
  TempHome home;
  std::filesystem::create_directories(home.Home());
  // The executable lives in a folder whose name the shell would run.
  std::string dir = home.State() + "/../we$ird\"dir`x`";
  std::filesystem::create_directories(dir);
  // Set-up puts the folder of the running executable into the shell profile, so the program is
  // copied there and run from the copy.
  std::filesystem::copy_file(ProgramUnderTest(), dir + "/pellora");
  std::filesystem::permissions(dir + "/pellora", std::filesystem::perms::owner_all);
  // The path as resolved, without the "..", is the form expected in PATH at the end.
  std::string dir_real = std::filesystem::canonical(dir).string();
  std::string claude_dir = home.State() + "/../claude";
  std::filesystem::create_directories(claude_dir);
  std::ofstream(claude_dir + "/out") << R"({"loggedIn":true,"authMethod":"claude.ai","email":"ada@example.com"})";
  std::string wrapper = home.State() + "/../run.sh";
  // The shell expands UNDER_TEST inside quotes when the script runs, so the odd folder name is
  // never parsed as shell text on the way to the program.
  std::ofstream(wrapper) << "exec \"$UNDER_TEST\" setup --no-service --no-pair\n";

  base::RunOptions run;
  run.args = {"script", "-q", "-e", "-c", "sh " + wrapper, "/dev/null"};
  run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(), "SHELL=/bin/bash",
                                     "UNDER_TEST=" + dir_real + "/pellora", "FAKE_CLAUDE_DIR=" + claude_dir,
                                     std::string("PATH=") + PELLORA_TESTDATA + "/fakes:/usr/bin:/bin"};
  // Add the profile line, listen on the tailnet, no voice now.
  run.stdin_data = "y\ny\nn\n";
  run.timeout = 60s;
  auto r = base::Run(run);
  ASSERT_TRUE(r) << r.error().Message();
  std::string out = r->stdout_text;
  EXPECT_NE(out.find("Add it now? [Y/n]"), std::string::npos) << out;
  EXPECT_NE(out.find("Logged in (ada@example.com)."), std::string::npos) << out;
  EXPECT_NE(out.find("Tailscale says this computer is box.tail1234.ts.net (100.64.1.2)."), std::string::npos) << out;
  EXPECT_NE(out.find("Saved: listening on 100.64.1.2:8791 and 127.0.0.1:8791 from the next start."),
            std::string::npos) << out;
  EXPECT_NE(out.find("Choose one now? [Y/n]"), std::string::npos) << out;
  // The terminal turns each newline into a carriage return and newline, hence the `\r\n` in the
  // expected texts that span a line's end.
  EXPECT_NE(out.find("Installed the Stop, SessionStart, Notification, SessionEnd and tool hooks in " + home.Home() +
                     "/.claude/settings.json (global scope)\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Still to do:\r\n  - choose a voice: "
                     "`pellora setup voice`\r\n\r\nStart a Claude"),
            std::string::npos)
      << out;
  // `--no-service` was passed, so set-up must not claim that the daemon will start at login.
  EXPECT_EQ(out.find("Running at login"), std::string::npos);
  auto cfg = nlohmann::json::parse(ReadAll(home.State() + "/config.json"));
  EXPECT_EQ(cfg["listen_addr"], "100.64.1.2:8791");
  EXPECT_EQ(cfg["listen_loopback"], true);

  // A login shell reads the profile line back as that very folder.
  base::RunOptions shell;
  shell.args = {"bash", "-lc", "printf %s \"$PATH\""};
  // PATH starts out without the program's folder, so finding it first in the output means that it
  // came from the profile. The `$`, the quote and the backquotes in its name must have survived
  // the shell unexpanded.
  shell.env = std::vector<std::string>{"HOME=" + home.Home(), "PATH=/usr/bin:/bin"};
  auto sh = base::Run(shell);
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->stdout_text.starts_with(dir_real + ":")) << sh->stdout_text;
}

}  // namespace
}  // namespace pellora::e2e
