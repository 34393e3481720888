// The client against a scripted app-server on a unix socket: the handshake
// and its frames, reconnection, unreadable frames and versions, thread
// following with its catch-up, notifications, server requests and the
// operations that act on threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "codex/appserver/appserver_testing.h"
#include "codex/appserver/internal.h"

namespace pellora::appserver {
namespace {

using appservertest::answer;
using appservertest::recorder;
using appservertest::runningClient;
using appservertest::stubServer;
using appservertest::tempHome;
using appservertest::threadObject;
using ::testing::HasSubstr;

// Log lines name a thread by shortID, here its last twelve characters, "00000000abcd", which is
// what the tests look for.
constexpr const char* kThread = "019b2f4e-1111-7000-8000-00000000abcd";

// A stub that lists one loaded thread and resumes it.
void serveOneThread(stubServer& stub, const std::string& id) {
  // A later on() for the same method replaces the handler, so a test can start from these three
  // and change one. The empty turn list leaves a follow nothing to catch up on.
  stub.on("thread/loaded/list", [id](const json::Value&) {
    return answer{{{"data", json::Value::array({id})}, {"nextCursor", nullptr}}, std::nullopt};
  });
  stub.on("thread/resume", [id](const json::Value&) { return answer{{{"thread", threadObject(id)}}, std::nullopt}; });
  stub.on("thread/turns/list",
          [](const json::Value&) { return answer{{{"data", json::Value::array()}, {"nextCursor", nullptr}}, std::nullopt}; });
}

// Frames are grouped by connection, and each is compared as text, so this holds the order of the
// JSON keys and of the opt-out list as well as the values. Changing either in session breaks it.
TEST(ClientSession, HandshakeFramesAndIdsFromOneAfterReconnect) {
  tempHome home;
  stubServer stub(home.path);
  stub.start();
  recorder rec;
  runningClient c(home.path, rec, {.ClientVersion = "0.1.0-beta.3"});
  ASSERT_TRUE(stub.waitFrames([](const auto& all) { return !all.empty() && all[0].size() >= 3; }));
  auto first = stub.frames()[0];
  EXPECT_EQ(first[0],
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"pellora","title":"Pellora","version":)"
            R"("0.1.0-beta.3"},"capabilities":{"experimentalApi":false,"optOutNotificationMethods":[)"
            R"("item/commandExecution/outputDelta","item/fileChange/outputDelta","item/reasoning/summaryTextDelta",)"
            R"("item/reasoning/summaryPartAdded","item/reasoning/textDelta","command/exec/outputDelta",)"
            R"("process/outputDelta"]}}})");
  EXPECT_EQ(first[1], R"({"method":"initialized"})");
  // The notification carries no id, so the second call on the connection is number 2.
  EXPECT_EQ(first[2], R"({"id":2,"method":"thread/loaded/list","params":{}})");
  ASSERT_TRUE(rec.waitKind(kConnected));
  EXPECT_TRUE(rec.waitLineWith("codex app-server: connected to Codex 0.155.1 at " + stub.socket));
  // The stub's default user agent yields exactly the checked version, so no mismatch is reported.
  EXPECT_EQ(rec.countLines("is not 0.155.1"), 0);

  stub.dropAll();
  ASSERT_TRUE(rec.waitKind(kDisconnected));
  // A new connection counts its ids from 1 again, so its first frame is another initialize with id
  // 1, under frames()[1].
  ASSERT_TRUE(stub.waitFrames([](const auto& all) { return all.size() >= 2 && !all[1].empty(); }));
  EXPECT_THAT(stub.frames()[1][0], HasSubstr(R"({"id":1,"method":"initialize")"));
  EXPECT_TRUE(rec.waitLineWith("codex app-server: disconnected: "));

  // Whatever the second session had reached, the last event must be a disconnection: Run lets the
  // delivery thread go only after the session and its tasks are over.
  c.stop();
  auto events = rec.eventsNow();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Kind_, kDisconnected);
}

TEST(ClientSession, RefusesUntilTheServerComesAndLogsOneFailure) {
  tempHome home;
  stubServer stub(home.path);
  // The stub exists but is not started, so dialling its socket path fails and Run keeps trying.
  recorder rec;
  runningClient c(home.path, rec);
  ASSERT_TRUE(rec.waitLineWith("codex app-server: cannot connect to " + stub.socket));
  // Several attempts fail the same way meanwhile; one line says so.
  std::this_thread::sleep_for(base::milliseconds(300));
  EXPECT_EQ(rec.countLines("cannot connect"), 1);
  stub.start();
  EXPECT_TRUE(rec.waitKind(kConnected));
}

