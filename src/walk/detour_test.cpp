/*
 * Tests grounding, scene building and the whole detour call against one small tour with a scripted
 * model. The fixture's stops share a single snippet and the same two definitions, so expected
 * lines, word indexes and cues can be worked out by hand. Grounding and scene tests call the
 * functions directly; the end-to-end test goes through Planner::Detour and also checks the text
 * the model was given and the log.
 */
#include "walk/detour.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/plan.h"
#include "walk/plan_testing.h"
#include "walk/scenes_testing.h"
#include "walk/stops.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::ExpectValidScene;
using testing::ScriptModel;

// The text of a row contains its own number, so a row found in the output shows which line it came
// from. Both ends are included, and old and new numbers are equal.
std::vector<Row> DetourRows(int from, int to) {
  std::vector<Row> rows;
  for (int n = from; n <= to; ++n) rows.push_back(Row{' ', n, n, "step" + std::to_string(n) + "()"});
  return rows;
}

struct DetourFixture {
  Material m;
  Tour tour;

  DetourFixture() {
    m.Subject.Kind = "pr";
    m.Subject.Project = "widgets";
    m.Subject.Number = 12;
    m.Subject.Name = "pull request 12";
    auto sn = std::make_shared<Snippet>();
    sn->ID = "x1";
    sn->Unit = "f1";
    sn->Path = "lib/parse.go";
    sn->Rows = DetourRows(1, 120);
    sn->Rows[21].Text = "cfg := Config{}";
    m.Snippets = {sn};
    for (int i = 1; i <= 3; ++i) {
      Chapter c;
      c.ID = "g" + std::to_string(i);
      c.Title = "Chapter " + std::to_string(i);
      tour.Chapters.push_back(c);
    }
    tour.Gist = "It parses.";
    for (int n = 1; n <= 5; ++n) {
      Stop st;
      st.N = n;
      st.Kind = "code";
      st.Chapter = "g1";
      // The blank title on stop 2 exercises the "untitled" wording in the model's input.
      st.Title = n == 2 ? " " : "Stop title";
      st.Snippet = "x1";
      st.Path = "lib/parse.go";
      st.From = 10;
      st.To = 40;
      st.Rows = DetourRows(10, 40);
      st.Say = "It parses.";
      // Parse lives in another file and has 21 rows, more than the model is shown; Local shares
      // the stop's path. Between them they cover both title wordings and the row limit.
      Definition parse{"Parse", "lib/read/parse_impl.go", 10, 30, DetourRows(10, 30)};
      Definition local{"Local", "lib/parse.go", 50, 52, DetourRows(50, 52)};
      st.Definitions = {parse, local};
      tour.Stops.push_back(st);
    }
  }
};

TEST(DetourGroundTest, OpensAndClosesADefinition) {
  DetourFixture f;
  Question q;
  q.Text = "how?";
  std::optional<Answer> a = groundDetour(
      f.m, f.tour, f.tour.Stops[0],
      "[[d:Parse]]Parse reads it. [[L14]]It steps on. [[back]][[L40]]Then it stops [[w:config]].", q);
  ASSERT_TRUE(a);
  // The code has no lower-case "config", yet the word is still spoken, because it is put back
  // before the full stop ahead of any check. Counting from 0, "It" is word 3 and "Then" is word 6,
  // which gives the light and dim cues below.
  EXPECT_EQ(a->Say, "Parse reads it. It steps on. Then it stops config.");
  const json::Value& code = a->Scene["root"]["children"][1];
  ASSERT_TRUE(code.contains("definition"));
  EXPECT_EQ(code["definition"]["title"], "Parse, defined in parse_impl.go");
  // The extra "d" keeps this id apart from the h1 of the code's own highlights.
  EXPECT_EQ(code["definition"]["highlights"][0]["id"], "dh1");
  EXPECT_EQ(code["definition"]["highlights"][0]["line"], 14);
  EXPECT_EQ(code["definition"]["first_line"], 10);
  EXPECT_EQ(code["highlights"][0]["line"], 40);
  const json::Value& cues = a->Scene["cues"];
  EXPECT_THAT(cues.dump(), HasSubstr(R"({"word":0,"do":"build","target":"def"})"));
  EXPECT_THAT(cues.dump(), HasSubstr(R"({"word":6,"do":"dim","target":"def"})"));
  EXPECT_THAT(cues.dump(), HasSubstr(R"({"word":3,"do":"light","target":"dh1"})"));
  ExpectValidScene(a->Scene);
  EXPECT_EQ(a->Scene["summary"], "Back at stop 1 \u00b7 Chapter 1: lib/parse.go, lines 10 to 40.");
}

