// `pellora install` and `uninstall` run as the real executable, with a
// temporary HOME and CODEX_HOME and fakes of `claude` and `codex` first on
// PATH: the files written, the fakes' calls, each case twice, then removed.
#include <sys/stat.h>

#include "base/path.h"
#include "e2e/e2e.h"

namespace pellora::e2e {
namespace {

// The code stays -1 when the program could not be run at all, which differs from the exit codes 0
// and 1 the tests expect, so a failed start cannot pass for a result.
struct CliRun {
  int code = -1;
  std::string out, err;
};

// Each test gets its own fixture, hence its own home, fakes' folders and record of calls. Only one
// method, `pellora`, builds the agents' environment. The tests steer it through the fields:
// `codexHome_` and `onlyOurBin_` are read at each run, so a change between two runs takes effect
// at the next one.
class InstallCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.Home());
    bin_ = home_.State() + "/../bin";
    claudeDir_ = home_.State() + "/../claude-calls";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(claudeDir_);
    std::filesystem::create_directories(systemctlDir_);
    // `canonical` fails on a path that does not exist, so the folders are made first. It takes the
    // `/../` out of both paths.
    bin_ = std::filesystem::canonical(bin_).string();
    claudeDir_ = std::filesystem::canonical(claudeDir_).string();
    codexHome_ = home_.Home() + "/codex";
  }

  // Runs `pellora` (or, with `real`, a program from the system's PATH
  // without the fakes) in the temporary home.
  CliRun pellora(const std::vector<std::string>& args, bool real = false) {
    base::RunOptions o;
    // With `real` nothing is put in front: the first of `args` must then name the program to run,
    // be it `claude`, `codex` or the program under test.
    if (!real) o.args = {ProgramUnderTest()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.dir = home_.Home();
    // The first match on PATH wins: a script a test writes into `bin_` comes before the shared
    // fakes, and those before the system's programs. The system folders stay on the path for what
    // the scripts themselves need.
    std::string path = real ? "/usr/local/bin:/usr/bin:/bin" : bin_ + ":" + PELLORA_TESTDATA + "/fakes:/usr/bin:/bin";
    // This replaces the whole path, for `real` runs too, so a test that sets it has to clear it
    // before its next ordinary run.
    if (!onlyOurBin_.empty()) path = onlyOurBin_;
    o.env = std::vector<std::string>{"HOME=" + home_.Home(), "PELLORA_HOME=" + home_.State(),
                                     "CODEX_HOME=" + codexHome_, "FAKE_CLAUDE_DIR=" + claudeDir_, "PATH=" + path,
                                     "FAKE_SYSTEMCTL_DIR=" + systemctlDir_, "SHELL=/bin/bash",
                                     "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    // Long enough for the slowest run here, a setup that waits its full 15 seconds for a daemon
    // that never answers.
    o.timeout = std::chrono::seconds(60);
    auto r = base::Run(o);
    // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
    // void. The empty result below carries the failure on to the caller's check of the code.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {};
    return {r->exit.code, r->stdout_text, r->stderr_text};
  }

  // The argument lists the fake `claude` saw, one line each.
  std::vector<std::string> claudeCalls() {
    std::vector<std::string> calls;
    // The files are numbered from 1 in the order of the calls, and the first missing number ends
    // the list.
    for (int n = 1; std::filesystem::exists(claudeDir_ + "/args." + std::to_string(n)); ++n) {
      std::string raw = ReadAll(claudeDir_ + "/args." + std::to_string(n)), line;
      // Each argument ends in a NUL byte: `mcp\0get\0brask\0` becomes `mcp get brask ` and loses
      // its last space below. The arguments can no longer be told apart from spaces inside them,
      // which is enough for the lists compared here.
      for (char c : raw) line += c == '\0' ? ' ' : c;
      if (!line.empty()) line.pop_back();
      calls.push_back(line);
    }
    // Reading also resets the fake: the numbering begins again at 1, and the prepared answers go
    // with the old calls. Answers for the next run must therefore be written after this call, not
    // before it.
    std::filesystem::remove_all(claudeDir_);
    std::filesystem::create_directories(claudeDir_);
    return calls;
  }
  // A plain name such as `exit` answers every call, and one with a number, such as `exit.3`, only
  // the third since the last reset. The stream is a temporary, closed at the end of the statement,
  // so the file is complete before the next run reads it.
  void claudeAnswers(const std::string& name, const std::string& text) {
    std::ofstream(claudeDir_ + "/" + name) << text;
  }

  // `features` stands for Codex loading its configuration: it either succeeds or writes two lines
  // to stderr and exits with 1. A second call overwrites the script, so a test can switch from one
  // behaviour to the other.
  void fakeCodex(bool loads) {
    std::string path = bin_ + "/codex";
    std::ofstream(path) << "#!/bin/sh\n"
                           "case \"$1\" in\n"
                           "  --version) echo 'codex-cli 0.155.1' ;;\n"
                           "  features) " << (loads ? "echo ok" : "echo 'Error: bad config' >&2; echo 'line 9: unknown key' >&2; exit 1")
                        << " ;;\n"
                           "esac\n";
    ::chmod(path.c_str(), 0755);
  }

  // A missing folder counts as no backups, because the iterator would throw on it.
  int backups(const std::string& dir) {
    int n = 0;
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().find(".pellora-backup-") != std::string::npos) ++n;
    return n;
  }

  // Must stay the first field: members are initialised in the order of declaration, and
  // `systemctlDir_` below calls `home_.State()` in its initialiser.
  TempHome home_;
  std::string bin_, claudeDir_, codexHome_;
  const std::string systemctlDir_ = home_.State() + "/../systemctl";
  std::string onlyOurBin_;  // a PATH of its own, for a machine without the agent
  // The resolved path, with no symbolic links, is what the tests look for in the written files,
  // the registrations and the printed messages.
  const std::string exe_ = std::filesystem::canonical(ProgramUnderTest()).string();
};

