#include "walk/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/plan_testing.h"
#include "walk/stops.h"
#include "walk/scenes_testing.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ExpectValidScene;
using testing::PullRequestMaterial;
using testing::ScriptModel;
using testing::StopObject;

// The model's own ids c1 and c2 differ from the tour's g1 and g2, so the map's markers have to be
// rewritten. Unit f3 falls in the skipped chapter, and with it snippet x8.
const std::string kOutline =
    R"({"gist":"It [[pr:12]]retries uploads that fail.","chapters":[{"id":"c1","title":"Retrying","covers":"the retry loop","units":["f1","f2"],"treatment":"tour","why":""},{"id":"c2","title":"Docs","covers":"","units":["f3"],"treatment":"skip","why":"prose"}],"map":"We spend our time on [[c1]]retrying and skip [[c2]]the docs."})";

std::string StopsReply(int n, const std::string& close = R"({"say":"That is all.","snippet":"","from":0,"to":0})") {
  std::string stops;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) stops += ",";
    const int base = (i % 7 + 1) * 100;  // x1..x7, one stop each
    stops += StopObject("x" + std::to_string(i % 7 + 1), base + 1, base + 4,
                        "[[L" + std::to_string(base + 2) + "]]It tries [[w:attempt2]]again.");
  }
  return R"({"stops":[)" + stops + R"(],"close":)" + close + "}";
}

struct PlanRun {
  std::shared_ptr<Tour> tour;
  std::vector<Beat> beats;
  std::vector<std::string> order;  // beats and model call ends, as they happened
  std::vector<std::string> logs;
};

// Plans once and records everything said. The callbacks hold references to the local `run`, so
// they may only fire while Plan is running.
PlanRun PlanWith(std::shared_ptr<ScriptModel> model, Budget b = Budget{180}, Material m = PullRequestMaterial()) {
  PlanRun run;
  Planner p;
  p.Model = model;
  p.Logf = base::LogFunc([&run](std::string_view line) { run.logs.emplace_back(line); });
  if (model) model->after = [&run](const std::string& call) { run.order.push_back("end " + call); };
  run.tour = p.Plan(base::Context::Background(), m, b, [&run](const Beat& beat) {
    run.beats.push_back(beat);
    run.order.push_back(beat.Kind);
  });
  // The caller still owns the model after this returns; a hook left in place would write to a
  // `run` that is gone.
  if (model) model->after = nullptr;
  return run;
}

// The stop number is added only when above zero, which separates "close8", a close that shows code
// as the eighth stop, from a plain "close".
std::vector<std::string> Kinds(const std::vector<Beat>& beats) {
  std::vector<std::string> out;
  for (const Beat& b : beats) out.push_back(b.Kind + (b.Stop > 0 ? std::to_string(b.Stop) : ""));
  return out;
}

TEST(PlannerTest, NoModelGivesThePlainTour) {
  PlanRun run = PlanWith(nullptr);
  EXPECT_TRUE(run.tour->Fallback);
  EXPECT_EQ(run.tour->Gist, "Pull request 12: Retry uploads.");
  EXPECT_THAT(Kinds(run.beats), ElementsAre("gist", "map", "stop1", "close"));
  EXPECT_EQ(run.tour->Map, "Three files, in two chapters. We'll look at the upload code. I'll skip docs.");
  EXPECT_EQ(run.beats.back().Say, "That's the tour.");
  EXPECT_EQ(run.tour->Beats.size(), run.beats.size());
  for (const Beat& b : run.beats) {
    if (!b.Scene.is_null()) ExpectValidScene(b.Scene);
  }
  EXPECT_THAT(run.logs, Contains(HasSubstr("the outline failed, planning from the evidence alone: no model")));
}

