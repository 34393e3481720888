// The zellij runner, pane operations and opening, against the fake zellij of
// test/fakes (its files in a temporary folder), plus the pure readers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "mux/mux.h"

namespace pellora::mux {
namespace {

using base::Context;

// A fresh fake zellij: its folder, its call log and our log lines.
class FakeZellij {
 public:
  // FAKE_ZELLIJ_DIR belongs to the whole process, so one instance should live at a time: a second
  // would point the first one's zellij children at its own folder.
  FakeZellij() {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/pellora-mux-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // Write opens files with ofstream, which makes no folders, so "frames/0" needs this one
    // beforehand.
    std::filesystem::create_directories(dir_ + "/frames");
    ::setenv("FAKE_ZELLIJ_DIR", dir_.c_str(), 1);
    // `run` stays empty, so commands reach the fake as real child processes and the tests also
    // cover environment, exit status and time limit.
    z.Binary = std::string(PELLORA_TESTDATA) + "/fakes/zellij";
    z.SessionName = "main";
    // The callback keeps `this`, so the object must stay where it was built. It locks because
    // operations may log from several threads at once.
    z.Logf = base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The error_code overload reports failure without throwing, which a destructor must not do.
  ~FakeZellij() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is complete before the next zellij child starts.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_ + "/" + name) << text; }
  // A file that does not exist reads as an empty string, so Calls gives an empty list before the
  // first command.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The log holds one JSON object per line, with "argv" and "env". A malformed line makes parse
  // throw and so fails the test.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> calls;
    std::istringstream in(Read("calls.jsonl"));
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }
  // The executable is not part of argv: element 0 is the first real argument, such as "--session"
  // or "list-sessions".
  std::vector<std::vector<std::string>> Argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : Calls()) out.push_back(c["argv"].get<std::vector<std::string>>());
    return out;
  }
  // Returns a copy made under the lock, so a caller can search it while another thread still logs.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  Zellij z;

 private:
  std::string dir_;
  // Mutable so that the const reader Lines can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Compares whole lines, so a caller has to give the log text exactly, not a part of it.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The session name must match as a whole word: "mainline" and "main2" both start with "main" and
// still give 0, even with EXITED on the line. Blank lines are passed over.
TEST(MuxReaders, SessionState) {
  struct Case {
    const char* output;
    int want;
  } cases[] = {
      {"main [Created 1h ago]\nother\n", 1},
      {"other\nmain [Created 2h ago] (EXITED - attach to resurrect)\n", 2},
      {"mainline\nmain2 EXITED\n", 0},
      {"\n  \nmain\n", 1},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSessionState(c.output, "main"), c.want) << c.output;
}

TEST(MuxReaders, LabelsPaneRefsClientsAndPaneIDs) {
  EXPECT_EQ(FirstArgs({"--session", "main", "action", "write-chars", "x"}), "action write-chars");
  EXPECT_EQ(FirstArgs({"list-sessions", "--no-formatting"}), "list-sessions");
  // "action" counts only with a command after it; as the last argument it is ignored and the first
  // argument becomes the label.
  EXPECT_EQ(FirstArgs({"x", "action"}), "x");
  EXPECT_EQ(FirstArgs({}), "");

  EXPECT_EQ(PaneRef("7"), "terminal_7");
  EXPECT_EQ(PaneRef("terminal_7"), "terminal_7");
  EXPECT_EQ(PaneRef("plugin_2"), "plugin_2");

  // The heading, the one-field line and the blank line are dropped. The third column is not
  // needed: "2 plugin_1" has none and is still read.
  const auto clients = ParseClients("CLIENT_ID ZELLIJ_PANE_ID RUNNING_COMMAND\n1 terminal_3 zsh\nlonely\n\n2 plugin_1\n");
  EXPECT_EQ(clients, (std::vector<Client>{{1, "terminal_3"}, {2, "plugin_1"}}));
  // The first line is skipped as a heading whatever it holds, so a leading "1" there is not client
  // 1.
  EXPECT_TRUE(HasClientOne("HEAD\n2 terminal_1\n1 terminal_3\n"));
  EXPECT_FALSE(HasClientOne("1 heading only\n2 terminal_1\n"));

  // Accepts a bare number or "terminal_" with a number, with surrounding blanks trimmed. Anything
  // else gives an empty string, which stands for no answer.
  EXPECT_EQ(ParsePaneID("terminal_12\n"), "12");
  EXPECT_EQ(ParsePaneID(" 12 "), "12");
  EXPECT_EQ(ParsePaneID(""), "");
  EXPECT_EQ(ParsePaneID("plugin_3"), "");
  EXPECT_EQ(ParsePaneID("terminal_x"), "");

  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added, and the quoting opened again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

TEST(MuxReaders, CleanEnvDropsMarkersOnly) {
  // Names are matched from their start, so MY_CLAUDE_THING stays although it contains CLAUDE_.
  // What remains keeps its order.
  const auto env = CleanEnv({"ZELLIJ=0", "ZELLIJ_SESSION_NAME=x", "CLAUDE_CODE_ENTRYPOINT=cli", "PELLORA_INTERNAL=1",
                             "BRASK_INTERNAL=1", "CLAUDE_MEM_INTERNAL=1", "CLAUDECODE=1", "CLAUDE_PID=3",
                             "PATH=/bin", "MY_CLAUDE_THING=1", "HOME=/h"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "MY_CLAUDE_THING=1", "HOME=/h"}));
}

