/*
 * Runs the gathering of a symbol's material on small repositories written to a temporary folder,
 * then checks its helpers on plain values. The first test covers a definition with callers, a test
 * and callees; the second covers a use outside any definition and a start line that doesn't exist.
 * Both go through Gather with a subject of kind "symbol", so they also cover the choice of the
 * right gathering step.
 */
#include <gtest/gtest.h>

#include "walk/gather.h"
#include "walk/source.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using testing::WalkTempDir;
using testing::makeWalkRepo;

TEST(WalkGatherSymbol, TheDefinitionItsCallersAndWhatItCalls) {
  WalkTempDir tmp;
  const std::string dir = tmp / "repo";
  // Each file has its part: doother contains the name of other, RunFast begins with Run, c.go has
  // the name only in a comment, e.go defines other a second time, and the vendored file calls Run.
  makeWalkRepo(dir, {{"a.go", "package app\n\nfunc Run(n int) int {\n\thelper()\n\tother()\n\tdoother()\n"
                              "\treturn Run(n - 1)\n}\n\nfunc helper() {\n}\n\nfunc other() {\n}\n"},
                     {"b.go", "package app\n\nfunc Caller() {\n\tRun(1)\n\tRun(2)\n}\n\nfunc RunFast() {}\n"},
                     {"c.go", "package app\n\n// Run is where it starts.\n"},
                     {"e.go", "package app\n\nfunc other() {\n}\n"},
                     {"run_test.go", "package app\n\nfunc TestRun(t *testing.T) {\n\tRun(3)\n}\n"},
                     {"vendor/x/x.go", "package x\n\nfunc V() { Run(4) }\n"}});
  Gatherer g;
  g.Run = catchup::ExecRunner;
  std::vector<std::string> steps;
  Material m = g.Gather(base::Context::Background(),
                        Subject{.Kind = "symbol", .Dir = dir, .Path = "a.go", .Symbol = "Run", .Line = 3}, Budget{},
                        [&](const std::string& s) { steps.push_back(s); });
  EXPECT_EQ(steps, (std::vector<std::string>{"Finding Run and its callers"}));
  EXPECT_TRUE(m.Missing.empty());
  EXPECT_EQ(m.Title, "Run");
  // From the func line to its closing brace, which makes the six lines checked next.
  EXPECT_EQ(m.Stats, "a.go, lines 3 to 8");
  EXPECT_EQ(m.Lines, 6);
  std::vector<std::string> pieces;
  for (const auto& s : m.Snippets) pieces.push_back(s->Path + " " + s->Def + " / " + s->Note);
  // Caller uses Run twice but appears once. The comment and the vendored use give no piece,
  // doother has no definition to show, and other is taken from a.go, the symbol's own file, not
  // from e.go.
  EXPECT_EQ(pieces, (std::vector<std::string>{"a.go Run / the definition", "b.go Caller / a caller: Caller",
                                              "run_test.go TestRun / a test: TestRun",
                                              "a.go helper / what it calls: helper",
                                              "a.go other / what it calls: other"}));
  ASSERT_EQ(m.Units.size(), 5u);
  EXPECT_EQ(m.Units[2]->Role, "test");
  EXPECT_EQ(m.Units[2]->Note, "a test");
  ASSERT_EQ(m.Facts.size(), 1u);
  EXPECT_EQ(m.Facts[0].ID, "refs");
  EXPECT_EQ(m.Facts[0].Text, "Run is used on 5 lines outside its definition.")
      << "two in b.go, the comment, the test and the vendored use; not RunFast, not the recursion";
}

TEST(WalkGatherSymbol, UsesOutsideDefinitionsAndUnreadableDefinitions) {
  WalkTempDir tmp;
  const std::string dir = tmp / "repo";
  makeWalkRepo(dir, {{"a.sh", "#!/bin/sh\nset -e\nstart_all\necho done\n"},
                     {"lib.sh", "start_all() {\n  echo go\n}\n"}});
  Gatherer g;
  g.Run = catchup::ExecRunner;
  Material m = g.Gather(base::Context::Background(),
                        Subject{.Kind = "symbol", .Dir = dir, .Path = "lib.sh", .Symbol = "start_all", .Line = 1},
                        Budget{}, nullptr);
  ASSERT_EQ(m.Snippets.size(), 2u);
  EXPECT_EQ(m.Snippets[1]->Def, "line 3");
  EXPECT_EQ(m.Snippets[1]->Rows.front().New, 1);
  EXPECT_EQ(m.Snippets[1]->Rows.back().New, 4) << "the window from line 1 to 9, cut at the file's end";

  for (int line : {0, 99}) {
    Material none = g.Gather(base::Context::Background(),
                             Subject{.Kind = "symbol", .Dir = dir, .Path = "lib.sh", .Symbol = "start_all", .Line = line},
                             Budget{}, nullptr);
    EXPECT_EQ(none.Missing, (std::vector<std::string>{"start_all"})) << line;
    EXPECT_TRUE(none.Facts.empty());
  }
}

TEST(WalkGatherSymbol, EnclosingPicksTheSmallest) {
  std::vector<Def> defs = {{"Outer", "a", 1, 50}, {"Inner", "a", 10, 20}, {"Twin", "a", 10, 20}};
  ASSERT_TRUE(enclosing(defs, 15).has_value());
  EXPECT_EQ(enclosing(defs, 15)->Name, "Inner");
  EXPECT_EQ(enclosing(defs, 30)->Name, "Outer");
  EXPECT_FALSE(enclosing(defs, 51).has_value());
  std::vector<hit> hits = {{"a", 1, ""}, {"a", 5, ""}, {"b", 3, ""}};
  EXPECT_EQ(countOutside(hits, "a", 1, 4), 2);
}

}  // namespace
}  // namespace pellora::walk
