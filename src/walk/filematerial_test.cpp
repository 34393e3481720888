/*
 * Runs the gatherer on real files in temporary folders, some of them git repositories, and checks
 * the units, snippets, facts and totals that come out. Each test writes its files first, calls
 * gatherFile, and compares the Material with line counts worked out from goFunc. The expected
 * numbers depend on the exact length of the generated text, so changing a body length means
 * recounting the lines.
 */
#include <gtest/gtest.h>

#include "walk/gather.h"
#include "walk/source.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using testing::WalkTempDir;
using testing::makeWalkRepo;
using testing::walkGit;
using testing::writeWalkFile;

// A Go function of `body` lines.
std::string goFunc(const std::string& name, int body) {
  // The opening and closing lines add two, so a body of 13 gives 15 lines.
  std::string out = "func " + name + "() {\n";
  for (int i = 0; i < body; ++i) out += "\tcount += " + std::to_string(i) + "\n";
  return out + "}\n";
}

Material gatherFile(const std::string& dir, const std::string& path) {
  Gatherer g;
  g.Run = catchup::ExecRunner;
  // No model is set, and the progress callback is null because gathering a file or a folder makes
  // no use of it.
  return g.Gather(base::Context::Background(), Subject{.Kind = "file", .Dir = dir, .Path = path}, Budget{}, nullptr);
}

TEST(WalkGatherFile, AFileIsCutAtItsTopLevelDefinitions) {
  WalkTempDir tmp;
  const std::string dir = tmp / "repo";
  std::string text = "package app\n\nimport \"fmt\"\n\nvar count = 0\n";  // 5 lines
  for (int i = 1; i <= 6; ++i) text += goFunc("F" + std::to_string(i), 13);  // 15 lines each
  text += goFunc("Long", 98);  // 100 lines... trimmed below
  makeWalkRepo(dir, {{"app.go", ""}});
  // 5 + 6 * 15 = 95 lines, then Long from line 96 to 120.
  std::string longFn = "func Long() {\n";
  for (int i = 0; i < 23; ++i) longFn += "\tcount++ // " + std::to_string(i) + "\n";
  longFn += "}\n";
  // Replaces the 100-line version appended above with one of 25 lines: 23 in the body plus two.
  // The file is then 95 + 25 = 120 lines.
  text = text.substr(0, text.find("func Long")) + longFn;
  writeWalkFile(dir + "/app.go", text);
  walkGit(dir, {"add", "-A"});
  walkGit(dir, {"commit", "-q", "-m", "add the functions"});

  Material m = gatherFile(dir, "app.go");
  EXPECT_TRUE(m.Missing.empty());
  EXPECT_EQ(m.Title, "app.go");
  EXPECT_EQ(m.Lines, 120);
  EXPECT_EQ(m.Stats, "120 lines \u00b7 7 definitions");
  // One for the five lines above F1 and one for each of the seven definitions.
  ASSERT_EQ(m.Units.size(), 8u);
  ASSERT_EQ(m.Snippets.size(), 8u);
  EXPECT_EQ(m.Units[0]->Note, "the top of the file");
  EXPECT_EQ(m.Snippets[0]->Rows.size(), 5u);
  EXPECT_EQ(m.Snippets[1]->Def, "F1");
  // Rows carry the line numbers of the file, not of the piece, so the first function starts at 6.
  EXPECT_EQ(m.Snippets[1]->Rows.front(), (Row{' ', 6, 6, "func F1() {"}));
  EXPECT_EQ(m.Units[7]->Defs, (std::vector<std::string>{"Long"}));
  EXPECT_EQ(m.Snippets[7]->Rows.back().New, 120);
  ASSERT_NE(m.Source, nullptr);
  EXPECT_EQ(m.Source->Rev, "");
  // Both the commit that created the empty file and the one that filled it touch this path.
  ASSERT_EQ(m.Facts.size(), 2u);
  EXPECT_TRUE(m.Facts[0].ID.starts_with("c:"));
  EXPECT_TRUE(m.Facts[0].Text.starts_with("Commit " + m.Facts[0].ID.substr(2) + " touching it, "));
  EXPECT_TRUE(m.Facts[0].Text.ends_with(": add the functions")) << "newest first";
}