// Four stages share one home, and each builds on the files the last one left: a first install, a
// second that must change nothing, an uninstall, and an install refused because of the user's own
// settings.
TEST_F(InstallCli, ClaudeCodeInstallTwiceThenUninstall) {
  const std::string settings = home_.Home() + "/.claude/settings.json";
  claudeAnswers("exit", "1");  // no server registered yet
  claudeAnswers("exit.3", "0");  // the add succeeds
  auto first = pellora({"install"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("Installed the Stop, SessionStart, Notification, SessionEnd and tool hooks in " +
                           settings + " (global scope)\n"),
            std::string::npos)
      << first.out;
  // The order matters to the answers above: two lookups come first, both failing, so the add is
  // the third call and needs `exit.3`.
  EXPECT_EQ(claudeCalls(), (std::vector<std::string>{"mcp get brask", "mcp get pellora",
                                                     "mcp add --scope user pellora -- " + exe_ + " mcp"}));
  std::string text = ReadAll(settings);
  // The quotes around the executable's path are part of the command itself, so in the JSON text
  // they appear escaped, with ` hook stop` after them.
  EXPECT_NE(text.find("\"command\": \"\\\"" + exe_ + "\\\" hook stop\""), std::string::npos) << text;
  int groups = 0;
  // Each search starts one character past the last match, so every `"matcher"` is counted once,
  // one for each group of hooks.
  for (std::size_t p = text.find("\"matcher\""); p != std::string::npos; p = text.find("\"matcher\"", p + 1)) ++groups;
  EXPECT_EQ(groups, 10);

  const std::string registered = "pellora:\n  Scope: User config\n  Command: " + exe_ + "\n  Args: mcp\n";
  // The reset in `claudeCalls` took the general `exit` away. Now only the first lookup, for
  // `brask`, fails, and the second succeeds and prints the registration, so no add may follow.
  claudeAnswers("exit.1", "1");
  claudeAnswers("out.2", registered);
  auto second = pellora({"install"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("Hooks already installed in " + settings + "\n"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("Pellora's MCP server is already registered with Claude Code\n"), std::string::npos);
  // The same bytes and no backup: an install that finds everything in place leaves the file alone.
  EXPECT_EQ(ReadAll(settings), text);
  EXPECT_EQ(backups(home_.Home() + "/.claude"), 0);
  EXPECT_EQ(claudeCalls(), (std::vector<std::string>{"mcp get brask", "mcp get pellora"}));

  // An uninstall looks up only `pellora`, so the registration that was the second answer before is
  // now the first.
  claudeAnswers("out.1", registered);
  auto gone = pellora({"uninstall"});
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_NE(gone.out.find("Removed Pellora's MCP server from Claude Code\nRemoved the Pellora hooks from " + settings),
            std::string::npos)
      << gone.out;
  EXPECT_EQ(claudeCalls(), (std::vector<std::string>{"mcp get pellora", "mcp remove --scope user pellora"}));
  // The file did not exist before the install, yet it is kept, with an empty `hooks` object, and
  // not deleted.
  EXPECT_EQ(ReadAll(settings), "{\n  \"hooks\": {}\n}\n");
  // The first install had no earlier file to keep and the second changed nothing, so this one
  // backup comes from the uninstall.
  EXPECT_EQ(backups(home_.Home() + "/.claude"), 1);

  claudeCalls();
  claudeAnswers("exit", "1");
  // Here `hooks` is a string. Adding to it would mean throwing away the user's value, so the
  // install has to stop with code 1 and leave the text as it is.
  std::ofstream(settings) << R"({"hooks": "mine"})";
  auto refused = pellora({"install"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "pellora: the `hooks` key is not an object; refusing to overwrite it\n");
  EXPECT_EQ(ReadAll(settings), R"({"hooks": "mine"})");
}

// Numbers in the user's settings that a double cannot hold as written come
// back as they were: the file is the same bytes after install and uninstall.
TEST_F(InstallCli, ClaudeCodeSettingsKeepEveryNumberAsWritten) {
  const std::string settings = home_.Home() + "/.claude/settings.json";
  // Each number breaks in its own way if read as a machine number: -9223372036854775809 is one
  // below the smallest signed 64-bit integer, 1e400 is past a double's largest value of about
  // 1.8e308, 1.50 would lose its zero and -0 its sign. The keys are sorted and indented by two
  // spaces, so a file written back in that layout can match byte for byte.
  const std::string mine =
      "{\n"
      "  \"big\": 123456789012345678901234567890,\n"
      "  \"hooks\": {\n"
      "    \"Stop\": [\n"
      "      {\n"
      "        \"hooks\": [\n"
      "          {\n"
      "            \"command\": \"my-own-hook\",\n"
      "            \"timeout\": 1.50,\n"
      "            \"type\": \"command\"\n"
      "          }\n"
      "        ],\n"
      "        \"matcher\": \"\"\n"
      "      }\n"
      "    ]\n"
      "  },\n"
      "  \"huge\": 1e400,\n"
      "  \"list\": [\n"
      "    -9223372036854775809,\n"
      "    1.50,\n"
      "    -0,\n"
      "    1E+2\n"
      "  ],\n"
      "  \"small\": -9223372036854775809\n"
      "}\n";
  std::filesystem::create_directories(home_.Home() + "/.claude");
  std::ofstream(settings) << mine;
  // Every call of the fake fails, an add included, and the install must still exit with 0: the
  // hooks do not depend on the registration.
  claudeAnswers("exit", "1");
  auto in = pellora({"install"});
  ASSERT_EQ(in.code, 0) << in.err;
  std::string installed = ReadAll(settings);
  // The timeout sits in the user's own Stop hook, in the very list the install adds to, so this
  // also shows that the hook survives. The last text checks the order of the list.
  for (const char* kept : {"\"big\": 123456789012345678901234567890,", "\"huge\": 1e400,",
                           "\"small\": -9223372036854775809\n", "\"timeout\": 1.50,", "    1.50,\n    -0,\n    1E+2\n"})
    EXPECT_NE(installed.find(kept), std::string::npos) << kept << "\n" << installed;
  EXPECT_NE(installed.find(" hook stop\""), std::string::npos) << installed;

  // Called only for its reset. With `exit` set again the uninstall's lookup fails, so it finds no
  // server to remove and goes on to the hooks.
  claudeCalls();
  claudeAnswers("exit", "1");
  auto out = pellora({"uninstall"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(ReadAll(settings), mine);
}

// agy leaves a helper behind at each run, the one of `agents` holding agy's
// output: the install is not held to agy's time limit, and no helper
// outlives it.
TEST_F(InstallCli, AgyHelpersNeitherHoldTheInstallNorOutliveIt) {
  // The script appends the pid of each helper it starts to this file, beside itself in `bin_`.
  const std::string helpers = bin_ + "/helpers";
  // The helper of the `--log-file` run inherits stdout and stderr, so a reader waiting for the end
  // of the output would wait 30 seconds; the one of `mcp list` has both sent to the null device.
  // Both kinds of run read the files under `.gemini/config`, so what they report depends on what
  // the install really wrote.
  std::ofstream(bin_ + "/agy") << R"(#!/usr/bin/python3
import json, os, subprocess, sys
here = os.path.dirname(os.path.abspath(sys.argv[0]))
conf = os.path.join(os.environ["HOME"], ".gemini", "config")
def load(name):
    try:
        with open(os.path.join(conf, name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}
def helper(**kw):
    p = subprocess.Popen(["sleep", "30"], **kw)
    with open(os.path.join(here, "helpers"), "a") as f:
        f.write("%d\n" % p.pid)
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("1.3.6")
elif args[:1] == ["--log-file"]:
    with open(args[1], "w") as f:
        f.write("loaded %d named hooks from 1 hooks.json\n" % len(load("hooks.json")))
    helper()
elif args == ["mcp", "list"]:
    for name in load("mcp_config.json").get("mcpServers", {}):
        print(name + "  /bin/x")
    helper(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
)";
  ::chmod((bin_ + "/agy").c_str(), 0755);
  auto start = std::chrono::steady_clock::now();
  auto r = pellora({"install", "--agy"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Installed Pellora's Antigravity hooks in " + home_.Home() + "/.gemini/config/hooks.json\n"),
            std::string::npos)
      << r.out;
  // Two `agents` runs wait a second each for the helper that holds the output.
  EXPECT_LT(took, std::chrono::seconds(8) * base::kSanitizerPace);

  // One pid to a line; a run for `--version` starts no helper and adds none.
  std::vector<pid_t> left;
  std::istringstream lines(ReadAll(helpers));
  for (std::string line; std::getline(lines, line);) left.push_back(std::stoi(line));
  EXPECT_EQ(left.size(), 4u);
  for (pid_t pid : left) {
    bool ended = false;
    // A killed process may take a moment to go, so each gets up to 100 looks 20 ms apart, about
    // two seconds.
    for (int i = 0; i < 100 && !ended; ++i) {
      std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
      // The command name stands in parentheses and may itself hold spaces or parentheses, so the
      // last `)` is the one to find. In `123 (sleep) Z 1` it is at 10 and the state at 12. Z is a
      // process that has ended but was not yet reaped by its parent, and an empty text one that is
      // gone; both count as ended.
      std::size_t paren = stat.rfind(')');
      ended = stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended) << "helper " << pid << " is still running";
    // A failed check still leaves no stray process behind for the rest of its 30 seconds.
    if (!ended) ::kill(pid, SIGKILL);
  }
}

TEST_F(InstallCli, CodexInstallTwiceThenUninstallAndARollback) {
  onlyOurBin_ = bin_;  // the real codex may be in /usr/bin
  // Neither agent is there, and the exact text below shows that the run ends at Codex with no word
  // on the other.
  auto missing = pellora({"install", "--codex", "--agy"});
  onlyOurBin_.clear();
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "pellora: Codex is not installed: there is no codex command on the PATH\n");

  fakeCodex(true);
  auto first = pellora({"install", "--codex"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string hooks = codexHome_ + "/hooks.json", config = codexHome_ + "/config.toml";
  EXPECT_NE(first.out.find("Codex 0.155.1, the version Pellora was checked against.\n"
                           "Installed 10 Codex hooks in " + hooks + ", trusted in " + config + "\n"),
            std::string::npos)
      << first.out;
  std::string toml = ReadAll(config);
  int tables = 0;
  // Each installed hook has a trust table of its own in the configuration, so the count must equal
  // the ten hooks announced above.
  for (std::size_t p = toml.find("[hooks.state.\""); p != std::string::npos; p = toml.find("[hooks.state.\"", p + 1))
    ++tables;
  EXPECT_EQ(tables, 10);
  // `rfind` gives the last of the trust tables, which is to come before the server's table.
  EXPECT_LT(toml.rfind("[hooks.state."), toml.find("[mcp_servers.pellora]\ncommand = \"" + exe_ + "\"\n"));

  auto second = pellora({"install", "--codex"});
  ASSERT_EQ(second.code, 0);
  EXPECT_NE(second.out.find("Codex hooks and Pellora's MCP server already installed in " + codexHome_),
            std::string::npos);
  EXPECT_EQ(ReadAll(config), toml);

  auto gone = pellora({"uninstall", "--codex"});
  ASSERT_EQ(gone.code, 0) << gone.err;
  // The configuration held nothing but Pellora's entries, so no text may remain, not even a blank
  // line.
  EXPECT_EQ(ReadAll(config), "");
  auto again = pellora({"uninstall", "--codex"});
  EXPECT_EQ(again.out, "Nothing of Pellora's is installed in " + codexHome_ + "\n");

  // Starting without the folder makes the state to go back to one with neither file, which is why
  // both must be absent at the end.
  std::filesystem::remove_all(codexHome_);
  fakeCodex(false);
  auto rolled = pellora({"install", "--codex"});
  EXPECT_EQ(rolled.code, 1);
  EXPECT_EQ(rolled.err,
            "pellora: Codex could not load its configuration after the change, so it was put back as it was: line 9: "
            "unknown key\n");
  EXPECT_FALSE(std::filesystem::exists(hooks));
  EXPECT_FALSE(std::filesystem::exists(config));
}

// The login agent as a systemd user unit, with the fake `systemctl`, in a
// home whose name holds what systemd would expand: installed twice, then
// with a relative PELLORA_HOME (written absolute), then changed (the running
// unit is restarted), then removed twice.
TEST_F(InstallCli, ServiceInstallTwiceThenUninstall) {
  const std::string home = home_.Home() + "/100% $HOME";
  std::filesystem::create_directories(home);
  // Unlike `pellora`, this runs in the oddly named home, which is also the working folder: a
  // relative `state` therefore means `home + "/state"`, the same folder as the default.
  auto run = [&](const std::vector<std::string>& args, const std::string& state = "") {
    base::RunOptions o;
    o.args = {ProgramUnderTest()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.dir = home;
    o.env = std::vector<std::string>{"HOME=" + home, "PELLORA_HOME=" + (state.empty() ? home + "/state" : state),
                                     "FAKE_SYSTEMCTL_DIR=" + systemctlDir_,
                                     std::string("PATH=") + PELLORA_TESTDATA + "/fakes:/usr/bin:/bin"};
    auto r = base::Run(o);
    EXPECT_TRUE(r);
    return r ? *r : base::RunResult{};
  };
  const std::string unit = home + "/.config/systemd/user/com.tolvo.pellora.daemon.service";
  const std::string said = "Installed " + unit + ", running " + exe_ + " daemon at login.\nLog: " + home +
                           "/state/launchd.log\n";
  // Both rounds must print the same and make the same calls. The record is removed after each, so
  // that the next comparison sees only its own calls.
  for (int round = 0; round < 2; ++round) {
    auto r = run({"service", "install"});
    ASSERT_EQ(r.exit.code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, said);
    EXPECT_EQ(ReadAll(systemctlDir_ + "/calls"),
              "--user daemon-reload\n--user enable --now com.tolvo.pellora.daemon.service\n");
    std::filesystem::remove(systemctlDir_ + "/calls");
  }
  std::string text = ReadAll(unit);
  // In a unit file `%` starts a specifier and has to be doubled, while `$` stands for itself in
  // `Environment=`. The quotes keep the space from splitting the assignment in two.
  EXPECT_NE(text.find("Environment=\"HOME=" + home_.Home() + "/100%% $HOME\"\n"), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(unit).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0644));
  // Checked by systemd's own parser where the machine has it. The empty stderr is required besides
  // the exit code, so a mere warning fails the test too.
  if (base::LookPath("systemd-analyze")) {
    base::RunOptions verify;
    verify.args = {"systemd-analyze", "verify", unit};
    auto v = base::Run(verify);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->exit.code, 0) << v->stderr_text << text;
    EXPECT_EQ(v->stderr_text, "") << text;
  }

  auto relative = run({"service", "install"}, "state");
  ASSERT_EQ(relative.exit.code, 0) << relative.stderr_text;
  EXPECT_EQ(relative.stdout_text, said);
  // Made absolute, `state` gives the very path written before, so the unit is unchanged and the
  // calls are those of a repeated install, with no restart.
  EXPECT_EQ(ReadAll(unit), text);
  EXPECT_EQ(ReadAll(systemctlDir_ + "/calls"),
            "--user daemon-reload\n--user enable --now com.tolvo.pellora.daemon.service\n");
  std::filesystem::remove(systemctlDir_ + "/calls");

  // `other` becomes `home + "/other"` and changes the unit. `enable --now` would leave a running
  // service as it is, with its old environment, so the calls are now a plain enable followed by a
  // restart.
  auto moved = run({"service", "install"}, "other");
  ASSERT_EQ(moved.exit.code, 0) << moved.stderr_text;
  EXPECT_NE(ReadAll(unit).find("Environment=\"PELLORA_HOME=" + home_.Home() + "/100%% $HOME/other\"\n"),
            std::string::npos)
      << ReadAll(unit);
  EXPECT_EQ(ReadAll(systemctlDir_ + "/calls"),
            "--user daemon-reload\n--user enable com.tolvo.pellora.daemon.service\n"
            "--user restart com.tolvo.pellora.daemon.service\n");
  std::filesystem::remove(systemctlDir_ + "/calls");

  auto gone = run({"service", "uninstall"});
  ASSERT_EQ(gone.exit.code, 0) << gone.stderr_text;
  EXPECT_EQ(gone.stdout_text, "Removed " + unit + ".\n");
  EXPECT_FALSE(std::filesystem::exists(unit));
  // The service is disabled and stopped first; the reload comes last, so that systemd forgets the
  // removed unit.
  EXPECT_EQ(ReadAll(systemctlDir_ + "/calls"),
            "--user disable --now com.tolvo.pellora.daemon.service\n--user daemon-reload\n");
  // Removing what is not there is no error: it exits with 0 and says so.
  auto none = run({"service", "uninstall"});
  ASSERT_EQ(none.exit.code, 0) << none.stderr_text;
  EXPECT_EQ(none.stdout_text, "No login agent was installed: there is no " + unit + ".\n");
  EXPECT_EQ(run({"service", "start"}).stderr_text, "pellora: usage: pellora service install|uninstall\n");
}

// `pellora setup` installs the login agent with the folder of the claude
// it found first on the daemon's search path, and finds the daemon up; a
// systemctl that fails leaves the step to the user and the daemon counts as
// not up, and a daemon that never answers is named with its log.
TEST_F(InstallCli, SetupInstallsTheLoginAgent) {
  home_.WriteConfig(R"({"listen_addr": "127.0.0.1:0"})");
  // The fake `systemctl` starts nothing, so the test runs the daemon itself and waits until it
  // listens before setup looks for it.
  Daemon daemon(home_);
  daemon.Start();
  daemon.WaitListening();
  const std::string unit = home_.Home() + "/.config/systemd/user/com.tolvo.pellora.daemon.service";
  auto r = pellora({"setup", "--yes", "--skip-voice", "--no-pair"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n== Running at login\nInstalled " + unit + ", running " + exe_ + " daemon at login.\nLog: " +
                       home_.State() + "/launchd.log\nThe daemon is running.\n"),
            std::string::npos)
      << r.out;
  // The hint to install the agent by hand may appear only when the step failed, as in the second
  // run below.
  EXPECT_EQ(r.out.find("pellora service install"), std::string::npos) << r.out;
  // No test script for `claude` was put in `bin_`, so the first one found is in the shared fakes'
  // folder, and that folder leads the unit's PATH, before the home's `.local/bin`.
  EXPECT_NE(ReadAll(unit).find("Environment=\"PATH=" + std::string(PELLORA_TESTDATA) + "/fakes:" + home_.Home() +
                               "/.local/bin:"),
            std::string::npos)
      << ReadAll(unit);
  EXPECT_EQ(ReadAll(systemctlDir_ + "/calls"),
            "--user daemon-reload\n--user enable --now com.tolvo.pellora.daemon.service\n");

  // These two files make each call of the fake `systemctl` fail with this code and this text,
  // until they are removed.
  std::ofstream(systemctlDir_ + "/exit") << "1";
  std::ofstream(systemctlDir_ + "/err") << "Failed to connect to bus: No medium found\n";
  // Without `--no-pair` the pairing step is reached. The test's daemon still runs here, yet the
  // failed step alone makes setup report it as not running.
  auto failed = pellora({"setup", "--yes", "--skip-voice"});
  ASSERT_EQ(failed.code, 0) << failed.err;
  EXPECT_NE(failed.out.find("\n== Running at login\nCould not install the login agent: systemctl --user "
                            "daemon-reload: exit status 1: Failed to connect to bus: No medium found\n\n"
                            "== Pairing the app\nThe daemon is not running, so there is nothing to pair with yet."),
            std::string::npos)
      << failed.out;
  EXPECT_NE(failed.out.find("  - run the daemon at login: `pellora service install`\n"), std::string::npos)
      << failed.out;
  EXPECT_EQ(failed.out.find("The daemon is running."), std::string::npos) << failed.out;

  // The opposite case: the agent installs without error but nothing listens any more, so setup
  // waits out its whole 15 seconds.
  daemon.Stop();
  std::filesystem::remove(systemctlDir_ + "/exit");
  std::filesystem::remove(systemctlDir_ + "/err");
  auto silent = pellora({"setup", "--yes", "--skip-voice", "--no-pair"});
  ASSERT_EQ(silent.code, 0) << silent.err;
  const std::string log = home_.State() + "/launchd.log";
  EXPECT_NE(silent.out.find("Log: " + log + "\nThe daemon did not answer within 15 seconds; its log is " + log +
                            ".\n"),
            std::string::npos)
      << silent.out;
  EXPECT_NE(silent.out.find("  - check why the daemon is not running: " + log + "\n"), std::string::npos)
      << silent.out;
}

// The real command lines of the agents, where installed: they take what
// the installers wrote.
TEST_F(InstallCli, RealClaudeCodeAndCodexTakeTheRegistration) {
  // The same folders a `real` run searches, so a fake can never satisfy this check. Each agent is
  // tested only if present, and the test is skipped when neither is.
  bool claude = std::filesystem::exists("/usr/bin/claude") || std::filesystem::exists("/usr/local/bin/claude");
  bool codex = std::filesystem::exists("/usr/bin/codex") || std::filesystem::exists("/usr/local/bin/codex");
  if (!claude && !codex) GTEST_SKIP() << "neither the claude nor the codex command line is installed";
  // A `real` run does not add the program under test, so it is put in front here.
  auto realPellora = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full = {ProgramUnderTest()};
    full.insert(full.end(), args.begin(), args.end());
    return pellora(full, true);
  };
  if (claude) {
    auto in = realPellora({"install"});
    ASSERT_EQ(in.code, 0) << in.out << in.err;
    EXPECT_NE(in.out.find("Registered Pellora's MCP server with Claude Code (user scope)"), std::string::npos) << in.out;
    // The agent itself is asked, in the same home, so this shows that it reads the registration
    // and not only that the installer claims to have made it.
    auto get = pellora({"claude", "mcp", "get", "pellora"}, true);
    EXPECT_EQ(get.code, 0) << get.out << get.err;
    EXPECT_NE(get.out.find("Command: " + exe_), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("Args: mcp"), std::string::npos) << get.out;
    auto again = realPellora({"install"});
    EXPECT_NE(again.out.find("Pellora's MCP server is already registered with Claude Code"), std::string::npos)
        << again.out;
    auto out = realPellora({"uninstall"});
    EXPECT_EQ(out.code, 0);
    EXPECT_NE(out.out.find("Removed Pellora's MCP server from Claude Code"), std::string::npos) << out.out;
    // After the uninstall the same question has to fail, whatever the code.
    EXPECT_NE(pellora({"claude", "mcp", "get", "pellora"}, true).code, 0);
  }
  if (codex) {
    auto in = realPellora({"install", "--codex"});
    ASSERT_EQ(in.code, 0) << in.out << in.err;
    EXPECT_NE(in.out.find("Codex 0.155.1, the version Pellora was checked against."), std::string::npos) << in.out;
    auto get = pellora({"codex", "mcp", "get", "pellora"}, true);
    EXPECT_NE(get.out.find(exe_), std::string::npos) << get.out << get.err;
    auto out = realPellora({"uninstall", "--codex"});
    EXPECT_EQ(out.code, 0) << out.err;

    // A vertical tab in the home's name gives a \v in the trust keys, which
    // TOML has not: Codex refuses the file and both files go back.
    codexHome_ = home_.Home() + "/co\vdex";
    auto refused = realPellora({"install", "--codex"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    // Only the beginning is compared, because the rest of the message is Codex's own wording.
    EXPECT_TRUE(refused.err.starts_with(
        "pellora: Codex could not load its configuration after the change, so it was put back as it was: "))
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(codexHome_ + "/hooks.json"));
    EXPECT_FALSE(std::filesystem::exists(codexHome_ + "/config.toml"));
  }
}

}  // namespace
}  // namespace pellora::e2e
