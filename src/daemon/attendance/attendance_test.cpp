// Presence messages, sessions seen, the turn-end look and the terminal
// decision: what is logged, what comes off the backlog, and which verdict
// each arrangement of the desk gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "backlog/store.h"
#include "base/utf8.h"
#include "daemon/attendance/attendance.h"
#include "daemon/attendance/attendance_testing.h"
#include "daemon/core/hub.h"
#include "daemon/speech/speech_testing.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::Not;

// SetUp starts a daemon with pairing off, so apps that never paired still count in presence and
// attendance. A test that needs other settings resets `d` and calls Start again. The helpers call
// the hub, the registry and the backlog directly, and the tests read the outcome from those
// objects and from the log text.
class AttendanceTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override { Start(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})"); }

  // The hub numbers clients in the order they are added, and the expected log lines rely on it:
  // the first join() of a test is "client 1", the next "client 2".
  clientRef join() {
    auto c = std::make_shared<hubClient>(nullptr);
    d->hub->add(c);
    return c;
  }
  // No `viewing` leaves the field out of the message, while an empty string reports that no
  // session's view is on screen; the two are different inputs to handlePresence.
  void say(const clientRef& c, bool attending, std::optional<std::string> viewing = std::nullopt,
           std::string device = "", std::string reason = "") {
    protocol::Presence p;
    p.attending = attending;
    p.device = std::move(device);
    p.reason = std::move(reason);
    p.viewing = std::move(viewing);
    d->handlePresence(c, p);
  }
  // Returns the session as a value. Tests that set MuxSession or MuxPane on it change only their
  // own copy, which they then hand to the look; the registry's entry keeps neither.
  registry::Session session(const std::string& id, const std::string& name) {
    return d->reg->Update(id, [&](registry::Session& s) {
      s.Identity.name = name;
      s.Project = name;
    });
  }
  // A digested briefing is one already told: it stays stored but no longer counts as waiting, so
  // Items() and Count() can differ.
  void keep(const std::string& id, const std::string& session_id, bool digested = false) {
    protocol::BacklogItem item;
    item.id = id;
    item.session_id = session_id;
    item.text = "Something happened.";
    item.digested = digested;
    d->keepBriefing(item, {}, "");
  }
  // Gives the count as text so that a test can compare it with a literal such as "1".
  std::string countOf(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return std::to_string(n);
  }
};

TEST_F(AttendanceTest, PresenceLinesTextsAndSince) {
  auto c = join();
  // The spaces around the device name are there to be trimmed: the log is expected to show
  // (iPhone).
  say(c, false, std::nullopt, "  iPhone  ", "locked");
  EXPECT_THAT(logged(), HasSubstr("presence: client 1 (iPhone) away, locked"));
  say(c, false, std::nullopt, "iPhone", "screen off");
  EXPECT_EQ(countOf(logged(), "presence: client 1"), "1") << "a changed reason alone logs nothing";

  // One character over the limit, so the stored device name must come out cut to 80.
  say(c, true, std::nullopt, std::string(81, 'x'));
  // A copy, so its `since` can still be compared after later messages have changed the client's
  // presence.
  auto first = d->hub->presenceOf(c).presence;
  EXPECT_EQ(base::RuneCount(first.device), 80u);
  EXPECT_FALSE(first.since.IsZero());
  say(c, true, std::nullopt, std::string(81, 'x'));
  EXPECT_EQ(d->hub->presenceOf(c).presence.since, first.since) << "attending again keeps its since";
  // Going away clears `since`; it runs only while the app is attending.
  say(c, false);
  EXPECT_TRUE(d->hub->presenceOf(c).presence.since.IsZero());
}

TEST_F(AttendanceTest, UnpairedAppsChangeNothingWhenPairingIsRequired) {
  // The first daemon is torn down before the next one starts. Without the "pairing" setting the
  // new one requires pairing, which the client from join() never does.
  d.reset();
  Start(R"({"listen_addr": "127.0.0.1:0"})");
  auto c = join();
  say(c, false);
  EXPECT_FALSE(d->hub->presenceOf(c).presence.reported);
  EXPECT_EQ(d->hub->attendance().total, 0) << "unpaired apps are left out of the attendance";
  EXPECT_TRUE(d->hub->viewers().empty());
}