TEST(PlannerTest, StreamedPlanSaysTheGistBeforeTheOutlineEnds) {
  auto model = std::make_shared<ScriptModel>();
  // In pieces of 16 bytes the gist's closing quote is byte 48, the end of the third piece, so the
  // gist can be said long before the outline is whole.
  model->replies["walkthrough outline"] = {kOutline, false, 16};
  model->replies["walkthrough stops"] = {StopsReply(7, R"({"say":"[[L302]]Worth a look: this says nothing.","snippet":"x3","from":301,"to":305})"), false, 64};
  PlanRun run = PlanWith(model);
  EXPECT_FALSE(run.tour->Fallback);
  ASSERT_GE(run.order.size(), 2u);
  EXPECT_EQ(run.order[0], "gist");
  EXPECT_EQ(run.order[1], "end walkthrough outline");
  EXPECT_EQ(run.tour->Gist, "It retries uploads that fail.");
  // Each piece handed on repeats the reply from its start, so the finished gist is seen many times
  // and must still be said once.
  EXPECT_EQ(std::count(run.order.begin(), run.order.end(), "gist"), 1);
  // Stops are said while the stops reply streams, before the call ends.
  auto stopsEnd = std::find(run.order.begin(), run.order.end(), "end walkthrough stops");
  // If no stop was said, the search gives end(), which is not before stopsEnd, so this check fails
  // then too.
  EXPECT_LT(std::find(run.order.begin(), run.order.end(), "stop"), stopsEnd);
  EXPECT_THAT(Kinds(run.beats), ElementsAre("gist", "map", "stop1", "stop2", "stop3", "stop4", "stop5", "stop6",
                                            "stop7", "close8"));
  EXPECT_EQ(run.tour->Map, "Three files, in two chapters. We spend our time on retrying and skip the docs.");
  EXPECT_EQ(run.beats[1].Scene["cues"].size(), 5u);  // build and light g1; build, unlight, light g2
  // This close names snippet x3, so it also becomes the last entry of Stops, with the kind
  // "close"; a close without a snippet stays a bare beat.
  EXPECT_EQ(run.tour->Close, "Worth a look: this says nothing.");
  EXPECT_EQ(run.tour->Stops.back().Kind, "close");
  ASSERT_TRUE(run.beats[2].Detail);
  EXPECT_EQ(run.beats[2].Detail->Say, "It tries again.");
  EXPECT_EQ(run.beats[2].Chapter, "g1");
  EXPECT_EQ(model->Calls(), (std::vector<std::string>{"walkthrough outline", "walkthrough stops"}));
  EXPECT_THAT(model->System("walkthrough stops"), HasSubstr("Write at most 7 stops"));
  EXPECT_THAT(model->System("walkthrough stops"), HasSubstr("of at most 45 words"));
  for (const Beat& b : run.beats) {
    if (!b.Scene.is_null()) ExpectValidScene(b.Scene);
  }
  EXPECT_EQ(run.beats[0].Scene["title"], "A tour of widgets #12");
  EXPECT_EQ(run.beats.back().Scene["root"]["children"][1]["eyebrow"], "One more look \u00b7 Retrying");
}

TEST(PlannerTest, WithoutStreamingTheOrderHolds) {
  auto model = std::make_shared<ScriptModel>();
  // CompleteStream then falls back to Complete, which hands on no pieces, so the gist can only
  // follow the end of the outline call.
  model->streams = false;
  model->replies["walkthrough outline"] = {kOutline};
  model->replies["walkthrough stops"] = {StopsReply(3)};
  PlanRun run = PlanWith(model);
  EXPECT_EQ(run.order[0], "end walkthrough outline");
  EXPECT_EQ(run.order[1], "gist");
  EXPECT_THAT(Kinds(run.beats), ElementsAre("gist", "map", "stop1", "stop2", "stop3", "close"));
  EXPECT_EQ(run.tour->Close, "That is all.");
}

TEST(PlannerTest, StopsAreCheckedCountedAndCut) {
  auto model = std::make_shared<ScriptModel>();
  model->replies["walkthrough outline"] = {kOutline, false, 40};
  const std::string same = StopObject("x2", 201, 204, "It retries.");
  // Of seven entries two survive: the first x2 and x4. The repeated x2, the unknown x9, the entry
  // whose snippet is a number, x8 from the skipped chapter and x5 past the budget are not said.
  // The reply has no "close", so the default one ends the tour.
  model->replies["walkthrough stops"] = {
      R"({"stops":[)" + same + "," + same + "," + StopObject("x9", 1, 5, "Nothing.") + ",{\"snippet\":3}," +
          StopObject("x8", 801, 802, "Docs.") + "," + StopObject("x4", 401, 402, "And more.") + "," +
          StopObject("x5", 501, 502, "Beyond the budget.") + "]}",
      false, 30};
  PlanRun run = PlanWith(model, Budget{60});
  EXPECT_THAT(Kinds(run.beats), ElementsAre("gist", "map", "stop1", "stop2", "close"));
  EXPECT_EQ(run.tour->Stops[1].Snippet, "x4");
  EXPECT_THAT(run.logs, Contains("walk: pull request 12: a stop on \"x9\" lines 1-5 was not said: it points at "
                                 "nothing it was given"));
  EXPECT_GE(run.tour->Dropped, 2);  // x9 and the skipped chapter's x8
  EXPECT_EQ(run.tour->Close, "That's the tour.");
}

