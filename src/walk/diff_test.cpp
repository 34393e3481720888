/*
 * Checks diff parsing, hunk cutting and the building of units and snippets on small literal
 * inputs. The parsing tests feed whole diff texts to parseDiff and compare rows with their old and
 * new line numbers. The cutting tests use hunkOf to make long uniform hunks with a few planted
 * rows, and sizes to compare window lengths. The last two build records by hand and pass them to
 * addFileDiff, so they do not depend on the parser.
 */
#include "walk/diff.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::walk {
namespace {

TEST(WalkDiff, ReadsNewDeletedRenamedBinaryAndModeOnlyFiles) {
  const std::string text =
      "commit message before any file\n"
      "diff --git a/lib/util.c b/lib/util.c\n"
      "new file mode 100644\n"
      "index 0000000..e69de29\n"
      "--- /dev/null\n"
      "+++ b/lib/util.c\n"
      "@@ -0,0 +1,3 @@\n"
      "+int a;\n"
      "+int b;\n"
      "+int c;\n"
      "diff --git a/lib/old.c b/lib/old.c\n"
      "deleted file mode 100644\n"
      "--- a/lib/old.c\n"
      "+++ /dev/null\n"
      "@@ -1,2 +0,0 @@\n"
      "-int x;\n"
      "-int y;\n"
      "\\ No newline at end of file\n"
      "diff --git a/src/a.go b/src/b.go\n"
      "similarity index 100%\n"
      "rename from src/a.go\n"
      "rename to src/b.go\n"
      "diff --git a/logo.png b/logo.png\n"
      "index 1111111..2222222 100644\n"
      "Binary files a/logo.png and b/logo.png differ\n"
      "diff --git a/run.sh b/run.sh\n"
      "old mode 100644\n"
      "new mode 100755\n";
  // The commit message line comes before any "diff --git" line, so it belongs to no file and the
  // count is five.
  const auto files = parseDiff(text);
  ASSERT_EQ(files.size(), 5u);

  EXPECT_EQ(files[0].Status, "new file");
  EXPECT_EQ(files[0].OldPath, "");
  EXPECT_EQ(files[0].Path, "lib/util.c");
  ASSERT_EQ(files[0].Hunks.size(), 1u);
  EXPECT_EQ(files[0].Hunks[0], (std::vector<Row>{{'+', 0, 1, "int a;"}, {'+', 0, 2, "int b;"}, {'+', 0, 3, "int c;"}}));
  EXPECT_EQ(files[0].Add, 3);

  EXPECT_EQ(files[1].Status, "deleted");
  EXPECT_EQ(files[1].Path, "lib/old.c");
  // The old path comes from the "--- a/" line, while "+++ /dev/null" leaves the path from the
  // "diff --git" line in place.
  EXPECT_EQ(files[1].OldPath, "lib/old.c");
  ASSERT_EQ(files[1].Hunks.size(), 1u);
  EXPECT_EQ(files[1].Hunks[0], (std::vector<Row>{{'-', 1, 0, "int x;"}, {'-', 2, 0, "int y;"}}))
      << "the no-newline line makes no row";
  EXPECT_EQ(files[1].Del, 2);

  EXPECT_EQ(files[2].Status, "renamed");
  EXPECT_EQ(files[2].OldPath, "src/a.go");
  EXPECT_EQ(files[2].Path, "src/b.go");
  // A pure rename has no "@@" line, so its header never ends and no rows are made.
  EXPECT_TRUE(files[2].Hunks.empty());
  EXPECT_EQ(files[2].Add + files[2].Del, 0);

  EXPECT_TRUE(files[3].Binary);
  EXPECT_TRUE(files[3].Hunks.empty());

  // The mode lines match no header case, so the default status stands and the path comes from the
  // "diff --git" line alone.
  EXPECT_EQ(files[4].Status, "modified");
  EXPECT_EQ(files[4].Path, "run.sh");
  EXPECT_TRUE(files[4].Hunks.empty());
}

TEST(WalkDiff, CountersAdvanceByKindAndDashedLinesInsideHunksAreRows) {
  const std::string text =
      "diff --git a/q.sql b/q.sql\n"
      "--- a/q.sql\n"
      "+++ b/q.sql\n"
      "@@ -10,4 +10,5 @@ select\n"
      " select 1;\n"
      "--- old comment\n"
      "+++ new comment\n"
      "+select 2;\n"
      " select 3;\n"
      "\n"
      "@@ -40 +41 @@\n"
      "-a\n"
      "+b\n"
      "@@ nonsense @@\n"
      " c\n"
      "diff --git a/r.go b/r.go\n"
      "@@ -1 +1 @@\n"
      "+x\n";
  const auto files = parseDiff(text);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, "q.sql");
  ASSERT_EQ(files[0].Hunks.size(), 3u);
  // After the "@@" line, "--- old comment" is a removed row with text "-- old comment", not a path
  // line. Old numbers run 10, 11, 12 and new ones 10 to 13, as the removed row advances only the
  // old side and the two added rows only the new.
  EXPECT_EQ(files[0].Hunks[0], (std::vector<Row>{{' ', 10, 10, "select 1;"},
                                                 {'-', 11, 0, "-- old comment"},
                                                 {'+', 0, 11, "++ new comment"},
                                                 {'+', 0, 12, "select 2;"},
                                                 {' ', 12, 13, "select 3;"}}));
  EXPECT_EQ(files[0].Hunks[1], (std::vector<Row>{{'-', 40, 0, "a"}, {'+', 0, 41, "b"}}));
  // The previous hunk used old 40 and new 41, leaving the counters at 41 and 42. The unreadable
  // header still closes that hunk and starts another.
  EXPECT_EQ(files[0].Hunks[2], (std::vector<Row>{{' ', 41, 42, "c"}})) << "an odd header numbers on";
  // The three are "++ new comment", "select 2;" and "b", summed over the hunks.
  EXPECT_EQ(files[0].Add, 3);
  EXPECT_EQ(files[0].Del, 2);
  EXPECT_EQ(files[1].Hunks.size(), 1u) << "the first file's last hunk closed at the next file";
  EXPECT_TRUE(parseDiff("").empty());
  // A hunk with no "diff --git" line before it has no record to go into and is skipped.
  EXPECT_TRUE(parseDiff("just text\n@@ -1 +1 @@\n+x\n").empty());
}

