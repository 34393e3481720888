#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/stops.h"

namespace pellora::walk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<Row> Numbered(int from, int to) {
  std::vector<Row> rows;
  for (int n = from; n <= to; ++n) rows.push_back(Row{' ', n, n, "line " + std::to_string(n)});
  return rows;
}

struct GroundFixture {
  Material m;
  std::vector<Chapter> chapters;

  GroundFixture() {
    auto sn = std::make_shared<Snippet>();
    sn->ID = "x3";
    sn->Unit = "f2";
    sn->Path = "app/load.go";
    sn->Rows = Numbered(10, 14);
    sn->Rows[1].Text = "config = load()";
    sn->Rows[3].Text = "check(config)";
    auto wide = std::make_shared<Snippet>();
    wide->ID = "x4";
    wide->Unit = "f2";
    wide->Rows = Numbered(10, 40);
    auto big = std::make_shared<Snippet>();
    big->ID = "x5";
    big->Unit = "f2";
    big->Rows = Numbered(1, 200);
    auto docs = std::make_shared<Snippet>();
    docs->ID = "x6";
    docs->Unit = "f7";
    docs->Rows = Numbered(1, 3);
    m.Snippets = {sn, wide, big, docs};
    m.Facts = {{"pr:12", "Retry uploads"}};
    Chapter g1, g2, g3;
    g1.ID = "g1";
    g1.Units = {"f1"};
    g1.Treatment = "tour";
    g2.ID = "g2";
    g2.Units = {"f2"};
    g2.Treatment = "tour";
    g3.ID = "g3";
    g3.Units = {"f7"};
    g3.Treatment = "skip";
    chapters = {g1, g2, g3};
  }
  Grounded Ground(std::string snippet, int from, int to, std::string say, std::string visual = "",
                  std::string deeper = "") const {
    modelStop ms;
    ms.Chapter = "g1";
    ms.Snippet = std::move(snippet);
    ms.From = from;
    ms.To = to;
    ms.Title = "the   check";
    ms.Say = std::move(say);
    ms.Visual = std::move(visual);
    ms.Deeper = std::move(deeper);
    return groundStop(m, chapters, ms, 4);
  }
};

TEST(GroundStopTest, TheWorkedExample) {
  GroundFixture f;
  Grounded g = f.Ground("x3", 10, 14, "[[L11]]It first reads [[w:config]]the settings, [[L13]]then checks them.");
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.count, 0);
  const Stop& st = g.stop;
  EXPECT_EQ(st.N, 4);
  EXPECT_EQ(st.Kind, "code");
  EXPECT_EQ(st.Chapter, "g2");
  EXPECT_EQ(st.Title, "the check");
  EXPECT_EQ(st.From, 10);
  EXPECT_EQ(st.To, 14);
  EXPECT_EQ(st.Say, "It first reads the settings, then checks them.");
  ASSERT_EQ(st.Highlights.size(), 3u);
  EXPECT_EQ(st.Highlights[0].Line, 11);
  EXPECT_EQ(st.Highlights[0].Word, "");
  EXPECT_EQ(st.Highlights[1].Line, 11);
  EXPECT_EQ(st.Highlights[1].Word, "config");
  EXPECT_EQ(st.Highlights[2].Line, 13);
  ASSERT_EQ(st.Phrases.size(), 3u);
  EXPECT_EQ(st.Phrases[0].Word, 0);
  EXPECT_EQ(st.Phrases[1].Word, 3);
  EXPECT_EQ(st.Phrases[1].Target, "h2");
  EXPECT_EQ(st.Phrases[2].Word, 5);
  EXPECT_EQ(st.Phrases[2].Target, "h3");
  EXPECT_THAT(st.Evidence, ElementsAre("x3", "f2", "g2"));
  ASSERT_TRUE(st.Deeper);
  EXPECT_EQ(st.Deeper->Say, "");
  EXPECT_EQ(st.Deeper->Rows.size(), 5u);
  EXPECT_THAT(st.Dropped, IsEmpty());
}

