// Held peer messages: the dialog parser on plain lines, the wait set from a
// notification and read off a scripted pane, and answers pressing keys on a
// pane whose screens move with them.
#include "daemon/panes/peermessage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech_testing.h"
#include "json/record.h"
#include "mux/mux.h"
#include "net/server.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;

// Has to pass isRule: the parser recognises the input box by the selection sign directly under
// such a line.
const std::string kPeerRule = "\u2500\u2500" + std::string(30, '-');

// Claude Code's held-message dialog as this test draws it: styled, with
// no-break spaces, the selection moving on Up and Down and Enter closing it
// back to the input box.
class dialogPane final : public mux::Multiplexer, public mux::Typist {
 public:
  // Swaps the two texts with their numbers, so the upper row then reads "2."; the parser ignores
  // the numbers.
  bool denyFirst = false;
  bool stuck = false;             // arrow keys do not move the selection
  bool closedAlready = false;     // the input box, no dialog
  bool unreadableAfterEnter = false;
  bool stays = false;             // Enter leaves the dialog up

  // Puts the selection on row 0 or 1 without recording a key.
  void select(int i) {
    std::lock_guard lock(mu_);
    sel_ = i;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }
  base::Result<bool> Ensure(const base::Context&) const override { return false; }
  base::Status Keys(const base::Context&, const std::string&, const std::string&,
                    const std::vector<std::string>& keys) const override {
    // The daemon's background reading and the test's own thread both use the pane, so its state is
    // locked.
    std::lock_guard lock(mu_);
    for (const auto& k : keys) {
      keys_.push_back(k);
      // The key is recorded first, so a stuck pane still shows what was pressed; Enter has no
      // effect on it either.
      if (stuck) continue;
      // The selection stops at the first and last row instead of wrapping round.
      if (k == "Down" && sel_ < 1) sel_++;
      if (k == "Up" && sel_ > 0) sel_--;
      if (k == "Enter" && !stays) entered_ = true;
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
  base::Result<std::string> StyledScreen(const base::Context&, const std::string&, const std::string&) const override {
    std::lock_guard lock(mu_);
    // Checked before the input box is drawn, so after Enter the reading fails and the daemon
    // cannot learn whether the dialog closed.
    if (entered_ && unreadableAfterEnter) return base::Fail("dump-screen: no such pane");
    if (entered_ || closedAlready) {
      return "Claude Code\n" + kPeerRule + "\n\u276F\u00a0\n" + kPeerRule + "\n  ? for shortcuts\n";
    }
    std::string deliver = "1. Deliver this message", deny = "2. Deny\u2014don't pass it on";
    if (denyFirst) std::swap(deliver, deny);
    // Draws the sign in colour with a no-break space after it, so the daemon must strip the
    // styling and trim that space before it can recognise the option.
    auto row = [&](int i, const std::string& text) {
      return (sel_ == i ? std::string("\x1b[36m\u276F\x1b[0m\u00a0") : std::string("  ")) + text + "\n";
    };
    // The second message line starts with "Deny this" on purpose: taken for an option it would
    // make two denies, and the dialog would be rejected. The bracketed note at its end must not
    // reach the preview.
    return "\x1b[1mHeld message from another session\x1b[0m\n"
           "  (peer claims name:\u00a0sorrelby )\n"
           "  \u00ABPlease rebase onto main first.\n"
           "  Deny this only if it breaks the build. [the full body will be delivered]\u00BB\n\n" +
           row(0, deliver) + row(1, deny) + "\n  Esc to cancel\n";
  }
  base::Status Type(const base::Context&, const std::string&, const std::string&, const std::string&) const override {
    return {};
  }

 private:
  // Mutable because the interface's methods are const, while pressing keys has to change the
  // screen that the next reading returns.
  mutable std::mutex mu_;
  mutable std::vector<std::string> keys_;
  mutable int sel_ = 0;
  mutable bool entered_ = false;
};

TEST(PeerDialog, ParsesTheDialogAndRefusesWhatIsNotOne) {
  // The quoted text spans two lines, the second beginning with "Deny", and the options use both
  // number styles, "1." and "2)".
  std::vector<std::string> base = {"Held message from another session", "(peer claims name: sorrelby)",
                                   "\u00ABRebase first.", "Deny it if you must.\u00BB", "",
                                   "\u276F 1. Deliver this message", "  2) Deny"};
  peerDialog d = parsePeerDialog(base);
  ASSERT_TRUE(d.found);
  EXPECT_EQ(d.from, "sorrelby");
  EXPECT_EQ(d.preview, "Rebase first. Deny it if you must.");
  ASSERT_EQ(d.options.size(), 2u);
  EXPECT_TRUE(d.options[0].Deliver);
  EXPECT_TRUE(d.options[0].Selected);
  EXPECT_EQ(d.options[0].Label, "Deliver this message");
  EXPECT_EQ(d.options[1].Label, "Deny");
  EXPECT_EQ(d.answerable(), std::make_pair(true, std::string()));

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool found;
  };
  // Adds lines below a complete dialog, so a case differs from the good one in what follows the
  // options.
  auto with = [&](std::vector<std::string> extra) {
    auto l = base;
    l.insert(l.end(), extra.begin(), extra.end());
    return l;
  };
  const std::vector<Case> cases = {
      {"four lines after the options", with({"a", "b", "c", "d"}), true},
      {"five lines after the options", with({"a", "b", "c", "d", "e"}), false},
      {"the input box below", with({kPeerRule, "\u276F "}), false},
      {"two deliver options", with({"3. Deliver this message now"}), false},
      {"no deny option", {"Held message from another session", "\u00ABx\u00BB", "\u276F 1. Deliver this message"}, false},
  };
  // Four trailing lines are the limit and five exceed it. The extra deliver option breaks the rule
  // of one of each kind, and the last case lacks a deny.
  for (const auto& c : cases) EXPECT_EQ(parsePeerDialog(c.lines).found, c.found) << c.name;

  // The quote is never closed and no option follows: the sender and preview are still read, but
  // the dialog does not count as found.
  peerDialog none = parsePeerDialog({"Held message from another session", "(peer claims name: x)", "\u00ABhi"});
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.preview, "hi");
  EXPECT_EQ(none.answerable().second, "isn't showing the held message");
  // Both options are there without a selection sign, so the dialog is found and yet cannot be
  // answered.
  peerDialog unselected = parsePeerDialog({"Held message from another session", "1. Deliver this message", "2. Deny"});
  EXPECT_EQ(unselected.answerable().second, "shows the held message, but I couldn't tell which option is selected");
  EXPECT_TRUE(isPeerMessageNotice("Claude needs your permission: MESSAGE FROM ANOTHER SESSION"));
}

