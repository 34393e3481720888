// Continued sessions (the hand-over, its refusals, the start-up scan) and
// the subagent watcher's lists and ended waits, on a daemon in a sandbox.
#include <sys/time.h>

#include <variant>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "daemon/satellite/satellites.h"
#include "daemon/agentlink/link_testing.h"
#include "daemon/core/hub.h"
#include "daemon/sessions/subagents.h"

namespace pellora::daemon {
namespace {

// Frames an app received, as "type id".
std::vector<std::string> drainSent(hubClient& c) {
  // Empties the client's send queue as it goes, so a second call returns just the frames queued
  // since the first. The tests use that to show that a repeated step sends nothing.
  std::vector<std::string> out;
  while (auto f = c.send.TryReceive()) {
    const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json);
    // A frame that holds something other than a JSON record, or a null pointer, is left out of the
    // result, so the counts below are of records.
    if (!v || !*v) continue;
    const json::Value& j = **v;
    // The id sits at the top level in some records ("session_gone") and inside a nested "session"
    // object in others ("session"). A record with neither yields its type followed by a space.
    std::string id = j.contains("session_id") ? j["session_id"].get<std::string>()
                     : j.contains("session")  ? j["session"].value("session_id", std::string())
                                              : "";
    out.push_back(j.value("type", std::string()) + " " + id);
  }
  return out;
}

// Fixture with a daemon whose host h is marked as linked, a folder for transcripts, and helpers
// that add an app and a ready-made session. Tests call the daemon's methods directly and then read
// the registry, the log and the app's queue.
class SessionsTest : public linktest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    dir = sandbox.home() + "/.claude/projects/-home-ana-web";
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    // Host h is linked and reports agent 10 alive.
    {
      // Both maps are changed under the hosts' own mutex. The inner block releases it before a
      // test body runs and calls into the daemon.
      satellites& hosts = d->sats();
      std::lock_guard lock(hosts.mu);
      hosts.status["h"] = protocol::HostStatus{"h", true, base::Time::Now()};
      hosts.alive["h"] = {10};
    }
  }
  clientRef App() {
    // The client is built on a null pointer; the frames meant for it stay in its send queue until
    // drainSent takes them.
    auto c = std::make_shared<hubClient>(nullptr);
    c->device = "phone";  // paired: it receives session records
    d->hub->add(c);
    return c;
  }
  // Session A of project web, live, named and numbered, on host h.
  void AddA() {
    // Host and pid match the agent that SetUp reports alive on h, which is what lets the session
    // count as live. The folder and project come from Add, not from here.
    Add("aaaaaaaa-1111", [&](registry::Session& s) {
      s.TranscriptPath = base::Join(dir, "aaaaaaaa-1111.jsonl");
      s.Identity.name = "atlas";
      s.Identity.voice = "Harbour";
      s.Ordinal = 2;
      s.CustomName = "atlas";
      s.Host = "h";
      s.ClaudePID = 10;
    });
  }
  std::string dir;
};

TEST_F(SessionsTest, HandOverGivesTheSuccessorThePlace) {
  AddA();
  d->announceDepartures();  // A is known to the apps
  auto app = App();
  const base::Time t = base::Time::Now();
  d->sessionContinuedAt("aaaaaaaa-1111", "bbbbbbbb-2222", t);

  auto a = d->reg->Get("aaaaaaaa-1111");
  auto b = d->reg->Get("bbbbbbbb-2222");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ContinuedIn, "bbbbbbbb-2222");
  EXPECT_FALSE(shown(*a));
  EXPECT_TRUE(shown(*b));
  EXPECT_EQ(b->Identity.voice, "Harbour");
  EXPECT_EQ(b->Ordinal, 2);
  EXPECT_EQ(b->CustomName, "atlas");
  EXPECT_EQ(b->Cwd, "/home/ana/web");
  EXPECT_EQ(b->Project, "web");
  EXPECT_EQ(b->Host, "h");
  EXPECT_EQ(b->ClaudePID, 10);
  EXPECT_FALSE(b->Nested);
  // B had no path of its own, so one is built from the folder of A's transcript and B's id.
  EXPECT_EQ(b->TranscriptPath, base::Join(dir, "bbbbbbbb-2222.jsonl"));
  EXPECT_TRUE(Logged("session aaaaaaaa continued in bbbbbbbb, which takes its place as \"atlas\""));
  auto frames = drainSent(*app);
  // The first and last frames are pinned and the number between them is left open: the apps must
  // lose A before they get B's record, while refreshing names may add records in between.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front(), "session_gone aaaaaaaa-1111");
  EXPECT_EQ(frames.back(), "session bbbbbbbb-2222");

  // The same report again (from the tailer and the start-up scan) changes nothing.
  ForgetLog();
  // This call stops where ContinuedIn already equals the successor, before the registry update,
  // the log line and the announcements.
  d->sessionContinuedAt("aaaaaaaa-1111", "bbbbbbbb-2222", t);
  EXPECT_FALSE(Logged("continued in"));
  EXPECT_TRUE(drainSent(*app).empty());
  EXPECT_EQ(d->continuedTarget("aaaaaaaa-1111"), "bbbbbbbb-2222");
}

