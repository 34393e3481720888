// The Claude Code installer against a temporary home, with `claude` replaced
// by a recording fake.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "install/internal.h"
#include "json/parse.h"

namespace pellora::install {
namespace {

// Holds the word that `executablePath` asks for. No file has to exist there, because only the text
// of the path is checked.
constexpr const char* kExe = "/opt/tools/pellora";

// An unreadable file gives a marker text, so a comparison fails with a readable message instead of
// ending the test run.
std::string slurp(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string("<missing>");
}

// A fake `claude mcp`: records every call and answers from `answer`.
struct FakeClaude {
  // One string a call, its arguments joined by single spaces, so tests can compare the exact
  // commands and their order.
  std::vector<std::string> calls;
  // By default nothing is registered: `mcp get` fails and every other call succeeds. A test
  // assigns its own function to change this.
  std::function<CommandRun(const std::vector<std::string>&)> answer = [](const auto& args) {
    if (args.size() > 1 && args[1] == "get") return CommandRun{"No MCP server found", base::Error("exit status 1")};
    return CommandRun{"", std::nullopt};
  };
};

// Each test gets its own home directory, and the two replaceable functions `runClaude` and
// `claudeOnPath` are swapped for fakes, so neither the user's settings nor a real `claude` is
// touched. Both functions and the environment belong to the whole process, which is why `TearDown`
// must put them back.
class ClaudeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pellora-install-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Copied into a string before `setenv` below, which may invalidate the pointer that `getenv`
    // returned.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("PELLORA_HOME", (dir_ + "/state").c_str(), 1);
    settings_ = dir_ + "/.claude/settings.json";
    savedRun_ = runClaude;
    savedOnPath_ = claudeOnPath;
    runClaude = [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      fake_.calls.push_back(line);
      return fake_.answer(args);
    };
    // Reads `onPath_` at each call, so a test can take the command off the PATH halfway through.
    claudeOnPath = [this] { return onPath_; };
  }
  void TearDown() override {
    // The fakes capture `this`, so leaving them in place would have later code call into a
    // destroyed fixture.
    runClaude = savedRun_;
    claudeOnPath = savedOnPath_;
    ::setenv("HOME", oldHome_.c_str(), 1);
    ::unsetenv("PELLORA_HOME");
    (void)base::RemoveAll(dir_);
  }

  // Printed text is appended to `out_`. A test that runs several commands must clear it in between
  // to see the last one's lines alone.
  Options options(std::vector<std::string> args = {}, std::string exe = kExe) {
    return Options{std::move(args), std::move(exe), [this](std::string_view s) { out_ += s; }};
  }
  // The mode 0644 differs from the 0600 given to new files, so a test can tell a kept mode from a
  // default one.
  void writeSettings(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(settings_), 0755));
    ASSERT_TRUE(base::WriteFile(settings_, text, 0644));
  }
  // A missing settings directory counts as no backups. The names come back without their
  // directory.
  std::vector<std::string> backups() {
    std::vector<std::string> names;
    auto entries = base::ReadDir(base::Dir(settings_));
    if (!entries) return names;
    for (const auto& e : *entries)
      if (e.name.find(".pellora-backup-") != std::string::npos) names.push_back(e.name);
    return names;
  }

  std::string dir_, oldHome_, settings_, out_;
  FakeClaude fake_;
  bool onPath_ = true;
  decltype(runClaude) savedRun_;
  decltype(claudeOnPath) savedOnPath_;
};

