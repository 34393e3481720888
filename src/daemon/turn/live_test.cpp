// The live table's heard checks at shut-down: stopped, waited for when
// running, and every briefing left handed back exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "daemon/turn/live.h"

namespace pellora::daemon {
namespace {

using LiveLeft = std::vector<std::pair<std::string, std::shared_ptr<liveBriefing>>>;

std::vector<std::string> idsOf(const LiveLeft& left) {
  std::vector<std::string> ids;
  for (const auto& [id, briefing] : left) ids.push_back(id + (briefing->sent ? ":sent" : ":unsent"));
  return ids;
}

TEST(LiveBriefingsStop, HandsBackWhatNoCheckHasKeptAndArmsNoMore) {
  liveBriefings live;
  std::atomic<int> checks{0};
  auto count = [&](const std::string&, const std::shared_ptr<liveBriefing>&) { ++checks; };
  for (const char* id : {"u1", "u2", "u3", "u4"}) live.track(id, std::make_shared<liveBriefing>());
  live.sent("u1", "au1", {1, 2}, "wav", base::seconds(60), count);  // waits for its report
  live.sent("u2", "au2", {}, "wav", base::seconds(60), count);
  live.heard("au2");                                                 // heard: done with
  // u3 never went out (its audio was not ready yet); u4 is sent after stop.

  LiveLeft left = live.stop(base::seconds(5));
  EXPECT_THAT(idsOf(left), testing::ElementsAre("u1:sent", "u3:unsent", "u4:unsent"));
  EXPECT_EQ(left[0].second->audio, (std::vector<std::uint8_t>{1, 2}));
  live.sent("u4", "au4", {}, "wav", base::milliseconds(1), count);  // no longer in the table
  EXPECT_TRUE(live.stop(base::seconds(1)).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(checks.load(), 0);
}

TEST(LiveBriefingsStop, WaitsForARunningCheckAndDoesNotHandItBackToo) {
  liveBriefings live;
  base::Signal entered, release;
  std::atomic<bool> keptByCheck{false};
  live.track("u1", std::make_shared<liveBriefing>());
  live.sent("u1", "au1", {}, "wav", base::milliseconds(1),
            [&](const std::string& id, const std::shared_ptr<liveBriefing>&) {
              entered.Close();
              (void)release.WaitFor(std::chrono::seconds(20));
              keptByCheck = id == "u1";
            });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(20)));

  std::atomic<bool> stopped{false};
  LiveLeft left;
  std::thread stopper([&] {
    left = live.stop(base::seconds(20));
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped.load()) << "stop returned while a check was still keeping its briefing";
  release.Close();
  stopper.join();
  EXPECT_TRUE(keptByCheck.load());
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace pellora::daemon