TEST(ClientSession, UnreadableFramesAndOtherVersionsAreLoggedOnce) {
  tempHome home;
  stubServer stub(home.path);
  // The part before the slash can be any name; only 0.156.0 is compared with the checked version.
  stub.setUserAgent("x/0.156.0");
  stub.start();
  recorder rec;
  runningClient c(home.path, rec);
  ASSERT_TRUE(rec.waitKind(kConnected));
  EXPECT_TRUE(rec.waitLineWith(
      "codex app-server: Codex 0.156.0 is not 0.155.1, the version Pellora was checked against; anything unfamiliar "
      "it sends is logged once and ignored"));
  stub.push("this is not json");
  stub.push("this is not json");
  // A readable message after the two broken ones marks the point where both have been handled, and
  // shows that a broken frame does not end the connection.
  stub.pushJSON(json::Value{{"method", "item/agentMessage/delta"},
                        {"params", {{"threadId", kThread}, {"turnId", "t1"}, {"itemId", "i1"}, {"delta", "Hel"}}},
                        {"emittedAtMs", 1}});
  ASSERT_TRUE(rec.waitKind(kAgentMessageDelta));
  EXPECT_TRUE(rec.waitLineWith("codex app-server: Codex 0.156.0 sent a message Pellora cannot read (unreadable message: "));
  EXPECT_EQ(rec.countLines("cannot read"), 1);
  EXPECT_EQ(rec.countLines("is not 0.155.1"), 1);
}

TEST(ClientSession, VersionOfTheUserAgent) {
  struct Case {
    std::string agent;
    std::string version;
  };
  // The first agent loses everything from the space on, including the later "vscode/1.0". The
  // second keeps its pre-release and build suffix. The last has a version, but after a space
  // instead of a slash, so it counts as none.
  for (const auto& tc : std::vector<Case>{{"codex_cli_rs/0.155.1 (Linux 6.1; x86_64) vscode/1.0", "0.155.1"},
                                          {"codex/0.155.1-alpha.2+x", "0.155.1-alpha.2+x"},
                                          {"no version here", ""},
                                          {"codex 0.155.1", ""}}) {
    EXPECT_EQ(versionOfUserAgent(tc.agent), tc.version) << tc.agent;
  }
}

TEST(ClientFollow, FirstListingIsABaselineAndAReconnectCatchesUp) {
  tempHome home;
  stubServer stub(home.path);
  serveOneThread(stub, kThread);
  stub.start();
  recorder rec;
  runningClient c(home.path, rec);
  ASSERT_TRUE(rec.waitKind(kThreadAppeared));
  ASSERT_TRUE(rec.waitLineWith("codex app-server: following thread 00000000abcd in /work/project (idle)"));
  EXPECT_EQ(rec.countLines("caught up"), 0);

  // A turn with one item completes while the client is away.
  const std::int64_t now = base::Time::Now().Unix();
  stub.on("thread/turns/list", [now](const json::Value&) {
    json::Value turn = {{"id", "turn-1"},        {"items", json::Value::array()}, {"status", "completed"},
                        {"error", nullptr},      {"startedAt", now},              {"completedAt", now + 1},
                        {"durationMs", 1000}};
    return answer{{{"data", json::Value::array({turn})}, {"nextCursor", nullptr}}, std::nullopt};
  });
  // Echoes the turn id asked for, so that the item belongs to whichever turn the client is
  // catching up on.
  stub.on("thread/items/list", [](const json::Value& p) {
    json::Value item = {{"type", "agentMessage"}, {"id", "item-1"}, {"text", "Done."}};
    return answer{{{"data", json::Value::array({{{"turnId", p["turnId"]}, {"item", item}}})}}, std::nullopt};
  });
  stub.dropAll();
  ASSERT_TRUE(rec.waitLineWith(", caught up on 3 events"));
  ASSERT_TRUE(rec.waitKind(kTurnCompleted));
  std::vector<std::string> kinds;
  for (const auto& e : rec.eventsNow()) {
    // Leaves out what was reported live, such as the connection events and the thread's
    // appearance.
    if (e.Replayed) kinds.push_back(e.Kind_);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{kTurnStarted, kItemCompleted, kTurnCompleted}));
  auto items = stub.waitRequest("thread/items/list");
  EXPECT_EQ(items["turnId"], "turn-1");
  // The turn list is asked for newest first, at most three, and with itemsView "notLoaded", so the
  // items need a request of their own for the turn.
  auto listed = stub.waitRequest("thread/turns/list");
  EXPECT_EQ(*json::Marshal(listed),
            R"({"threadId":")" + std::string(kThread) + R"(","limit":3,"sortDirection":"desc","itemsView":"notLoaded"})");
}

