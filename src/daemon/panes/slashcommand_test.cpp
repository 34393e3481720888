/*
 * Runs slash commands against a fake pane inside a sandboxed daemon, and also covers panel reads,
 * command lists and pane titles. The fake keeps the prompt's text, the open panel and a list of
 * calls behind one mutex; typing and keys change that state and each styled read draws it, so the
 * daemon sees the effect of its own keys. The fixture installs the fake as the daemon's
 * multiplexer, and its helpers write registry records for pane 3 and send commands. Tests then
 * compare the answer's sentence, the exact calls and the log. Where the fake's own drawing is not
 * enough, a test supplies the screens itself.
 */
#include "daemon/panes/slashcommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/panes/panelfeed.h"
#include "daemon/panes/titles.h"
#include "daemon/speech/speech_testing.h"
#include "harness/harness.h"
#include "json/record.h"
#include "mux/mux.h"

namespace pellora::daemon {
namespace {

using ::testing::HasSubstr;

// Several inputs break a rule in more than one way or sit right at a limit, so moving a check in
// parseSlashCommand changes a sentence here.
TEST(SlashCommandParse, ChecksInOrder) {
  struct Case {
    std::string text, name, args, error;
  };
  // Three bytes and 1997 more make exactly 2000, the longest text that passes; the case with one
  // more "a" is refused.
  const std::string long2000 = "/x " + std::string(1997, 'a');
  // The two rows with \t and \r swapped show that the first bad character decides. U+0085 is not
  // one of the two line breaks the parser knows, so it counts as a control character.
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
  // Name and args are compared on the failing rows too, where they must be empty.
  for (const auto& c : cases) {
    auto got = parseSlashCommand(c.text);
    EXPECT_EQ(got.error, c.error) << c.text.substr(0, 40);
    EXPECT_EQ(got.name, c.name) << c.text.substr(0, 40);
    EXPECT_EQ(got.args, c.args) << c.text.substr(0, 40);
  }
}

// StyledScreen puts two box-drawing characters in front of these hyphens to draw the rules above
// and below the prompt.
const std::string kRuleRow(40, '-');
// Compared with the whole screen a script returns, so a script can fail one read and not another.
const std::string kReadFails = "\x01";

// A pane that behaves like Claude Code's prompt: typed text shows in the
// box, Backspace takes a code point off, the commands it knows are offered
// as suggestion rows, Enter runs one (a panel command opens its panel), Esc
// closes the panel. Every call is noted.
class claudePane final : public mux::Multiplexer, public mux::Typist {
 public:
  // The order counts, since suggestions are drawn in it: "/co" matches both /compact and /cost,
  // and /compact comes first.
  std::vector<std::string> known = {"/compact", "/cost", "/clear"};
  // Only the middle row is expected in what gets posted; the tab row and the Esc hint are not part
  // of the output.
  std::vector<std::string> panelRows = {"  Overview   Models   Daily", "    Total cost:  $1.20", "    Esc to cancel"};
  bool showSuggestions = true;
  bool keepTyped = false;     // Enter leaves the command in the box
  bool failScreens = false;   // every screen read fails
  // Reads work until Enter has been pressed, so the command gets through typing and its checks
  // before the screen is lost.
  bool failAfterEnter = false;
  // Goes in together with the typed text, so the box is still empty when the daemon looks at it
  // before typing.
  std::string prefix;         // text that shows up in the box before the typing
  // Comes after the failure flags and the script in StyledScreen, and before the panel and the
  // prompt box.
  std::string override;       // a screen shown whatever the state
  // Screens by the number of reads made so far and the calls made, whatever
  // the state; kReadFails makes the read fail.
  std::function<std::string(int, const std::vector<std::string>&)> script;

