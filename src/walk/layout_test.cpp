/*
 * Covers how the module map is refined and folded, which paths count as entry files, how opening
 * text is cut and which file is the richest. The map tests pass bare path lists, since moduleDirs
 * does not touch the disk; only the richest-file test writes real files, in a temporary folder,
 * because sizes and outlines are read from there.
 */
#include "walk/layout.h"

#include <gtest/gtest.h>

#include "walk/source.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

// Renders a module as "path role files/code", so "(top level) docs 1/0" is one file, none of it
// code.
std::vector<std::string> summary(const std::vector<module>& mods) {
  std::vector<std::string> out;
  for (const module& m : mods) out.push_back(m.path + " " + m.role + " " + std::to_string(m.files) + "/" + std::to_string(m.code));
  return out;
}

TEST(WalkLayout, ModuleDirsRefinesWhereTheCodeIs) {
  // src holds all six code files and is split into its three subfolders, which then rank by code;
  // the README stays behind in the top-level group.
  EXPECT_EQ(summary(moduleDirs({"src/api/a.go", "src/api/b.go", "src/api/c.go", "src/ui/a.ts", "src/ui/b.ts",
                                "src/db/a.go", "README.md"})),
            (std::vector<std::string>{"src/api source 3/3", "src/ui source 2/2", "src/db source 1/1",
                                      "(top level) docs 1/0"}));
  // Four rounds walk from src down to acme and a fifth splits it, so this input nearly uses up the
  // six rounds.
  EXPECT_EQ(summary(moduleDirs({"src/main/java/com/acme/A.java", "src/main/java/com/acme/B.java",
                                "src/main/java/com/acme/web/C.java", "pom.xml"})),
            (std::vector<std::string>{"src/main/java/com/acme source 2/2", "src/main/java/com/acme/web source 1/1",
                                      "(top level) other 1/0"}))
      << "single folders are looked through";
  EXPECT_EQ(summary(moduleDirs({"a.go", "b.go"})), (std::vector<std::string>{"(top level) source 2/2"}));
  EXPECT_EQ(summary(moduleDirs({"internal/testing/h.go", "internal/testing/g.go"})),
            (std::vector<std::string>{"internal/testing test 2/2"}));
  // app has 2 of the 4 code files but no subfolders, so it stays whole. internal has only 1, less
  // than a third, so its testing folder is not reached and the role remains "source". Modules with
  // equal code are ordered by path.
  EXPECT_EQ(summary(moduleDirs({"app/a.go", "app/b.go", "internal/testing/h.go", "tests/a_test.go",
                                "docs/intro.md", "documentation/x.png", ".github/ci.yml", "pkg/x.go"})),
            (std::vector<std::string>{"app source 2/2", "internal source 1/1", "pkg source 1/1",
                                      ".github other 1/0", "docs docs 1/0", "documentation docs 1/0",
                                      "tests other 1/0"}));
  EXPECT_TRUE(moduleDirs({}).empty());
}

TEST(WalkLayout, ModuleDirsFoldsWhatDoesNotFit) {
  std::vector<std::string> twelve;
  // Twelve folders with two code files each: none reaches a third of the 24, so nothing is split
  // and only the final cap applies.
  for (int i = 0; i < 12; ++i) {
    const std::string d = std::string(1, static_cast<char>('a' + i));
    twelve.push_back(d + "/x.go");
    twelve.push_back(d + "/y.go");
  }
  const auto mods = moduleDirs(twelve);
  ASSERT_EQ(mods.size(), 9u);
  EXPECT_EQ(mods[0].path, "a");
  EXPECT_EQ(mods[8].path, "everything else");
  // The folders i to l are merged, four times two files, and stay last although they now have the
  // most code.
  EXPECT_EQ(mods[8].code, 8);
  EXPECT_EQ(mods[8].members.front(), "i/x.go");

  std::vector<std::string> crowded;
  // Six folders of one file and big with 5 + 4 + 3 + 2 + 1 = 15 make seven significant groups.
  // That leaves room for two: big/s1 and a merged group of 10, so eight modules in total.
  for (const char* d : {"a", "b", "c", "d", "e", "f"}) crowded.push_back(std::string(d) + "/x.go");
  for (int s = 1; s <= 5; ++s) {
    for (int f = 0; f < 6 - s; ++f) crowded.push_back("big/s" + std::to_string(s) + "/f" + std::to_string(f) + ".go");
  }
  const auto folded = moduleDirs(crowded);
  EXPECT_EQ(folded[0].path, "big (the rest)");
  EXPECT_EQ(folded[0].code, 10);
  EXPECT_EQ(folded[1].path, "big/s1");
  EXPECT_EQ(folded[1].code, 5);
  EXPECT_EQ(folded.size(), 8u);
}

TEST(WalkLayout, EntryPointsAndOpeningText) {
  // The whole file name has to match, in the right case: "App.swift" passes but "app.swift" does
  // not, and "domain.go" is not taken for "main.go".
  for (const char* yes : {"cmd/tool/main.go", "src/index.tsx", "App.swift", "main.rs"}) EXPECT_TRUE(isEntryPoint(yes)) << yes;
  for (const char* no : {"app.swift", "tests/main.go", "domain.go", "src/mainx.go"}) EXPECT_FALSE(isEntryPoint(no)) << no;

  // The first three lines are skipped. The heading, the blank line and the sentence add up to 36
  // characters with their spaces, which passes 25, so "More text." is not reached.
  EXPECT_EQ(firstParagraphs({"![logo](x.png)", "[![build](b.svg)](ci)", "<p align=center>", "# Widgets", "",
                             "Widgets **makes** parts.", "", "More text."},
                            25),
            "Widgets Widgets makes parts.");
  const std::string fifty(50, 'a');
  // The limit is tested only after a line is added, so the first line stays whole and the second
  // is left out.
  EXPECT_EQ(firstParagraphs({fifty, "second"}, 20), fifty);
}

TEST(WalkLayout, RichestFileLooksAtTheFourLargest) {
  testing::WalkTempDir tmp;
  // Builds a Go file with n functions, then a line of slashes that adds size but no definitions,
  // so both can be set separately.
  auto funcs = [](int n, int pad) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "func F" + std::to_string(i) + "() {\n}\n";
    return s + std::string(static_cast<std::size_t>(pad), '/') + "\n";
  };
  testing::writeWalkFile(tmp / "a.go", funcs(1, 5000));
  testing::writeWalkFile(tmp / "b.go", funcs(3, 4000));
  testing::writeWalkFile(tmp / "c.go", funcs(3, 3000));
  testing::writeWalkFile(tmp / "d.go", funcs(2, 2000));
  testing::writeWalkFile(tmp / "e.go", funcs(9, 10));
  // The largest file with the most functions, yet it must lose because its folder counts as
  // vendored.
  testing::writeWalkFile(tmp / "node_modules/x/big.go", funcs(20, 9000));
  Source source{.Run = catchup::ExecRunner, .Dir = tmp.Path()};
  // gone.go is never written, so its size cannot be read and it is passed over.
  EXPECT_EQ(richestFile(base::Context::Background(), source,
                        {"a.go", "b.go", "c.go", "d.go", "e.go", "node_modules/x/big.go", "gone.go", "a_test.go"}),
            "b.go")
      << "e.go is not among the four largest; b.go is larger than c.go";
  EXPECT_EQ(richestFile(base::Context::Background(), source, {"README.md"}), "");
}

}  // namespace
}  // namespace pellora::walk