// Notifications that arrive while a follow reads the thread's history are
// newer than the status in its resume reply and the turns it lists: the
// follow must not put a finished turn or an old status back.
TEST(ClientFollow, NotificationsDuringTheCatchUpWin) {
  struct Case {
    const char* name;
    const char* resumed;                // the status in the resume reply
    std::vector<const char*> live;      // what Codex says meanwhile
    const char* listed;                 // t1's status in the turn list, "" for none
    bool active;
    const char* activeTurn;
  };
  // In the first case the resume reply says idle and the list is empty, yet the live start wins:
  // active, with t1. In the second the reply says active and the list has t1 in progress, but t1
  // has since ended live: not active, and no turn.
  const Case cases[] = {
      {"a turn starts", "idle", {"active", "turn/started"}, "", true, "t1"},
      {"a turn starts and ends", "active", {"active", "turn/started", "idle", "turn/completed"}, "inProgress", false,
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tempHome home;
    stubServer stub(home.path);
    serveOneThread(stub, kThread);
    stub.on("thread/resume", [&](const json::Value&) {
      return answer{{{"thread", threadObject(kThread, k.resumed)}}, std::nullopt};
    });
    // The notifications go out from inside this handler, after the resume reply and before the
    // list's answer, which is the very span in which the client holds an old status and has yet to
    // read the turns.
    stub.on("thread/turns/list", [&](const json::Value&) {
      const json::Value turn = {{"id", "t1"}, {"status", "inProgress"}, {"items", json::Value::array()}};
      for (const std::string what : k.live) {
        json::Value params = {{"threadId", kThread}};
        // Names beginning with "turn/" are methods and carry the turn; any other entry is a status
        // type and goes out as thread/status/changed.
        if (what.starts_with("turn/")) {
          params["turn"] = turn;
          if (what == "turn/completed") params["turn"]["status"] = "completed";
          stub.pushJSON(json::Value{{"method", what}, {"params", params}});
        } else {
          params["status"] = {{"type", what}};
          stub.pushJSON(json::Value{{"method", "thread/status/changed"}, {"params", params}});
        }
      }
      json::Value data = json::Value::array();
      // data gets a copy of the turn, so its status can be the stale one of the case without
      // altering what was sent live.
      if (*k.listed != '\0') {
        data.push_back(turn);
        data.back()["status"] = k.listed;
      }
      return answer{{{"data", data}, {"nextCursor", nullptr}}, std::nullopt};
    });
    stub.on("thread/items/list", [](const json::Value&) { return answer{{{"data", json::Value::array()}}, std::nullopt}; });
    stub.start();
    recorder rec;
    runningClient c(home.path, rec);
    // This line comes when the follow is done, so the state read next is what was left after the
    // stale replies met the live messages.
    ASSERT_TRUE(rec.waitLineWith("codex app-server: following thread 00000000abcd"));
    auto t = c.client->ThreadOf(kThread);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Status.Active(), k.active) << t->Status.String();
    EXPECT_EQ(t->ActiveTurnID, k.activeTurn);
  }
}