// The first run starts without a settings file; the second runs on what the first one wrote, with
// the fake now reporting the server as registered.
TEST_F(ClaudeInstall, EmptyHomeGetsTenGroupsThenSecondRunChangesNothing) {
  ASSERT_TRUE(claudeInstall(options()));
  auto tree = json::Parse(slurp(settings_));
  ASSERT_TRUE(tree);
  const auto& hooks = (*tree)["hooks"];
  ASSERT_EQ(hooks.size(), 10u);
  for (const auto& h : claudeHooks()) {
    const auto& groups = hooks[std::string(h.event)];
    ASSERT_EQ(groups.size(), 1u) << h.event;
    // The executable is quoted inside the command, so a path with spaces stays one word.
    EXPECT_EQ(groups[0]["hooks"][0]["command"], "\"/opt/tools/pellora\" " + std::string(h.subcommand));
    // `PermissionRequest` alone has the long timeout, and `Notification` alone a matcher that is
    // not empty.
    EXPECT_EQ(groups[0]["hooks"][0]["timeout"], h.event == "PermissionRequest" ? 86520 : 5);
    EXPECT_EQ(groups[0]["matcher"], h.event == "Notification" ? "permission_prompt" : "");
  }
  // Members sorted by name, two-space indentation.
  EXPECT_NE(slurp(settings_).find("{\n  \"hooks\": {\n    \"Notification\": [\n      {\n        \"hooks\": [\n"
                                  "          {\n            \"command\": "),
            std::string::npos)
      << slurp(settings_);
  EXPECT_NE(out_.find("Installed the Stop, SessionStart, Notification, SessionEnd and tool hooks in " + settings_ +
                      " (global scope)\n"),
            std::string::npos);
  // There was no file to copy, so `backupFile` returned an empty name and no backup line is
  // printed.
  EXPECT_EQ(out_.find("Backup written"), std::string::npos);
  EXPECT_NE(out_.find("Registered Pellora's MCP server with Claude Code (user scope)\n"), std::string::npos);
  // The older name is probed first. Both probes fail here, so nothing is removed and a single
  // `add` follows.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"mcp get brask", "mcp get pellora",
                                                   "mcp add --scope user pellora -- /opt/tools/pellora mcp"}));
  struct stat st{};
  ASSERT_EQ(::stat(settings_.c_str(), &st), 0);
  // A file that did not exist before gets the 0600 default of `replaceFile`.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string before = slurp(settings_);
  out_.clear();
  fake_.calls.clear();
  // The probe now reports the same executable and arguments that an install would register, so no
  // `add` call may follow.
  fake_.answer = [](const std::vector<std::string>& args) {
    if (args[1] == "get" && args[2] == "pellora")
      return CommandRun{"pellora:\n  Scope: User config\n  Command: /opt/tools/pellora\n  Args: mcp\n", std::nullopt};
    return CommandRun{"", base::Error("exit status 1")};
  };
  ASSERT_TRUE(claudeInstall(options()));
  EXPECT_NE(out_.find("Hooks already installed in " + settings_ + "\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Pellora's MCP server is already registered with Claude Code\n"), std::string::npos);
  EXPECT_NE(out_.find("  claude --dangerously-load-development-channels server:pellora\n"), std::string::npos);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"mcp get brask", "mcp get pellora"}));
  // Equal text alone could also come from a rewrite. The missing backup shows that `write` was not
  // called, since it copies an existing file first.
  EXPECT_EQ(slurp(settings_), before);
  EXPECT_TRUE(backups().empty());
}