// Runs a daemon on the scripted pane, with one session placed in it. A test calls notify(), waits
// for the background reading, then calls answer() and looks at the keys, the wait and the log.
class PeerMessageTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"listen_addr": "", "pairing": "off", "summarize": false})");
    d->runCtx = base::Context::Background().WithCancel();
    pane = std::make_shared<dialogPane>();
    // The scripted pane replaces the daemon's multiplexer before a session points to it, so keys
    // are recorded here and reach no real terminal.
    d->mux = pane;
    d->muxOff.clear();
    d->reg->Update(kID, [&](registry::Session& s) {
      s.Project = "ledger";
      s.Identity.name = "quorvane";
      s.MuxSession = "main";
      s.MuxPane = "3";
      s.ClaudePID = 999999999;
      s.LastSeen = base::Time::Now();
    });
  }
  // Cancels first and then waits, so a reading still under way ends soon and no background task is
  // left using the daemon when it is destroyed. A test that has already dropped the daemon has
  // nothing to stop.
  void TearDown() override {
    if (!d) return;
    d->runCtx.Cancel();
    d->background->Wait();
  }
  // Goes through the notification handler instead of setting the wait directly, so recognising the
  // message text is tested as well.
  void notify() {
    net::ServerRequest r;
    r.method = "POST";
    r.body = std::string(R"({"session_id":")") + kID +
             R"(","kind":"permission_prompt","message":"Claude has a message from another session"})";
    net::ResponseWriter w;
    d->handleNotification(w, r);
  }
  protocol::PeerMessageStatus answer(bool deliver, const std::string& request = "r1",
                                     base::Duration within = base::seconds(30)) {
    protocol::PeerMessageAnswer a;
    a.session_id = kID;
    a.deliver = deliver;
    a.request_id = request;
    return d->answerPeerMessage(base::Context::Background().WithTimeout(within), a);
  }
  std::string waitKind() { return d->reg->Get(kID)->Waiting.kind; }

  // The log shows its first eight characters, 5e55a1de.
  static constexpr const char* kID = "5e55a1de-0000-peer";
  std::shared_ptr<dialogPane> pane;
};