// Fields the successor already has survive the hand-over, while the place itself (here the custom
// name) is overwritten. The zero time passed as the moment of continuation switches off the
// comparison with ResumedAt.
TEST_F(SessionsTest, SuccessorKeepsWhatItHas) {
  AddA();
  Add("bbbbbbbb-2222", [&](registry::Session& s) {
    s.Cwd = "/home/ana/web/sub";
    s.Project = "sub";
    s.TranscriptPath = "/elsewhere/b.jsonl";
    // Set to true so that the check below proves the hand-over clears it, rather than finding a
    // default.
    s.Nested = true;
    s.ClaudePID = 11;
  });
  d->sessionContinuedAt("aaaaaaaa-1111", "bbbbbbbb-2222", base::Time());
  auto b = d->reg->Get("bbbbbbbb-2222");
  EXPECT_EQ(b->Cwd, "/home/ana/web/sub");
  EXPECT_EQ(b->TranscriptPath, "/elsewhere/b.jsonl");
  EXPECT_EQ(b->ClaudePID, 11);
  EXPECT_FALSE(b->Nested);
  EXPECT_EQ(b->CustomName, "atlas");
}

TEST_F(SessionsTest, ReportsThatAreRefused) {
  AddA();
  const base::Time t = base::Time::Now();
  // With the resume at t + 5 min, a continuation at t lies before it and is refused.
  d->reg->Update("aaaaaaaa-1111", [&](registry::Session& s) { s.ResumedAt = t.Add(base::minutes(5)); });
  // Resumed after the continuation: it keeps its place.
  d->sessionContinuedAt("aaaaaaaa-1111", "bbbbbbbb-2222", t);
  EXPECT_TRUE(d->reg->Get("aaaaaaaa-1111")->ContinuedIn.empty());
  // A successor id that could leave the transcript folder is no id.
  for (const char* bad : {"../x", "a/b", "x.jsonl", "b c", ""}) {
    // A still carries its ResumedAt, but a zero time skips that comparison, so what refuses these
    // calls is the id itself.
    d->sessionContinuedAt("aaaaaaaa-1111", bad, base::Time());
    EXPECT_TRUE(d->reg->Get("aaaaaaaa-1111")->ContinuedIn.empty()) << bad;
  }
  EXPECT_FALSE(d->reg->Get("..")) << "no record made";
  // An unknown session is refused before the successor is written, so no record for B may appear.
  d->sessionContinuedAt("unknown", "bbbbbbbb-2222", base::Time());
  EXPECT_FALSE(d->reg->Get("bbbbbbbb-2222"));
  EXPECT_FALSE(plainSessionID("../x"));
  EXPECT_TRUE(plainSessionID("3f2a-B9"));
}

TEST_F(SessionsTest, ALinkBackIsRefused) {
  AddA();
  d->sessionContinuedAt("aaaaaaaa-1111", "bbbbbbbb-2222", base::Time());
  // The chain check starts at A, finds that A continues in B, the very session being handed over,
  // and returns at the first link. Without it both records would be hidden.
  d->sessionContinuedAt("bbbbbbbb-2222", "aaaaaaaa-1111", base::Time());
  auto b = d->reg->Get("bbbbbbbb-2222");
  EXPECT_TRUE(b->ContinuedIn.empty());
  EXPECT_TRUE(shown(*b));
  // A is hidden by its successor, so B alone is left in the live list.
  std::vector<std::string> listed;
  for (const auto& s : d->liveSessions()) listed.push_back(s.SessionID);
  EXPECT_EQ(listed, (std::vector<std::string>{"bbbbbbbb-2222"}));
  // Further along the chain, too: A -> B -> C, then C -> A.
  d->sessionContinuedAt("bbbbbbbb-2222", "cccccccc-3333", base::Time());
  // Here the check needs two links: A leads to B, which is not C, then B leads to C, which is the
  // session being handed over.
  d->sessionContinuedAt("cccccccc-3333", "aaaaaaaa-1111", base::Time());
  EXPECT_TRUE(d->reg->Get("cccccccc-3333")->ContinuedIn.empty());
  // The target is the end of the chain, not the next link: from A it passes B and arrives at C.
  EXPECT_EQ(d->continuedTarget("aaaaaaaa-1111"), "cccccccc-3333");
}

TEST_F(SessionsTest, StartUpScanCatchesUp) {
  AddA();
  config::testing::Sandbox::Write(
      base::Join(dir, "aaaaaaaa-1111.jsonl"),
      R"({"type":"continued-in","continuedInSessionId":"bbbbbbbb-2222","sessionId":"aaaaaaaa-1111","timestamp":"2026-03-01T10:00:00Z"})"
      "\n");
  // The scan needs A to be live and to have a transcript path. It takes the successor and the time
  // from the line written above and passes them to sessionContinuedAt.
  d->scanContinued();
  EXPECT_EQ(d->reg->Get("aaaaaaaa-1111")->ContinuedIn, "bbbbbbbb-2222");
  // B was never added in this test; the hand-over's registry update created its record.
  EXPECT_EQ(d->reg->Get("bbbbbbbb-2222")->CustomName, "atlas");
}

