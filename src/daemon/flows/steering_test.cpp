// Where jumps land, the commands short utterances name, and which flow
// intent of a plan is carried out.
#include <gtest/gtest.h>

#include "daemon/flows/steering.h"
#include "daemon/turn/backlog.h"

namespace pellora::daemon {
namespace {

// Sets only the two fields that these tests vary. A stop of 0 means the part belongs to no stop,
// which is how the rollup plan below gets by without any.
flowPart stopPart(std::int64_t stop, std::string group = "") {
  flowPart p;
  p.Stop = stop;
  p.Group = std::move(group);
  return p;
}

// An unset part is not the same as part 0: a jump with neither target nor part expects -1, while
// the same jump with part 0 expects index 0.
protocol::FlowControl moveControl(std::string action, std::string target = "", std::optional<int> part = std::nullopt) {
  protocol::FlowControl c;
  c.action = std::move(action);
  c.target = std::move(target);
  c.part = part;
  return c;
}

// Targets are indexes from 0, and -1 means the control moves nowhere. Staying put is a different
// answer: "back" with nothing earlier to go to returns `cur` itself, so that part plays again.
TEST(JumpTargetTest, StopsGroupsAndPartsDecideWhereAJumpLands) {
  // A rollup: no stops, two groups.
  const std::vector<flowPart> rollup = {stopPart(0, "g1"), stopPart(0, "g1"), stopPart(0, "g2"), stopPart(0, "g2")};
  // A walkthrough: stops 1, 1, 2, 3, 3.
  const std::vector<flowPart> walk = {stopPart(1), stopPart(1), stopPart(2), stopPart(3), stopPart(3)};
  // A walkthrough with parts outside any stop.
  const std::vector<flowPart> loose = {stopPart(0), stopPart(1), stopPart(0), stopPart(2)};
  // `parts` is a reference, so the three plans above must outlive the table. The `{}` in the last
  // row binds a temporary that brace initialisation keeps alive as long as `cases`.
  struct Case {
    const char* what;
    const std::vector<flowPart>& parts;
    std::int64_t cur;
    protocol::FlowControl c;
    std::int64_t want;
  };
  // In `walk`, "back" from index 4 (stop 3) passes index 3, which has the same stop, and lands on
  // 2. From index 2 (stop 2) it lands on 1, the nearest part of stop 1 and not its first. In
  // `rollup`, "skip" from 0 passes the other g1 part and lands on 2; from 2 no later group is
  // left, so it falls to the last part, 3.
  const Case cases[] = {
      {"next without stops: the last part", rollup, 0, moveControl("next"), 3},
      {"next from the last part: nowhere", rollup, 3, moveControl("next"), -1},
      {"back without stops: the part again", rollup, 2, moveControl("back"), 2},
      {"skip: the next group's first part", rollup, 0, moveControl("skip"), 2},
      {"skip in the last group: the last part", rollup, 2, moveControl("skip"), 3},
      {"skip from the last part: nowhere", rollup, 3, moveControl("skip"), -1},
      {"next: the first later part with a stop", walk, 0, moveControl("next"), 1},
      {"back from stop 3: the nearest part of another stop", walk, 4, moveControl("back"), 2},
      {"back from stop 2", walk, 2, moveControl("back"), 1},
      {"back from the first stop: it again", walk, 1, moveControl("back"), 1},
      {"back from a part without a stop: any earlier stop", loose, 2, moveControl("back"), 1},
      {"back with no earlier stop: the part again", loose, 0, moveControl("back"), 0},
      {"jump to a group", rollup, 0, moveControl("jump", "g2"), 2},
      {"jump to part 0, given", rollup, 3, moveControl("jump", "", 0), 0},
      {"jump to a group no part has, without a part", rollup, 0, moveControl("jump", "g9"), -1},
      {"jump to a group no part has, with a part", rollup, 0, moveControl("jump", "g9", 1), 1},
      {"jump with nothing", rollup, 0, moveControl("jump"), -1},
      {"an action that does not jump", rollup, 0, moveControl("pause"), -1},
      {"a plan without parts", {}, 0, moveControl("back"), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(jumpTarget(c.parts, c.cur, c.c), c.want) << c.what;
}

TEST(FlowCommandTest, ShortUtterancesNameTheirCommand) {
  struct Case {
    const char* said;
    std::optional<std::string> want;
  };
  // The word spoken and the command returned can differ: "skip this" is "next", while "next
  // chapter" is "skip". Likewise "back to the tour" resumes and "go back" goes back, so the longer
  // forms must not be swallowed by the shorter ones. Both curly quotes, and no apostrophe at all,
  // must give the same "stop".
  const Case cases[] = {
      {"Ok, so, next please.", "next"},
      {"ok so pellora next", "next"},
      {"Skip this chapter", "skip"},
      {"skip this", "next"},
      {"skip it", "next"},
      {"next chapter", "skip"},
      {"back to the tour", "resume"},
      {"go back", "back"},
      {"slow down", "slower"},
      {"a bit faster", "faster"},
      {"that's enough", "stop"},
      {"thats enough", "stop"},
      {"That\u2019s enough", "stop"},
      {"That\u2018s enough", "stop"},
      {"hang on", "pause"},
      {"Thanks", std::nullopt},  // all filler
      {"Could you please go back to where we were a moment ago", std::nullopt},  // past six words
      {"why is that async", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(flowCommand(c.said), c.want) << c.said;
}

TEST(FlowIntentTest, SteeringIsToldFromQuestions) {
  // Letter case and outer blanks don't matter, and a command may carry an argument after a colon.
  for (const char* steer : {"next", "Resume", " Jump: G2 ", "later:b1,b2", "only:b3", "more", "more:b4", "ENOUGH",
                            "answer:b1:o2"}) {
    EXPECT_TRUE(isFlowSteer(steer)) << steer;
  }
  // A command word followed by other words, or merely starting a longer word as in "jumping", is a
  // question, and so is empty text.
  for (const char* question : {"resume please", "why is that async?", "jumping", "more please", ""}) {
    EXPECT_FALSE(isFlowSteer(question)) << question;
  }
}

TEST(FlowIntentTest, OneFlowIntentIsKeptAndTheOthersStayInOrder) {
  auto intent = [](std::string kind, std::string text) {
    brief::Intent i;
    i.Kind = std::move(kind);
    i.Text = std::move(text);
    return i;
  };
  struct Case {
    std::vector<std::string> flows;  // the flow intents' texts, in order
    std::string kept;
  };
  const Case cases[] = {
      {{"next", "why is that async?"}, "why is that async?"},
      {{"why is that async?", "next"}, "why is that async?"},
      {{"next", "back"}, "next"},
      {{"what is this?", "and that?"}, "what is this?"},
  };
  // Each plan wraps its flow intents in a "reply" and a "show". Two intents left over therefore
  // show that the flow intent not kept is dropped, not handed back among the others.
  for (const Case& c : cases) {
    std::vector<brief::Intent> plan = {intent("reply", "to s1")};
    for (const auto& text : c.flows) plan.push_back(intent("flow", text));
    plan.push_back(intent("show", "s2"));
    auto [kept, rest] = takeFlows(plan);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Text, c.kept);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].Kind, "reply");
    EXPECT_EQ(rest[1].Kind, "show");
  }
  // The kind is matched with its letter case: "Flow" is no flow intent, so nothing is kept and it
  // stays with the others.
  auto [none, rest] = takeFlows({intent("Flow", "next")});
  EXPECT_FALSE(none);
  EXPECT_EQ(rest.size(), 1u);
}

}  // namespace
}  // namespace pellora::daemon