TEST(DetourGroundTest, WindowsUnknownLinesAndRefusals) {
  DetourFixture f;
  Question q;
  q.Text = "what?";
  std::optional<Answer> a = groundDetour(f.m, f.tour, f.tour.Stops[0], "[[L70]]It goes far. [[L300]]Gone.", q);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Say, "It goes far.");
  EXPECT_THAT(a->Dropped, ElementsAre("L300"));
  const json::Value& code = a->Scene["root"]["children"][1];
  EXPECT_EQ(code["first_line"], 10);
  const std::string source = code["source"];
  EXPECT_EQ(std::count(source.begin(), source.end(), '\n'), 43);
  // Both sentences hang on markers that can't be grounded, so nothing sayable is left and there is
  // no answer.
  EXPECT_FALSE(groundDetour(f.m, f.tour, f.tour.Stops[0], "[[L300]]Only this. [[zz]]And that.", q));
  a = groundDetour(f.m, f.tour, f.tour.Stops[0], "[[L20]]It reads. [[d:Nobody]]Nothing opens.", q);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Scene["root"]["children"][1].contains("definition"));

  // A tap on line 22 with no markers lights that line; a typed question does not.
  Question tap;
  tap.Line = 22;
  tap.Stop = 1;
  a = groundDetour(f.m, f.tour, f.tour.Stops[0], "It makes the settings.", tap);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Scene["root"]["children"][1]["highlights"][0]["line"], 22);
  a = groundDetour(f.m, f.tour, f.tour.Stops[0], "It makes the settings.", q);
  EXPECT_FALSE(a->Scene["root"]["children"][1].contains("highlights"));

  // A word marker at the end of a sentence is said before the full stop.
  a = groundDetour(f.m, f.tour, f.tour.Stops[0], "[[L22]]It builds [[w:Config]].", q);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Say, "It builds Config.");
  std::string many;
  // Twelve sentences of ten words make 120, well above the limit of 80.
  for (int i = 0; i < 12; ++i) many += "[[L20]]One two three four five six seven eight nine ten. ";
  a = groundDetour(f.m, f.tour, f.tour.Stops[0], many, q);
  EXPECT_LE(spokenWords(a->Say), 80);
}

