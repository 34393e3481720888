#include "daemon/panes/slashcommand.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/daemon.h"
#include "daemon/panes/panelfeed.h"
#include "daemon/panes/titles.h"
#include "harness/harness.h"
#include "mux/mux.h"

namespace pellora::daemon {
namespace {

using ::testing::HasSubstr;

TEST(SlashCommandParse, ChecksInOrder) {
  struct Case {
    std::string text, name, args, error;
  };
  const std::string long2000 = "/x " + std::string(1997, 'a');
  const std::vector<Case> cases = {
      {"   ", "", "", "A slash command starts with /"},
      {"compact", "", "", "A slash command starts with /"},
      {"  /compact  ", "/compact", "", ""},
      {"/compact keep the tests  ", "/compact", "keep the tests", ""},
      {long2000, "/x", std::string(1997, 'a'), ""},
      {long2000 + "a", "", "", "That command is too long, the limit is 2000 bytes"},
      // 2001 bytes in fewer than 2000 characters.
      {"/x " + base::Repeat("é", 999), "", "", "That command is too long, the limit is 2000 bytes"},
      {"/x \xff", "", "", "That command is not valid text"},
      {"/x a\nb", "", "", "A slash command has to be one line"},
      {"/x a\tb\rc", "", "", "That command has a control character in it"},
      {"/x a\rb\tc", "", "", "A slash command has to be one line"},
      {"/x a\u0085b", "", "", "That command has a control character in it"},
      {"/a/b", "", "", "\"/a/b\" is not a command name"},
      {"/ x", "", "", "\"/\" is not a command name"},
      {"/plugin:do-it.now_2 x", "/plugin:do-it.now_2", "x", ""},
  };
  for (const auto& c : cases) {
    auto got = parseSlashCommand(c.text);
    EXPECT_EQ(got.error, c.error) << c.text.substr(0, 40);
    EXPECT_EQ(got.name, c.name) << c.text.substr(0, 40);
    EXPECT_EQ(got.args, c.args) << c.text.substr(0, 40);
  }
}

const std::string kRuleRow(40, '-');

// A pane that behaves like Claude Code's prompt: typed text shows in the
// box, Backspace takes a code point off, the commands it knows are offered
// as suggestion rows, Enter runs one (a panel command opens its panel), Esc
// closes the panel. Every call is noted.
class claudePane final : public mux::Multiplexer, public mux::Typist {
 public:
  std::vector<std::string> known = {"/compact", "/cost", "/clear"};
  std::vector<std::string> panelRows = {"  Overview   Models   Daily", "    Total cost:  $1.20", "    Esc to cancel"};
  bool showSuggestions = true;
  bool keepTyped = false;     // Enter leaves the command in the box
  bool failScreens = false;   // every screen read fails
  bool failAfterEnter = false;
  std::string prefix;         // text that shows up in the box before the typing
  std::string override;       // a screen shown whatever the state

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<bool> Ensure(const base::Context&) const override { return false; }
  base::Status Keys(const base::Context&, const std::string&, const std::string& pane,
                    const std::vector<std::string>& keys) const override {
    std::lock_guard lock(mu_);
    calls_.push_back("keys " + pane + " " + base::Join(keys, " "));
    for (const auto& k : keys) {
      if (k == "Backspace" && !input_.empty()) {
        input_.resize(input_.size() - base::DecodeLastRune(input_).size);
      } else if (k == "Enter") {
        entered_ = true;
        if (keepTyped) continue;
        panelOpen_ = input_ == "/cost";
        input_.clear();
      } else if (k == "Esc") {
        panelOpen_ = false;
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
    return std::string();
  }
  std::string Session() const override { return "main"; }
  base::Result<std::vector<mux::Tab>> Tabs(const base::Context&) const override { return std::vector<mux::Tab>{}; }
  base::Status Title(const base::Context&, const std::string&, const std::string& pane,
                     const std::string& title) const override {
    std::lock_guard lock(mu_);
    calls_.push_back("title " + pane + " " + title);
    return {};
  }
  base::Result<bool> HasPane(const base::Context&, const std::string&, const std::string&) const override {
    return true;
  }
  base::Result<std::string> StyledScreen(const base::Context&, const std::string&, const std::string&) const override {
    std::lock_guard lock(mu_);
    if (failScreens || (failAfterEnter && entered_)) return base::Fail("dump-screen: no such pane");
    if (!override.empty()) return override;
    const std::string rule = "\u2500\u2500" + kRuleRow;
    if (panelOpen_) return "history\n\u2594\u2594\u2594\u2594\n" + base::Join(panelRows, "\n") + "\n";
    std::string screen = "Claude Code\n\n";
    if (showSuggestions && base::HasPrefix(input_, "/") && input_.find(' ') == std::string::npos) {
      for (const auto& k : known) {
        if (base::HasPrefix(k, input_)) screen += "  " + k + "   does " + k.substr(1) + "\n";
      }
    }
    return screen + rule + "\n\u276F\u00a0" + input_ + "\n" + rule + "\n  ? for shortcuts\n";
  }
  base::Status Type(const base::Context&, const std::string&, const std::string& pane,
                    const std::string& text) const override {
    std::lock_guard lock(mu_);
    calls_.push_back("type " + pane + " " + text);
    input_ += prefix + text;
    return {};
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable std::string input_;
  mutable bool panelOpen_ = false;
  mutable bool entered_ = false;
};

class SlashCommandTest : public ::testing::Test {
 protected:
  SlashCommandTest() {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", R"({"listen_addr": "", "summarize": false})");
    auto loaded = config::Load();
    EXPECT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    EXPECT_TRUE(made) << made.error().Message();
    d = std::move(*made);
    d->runCtx = base::Context::Background().WithCancel();
    pane = std::make_shared<claudePane>();
    d->mux = pane;
    d->muxOff.clear();
    d->isLiveProcess = [](std::int64_t pid) { return pid != 0; };
  }
  ~SlashCommandTest() override {
    d->runCtx.Cancel();
    d->background->Wait();
    d.reset();
    ::close(logFD);
  }
  std::string logged() const { return base::ReadFile(logPath).value_or(""); }
  void Session(const std::string& id, const std::string& name, std::int64_t pid = 999999999) {
    d->reg->Update(id, [&](registry::Session& s) {
      s.Project = "ledger";
      s.Identity.name = name;
      s.MuxSession = "main";
      s.MuxPane = "3";
      s.ClaudePID = pid;
      s.LastSeen = base::Time::Now();
    });
  }
  harness::SlashCommandResult Run(const std::string& text, const std::string& id = "abcdef0123") {
    protocol::SlashCommand cmd;
    cmd.session_id = id;
    cmd.text = text;
    cmd.request_id = "q1";
    return d->runSlashCommand(base::Context::Background().WithTimeout(std::chrono::seconds(30)), cmd);
  }

  config::testing::Sandbox sandbox;
  std::string logPath = sandbox.root() + "/log";
  int logFD = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  base::Logger logger{logFD};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
  std::shared_ptr<claudePane> pane;
};

TEST_F(SlashCommandTest, ABareCommandTheAgentOffersRuns) {
  Session("abcdef0123", "ledger");
  auto r = Run("  /compact ");
  EXPECT_TRUE(r.status.ok) << r.status.error;
  EXPECT_EQ(r.status.command, "/compact");
  EXPECT_EQ(r.status.request_id, "q1");
  EXPECT_EQ(r.status.session_id, "abcdef0123");
  EXPECT_FALSE(r.follow_up);
  EXPECT_EQ(pane->calls(), (std::vector<std::string>{"type 3 /compact", "keys 3 Enter"}));
  EXPECT_THAT(logged(), HasSubstr("slash command: \"/compact\" entered in main pane 3 for ledger (abcdef01) after "));
  // The lock was given back: a second command runs.
  EXPECT_TRUE(Run("/clear").status.ok);
}

TEST_F(SlashCommandTest, RefusalsAndTakeBacks) {
  Session("abcdef0123", "ledger");
  struct Case {
    std::string text;
    std::function<void(claudePane&)> set;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"/a/b", nullptr, "\"/a/b\" is not a command name", {}},
      {"/nope", nullptr, "Claude Code doesn't know /nope in this session, so I took it back off the prompt",
       {"type 3 /nope", "keys 3 Backspace Backspace Backspace Backspace Backspace"}},
      {"/co", nullptr,
       "Claude Code doesn't have /co in this session, and Enter would have run /compact instead, so I took it back "
       "off the prompt",
       {"type 3 /co", "keys 3 Backspace Backspace Backspace"}},
      {"/compact", [](claudePane& p) { p.override = "no box here\n"; },
       "ledger is not at its prompt (a menu or question may be open in the terminal), so nothing was typed", {}},
      {"/compact", [](claudePane& p) { p.prefix = "hello "; },
       "The prompt showed \"hello /compact\" rather than the command, so I took it back off the prompt",
       {"type 3 /compact", "keys 3 Backspace Backspace Backspace Backspace Backspace Backspace Backspace Backspace"}},
      {"/compact", [](claudePane& p) { p.keepTyped = true; },
       "/compact is typed at ledger's prompt but did not run when Enter was pressed",
       {"type 3 /compact", "keys 3 Enter"}},
      {"/compact", [](claudePane& p) { p.failAfterEnter = true; },
       "I pressed Enter on /compact at ledger's prompt, but I could not read the screen to see it run",
       {"type 3 /compact", "keys 3 Enter"}},
      {"/compact", [](claudePane& p) { p.failScreens = true; }, "I could not read ledger's screen, so nothing was typed",
       {}},
  };
  for (const auto& c : cases) {
    pane = std::make_shared<claudePane>();
    d->mux = pane;
    if (c.set) c.set(*pane);
    auto r = Run(c.text);
    EXPECT_FALSE(r.status.ok) << c.text;
    EXPECT_EQ(r.status.command, "") << c.text;
    EXPECT_EQ(r.status.error, c.error) << c.text;
    EXPECT_EQ(pane->calls(), c.calls) << c.error;
  }
  // Text already in the box: nothing is typed at all.
  pane = std::make_shared<claudePane>();
  pane->override = "\u2500\u2500\u2500\u2500\u2500\u2500\n\u276F draft\n\u2500\u2500\u2500\u2500\u2500\u2500\n";
  d->mux = pane;
  EXPECT_EQ(Run("/compact").status.error,
            "There is already text at ledger's prompt, so nothing was typed: \"draft\"");
  EXPECT_TRUE(pane->calls().empty());
}

TEST_F(SlashCommandTest, PaneRefusals) {
  d->reg->Update("gone0000", [](registry::Session& s) { s.Project = "books"; });
  Session("nopane00", "Quill");
  d->reg->Update("nopane00", [](registry::Session& s) { s.MuxPane.clear(); });
  Session("remote00", "Far");
  d->reg->Update("remote00", [](registry::Session& s) { s.Host = "mini"; });
  Session("old00000", "Old");
  d->reg->Update("old00000", [](registry::Session& s) { s.ContinuedIn = "nopane00"; });
  struct Case {
    std::string id, refusal;
  };
  const std::vector<Case> cases = {
      {"unknown", "Pellora doesn't know that session"},
      {"gone0000", "books isn't running any more"},
      {"remote00", "Far is on mini, and commands can only be typed into sessions on this machine"},
      {"nopane00", "Quill isn't in a zellij pane Pellora knows, so there is nowhere to type the command"},
      {"old00000", "Quill isn't in a zellij pane Pellora knows, so there is nowhere to type the command"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d->slashPane(c.id).refusal, c.refusal) << c.id;
    EXPECT_EQ(Run("/compact", c.id).status.error, c.refusal) << c.id;
  }
  d->mux.reset();
  d->muxOff = "it needs zellij, which isn't installed on this computer";
  EXPECT_EQ(d->slashPane("nopane00").refusal,
            "Pellora can't type commands into sessions here: it needs zellij, which isn't installed on this computer");
  d->muxOff.clear();
  EXPECT_EQ(d->slashPane("nopane00").refusal,
            "Pellora can't type commands into sessions here: no multiplexer is set up in its config");
}

TEST_F(SlashCommandTest, TheAgentProcessNamesThePane) {
  base::StartOptions opts;
  opts.args = {"sleep", "30"};
  opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ZELLIJ_SESSION_NAME=main", "ZELLIJ_PANE_ID=4",
                                      "ZELLIJ_PANE_ID=9"};
  auto child = base::Start(opts);  // killed and reaped when it goes
  ASSERT_TRUE(child) << child.error().Message();

  // The environment is the program's once it has been started.
  for (auto until = base::SteadyNow() + std::chrono::seconds(10);
       zellijPaneOf(child->Pid()).first.empty() && base::SteadyNow() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(zellijPaneOf(child->Pid()), std::make_pair(std::string("main"), std::string("9")));
  EXPECT_EQ(zellijPaneOf(999999999), std::make_pair(std::string(), std::string()));
  Session("abcdef0123", "ledger", child->Pid());
  auto t = d->slashPane("abcdef0123");
  EXPECT_EQ(t.refusal, "");
  EXPECT_EQ(t.pane, "9");
  EXPECT_EQ(d->reg->Get("abcdef0123")->MuxPane, "9");
  EXPECT_THAT(logged(), HasSubstr("slash command: abcdef01 recorded in main pane 3 but its process " +
                                  std::to_string(child->Pid()) + " says main pane 9; using the process's"));
}

TEST_F(SlashCommandTest, APanelIsReadClosedAndPosted) {
  Session("abcdef0123", "ledger");
  auto r = Run("/cost", "abcdef0123");
  ASSERT_TRUE(r.status.ok) << r.status.error;
  ASSERT_TRUE(r.follow_up);
  // The typing lock stays with the panel read.
  EXPECT_FALSE(d->slashMu.try_acquire());
  r.follow_up(base::Context::Background().WithTimeout(std::chrono::seconds(45)));
  ASSERT_TRUE(d->slashMu.try_acquire());
  d->slashMu.release();
  EXPECT_EQ(pane->calls(), (std::vector<std::string>{"type 3 /cost", "keys 3 Enter", "keys 3 Esc"}));
  auto posted = d->panels->of("abcdef0123");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].kind, "user_text");
  EXPECT_EQ(posted[0].body, "/cost");
  EXPECT_EQ(posted[0].command, "/cost");
  EXPECT_TRUE(base::HasSuffix(posted[0].key, ":command"));
  EXPECT_EQ(posted[1].kind, "command_output");
  EXPECT_EQ(posted[1].tool, "/cost");
  EXPECT_EQ(posted[1].body, "Total cost:  $1.20");
  EXPECT_FALSE(posted[1].is_error);
  EXPECT_EQ(posted[1].id, posted[0].id);
  EXPECT_THAT(logged(), HasSubstr("slash command: read /cost's panel in main pane 3 for abcdef01 (1 lines, 0 scrolls)"));

  // A follow-up dropped without running gives the lock back too.
  auto dropped = Run("/cost", "abcdef0123");
  ASSERT_TRUE(dropped.follow_up);
  dropped.follow_up = nullptr;
  ASSERT_TRUE(d->slashMu.try_acquire());
  d->slashMu.release();
}

}  // namespace
}  // namespace pellora::daemon
