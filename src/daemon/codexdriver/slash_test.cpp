// Codex slash commands: the app-server road and skills against a scripted
// app-server, the typed road against a pane that behaves like Codex's
// terminal interface, and the command list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "codex/appserver/appserver.h"
#include "codex/appserver/appserver_testing.h"
#include "daemon/agentlink/link_testing.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "daemon/panes/panelfeed.h"
#include "harness/harness.h"
#include "json/marshal.h"
#include "mux/mux.h"

namespace pellora::daemon {
namespace {

namespace cxs = appserver::appservertest;
using ::testing::HasSubstr;

// Drives the daemon's Codex slash-command handling end to end, with both far ends faked in memory
// or on a local socket. Most tests send a command through Run, then check the status, the
// keystrokes the fake pane recorded, the log and the panel entries. A session starts with only a
// pane, so commands are typed; after serve() it also counts as shared with a scripted app-server,
// and the same commands go there instead. A typed command that succeeds hands back a follow-up
// which keeps the daemon's slash lock until it has run or been destroyed, so a test must let go of
// one before it sends the next command.
constexpr const char* kSlashThread = "019b2f4e-3333-7000-8000-00000000cafe";
constexpr const char* kCodexFooter = "  stub-model default \u00b7 /home/ana/web";

// Polls every 20 ms for about 20 s (1000 rounds), then asks one last time, so a condition that
// turns true during the final sleep still counts.
bool soon(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A pane that behaves like Codex's terminal: typed text shows after "›",
// the placeholder is faint, the commands it knows are offered under the
// composer, Enter runs one (its output joins the history, "/view" opens a
// numbered list, an unknown one is refused with the text left in place, a
// "$" skill starts a turn), Esc closes the list, End and Backspace edit.
class codexPaneFake final : public mux::Multiplexer, public mux::Typist, public mux::Scrollback {
 public:
  // Order matters here: the suggestions are drawn in this order, so "/sta" is offered "/status"
  // first and "/statusline" second. "/view" is left out on purpose of the fake's design, since
  // enter() handles it by itself and no suggestion row appears for it.
  std::vector<std::string> known = {"/status", "/statusline", "/compact"};
  // The state is mutable because the multiplexer interfaces are const, while typing and pressing
  // keys have to change what the next reading shows.
  mutable std::vector<std::string> history = {"\u2022 Ran ls", ""};
  // With "hi " here, typing "/status" leaves "hi /status" in the composer, as if something had
  // already been there.
  std::string prefix;            // text that shows before the typed text
  bool keepTyped = false;        // Enter leaves the text in place, printing nothing
  bool failAfterEnter = false;   // every screen read after Enter fails
  bool viewSticks = false;       // Esc does not close the list

  // Returns a copy taken under the lock, so a test can compare it while the daemon still holds the
  // pane.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<bool> Ensure(const base::Context&) const override { return false; }
  base::Status Keys(const base::Context&, const std::string&, const std::string& pane,
                    const std::vector<std::string>& keys) const override {
    std::lock_guard lock(mu_);
    // One call is one entry, however many keys it carries: End and five Backspaces read "keys 3
    // End Backspace Backspace ...". The tests can therefore tell a single take-back from several
    // separate presses.
    calls_.push_back("keys " + pane + " " + base::Join(keys, " "));
    for (const auto& k : keys) {
      // On an empty composer Backspace does nothing, so the one extra press of a take-back does no
      // harm. End has no branch of its own: this composer's cursor is always at the end.
      if (k == "Backspace" && !input_.empty()) {
        // Removes a whole code point rather than a byte, to match a caller that counts its
        // Backspaces in code points.
        input_.resize(input_.size() - base::DecodeLastRune(input_).size);
      } else if (k == "Esc") {
        if (!viewSticks) view_ = false;
      } else if (k == "Enter") {
        // Set before enter() runs, so failAfterEnter takes effect whatever Enter then does with
        // the text.
        entered_ = true;
        enter();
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
  base::Status Title(const base::Context&, const std::string&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Result<bool> HasPane(const base::Context&, const std::string&, const std::string&) const override {
    return true;
  }
  // The styled reading draws the placeholder in faint type, which is how a reader can tell an
  // empty composer from typed text.
  base::Result<std::string> StyledScreen(const base::Context&, const std::string&, const std::string&) const override {
    return render(true);
  }
  // The plain reading carries no styling, so render() leaves an empty composer blank there instead
  // of drawing a placeholder that would look typed.
  base::Result<std::string> FullScreen(const base::Context&, const std::string&, const std::string&) const override {
    return render(false);
  }
  base::Status Type(const base::Context&, const std::string&, const std::string& pane,
                    const std::string& text) const override {
    std::lock_guard lock(mu_);
    calls_.push_back("type " + pane + " " + text);
    // Appends, as a terminal would; an empty text with a prefix set still puts the prefix in the
    // composer.
    input_ += prefix + text;
    return {};
  }

 private:
  // Runs what is in the composer. Callers hold mu_ already, and it is not recursive, so this must
  // not lock it again.
  void enter() const {
    if (keepTyped) return;
    const std::string typed = base::TrimSpace(input_);
    // A skill echoes its own row and sets the pane working, which stays so for the life of the
    // fake.
    if (base::HasPrefix(typed, "$")) {
      history.push_back("\u203a " + typed);
      working_ = true;
    } else if (typed == "/view") {
      // The list hides the composer, but the text is still cleared below, so Esc brings back an
      // empty prompt.
      view_ = true;
    } else if (std::find(known.begin(), known.end(), typed) != known.end()) {
      // The first row echoes the command and the blank ones frame the output; a read-back has to
      // strip both, and the indentation too.
      history.insert(history.end(), {typed, "", "    Model:  stub-model", "    Session: " + std::string(kSlashThread),
                                     ""});
    } else {
      // The refusal joins the history while the text stays at the prompt, so a caller sees an
      // error row and has something to take back.
      history.push_back("\u2022 Unrecognized command '" + typed + "'. Type \"/\" for a list of supported commands.");
      return;  // Codex keeps the text at the prompt
    }
    input_.clear();
  }
  // Draws the screen from top to bottom as history, working row, composer, suggestions and footer.
  // Both the styled and the full reading come through here, so they differ only in how an empty
  // composer looks.
  base::Result<std::string> render(bool styled) const {
    std::lock_guard lock(mu_);
    if (failAfterEnter && entered_) return base::Fail("dump-screen: no such pane");
    std::string screen = base::Join(history, "\n") + "\n";
    // An open list takes the place of the composer and the footer. Its selected row also starts
    // with "›", so that sign alone does not prove that the prompt is there.
    if (view_) {
      return screen + "  Select Model\n\n\u203a 1. stub-model  the one\n  2. other  another\n\n"
                      "  Press enter to confirm or esc to go back\n";
    }
    if (working_) screen += "\u2022 Working (1s \u2022 esc to interrupt)\n\n";
    const std::string placeholder = styled ? "\x1b[2mAsk Codex to do anything\x1b[0m" : "Ask Codex to do anything";
    screen += "\u203a " + (input_.empty() ? (styled ? placeholder : std::string()) : input_) + "\n";
    // Suggestions show only while the text is a bare command: the first blank closes them, as in
    // "/compact now". For "/foo" no row matches and the footer follows directly.
    if (base::HasPrefix(input_, "/") && input_.find(' ') == std::string::npos) {
      for (const auto& k : known) {
        if (base::HasPrefix(k, input_)) screen += "  " + k + "  does " + k.substr(1) + "\n";
      }
    } else {
      screen += "\n";
    }
    return screen + kCodexFooter + "\n";
  }

  // Guards the private state below. The public switches are set by a test before the daemon uses
  // the pane.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable std::string input_;
  mutable bool view_ = false;
  mutable bool working_ = false;
  mutable bool entered_ = false;
};

class CodexSlash : public linktest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // A cancellable context of its own, so that TearDown can stop the daemon's background work and
    // wait for it.
    d->runCtx = base::Context::Background().WithCancel();
    pane = std::make_shared<codexPaneFake>();
    // The test and the daemon share one fake; a test that swaps the pane has to set both pointers.
    d->mux = pane;
    d->muxOff.clear();
    // The session has a pane but no app-server mark, which sends its commands down the typed road
    // until serve() changes that. Pane "3" of "main" is what the expected calls and log lines
    // name.
    d->reg->Update(kSlashThread, [](registry::Session& s) {
      s.Harness = "codex";
      s.Identity.name = "Ana";
      s.Cwd = "/home/ana/web";
      s.Project = "web";
      s.MuxSession = "main";
      s.MuxPane = "3";
      s.ClaudePID = 999999999;
      s.LastSeen = base::Time::Now();
    });
  }
  void TearDown() override {
    // The client's thread goes first: it uses the daemon's client and reports events to the
    // daemon, and destroying a joinable std::thread would end the process.
    if (runner.joinable()) {
      clientCtx.Cancel();
      runner.join();
    }
    if (stub) stub->stop();
    if (d) {
      d->runCtx.Cancel();
      d->background->Wait();
    }
  }
  // A scripted app-server that holds the session's thread, idle or active.
  void serve(const std::string& status = "idle") {
    stub = std::make_unique<cxs::stubServer>(home.path);
    stub->start();
    appserver::ClientOptions options;
    options.SocketPath = appserver::SocketPathOf(home.path);
    options.Observer_ = [this](const appserver::Event& ev) { d->onCodexEvent(ev); };
    // Short retry delays, so that a first connection attempt that fails costs the test only
    // milliseconds.
    options.MinBackoff = base::milliseconds(20);
    options.MaxBackoff = base::milliseconds(100);
    d->codex = std::make_unique<appserver::Service>();
    d->codex->Client_ = std::make_unique<appserver::Client>(options);
    clientCtx = base::Context::Background().WithCancel();
    runner = std::thread([this] { (void)d->codex->Client_->Run(clientCtx); });
    ASSERT_TRUE(soon([&] { return d->codex->Client_->Connected(); }));
    // This mark is what moves the session's commands from the pane to the app-server.
    d->reg->Update(kSlashThread, [](registry::Session& s) { s.AppServer = "shared"; });
    stub->pushJSON(json::Value{{"method", "thread/status/changed"},
                               {"params", {{"threadId", kSlashThread}, {"status", {{"type", status}}}}}});
    // The push travels through the client's own thread, so the test waits until the client's
    // record of the thread shows it.
    ASSERT_TRUE(soon([&] {
      auto t = d->codex->Client_->ThreadOf(kSlashThread);
      return t && t->Status.Type == status;
    }));
    // Each row stands for one rule: a description with loose blanks and a line break, a skill
    // switched off, one named like a built-in command, a name with a blank in it, and one that
    // comes from a plugin and has no scope.
    stub->on("skills/list", [](const json::Value&) {
      json::Value skills = json::Value::array(
          {{{"name", "imagegen"}, {"path", "/skills/imagegen/SKILL.md"}, {"description", "Make  \n pictures"},
            {"scope", "system"}, {"enabled", true}},
           {{"name", "off"}, {"path", "/skills/off/SKILL.md"}, {"scope", "user"}, {"enabled", false}},
           {{"name", "compact"}, {"path", "/skills/compact/SKILL.md"}, {"scope", "user"}, {"enabled", true}},
           {{"name", "bad name"}, {"path", "/skills/bad/SKILL.md"}, {"scope", "user"}, {"enabled", true}},
           {{"name", "lint"}, {"path", "/p/lint/SKILL.md"}, {"pluginId", "tools@market"}, {"enabled", true}}});
      return cxs::answer{{{"data", json::Value::array({{{"cwd", "/home/ana/web"}, {"skills", skills}}})}}, {}};
    });
  }
  // Sends the text as the app would, by way of the session's driver. The follow-up is handed back
  // without being run; if the caller drops the result, the follow-up goes with it and the lock is
  // free again.
  harness::SlashCommandResult Run(const std::string& text) {
    protocol::SlashCommand cmd;
    cmd.session_id = kSlashThread;
    cmd.text = text;
    cmd.request_id = "q7";
    return d->driverFor(kSlashThread).RunSlashCommand(base::Context::Background().WithTimeout(std::chrono::seconds(30)),
                                                      cmd);
  }
  // The panel store may not exist before something is posted, and that counts as no entries.
  std::vector<protocol::FeedEntry> panel() { return d->panels ? d->panels->of(kSlashThread) : std::vector<protocol::FeedEntry>{}; }

  std::shared_ptr<codexPaneFake> pane;
  cxs::tempHome home;
  std::unique_ptr<cxs::stubServer> stub;
  base::Context clientCtx = base::Context::Background();
  std::thread runner;
};

TEST_F(CodexSlash, ATypedCommandIsReadBackAsAPanelAndHoldsTheLockUntilThen) {
  // The blanks around the command are dropped before typing, so the recorded call and the reported
  // command both read "/status".
  auto r = Run(" /status ");
  ASSERT_TRUE(r.status.ok) << r.status.error;
  EXPECT_EQ(r.status.command, "/status");
  EXPECT_EQ(r.status.request_id, "q7");
  EXPECT_EQ(pane->calls(), (std::vector<std::string>{"type 3 /status", "keys 3 Enter"}));
  EXPECT_TRUE(Logged("slash command: \"/status\" entered in main pane 3 for Ana (019b2f4e) after "));
  EXPECT_TRUE(Logged(", with 1 Enter"));
  ASSERT_TRUE(r.follow_up);
  // No other command starts before the follow-up has read the result.
  EXPECT_FALSE(d->slashMu.try_acquire());
  r.follow_up(base::Context::Background().WithTimeout(std::chrono::seconds(45)));
  // Taking the lock is the proof that it is free; it has to be given back or the next Run would
  // find it held.
  ASSERT_TRUE(d->slashMu.try_acquire());
  d->slashMu.release();
  auto entries = panel();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "user_text");
  EXPECT_EQ(entries[0].body, "/status");
  EXPECT_EQ(entries[1].kind, "command_output");
  // Only the output is posted: the echoed command row, the blank rows and the common indentation
  // are gone, which leaves the two lines the log counts.
  EXPECT_EQ(entries[1].body, "Model:  stub-model\nSession: " + std::string(kSlashThread));
  EXPECT_FALSE(entries[1].is_error);
  EXPECT_TRUE(Logged("slash command: read back 2 lines /status printed in main pane 3 for 019b2f4e, after "));

  // A follow-up that never runs gives the lock back when it goes.
  r = Run("/status");
  ASSERT_TRUE(r.follow_up);
  // Destroying the result destroys the follow-up's captured hold, and that is what frees the lock
  // here.
  r = {};
  EXPECT_TRUE(d->slashMu.try_acquire());
  d->slashMu.release();
}

TEST_F(CodexSlash, TypedRoadRefusalsAndTakeBacks) {
  // One row gives the text sent, an optional change to the fake, the exact error ("" for success)
  // and every call the pane may receive. Empty calls mean the refusal came before anything was
  // typed.
  struct Case {
    std::string text;
    std::function<void(codexPaneFake&)> set;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"hello", nullptr, "A slash command starts with /", {}},
      {"/sta", nullptr,
       "Codex doesn't have /sta, and Enter would have run /status instead, so I took it back off the prompt",
       {"type 3 /sta", "keys 3 End Backspace Backspace Backspace Backspace Backspace"}},
      {"/foo", nullptr, "Codex doesn't know /foo, so I took it back off the prompt",
       {"type 3 /foo", "keys 3 Enter", "keys 3 End Backspace Backspace Backspace Backspace Backspace"}},
      {"/model", nullptr,
       "/model opens a picker in Codex's terminal, which only someone at the terminal can use, so I didn't send it",
       {}},
      {"/review", nullptr,
       "/review on its own opens a picker in Codex's terminal, which only someone at the terminal can use, so I didn't "
       "send it. With [instructions] after it, it runs from here",
       {}},
      {"/rename", nullptr, "/rename needs the new name after it, such as /rename tidy up the parser", {}},
      {"/compact now", nullptr, "Codex ignores anything after /compact, so I didn't send it. Send /compact on its own",
       {}},
      {"/status", [](codexPaneFake& p) { p.prefix = "hi "; },
       "The prompt showed \"hi /status\" rather than the command, so I took it back off the prompt",
       {"type 3 /status", "keys 3 End Backspace Backspace Backspace Backspace Backspace Backspace Backspace Backspace"}},
      {"/status", [](codexPaneFake& p) { p.keepTyped = true; },
       "/status stayed at Ana's prompt after Enter was pressed twice, so I took it back off the prompt",
       {"type 3 /status", "keys 3 Enter", "keys 3 Enter",
        "keys 3 End Backspace Backspace Backspace Backspace Backspace Backspace Backspace Backspace"}},
      {"/status", [](codexPaneFake& p) { p.failAfterEnter = true; },
       "I pressed Enter on /status at Ana's prompt, but I could not read the screen to see it run",
       {"type 3 /status", "keys 3 Enter"}},
      {"$imagegen", nullptr, "", {"type 3 $imagegen ", "keys 3 Enter"}},
  };
  for (const auto& c : cases) {
    // A fresh pane for each row, so that text, history and recorded calls do not leak into the
    // next one.
    pane = std::make_shared<codexPaneFake>();
    d->mux = pane;
    if (c.set) c.set(*pane);
    // The result lives for one round only. For "$imagegen", which succeeds, its end drops the
    // unrun follow-up and so frees the lock.
    auto r = Run(c.text);
    EXPECT_EQ(r.status.error, c.error) << c.text;
    EXPECT_EQ(r.status.ok, c.error.empty()) << c.text;
    EXPECT_EQ(pane->calls(), c.calls) << c.text;
  }
  EXPECT_TRUE(Logged("slash command: \"/foo\" for 019b2f4e refused after "));
  EXPECT_TRUE(Logged("slash command: \"/status\" is still at main pane 3's prompt after Enter, with nothing printed; "
                     "pressing it again"));
  // The lock is free again after every refusal.
  EXPECT_TRUE(d->slashMu.try_acquire());
  d->slashMu.release();
}

TEST_F(CodexSlash, AViewIsReadClosedWithEscapeAndTold) {
  auto r = Run("/view");
  // The composer giving way to the list counts as the command having run; that it was a menu is
  // told by the follow-up, not by this status.
  ASSERT_TRUE(r.status.ok) << r.status.error;
  ASSERT_TRUE(r.follow_up);
  r.follow_up(base::Context::Background().WithTimeout(std::chrono::seconds(45)));
  EXPECT_EQ(pane->calls().back(), "keys 3 Esc");
  auto entries = panel();
  ASSERT_EQ(entries.size(), 2u);
  // Marked as an error because the command did not finish its work, although the status said ok.
  // Unlike ordinary output, the menu keeps its indentation.
  EXPECT_TRUE(entries[1].is_error);
  EXPECT_EQ(entries[1].body,
            "/view opened a menu in Ana's terminal, which needs someone there, so I closed it.\n\n  Select Model\n\n"
            "\u203a 1. stub-model  the one\n  2. other  another\n\n  Press enter to confirm or esc to go back");
  EXPECT_TRUE(Logged("slash command: /view opened a menu in main pane 3 for 019b2f4e; read it and closed it with "
                     "Escape (prompt back true)"));

  // Text already at the prompt: nothing typed.
  pane = std::make_shared<codexPaneFake>();
  d->mux = pane;
  // Typing an empty text with this prefix leaves "draft " in the composer. That is the test's own
  // call, and the count of 1 below shows that Run added none.
  pane->prefix = "draft ";
  (void)pane->Type(base::Context::Background(), "main", "3", "");
  EXPECT_EQ(Run("/status").status.error, "There is already text at Ana's prompt, so nothing was typed: \"draft\"");
  EXPECT_EQ(pane->calls().size(), 1u);

  // A view open in the terminal: nothing typed either.
  pane = std::make_shared<codexPaneFake>();
  d->mux = pane;
  (void)pane->Type(base::Context::Background(), "main", "3", "/view");
  (void)pane->Keys(base::Context::Background(), "main", "3", {"Enter"});
  // The two calls counted below are the test's own Type and Enter.
  EXPECT_EQ(Run("/status").status.error,
            "Ana is not at Codex's prompt (a menu or question may be open in the terminal), so nothing was typed");
  EXPECT_EQ(pane->calls().size(), 2u);
}

TEST_F(CodexSlash, ASkillWithoutTheAppServerStartsATurnAndPostsNothing) {
  auto r = Run("$imagegen make a logo");
  ASSERT_TRUE(r.status.ok) << r.status.error;
  // The typed road reports the "$" form as it was sent; the app-server road reports the same skill
  // in its "/" form.
  EXPECT_EQ(r.status.command, "$imagegen make a logo");
  EXPECT_EQ(pane->calls()[0], "type 3 $imagegen make a logo ");
  r.follow_up(base::Context::Background().WithTimeout(std::chrono::seconds(45)));
  // The pane was idle before Enter and is working afterwards, which the follow-up takes as a
  // started turn. It posts nothing, since a panel entry would show the turn twice.
  EXPECT_TRUE(Logged("slash command: /imagegen started a turn in Ana; what it does arrives from the rollout"));
  EXPECT_TRUE(panel().empty());
}

TEST_F(CodexSlash, ServerCommandsAndSkillsGoToTheAppServer) {
  serve();
  // An answer holds a result and an error; the handlers that succeed leave the second empty, and
  // the compact one fills only the second.
  stub->on("thread/name/set", [](const json::Value&) { return cxs::answer{json::Value::object(), {}}; });
  stub->on("review/start", [](const json::Value&) { return cxs::answer{{{"turn", {{"id", "turn-rev"}}}}, {}}; });
  stub->on("turn/start", [](const json::Value&) { return cxs::answer{{{"turn", {{"id", "turn-sk"}}}}, {}}; });
  stub->on("thread/compact/start", [](const json::Value&) {
    return cxs::answer{{}, json::Value{{"code", -32600}, {"message", "nothing to compact"}}};
  });

  auto r = Run("/rename tidy");
  EXPECT_TRUE(r.status.ok) << r.status.error;
  // The server's reply already settles the command, so there is no screen to read back and no
  // follow-up.
  EXPECT_FALSE(r.follow_up);
  EXPECT_EQ(stub->waitRequest("thread/name/set")["name"], "tidy");
  EXPECT_TRUE(Logged("slash command: /rename for Ana (019b2f4e) through the app-server after "));
  EXPECT_TRUE(Logged(": named \"tidy\""));

  // Typed into a pane, a bare "/review" is refused because it opens a picker. Here it starts a
  // review of the uncommitted changes.
  r = Run("/review");
  EXPECT_TRUE(r.status.ok) << r.status.error;
  EXPECT_EQ(r.status.command, "/review");
  EXPECT_TRUE(Logged(": review turn turn-rev, of the uncommitted changes"));

  r = Run("/compact");
  // The server's refusal reaches the user, and the command is not typed into the pane as a second
  // try.
  EXPECT_THAT(r.status.error, HasSubstr("Codex's app-server refused /compact: "));
  EXPECT_THAT(r.status.error, HasSubstr("nothing to compact"));

  r = Run("$imagegen make a logo");
  EXPECT_TRUE(r.status.ok) << r.status.error;
  EXPECT_EQ(r.status.command, "/imagegen make a logo");
  json::Value start = stub->waitRequest("turn/start");
  // Compared as exact text, so the order of the items counts: first the message with its "$" form,
  // then the skill with the path taken from skills/list.
  EXPECT_EQ(*json::Marshal(start["input"]),
            R"([{"type":"text","text":"$imagegen make a logo","text_elements":[]},)"
            R"({"type":"skill","name":"imagegen","path":"/skills/imagegen/SKILL.md"}])");
  EXPECT_TRUE(Logged("slash command: skill imagegen is turn turn-sk of thread 019b2f4e"));
  EXPECT_TRUE(Logged("slash command: started skill imagegen in Ana (019b2f4e) through the app-server after "));
  // A listed skill sent in its "/" form is the same skill.
  EXPECT_TRUE(Run("/lint").status.ok);
  EXPECT_EQ(Run("$off").status.error, "The off skill is switched off in Codex");
  EXPECT_EQ(Run("$nope").status.error, "Codex has no skill or command called nope in this session");
  // The pane was there all along, so this shows that neither success nor refusal fell back to
  // typing.
  EXPECT_TRUE(pane->calls().empty()) << "nothing typed";
}

TEST_F(CodexSlash, AnActiveThreadKeepsCompactAndSkillsWaiting) {
  // The stub gets no handler for compacting or starting a turn: both refusals come from the thread
  // status the client already holds. Renaming does not wait for the turn.
  serve("active");
  stub->on("thread/name/set", [](const json::Value&) { return cxs::answer{json::Value::object(), {}}; });
  EXPECT_EQ(Run("/compact").status.error, "Codex is working, and /compact has to wait until it's done");
  EXPECT_EQ(Run("$imagegen").status.error, "Codex is working, so the imagegen skill has to wait until it's done");
  EXPECT_TRUE(Run("/rename tidy").status.ok);
}

TEST_F(CodexSlash, TheCommandList) {
  auto home = base::HomeDir();
  auto harnessList = [&] { return d->harnessOf(*d->reg->Get(kSlashThread)).Commands(home ? *home : "", "/home/ana/web"); };
  // A copy taken before serve() marks the session as shared, so it keeps standing for a session
  // without the app-server.
  const registry::Session s = *d->reg->Get(kSlashThread);
  // Without the app-server: the harness's list as it is.
  std::vector<protocol::CommandInfo> disk = harnessList();
  // A row only the disk list has, to show later which source a list was built from.
  disk.push_back({"/ondisk", "", "user", "", "", false, false, false, true});
  auto unchanged = d->codexSessionCommands(s, disk);
  ASSERT_EQ(unchanged.size(), disk.size());
  EXPECT_EQ(unchanged.back().name, "/ondisk");
  EXPECT_EQ(d->codexUnavailable(s, "no pane"), "no pane");

  serve();
  // Read again, because the copy above does not see the registry update made by serve().
  const registry::Session shared = *d->reg->Get(kSlashThread);
  auto list = d->codexSessionCommands(shared, disk);
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The server also lists a skill called compact; the built-in command keeps the name, as the
  // skill flag below confirms.
  EXPECT_EQ(std::count(names.begin(), names.end(), "/compact"), 1);
  // The server's skills replace those from disk rather than joining them, and of the server's own,
  // the disabled one and the one with a blank in its name are left out.
  EXPECT_EQ(std::count(names.begin(), names.end(), "/ondisk"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "/off"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "/bad name"), 0);
  // For names known to be in the list: the result of the search is dereferenced directly.
  auto find = [&](const std::string& n) { return *std::find_if(list.begin(), list.end(), [&](auto& c) { return c.name == n; }); };
  EXPECT_FALSE(find("/compact").skill);
  EXPECT_EQ(find("/imagegen").description, "Make pictures");
  EXPECT_EQ(find("/imagegen").source, "builtin");
  EXPECT_EQ(find("/lint").source, "plugin");
  // The plugin name is the part of "tools@market" before the "@".
  EXPECT_EQ(find("/lint").plugin, "tools");
  // With the app-server a bare "/review" runs, so it is no longer marked as needing the terminal;
  // "/model" still is.
  EXPECT_FALSE(find("/review").interactive);
  EXPECT_FALSE(find("/review").menu_only_without_args);
  EXPECT_TRUE(find("/model").interactive);
  EXPECT_EQ(d->codexUnavailable(shared, "no pane"),
            "no pane. Skills, /compact, /review and /rename still reach it through Codex's app-server");
  // With no reason given the session is available, and nothing is appended.
  EXPECT_EQ(d->codexUnavailable(shared, ""), "");

  // A failing skills list: the list from disk, logged.
  stub->on("skills/list", [](const json::Value&) {
    return cxs::answer{{}, json::Value{{"code", -32603}, {"message", "boom"}}};
  });
  // The size matches the disk list again, its extra row included.
  EXPECT_EQ(d->codexSessionCommands(shared, disk).size(), disk.size());
  EXPECT_TRUE(Logged("slash command: asking the Codex app-server for the skills in /home/ana/web: "));
}

TEST(CodexSkillInfo, DescriptionAndSource) {
  appserver::Skill k;
  k.Name = "long";
  // Built so that the cut falls on a blank: once the two blanks become one the text has 250 code
  // points, and the first 239 are the 238 letters and that blank, which is trimmed before the "…".
  k.Description = std::string(238, 'a') + "  b" + std::string(10, 'c');
  k.PluginID = "solo";
  auto c = codexSkillInfo(k);
  EXPECT_EQ(c.description, std::string(238, 'a') + "…");  // 239 code points, trimmed, then "…"
  // Without an "@" the whole id is the plugin's name.
  EXPECT_EQ(c.plugin, "solo");
  EXPECT_TRUE(c.skill);
  // A plugin decides the source ahead of the scope, so it has to be cleared before the scopes can
  // be tested. An empty scope counts as the user's.
  k.PluginID.clear();
  for (auto [scope, source] : std::vector<std::pair<std::string, std::string>>{
           {"repo", "project"}, {"system", "builtin"}, {"admin", "builtin"}, {"user", "user"}, {"", "user"}}) {
    k.Scope = scope;
    EXPECT_EQ(codexSkillInfo(k).source, source) << scope;
  }
}

}  // namespace
}  // namespace pellora::daemon