// Builds a tiled terminal pane. The default of 20 rows keeps it out of the one-row case that
// Placement treats as stacked.
PaneInfo P(std::int64_t id, std::int64_t tab, std::int64_t pos, std::string cwd, std::int64_t rows = 20) {
  PaneInfo p;
  p.ID = id;
  p.TabID = tab;
  p.TabPos = pos;
  p.TabName = "t" + std::to_string(tab);
  p.Cwd = std::move(cwd);
  p.Rows = rows;
  return p;
}

TEST(MuxTabs, ProjectTabAndPlacement) {
  // The floating and the plugin pane sit in tab 1 with one row each. If either were counted, its
  // folder would show in that tab's Dirs and Placement would answer "stacked" for tab 1.
  auto floating = P(5, 1, 0, "/p/x", 1);
  floating.IsFloating = true;
  auto plugin = P(6, 1, 0, "/p/y", 1);
  plugin.IsPlugin = true;
  const std::vector<PaneInfo> panes{P(1, 2, 1, "/p/a"), P(2, 1, 0, "/p"), P(3, 2, 1, "/p/b/"), floating, plugin,
                                    P(4, 3, 2, "/pq")};
  // Tabs come out by position, not in pane order: the first pane belongs to tab 2 at position 1,
  // yet tab 1 at position 0 leads. The trailing slash of "/p/b/" is removed.
  const auto tabs = TabsOf(panes);
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs[0], (Tab{1, "t1", {"/p"}}));
  EXPECT_EQ(tabs[1], (Tab{2, "t2", {"/p/a", "/p/b"}}));

  // The tab with the most panes inside the folder wins, even over an exact match: for "/p", tab 1
  // has one ("/p") and tab 2 has two ("/p/a", "/p/b"), so 2 is chosen. "/pq" is no part of "/p",
  // since a folder matches only at a path separator.
  struct Case {
    const char* folder;
    std::int64_t want;  // 0: none
  } cases[] = {{"/p", 2}, {"/p/", 2}, {"/pq", 3}, {"/p/a", 2}, {"/", 2}, {"/elsewhere", 0}};
  for (const auto& c : cases) {
    const auto tab = TabFor(tabs, c.folder);
    // 0 can stand for no tab here because the ids in this fixture start at 1.
    EXPECT_EQ(tab ? tab->ID : 0, c.want) << c.folder;
  }
  // A tie keeps the earlier tab.
  EXPECT_EQ(TabFor(TabsOf({P(1, 8, 0, "/q/a"), P(2, 9, 1, "/q/b")}), "/q")->ID, 8);

  // Only a tiled one-row pane stacks.
  EXPECT_EQ(Placement(panes, 1), "beside");
  EXPECT_EQ(Placement({P(1, 1, 0, "/p", 1)}, 1), "stacked");
}