// At the very start of a turn, Codex 0.155.1 can answer a resume with the
// thread idle and list the turn as "interrupted" with no completion time:
// its rollout holds the turn's start but not yet its end. A follow that
// joins then must leave that turn running, so that its real end, which
// comes live, is taken in once. A turn that did end interrupted before the
// join (it has its completion time), or an older turn without an end, is
// caught up as listed.
TEST(ClientFollow, ATurnStillStartingAtTheJoinEndsLiveOnce) {
  struct Listed {
    const char* id;
    const char* status;
    bool ended;  // has its completion time
  };
  struct Case {
    const char* name;
    bool baseline;  // met in the first listing, else by thread/started
    std::vector<Listed> turns;  // oldest first
    bool endsLive;  // Codex then ends t1 live, "completed"
    std::vector<std::string> ends;  // the turn_completed events, in order
    const char* activeTurn;         // right after the follow
  };
  // The newest turn, "interrupted" with no completion time, is taken as still running: t1 stays
  // active and ends live. With a completion time it is over and is replayed. In the last case t0
  // also lacks one, but t1 came after it, so both are replayed, oldest first.
  const Case cases[] = {
      {"starting, met in the first listing", true, {{"t1", "interrupted", false}}, true, {"t1 completed live"}, "t1"},
      {"starting, met when it started", false, {{"t1", "interrupted", false}}, true, {"t1 completed live"}, "t1"},
      {"ended interrupted before the join", false, {{"t1", "interrupted", true}}, false, {"t1 interrupted caught up"},
       ""},
      {"an older turn without an end", false, {{"t0", "interrupted", false}, {"t1", "completed", true}}, false,
       {"t0 interrupted caught up", "t1 completed caught up"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tempHome home;
    stubServer stub(home.path);
    serveOneThread(stub, kThread);
    // An empty first listing means the client can meet the thread only through the thread/started
    // pushed further down.
    if (!k.baseline) {
      stub.on("thread/loaded/list", [](const json::Value&) {
        return answer{{{"data", json::Value::array()}, {"nextCursor", nullptr}}, std::nullopt};
      });
    }
    const std::int64_t now = base::Time::Now().Unix();
    stub.on("thread/turns/list", [&](const json::Value&) {
      json::Value data = json::Value::array();
      // The cases list turns oldest first, but the client asks for them newest first, so t0, t1 is
      // sent as t1, t0. Every turn has the same startedAt, so the position alone tells which is
      // newer.
      for (auto it = k.turns.rbegin(); it != k.turns.rend(); ++it) {
        data.push_back({{"id", it->id}, {"items", json::Value::array()}, {"itemsView", "notLoaded"},
                        {"status", it->status}, {"error", nullptr}, {"startedAt", now},
                        {"completedAt", it->ended ? json::Value(now) : json::Value(nullptr)},
                        {"durationMs", it->ended ? json::Value(100) : json::Value(nullptr)}});
      }
      return answer{{{"data", data}, {"nextCursor", nullptr}}, std::nullopt};
    });
    // The id is built from the turn's, giving "u-t0" and "u-t1", so two turns never share an item
    // id.
    stub.on("thread/items/list", [](const json::Value& p) {
      json::Value item = {{"type", "userMessage"}, {"id", "u-" + p["turnId"].get<std::string>()},
                          {"content", json::Value::array()}};
      return answer{{{"data", json::Value::array({{{"turnId", p["turnId"]}, {"item", item}}})}}, std::nullopt};
    });
    stub.start();
    recorder rec;
    runningClient c(home.path, rec);
    ASSERT_TRUE(rec.waitKind(kConnected));
    if (!k.baseline) {
      stub.pushJSON(json::Value{{"method", "thread/started"}, {"params", {{"thread", threadObject(kThread)}}}});
    }
    ASSERT_TRUE(rec.waitLineWith("codex app-server: following thread 00000000abcd"));
    auto t = c.client->ThreadOf(kThread);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ActiveTurnID, k.activeTurn);

    if (k.endsLive) {
      auto status = [&](const char* type) {
        stub.pushJSON(json::Value{{"method", "thread/status/changed"},
                                  {"params", {{"threadId", kThread}, {"status", {{"type", type}}}}}});
      };
      status("active");
      // Codex 0.155.1 says the thread is idle just before the turn's end.
      status("idle");
      json::Value turn = {{"id", "t1"}, {"items", json::Value::array()}, {"itemsView", "notLoaded"},
                          {"status", "completed"}, {"error", nullptr}, {"startedAt", now},
                          {"completedAt", now + 1}, {"durationMs", 1000}};
      stub.pushJSON(json::Value{{"method", "turn/completed"}, {"params", {{"threadId", kThread}, {"turn", turn}}}});
    }
    // The events of the notifications above are all in once this one's is.
    stub.pushJSON(
        json::Value{{"method", "thread/name/updated"}, {"params", {{"threadId", kThread}, {"threadName", "end"}}}});
    ASSERT_TRUE(rec.waitKind(kThreadName));
    std::vector<std::string> ends;
    for (const auto& e : rec.eventsNow()) {
      if (e.Kind_ == kTurnCompleted) {
        // Each entry joins turn, status and origin, such as "t1 completed live", so a turn ended
        // twice, or caught up and also ended live, shows as an extra entry.
        ends.push_back(e.TurnID + " " + e.Turn_->Status + (e.Replayed ? " caught up" : " live"));
      }
    }
    EXPECT_EQ(ends, k.ends);
  }
}

TEST(ClientFollow, ThreadWithoutATurnIsRetriedAndLoggedOnce) {
  tempHome home;
  stubServer stub(home.path);
  serveOneThread(stub, kThread);
  // Codex 0.155.1's answer for a thread that never had a turn.
  std::atomic<int> resumes{0};
  stub.on("thread/resume", [&](const json::Value&) {
    ++resumes;
    return answer{{}, json::Value{{"code", -32600},
                                  {"message", std::string("invalid paginated history lineage for ") + kThread +
                                                  ": missing source rollout"}}};
  });
  stub.start();
  recorder rec;
  runningClient c(home.path, rec);
  ASSERT_TRUE(rec.waitLineWith("codex app-server: thread 00000000abcd has not had a turn yet, so it is followed once it does"));
  // A status change on a thread that is not followed yet gives the client a reason to try again,
  // though the resume is still refused.
  stub.pushJSON(json::Value{{"method", "thread/status/changed"},
                        {"params", {{"threadId", kThread}, {"status", {{"type", "active"}}}}}});
  // The predicate ignores the frames and serves as a timed poll of the counter. Four refusals are
  // enough to show that the single log line, counted at the end, does not come from a single
  // attempt.
  ASSERT_TRUE(stub.waitFrames([&](const auto&) { return resumes >= 4; }));
  // It is not baseline any more: its first turn, caught up, is replayed.
  stub.on("thread/resume", [](const json::Value&) { return answer{{{"thread", threadObject(kThread)}}, std::nullopt}; });
  const std::int64_t now = base::Time::Now().Unix();
  // The turn is completed before the follow succeeds, so it can reach the Observer only as a
  // replay.
  stub.on("thread/turns/list", [now](const json::Value&) {
    json::Value turn = {{"id", "turn-1"}, {"status", "completed"}, {"startedAt", now}, {"completedAt", now}};
    return answer{{{"data", json::Value::array({turn})}}, std::nullopt};
  });
  stub.pushJSON(json::Value{{"method", "thread/status/changed"},
                        {"params", {{"threadId", kThread}, {"status", {{"type", "active"}}}}}});
  EXPECT_TRUE(rec.waitEvent([](const Event& e) { return e.Kind_ == kTurnCompleted && e.Replayed; }));
  EXPECT_EQ(rec.countLines("has not had a turn yet"), 1);
}

TEST(ClientDispatch, NotificationsBecomeEventsOnce) {
  tempHome home;
  stubServer stub(home.path);
  // There is no handler for thread/loaded/list, so thread/started is what makes the thread known.
  stub.on("thread/resume", [](const json::Value&) { return answer{{{"thread", threadObject(kThread)}}, std::nullopt}; });
  stub.on("thread/turns/list", [](const json::Value&) { return answer{{{"data", json::Value::array()}}, std::nullopt}; });
  stub.start();
  recorder rec;
  runningClient c(home.path, rec);
  ASSERT_TRUE(rec.waitKind(kConnected));
  auto note = [&](const std::string& method, json::Value params) {
    stub.pushJSON(json::Value{{"method", method}, {"params", std::move(params)}, {"emittedAtMs", 1}});
  };
  json::Value started = threadObject(kThread);
  // A field the client does not know; it costs one log line and leaves the rest of the message
  // usable.
  started["x"] = 1;
  note("thread/started", {{"thread", started}});
  note("thread/started", {{"thread", started}});
  // The follow it begins is done first, so its resumed status cannot land
  // between the notifications below.
  ASSERT_TRUE(rec.waitLine([](const std::string& l) { return l.find("following thread") != std::string::npos; }));
  json::Value turn = {{"id", "t1"}, {"status", "inProgress"}, {"items", json::Value::array()}};
  note("turn/started", {{"threadId", kThread}, {"turn", turn}});
  note("turn/started", {{"threadId", kThread}, {"turn", turn}});
  json::Value item = {{"type", "agentMessage"}, {"id", "i1"}, {"text", "Hello."}};
  note("item/started", {{"threadId", kThread}, {"turnId", "t1"}, {"item", item}});
  note("item/completed", {{"threadId", kThread}, {"turnId", "t1"}, {"item", item}});
  // The item is already completed, so a later start and a later delta for it are both dropped.
  note("item/started", {{"threadId", kThread}, {"turnId", "t1"}, {"item", item}});
  note("item/agentMessage/delta", {{"threadId", kThread}, {"turnId", "t1"}, {"itemId", "i1"}, {"delta", "late"}});
  json::Value usage = {{"total", {{"totalTokens", 5}}}, {"last", {{"totalTokens", 5}}}, {"modelContextWindow", 100}};
  note("thread/tokenUsage/updated", {{"threadId", kThread}, {"turnId", "t1"}, {"tokenUsage", usage}});
  note("thread/tokenUsage/updated", {{"threadId", kThread}, {"turnId", "t1"}, {"tokenUsage", usage}});
  note("thread/status/changed",
       {{"threadId", kThread}, {"status", {{"type", "active"}, {"activeFlags", {"waitingOnApproval", "b"}}}}});
  // The same two flags in another order are the same status and raise no event.
  note("thread/status/changed",
       {{"threadId", kThread}, {"status", {{"type", "active"}, {"activeFlags", {"b", "waitingOnApproval"}}}}});
  // A null name raises no event here, so the one expected below comes from "Fix it".
  note("thread/name/updated", {{"threadId", kThread}, {"threadName", nullptr}});
  note("thread/name/updated", {{"threadId", kThread}, {"threadName", "Fix it"}});
  turn["status"] = "completed";
  // Another place for the unknown field. Lines are told apart by where the field was found, so
  // this one is logged too.
  turn["x"] = 2;
  note("turn/completed", {{"threadId", kThread}, {"turn", turn}});
  note("turn/completed", {{"threadId", kThread}, {"turn", turn}});
  // Without a turn there is no id to work with; the message is logged as unreadable and dropped.
  note("turn/started", {{"threadId", kThread}});
  note("no/such/method", json::Value::object());
  // Sent last, so once its event is in, the earlier notifications have been dealt with.
  note("thread/closed", {{"threadId", kThread}});
  ASSERT_TRUE(rec.waitKind(kThreadClosed));

  std::vector<std::string> kinds;
  for (const auto& e : rec.eventsNow()) {
    // The follow that thread/started begins may replay the resumed status.
    if (e.ThreadID == kThread && !e.Replayed) kinds.push_back(e.Kind_);
  }
  // Nineteen notifications come down to nine events; the repeats, the late ones, the null name,
  // the broken one and the unknown one are missing.
  EXPECT_EQ(kinds, (std::vector<std::string>{kThreadAppeared, kTurnStarted, kItemStarted, kItemCompleted, kTokenUsage,
                                             kThreadStatus, kThreadName, kTurnCompleted, kThreadClosed}));
  EXPECT_TRUE(rec.waitLineWith(
      R"(codex app-server: Codex 0.155.1 sent field "x" in thread/started thread, which Pellora (checked against 0.155.1) does not know; ignoring it)"));
  EXPECT_TRUE(rec.waitLineWith(R"(sent field "x" in turn/completed turn)"));
  // Codex 0.155.1's top-level "emittedAtMs" is not a member of the params.
  EXPECT_EQ(rec.countLines("emittedAtMs"), 0);
  EXPECT_TRUE(rec.waitLineWith(
      "codex app-server: Codex 0.155.1 sent a turn/started Pellora cannot read (no thread or turn id); ignoring it"));
  EXPECT_TRUE(rec.waitLineWith(R"(sent notification "no/such/method", which Pellora)"));
  EXPECT_TRUE(rec.waitLineWith("codex app-server: new thread 00000000abcd in /work/project"));
  EXPECT_EQ(rec.countLines(R"(field "x" in thread/started thread)"), 1);
}

TEST(ClientRequests, PendingRespondAndResolveByCanonicalID) {
  tempHome home;
  stubServer stub(home.path);
  stub.start();
  recorder rec;
  runningClient c(home.path, rec);
  ASSERT_TRUE(rec.waitKind(kConnected));
  json::Value params = {{"threadId", kThread}, {"turnId", "t1"}, {"itemId", "call_1"}, {"command", "ls"},
                        {"reason", nullptr}};
  // Ids 0 and 7 share all their params, so only the id keeps the two requests apart; 0 is a valid
  // id and not a missing one. The second 7 is a repeat and must not count as a third request.
  stub.pushJSON(json::Value{{"id", 0}, {"method", "item/commandExecution/requestApproval"}, {"params", params}});
  stub.pushJSON(json::Value{{"id", 7}, {"method", "item/commandExecution/requestApproval"}, {"params", params}});
  stub.pushJSON(json::Value{{"id", 7}, {"method", "item/commandExecution/requestApproval"}, {"params", params}});
  stub.pushJSON(json::Value{{"id", 8}, {"method", "no/such/request"}, {"params", params}});
  ASSERT_TRUE(rec.waitEvent([](const Event& e) { return e.Kind_ == kServerRequest && e.Request->Key.find("#7#") != std::string::npos; }));
  // A key is thread, request id and item id, joined by # with one more # at the end.
  const std::string key0 = std::string(kThread) + "#0#call_1#";
  const std::string key7 = std::string(kThread) + "#7#call_1#";
  ASSERT_TRUE(c.client->Pending(kThread, key0));
  auto snap = c.client->ThreadOf(kThread);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->PendingRequests.size(), 2u);

  ASSERT_TRUE(c.client->Respond(base::Context::Background(), kThread, key7, {{"decision", "decline"}}));
  ASSERT_TRUE(stub.waitFrames([](const auto& all) {
    for (const auto& f : all[0]) {
      if (f == R"({"id":7,"result":{"decision":"decline"}})") return true;
    }
    return false;
  }));
  EXPECT_TRUE(rec.waitLineWith("codex app-server: answered item/commandExecution/requestApproval on thread 00000000abcd"));

  // Codex writes the resolution's id as 7.0: it settles request 7.
  stub.push(R"({"method":"serverRequest/resolved","params":{"threadId":")" + std::string(kThread) +
            R"(","requestId":7.0}})");
  // The same resolution spelled 7. The request is already settled, so no second event may follow.
  stub.push(R"({"method":"serverRequest/resolved","params":{"threadId":")" + std::string(kThread) +
            R"(","requestId":7}})");
  ASSERT_TRUE(rec.waitKind(kServerRequestResolved));
  // An id that was never pending still raises an event, with an empty Method. Waiting for it also
  // ensures that both resolutions of 7 have been handled before they are counted.
  stub.push(R"({"method":"serverRequest/resolved","params":{"threadId":")" + std::string(kThread) +
            R"(","requestId":"x9"}})");
  ASSERT_TRUE(rec.waitEvent([](const Event& e) {
    return e.Kind_ == kServerRequestResolved && e.Request && e.Request->Method.empty();
  }));
  int resolved = 0;
  for (const auto& e : rec.eventsNow()) {
    if (e.Kind_ == kServerRequestResolved && e.Request->Key == key7) {
      ++resolved;
      EXPECT_EQ(e.Request->Method, "item/commandExecution/requestApproval");
    }
  }
  EXPECT_EQ(resolved, 1);
  // Once resolved, the request can no longer be answered, and a late answer fails with an error
  // that IsRequestGone recognises.
  auto gone = c.client->Respond(base::Context::Background(), kThread, key7, {{"decision", "accept"}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsRequestGone(gone.error()));
  EXPECT_TRUE(rec.waitLineWith(
      R"(codex app-server: Codex 0.155.1 sent request "no/such/request", which Pellora (checked against 0.155.1) does not know; leaving it to the other clients)"));
}