TEST_F(AttendanceTest, ViewingASessionCountsItSeenAndItsBriefingsComeOff) {
  session("5e55a1de-1", "sorrelby");
  // Of these four, u1 and u2 come off when the session is viewed. u3 is of the same session but
  // digested and u4 belongs to another, so two items stay stored and only u4 is waiting.
  keep("u1", "5e55a1de-1");
  keep("u2", "5e55a1de-1");
  keep("u3", "5e55a1de-1", true);
  keep("u4", "other");
  auto c = join();
  say(c, true, std::string("5e55a1de-1"));
  EXPECT_THAT(logged(), HasSubstr("presence: client 1 has sorrelby (5e55a1de) on screen"));
  EXPECT_THAT(logged(), HasSubstr("seen: sorrelby was on screen in the app, 2 briefings taken off the backlog (1 waiting)"));
  EXPECT_EQ(d->backlog->Items().size(), 2u) << "the digested one stays";

  keep("u5", "5e55a1de-1");
  // Nothing changed in this message, so it is no new look: u5 stays and the count is 2, u4 and u5.
  say(c, true, std::string("5e55a1de-1"));  // the same view while attending
  EXPECT_EQ(d->backlog->Count(), 2u);
  // Going away and coming back makes the same view a new look, which takes u5 off and leaves u4.
  say(c, false, std::string("5e55a1de-1"));
  say(c, true, std::string("5e55a1de-1"));  // back from away
  EXPECT_THAT(logged(), HasSubstr("seen: sorrelby was on screen in the app, 1 briefing taken off the backlog (1 waiting)"));

  say(c, true, std::string(""));
  EXPECT_THAT(logged(), HasSubstr("presence: client 1 has no session's view on screen"));
  // An id of no session is cleaned, cut and quoted: it cannot write a line of its own.
  say(c, true, "x\"\n2026/12/17 22:00:00.000000 pairing: paired Evil" + std::string(200, 'z'));
  // The id is cut to 80 characters after the line break is dropped: the 49 characters up to "Evil"
  // leave room for 31 of the 200 z's. The quote inside is then escaped, which the limit does not
  // count.
  EXPECT_THAT(logged(), HasSubstr(R"(presence: client 1 has an unknown session "x\"2026/12/17 22:00:00.000000 pairing: )"
                                  R"(paired Evil)" + std::string(31, 'z') + "\" on screen"));
  EXPECT_THAT(logged(), Not(HasSubstr("\n2026/12/17 22:00:00.000000 pairing: paired Evil")));
  // Neither the persona's own feed nor an empty id is a session, so both calls leave u4 waiting.
  d->sessionSeen("pellora", "was opened in the app");
  d->sessionSeen("", "was opened in the app");
  EXPECT_EQ(d->backlog->Count(), 1u);
}

TEST_F(AttendanceTest, TheAppsHalfOfTheLook) {
  session("5e55a1de-1", "sorrelby");
  EXPECT_EQ(d->lookAtApps("5e55a1de-1").why, "no app has its view on screen");
  // This app attends but shows the persona's feed, so it must not appear in the verdict on the
  // session; the reason names client 2 alone.
  auto persona = join();
  say(persona, true, std::string("pellora"));
  auto away = join();
  say(away, false, std::string("5e55a1de-1"));
  seenVerdict v = d->lookAtApps("5e55a1de-1");
  EXPECT_FALSE(v.seen);
  EXPECT_EQ(v.why, "its view is open only on client 2 away");
  // Two attending apps now show the session. The verdict names the first of them, client 3, and no
  // longer mentions the one that is away.
  auto one = join();
  say(one, true, std::string("5e55a1de-1"));
  auto two = join();
  say(two, true, std::string("5e55a1de-1"));
  v = d->lookAtApps("5e55a1de-1");
  EXPECT_TRUE(v.seen);
  EXPECT_EQ(v.where, "in the app, on client 3 attending");
}