TEST(WalkGatherFile, PiecesAreCappedAndOnlyCodeCounts) {
  WalkTempDir tmp;
  std::string plain;
  for (int i = 1; i <= 150; ++i) plain += "echo " + std::to_string(i) + "\n";
  writeWalkFile(tmp / "run.sh", plain);
  writeWalkFile(tmp / "notes.py", "# only\n# comments\n\n");
  std::string big = "func Big() {\n";
  for (int i = 0; i < 198; ++i) big += "\tcount++\n";
  writeWalkFile(tmp / "big.go", big + "}\n");

  Material sh = gatherFile(tmp.Path(), "run.sh");
  ASSERT_EQ(sh.Snippets.size(), 1u);
  // No definition is found, so all 150 lines are the top piece, cut to the first 90.
  EXPECT_EQ(sh.Snippets[0]->Rows.size(), 90u);
  EXPECT_EQ(sh.Snippets[0]->Note, "the top of the file");
  EXPECT_TRUE(sh.Facts.empty()) << "not a repository: no commits, nothing missing";
  EXPECT_TRUE(sh.Missing.empty());

  Material notes = gatherFile(tmp.Path(), "notes.py");
  // Comments and blanks hold no code, so no piece is made, but the title and totals are still
  // filled in.
  EXPECT_TRUE(notes.Units.empty());
  EXPECT_EQ(notes.Stats, "2 lines \u00b7 0 definitions") << "trailing line breaks are cut";

  Material bigM = gatherFile(tmp.Path(), "big.go");
  ASSERT_EQ(bigM.Snippets.size(), 1u) << "the definition starts on line 1: no top piece";
  // The function is 200 lines long: 198 in the body plus two. The piece keeps the first 90.
  EXPECT_EQ(bigM.Snippets[0]->Rows.size(), 90u);

  writeWalkFile(tmp / "store.js",
                "class Store {\n  save(item) {\n    this.items.push(item);\n  }\n  load() {\n    return 1;\n  }\n}\n");
  Material store = gatherFile(tmp.Path(), "store.js");
  EXPECT_EQ(store.Stats, "8 lines \u00b7 1 definition") << "methods inside the class are not counted apart";
  ASSERT_EQ(store.Snippets.size(), 1u);
  EXPECT_EQ(store.Snippets[0]->Def, "Store");

  writeWalkFile(tmp / "huge.txt", std::string(std::size_t{2} << 20, 'a'));
  Material huge = gatherFile(tmp.Path(), "huge.txt");
  // A text of 2 MiB comes back with no lines, so it is reported like a file that does not exist,
  // and the title is left empty.
  EXPECT_EQ(huge.Missing, (std::vector<std::string>{"huge.txt"}));
  EXPECT_EQ(huge.Title, "");
  EXPECT_EQ(gatherFile(tmp.Path(), "gone.go").Missing, (std::vector<std::string>{"gone.go"}));
}

TEST(WalkGatherFile, SixtyDefinitionsStopAtFortySnippets) {
  WalkTempDir tmp;
  std::string text;
  for (int i = 1; i <= 60; ++i) text += goFunc("G" + std::to_string(i), 1);
  writeWalkFile(tmp / "many.go", text);
  Material m = gatherFile(tmp.Path(), "many.go");
  EXPECT_EQ(m.Snippets.size(), 40u);
  EXPECT_EQ(m.Snippets.back()->Def, "G40");
}

TEST(WalkGatherFile, AFolderGivesItsCodeFilesAndTheirLongestDefinitions) {
  WalkTempDir tmp;
  const std::string dir = tmp / "repo";
  // Lengths with the two outer lines are 3, 11, 7 and 9, in an order that differs from their
  // ranking.
  std::string three = goFunc("Short", 1) + goFunc("Longest", 9) + goFunc("Middle", 5) + goFunc("Second", 7);
  makeWalkRepo(dir, {{"internal/auth/a.go", three},
                     {"internal/auth/b.go", goFunc("Only", 2)},
                     {"internal/auth/README.md", "# auth\n"},
                     {"internal/auth/conf.json", "{}\n"},
                     {"internal/auth/a_test.go", goFunc("TestA", 1)},
                     {"other/c.go", goFunc("Else", 1)}});
  Material m = gatherFile(dir, "internal/auth");
  EXPECT_EQ(m.Title, "internal/auth/");
  ASSERT_EQ(m.Units.size(), 2u);
  EXPECT_EQ(m.Units[0]->Path, "internal/auth/a.go");
  // The unit lists names in file order, although the snippets below go by length.
  EXPECT_EQ(m.Units[0]->Defs, (std::vector<std::string>{"Short", "Longest", "Middle", "Second"}));
  std::vector<std::string> defs;
  for (const auto& s : m.Snippets) defs.push_back(s->Def);
  // At most three per file: Short is the fourth of a.go and gets no snippet, then b.go follows
  // with its only one.
  EXPECT_EQ(defs, (std::vector<std::string>{"Longest", "Second", "Middle", "Only"}));
  EXPECT_EQ(m.Lines, 3 + 11 + 7 + 9 + 4);
  // The README, the JSON file and the test are among the five listed, but the 34 lines come from
  // a.go and b.go alone.
  EXPECT_EQ(m.Stats, "5 files \u00b7 34 lines of code");
}

}  // namespace
}  // namespace pellora::walk