TEST(PlannerTest, FailuresFallBackPieceByPiece) {
  // An empty gist: the plain gist, the model's chapters and map still used.
  auto model = std::make_shared<ScriptModel>();
  std::string noGist = kOutline;
  // Must match the gist inside kOutline letter for letter: otherwise find returns npos and replace
  // throws.
  const std::string gist = "It [[pr:12]]retries uploads that fail.";
  noGist.replace(noGist.find(gist), gist.size(), "");
  model->replies["walkthrough outline"] = {noGist};
  // The whole reply arrives in one piece before the error, so its three stops are said, but its
  // close "That is all." gives way to the default.
  model->replies["walkthrough stops"] = {StopsReply(3), true, 0};  // streamed, then the call fails
  PlanRun run = PlanWith(model);
  EXPECT_TRUE(run.tour->Fallback);
  EXPECT_EQ(run.tour->Gist, "Pull request 12: Retry uploads.");
  EXPECT_EQ(run.tour->Chapters[0].Title, "Retrying");
  EXPECT_THAT(Kinds(run.beats), ElementsAre("gist", "map", "stop1", "stop2", "stop3", "close"));
  EXPECT_EQ(run.tour->Close, "That's the tour.");

  // Both calls failing: plain stops and the default close.
  auto broken = std::make_shared<ScriptModel>();
  // With nothing scripted, both calls fail without streaming a byte, and the beats are the same as
  // with no model at all.
  run = PlanWith(broken);
  EXPECT_TRUE(run.tour->Fallback);
  EXPECT_THAT(Kinds(run.beats), ElementsAre("gist", "map", "stop1", "close"));
  EXPECT_THAT(run.logs, Contains(HasSubstr("no stops from the model (model failed), touring from the evidence alone")));
}

TEST(TourAssemblyTest, GistMapAndStops) {
  Material m = PullRequestMaterial();
  int dropped = 0;
  // "zz" is neither a fact nor a unit, so both sentences resting on it go, while the count is
  // expected to rise by one only.
  EXPECT_EQ(groundGist(m, "[[zz]]Gone. [[zz]]Again. It [[f1]]retries.", dropped), "It retries.");
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(groundGist(m, "[[zz]]Only.", dropped), "");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "[[f1]]word ";
  // Forty words without a sentence end are cut to the limit of 34; markers do not count as words.
  EXPECT_EQ(spokenWords(groundGist(m, forty, dropped)), 34);

  // Keys are the ids the model may write, values the tour's. So "[[ g3 ]]", spaces and all,
  // becomes g2, while a written g2 is no key and its phrase is dropped.
  ChapterIDs ids{{"g1", "g1"}, {"g3", "g2"}};
  dropped = 0;
  EXPECT_EQ(groundMap("We see [[g1]]one, [[ g3 ]]three and [[g2]]two.", ids, dropped), "We see [[g1]]one, [[g2]]three.");
  EXPECT_EQ(dropped, 1);
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "[[g1]]w ";
  EXPECT_EQ(spokenWords(groundMap(sixty, ids, dropped)), 50);

  Tour t;
  Chapter c;
  c.ID = "g1";
  t.Chapters = {c};
  Stop a, b, lost;
  a.Chapter = b.Chapter = "g1";
  a.N = 9;
  lost.Chapter = "zz";
  // addStop numbers by position and overwrites the 9 set above. The stop with the unknown chapter
  // "zz" still takes number 2 but is listed under no chapter, which leaves g1 with 1 and 3.
  t.addStop(a);
  t.addStop(lost);
  t.addStop(b);
  EXPECT_EQ(t.Stops[0].N, 1);
  EXPECT_EQ(t.Stops[2].N, 3);
  EXPECT_THAT(t.Chapters[0].Stops, ElementsAre(1, 3));
  Stop withDefs = a;
  withDefs.Definitions = {Definition{"x", "a.go", 1, 2, {}}};
  auto copy = detailCopy(withDefs);
  EXPECT_TRUE(copy->Definitions.empty());
}

}  // namespace
}  // namespace pellora::walk