TEST_F(PeerMessageTest, ANoticeSetsTheWaitAndTheDialogIsReadForTheApps) {
  // Has no connection behind it, so what the hub sends stays in its queue for the test to take
  // out.
  auto app = std::make_shared<hubClient>(nullptr);
  d->hub->add(app);
  notify();
  // Can be checked before the background work ends, because the wait is set and logged on the
  // caller's thread; only the screen is read later.
  EXPECT_THAT(logged(), HasSubstr("waiting: session 5e55a1de is waiting on a held message from another session, from "
                                  "Notification"));
  d->background->Wait();
  auto w = d->reg->Get(kID)->Waiting;
  EXPECT_EQ(w.kind, "peer_message");
  ASSERT_TRUE(w.peer_message);
  EXPECT_EQ(w.peer_message->from, "sorrelby");
  // The two message lines are joined with a space, and the note about the full body is gone.
  EXPECT_EQ(w.peer_message->preview, "Please rebase onto main first. Deny this only if it breaks the build.");
  EXPECT_TRUE(w.peer_message->answerable);
  EXPECT_THAT(logged(), HasSubstr("peer message: session 5e55a1de's held message is from \"sorrelby\", answerable, read in"));
  bool sawSession = false;
  // The session is announced once with an empty prompt and again after the reading, so the queue
  // is searched for the announcement that is answerable instead of taking the first.
  while (auto f = app->send.TryReceive()) {
    const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json);
    if (!v || (**v).value("type", "") != "session") continue;
    const auto& wj = (**v)["session"]["waiting"];
    if (wj.value("kind", "") == "peer_message" && wj.contains("peer_message") &&
        wj["peer_message"].value("answerable", false)) {
      sawSession = true;
      EXPECT_EQ(wj["peer_message"]["from"], "sorrelby");
    }
  }
  EXPECT_TRUE(sawSession);

  // A question's wait is left alone by a later notice.
  d->reg->Update(kID, [](registry::Session& s) {
    // Replaces the held-message wait with one of another kind that has a tool, which the next
    // notice must not overwrite.
    s.Waiting = protocol::Waiting{};
    s.Waiting.kind = "question";
    s.Waiting.tool = "AskUserQuestion";
  });
  notify();
  EXPECT_THAT(logged(), HasSubstr("peer message: session 5e55a1de is already waiting on a question for AskUserQuestion, "
                                  "leaving it"));
}

TEST_F(PeerMessageTest, DenyingWhileDeliverIsSelectedPressesDownThenEnter) {
  notify();
  d->background->Wait();
  auto st = answer(false);
  EXPECT_TRUE(st.ok) << st.error;
  EXPECT_EQ(st.request_id, "r1");
  // Deliver is on the upper row and selected, so one Down reaches Deny, and Enter follows once the
  // move was seen.
  EXPECT_EQ(pane->keys(), (std::vector<std::string>{"Down", "Enter"}));
  EXPECT_EQ(waitKind(), "");
  EXPECT_THAT(logged(), HasSubstr("no longer waiting on a peer_message for -: Deny chosen from the app"));
  // The lock was given back.
  EXPECT_TRUE(d->slashMu.try_acquire());
  // Gives back what the successful try_acquire just took.
  d->slashMu.release();
}

// While another typist holds the panes past the answer's own time, the
// answer says so and presses nothing, even once the panes are free again.
TEST_F(PeerMessageTest, AnAnswerWaitsForTheTypingTurnOnlyWhileItsTimeLasts) {
  notify();
  d->background->Wait();
  // Taken here and released by the other thread, which a binary semaphore allows and a mutex would
  // not.
  d->slashMu.acquire();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    d->slashMu.release();
  });
  // 200 ms end well before the turn is released after a second, so the answer must give up by its
  // own time.
  auto st = answer(false, "r1", base::milliseconds(200));
  // Joined before the second answer, so the turn is certainly free and a failure there would mean
  // the first answer had kept it.
  other.join();
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error, "Something else was being typed into a terminal all this time, so nothing was pressed. Try "
                      "again, or answer it in the terminal.");
  EXPECT_TRUE(pane->keys().empty());
  EXPECT_TRUE(answer(false).ok) << "the turn was not kept";
}