TEST(GroundStopTest, RangesAndWindows) {
  GroundFixture f;
  struct Case {
    std::string snippet;
    int from, to;
    std::string say;
    int wantFrom, wantTo, wantCount;
  };
  for (const Case& c : std::vector<Case>{
           {"x4", 0, 0, "It runs.", 10, 40, 0},
           {"x4", 500, 600, "It runs.", 10, 40, 1},
           {"x4", 30, 12, "It runs.", 12, 30, 0},
           {"x4", 20, 30, "[[L12]]It runs.", 12, 30, 0},
           {"x5", 0, 0, "[[L50]]It runs, [[L60]]and stops.", 47, 90, 0},
           {"x5", 10, 80, "[[L10]]It runs, [[L80]]and stops.", 10, 53, 0},
       }) {
    Grounded g = f.Ground(c.snippet, c.from, c.to, c.say);
    ASSERT_TRUE(g.ok) << c.say;
    EXPECT_EQ(g.stop.From, c.wantFrom) << c.snippet << " " << c.from << "-" << c.to;
    EXPECT_EQ(g.stop.To, c.wantTo) << c.snippet << " " << c.from << "-" << c.to;
    EXPECT_EQ(g.count, c.wantCount) << c.snippet << " " << c.from << "-" << c.to;
  }
}

TEST(GroundStopTest, DropsAndTakesOut) {
  GroundFixture f;
  Grounded g = f.Ground("x9", 1, 5, "It runs.");
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.count, 1);
  g = f.Ground("x6", 1, 3, "It runs.");  // a skipped chapter
  EXPECT_FALSE(g.ok);
  g = f.Ground("x3", 10, 14, "[[L99]]Only this.");
  EXPECT_FALSE(g.ok);  // nothing sayable is left
  EXPECT_EQ(g.count, 1);
  g = f.Ground("x3", 10, 14, "It [[w:nowhere]]reads [[pr:12]]the change. [[zz]]Gone.", "v9");
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.stop.Say, "It reads the change.");
  EXPECT_THAT(g.stop.Dropped, ElementsAre("w:nowhere", "zz"));
  EXPECT_EQ(g.count, 3);  // the unknown picture, the unfound word, the unknown id
  EXPECT_THAT(g.stop.Evidence, ElementsAre("x3", "f2", "g2", "pr:12"));
  // No markers: lit whole from the first word.
  ASSERT_EQ(g.stop.Highlights.size(), 1u);
  EXPECT_EQ(g.stop.Highlights[0].Span, 5);
  EXPECT_EQ(g.stop.Phrases[0].Target, "h1");
}

TEST(GroundStopTest, PicturesAndDiffs) {
  GroundFixture f;
  auto v = std::make_shared<Visual>();
  v->ID = "v1";
  v->Kind = "sequence";
  v->Snippet = "x3";
  v->Messages = {{"m1", 0, 1, "load", 11}};
  f.m.Visuals = {v};
  Grounded g = f.Ground("", 0, 0, "[[m1]]It loads, [[L13]]then checks.", "v1", "[[L11]]Deeper [[w:load]]load.");
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.stop.Kind, "visual");
  EXPECT_EQ(g.stop.Snippet, "x3");
  ASSERT_EQ(g.stop.Phrases.size(), 1u);  // L13 lights no message
  EXPECT_EQ(g.stop.Phrases[0].Target, "m1");
  EXPECT_EQ(g.stop.Deeper->Say, "Deeper load.");
  EXPECT_EQ(g.stop.Deeper->Highlights.size(), 2u);

  g = f.Ground("x3", 0, 0, "[[L13]]It checks.", "v1");
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.stop.Kind, "code");  // no marker fell on the picture
  EXPECT_FALSE(g.stop.Visual);
  EXPECT_EQ(g.stop.Highlights[0].Line, 13);

  auto d = std::make_shared<Snippet>();
  d->ID = "x7";
  d->Unit = "f2";
  d->Diff = true;
  d->Rows = {{' ', 1, 1, "a"}, {'-', 2, 0, "b"}, {'+', 0, 2, "c"}, {'+', 0, 3, "d"}, {' ', 3, 4, "e"}};
  f.m.Snippets.push_back(d);
  g = f.Ground("x7", 0, 0, "It swaps the line.");
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.stop.Kind, "diff");
  EXPECT_EQ(g.stop.Highlights[0].Line, 2);
  EXPECT_EQ(g.stop.Highlights[0].Span, 2);
}