  // Returns a copy made under the lock. A script must not call this, because it runs with the same
  // mutex held.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<bool> Ensure(const base::Context&) const override { return false; }
  // One entry for each call, not for each key: three Backspaces sent together are noted as "keys 3
  // Backspace Backspace Backspace".
  base::Status Keys(const base::Context&, const std::string&, const std::string& pane,
                    const std::vector<std::string>& keys) const override {
    std::lock_guard lock(mu_);
    calls_.push_back("keys " + pane + " " + base::Join(keys, " "));
    for (const auto& k : keys) {
      if (k == "Backspace" && !input_.empty()) {
        // Cuts the whole last code point, however many bytes it has. On an empty box a Backspace
        // does nothing.
        input_.resize(input_.size() - base::DecodeLastRune(input_).size);
      } else if (k == "Enter") {
        // Set before keepTyped is looked at, so an Enter that leaves the command in the box still
        // counts as pressed.
        entered_ = true;
        if (keepTyped) continue;
        // Compared before the box is cleared on the next line. Only the exact text "/cost" opens
        // the panel; anything else just empties the box.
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
    if (script) {
      // reads_ goes up only on scripted reads, so the first one gets 0. The calls are passed in
      // because mu_ is held here and is not recursive.
      std::string screen = script(reads_++, calls_);
      if (screen == kReadFails) return base::Fail("dump-screen: no such pane");
      return screen;
    }
    if (!override.empty()) return override;
    const std::string rule = "\u2500\u2500" + kRuleRow;
    // An open panel hides the prompt box altogether, which is how the daemon can tell that Enter
    // ran the command.
    if (panelOpen_) return "history\n\u2594\u2594\u2594\u2594\n" + base::Join(panelRows, "\n") + "\n";
    std::string screen = "Claude Code\n\n";
    // As soon as a space is in the box no rows are offered, so suggestions belong to commands
    // without arguments.
    if (showSuggestions && base::HasPrefix(input_, "/") && input_.find(' ') == std::string::npos) {
      for (const auto& k : known) {
        // A prefix match, so "/co" gets two rows and "/nope" none. A row reads "  /compact   does
        // compact".
        if (base::HasPrefix(k, input_)) screen += "  " + k + "   does " + k.substr(1) + "\n";
      }
    }
    // A no-break space follows the prompt sign here, while the draft screen and kEmptyPrompt have
    // a plain one, so both forms get parsed.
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
  // The state is mutable because the interface's methods are const, and it is locked because the
  // daemon may call from other threads.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable std::string input_;
  mutable bool panelOpen_ = false;
  mutable bool entered_ = false;
  mutable int reads_ = 0;
};

class SlashCommandTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"listen_addr": "", "summarize": false})");
    d->runCtx = base::Context::Background().WithCancel();
    pane = std::make_shared<claudePane>();
    // The fixture keeps its own pointer to look at the calls. A test that makes a new pane has to
    // set d->mux again, or the daemon goes on typing into the old one.
    d->mux = pane;
    d->muxOff.clear();
  }
  void TearDown() override {
    if (!d) return;
    d->runCtx.Cancel();
    // Comes after the cancel, so that background tasks that run until runCtx ends can finish.
    d->background->Wait();
  }
  // The default pid names no zellij pane, as TheAgentProcessNamesThePane checks, so the recorded
  // "main" and "3" are what slashPane uses.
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
  // The default id is the one most tests give to Session. The request id is fixed so that a test
  // can check it comes back.
  harness::SlashCommandResult Run(const std::string& text, const std::string& id = "abcdef0123") {
    protocol::SlashCommand cmd;
    cmd.session_id = id;
    cmd.text = text;
    cmd.request_id = "q1";
    return d->runSlashCommand(base::Context::Background().WithTimeout(std::chrono::seconds(30)), cmd);
  }