TEST(MuxRunner, FirstStartTypingAndEnvironment) {
  FakeZellij fake;
  ::setenv("ZELLIJ", "0", 1);
  ::setenv("ZELLIJ_PANE_ID", "3", 1);
  ::setenv("CLAUDE_CODE_SSE_PORT", "1", 1);
  ::setenv("PELLORA_INTERNAL", "1", 1);
  ::unsetenv("INVOCATION_ID");
  // No "sessions" file was written, so the session is absent and Ensure has to create it.
  auto started = fake.z.Ensure(Context::Background());
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_TRUE(*started);
  EXPECT_TRUE(Has(fake.Lines(), "zellij: starting session main detached (layout \"\")"));
  ASSERT_TRUE(fake.z.Type(Context::Background(), "main", "7", "hi").has_value());
  // The fallback is true so that a failed Ensure cannot pass for "already running".
  EXPECT_EQ(fake.z.Ensure(Context::Background()).value_or(true), false);  // now running

  const auto calls = fake.Calls();
  // Stops the test here if calls are lacking, since the lines below index up to 3.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"list-sessions", "--no-formatting"}));
  EXPECT_EQ(calls[1]["argv"], nlohmann::json({"attach", "--create-background", "main"}));
  // A successful attach does not end Ensure; it asks for the tab names until the session answers.
  // Here the first question is enough, so the next call is already Type's.
  EXPECT_EQ(calls[2]["argv"], nlohmann::json({"--session", "main", "action", "query-tab-names"}));
  EXPECT_EQ(calls[3]["argv"],
            nlohmann::json({"--session", "main", "action", "write-chars", "--pane-id", "terminal_7", "--", "hi"}));
  // Checks every child, not just the first: the markers set above must be gone, while ordinary
  // variables such as PATH still get through.
  for (const auto& c : calls) {
    for (const auto& [name, value] : c["env"].items()) {
      EXPECT_FALSE(name.starts_with("ZELLIJ") || name.starts_with("CLAUDE_CODE_") || name == "PELLORA_INTERNAL")
          << name;
    }
    EXPECT_TRUE(c["env"].contains("PATH"));
  }
  // The environment is shared by all tests in the process, so the markers are taken out again.
  for (const char* name : {"ZELLIJ", "ZELLIJ_PANE_ID", "CLAUDE_CODE_SSE_PORT", "PELLORA_INTERNAL"}) ::unsetenv(name);
}

TEST(MuxRunner, ExitedSessionIsDeletedAndPolledUntilItAnswers) {
  FakeZellij fake;
  fake.Write("sessions", "main [Created 1h ago] (EXITED - attach to resurrect)\n");
  // The first three polls fail and the fourth succeeds.
  fake.Write("knobs.json", R"({"query_fail": 3})");
  fake.z.Layout = "compact";
  const auto begin = std::chrono::steady_clock::now();
  auto started = fake.z.Ensure(Context::Background());
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_TRUE(*started);
  // Three failed polls mean three waits, which must add up to at least 600 ms; a loop without
  // pauses would finish sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(600));
  const auto argvs = fake.Argvs();
  ASSERT_GE(argvs.size(), 7u);
  // The exited session goes before the new start, so `attach` makes a fresh one with the layout
  // instead of meeting the old one.
  EXPECT_EQ(argvs[1], (std::vector<std::string>{"delete-session", "main", "--force"}));
  EXPECT_EQ(argvs[2], (std::vector<std::string>{"--layout", "compact", "attach", "--create-background", "main"}));
  // One list-sessions, one delete-session, one attach and four polls make 7.
  EXPECT_EQ(argvs.size(), 7u);  // four polls
  EXPECT_TRUE(Has(fake.Lines(), "zellij: session main is exited, deleting it before starting it again"));
}