TEST_F(AttendanceTest, ATurnSeenAsItEndedIsNotBriefedAnUnseenOneIs) {
  registry::Session s = session("5e55a1de-1", "sorrelby");
  protocol::Answer a;
  a.session_id = s.SessionID;
  a.turn_id = "t7";
  a.project = "sorrelby";
  auto c = join();
  say(c, true, std::string("5e55a1de-1"));
  // Begins the look for this turn; seenAtEnd then gives the verdict for the same session and turn
  // id. An answer with another turn id gets a look of its own, which is why t8 below can end
  // differently.
  d->noteTurnEnded(s, a);
  EXPECT_TRUE(d->seenAtEnd(s, a));
  EXPECT_THAT(logged(), HasSubstr("seen: turn t7 of sorrelby (5e55a1de) seen as it ended in the app, on client 1 "
                                  "attending; not briefed"));

  // The app goes away before t8 ends, so its open view no longer counts. With neither half of the
  // look seeing the turn, the log line carries both reasons and the 2 minutes the watch goes on.
  say(c, false, std::string("5e55a1de-1"));
  a.turn_id = "t8";
  d->noteTurnEnded(s, a);
  EXPECT_FALSE(d->seenAtEnd(s, a));
  EXPECT_THAT(logged(), HasSubstr("seen: turn t8 of sorrelby (5e55a1de) not seen as it ended (app: its view is open "
                                  "only on client 1 away; terminal: not in a zellij pane Pellora knows); briefing it, "
                                  "and watching 2m0s more for a look"));
}

TEST_F(AttendanceTest, ALookNeverTakenIsTakenFreshAndANegativeWindowTurnsItOff) {
  registry::Session s = session("5e55a1de-1", "sorrelby");
  protocol::Answer a;
  a.session_id = s.SessionID;
  // noteTurnEnded was not called, so there is no look to wait for and seenAtEnd takes one itself.
  // The answer has no turn id, which the log shows as "-".
  EXPECT_FALSE(d->seenAtEnd(s, a));
  EXPECT_THAT(logged(), HasSubstr("seen: turn - of sorrelby (5e55a1de) not seen as it ended (app: no app has its view on "
                                  "screen; terminal: not in a zellij pane Pellora knows)"));
  d.reset();
  // A negative window switches the look off: the turn counts as not seen, and neither call writes
  // a log line. The session `s` is a value and outlives the daemon it came from.
  Start(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "seen_window_seconds": -1})");
  std::string before = logged();
  d->noteTurnEnded(s, a);
  EXPECT_FALSE(d->seenAtEnd(s, a));
  EXPECT_EQ(logged(), before);
}

using attendancetest::listingMux;

TEST_F(AttendanceTest, TheTerminalHalfOnThisMachine) {
  registry::Session s = session("5e55a1de-1", "sorrelby");
  // The bare pane number 3 is compared as "terminal_3", the form in which zellij lists the panes
  // of its clients.
  s.MuxSession = "main";
  s.MuxPane = "3";
  base::Context ctx = base::Context::Background();
  // With no multiplexer at all the look still gives a verdict, with the failed listing as its
  // reason.
  d->mux.reset();
  EXPECT_EQ(d->lookAtTerminal(ctx, s).why, "listing zellij clients: this daemon drives no zellij");
  // The test keeps its own pointer to the fake, so it can change the listed clients between looks.
  // That is fine here because the looks run on this same thread.
  auto fake = std::make_shared<listingMux>();
  d->mux = fake;
  EXPECT_EQ(d->lookAtTerminal(ctx, s).why, "no zellij client is attached to main");
  fake->clients = {{1, "terminal_2"}};
  EXPECT_EQ(d->lookAtTerminal(ctx, s).why, "main terminal_3 is not focused (client 1 on terminal_2)");
  // One client shows the pane and one does not. Since zellij does not tell which client is which
  // terminal, a partial focus cannot be settled and the verdict is not seen.
  fake->clients = {{1, "terminal_3"}, {2, "terminal_1"}};
  EXPECT_EQ(d->lookAtTerminal(ctx, s).why,
            "1 of 2 clients of main focus terminal_3 (client 2 on terminal_1), and zellij does not say which client is "
            "which terminal");
}