  std::shared_ptr<claudePane> pane;
};

TEST_F(SlashCommandTest, ABareCommandTheAgentOffersRuns) {
  Session("abcdef0123", "ledger");
  // The blanks around the command must not reach the pane: the typed text below is "/compact"
  // alone.
  auto r = Run("  /compact ");
  EXPECT_TRUE(r.status.ok) << r.status.error;
  EXPECT_EQ(r.status.command, "/compact");
  EXPECT_EQ(r.status.request_id, "q1");
  EXPECT_EQ(r.status.session_id, "abcdef0123");
  EXPECT_FALSE(r.follow_up);
  // The whole list is compared, so a stray Backspace or a second Enter would fail the test.
  EXPECT_EQ(pane->calls(), (std::vector<std::string>{"type 3 /compact", "keys 3 Enter"}));
  EXPECT_THAT(logged(), HasSubstr("slash command: \"/compact\" entered in main pane 3 for ledger (abcdef01) after "));
  // The lock was given back: a second command runs.
  EXPECT_TRUE(Run("/clear").status.ok);
}

// A command that waited its whole time for another typist says so and
// types nothing, even once the panes are free again.
TEST_F(SlashCommandTest, AWaitForTheTypingTurnEndsWithTheRequest) {
  Session("abcdef0123", "ledger");
  // The test takes the turn itself and another thread gives it back, which a semaphore allows and
  // a mutex would not.
  d->slashMu.acquire();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    d->slashMu.release();
  });
  // Built by hand because Run's 30 seconds would outlast the one second the turn is held; with 200
  // ms the context ends first.
  protocol::SlashCommand cmd;
  cmd.session_id = "abcdef0123";
  cmd.text = "/compact";
  auto r = d->runSlashCommand(base::Context::Background().WithTimeout(std::chrono::milliseconds(200)), cmd);
  // Joined before the last Run, so the turn is free again by then and only a leak in the refused
  // command could block it.
  other.join();
  EXPECT_FALSE(r.status.ok);
  EXPECT_EQ(r.status.error, "Another command was being typed into a terminal all this time, so nothing was typed "
                            "into ledger; try again in a moment");
  EXPECT_TRUE(pane->calls().empty());
  EXPECT_TRUE(Run("/compact").status.ok) << "the turn was not kept";
}

TEST_F(SlashCommandTest, RefusalsAndTakeBacks) {
  Session("abcdef0123", "ledger");
  struct Case {
    std::string text;
    // Prepares the fake for the case; null leaves it behaving like an ordinary prompt.
    std::function<void(claudePane&)> set;
    std::string error;
    std::vector<std::string> calls;
  };
  // The calls show how far each command got. An empty list means nothing was typed, and the number
  // of Backspaces is the typed text's length: five for "/nope", three for "/co", and eight for
  // "/compact" even with "hello " before it.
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
    // A new pane for each case, since the box, the Enter mark and the calls would carry over. The
    // daemon stays, so each refusal also has to give the typing turn back for the next case.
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
  // A box with a draft in it, shown from the first read on, so the command must stop before Type.
  pane->override = "\u2500\u2500\u2500\u2500\u2500\u2500\n\u276F draft\n\u2500\u2500\u2500\u2500\u2500\u2500\n";
  d->mux = pane;
  EXPECT_EQ(Run("/compact").status.error,
            "There is already text at ledger's prompt, so nothing was typed: \"draft\"");
  EXPECT_TRUE(pane->calls().empty());
}

TEST_F(SlashCommandTest, PaneRefusals) {
  // With no identity name the refusal falls back on the project, "books". The record has no
  // process, no pane and no last-seen time.
  d->reg->Update("gone0000", [](registry::Session& s) { s.Project = "books"; });
  Session("nopane00", "Quill");
  // The multiplexer session stays and only the pane goes: having one of the two is not enough to
  // type.
  d->reg->Update("nopane00", [](registry::Session& s) { s.MuxPane.clear(); });
  Session("remote00", "Far");
  // This record still has a pane, so its refusal shows that the host is checked first.
  d->reg->Update("remote00", [](registry::Session& s) { s.Host = "mini"; });
  Session("old00000", "Old");
  // Asking for the old id is answered in Quill's name, because the continuation is followed before
  // anything else.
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
    // Asked directly and through a whole command, since runSlashCommand must pass the sentence on
    // unchanged.
    EXPECT_EQ(d->slashPane(c.id).refusal, c.refusal) << c.id;
    EXPECT_EQ(Run("/compact", c.id).status.error, c.refusal) << c.id;
  }
  // The session has no pane either, but a missing multiplexer is refused earlier and so gives the
  // sentence.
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
  // The pane id is set twice, and the later value, 9, is the one expected to count.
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
  // The record says pane 3 while the child's environment says 9, so slashPane has to choose
  // between them.
  Session("abcdef0123", "ledger", child->Pid());
  auto t = d->slashPane("abcdef0123");
  EXPECT_EQ(t.refusal, "");
  EXPECT_EQ(t.pane, "9");
  // The correction must reach the registry as well as the returned target.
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
  // The follow-up object still exists here, so the turn was given back by its explicit release and
  // not by the destructor.
  ASSERT_TRUE(d->slashMu.try_acquire());
  d->slashMu.release();
  EXPECT_EQ(pane->calls(), (std::vector<std::string>{"type 3 /cost", "keys 3 Enter", "keys 3 Esc"}));
  auto posted = d->panels->of("abcdef0123");
  // One entry for the command as the user typed it and one for the panel's text, tied together by
  // the same id.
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
  // Drops the last copy of the shared slashHold, whose destructor then releases the turn.
  dropped.follow_up = nullptr;
  ASSERT_TRUE(d->slashMu.try_acquire());
  d->slashMu.release();
}