TEST(MuxRunner, FailuresAndConfinement) {
  FakeZellij fake;
  const auto ctx = Context::Background();
  // Error text prefers standard error, trimmed, and falls back to standard output. With neither,
  // the message ends after the exit status.
  struct Case {
    const char* knobs;
    const char* want;
  } cases[] = {
      {R"({"fail": {"rename-pane": {"code": 1, "stdout": "oops\n"}}})", "zellij action rename-pane: exit status 1: oops"},
      {R"({"fail": {"rename-pane": {"code": 2, "stdout": "out", "stderr": " err \n"}}})",
       "zellij action rename-pane: exit status 2: err"},
      {R"({"fail": {"rename-pane": {"code": 1}}})", "zellij action rename-pane: exit status 1"},
  };
  for (const auto& c : cases) {
    fake.Write("knobs.json", c.knobs);
    auto named = fake.z.Title(ctx, "main", "3", "x");
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().Message(), c.want);
  }
  // A failed listing must not be read as "session absent", or Ensure would try to start a session
  // that may already run.
  fake.Write("knobs.json", R"({"fail": {"list-sessions": {"code": 1, "stderr": "boom"}}})");
  auto ensured = fake.z.Ensure(ctx);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().Message(), "zellij list-sessions: exit status 1: boom");
  fake.Write("knobs.json", "{}");

  // The count shows that a refusal happens before any child is started: it must be the same after
  // the refused call.
  const auto before = fake.Calls().size();
  fake.z.Confined = true;
  // From here "main" is a foreign session, because the confinement compares the session asked for
  // with SessionName.
  fake.z.SessionName = "work";
  auto screen = fake.z.Screen(ctx, "main", "3");
  ASSERT_FALSE(screen.has_value());
  EXPECT_EQ(screen.error().Message(), "zellij session \"main\" is not the one this daemon was pointed at (\"work\")");
  EXPECT_TRUE(Has(fake.Lines(), "refused zellij action dump-screen in session \"main\": this daemon is confined to \"work\""));
  EXPECT_EQ(fake.Calls().size(), before);
  fake.z.Confined = false;
  EXPECT_TRUE(fake.z.Screen(ctx, "main", "3").has_value());
  EXPECT_EQ(fake.Calls().size(), before + 1);

  Zellij missing;
  missing.Binary = "/nonexistent/zellij";
  auto not_installed = missing.Ensure(ctx);
  ASSERT_FALSE(not_installed.has_value());
  EXPECT_EQ(not_installed.error().Message(), "zellij is not installed");
  EXPECT_TRUE(IsNotInstalled(not_installed.error()));
  // The check looks for the cause in the error chain, so similar wording alone does not satisfy
  // it.
  EXPECT_FALSE(IsNotInstalled(base::Error("not installed")));

  // A blank path means "zellij" on the search path.
  const std::string bin = std::filesystem::temp_directory_path() / ("pellora-mux-bin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bin);
  // The link gives the fake the bare name "zellij", and its folder goes first in PATH so that an
  // installed zellij is not picked up instead.
  std::filesystem::create_symlink(fake.z.Binary, bin + "/zellij");
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  fake.z.Binary = "  ";
  EXPECT_TRUE(fake.z.Screen(ctx, "work", "3").has_value());
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(bin);
}

