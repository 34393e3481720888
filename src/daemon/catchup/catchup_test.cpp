// The daemon's catch-up without a model call: the kept list's 15 minutes,
// the refusals that need no brain call, the list as the routing model reads
// it, and the name matching.
#include "daemon/catchup/catchup.h"

#include <gtest/gtest.h>

#include <memory>

#include "brief/roles.h"
#include "daemon/call/call_testing.h"

namespace pellora::daemon {
namespace {

using namespace std::chrono_literals;

class CatchUpDaemonTest : public calltest::CallDaemonTest {
 protected:
  void SetUp() override {
    // Model calls fail at once: no test here reaches a real model.
    Start(R"({"listen_addr": "", "engine": "log", "summarize_command": "false"})");
    d->routingClock = [this] { return now; };
  }
  // Keeps a project answer with `n` suggestions as the last list, `age` ago.
  void keep(int n, base::Duration age, const std::string& kind = "project") {
    auto answer = std::make_shared<catchup::Answer>();
    answer->Kind = kind;
    for (int i = 1; i <= n; ++i) {
      catchup::Item item;
      item.Evidence.ID = "issue:" + std::to_string(i);
      item.Evidence.Title = "Issue " + std::to_string(i);
      item.Label = i == 1 ? "First thing" : "";
      item.Why = i == 1 ? "it hurts" : "";
      item.Project = "p" + std::to_string(i);
      answer->Suggestions.push_back(item);
    }
    auto last = std::make_shared<lastCatchUp>();
    last->answer = answer;
    last->project = "widgets";
    last->dir = "/nowhere/widgets";
    last->at = now.Add(-age);
    std::lock_guard lock(d->catchups->mu);
    d->catchups->last = last;
  }
  std::string item(int n) {
    brief::Intent intent;
    intent.Kind = "catchup";
    intent.Item = n;
    return d->runCatchUp(base::Context::Background(), intent, now);
  }

  // Waits for the drill-down of suggestion `n` started ahead of routing:
  // asking for it follows the composition in flight to its end.
  void settle(int n) {
    std::shared_ptr<const lastCatchUp> last = d->catchups->last;
    (void)catchupBrain(*d)->Detail(base::Context::Background(), catchup::ProjectRef{last->project, last->dir},
                                   last->answer->Suggestions[n - 1], n, nullptr);
  }

  base::Time now = base::Time::Unix(1772366400, 0);
};

TEST_F(CatchUpDaemonTest, TheKeptListServesFifteenMinutes) {
  const std::string none =
      "I do not have a list from just now to pick from. Ask me where you left off on a project first.";
  struct Case {
    base::Duration age;
    bool kept;
  } cases[] = {{14min, true}, {15min, true}, {15min + 1s, false}, {16min, false}};
  for (const Case& c : cases) {
    keep(2, c.age);
    EXPECT_EQ(item(3), c.kept ? "There were only 2 suggestions." : none) << c.age;
    EXPECT_EQ(d->catchUpContext().empty(), !c.kept) << c.age;
  }
  keep(1, 1min);
  EXPECT_EQ(item(2), "There were only 1 suggestion.");
  keep(0, 1min);
  EXPECT_EQ(item(1), none);
}

TEST_F(CatchUpDaemonTest, TheListAsTheRoutingModelReadsIt) {
  keep(2, 1min);
  EXPECT_EQ(d->catchUpContext(), "On project widgets:\n1. First thing (it hurts)\n2. Issue 2\n");
  keep(1, 1min, "overview");
  EXPECT_EQ(d->catchUpContext(), "Across all projects; each item is a project:\n1. First thing (it hurts)\n");
  // An overview's project that is no longer known.
  EXPECT_EQ(item(1), "I lost track of where p1 lives.");
}

TEST_F(CatchUpDaemonTest, AFollowUpIsGuessedOnlyWithinTheQuarterHour) {
  keep(3, 14min);
  d->prefetchCatchUp("more about the last one");
  EXPECT_EQ(linesWith("catchup: starting on suggestion 3 ahead of routing"), 1);
  settle(3);
  d->prefetchCatchUp("explain the top one");
  EXPECT_EQ(linesWith("catchup: starting on suggestion 1 ahead of routing"), 1);
  settle(1);
  keep(3, 15min);
  d->prefetchCatchUp("tell me more about the second one");
  EXPECT_EQ(linesWith("catchup: starting on suggestion 2"), 0);
  keep(3, 1min, "overview");
  d->prefetchCatchUp("tell me more about the second one");
  EXPECT_EQ(linesWith("catchup: starting on suggestion 2"), 0);
}

TEST(CatchUpNames, AsTheSubjectOfAnUtterance) {
  struct Case {
    const char* text;
    const char* project;
    bool subject;
  } cases[] = {
      {"catch me up on the my app project", "my-app", true},
      {"my app: where were we", "my-app", false},
      {"what's left with my_app", "my_app", true},
      {"tell me about widgets", "widgets", true},
      {"tell me about widgetsmith", "widgets", false},
      {"news on a.b", "a.b", true},
      {"news on axb", "a.b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(namesAsSubject(c.text, c.project), c.subject) << c.text;
}

}  // namespace
}  // namespace pellora::daemon