// A panel screen: history above the border, the rows under it.
std::string panelScreen(const std::vector<std::string>& rows) {
  return "history\n\u2594\u2594\u2594\u2594\n" + base::Join(rows, "\n") + "\n";
}

// A prompt box with nothing in it and no panel border, used for a screen where no panel is open.
const std::string kEmptyPrompt = "\u2500\u2500\u2500\u2500\n\u276F \n\u2500\u2500\u2500\u2500\n";

class PanelReadTest : public SlashCommandTest {
 protected:
  // Calls readPanel directly, with no typing and no typing turn. The requested id differs from the
  // session's own on purpose, so a test can see which one the entries are kept under.
  void Read(const std::string& user = "/cost") {
    Session("abcdef0123", "ledger");
    panelRequest req{pane.get(), "req0000000", "main", *d->reg->Get("abcdef0123"), "3", user, "/cost",
                     base::Time::Now()};
    d->readPanel(base::Context::Background().WithTimeout(std::chrono::seconds(45)), req);
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    // An entry that is an error gets "!" after its kind, so one string shows kind, error and text.
    for (const auto& e : d->panels->of("abcdef0123")) out.push_back(e.kind + (e.is_error ? "!" : "") + " " + e.body);
    return out;
  }
};

TEST_F(PanelReadTest, ScrollsMergesAndCloses) {
  // Three views of a long panel: a fixed header row, then rows 1-4, 2-7
  // (three shared with what was collected) and 7-8.
  const std::vector<std::vector<std::string>> views = {
      {"  Usage", "  row 1", "  row 2", "  row 3", "  row 4        \u2193"},
      {"  Usage", "  row 2", "  row 3", "  row 4", "  row 5", "  row 6", "  row 7  \u2193"},
      {"  Usage", "  row 7", "  row 8", "  Esc to cancel"},
  };
  // One scroll is ten Down keys in a single Keys call, so counting this string counts the scrolls.
  const std::string down = "keys 3 Down Down Down Down Down Down Down Down Down Down";
  // The screen follows from the calls made and not from the number of reads, so extra reads
  // between scrolls change nothing.
  pane->script = [&](int, const std::vector<std::string>& calls) {
    if (std::count(calls.begin(), calls.end(), "keys 3 Esc") > 0) return kEmptyPrompt;
    const auto downs = static_cast<std::size_t>(std::count(calls.begin(), calls.end(), down));
    // Held at the last view, so scrolling past the end would show the same rows again.
    return panelScreen(views[std::min(downs, views.size() - 1)]);
  };
  Read();
  // The header and the eight rows appear once each, nine lines in all, without the arrows or the
  // Esc hint.
  EXPECT_EQ(bodies(), (std::vector<std::string>{"user_text /cost",
                                                "command_output Usage\nrow 1\nrow 2\nrow 3\nrow 4\nrow 5\nrow 6\n"
                                                "row 7\nrow 8"}));
  // The first two views end in a down arrow and the third does not, hence two scrolls and then
  // Esc.
  EXPECT_EQ(pane->calls(), (std::vector<std::string>{down, down, "keys 3 Esc"}));
  EXPECT_THAT(logged(), HasSubstr("(9 lines, 2 scrolls) and closed it"));
  // The store keeps the session's own id, not the one the request named.
  EXPECT_TRUE(d->panels->of("req0000000").empty());
}