// The input mixes what must survive (large numbers, a user's hook with an extra member) with what
// must change: a server entry in the settings, a hook under the older name, and an own hook that
// lacks its timeout.
TEST_F(ClaudeInstall, KeepsTheUsersMembersAndMendsOwnEntries) {
  writeSettings(R"({
 "big": 12345678901234567891,
 "neg": -9007199254740993,
 "note": "a & b <c>",
 "mcpServers": {"pellora": {"command": "x"}},
 "hooks": {
  "Stop": [
   {"matcher": "", "hooks": [{"type": "command", "command": "my-stop.sh", "extra": true}]},
   {"matcher": "", "hooks": [{"type": "command", "command": "/old/brask hook stop"}]}
  ],
  "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "\"/elsewhere/pellora\" hook session-start"}]}]
 }
})");
  ASSERT_TRUE(claudeInstall(options()));
  std::string text = slurp(settings_);
  // These values show that numbers do not pass through a double. The negative one is one beyond
  // 2^53 in size, so a double would turn its last digit from 3 into 2.
  EXPECT_NE(text.find("\"big\": 12345678901234567891,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"neg\": -9007199254740993,"), std::string::npos);
  // The writer escapes `&`, `<` and `>`. The text differs from the input, but it parses to the
  // same string.
  EXPECT_NE(text.find("\"note\": \"a \\u0026 b \\u003cc\\u003e\""), std::string::npos);
  // The `pellora` entry was the only one in `mcpServers`, and the emptied member goes with it.
  EXPECT_EQ(text.find("mcpServers"), std::string::npos);
  EXPECT_EQ(text.find("brask"), std::string::npos);
  auto tree = json::Parse(text);
  ASSERT_TRUE(tree);
  const auto& stop = (*tree)["hooks"]["Stop"];
  // Two groups went in, the one under the older name was dropped and a new one was added after the
  // user's, which makes two again.
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_EQ(stop[0]["hooks"][0]["command"], "my-stop.sh");
  EXPECT_EQ(stop[0]["hooks"][0]["extra"], true);
  EXPECT_EQ(stop[1]["hooks"][0]["command"], "\"/opt/tools/pellora\" hook stop");
  const auto& start = (*tree)["hooks"]["SessionStart"];
  ASSERT_EQ(start.size(), 1u);
  // An own hook is recognised even when it names another path. Its command stays as it was and
  // only the missing timeout is filled in.
  EXPECT_EQ(start[0]["hooks"][0]["command"], "\"/elsewhere/pellora\" hook session-start");
  EXPECT_EQ(start[0]["hooks"][0]["timeout"], 5);
  EXPECT_NE(out_.find("Removed the hooks Brask installed before it was renamed Pellora\n"), std::string::npos);
  // All the changes go out in a single write, so there is one backup and not one for each change.
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_NE(out_.find("Backup written to " + base::Dir(settings_) + "/" + backups()[0] + "\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(settings_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing file keeps its mode";
}

TEST_F(ClaudeInstall, RefusesWhatItCannotEditAndLeavesTheFile) {
  struct Case {
    std::string content;
    std::string error;
  };
  // The first two are valid JSON with a wrong shape under `hooks`. The last two are refused by
  // `read`: an array at the top level, and text that does not parse.
  const std::vector<Case> cases = {
      {R"({"hooks": "x"})", "the `hooks` key is not an object; refusing to overwrite it"},
      {R"({"hooks": {"Stop": {}}})", "`hooks.Stop` is not an array; refusing to overwrite it"},
      {"[1]", "parsing " + settings_ + ": "},
      {"{", "parsing " + settings_ + ": "},
  };
  for (const auto& c : cases) {
    writeSettings(c.content);
    auto st = claudeInstall(options());
    ASSERT_FALSE(st) << c.content;
    // Only the start is compared, because the rest of a parsing message is the parser's own
    // wording.
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    EXPECT_EQ(slurp(settings_), c.content);
    // The refusal has to come before `write`, which would have left a backup even if the
    // replacement then failed.
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(ClaudeInstall, RefusesAnExecutableWithoutTheProductWord) {
  auto st = claudeInstall(options({}, "/usr/local/bin/pl"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("does not hold the word \"pellora\""), std::string::npos);
  // The path is checked before any settings are written, so a refused install does not create the
  // file.
  EXPECT_FALSE(base::Exists(settings_));
}

TEST_F(ClaudeInstall, BlankOrNullFilesCountAsEmpty) {
  // The three texts are an empty file, white space alone, and `null` with white space around it,
  // which matches only after trimming.
  for (std::string text : {"", "  \n", " null \n"}) {
    writeSettings(text);
    auto tree = read(settings_);
    ASSERT_TRUE(tree) << text;
    EXPECT_TRUE(tree->is_object() && tree->empty());
  }
}

TEST_F(ClaudeInstall, UninstallTakesOnlyItsOwnAway) {
  writeSettings(R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "mine.sh"}]}]}})");
  ASSERT_TRUE(claudeInstall(options()));
  out_.clear();
  fake_.calls.clear();
  // The probe reports the server in the local scope, although the hooks being removed are in the
  // global settings.
  fake_.answer = [](const std::vector<std::string>& args) {
    if (args[1] == "get" && args[2] == "pellora")
      return CommandRun{"  Scope: Local config (private to you in this project)\n  Command: /x/pellora\n", std::nullopt};
    return CommandRun{"", std::nullopt};
  };
  ASSERT_TRUE(claudeUninstall(options()));
  // The scope to remove from is taken from the probe's answer, so `Local config` leads to `--scope
  // local`. Uninstalling probes the current name only.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"mcp get pellora", "mcp remove --scope local pellora"}));
  auto tree = json::Parse(slurp(settings_));
  ASSERT_TRUE(tree);
  // The events that held nothing but an own hook are gone altogether; `Stop` stays because the
  // user's hook is still in it.
  EXPECT_EQ((*tree)["hooks"].size(), 1u);
  EXPECT_EQ((*tree)["hooks"]["Stop"][0]["hooks"][0]["command"], "mine.sh");
  EXPECT_NE(out_.find("Removed Pellora's MCP server from Claude Code\nRemoved the Pellora hooks from " + settings_),
            std::string::npos)
      << out_;

  // Only our hooks: an empty `hooks` object remains; a second run writes nothing.
  writeSettings("{}");
  ASSERT_TRUE(claudeInstall(options()));
  ASSERT_TRUE(claudeUninstall(options()));
  EXPECT_EQ(slurp(settings_), "{\n  \"hooks\": {}\n}\n");
  // The install and uninstall above have made backups already, so the last run is checked against
  // this count and not against zero.
  std::size_t made = backups().size();
  out_.clear();
  ASSERT_TRUE(claudeUninstall(options()));
  EXPECT_NE(out_.find("No Pellora hooks in " + settings_ + "\n"), std::string::npos);
  EXPECT_EQ(backups().size(), made);
}

