// The stalled-link watch: which sessions it flags, and when it lifts a flag.
#include <gtest/gtest.h>

#include "daemon/agentlink/agentlink.h"
#include "daemon/agentlink/agentlink_testing.h"

namespace pellora::daemon {
namespace {

// Session s1 runs in process 42 with one MCP server, 4242, and the daemon started 200 seconds ago.
// Tests hand `now` to the sweep and move polledAt, so none has to wait for real time.
class StallTest : public AgentLinkTest {
 protected:
  StallTest() {
    now = base::Time::Now();
    d->startedAt = now.Add(-std::chrono::seconds(200));
    d->isLiveProcess = [](std::int64_t) { return true; };
    // Reads the member at each call, so a test can change the list between sweeps.
    d->mcpServers = [this] { return servers; };
    d->replies->now = [this] { return polledAt; };
    d->reg->Update("s1", [](registry::Session& s) { s.ClaudePID = 42; });
  }
  // Attaching counts as a poll, dated by the replies clock set here first.
  void PolledAgo(base::Duration ago) {
    polledAt = now.Add(-ago);
    protocol::Attach a;
    a.session_id = "s1";
    a.claude_pid = 42;
    d->replies->attach(a);
  }

  base::Time now, polledAt;
  // An empty optional and an empty map differ: without a list the sweep returns early, while an
  // empty map means no server runs and lifts flags.
  std::optional<std::map<std::int64_t, std::vector<std::int64_t>>> servers =
      std::map<std::int64_t, std::vector<std::int64_t>>{{42, {4242}}};
};

TEST_F(StallTest, ARunningServerThatNeverPolledIsFlaggedAfterTheGrace) {
  d->startedAt = now.Add(-std::chrono::seconds(100));
  d->sweepStalledLinks(now);
  EXPECT_FALSE(d->replies->isStalled("s1")) << "within the grace after the start";
  d->startedAt = now.Add(-std::chrono::seconds(200));
  d->sweepStalledLinks(now);
  EXPECT_TRUE(d->replies->isStalled("s1"));
  // Its server exits: the flag goes at the next sweep.
  servers->clear();
  d->sweepStalledLinks(now);
  EXPECT_FALSE(d->replies->isStalled("s1"));
}

TEST_F(StallTest, TheLastPollDecides) {
  PolledAgo(std::chrono::seconds(100));
  d->sweepStalledLinks(now);
  EXPECT_FALSE(d->replies->isStalled("s1"));
  PolledAgo(std::chrono::seconds(200));
  d->sweepStalledLinks(now);
  EXPECT_TRUE(d->replies->isStalled("s1"));
  // No server list: every flag stays as it is.
  servers.reset();
  // This fresh poll would lift the flag if the sweep went on without a list.
  PolledAgo(std::chrono::seconds(1));
  d->replies->setStalled("s1", 42, true);
  d->sweepStalledLinks(now);
  EXPECT_TRUE(d->replies->isStalled("s1"));
}

TEST_F(StallTest, SessionsTheWatchLeavesAlone) {
  // It shares process 42 and its silent server with s1, so only the host can exempt it.
  d->reg->Update("remote", [](registry::Session& s) {
    s.ClaudePID = 42;
    s.Host = "mini";
  });
  d->reg->Update("agy", [](registry::Session& s) {
    s.ClaudePID = 42;
    s.Harness = "antigravity";
  });
  d->reg->Update("nopid", [](registry::Session&) {});
  d->sweepStalledLinks(now);
  // Shows that the sweep really ran, so the unflagged sessions below were skipped on purpose.
  EXPECT_TRUE(d->replies->isStalled("s1"));
  for (const char* id : {"remote", "agy", "nopid"}) EXPECT_FALSE(d->replies->isStalled(id)) << id;
  d->isLiveProcess = [](std::int64_t) { return false; };
  // The server is still listed, so only the dead agent process can lift the flag.
  d->sweepStalledLinks(now);
  EXPECT_FALSE(d->replies->isStalled("s1")) << "its agent is gone";
}

}  // namespace
}  // namespace pellora::daemon
