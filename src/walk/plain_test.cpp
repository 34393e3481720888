/*
 * Fixes the exact sentences, marker text and stop fields the plain tour gives for small hand-made
 * materials. The first case changes one material step by step, so each expectation there rests on
 * the changes above it and the order matters. The last case also varies the budget to check how
 * many stops fit.
 */
#include "walk/plain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::walk {
namespace {

Chapter PlainChapter(std::string id, std::string title, std::string treatment, std::vector<std::string> units = {}) {
  Chapter c;
  c.ID = std::move(id);
  c.Title = std::move(title);
  c.Treatment = std::move(treatment);
  c.Units = std::move(units);
  return c;
}

std::shared_ptr<Unit> PlainUnit(std::string id, std::string path) {
  auto u = std::make_shared<Unit>();
  u->ID = std::move(id);
  u->Path = std::move(path);
  return u;
}

TEST(PlainTourTest, GistsAndCounts) {
  Material m;
  m.Subject.Kind = "pr";
  m.Subject.Number = 12;
  // The run of marks and the trailing space must all go before the full stop is added.
  m.Title = "Retry uploads?! ";
  EXPECT_EQ(plainGist(m), "Pull request 12: Retry uploads.");
  m.Subject.Kind = "repo";
  m.Subject.Name = "widgets";
  EXPECT_EQ(plainGist(m), "The lay of the land in widgets.");
  m.Subject.Kind = "file";
  // A title of blanks falls back to the subject's name.
  m.Title = "  ";
  EXPECT_EQ(plainGist(m), "Here is widgets.");

  std::vector<Chapter> three(3, PlainChapter("g", "x", "tour"));
  m.Units = {PlainUnit("u1", "a.go")};
  // One path and three snippets, so pieces are counted; the second path added below switches the
  // sentence back to files.
  m.Snippets = {std::make_shared<Snippet>(), std::make_shared<Snippet>(), std::make_shared<Snippet>()};
  EXPECT_EQ(countSentence(m, {three[0]}), "Three pieces, in one chapter.");
  m.Units.push_back(PlainUnit("u2", "b.go"));
  EXPECT_EQ(countSentence(m, {}), "Two files, in no chapters.");
  m.Subject.Kind = "repo";
  // u3 shares b.go with u2, yet the repository count is by unit and comes to three.
  m.Units.push_back(PlainUnit("u3", "b.go"));
  EXPECT_EQ(countSentence(m, three), "Three parts, in three chapters.");
  m.Subject.Kind = "pr";
  m.Units.clear();
  for (int i = 0; i < 25; ++i) m.Units.push_back(PlainUnit("u", "f" + std::to_string(i)));
  EXPECT_EQ(countSentence(m, three), "25 files, in three chapters.");
  // Twenty is the last number spoken as a word.
  EXPECT_EQ(spokenCount(20, "file"), "twenty files");
  EXPECT_EQ(spokenCount(21, "file"), "21 files");
}

TEST(PlainTourTest, Maps) {
  EXPECT_EQ(plainMap({PlainChapter("g1", "The login handler", "tour"), PlainChapter("g2", "Its tests", "skim"),
                      PlainChapter("g3", "Generated files", "skip")}),
            "We'll look at [[g1]]the login handler and [[g2]]its tests. I'll skip [[g3]]generated files.");
  EXPECT_EQ(plainMap({PlainChapter("g1", "Docs", "skip")}), "I'll skip [[g1]]docs.");
  EXPECT_EQ(plainMap({}), "");
  EXPECT_EQ(pathWords("internal/auth/login_handler.rb"), "login handler");
  EXPECT_EQ(pathWords("web/use-session.test.ts"), "use session");
  // The only dot is the first character, so nothing is cut.
  EXPECT_EQ(pathWords(".env"), ".env");
}

std::shared_ptr<Snippet> PlainSnippet(std::string id, std::string unit, std::string path, std::string status,
                                      std::string def, int code, std::vector<Row> rows, bool diff = false) {
  auto s = std::make_shared<Snippet>();
  s->ID = std::move(id);
  s->Unit = std::move(unit);
  s->Path = std::move(path);
  s->Status = std::move(status);
  s->Def = std::move(def);
  s->code = code;
  s->Rows = std::move(rows);
  s->Diff = diff;
  return s;
}

// Unchanged rows with the same number on both sides, both ends included.
std::vector<Row> Lines(int from, int to) {
  std::vector<Row> rows;
  for (int n = from; n <= to; ++n) rows.push_back(Row{' ', n, n, "x"});
  return rows;
}

TEST(PlainTourTest, Stops) {
  Material m;
  std::vector<Row> changed = Lines(118, 126);
  for (int i = 2; i <= 6; ++i) changed[i].Kind = '+';
  // x1 beats x2 for u1 with code 5 against 2. No snippet belongs to u2, so g2 gives no stop, and
  // g4 is skipped although u1 has snippets.
  m.Snippets = {PlainSnippet("x1", "u1", "internal/auth/login_handler.rb", "modified", "Login", 5, changed, true),
                PlainSnippet("x2", "u1", "internal/auth/other.rb", "modified", "", 2, Lines(1, 3)),
                PlainSnippet("x3", "u3", "lib/session_store.rb", "new file", "", 1, Lines(100, 180))};
  std::vector<Chapter> chapters{PlainChapter("g1", "Login", "tour", {"u1"}), PlainChapter("g2", "Docs", "tour", {"u2"}),
                                PlainChapter("g3", "Store", "skim", {"u3"}), PlainChapter("g4", "Gen", "skip", {"u1"})};
  std::vector<Stop> stops = plainStops(m, chapters, Budget{});
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].Say, "In login handler, Login, changed here.");
  EXPECT_EQ(stops[0].Kind, "diff");
  EXPECT_EQ(stops[0].Highlights[0].Line, 120);
  EXPECT_EQ(stops[0].Highlights[0].Span, 5);
  EXPECT_THAT(stops[0].Evidence, ::testing::ElementsAre("x1", "u1", "g1"));
  // Numbers follow the stops made, so g3 is stop 2 after g2 gave none.
  EXPECT_EQ(stops[1].N, 2);
  EXPECT_EQ(stops[1].Chapter, "g3");
  EXPECT_EQ(stops[1].Say, "In session store, this code, in a new file.");
  EXPECT_EQ(stops[1].From, 100);
  // From 100, 44 lines end at 143; the drill still holds all 81 rows.
  EXPECT_EQ(stops[1].To, 143);
  EXPECT_EQ(stops[1].Highlights[0].Line, 100);
  EXPECT_EQ(stops[1].Highlights[0].Span, 44);
  ASSERT_TRUE(stops[1].Deeper);
  EXPECT_EQ(stops[1].Deeper->Rows.size(), 81u);

  // Eight chapters share one unit that has snippets, so only the budget can hold the count below
  // eight.
  std::vector<Chapter> many;
  for (int i = 0; i < 8; ++i) many.push_back(PlainChapter("g" + std::to_string(i), "c", "tour", {"u1"}));
  EXPECT_EQ(plainStops(m, many, Budget{}).size(), 7u);
  EXPECT_EQ(plainStops(m, many, Budget{60}).size(), 2u);
  EXPECT_EQ(plainStops(m, many, Budget{400}).size(), 8u);
}

}  // namespace
}  // namespace pellora::walk