TEST_F(ClaudeInstall, ProjectTargetIsTheWorkingDirectorysLocalSettings) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The project target is built from the working directory, so the test has to move into its own
  // folder.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  ::unsetenv("PWD");
  // The unknown `-x` comes first to show that `--project` is found behind other arguments.
  ASSERT_TRUE(claudeInstall(options({"-x", "--project"})));
  EXPECT_TRUE(base::Exists(dir_ + "/.claude/settings.local.json"));
  EXPECT_FALSE(base::Exists(settings_));
  EXPECT_NE(out_.find("(project scope)"), std::string::npos);
  // The "project" label of the settings file becomes the "local" scope for the server.
  EXPECT_EQ(fake_.calls.back(), "mcp add --scope local pellora -- /opt/tools/pellora mcp");
  // The working directory belongs to the whole process, and `TearDown` is about to delete this
  // one.
  ASSERT_EQ(::chdir(old), 0);
}

// Three copies in quick succession will mostly share a stamp, which exercises the numbered names.
// The content is not JSON, because a backup copies bytes without parsing them.
TEST_F(ClaudeInstall, BackupsNeverOverwriteEachOther) {
  writeSettings("first");
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto b = backupFile(settings_);
    ASSERT_TRUE(b);
    made.push_back(*b);
  }
  std::sort(made.begin(), made.end());
  // On a sorted range `std::unique` returns the end only when no two names are equal.
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
  for (const auto& b : made) {
    EXPECT_EQ(slurp(b), "first");
    struct stat st{};
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    // The original has mode 0644, but its copy is readable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto none = backupFile(dir_ + "/absent.json");
  ASSERT_TRUE(none);
  // An absent file gives success with an empty name, which `write` relies on for a first install.
  EXPECT_EQ(*none, "");
}