// Sets a file's access and modification times to t, cut to whole seconds. A failed assertion here
// leaves this helper but not the calling test, which goes on.
void touch(const std::string& path, base::Time t) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = t.Unix();
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Builds one transcript line with its newline. The time is quoted by the format, but the block is
// inserted as it stands, so it must be valid JSON already.
std::string agentLine(base::Time t, const std::string& block) {
  return base::Sprintf(R"({"type":"assistant","timestamp":%q,"message":{"role":"assistant","content":[%s]}})",
                       t.UTC().FormatRFC3339Nano(), block) +
         "\n";
}

TEST_F(SessionsTest, WatcherStoresAndAnnouncesChangedLists) {
  AddA();
  // A session of this machine: a satellite's is its host's to watch.
  d->reg->Update("aaaaaaaa-1111", [](registry::Session& s) { s.Host.clear(); });
  // Subagent transcripts lie in a folder named after the session, next to its own transcript. The
  // "a1" in the file name is the id expected below.
  const std::string agent = base::Join(dir, "aaaaaaaa-1111", "subagents", "agent-a1.jsonl");
  const base::Time now = base::Time::Now();
  config::testing::Sandbox::Write(
      agent, agentLine(now, R"({"type":"tool_use","id":"t","name":"Read","input":{"file_path":"/docs/notes.md"}})"));
  auto app = App();
  EXPECT_TRUE(d->refreshSubagents(now));
  auto s = d->reg->Get("aaaaaaaa-1111");
  ASSERT_EQ(s->Subagents.size(), 1u);
  EXPECT_EQ(s->Subagents[0].id, "a1");
  EXPECT_EQ(s->Subagents[0].activity, "Read: /docs/notes.md");
  EXPECT_TRUE(Logged("subagents of aaaaaaaa (web): 1 running"));
  EXPECT_EQ(drainSent(*app), (std::vector<std::string>{"session aaaaaaaa-1111"}));
  // Nothing changed: nothing stored or told.
  EXPECT_FALSE(d->refreshSubagents(now));
  EXPECT_TRUE(drainSent(*app).empty());
  // The subagent goes quiet for good: the list empties.
  touch(agent, now.Add(-base::minutes(31)));
  // The same `now` is passed as before, so the file's age of 31 minutes is the one thing that
  // changed.
  EXPECT_TRUE(d->refreshSubagents(now));
  EXPECT_TRUE(d->reg->Get("aaaaaaaa-1111")->Subagents.empty());
  EXPECT_TRUE(Logged("subagents of aaaaaaaa (web): 0 running"));
}

TEST_F(SessionsTest, WaitsRaisedBySubagentsEnd) {
  const base::Time now = base::Time::Now();
  // Adds a session whose wait was raised by the given subagent. With `question` set the wait also
  // gets a question with an id, which exempts it from the rule about missing transcripts.
  auto waitFor = [&](const std::string& id, const std::string& agent, base::Time since, bool question = false) {
    Add(id, [&](registry::Session& s) {
      s.TranscriptPath = base::Join(dir, id + ".jsonl");
      s.ClaudePID = 10;
      s.Waiting.kind = question ? "question" : "permission";
      s.Waiting.tool = "Bash";
      s.Waiting.agent_id = agent;
      s.Waiting.since = since;
      if (question) {
        s.Waiting.question.emplace();
        s.Waiting.question->id = "q1";
      }
    });
  };
  // Moved on: a record after the wait began.
  waitFor("s-moved", "a1", now.Add(-base::seconds(10)));
  // The record is dated 2 s ago and the wait 10 s ago, so the subagent wrote 8 s after asking. At
  // 10 s the wait is also younger than the 30 s grace, so no other rule could end it.
  const std::string moved = base::Join(dir, "s-moved", "subagents", "agent-a1.jsonl");
  config::testing::Sandbox::Write(moved, agentLine(now.Add(-base::seconds(2)), R"({"type":"text","text":"next"})"));
  // No transcript: left for 30 s, then ended; a question with an id never.
  waitFor("s-fresh", "a2", now.Add(-base::seconds(5)));
  // At 40 s the wait is past the 30 s grace, while the 5 s one above is well inside it, even
  // though endSubagentWaits reads the clock again for itself.
  waitFor("s-stale", "a3", now.Add(-base::seconds(40)));
  waitFor("s-asked", "a4", now.Add(-base::seconds(40)), true);
  d->endSubagentWaits();
  EXPECT_TRUE(WaitOf("s-moved").kind.empty());
  EXPECT_TRUE(Logged("no longer waiting on a permission for Bash: its subagent's transcript moved on"));
  EXPECT_EQ(WaitOf("s-fresh").kind, "permission");
  EXPECT_TRUE(WaitOf("s-stale").kind.empty());
  EXPECT_TRUE(Logged("its subagent has no transcript"));
  // Same age as s-stale and also without a transcript: the question's id is what keeps this wait.
  EXPECT_EQ(WaitOf("s-asked").kind, "question");
}

}  // namespace
}  // namespace pellora::daemon