TEST_F(PeerMessageTest, RefusalsPressNothingOrStopBeforeEnter) {
  struct Case {
    const char* name;
    std::function<void(dialogPane&)> set;
    bool deliver;
    std::string error;
    std::vector<std::string> keys;
    std::string waitAfter;
  };
  const std::vector<Case> cases = {
      {"back at the input box", [](dialogPane& p) { p.closedAlready = true; }, true,
       "quorvane isn't holding a message any more, so nothing was pressed. It was probably answered in the terminal.",
       {}, ""},
      {"the selection does not move", [](dialogPane& p) { p.stuck = true; }, false,
       "Pressing Down did not move the selection on quorvane's screen, so I did not press Enter.", {"Down"},
       "peer_message"},
      {"unreadable after Enter", [](dialogPane& p) { p.unreadableAfterEnter = true; }, true,
       "I pressed Enter on Deliver, but I could not read quorvane's screen afterwards, so I can't tell whether it went "
       "through.",
       {"Enter"}, "peer_message"},
  };
  // Each case on a daemon of its own; the one before is gone first, as
  // its settings are replaced.
  for (const auto& c : cases) {
    // The previous daemon must be gone before SetUp starts the next one; assigning over it would
    // have both alive for a moment.
    d.reset();
    SetUp();
    notify();
    d->background->Wait();
    // Changed only after the dialog was read, so each case starts from a proper wait and meets the
    // trouble while answering.
    c.set(*pane);
    auto st = answer(c.deliver);
    EXPECT_FALSE(st.ok) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
    EXPECT_EQ(pane->keys(), c.keys) << c.name;
    // Only the screen back at the input box proves the message settled and clears the wait; the
    // other two leave it, as the dialog may still be open.
    EXPECT_EQ(waitKind(), c.waitAfter) << c.name;
    // Called by hand so that the background work has ended before the next round drops the daemon.
    TearDown();
  }
  // Deny listed first, Deliver selected: Up.
  d.reset();
  SetUp();
  pane->denyFirst = true;
  // With the rows swapped, row 1 is Deliver and Deny is at 0, so the target lies above the
  // selection.
  pane->select(1);
  notify();
  d->background->Wait();
  EXPECT_TRUE(answer(false).ok);
  EXPECT_EQ(pane->keys(), (std::vector<std::string>{"Up", "Enter"}));
}

// An app's messages that start work of their own (here answers that wait
// for the typing turn) run a bounded number at a time: that app's reader
// waits for one to end before it starts the next, so a flood of them
// starts no more than that; another app is not held up; and every message
// is answered in the end.
TEST_F(PeerMessageTest, AFloodFromOneAppRunsABoundedNumberAtOnceAndEachIsAnswered) {
  pane->closedAlready = true;  // an answer that has its turn finds no dialog and says so
  auto flooding = std::make_shared<hubClient>(nullptr);
  auto other = std::make_shared<hubClient>(nullptr);
  d->hub->add(flooding);
  d->hub->add(other);
  auto line = [](const std::string& request) {
    return std::string(R"({"type":"peer_message_answer","session_id":")") + kID +
           R"(","deliver":true,"request_id":")" + request + R"("})";
  };
  // Counts in the log how many answers have started: answerPeerMessage writes this line before it
  // waits for the typing turn.
  auto count = [&](const std::string& what) {
    std::string log = logged();
    int n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  auto waitFor = [](const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };

  // Held so that started answers stay blocked and their number can be counted at the limit.
  d->slashMu.acquire();
  constexpr int kFlood = 3 * kAppTasks;
  std::thread sender([&] {
    // Sent from a thread of its own, because the call blocks once kAppTasks answers are running.
    for (int i = 0; i < kFlood; ++i) d->handleClientMessage(flooding, line("f" + std::to_string(i)));
  });
  EXPECT_TRUE(waitFor([&] { return count("asked for (request f") >= kAppTasks; }));
  d->handleClientMessage(other, line("o1"));
  EXPECT_TRUE(waitFor([&] { return count("asked for (request o1)") == 1; })) << "the other app was held up";
  // Checked again after the other app's message was served: the flood is still at its limit, so
  // the two apps are counted apart.
  EXPECT_EQ(count("asked for (request f"), kAppTasks);
  // Lets the blocked answers finish one after another, which makes room for the sender's remaining
  // messages.
  d->slashMu.release();

  // Taken off the app's queue as fast as they come, as its writer would.
  std::set<std::string> answered;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered.size() < static_cast<std::size_t>(kFlood) && std::chrono::steady_clock::now() < until) {
    auto f = flooding->send.TryReceive();
    if (!f) {
      std::this_thread::yield();
      continue;
    }
    const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json);
    // Keyed by request id, so a status sent twice for one request cannot stand in for a missing
    // one.
    if (v && (**v).value("type", "") == "peer_message_status") answered.insert((**v).value("request_id", ""));
  }
  // Must come before the join, which would otherwise wait for ever on a sender that is still
  // blocked.
  if (answered.size() < static_cast<std::size_t>(kFlood)) flooding->close();  // lets a stuck reader go
  sender.join();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kFlood));
  // Equal to the number sent, so no message was started twice or dropped.
  EXPECT_EQ(count("asked for (request f"), kFlood);
}

}  // namespace
}  // namespace pellora::daemon