TEST(GroundStopTest, HighlightRules) {
  std::vector<Row> rows = Numbered(1, 60);
  rows[4].Text = "x := config";
  rows[19].Text = "use(config)";
  std::vector<catchup::Mark> marks{{"L20", 0}, {"w:config", 1}, {"L20", 2}, {"w:absent", 3}};
  for (int n = 1; n <= 45; ++n) marks.push_back({"L" + std::to_string(n), 4});
  auto [hs, phrases] = highlights(rows, marks, nullptr);
  EXPECT_EQ(hs.size(), 40u);
  EXPECT_EQ(hs[1].Line, 20);  // the word inside the last line marker's range
  EXPECT_EQ(phrases[2].Target, "h1");
  EXPECT_EQ(phrases.size(), 3u + 39u);  // the absent word and the 41st highlight light nothing
}

TEST(GroundStopTest, RowsBetweenJudgesRemovedRows) {
  std::vector<Row> rows{{'-', 1, 0, "r0"}, {' ', 2, 1, "a"}, {'-', 3, 0, "r1"}, {' ', 4, 2, "b"},
                        {' ', 5, 3, "c"},  {'-', 6, 0, "r2"}};
  auto texts = [](const std::vector<Row>& rs) {
    std::vector<std::string> out;
    for (const Row& r : rs) out.push_back(r.Text);
    return out;
  };
  EXPECT_THAT(texts(rowsBetween(rows, 1, 3)), ElementsAre("r0", "a", "r1", "b", "c", "r2"));
  EXPECT_THAT(texts(rowsBetween(rows, 2, 3)), ElementsAre("b", "c", "r2"));
  EXPECT_THAT(texts(rowsBetween(rows, 1, 1)), ElementsAre("r0", "a"));
}

TEST(LimitWordsTest, CutsAtSentenceOrClause) {
  EXPECT_EQ(limitWords("[[L1]]One two three.", 3), "[[L1]]One two three.");
  EXPECT_EQ(spokenWords("[[w:a.b]]One [[L2]]two"), 2);
  EXPECT_EQ(limitWords("One two three four. Five six seven eight nine", 6), "One two three four.");
  // The last full stop lies in the first third: cut at a comma in the second half.
  EXPECT_EQ(limitWords("Go. Alpha beta gamma delta, epsilon zeta eta theta", 7), "Go. Alpha beta gamma delta.");
  EXPECT_EQ(limitWords("Go. Alpha beta, gamma delta epsilon zeta eta theta", 7), "Go. Alpha beta, gamma delta epsilon zeta.");
  // A full stop inside a marker is no sentence end.
  EXPECT_EQ(limitWords("alpha beta gamma [[w:a.b]]delta epsilon zeta", 4), "alpha beta gamma [[w:a.b]]delta.");
}

TEST(GroundCloseTest, CodeOrPlainWords) {
  GroundFixture f;
  modelClose mc{"  ", "x3", 0, 0};
  Budget b{180};
  GroundedClose c = groundClose(f.m, f.chapters, b, mc, 8);
  EXPECT_EQ(c.say, "");
  EXPECT_FALSE(c.stop);

  mc = {"[[L13]]Worth a look: the check says nothing.", "x3", 13, 13};
  c = groundClose(f.m, f.chapters, b, mc, 8);
  ASSERT_TRUE(c.stop);
  EXPECT_EQ(c.stop->Kind, "close");
  EXPECT_EQ(c.stop->N, 8);
  EXPECT_EQ(c.stop->Title, "One thing to look at");
  EXPECT_EQ(c.say, "Worth a look: the check says nothing.");

  mc = {"[[pr:12]]A tidy change. [[L13]]Nice.", "x6", 1, 1};  // a skipped chapter's snippet
  c = groundClose(f.m, f.chapters, b, mc, 8);
  EXPECT_FALSE(c.stop);
  EXPECT_EQ(c.say, "A tidy change.");
  EXPECT_EQ(c.count, 1);
}

}  // namespace
}  // namespace pellora::walk