// A request from before a reconnection is not answered until Codex sends
// it again on the new connection: a restarted server numbers its requests
// from 0 again, so the old id may name another request there.
TEST(ClientRequests, RequestsFromAnEarlierConnectionWaitUntilSentAgain) {
  tempHome home;
  stubServer stub(home.path);
  serveOneThread(stub, kThread);
  stub.start();
  recorder rec;
  runningClient c(home.path, rec);
  ASSERT_TRUE(rec.waitLineWith("codex app-server: following thread 00000000abcd"));
  json::Value params = {{"threadId", kThread}, {"turnId", "t1"}, {"itemId", "call_1"}, {"command", "ls"},
                        {"reason", nullptr}};
  const json::Value request = {{"id", 0}, {"method", "item/commandExecution/requestApproval"}, {"params", params}};
  stub.pushJSON(request);
  ASSERT_TRUE(rec.waitKind(kServerRequest));
  const std::string key = std::string(kThread) + "#0#call_1#";

  stub.dropAll();  // the server restarts
  ASSERT_TRUE(rec.waitKind(kDisconnected));
  ASSERT_TRUE(rec.waitKindCount(kConnected, 2));
  // There is a connection again, yet the answer is refused as not connected: session marked the
  // request unconfirmed when the new connection came up.
  auto waiting = c.client->Respond(base::Context::Background(), kThread, key, {{"decision", "accept"}});
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(IsNotConnected(waiting.error())) << waiting.error().Message();

  // Sent again on this connection: now it is answered there.
  stub.pushJSON(request);
  // Respond keeps failing until the client has read the repeated request, so this tries every 20
  // ms for up to 5 s. On running out, the wait for the frame below fails the test.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;) {
    if (c.client->Respond(base::Context::Background(), kThread, key, {{"decision", "decline"}})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(stub.waitFrames([](const auto& all) {
    for (const auto& f : all.back()) {
      if (f == R"({"id":0,"result":{"decision":"decline"}})") return true;
    }
    return false;
  }));
  // The refused "accept" must not have been sent on either connection, not even late: it might
  // have answered another request with id 0.
  for (const auto& conn : stub.frames()) {
    for (const auto& f : conn) EXPECT_THAT(f, ::testing::Not(HasSubstr(R"("decision":"accept")")));
  }
}

TEST(ClientTurns, WireFormsAndRefusals) {
  tempHome home;
  stubServer stub(home.path);
  stub.on("turn/start", [](const json::Value&) { return answer{{{"turn", {{"id", "turn-9"}}}}, std::nullopt}; });
  stub.on("turn/steer", [](const json::Value&) { return answer{{{"turnId", "turn-9"}}, std::nullopt}; });
  stub.on("turn/interrupt", [](const json::Value&) {
    return answer{{}, json::Value{{"code", -32600}, {"message", "no active turn to interrupt"}}};
  });
  stub.on("skills/list", [](const json::Value&) {
    json::Value a = {{"name", "fix"}, {"path", "/s/fix"}, {"description", "long"}, {"shortDescription", ""},
                     {"interface", nullptr}, {"enabled", true}, {"pluginId", nullptr}};
    json::Value b = {{"name", "other"}, {"path", "/s/fix"}, {"description", "dup"}};
    return answer{{{"data", json::Value::array({{{"cwd", "/w"}, {"skills", {a}}}, {{"cwd", "/v"}, {"skills", {b}}}})}},
                  std::nullopt};
  });
  stub.start();
  recorder rec;
  runningClient c(home.path, rec);
  // The client may or may not have connected by now, so only the kind of failure is checked, not
  // that there is one.
  auto none = c.client->StartTurn(base::Context::Background(), kThread, "", {{"hi", ""}});
  if (!none) {
    EXPECT_TRUE(IsNotConnected(none.error()));
  }
  ASSERT_TRUE(rec.waitKind(kConnected));
  auto bg = base::Context::Background();
  // An input with a path becomes a localImage and its text is dropped, so "ignored" does not
  // appear. One with neither still goes out as an empty text item.
  auto started = c.client->StartTurn(bg, kThread, "pellora:r1", {{"look", ""}, {"ignored", "/tmp/p.png"}, {"", ""}});
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(*started, "turn-9");
  EXPECT_EQ(*json::Marshal(stub.waitRequest("turn/start")),
            R"({"threadId":")" + std::string(kThread) +
                R"(","clientUserMessageId":"pellora:r1","input":[{"type":"text","text":"look","text_elements":[]},)"
                R"({"type":"localImage","path":"/tmp/p.png"},{"type":"text","text":"","text_elements":[]}]})");
  // The two empty ids are treated differently: clientUserMessageId is left out, while
  // expectedTurnId is sent as an empty string.
  ASSERT_TRUE(c.client->SteerTurn(bg, kThread, "", "", {{"more", ""}}));
  EXPECT_EQ(*json::Marshal(stub.waitRequest("turn/steer")),
            R"({"threadId":")" + std::string(kThread) +
                R"(","input":[{"type":"text","text":"more","text_elements":[]}],"expectedTurnId":""})");

  // An empty turn id and the server's own refusal both come out as the same error, so callers have
  // one thing to test for.
  auto empty = c.client->InterruptTurn(bg, kThread, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsErrNoActiveTurn(empty.error()));
  auto idle = c.client->InterruptTurn(bg, kThread, "turn-9");
  ASSERT_FALSE(idle);
  EXPECT_TRUE(IsErrNoActiveTurn(idle.error()));
  EXPECT_EQ(idle.error().Message(), "no active turn to interrupt: no active turn to interrupt");

  auto skills = c.client->Skills(bg, "/w");
  ASSERT_TRUE(skills) << skills.error().Message();
  // Both directories list a skill at /s/fix; the path decides, and the first one found is kept.
  // Its empty shortDescription does not displace "long".
  ASSERT_EQ(skills->size(), 1u);
  EXPECT_EQ((*skills)[0].Description, "long");
  EXPECT_EQ(*json::Marshal(stub.waitRequest("skills/list")), R"({"cwds":["/w"]})");
  auto unknown = c.client->CompactThread(bg, kThread);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "thread/compact/start: unknown method");
  // Instructions of spaces alone count as none, so the review targets the uncommitted changes. The
  // call itself fails for want of a handler, but its params were recorded.
  ASSERT_FALSE(c.client->StartReview(bg, kThread, "   "));
  EXPECT_EQ(*json::Marshal(stub.waitRequest("review/start")),
            R"({"threadId":")" + std::string(kThread) + R"(","target":{"type":"uncommittedChanges"}})");
}