TEST(MuxRunner, CommandPastItsLimitIsKilled) {
  FakeZellij fake;
  // The fake sleeps 30 s against a 10 s limit. The 25 s bound below lies between the two, so it
  // holds only if the child was killed rather than waited for.
  fake.Write("knobs.json", R"({"sleep": {"dump-screen": 30}})");
  const auto begin = std::chrono::steady_clock::now();
  auto screen = fake.z.Screen(Context::Background(), "main", "1");
  ASSERT_FALSE(screen.has_value());
  EXPECT_TRUE(screen.error().Is(base::ErrorKind::kTimeout)) << screen.error().Message();
  EXPECT_TRUE(screen.error().Message().starts_with("zellij action dump-screen: signal: killed"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(25));
}

TEST(MuxPanes, KeysScreensHasPaneClientsAndSave) {
  FakeZellij fake;
  const auto ctx = Context::Background();
  fake.Write("frames/0", "trust?\n");
  fake.Write("frames/1", "ready\n");
  // The first dump shows frame 0; the one after Keys shows frame 1.
  EXPECT_EQ(fake.z.Screen(ctx, "main", "7").value_or(""), "trust?\n");
  ASSERT_TRUE(fake.z.Keys(ctx, "main", "terminal_7", {"Down", "Down", "Enter"}).has_value());
  EXPECT_EQ(fake.z.StyledScreen(ctx, "main", "7").value_or(""), "ready\n");
  ASSERT_TRUE(fake.z.FullScreen(ctx, "main", "plugin_2").has_value());
  ASSERT_TRUE(fake.z.Type(ctx, "main", "7", "-n").has_value());
  const auto argvs = fake.Argvs();
  EXPECT_EQ(argvs[1], (std::vector<std::string>{"--session", "main", "action", "send-keys", "--pane-id",
                                                "terminal_7", "Down", "Down", "Enter"}));
  EXPECT_EQ(argvs[2], (std::vector<std::string>{"--session", "main", "action", "dump-screen", "--ansi", "--pane-id",
                                                "terminal_7"}));
  EXPECT_EQ(argvs[3], (std::vector<std::string>{"--session", "main", "action", "dump-screen", "--full", "--pane-id",
                                                "plugin_2"}));
  // Text that starts with a dash must arrive as text and not be taken for an option.
  EXPECT_EQ(argvs[4].back(), "-n");

  // Id 7 appears twice, as a plugin and as an exited terminal, and neither counts as a pane to
  // type into. Only 8 is a live terminal; fields left out take their defaults.
  fake.Write("panes.json", R"([{"id": 7, "is_plugin": true}, {"id": 7, "exited": true}, {"id": 8}])");
  struct Case {
    const char* pane;
    bool want;
  } cases[] = {{"7", false}, {"terminal_7", false}, {"8", true}, {"terminal_8", true}, {"plugin_7", false},
               {"9", false}};
  for (const auto& c : cases) {
    auto has = fake.z.HasPane(ctx, "main", c.pane);
    ASSERT_TRUE(has.has_value());
    EXPECT_EQ(*has, c.want) << c.pane;
  }
  // An unreadable list must be an error and not "no such pane", so that a caller can tell the two
  // apart.
  fake.Write("panes.json", "not json");
  auto bad = fake.z.HasPane(ctx, "main", "7");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("reading zellij's pane list: ")) << bad.error().Message();

  fake.Write("clients", "1 terminal_3\n2 plugin_1\n");
  auto listed = ListClients(ctx, fake.z.Binary, "main");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<Client>{{1, "terminal_3"}, {2, "plugin_1"}}));

  const auto calls_before = fake.Calls().size();
  EXPECT_TRUE(fake.z.Save(ctx).has_value());  // no command: nothing runs
  // The save command runs in a shell and gets the session's name through ZELLIJ_SESSION_NAME.
  fake.z.SaveCommand = "echo \"saved $ZELLIJ_SESSION_NAME\"";
  EXPECT_TRUE(fake.z.Save(ctx).has_value());
  EXPECT_TRUE(Has(fake.Lines(), "zellij: saved the layout: saved main"));
  // The command itself serves as the label of the error, and its standard output fills in for the
  // empty standard error.
  fake.z.SaveCommand = "echo broken; exit 1";
  auto saved = fake.z.Save(ctx);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Message(), "echo broken; exit 1: exit status 1: broken");
  // None of the three saves went through zellij.
  EXPECT_EQ(fake.Calls().size(), calls_before);
}

TEST(MuxOpen, NewTabThenStackedPaneThroughAHeadlessClient) {
  FakeZellij fake;
  const auto ctx = Context::Background();
  fake.Write("sessions", "main\n");
  fake.Write("panes.json", R"([{"id": 0, "tab_id": 0, "tab_position": 0, "tab_name": "home", "pane_cwd": "/home/u",
                               "pane_rows": 40}])");
  fake.Write("clients", "2 terminal_0\n");
  // The only tab works in /home/u, outside /p/ledger, so Open has to make one.
  auto opened = fake.z.Open(ctx, OpenRequest{"/p/ledger", "ledger", "ledger codex", {"codex"}});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->Pane, "1");
  EXPECT_EQ(opened->Tab, "ledger");
  EXPECT_TRUE(opened->NewTab);
  EXPECT_FALSE(opened->StartedSession);
  EXPECT_TRUE(Has(fake.Lines(), "zellij: made tab \"ledger\" (id 1) with pane 1 in main, /p/ledger"));

  // The tab's pane is one row high, so the next pane stacks; no client 1 is
  // attached, so a headless one is, for the length of the action.
  auto panes = nlohmann::json::parse(fake.Read("panes.json"));
  // Element 1 is the pane that the first Open added to the fake's list, after "home" at 0.
  panes[1]["pane_rows"] = 1;
  fake.Write("panes.json", panes.dump());
  opened = fake.z.Open(ctx, OpenRequest{"/p/ledger", "ledger", "second", {"claude", "--x"}});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->Pane, "2");
  EXPECT_EQ(opened->Placement, "stacked");
  EXPECT_FALSE(opened->NewTab);
  EXPECT_TRUE(Has(fake.Lines(), "zellij: no client 1 attached to main, attached one of its own for this"));
  // The headless client may leave a little after Open returns, so its line is polled for up to 10
  // s instead of being checked once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (base::Contains(fake.Read("clients"), "1 terminal") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(base::Contains(fake.Read("clients"), "1 terminal")) << "the headless client stayed";
  bool saw_new_pane = false;
  for (const auto& argv : fake.Argvs()) {
    // In "--session main action new-pane" the command is at index 3. The size check passes over
    // shorter calls such as list-sessions.
    if (argv.size() > 3 && argv[3] == "new-pane") {
      saw_new_pane = true;
      EXPECT_EQ(argv, (std::vector<std::string>{"--session", "main", "action", "new-pane", "--tab-id", "1",
                                                "--stacked", "--cwd", "/p/ledger", "--name", "second", "--",
                                                "claude", "--x"}));
    }
  }
  EXPECT_TRUE(saw_new_pane);

  EXPECT_EQ(fake.z.Open(ctx, OpenRequest{"/p", "p", "", {}}).error().Message(), "no command to run");
}