TEST(DetourTest, StopsInPlayInputAndPlainAnswers) {
  DetourFixture f;
  auto model = std::make_shared<ScriptModel>();
  Planner p;
  p.Model = model;
  std::vector<std::string> logs;
  p.Logf = base::LogFunc([&](std::string_view l) { logs.emplace_back(l); });

  // A tour without stops has to be answered without calling the model, which the empty call list
  // confirms.
  Tour empty;
  Question q;
  q.Text = "why?";
  Answer a = p.Detour(base::Context::Background(), f.m, empty, q);
  EXPECT_EQ(a.Say, "We haven't looked at any code yet, so I can't show you that.");
  EXPECT_TRUE(a.Fallback);
  EXPECT_TRUE(model->Calls().empty());

  // The model failing: logged, the plain answer on the stop on screen.
  q.Covered = 3;
  // Stop 5 is past the three covered but is on screen, so it stays in play while stop 4 doesn't.
  q.Stop = 5;
  a = p.Detour(base::Context::Background(), f.m, f.tour, q);
  EXPECT_TRUE(a.Fallback);
  EXPECT_EQ(a.Stop, 5);
  EXPECT_EQ(a.Say, "I couldn't work that out from the code we've seen.");
  EXPECT_THAT(logs, Contains("walk: detour \"why?\": model failed"));
  const std::string input = model->Input("detour");
  EXPECT_THAT(input, HasSubstr("[stop 2] untitled, lib/parse.go, chapter \"Chapter 1\""));
  EXPECT_THAT(input, HasSubstr("\n[stop 5] "));
  EXPECT_THAT(input, ::testing::Not(HasSubstr("[stop 4]")));
  EXPECT_THAT(input, EndsWith("Tavi asks: why?\n(Stop 5 was on screen when he asked.)\n"));
  EXPECT_THAT(input, HasSubstr("  Parse, in lib/read/parse_impl.go at line 10:\n      10  step10()\n"));
  EXPECT_THAT(input, ::testing::Not(HasSubstr("      24  step24()")));  // 14 rows at most

  // A good reply is grounded on the stop it names.
  model->replies["detour"] = {R"({"stop":2,"say":"[[L12]]It steps twice."})"};
  a = p.Detour(base::Context::Background(), f.m, f.tour, q);
  EXPECT_FALSE(a.Fallback);
  EXPECT_EQ(a.Stop, 2);
  EXPECT_EQ(a.Say, "It steps twice.");
  // A stop number outside play: the plain answer on the stop on screen.
  model->replies["detour"] = {R"({"stop":9,"say":"[[L12]]It steps twice."})"};
  a = p.Detour(base::Context::Background(), f.m, f.tour, q);
  EXPECT_TRUE(a.Fallback);
  EXPECT_EQ(a.Stop, 5);

  // A tapped name listed for the stop, the model failing: the definition line.
  model->replies["detour"] = {"not json"};
  Question tap;
  tap.Symbol = "Parse";
  tap.Stop = 2;
  a = p.Detour(base::Context::Background(), f.m, f.tour, tap);
  EXPECT_TRUE(a.Fallback);
  EXPECT_EQ(a.Stop, 2);
  EXPECT_EQ(a.Say, "Parse is defined in parse_impl.go, here.");
  EXPECT_THAT(a.Scene["cues"].dump(), HasSubstr(R"({"word":0,"do":"build","target":"def"})"));
  ExpectValidScene(a.Scene);
  EXPECT_THAT(model->Input("detour"),
              EndsWith("Tavi tapped the name \"Parse\" on stop 2: open its definition and say what it is and how stop 2 "
                       "uses it.\n"));
  tap.Symbol = "Local";
  a = p.Detour(base::Context::Background(), f.m, f.tour, tap);
  EXPECT_EQ(a.Scene["root"]["children"][1]["definition"]["title"], "Local, defined in this file");
}

// The stop is a picture stop by kind but has a snippet without a diff, so its scene must come out
// as plain code.
TEST(DetourSceneTest, RailBookmarkAndPictureStops) {
  DetourFixture f;
  Stop st = f.tour.Stops[3];
  st.Kind = "visual";
  json::Value doc = detourScene(f.m, f.tour, st, st.Rows, {}, {}, nullptr, "g2");
  ExpectValidScene(doc);
  EXPECT_EQ(doc["root"]["children"][0]["bookmark"], "g2");
  EXPECT_EQ(doc["root"]["children"][0]["held"], true);
  EXPECT_EQ(doc["root"]["children"][1]["type"], "code");
  EXPECT_EQ(doc["root"]["children"][1]["eyebrow"], "Back at stop 4 \u00b7 Chapter 1");
  // No chapter has the id g9, so the rail appears without a bookmark.
  doc = detourScene(f.m, f.tour, st, st.Rows, {}, {}, nullptr, "g9");
  EXPECT_FALSE(doc["root"]["children"][0].contains("bookmark"));
  Tour one;
  one.Chapters = {f.tour.Chapters[0]};
  doc = detourScene(f.m, one, st, st.Rows, {}, {}, nullptr, "");
  // With one chapter the rail is gone and the code node is the only child.
  EXPECT_EQ(doc["root"]["children"].size(), 1u);
}

}  // namespace
}  // namespace pellora::walk