// A hunk of `n` added rows of plain code, with chosen rows (from 1) replaced.
std::vector<Row> hunkOf(int n, std::initializer_list<std::pair<int, const char*>> at) {
  std::vector<Row> rows;
  for (int i = 1; i <= n; ++i) rows.push_back(Row{'+', 0, i, "total += step;"});
  // Row numbers count from 1 and the index is not checked, so they must lie between 1 and n.
  for (const auto& [row, text] : at) rows[row - 1].Text = text;
  return rows;
}

std::vector<std::size_t> sizes(const std::vector<std::vector<Row>>& windows) {
  std::vector<std::size_t> out;
  for (const auto& w : windows) out.push_back(w.size());
  return out;
}

TEST(WalkDiff, CutHunkEndsBeforeADefinitionOrAtABlank) {
  // The cases below rest on these two facts: the planted line counts as a definition and the
  // filler does not.
  ASSERT_TRUE(definedName("func helper() {").size() > 0);
  ASSERT_TRUE(definedName("total += step;").empty());

  EXPECT_EQ(sizes(cutHunk(hunkOf(90, {}))), (std::vector<std::size_t>{90}));
  // With nowhere better to cut, each window takes the full 90 rows and the last takes what is
  // left.
  EXPECT_EQ(sizes(cutHunk(hunkOf(200, {}))), (std::vector<std::size_t>{90, 90, 20}));

  auto byDef = cutHunk(hunkOf(200, {{68, "// helper adds."}, {69, "// It never fails."}, {70, "func helper() {"}}));
  ASSERT_GE(byDef.size(), 2u);
  // The definition on row 70 is index 69; the two comment rows above it pull the cut back to index
  // 67, so 67 rows stay in the first window.
  EXPECT_EQ(byDef[0].size(), 67u);
  EXPECT_EQ(byDef[0].back().New, 67);
  EXPECT_EQ(byDef[1].front().Text, "// helper adds.");

  auto byBlank = cutHunk(hunkOf(200, {{60, "   "}}));
  ASSERT_GE(byBlank.size(), 2u);
  // Row 60 is index 59, past the 45-row minimum for blanks. The blank row itself opens the next
  // window.
  EXPECT_EQ(byBlank[0].size(), 59u);
  EXPECT_EQ(byBlank[1].front().New, 60);

  // Too early to end at, a removed definition, and a block comment's
  // continuation are passed over.
  auto passed = cutHunk(hunkOf(200, {{31, "func early() {"}, {40, " * func inComment() {"}}));
  // Row 31 is index 30, which the search excludes as it needs more than 30, and row 40 begins with
  // "*" once trimmed.
  EXPECT_EQ(sizes(passed), (std::vector<std::size_t>{90, 90, 20}));
  auto removed = hunkOf(200, {{70, "func gone() {"}});
  removed[69].Kind = '-';
  EXPECT_EQ(sizes(cutHunk(removed)), (std::vector<std::size_t>{90, 90, 20}));
}