// Two starts of one project at once (the app and the voice): one tab is
// made and the other start adds its pane to it.
TEST(MuxOpen, StartsAtOnceMakeOneTab) {
  FakeZellij fake;
  const auto ctx = Context::Background();
  fake.Write("sessions", "main\n");
  fake.Write("panes.json", R"([{"id": 0, "tab_id": 0, "tab_position": 0, "tab_name": "home", "pane_cwd": "/home/u",
                               "pane_rows": 40}])");
  fake.Write("clients", "1 terminal_0\n");
  // The slow new-tab leaves the second start ample time to look for the tab before it exists.
  // Unless Open makes the starts wait for each other, both would make one.
  fake.Write("knobs.json", R"({"sleep": {"new-tab": 0.5}})");
  base::Result<Opened> a = base::Fail("not run"), b = base::Fail("not run");
  {
    // Each thread writes its own result, and jthread joins at the end of the block, so `a` and `b`
    // are read only once both are finished.
    std::jthread first([&] { a = fake.z.Open(ctx, OpenRequest{"/p/ledger", "ledger", "one", {"codex"}}); });
    std::jthread second([&] { b = fake.z.Open(ctx, OpenRequest{"/p/ledger", "ledger", "two", {"claude"}}); });
  }
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // Either thread may come first, so the test asks only that the two answers differ.
  EXPECT_NE(a->NewTab, b->NewTab) << "one made the tab, the other joined it";
  int tabs = 0;
  for (const auto& argv : fake.Argvs()) tabs += argv.size() > 3 && argv[3] == "new-tab";
  EXPECT_EQ(tabs, 1);
}

// When zellij does not say what it made, a name shared by two tabs or two
// panes names neither: the other one may be another start's.
TEST(MuxOpen, ANameOfTwoIsNotTakenForTheOneMade) {
  FakeZellij fake;
  const auto ctx = Context::Background();
  fake.Write("sessions", "main\n");
  fake.Write("panes.json", R"([{"id": 0, "tab_id": 0, "tab_position": 0, "tab_name": "ledger", "pane_cwd": "/old",
                               "pane_rows": 40}])");
  fake.Write("clients", "1 terminal_0\n");
  fake.Write("knobs.json", R"({"new_tab_output": "", "new_pane_output": "done"})");
  // The existing "ledger" tab works in /old, so a new tab is made. zellij prints nothing about it,
  // and the search by name then finds two.
  auto opened = fake.z.Open(ctx, OpenRequest{"/p/ledger", "ledger", "one", {"codex"}});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "zellij did not say which tab it made (\"\"), and 2 tabs are named \"ledger\"");

  // A tab of its own, then a pane named like one already in it.
  fake.Write("panes.json", R"([{"id": 0, "tab_id": 0, "tab_position": 0, "tab_name": "ledger", "pane_cwd": "/p/ledger",
                               "pane_rows": 40, "title": "two"}])");
  // The tab now belongs to the project, so only a pane is added. "done" holds no pane number, and
  // the title "two" is already taken by pane 0, so the name cannot settle it either.
  opened = fake.z.Open(ctx, OpenRequest{"/p/ledger", "ledger", "two", {"claude"}});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "zellij did not say which pane it made");
}

}  // namespace
}  // namespace pellora::mux
