// The subagent watch of live Antigravity sessions: a changed list is stored
// on the session, a stale record dropped, satellites' sessions skipped.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/path.h"
#include "daemon/agentlink/agentlink_testing.h"
#include "harness/harness.h"

namespace pellora::daemon {
namespace {

// kParent names the brain directory of the watched session; kChild appears only in the record's
// file name, which is where the listed id must come from.
constexpr const char* kParent = "5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5";
constexpr const char* kChild = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Two sessions that differ only in Host share one transcript path, so if "remote" were watched it
// would list the same subagent as "agy". Process 42 counts as live through the stub, whatever runs
// on the machine.
class AntigravitySubagentWatchTest : public AgentLinkTest {
 protected:
  AntigravitySubagentWatchTest() {
    brain = sandbox.state() + "/agy/brain";
    transcript = base::Join(brain, kParent, ".system_generated", "logs", "transcript_full.jsonl");
    record = base::Join(brain, kParent, ".system_generated", "subagents", std::string(kChild) + ".json");
    d->isLiveProcess = [](std::int64_t) { return true; };
    for (const char* id : {"agy", "remote"}) {
      d->reg->Update(id, [&, id](registry::Session& s) {
        s.ClaudePID = 42;
        s.Harness = "antigravity";
        s.TranscriptPath = transcript;
        s.LastSeen = base::Time::Now();
        // Compared as strings, since comparing the `const char*` values would only compare
        // addresses.
        if (std::string(id) == "remote") s.Host = "mini";
      });
    }
  }
  std::vector<protocol::Subagent> subagentsOf(const std::string& id) { return d->reg->Get(id)->Subagents; }

  std::string brain, transcript, record;
};

// The first refresh runs before the directory exists and must give an empty list. The record then
// holds only a step and a role, and the role becomes the description. The last refresh passes a
// later `now` instead of waiting.
TEST_F(AntigravitySubagentWatchTest, ChangedListsAreStored) {
  const base::Time now = base::Time::Now();
  d->refreshSubagents(now);
  EXPECT_TRUE(subagentsOf("agy").empty());

  ASSERT_TRUE(base::MkdirAll(base::Dir(record), 0755));
  ASSERT_TRUE(base::WriteFile(record, R"({"spawnStepIndex":3,"subagentDescriptor":{"role":"Tester"}})", 0644));
  d->refreshSubagents(now);
  auto listed = subagentsOf("agy");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kChild);
  EXPECT_EQ(listed[0].description, "Tester");
  EXPECT_TRUE(subagentsOf("remote").empty()) << "a satellite's session is its host's to watch";

  // A minute later the record is stale and the transcript never came.
  d->refreshSubagents(now.Add(std::chrono::seconds(61)));
  EXPECT_TRUE(subagentsOf("agy").empty());
}

}  // namespace
}  // namespace pellora::daemon