TEST(WalkDiff, AddFileDiffMakesUnitsAndKeepsOnlyWindowsOfCode) {
  Material m;
  fileDiff code;
  code.Path = "src/app.go";
  code.Add = 5;
  code.Del = 1;
  // The first hunk has a comment, a blank row and a removed empty row, so it holds no code in
  // either direction. The second mixes context, removed and added rows.
  code.Hunks = {
      {{'+', 0, 1, "// only a comment"}, {'+', 0, 2, "   "}, {'-', 1, 0, ""}},
      {{' ', 5, 5, "x := 1"}, {'-', 6, 0, "func Old() {"}, {'+', 0, 6, "func Run() {"}, {'+', 0, 7, "func Run() {"},
       {'+', 0, 8, "return nil"}},
  };
  fileDiff docs{.Path = "README.md", .Add = 2, .Hunks = {{{'+', 0, 1, "func x() {"}}}};
  fileDiff image{.Path = "art/logo.jpg", .Binary = true};
  fileDiff nameless{.Add = 3, .Hunks = {{{'+', 0, 1, "func y() {"}}}};
  for (const fileDiff* f : {&code, &docs, &image, &nameless}) addFileDiff(m, *f);

  ASSERT_EQ(m.Units.size(), 3u);
  EXPECT_EQ(m.Units[0]->ID, "f1");
  EXPECT_EQ(m.Units[0]->Role, "source");
  EXPECT_EQ(m.Units[0]->Lang, "go");
  EXPECT_EQ(m.Units[0]->Comments, 1);
  EXPECT_EQ(m.Units[0]->Defs, (std::vector<std::string>{"Run"})) << "a name defined twice is listed once";
  EXPECT_EQ(m.Units[1]->Role, "docs");
  EXPECT_EQ(m.Units[2]->ID, "f3");
  EXPECT_EQ(m.Units[2]->Role, "generated");

  ASSERT_EQ(m.Snippets.size(), 1u) << "the comment-only window is dropped; docs and images get none";
  const Snippet& s = *m.Snippets[0];
  EXPECT_EQ(s.ID, "x1");
  EXPECT_EQ(s.Unit, "f1");
  EXPECT_TRUE(s.Diff);
  EXPECT_EQ(s.Def, "Run") << "a removed row's definition is not the snippet's";
  // Counts the two "func Run() {" rows and "return nil"; the context row "x := 1" and the removed
  // row are left out.
  EXPECT_EQ(s.code, 3);
  // 5 from the code file plus 2 from the README. The nameless file's 3 are absent because it made
  // no unit.
  EXPECT_EQ(sumAdd(m.Units), 7);
  EXPECT_EQ(sumDel(m.Units), 1);
}

TEST(WalkDiff, AUnitListsAtMostTwelveDefinitions) {
  Material m;
  fileDiff f{.Path = "many.go"};
  f.Hunks.emplace_back();
  for (int i = 1; i <= 20; ++i) f.Hunks[0].push_back(Row{'+', 0, i, "func F" + std::to_string(i) + "() {"});
  addFileDiff(m, f);
  ASSERT_EQ(m.Units[0]->Defs.size(), 12u);
  // The first twelve names are kept in row order, so F13 to F20 are the ones left out.
  EXPECT_EQ(m.Units[0]->Defs.back(), "F12");
  EXPECT_EQ(countCommits({{"c:abc", ""}, {"pr:1", ""}, {"c:def", ""}}), 2);
}

}  // namespace
}  // namespace pellora::walk