// After a turn nobody saw end, the watch looks at its pane once a pass
// (every 10 s) for as long as its briefing waits and the window lasts, and
// says at the end that the briefing stays; a turn whose briefing was
// already heard is not looked at at all.
TEST_F(AttendanceTest, TheWatchAfterAnUnseenTurnLooksOnlyWhileItsBriefingWaits) {
  auto fake = std::make_shared<listingMux>();
  fake->clients = {{1, "terminal_9"}};  // the panes watched are never in front
  d->mux = fake;
  registry::Session waiting = session("5e55a1de-1", "sorrelby");
  // The two turns use different zellij sessions, "a" and "b", so Asked() can tell whose watch did
  // the listing.
  waiting.MuxSession = "a";
  waiting.MuxPane = "3";
  registry::Session heard = session("7a11c0de-2", "larch");
  heard.MuxSession = "b";
  heard.MuxPane = "4";
  // Only the first session gets a briefing; the second has none waiting, which is how a briefing
  // already heard looks to its watch.
  keep("u1", waiting.SessionID);
  // Eleven seconds leave room for one pass at 10 s before the window closes. The test takes about
  // that long in real time.
  base::Time deadline = base::Time::Now().Add(base::seconds(11));
  // Both watches run at once, so the test lasts one window and not two. The lambdas hold
  // references to locals, so both threads must be joined before the test returns.
  std::thread a([&] { d->watchTurn(waiting, waiting.SessionID, "t1", "sorrelby (5e55a1de)", deadline); });
  std::thread b([&] { d->watchTurn(heard, heard.SessionID, "t2", "larch (7a11c0de)", deadline); });
  a.join();
  b.join();
  EXPECT_GE(fake->Asked("a"), 1);  // at the pass 10 s in, and as the window closes
  EXPECT_EQ(fake->Asked("b"), 0);
  EXPECT_THAT(logged(), HasSubstr("seen: turn t1 of sorrelby (5e55a1de) not looked at within the window; its "
                                  "briefing stays"));
  EXPECT_THAT(logged(), Not(HasSubstr("turn t2")));
  EXPECT_EQ(d->backlog->Count(), 1u);
}

// A pane focused by one client that came over ssh from the Mac.
paneFacts macFacts() {
  paneFacts f;
  f.session = "main";
  f.pane = "terminal_3";
  f.clients = {{1, "terminal_3"}};
  f.procs = {protocol::ZellijProc{.pid = 40, .tty = "pts/1", .terminal = false, .via = "ssh", .peer_ip = "::ffff:10.0.0.5",
                                  .peer_port = 52100, .mosh_port = 0, .note = "under sshd: me@pts/1"}};
  f.addrs = {"10.0.0.9"};
  f.host = "mac";
  protocol::Desk d;
  d.gui = true;
  d.front = std::string(kGhosttyBundleID);
  d.front_name = "Ghostty";
  // Reads as "input 5s ago" in the verdicts, since fractions of a second are cut off.
  d.idle_seconds = 5.5;
  d.addrs = {"10.0.0.5", "fe80::1"};
  d.remotes = {protocol::DeskRemote{.pid = 700, .kind = "ssh", .tty = "ttys004", .terminal = true,
                                    .remote_ip = "10.0.0.9", .remote_port = 0, .local_port = 52100}};
  // Seconds since each terminal was typed into. ttys004, the one that shows the pane, has the
  // smaller value, so the unchanged facts give a seen verdict.
  d.terminal_ttys = {{"ttys003", 30}, {"ttys004", 5}};
  f.desk = d;
  return f;
}