TEST_F(ClaudeInstall, ReplaceFollowsALinkAndKeepsTheMode) {
  writeSettings("{}");
  // 0640 is neither the default for new files nor the mode set by `writeSettings`, so it can only
  // have come from the existing file.
  ASSERT_TRUE(base::Chmod(settings_, 0640));
  std::string link = dir_ + "/link.json";
  ASSERT_EQ(::symlink(settings_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(replaceFile(link, "new"));
  EXPECT_EQ(slurp(settings_), "new");
  // `Lstat` looks at the link itself. If the replacement had been renamed over the link, it would
  // now be a regular file.
  auto info = base::Lstat(link);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_symlink);
  struct stat st{};
  ASSERT_EQ(::stat(settings_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Calls `registerMCP` directly, so the expected calls hold no probe for the older name, unlike
// those of a whole install.
TEST_F(ClaudeInstall, RegistrationAgainstWhatTheProbeSays) {
  struct Case {
    std::string name;
    std::string probe;  // empty: the probe fails
    std::string addError;
    std::vector<std::string> calls;
    std::string result;
  };
  const std::string add = "mcp add --scope user pellora -- /opt/tools/pellora mcp";
  // A matching command with matching arguments needs only the probe. Any difference leads to a
  // removal and a fresh `add`: from the scope the probe names, or from the requested "user" scope
  // when it names none. A failed probe goes straight to `add`.
  const std::vector<Case> cases = {
      {"registered here", "Command: /opt/tools/pellora\nArgs: mcp\n", "", {"mcp get pellora"},
       "Pellora's MCP server is already registered with Claude Code"},
      {"other executable in the local scope", "Scope: Local config\nCommand: /other/pellora\nArgs: mcp\n", "",
       {"mcp get pellora", "mcp remove --scope local pellora", add},
       "Registered Pellora's MCP server with Claude Code (user scope)"},
      {"other arguments, no scope named", "Command: /opt/tools/pellora\nArgs: mcp --x\n", "",
       {"mcp get pellora", "mcp remove --scope user pellora", add},
       "Registered Pellora's MCP server with Claude Code (user scope)"},
      {"add fails", "", "exit status 1", {"mcp get pellora", add},
       "claude mcp add failed: exit status 1: boom\nRun it yourself:\n  claude mcp add --scope user pellora -- "
       "\"/opt/tools/pellora\" mcp"},
  };
  for (const auto& c : cases) {
    fake_.calls.clear();
    // Captures the current case by reference, so it is set anew on each pass.
    fake_.answer = [&](const std::vector<std::string>& args) {
      if (args[1] == "get")
        return c.probe.empty() ? CommandRun{"", base::Error("exit status 1")} : CommandRun{c.probe, std::nullopt};
      // The spaces and line end around `boom` must be trimmed, since the expected message has the
      // bare word after the exit status.
      if (args[1] == "add" && !c.addError.empty()) return CommandRun{" boom\n", base::Error(c.addError)};
      return CommandRun{"", std::nullopt};
    };
    auto r = registerMCP("user", kExe);
    // One expected text serves both outcomes: the returned message on success and the error's
    // message on failure.
    EXPECT_EQ(r ? *r : r.error().Message(), c.result) << c.name;
    EXPECT_EQ(fake_.calls, c.calls) << c.name;
  }
  onPath_ = false;
  fake_.calls.clear();
  // The path has a space in it, which shows why the command offered to the user puts the
  // executable in quotes.
  auto r = registerMCP("user", "/my tools/pellora");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the claude command is not on PATH, so Pellora's MCP server was not registered. Run:\n"
            "  claude mcp add --scope user pellora -- \"/my tools/pellora\" mcp");
  EXPECT_FALSE(unregisterMCP("user"));
  // Without the command on the PATH both functions must fail before they run anything, even the
  // probe.
  EXPECT_TRUE(fake_.calls.empty());
}

// "Claude" is refused because kinds are compared with their case. "claude" succeeds on any
// machine, since `For` looks up no command for it.
TEST(InstallFor, UnknownKindsAreRefused) {
  for (std::string kind : {"", "gemini", "Claude"}) {
    auto i = For(kind);
    ASSERT_FALSE(i) << kind;
    EXPECT_EQ(i.error().Message(), "pellora cannot install into " + kind + " yet");
  }
  EXPECT_TRUE(For("claude"));
}

}  // namespace
}  // namespace pellora::install
