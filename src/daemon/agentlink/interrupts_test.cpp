// Stops asked for from the app, applied at the session's tool hooks; the
// foreground command book; and the interrupt route's session reference.
#include "daemon/agentlink/link_testing.h"

namespace pellora::daemon {
namespace {

using linktest::LinkTest;
using ::testing::HasSubstr;

// Hook calls toolHook directly, past the route handler, and Running and Pending read the two maps
// of `stops` that toolHook and interruptSession share, so a test sees both the answer and the
// state left behind.
class InterruptTest : public LinkTest {
 protected:
  // A Claude Code session that is working: an event just now, no answer.
  void Working(const std::string& id = "s1", const std::string& harness = "") {
    // Add goes through the registry's Update, so calling Working again for an id refreshes its
    // record. The fresh event time matters: interruptSession turns down a session whose card state
    // is not "working".
    Add(id, [&](registry::Session& s) {
      s.Harness = harness;
      s.ClaudePID = 999999;  // no such process: nothing is signalled
      s.Identity.name = "Juniper";
      s.Activity.last_event_at = base::Time::Now();
    });
  }
  protocol::ToolHookResponse Hook(const std::string& event, const std::string& tool = "Bash",
                                  const std::string& tool_use_id = "", const std::string& agent = "",
                                  bool background = false, const std::string& id = "s1") {
    // The time given here is kept with a foreground Bash call and later handed to
    // EndForegroundTool when an interrupt finds that call running.
    return d->toolHook({.session_id = id, .event = event, .tool_name = tool, .tool_use_id = tool_use_id,
                        .background = background, .agent_id = agent, .at = base::Time::Now()});
  }
  bool Running(const std::string& id = "s1") {
    std::lock_guard lock(d->stops->mu);
    return d->stops->running.contains(id);
  }
  bool Pending(const std::string& id = "s1") {
    std::lock_guard lock(d->stops->mu);
    return d->stops->pending.contains(id);
  }
  static std::string Encoded(const protocol::ToolHookResponse& r) { return *json::Encode(r); }
};

// Compared as a whole encoding, so it also shows that an applied stop carries no context text.
constexpr const char* kStop = R"({"stop":true,"reason":"Stopped from Pellora"})";

TEST_F(InterruptTest, AStopIsAppliedAtTheNextToolCallAndAFailedCommandIsToldFirst) {
  Working();
  EXPECT_EQ(Encoded(Hook("PreToolUse", "Bash", "t1")), "{}");
  EXPECT_TRUE(Running());
  auto st = d->interruptSession("s1");
  EXPECT_TRUE(st.ok);
  EXPECT_FALSE(st.ended);  // no process of the agent's ran the command
  // A false `ended` and an empty error are left out of the encoding.
  EXPECT_EQ(*json::Encode(st), R"({"type":"interrupt_status","session_id":"s1","ok":true})");
  EXPECT_TRUE(Logged("interrupt: Juniper asked to stop at its next tool call"));

  // The ended command fails: the model is told, and the stop stays.
  auto failed = Hook("PostToolUseFailure", "Bash", "t1");
  // The failed call is already over, so there is nothing to refuse: the answer carries only
  // context for the model, and the pending stop is kept for the next call.
  EXPECT_FALSE(failed.stop);
  EXPECT_THAT(failed.context, HasSubstr("The user stopped this turn from Pellora, the way pressing Escape would; "
                                        "that is why the command was ended."));
  EXPECT_TRUE(Logged("interrupt: told s1 its turn was stopped, after its Bash failed"));
  // The failure's id t1 matches the recorded call, which clears the command book without touching
  // the pending stop.
  EXPECT_FALSE(Running());
  EXPECT_TRUE(Pending());
  EXPECT_FALSE(d->reg->Get("s1")->StoppedAt.IsZero());

  // The stop is not tied to Bash: a Read call is refused just the same, and this takes the stop
  // out of the pending map.
  EXPECT_EQ(Encoded(Hook("PreToolUse", "Read")), kStop);
  EXPECT_TRUE(Logged("interrupt: stopped s1 at its PreToolUse of Read"));
  EXPECT_EQ(Encoded(Hook("PreToolUse", "Read")), "{}");  // applied once
}

TEST_F(InterruptTest, WhatEndsOrKeepsAPendingStop) {
  struct stopCase {
    std::string name;
    std::function<void()> events;  // after the interrupt
    bool pending;
  };
  std::vector<stopCase> cases = {
      {"a permission request never applies it",
       [this] {
         // toolHook returns on these two events before it looks at the pending stops.
         EXPECT_EQ(Encoded(Hook("PermissionRequest")), "{}");
         EXPECT_EQ(Encoded(Hook("PermissionDenied")), "{}");
       },
       true},
      {"a subagent's prompt keeps it", [this] { Hook("UserPromptSubmit", "", "", "a1"); }, true},
      {"the main agent's prompt drops it", [this] { Hook("UserPromptSubmit", ""); }, false},
      {"a subagent's tool call applies it",
       [this] { EXPECT_EQ(Encoded(Hook("PostToolUse", "Bash", "", "a1")), kStop); }, false},
      {"the turn's end drops it", [this] { d->dropInterrupt("s1"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Working();
    ASSERT_TRUE(d->interruptSession("s1").ok);
    c.events();
    EXPECT_EQ(Pending(), c.pending);
    // Cases that keep their stop would otherwise hand it on to the next one, since all share the
    // session s1.
    d->dropInterrupt("s1");
  }
}

TEST_F(InterruptTest, AStopLivesTenMinutes) {
  Working();
  // The limit is 600 seconds and only a greater age drops the stop: at 599 it is applied, at 601
  // it is discarded and the call goes through. Either way nothing stays pending.
  for (auto [age, applied] : std::vector<std::pair<int, bool>>{{599, true}, {601, false}}) {
    {
      // Written straight into the map because interruptSession always stamps the current time. The
      // block ends the lock before Hook, as toolHook takes the same mutex.
      std::lock_guard lock(d->stops->mu);
      d->stops->pending["s1"] = base::Time::Now().Add(-std::chrono::seconds(age));
    }
    EXPECT_EQ(Encoded(Hook("PreToolUse", "Read")), applied ? kStop : "{}") << age;
    EXPECT_FALSE(Pending());
  }
}

TEST_F(InterruptTest, TheForegroundCommandBook) {
  Working();
  Hook("PreToolUse", "Bash", "t1", "", true);  // sent to the background
  EXPECT_FALSE(Running());
  Hook("PreToolUse", "Read", "t2");
  EXPECT_FALSE(Running());
  Hook("PreToolUse", "Bash", "t3");
  // The book holds t3, so an end reported for t4 leaves it in place.
  Hook("PostToolUse", "Bash", "t4");  // another call's end
  EXPECT_TRUE(Running());
  Hook("PostToolUse", "Bash", "");  // no id: taken as this one's
  EXPECT_FALSE(Running());
}

TEST_F(InterruptTest, InterruptsThatCannotBeAsked) {
  auto unknown = d->interruptSession("nobody");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "Pellora doesn't know that session");
  // Without a recent event the interrupt is turned down before anything is stored, hence no
  // pending stop below.
  Add("idle");  // no recent activity
  auto idle = d->interruptSession("idle");
  EXPECT_FALSE(idle.ok);
  EXPECT_EQ(idle.error, "that session isn't working right now");
  EXPECT_FALSE(Pending("idle"));

  // Two interrupts leave one stop, the later one's.
  Working();
  d->interruptSession("s1");
  base::Time first = d->stops->pending["s1"];
  d->interruptSession("s1");
  // Pending stops are keyed by session, so the second interrupt overwrites the first one's time.
  // "Not before" also allows two equal clock readings.
  EXPECT_FALSE(d->stops->pending["s1"].Before(first));
  EXPECT_EQ(d->stops->pending.size(), 1u);
}

TEST_F(InterruptTest, ACodexStopHoldsForTheWholeTurn) {
  Working("c1", "codex");
  ASSERT_TRUE(d->interruptSession("c1").ok);
  auto pre = Hook("PreToolUse", "Bash", "", "", false, "c1");
  EXPECT_TRUE(pre.stop);
  EXPECT_THAT(pre.reason, HasSubstr("the way pressing Escape would. Do not continue"));
  // After a call has run there is nothing left to refuse, so the same text comes as context
  // instead of as a reason.
  auto post = Hook("PostToolUse", "Bash", "", "", false, "c1");
  EXPECT_FALSE(post.stop);
  EXPECT_EQ(post.context, pre.reason);
  // For a codex session toolHook skips the erase, so the stop outlives both hooks; a Claude Code
  // stop would have been used up by the first.
  EXPECT_TRUE(Pending("c1"));
  EXPECT_TRUE(Logged("interrupt: refused c1's Bash, its turn was stopped"));
  // Codex's own abort of the turn ends it.
  Hook("Interrupt", "", "", "", false, "c1");
  EXPECT_FALSE(Pending("c1"));
  EXPECT_EQ(Encoded(Hook("PreToolUse", "Bash", "", "", false, "c1")), "{}");
}

TEST_F(InterruptTest, TheRouteFindsTheSessionByIDNameOrPrefix) {
  Working("4f1c0a-first");
  Working("4f1c0b-second");
  // Working names every session Juniper, so this second Add gives the record a name of its own.
  Add("4f1c0b-second", [](registry::Session& s) { s.Identity.name = "Maple"; });
  Working("maple-prefix");  // an id with a prefix that is also a name
  Add("maple-prefix", [](registry::Session& s) { s.Identity.name = "Birch"; });
  // The fixture counts a process as live only when its pid is above zero, which keeps this session
  // out of the lookup.
  Add("gone", [](registry::Session& s) { s.ClaudePID = 0; });
  struct refCase {
    std::string ref, want;
  };
  // For "maple", the session named Maple and the id maple-prefix both match; sessionNamed looks
  // through the whole list and prefers the name. Matching ignores the case of the reference, so
  // "MAPLE" gives the same.
  for (const auto& c : std::vector<refCase>{{"4f1c0a-first", "4f1c0a-first"},
                                            {"MAPLE", "4f1c0b-second"},
                                            {"maple", "4f1c0b-second"},  // a name beats a prefix
                                            {"4f1c0a", "4f1c0a-first"},
                                            {"4f1c0", ""},  // a prefix of two: the one seen last
                                            {"gone", ""},
                                            {"oak", ""}}) {
    std::string got = d->findSessionRef(c.ref);
    if (c.ref == "4f1c0") {
      EXPECT_TRUE(got == "4f1c0a-first" || got == "4f1c0b-second") << got;
    } else {
      EXPECT_EQ(got, c.want) << c.ref;
    }
  }

  auto blank = Call(&Daemon::handleInterrupt, R"({"session":"   "})");
  EXPECT_EQ(blank.Status(), 400);
  EXPECT_EQ(blank.Body(), "name a session\n");
  // A body that does not decode yields an empty reference, and so the same 400 as a blank one.
  EXPECT_EQ(Call(&Daemon::handleInterrupt, "not json").Status(), 400);
  auto none = Call(&Daemon::handleInterrupt, R"({"session":" oak "})");
  // The lookup uses the trimmed reference, but the error repeats the session as it was sent, hence
  // the double space before "oak".
  EXPECT_EQ(none.Body(), "{\"type\":\"interrupt_status\",\"session_id\":\"\",\"ok\":false,\"error\":\"no live session "
                         "matches  oak \"}\n");
  auto named = Call(&Daemon::handleInterrupt, R"({"session":" Birch "})");
  EXPECT_EQ(named.Body(), "{\"type\":\"interrupt_status\",\"session_id\":\"maple-prefix\",\"ok\":true}\n");
  EXPECT_TRUE(Pending("maple-prefix"));
}

TEST_F(InterruptTest, BadToolHookBodiesGetAnEmptyAnswer) {
  // Covers an empty body, one that is not JSON, a missing session id and an id of the wrong type.
  // Each gets the default response, which stops nothing.
  for (const char* body : {"", "not json", R"({"event":"PreToolUse"})", R"({"session_id":5})"}) {
    auto w = Call(&Daemon::handleToolHook, body);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "{}\n") << body;
  }
}

}  // namespace
}  // namespace pellora::daemon
