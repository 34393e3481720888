/*
 * Checks the excerpt code from its smallest rules up to real commits. The path and line rules come
 * first, then window on hunks built in memory, then bestHunk on a written-out diff, and last
 * Gatherer::Excerpts on a temporary git repository. The expected line numbers follow from the
 * 34-line window and from ties going to the earlier candidate, so changing either moves them.
 */
#include "catchup/excerpt.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "catchup/gitfixture_testing.h"

namespace pellora::catchup {
namespace {

using Runs = std::vector<std::pair<int, int>>;

TEST(ExcerptTest, SourceFilesAndLanguages) {
  // The odd entries pin the edges: case is ignored, a dot in a directory name is no extension, and
  // a quoted path keeps its closing quote in the extension and so is unknown.
  const std::pair<const char*, const char*> langs[] = {
      {"src/main.go", "go"}, {"Main.GO", "go"},      {"a/b.tsx", "typescript"}, {"x.hpp", "c"},
      {"s.zsh", "shell"},    {"v.svelte", "html"},   {"README", ""},            {"a.json", ""},
      {"dir.go/file", ""},   {"\"we ird.go\"", ""},  {"k.kts", "kotlin"},       {"q.SCSS", "css"},
  };
  for (const auto& [path, lang] : langs) EXPECT_EQ(languageOf(path), lang) << path;
  // "src/latest.go" fails on the "test" inside it and "Generated.java" only after lower-casing.
  // "README.md" and "Cargo.lock" contain no refused part and fail for lack of a known language.
  for (const char* p : {"src/latest.go", "vendor/x.go", "web/dist/a.js", "api/spec/x.rb", "README.md", "Cargo.lock",
                        "db/migrations/1.sql", "app.min.js", "gen/Generated.java"}) {
    EXPECT_FALSE(isSource(p)) << p;
  }
  EXPECT_TRUE(isSource("src/server.go"));
}

TEST(ExcerptTest, CodeLines) {
  for (const char* l : {"x := 1", "return nil", "  foo()"}) EXPECT_TRUE(isCode(l)) << l;
  // The two brackets fall under the 3-byte minimum once trimmed; the others fail by how they
  // start, or by being empty.
  for (const char* l : {"}", "  })", "// note", "/* c", " * c", "# py", "-- sql", "<!-- h", "\"\"\"doc", "'''doc", ""}) {
    EXPECT_FALSE(isCode(l)) << l;
  }
}

// Builds the parallel lists that window takes, numbering lines from 1, so the line at index i has
// number i + 1.
struct Hunk {
  std::vector<std::string> lines;
  std::vector<int> numbers;
  std::vector<bool> added;
  void add(const std::string& text, bool is_added) {
    lines.push_back(text);
    // Relies on the text having been pushed already: the new size is the number of this line.
    numbers.push_back(static_cast<int>(lines.size()));
    added.push_back(is_added);
  }
};

TEST(ExcerptTest, WindowOfLongHunks) {
  Hunk tail;
  for (int i = 1; i <= 40; ++i) tail.add("line(" + std::to_string(i) + ")", i > 30);
  Excerpt e = window("a.go", tail.lines, tail.numbers, tail.added);
  EXPECT_EQ(e.First, 7);
  EXPECT_EQ(base::Split(e.Source, "\n").size(), 34u);
  EXPECT_EQ(e.Added, (Runs{{31, 40}}));
  EXPECT_EQ(e.Language, "go");
  EXPECT_EQ(codeLines(e), 10);

  Hunk middle;
  for (int i = 1; i <= 40; ++i) middle.add("line(" + std::to_string(i) + ")", i >= 11 && i <= 15);
  e = window("a.go", middle.lines, middle.numbers, middle.added);
  EXPECT_EQ(e.First, 1);
  EXPECT_EQ(base::Split(e.Source, "\n").back(), "line(34)");

  Hunk trimmed;
  for (const char* l : {"", " * inside a comment", " */", "real(1)", "real(2)", "", ""}) trimmed.add(l, true);
  e = window("a.go", trimmed.lines, trimmed.numbers, trimmed.added);
  EXPECT_EQ(e.First, 4);
  EXPECT_EQ(e.Source, "real(1)\nreal(2)");
  EXPECT_EQ(e.added, (std::vector<bool>{true, true}));

  Hunk blank;
  // A hunk of blank lines trims away to nothing, and First then stays 0 instead of naming a line.
  blank.add("  ", true);
  e = window("a.go", blank.lines, blank.numbers, blank.added);
  EXPECT_EQ(e.Source, "");
  EXPECT_EQ(e.First, 0);
}

TEST(ExcerptTest, BestHunkOfADiff) {
  // The test file and the deleted file must be passed over, however many lines they change. In
  // a.go the first hunk scores 2, because its comment line does not count, and the second scores
  // 4, as does the new file b.go.
  const std::string diff =
      "diff --git a/src/util_test.go b/src/util_test.go\n"
      "--- a/src/util_test.go\n+++ b/src/util_test.go\n"
      "@@ -1,2 +1,5 @@\n+test(1)\n+test(2)\n+test(3)\n+test(4)\n"
      "diff --git a/src/old.go b/src/old.go\ndeleted file mode 100644\n--- a/src/old.go\n+++ /dev/null\n"
      "@@ -1,4 +0,0 @@\n-gone(1)\n-gone(2)\n-gone(3)\n"
      "diff --git a/src/a.go b/src/a.go\nindex 1..2 100644\n--- a/src/a.go\n+++ b/src/a.go\n"
      "@@ -8,3 +8,7 @@ func x() {\n keep(9)\n+two(1)\n+// only a comment\n+two(2)\n \n"
      "@@ -20,4 +24,9 @@\n ctx(24)\n+add(25)\n+add(26)\n-removed()\n+add(27)\n ctx(28)\n ctx(29)\n+add(30)\n"
      "\\ No newline at end of file\n"
      "diff --git a/src/b.go b/src/b.go\nnew file mode 100644\n--- /dev/null\n+++ b/src/b.go\n"
      "@@ -0,0 +1,4 @@\n+same(1)\n+same(2)\n+same(3)\n+same(4)\n";
  auto [e, found] = bestHunk(diff);
  ASSERT_TRUE(found);
  // Both the second hunk of a.go and the new file score 4: the first wins.
  EXPECT_EQ(e.Path, "src/a.go");
  EXPECT_EQ(e.First, 24);
  EXPECT_EQ(e.Source, "ctx(24)\nadd(25)\nadd(26)\nadd(27)\nctx(28)\nctx(29)\nadd(30)");
  // The removed line between 26 and 27 does not split the run, whereas the two context lines
  // before 30 do.
  EXPECT_EQ(e.Added, (Runs{{25, 27}, {30, 30}}));

  auto [created, created_found] = bestHunk(diff.substr(diff.find("diff --git a/src/b.go")));
  ASSERT_TRUE(created_found);
  EXPECT_EQ(created.First, 1);
  EXPECT_EQ(created.Added, (Runs{{1, 4}}));
  // Cut off before the second hunk of a.go, the diff has no eligible hunk with 3 code lines left,
  // so nothing is found.
  EXPECT_FALSE(bestHunk(diff.substr(0, diff.find("@@ -20,4"))).second);
  EXPECT_FALSE(bestHunk("").second);
}

TEST(ExcerptTest, ExcerptsOfRecentCommits) {
  testing::Fixture fx;
  // The ages put the history, newest first, as merge, side commit, tests only, third, second,
  // first. The side commit touches a text file, which is not source.
  fx.Sh(R"sh(git init -q -b trunk r && cd r
commit 5 "first" src/a.go "$(printf 'one(1)\none(2)\none(3)')"
commit 4 "second" src/b.go "$(printf 'two(1)\ntwo(2)\ntwo(3)')"
commit 3 "third" src/c.go "$(printf 'three(1)\nthree(2)\nthree(3)')"
commit 2 "tests only" src/c_test.go "$(printf 't(1)\nt(2)\nt(3)')"
git switch -q -c side && commit 1.5 "side" s.txt && git switch -q trunk
at 1 git merge -q --no-ff side -m merged)sh");
  Snapshot s;
  s.Dir = fx.Path("r");
  testing::RecordingRunner rec;
  Gatherer g;
  g.Run = rec.runner();
  s.Commits = g.commits(base::Context::Background(), s.Dir, "trunk");
  // Four commits on trunk, one on the side branch and the merge make six. Index 5 below depends on
  // it.
  ASSERT_EQ(s.Commits.size(), 6u);
  std::vector<Excerpt> got = g.Excerpts(base::Context::Background(), s, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "x1");
  EXPECT_EQ(got[0].Subject, "third");
  EXPECT_EQ(got[0].Path, "src/c.go");
  EXPECT_EQ(got[0].Source, "three(1)\nthree(2)\nthree(3)");
  // Numbered by place in the result, although this is the sixth commit of the list.
  EXPECT_EQ(got[2].ID, "x3");
  EXPECT_EQ(got[2].Subject, "first");
  EXPECT_EQ(got[2].Commit, s.Commits[5].Short);
  std::vector<std::string> shows;
  for (const std::string& c : rec.Calls()) {
    if (base::HasPrefix(c, "git show")) shows.push_back(c);
  }
  // The merge is passed over; the side commit and the test-only one are
  // tried and give nothing.
  ASSERT_EQ(shows.size(), 5u);
  // Commits[0] is the merge, so the first diff asked for is that of Commits[1].
  EXPECT_EQ(shows[0], "git show --format= --no-color --no-ext-diff -U4 " + s.Commits[1].Short);
  // A limit of zero ends the loop before its first commit.
  EXPECT_TRUE(g.Excerpts(base::Context::Background(), s, 0).empty());
}

}  // namespace
}  // namespace pellora::catchup
