// The card state of a session and of the card, its urgency and its alert.
#include "daemon/phone/card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::daemon {
namespace {

// The fixed clock of these tests. The functions under test take the current time as an argument,
// so each expected moment can be written as an exact offset from this one and the edge cases hit
// their boundary to the second. The tests go from one session's state to the whole card built from
// many sessions and briefings, then to the alert text and urgency derived from a finished card.
const base::Time kNow = base::Time::Unix(1'800'000'000, 0);

TEST(CardStateTest, OneSession) {
  // Each case edits a default session, which has no event, answer or stop. `until` is the moment
  // the session would turn idle by itself; left unset, it says that no such moment is expected.
  struct Case {
    std::string name;
    std::function<void(registry::Session&)> set;
    std::string state;
    base::Time until;
  } cases[] = {
      {"nothing", [](registry::Session&) {}, "idle", {}},
      {"recent event", [](registry::Session& s) { s.Activity.last_event_at = kNow.Add(-std::chrono::seconds(60)); },
       "working", kNow.Add(std::chrono::seconds(540))},
      {"the 600 s edge",
       [](registry::Session& s) { s.Activity.last_event_at = kNow.Add(-std::chrono::seconds(600)); },
       "idle",
       {}},
      {"just inside", [](registry::Session& s) { s.Activity.last_event_at = kNow.Add(-std::chrono::seconds(599)); },
       "working", kNow.Add(std::chrono::seconds(1))},
      {"10 s after the answer",
       [](registry::Session& s) {
         s.LastAnswer = protocol::Answer{};
         // The answer's tail runs 15 s, from 30 s ago to 15 s ago. An event 20 s ago falls inside
         // it and does not count as work.
         s.LastAnswer->ts = kNow.Add(-std::chrono::seconds(30));
         s.Activity.last_event_at = kNow.Add(-std::chrono::seconds(20));
       },
       "idle",
       {}},
      {"20 s after the answer",
       [](registry::Session& s) {
         s.LastAnswer = protocol::Answer{};
         s.LastAnswer->ts = kNow.Add(-std::chrono::seconds(30));
         // With the same tail ending 15 s ago, an event 10 s ago is past it and counts. The
         // session stays working for 600 - 10 = 590 s more.
         s.Activity.last_event_at = kNow.Add(-std::chrono::seconds(10));
       },
       "working", kNow.Add(std::chrono::seconds(590))},
      {"at the turn's end",
       [](registry::Session& s) {
         s.Activity.last_event_at = kNow.Add(-std::chrono::seconds(10));
         // Equal times are the edge here: an event must be strictly later than the turn's end to
         // count.
         s.Activity.turn_ended_at = s.Activity.last_event_at;
       },
       "idle",
       {}},
      {"before the stop",
       [](registry::Session& s) {
         s.Activity.last_event_at = kNow.Add(-std::chrono::seconds(10));
         // The event came 5 s before the stop, so it no longer keeps the session working although
         // it is well within 600 s.
         s.StoppedAt = kNow.Add(-std::chrono::seconds(5));
       },
       "idle",
       {}},
      {"subagents", [](registry::Session& s) { s.Subagents.resize(1); }, "working", {}},
      {"waiting with subagents",
       [](registry::Session& s) {
         s.Subagents.resize(1);
         // Both conditions hold at once, which pins the precedence: waiting wins over subagents.
         s.Waiting.kind = "permission";
       },
       "blocked",
       {}},
  };
  for (const auto& c : cases) {
    registry::Session s;
    c.set(s);
    auto [state, until] = sessionCardStateUntil(s, kNow);
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(until, c.until) << c.name;
    EXPECT_EQ(sessionCardState(s, kNow), c.state) << c.name;
  }
}

// Builds a session last seen `ago` seconds before `kNow`; only "working" also gets an event at
// that moment. An empty name leaves the project empty too, which makes a session the card cannot
// label.
registry::Session session(const std::string& id, const std::string& name, const std::string& state, int ago = 0) {
  registry::Session s;
  s.SessionID = id;
  s.Identity.name = name;
  s.Identity.colour = "#010203";
  s.Project = name.empty() ? "" : name + "-project";
  s.LastSeen = kNow.Add(-std::chrono::seconds(ago));
  if (state == "blocked") s.Waiting.kind = "question";
  if (state == "working") s.Activity.last_event_at = kNow.Add(-std::chrono::seconds(ago));
  return s;
}

protocol::BacklogItem item(const std::string& session, bool digested = false) {
  protocol::BacklogItem i;
  i.session_id = session;
  i.digested = digested;
  return i;
}

TEST(CardStateTest, TheCard) {
  auto [empty, none] = computeCardState({}, {}, kNow);
  EXPECT_EQ(empty.owed, 0);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.updated_at, kNow.Unix());
  EXPECT_TRUE(none.IsZero());

  // A nested session gets no row even when it is blocked, yet the briefing it owes below still
  // counts in the total.
  registry::Session nested = session("n", "nested", "blocked");
  nested.Nested = true;
  std::vector<registry::Session> sessions = {session("idle-owed", "quiet", "idle"),
                                             session("w2", "two", "working", 5),
                                             session("w1", "one", "working", 5),
                                             session("b", "billing", "blocked", 100),
                                             nested,
                                             session("", "noid", "blocked"),
                                             session("nameless", "", "blocked"),
                                             session("idle", "nothing", "idle")};
  // Of four briefings the digested one is dropped, leaving 3 owed. One of these belongs to the
  // nested session and one to a session not in the list, so the rows add up to less than the
  // total.
  auto [card, next] =
      computeCardState(sessions, {item("idle-owed"), item("n"), item("idle-owed", true), item("gone")}, kNow);
  EXPECT_EQ(card.owed, 3);
  std::vector<std::string> ids;
  for (const auto& r : card.rows) ids.push_back(r.session_id);
  // The blocked session leads although it was active longest ago. The two working ones tie at 5 s,
  // so their ids decide, and the idle one is present only because it owes a briefing.
  EXPECT_THAT(ids, testing::ElementsAre("b", "w1", "w2", "idle-owed"));
  EXPECT_EQ(card.rows[3].state, "idle");
  EXPECT_EQ(card.rows[3].owed, 1);
  EXPECT_EQ(card.rows[0].name, "billing");
  EXPECT_EQ(card.rows[0].colour, "#010203");
  // Both working sessions had their event 5 s ago, so the next change is due after 600 - 5 = 595
  // s.
  EXPECT_EQ(next, kNow.Add(std::chrono::seconds(595)));

  std::vector<registry::Session> ten;
  // Session s0 is the most recent and s9 the oldest, so the cut at eight rows keeps s0 to s7 and
  // counts the other two in `more`.
  for (int i = 0; i < 10; ++i) ten.push_back(session("s" + std::to_string(i), "p", "working", i));
  auto [cut, unused] = computeCardState(ten, {}, kNow);
  EXPECT_EQ(cut.rows.size(), 8u);
  EXPECT_EQ(cut.more, 2);
  EXPECT_EQ(cut.rows.back().session_id, "s7");
}

protocol::CardRow row(const std::string& id, const std::string& name, const std::string& state) {
  protocol::CardRow r;
  r.session_id = id;
  r.name = name;
  r.state = state;
  return r;
}

TEST(CardStateTest, AlertAndUrgency) {
  protocol::CardState s;
  s.rows = {row("a", "billing", "blocked"), row("b", "x", "working"), row("c", "y", "working")};
  s.owed = 3;
  EXPECT_EQ(cardAlert(s), (std::pair<std::string, std::string>{"Pellora", "Billing needs you, 2 working, 3 waiting"}));
  protocol::CardState two;
  // The accented letter takes more than one byte in UTF-8, so capitalising only the first byte
  // would fail the single-name check below.
  two.rows = {row("a", "é", "blocked"), row("b", "x", "blocked"), row("c", "y", "idle")};
  EXPECT_EQ(cardAlert(two).second, "2 projects need you, 1 idle");
  EXPECT_EQ(cardAlert(protocol::CardState{}).second, "");
  two.rows.resize(1);
  EXPECT_EQ(cardAlert(two).second, "É needs you");

  protocol::CardState before;
  before.owed = 2;
  before.rows = {row("a", "a", "blocked")};
  // Without a previous card nothing is urgent, even with a blocked row and briefings owed.
  EXPECT_FALSE(cardUrgent(nullptr, before));
  protocol::CardState more = before;
  more.owed = 3;
  EXPECT_TRUE(cardUrgent(&before, more));
  protocol::CardState fewer = before;
  fewer.owed = 1;
  EXPECT_FALSE(cardUrgent(&before, fewer));
  protocol::CardState newBlock = before;
  newBlock.rows.push_back(row("b", "b", "blocked"));
  EXPECT_TRUE(cardUrgent(&before, newBlock));
  protocol::CardState unblocked = before;
  // The same session leaving the blocked state is a change, but not an urgent one.
  unblocked.rows[0].state = "working";
  EXPECT_FALSE(cardUrgent(&before, unblocked));

  // An unset time must lose on either side, or a zero would pass for the earliest moment.
  EXPECT_EQ(earliest({}, kNow), kNow);
  EXPECT_EQ(earliest(kNow, {}), kNow);
  EXPECT_EQ(earliest(kNow, kNow.Add(std::chrono::seconds(1))), kNow);
  EXPECT_EQ(earliest(kNow.Add(std::chrono::seconds(1)), kNow), kNow);
}

}  // namespace
}  // namespace pellora::daemon