TEST_F(PanelReadTest, EndsWithoutAPanel) {
  struct Case {
    std::string screen;
    std::vector<std::string> posted;
  };
  // The screens are a prompt alone, a prompt with a border above it, and neither. Only the first
  // is silent; the other two post an error under the command.
  const std::vector<Case> cases = {
      {kEmptyPrompt, {}},  // the prompt stays and no border shows: nothing is posted
      {"\u2594\u2594\u2594 old\n" + kEmptyPrompt,
       {"user_text /cost", "command_output! /cost left something on ledger's screen that I don't recognise as a "
                           "panel, so I pressed nothing. Check the terminal."}},
      {"just text\n",
       {"user_text /cost", "command_output! /cost opened something on ledger's screen that I don't recognise as a "
                           "panel, so I left it alone and pressed nothing. It may still be open in the terminal."}},
  };
  for (const auto& c : cases) {
    // A new feed for each case, because the entries are looked up by the same session id each
    // time.
    d->panels = openPanelFeed("", d->logf);
    pane = std::make_shared<claudePane>();
    d->mux = pane;
    pane->script = [&c](int, const std::vector<std::string>&) { return c.screen; };
    Read();
    EXPECT_EQ(bodies(), c.posted) << c.screen;
    EXPECT_TRUE(pane->calls().empty());
  }
  EXPECT_THAT(logged(), HasSubstr("slash command: /cost showed no panel in main pane 3 (prompt \"\"), so nothing was "
                                  "pressed"));
}

TEST_F(PanelReadTest, APanelThatKeepsChangingIsLeftOpen) {
  // The read number is part of the text, so no two reads show the same screen and the panel never
  // settles.
  pane->script = [](int n, const std::vector<std::string>&) {
    return panelScreen({"  Total cost: $" + std::to_string(n)});
  };
  Read();
  EXPECT_EQ(bodies(), (std::vector<std::string>{"user_text /cost",
                                                "command_output! /cost's panel was still changing after 15s, so I "
                                                "left it open in the terminal and pressed nothing."}));
  EXPECT_TRUE(pane->calls().empty());
}

TEST_F(PanelReadTest, AScreenLostAfterScrollingKeepsWhatWasRead) {
  pane->script = [](int, const std::vector<std::string>& calls) {
    if (!calls.empty()) return kReadFails;  // from the first scroll on
    // The down arrow makes the reader scroll, and that first scroll is what turns later reads into
    // failures.
    return panelScreen({"  a", "  b  \u2193"});
  };
  // With no user text no user_text entry is expected, only the output and the error.
  Read("");
  // The rows read before the failure are posted as ordinary output, and the error comes as an
  // entry of its own.
  EXPECT_EQ(bodies(), (std::vector<std::string>{
                          "command_output a\nb",
                          "command_output! I read /cost's panel but then could not read ledger's screen, so I left "
                          "the panel open"}));
}

TEST_F(SlashCommandTest, CommandListsSayWhyNoCommandCanBeTyped) {
  Session("abcdef0123", "ledger");
  Session("remote00", "Far");
  d->reg->Update("remote00", [](registry::Session& s) {
    s.Host = "mini";
    s.Harness = "codex";
  });
  auto unknown = d->sessionCommands("x");
  EXPECT_EQ(unknown.type, "commands");
  EXPECT_EQ(unknown.session_id, "x");
  EXPECT_EQ(unknown.unavailable, "Pellora doesn't know that session");
  // The list is filled even when no command can be typed; `unavailable` carries the reason next to
  // it.
  EXPECT_FALSE(unknown.commands.empty());

  auto local = d->sessionCommands("abcdef0123");
  EXPECT_EQ(local.unavailable, "");
  auto cost = std::find_if(local.commands.begin(), local.commands.end(), [](const auto& c) { return c.name == "/cost"; });
  // An assertion that stops the test, because the iterator is dereferenced on the next line.
  ASSERT_NE(cost, local.commands.end());
  EXPECT_TRUE(cost->panel);

  auto remote = d->sessionCommands("remote00");
  EXPECT_EQ(remote.unavailable, "Far is on mini, and commands can only be typed into sessions on this machine");
  EXPECT_THAT(logged(), HasSubstr("slash command: listed " + std::to_string(remote.commands.size()) +
                                  " commands for remote00, which cannot take one: Far is on mini"));
}

