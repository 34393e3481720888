// The card state of a session.
#include "daemon/phone/card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::daemon {
namespace {

TEST(CardStateTest, BlockedWorkingIdle) {
  base::Time now = base::Time::Now();
  registry::Session s;
  EXPECT_EQ(sessionCardState(s, now), "idle");
  s.Activity.last_event_at = now.Add(-std::chrono::minutes(1));
  EXPECT_EQ(sessionCardState(s, now), "working");
  s.Activity.turn_ended_at = now;
  EXPECT_EQ(sessionCardState(s, now), "idle");
  s.Activity.turn_ended_at = {};
  s.Activity.last_event_at = now.Add(-std::chrono::minutes(11));
  EXPECT_EQ(sessionCardState(s, now), "idle");
  s.Waiting.kind = "permission";
  EXPECT_EQ(sessionCardState(s, now), "blocked");
}

}  // namespace
}  // namespace pellora::daemon
