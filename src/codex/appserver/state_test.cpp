// The client's pure parts: seen-sets, thread state, statuses, request keys,
// message decoding, turns and the embedded schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codex/appserver/internal.h"
#include "json/marshal.h"
#include "json/parse.h"

namespace pellora::appserver {
namespace {

// Tests the state, decoding and schema helpers directly, without a connection. JSON inputs are
// written inline and go through parsed, which dereferences the result unchecked and so needs valid
// text. Several tests pin exact limits and key texts that other code relies on.
json::Value parsed(std::string_view text) { return *json::Parse(text); }

TEST(SeenSet, KeepsTheNewest4096) {
  seenSet s;
  EXPECT_TRUE(s.add("a"));
  EXPECT_FALSE(s.add("a"));
  // With "a" the set has taken 4097 ids, one over the limit, so "a" falls out and id0 is now the
  // oldest. Adding "a" again then pushes out id0.
  for (int i = 0; i < 4096; ++i) s.add("id" + std::to_string(i));
  EXPECT_FALSE(s.has("a"));
  EXPECT_TRUE(s.has("id0"));
  EXPECT_TRUE(s.add("a"));
  EXPECT_FALSE(s.has("id0"));
  EXPECT_EQ(s.order.size(), 4096u);
}

TEST(ThreadState, CompletionsAndNewness) {
  threadState st;
  st.watchSince = base::Time::Unix(1000, 0);
  // The result tells whether the turn had completed before, so the first call is false and the
  // second true.
  EXPECT_FALSE(st.turnCompleted("t1"));
  EXPECT_TRUE(st.turnCompleted("t1"));
  EXPECT_TRUE(st.turns.has("t1"));
  Turn old;
  old.Status = "completed";
  // Watching began at 1000 and the slack is two seconds, so 997 lies before the limit of 998.
  // Moving the completion to 999 is enough to make the turn new, although its start stays old.
  old.StartedAt = base::Time::Unix(997, 0);
  old.CompletedAt = base::Time::Unix(997, 0);
  EXPECT_FALSE(st.newSinceWatching(old));
  old.CompletedAt = base::Time::Unix(999, 0);
  EXPECT_TRUE(st.newSinceWatching(old));
  Turn running;
  running.Status = "inProgress";
  EXPECT_TRUE(st.newSinceWatching(running));
}

TEST(ThreadState, ApplyKeepsKnownNameTimesAndStatus) {
  threadState st;
  st.apply(parsed(R"({"id":"a","name":"Named","createdAt":5,"status":{"type":"active","activeFlags":["x"]}})"));
  // The null name, the zero time and the empty status type are each unusable, so the values from
  // the first message must survive.
  st.apply(parsed(R"({"id":"a","name":null,"createdAt":0,"status":{"type":""},"model":null})"));
  EXPECT_EQ(st.t.Name, "Named");
  EXPECT_EQ(st.t.CreatedAt.Unix(), 5);
  EXPECT_EQ(st.status.String(), "active (x)");
  ServerRequest r;
  // The shape Client::serverRequest builds for thread a and request 1 with no item or approval id.
  r.Key = "a#1##";
  st.addPending(r);
  Thread snap = st.snapshot();
  st.removePending("a#1##");
  // The snapshot was taken before the removal and must still hold the request, which shows that it
  // is a copy.
  EXPECT_EQ(snap.PendingRequests.size(), 1u);
  EXPECT_TRUE(st.snapshot().PendingRequests.empty());
}

TEST(ThreadStatus, EqualIgnoresFlagOrder) {
  ThreadStatus a{"active", {"waitingOnApproval", "waitingOnUserInput"}};
  ThreadStatus b{"active", {"waitingOnUserInput", "waitingOnApproval"}};
  EXPECT_TRUE(a.Equal(b));
  // The flag counts differ, so the comparison is false before any sorting.
  EXPECT_FALSE(a.Equal(ThreadStatus{"active", {"waitingOnApproval"}}));
  EXPECT_EQ(a.String(), "active (waitingOnApproval, waitingOnUserInput)");
  EXPECT_TRUE(a.WaitingOnApproval());
  EXPECT_EQ((ThreadStatus{"idle", {}}).String(), "idle");
}

TEST(RequestKey, CanonicalIdText) {
  // One number can be written in several ways, and all must lead to the same pending request. The
  // string "7" keeps its quotes and so stays a different id.
  for (const char* id : {"7", "7.0", "7e0"}) EXPECT_EQ(requestKey("t1", parsed(id)), "t1#7") << id;
  EXPECT_EQ(requestKey("t1", parsed(R"("7")")), R"(t1#"7")");
  EXPECT_EQ(requestKey("t1", parsed("0")), "t1#0");
  EXPECT_EQ(replyKey(parsed("7")), "7");
  // replyKey is stricter than requestKey: of these ids only the plain integer 7 gives a key, and
  // the others give an empty text.
  EXPECT_EQ(replyKey(parsed("7.0")), "");
  EXPECT_EQ(replyKey(parsed(R"("7")")), "");
}

TEST(Messages, DecodeAndSort) {
  auto bad = decodeMessage("garbage");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), testing::StartsWith("unreadable message: "));
  EXPECT_FALSE(decodeMessage(R"({"method":5})"));
  // An id of 0 is still an id, so presence is what counts and not the value.
  auto both = decodeMessage(R"({"id":0,"method":"m","params":{}})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->hasID);
  auto neither = decodeMessage(R"({"emittedAtMs":1})");
  ASSERT_TRUE(neither);
  EXPECT_FALSE(neither->hasID);
  EXPECT_TRUE(neither->method.empty());
}

TEST(Turns, FromTheWire) {
  // The null error must read as no error, and a start of 0 as the epoch, distinct from the unset
  // completion time.
  Turn t = wireTurn(parsed(R"({"id":"t","status":"failed","error":null,"startedAt":0,"durationMs":1500})"));
  EXPECT_FALSE(t.Error);
  EXPECT_EQ(t.StartedAt.Unix(), 0);
  EXPECT_FALSE(t.StartedAt.IsZero());
  EXPECT_TRUE(t.CompletedAt.IsZero());
  EXPECT_EQ(t.Duration, base::milliseconds(1500));
  // Numbers past what a time or a length holds, or not whole, are left out.
  for (const char* bad : {"31797492430201", "-9223372036854775808", "18446744073709551615", "1.5e300", "2.5"}) {
    SCOPED_TRACE(bad);
    Turn odd = wireTurn(parsed(std::string(R"({"id":"t","startedAt":)") + bad + R"(,"durationMs":)" + bad + "}"));
    EXPECT_EQ(odd.Duration, base::Duration{});
    // Whole numbers are left out of this check because one that fits an int64, such as
    // 31797492430201, does give a start time.
    if (std::string_view(bad).find_first_of(".e") != std::string_view::npos) {
      EXPECT_TRUE(odd.StartedAt.IsZero());
    }
  }
  // Text is kept for agent messages alone, so that of a reasoning item is dropped.
  Item reasoning = parseItem(std::make_shared<json::Value>(parsed(R"({"type":"reasoning","id":"r","text":"x"})")));
  EXPECT_EQ(reasoning.Text, "");
  Item user = parseItem(std::make_shared<json::Value>(parsed(R"({"type":"userMessage","id":"u","clientId":"pellora:1"})")));
  EXPECT_EQ(user.ClientID(), "pellora:1");
  Item agent = parseItem(std::make_shared<json::Value>(parsed(R"({"type":"agentMessage","id":"a","clientId":"x"})")));
  EXPECT_EQ(agent.ClientID(), "");
  // The numeric type makes the whole item undecodable, so even its valid id is not taken over.
  EXPECT_EQ(parseItem(std::make_shared<json::Value>(parsed(R"({"type":1,"id":"a"})"))).ID, "");
}

TEST(Schema, EmbeddedDocument) {
  // The size and the counts below are exact, so a change to the embedded schema has to be matched
  // here.
  EXPECT_EQ(EmbeddedSchemaText().size(), 13784u);
  Schema s = EmbeddedSchema();
  EXPECT_EQ(s.CodexVersion, "0.155.1");
  EXPECT_EQ(s.ClientRequests.size(), 167u);
  EXPECT_EQ(s.Notifications.size(), 84u);
  EXPECT_EQ(s.ServerRequests.size(), 11u);
  EXPECT_EQ(s.Types.size(), 17u);
  Schema::Used used;
  // "turn/start" and "Turn" are in the schema and must not be reported. The unknown requests are
  // given in reverse to show that the result is sorted.
  used.ClientRequests = {"turn/start", "zz/new", "aa/new"};
  used.Types = {"Turn", "Nope"};
  EXPECT_EQ(s.Missing(used),
            (std::vector<std::string>{"client request aa/new", "client request zz/new", "type Nope"}));
}

TEST(Errors, SentinelsAndRefusals) {
  EXPECT_EQ(ErrNotConnected().Message(), "not connected to the Codex app-server");
  EXPECT_TRUE(IsNotConnected(base::Errorf("x: %w", ErrNotConnected())));
  // A new error with the same text is not the sentinel: wrapping with %w is recognised, equal
  // wording is not.
  EXPECT_FALSE(IsNotConnected(base::Error("not connected to the Codex app-server")));
  // The phrase at the end of a longer message does not suffice to count as this refusal.
  EXPECT_FALSE(IsNoActiveTurn(base::Error("turn/steer: connection closed: no active turn")));
  // Thirteen characters stay whole, while fourteen are cut to the last twelve.
  EXPECT_EQ(shortID("0123456789abc"), "0123456789abc");
  EXPECT_EQ(shortID("0123456789abcd"), "23456789abcd");
}

}  // namespace
}  // namespace pellora::appserver
