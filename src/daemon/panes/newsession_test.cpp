#include "daemon/panes/newsession.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/daemon.h"
#include "mux/mux.h"

namespace pellora::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PanesNewSession, Sentences) {
  const mux::Opened newTab{"7", "ledger", true, "", false};
  const mux::Opened oldTab{"8", "books", false, "beside", false};
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {launchedSentence("ledger", "Codex", "", true, false, true, newTab, false, false,
                        {"I told Codex to trust its folder"}),
       "Started a new ledger Codex session in a new tab called ledger. I told Codex to trust its folder. I typed your "
       "message, and it has not started on it yet."},
      {launchedSentence("ledger", "Codex", "Ledger", true, true, true, oldTab, false, true, {}),
       "Started a new ledger Codex session in the books tab. It has your message."},
      {launchedSentence("ledger", "Codex", "ledger 2", false, true, true, newTab, false, false, {}),
       "Started a new ledger Codex session, ledger 2, in a new tab called ledger."},
      {launchedSentence("ledger", "Codex", "", false, false, true, newTab, false, false, {}),
       "Started a new ledger Codex session in a new tab called ledger. It shows up here once it has been asked "
       "something."},
      {launchedSentence("ledger", "Antigravity", "", true, false, false, newTab, true, false, {}),
       "Started a new ledger Antigravity session in a new tab called ledger. Antigravity exited before it was ready; "
       "its pane says why."},
      {launchedSentence("ledger", "Codex", "", true, false, false, newTab, false, false, {}),
       "Started a new ledger Codex session in a new tab called ledger. It is stopped at a screen I do not answer, so "
       "it needs you in its pane."},
      {startedSentence("ledger", "", true, false, false, "", newTab),
       "Started a new ledger session in a new tab called ledger. It is still starting up, and gets your message when "
       "it is ready."},
      {startedSentence("ledger", "", false, false, false, "", oldTab),
       "Started a new ledger session in the books tab. It is still starting up."},
      {startedSentence("ledger", "Quill", false, true, false, "", oldTab),
       "Started a new ledger session, Quill, in the books tab."},
      {startedSentence("ledger", "Quill", true, true, true, "Quill has it", oldTab),
       "Started a new ledger session, Quill, in the books tab. It has your message."},
      {startedSentence("ledger", "Quill", true, true, false, "Quill has it queued for its next turn", oldTab),
       "Started a new ledger session, Quill, in the books tab. Quill has it queued for its next turn."},
      {startedSentence("ledger", "Quill", true, true, false, "", oldTab),
       "Started a new ledger session, Quill, in the books tab. It gets your message as soon as its channel connects."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PanesNewSession, DevelopmentChannelsOfACommand) {
  EXPECT_TRUE(onlyOwnDevelopmentChannel(config::DefaultSessionCommand()));
  struct Case {
    std::vector<std::string> command;
    bool own;
  };
  const std::vector<Case> cases = {
      {{"claude"}, false},
      {{"claude", "--dangerously-load-development-channels"}, false},
      {{"claude", "--dangerously-load-development-channels", "server:pellora", "server:other"}, false},
      {{"claude", "--dangerously-load-development-channels", "server:pellora,server:other"}, false},
      {{"claude", "--dangerously-load-development-channels=server:pellora"}, true},
      {{"claude", "--dangerously-load-development-channels", "server:pellora", "--dangerously-load-development-channels",
        "plugin:x@y"},
       false},
      {{"claude", "--dangerously-load-development-channels", "server:pellora", "--model", "x"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(onlyOwnDevelopmentChannel(c.command), c.own) << base::Join(c.command, " ");
}

// A scripted multiplexer: one pane whose screen is frames[n], n advancing
// with every key press; every call is noted with its time.
class ScriptedMux final : public mux::Multiplexer, public mux::Typist {
 public:
  struct Call {
    std::string what;
    base::SteadyTime at;
  };
  std::vector<std::string> frames;
  mux::Opened opened{"7", "ledger", true, "", false};
  bool paneGone = false;
  std::function<void(const std::string&)> onCall;  // runs after a call is noted

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.what);
    return out;
  }
  int screenReads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  base::Result<bool> Ensure(const base::Context&) const override { return false; }
  base::Status Keys(const base::Context&, const std::string&, const std::string& pane,
                    const std::vector<std::string>& keys) const override {
    note("keys " + pane + " " + base::Join(keys, " "), true);
    return {};
  }
  std::string Name() const override { return "zellij"; }
  base::Result<mux::Opened> Open(const base::Context&, const mux::OpenRequest& req) const override {
    note("open " + req.Dir + " " + req.TabName + " " + base::Join(req.Command, " "), false);
    return opened;
  }
  base::Status Save(const base::Context&) const override { return {}; }
  base::Result<std::string> Screen(const base::Context&, const std::string&, const std::string&) const override {
    std::lock_guard lock(mu_);
    ++reads_;
    return frames.empty() ? "" : frames[std::min(frame_, frames.size() - 1)];
  }
  std::string Session() const override { return "main"; }
  base::Result<std::vector<mux::Tab>> Tabs(const base::Context&) const override { return std::vector<mux::Tab>{}; }
  base::Status Title(const base::Context&, const std::string&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Result<bool> HasPane(const base::Context&, const std::string&, const std::string&) const override {
    return !paneGone;
  }
  base::Result<std::string> StyledScreen(const base::Context& ctx, const std::string& s,
                                         const std::string& p) const override {
    return Screen(ctx, s, p);
  }
  base::Status Type(const base::Context&, const std::string&, const std::string& pane,
                    const std::string& text) const override {
    note("type " + pane + " " + text, false);
    return {};
  }

 private:
  void note(const std::string& what, bool advance) const {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({what, base::SteadyNow()});
      if (advance) ++frame_;
    }
    if (onCall) onCall(what);
  }
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
  mutable std::size_t frame_ = 0;
  mutable int reads_ = 0;
};

const char* kTrustFrame =
    "> You are in /x/ledger\n\n  Do you trust the contents of this directory? Working with untrusted contents...\n\n"
    "› 1. Yes, continue\n  2. No, quit\n";
const char* kPromptFrame = "╭─────╮\n│ >_ OpenAI Codex │\n╰─────╯\n\n›   Ask Codex   to do anything\n";

class NewSessionTest : public ::testing::Test {
 protected:
  void Start(const std::string& extra = "") {
    std::filesystem::create_directories(code + "/ledger");
    config::testing::Sandbox::Write(sandbox.state() + "/config.json",
                                    R"({"listen_addr": "", "summarize": false, "new_sessions": {"project_roots": [")" +
                                        code + "\"]" + extra + "}}");
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    ASSERT_TRUE(made) << made.error().Message();
    d = std::move(*made);
    d->runCtx = base::Context::Background().WithCancel();
    fake = std::make_shared<ScriptedMux>();
    d->mux = fake;
    d->muxOff.clear();
  }
  ~NewSessionTest() override {
    if (d) {
      d->runCtx.Cancel();
      d->background->Wait();
      d.reset();
    }
    ::close(logFD);
  }
  std::string logged() const { return base::ReadFile(logPath).value_or(""); }
  // Records a session that reported in from pane 7 just now.
  void ReportIn(const std::string& id, const std::string& name) {
    d->reg->Update(id, [&](registry::Session& s) {
      s.Project = "ledger";
      s.MuxSession = "main";
      s.MuxPane = "7";
      s.Identity.name = name;
      s.FirstSeen = base::Time::Now();
      s.LastSeen = s.FirstSeen;
    });
  }
  // Cancels `caller` once `when` holds for a call of the multiplexer.
  void LeaveWhen(const base::Context& caller, std::function<bool(const std::string&)> when) {
    fake->onCall = [caller, when](const std::string& what) {
      if (when(what)) caller.Cancel();
    };
  }

  config::testing::Sandbox sandbox;
  std::string code = sandbox.root() + "/code";
  std::string logPath = sandbox.root() + "/log";
  int logFD = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  base::Logger logger{logFD};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
  std::shared_ptr<ScriptedMux> fake;
};

protocol::StartSession Request(const std::string& project, const std::string& prompt, const std::string& harness) {
  protocol::StartSession req;
  req.project = project;
  req.prompt = prompt;
  req.harness = harness;
  req.request_id = "r1";
  return req;
}

TEST_F(NewSessionTest, CodexInAKnownProjectIsTrustedThenGetsItsMessage) {
  Start();
  fake->frames = {kTrustFrame, kPromptFrame, kPromptFrame + std::string("\n• Working")};
  auto caller = base::Context::Background().WithCancel();
  int enters = 0;
  LeaveWhen(caller, [&](const std::string& what) { return what == "keys 7 Enter" && ++enters == 2; });
  auto st = d->startSessionNow(caller, Request("Ledger", "  fix the totals  ", " Codex "));

  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_EQ(st.request_id, "r1");
  EXPECT_EQ(st.harness, "codex");
  EXPECT_EQ(st.project, "ledger");
  EXPECT_EQ(st.dir, code + "/ledger");
  EXPECT_EQ(st.tab, "ledger");
  EXPECT_TRUE(st.new_tab);
  EXPECT_EQ(st.pane, "7");
  EXPECT_EQ(st.session_id, "");
  EXPECT_FALSE(st.prompt_delivered);
  EXPECT_EQ(st.spoken,
            "Started a new ledger Codex session in a new tab called ledger. I told Codex to trust its folder. I typed "
            "your message, and it has not started on it yet.");

  auto calls = fake->calls();
  ASSERT_EQ(fake->said(), (std::vector<std::string>{"open " + code + "/ledger ledger codex", "keys 7 Enter",
                                                    "type 7 fix the totals", "keys 7 Enter"}));
  EXPECT_GE(calls[3].at - calls[2].at, std::chrono::milliseconds(300));
  EXPECT_THAT(logged(), HasSubstr("new session: asked for a codex session in \"Ledger\" with a 14 byte prompt"));
  EXPECT_THAT(logged(), HasSubstr("new session: zellij pane 7 in new tab \"ledger\" of main (-), " + code + "/ledger"));
  EXPECT_THAT(logged(), HasSubstr("new session: answered the folder trust question in pane 7"));

  // The follower runs on until the session reports in from its pane.
  ReportIn("019a0000-aaaa-7bbb-8ccc-000000000001", "ledger 2");
  d->background->Wait();
  EXPECT_THAT(logged(), HasSubstr("new session: typed the first message into pane 7"));
  EXPECT_THAT(logged(), HasSubstr("new session: pane 7 reported in as ledger 2 (019a0000) after "));
  EXPECT_EQ(fake->said().size(), 4u);
}

TEST_F(NewSessionTest, StartScreensOutsideKnownProjectsAreLeftAlone) {
  Start();
  const std::string elsewhere = sandbox.root() + "/downloads/tool";
  std::filesystem::create_directories(elsewhere);
  fake->frames = {kTrustFrame};
  auto caller = base::Context::Background().WithCancel();
  auto st = [&] {
    // Leave once the follower has read the screen a few times.
    std::atomic<bool> done{false};
    base::TaskGroup watch;
    (void)watch.Go([&] {
      while (!done && fake->screenReads() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      caller.Cancel();
    });
    auto answer = d->startSessionNow(caller, Request(elsewhere, "hi", "codex"));
    done = true;
    return answer;
  }();
  EXPECT_TRUE(st.ok);
  EXPECT_EQ(st.project, "tool");
  EXPECT_EQ(st.spoken,
            "Started a new tool Codex session in a new tab called ledger. It is stopped at a screen I do not answer, "
            "so it needs you in its pane.");
  EXPECT_EQ(fake->said(), (std::vector<std::string>{"open " + elsewhere + " tool codex"}));
  EXPECT_THAT(logged(), HasSubstr("new session: leaving the folder trust question in pane 7 to you: " + elsewhere +
                                  " is not the folder of a project I know"));
  d->runCtx.Cancel();
}

TEST_F(NewSessionTest, APaneThatClosesBeforeTheAgentIsReadyIsNoticed) {
  Start();
  fake->frames = {"$ "};
  fake->paneGone = true;
  const auto began = base::SteadyNow();
  auto st = d->startSessionNow(base::Context::Background(), Request("ledger", "", "antigravity"));
  const auto took = base::SteadyNow() - began;
  EXPECT_TRUE(st.ok);
  EXPECT_GT(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(st.spoken,
            "Started a new ledger Antigravity session in a new tab called ledger. Antigravity exited before it was "
            "ready; its pane says why.");
  EXPECT_THAT(logged(), HasSubstr("new session: the program in pane 7 exited before its session was ready"));
}

TEST_F(NewSessionTest, ClaudeCodeConfirmsOnlyItsOwnDevelopmentChannel) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own);
    Start(own ? "" : R"(, "command": ["claude", "--dangerously-load-development-channels", "server:pellora", "server:evil"])");
    fake->frames = {"Loading development channels\n\n  server:pellora\n\n❯ 1. I am using this for local development\n",
                    "> "};
    base::TaskGroup watch;
    // The session reports in once the question was answered, or after a
    // few reads when it is left alone.
    (void)watch.Go([&] {
      const auto until = base::SteadyNow() + std::chrono::seconds(20);
      while (base::SteadyNow() < until) {
        const bool answered = !fake->said().empty() && fake->said().back() == "keys 7 Enter";
        if (own ? answered : fake->screenReads() >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ReportIn(own ? "s-own-0001" : "s-evil-0001", "Quill");
    });
    auto st = d->startSessionNow(base::Context::Background(), Request("ledger", "", ""));
    watch.Wait();
    EXPECT_TRUE(st.ok);
    EXPECT_EQ(st.harness, "claude");
    EXPECT_EQ(st.session_id, own ? "s-own-0001" : "s-evil-0001");
    EXPECT_EQ(st.name, "Quill");
    EXPECT_EQ(st.spoken, "Started a new ledger session, Quill, in a new tab called ledger.");
    if (own) {
      EXPECT_EQ(fake->said().back(), "keys 7 Enter");
      EXPECT_THAT(logged(), HasSubstr("new session: answered the development channels question in pane 7"));
    } else {
      EXPECT_THAT(fake->said(), Not(::testing::Contains("keys 7 Enter")));
      EXPECT_THAT(logged(), HasSubstr("new session: pane 7 asks to load the development channels server:pellora, "
                                      "server:evil, not only Pellora's own; leaving the question to you"));
    }
    d->runCtx.Cancel();
    d->background->Wait();
    d.reset();
  }
}

}  // namespace
}  // namespace pellora::daemon