// A command list is answered on the app's reader, before its message is
// done, so that a flood of asks starts no task for each.
TEST_F(SlashCommandTest, ACommandListIsQueuedBeforeItsAskIsDone) {
  Session("abcdef0123", "ledger");
  // Made without a connection, so the answers stay in its send queue for the test to take out.
  auto app = std::make_shared<hubClient>(nullptr);
  app->device = "dev1";
  d->hub->add(app);
  for (int i = 0; i < 50; ++i) {
    d->handleClientMessage(app, R"({"type":"commands_request","session_id":"abcdef0123"})");
    // Does not wait: an answer queued by a task after handleClientMessage returned could be missed
    // here and fail the test.
    auto f = app->send.TryReceive();
    ASSERT_TRUE(f) << "ask " << i << " was not answered yet";
    const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json);
    ASSERT_TRUE(v);
    EXPECT_EQ((**v).value("type", ""), "commands");
    EXPECT_EQ((**v).value("session_id", ""), "abcdef0123");
  }
}

TEST_F(SlashCommandTest, PaneTitlesOncePerName) {
  Session("abcdef0123", "ledger");
  Session("bbbbbbbb01", "older");
  // Both sessions record pane 3; this one was seen a minute earlier, so the pane gets the other's
  // name.
  d->reg->Update("bbbbbbbb01", [](registry::Session& s) { s.LastSeen = base::Time::Now().Add(-base::seconds(60)); });
  Session("cccccccc01", "nested");
  // A nested session in a pane of its own: no title call for pane 5 is expected.
  d->reg->Update("cccccccc01", [](registry::Session& s) {
    s.Nested = true;
    s.MuxPane = "5";
  });
  d->titlePanes();
  d->titlePanes();  // nothing changed: no call
  EXPECT_EQ(pane->calls(), (std::vector<std::string>{"title 3 ledger"}));
  EXPECT_THAT(logged(), HasSubstr("pane titles: main pane 3 is now \"ledger\" (abcdef01)"));
  // Only the changed name leads to another call, which makes two in all after three passes.
  d->reg->Update("abcdef0123", [](registry::Session& s) { s.Identity.name = "books"; });
  d->titlePanes();
  EXPECT_EQ(pane->calls(), (std::vector<std::string>{"title 3 ledger", "title 3 books"}));
}

TEST_F(SlashCommandTest, RequestsDuringAPassMakeOneMore) {
  Session("abcdef0123", "ledger");
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  bool go = false;
  // Each pass reads the live sessions first: hold the first one there.
  d->isLiveProcess = [&](std::int64_t) {
    std::unique_lock lock(mu);
    ++passes;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return true;
  };
  d->syncPaneTitles();
  {
    std::unique_lock lock(mu);
    // Makes sure the first pass is under way; requests made before that would not test what
    // happens during one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes >= 1; }));
  }
  // Three requests during the held pass must add up to a single further pass.
  d->syncPaneTitles();
  d->syncPaneTitles();
  d->syncPaneTitles();
  {
    std::lock_guard lock(mu);
    // Stays true, so the second pass goes straight through the wait.
    go = true;
  }
  cv.notify_all();
  d->background->Wait();
  std::lock_guard lock(mu);
  // The held pass and one more for the three requests; a pass for each request would give 4.
  EXPECT_EQ(passes, 2);
}

}  // namespace
}  // namespace pellora::daemon
