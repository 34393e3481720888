/*
 * Checks the lead that Planner::Bridge returns, first without a model and then with scripted
 * replies. Without one, the title alone shapes the lead. With one, each reply is either tidied and
 * kept or replaced by the plain lead, and the tests also pin the text sent to the model and the
 * lines logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/plan.h"
#include "walk/plan_testing.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ScriptModel;

TEST(BridgeTest, PlainLeads) {
  // No Model is set, so these calls can only end in the plain lead.
  Planner none;
  for (auto [title, want] : std::vector<std::pair<std::string, std::string>>{
           {"The Retry Policy.", "So, back to the Retry Policy."},
           {"JSONWriter setup", "So, back to JSONWriter setup."},
           {"  ", "So, where was I."}}) {
    BridgeInput in;
    in.Title = title;
    EXPECT_EQ(none.Bridge(base::Context::Background(), in), want);
  }
  EXPECT_EQ(lowerFirst("X"), "x");
  EXPECT_EQ(lowerFirst("iOS setup"), "iOS setup");
  EXPECT_EQ(lowerFirst(""), "");
}

TEST(BridgeTest, ModelLeadsAreChecked) {
  auto model = std::make_shared<ScriptModel>();
  Planner p;
  p.Model = model;
  std::vector<std::string> logs;
  p.Logf = base::LogFunc([&](std::string_view l) { logs.emplace_back(l); });
  BridgeInput in;
  in.Title = "The cache";
  in.Chapter = "Storage";
  in.Line = "It keeps parsedRows for later use.";
  // Counts from 0, so the line is picked up again at its third word, "parsedRows".
  in.From = 2;
  in.Detour = {{"why?", "speed"}};
  struct Case {
    std::string lead, want;
  };
  // In order: a missing period is added, outer quotes go, an unknown name is refused, fourteen
  // words are too many, parentheses and a long dash are refused, and a plain hyphen is fine.
  for (const Case& c : std::vector<Case>{
           {"So, back to the cache", "So, back to the cache."},
           {"\"So, back to parsedRows?\"", "So, back to parsedRows?"},
           {"So, back to loadRows", "So, back to the cache."},
           {"So back to the cache and the rows and all of it again now", "So, back to the cache."},
           {"So, back to the cache (rows)", "So, back to the cache."},
           {"So, back to the cache \u2014 rows", "So, back to the cache."},
           {"So, back to the well-known cache", "So, back to the well-known cache."},
       }) {
    // Dumping the lead as a JSON value escapes its quotes, so the second case still forms a valid
    // reply.
    model->replies["bridge"] = {R"({"lead":)" + json::Value(c.lead).dump() + "}"};
    EXPECT_EQ(p.Bridge(base::Context::Background(), in), c.want) << c.lead;
  }
  EXPECT_THAT(logs, Contains("walk: bridge \"So, back to loadRows\" names what the stop does not; saying \"So, back to "
                             "the cache.\""));
  EXPECT_EQ(model->Input("bridge"),
            "The stop: \"The cache\", in the chapter \"Storage\".\nIts line: It keeps parsedRows for later use.\n"
            "You will say again from: parsedRows for later use.\nMeanwhile Tavi asked: why?\nYou answered: speed\n");
  // Past the end of the six-word line: the part to repeat is empty, and the call must not fail.
  in.From = 99;
  p.Bridge(base::Context::Background(), in);
  EXPECT_THAT(model->Input("bridge"), HasSubstr("You will say again from: \n"));
  // A failed model call, unlike a refused lead, is logged with its error.
  model->replies["bridge"] = {"", true};
  EXPECT_EQ(p.Bridge(base::Context::Background(), in), "So, back to the cache.");
  EXPECT_THAT(logs, Contains("walk: bridge: model failed"));
}

}  // namespace
}  // namespace pellora::walk