TEST(TerminalDecision, TheRulesInOrder) {
  struct Case {
    const char* name;
    // Edits facts that give a seen verdict as they stand, so each case shows what its own change
    // does.
    std::function<void(paneFacts&)> change;
    bool seen;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"typed into last", [](paneFacts&) {}, true,
       "in main terminal_3, shown in Ghostty ttys004 on mac (ssh 700 from port 52100), typed into 5s ago, input 5s ago"},
      {"processes and clients differ", [](paneFacts& f) { f.procs.push_back(f.procs[0]); }, false,
       "zellij lists 1 clients of main but 2 client processes were found, so which terminal shows it is unknown"},
      {"no Mac", [](paneFacts& f) { f.desk.reset(); f.note = "no client is connected from another machine"; }, false,
       "main terminal_3 is focused, but no client is connected from another machine"},
      {"not the Mac", [](paneFacts& f) { f.procs[0].peer_ip = "10.0.0.77"; }, false,
       "main terminal_3 is focused, but no client of it is linked to Ghostty on the Mac: client pid 40 came over ssh "
       "from 10.0.0.77, which is not the Mac"},
      {"own screen", [](paneFacts& f) { f.procs[0].via = "local"; f.procs[0].note = ""; }, false,
       "main terminal_3 is focused, but no client of it is linked to Ghostty on the Mac: client pid 40 is on this "
       "machine's own screen (-)"},
      {"mosh port gone", [](paneFacts& f) { f.procs[0].via = "mosh"; }, false,
       "main terminal_3 is focused, but no client of it is linked to Ghostty on the Mac: client pid 40 runs under mosh "
       "port 0, which no mosh-client on the Mac holds (its Mac end has gone)"},
      {"screen unread", [](paneFacts& f) { f.desk->gui = false; f.desk->errors = {"a", "b"}; }, false,
       "the Mac's screen could not be read (a; b)"},
      {"locked", [](paneFacts& f) { f.desk->locked = true; }, false, "the Mac's screen is locked"},
      {"other app", [](paneFacts& f) { f.desk->front = "com.apple.Safari"; f.desk->front_name = "Safari"; }, false,
       "Ghostty is not in front on the Mac (Safari is)"},
      {"idle", [](paneFacts& f) { f.desk->idle_seconds = 60; }, false,
       "Ghostty is in front but the Mac has had no input for 1m0s"},
      {"only window", [](paneFacts& f) { f.desk->terminal_ttys = {{"ttys004", -1}}; }, true,
       "in main terminal_3, Ghostty's only window ttys004 (ssh 700 from port 52100), input 5s ago"},
      {"windows unread", [](paneFacts& f) { f.desk->terminal_ttys = {{"ttys004", -1}, {"ttys003", -1}}; }, false,
       "Ghostty is in front and in use, but which of its windows was last typed into cannot be read"},
      {"typed elsewhere", [](paneFacts& f) { f.desk->terminal_ttys = {{"ttys003", 1}, {"ttys004", 5}}; }, false,
       "Ghostty is in front and in use, but the last typing was in ttys003, not ttys004 which shows main terminal_3"},
  };
  for (const auto& c : cases) {
    // Fresh facts for each case, so that no change carries over to the next.
    paneFacts f = macFacts();
    c.change(f);
    seenVerdict v = decideTerminal(f);
    EXPECT_EQ(v.seen, c.seen) << c.name;
    // The text is compared with `where` for a seen verdict and with `why` otherwise, the same
    // choice decideTerminal makes in filling them.
    EXPECT_EQ(v.seen ? v.where : v.why, c.text) << c.name;
  }
}

TEST(TerminalDecision, SmallForms) {
  EXPECT_EQ(zellijPaneName("3"), "terminal_3");
  EXPECT_EQ(zellijPaneName("plugin_1"), "plugin_1");
  EXPECT_EQ(idleText(-1), "an unknown time");
  // 125.9 s is cut to 125 s and not rounded to 126, hence 2m5s.
  EXPECT_EQ(idleText(125.9), "2m5s");
  EXPECT_EQ(normalAddr("::ffff:10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(normalAddr("fe80::1%en0"), "fe80::1");
  // The standard text is in lower case with the run of zero groups shortened, so two spellings of
  // one address compare equal.
  EXPECT_EQ(normalAddr("2001:DB8:0:0::1"), "2001:db8::1");
}

}  // namespace
}  // namespace pellora::daemon