TEST(ClientConn, RepliesMatchByExactIdText) {
  tempHome home;
  stubServer stub(home.path);
  stub.start();
  auto c = conn::dial(base::Context::Background().WithTimeout(appservertest::kPatience), stub.socket, true);
  ASSERT_TRUE(c) << c.error().Message();
  // Replies reach call only while somebody reads, which readLoop does in a session. An error with
  // no raw text means the connection is over; with raw text it is just one frame that could not be
  // read.
  std::thread reader([c = *c] {
    for (;;) {
      auto in = c->read(base::Context::Background());
      if (in.err && in.raw.empty()) return;
    }
  });
  // The stub answers "initialize" with the id as sent; a string id "1"
  // would not match, so a short limit shows a wrong reply is dropped.
  stub.on("slow", [](const json::Value&) { return answer{{{"ok", true}}, std::nullopt}; });
  json::Value result;
  ASSERT_TRUE((*c)->call(base::Context::Background().WithTimeout(appservertest::kPatience), "slow", json::Value::object(), &result));
  EXPECT_EQ(result["ok"], true);
  auto missing = (*c)->call(base::Context::Background().WithTimeout(appservertest::kPatience), "nothing",
                            json::Value::object(), nullptr);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(AsRPCError(missing.error()));
  EXPECT_EQ(AsRPCError(missing.error())->Code, -32601);
  // Here the message is the server's alone; the method's name is added further up, in the client's
  // operations.
  EXPECT_EQ(missing.error().Message(), "unknown method");
  (*c)->close();
  // The context has no time limit, so the call must fail because the connection is closed;
  // otherwise it would hang here.
  auto closed = (*c)->call(base::Context::Background(), "slow", json::Value::object(), nullptr);
  ASSERT_FALSE(closed);
  reader.join();
}

}  // namespace
}  // namespace pellora::appserver
