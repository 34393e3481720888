/*
 * Gathers material from real folders on disk, with git's listing run through catchup::ExecRunner.
 * One test lays out a small repository whose files each exercise a choice the gatherer makes, then
 * checks title, stats, facts, units and snippets. The other covers a folder where the listing
 * fails.
 */
#include <gtest/gtest.h>

#include "walk/gather.h"
#include "walk/source.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using testing::WalkTempDir;
using testing::makeWalkRepo;

Material gatherRepo(const std::string& dir, const std::string& project = "") {
  Gatherer g;
  g.Run = catchup::ExecRunner;
  return g.Gather(base::Context::Background(), Subject{.Kind = "repo", .Project = project, .Dir = dir}, Budget{},
                  nullptr);
}

TEST(WalkGatherRepo, ModulesFactsAndOneFileOfEachSourceModule) {
  WalkTempDir tmp;
  const std::string dir = tmp / "widgets";
  // The helper spans 32 lines and main only 3, so choosing by size alone would show the helper.
  std::string big = "package main\n\nfunc helperWithALongBody() {\n";
  for (int i = 0; i < 30; ++i) big += "\tstep()\n";
  big += "}\n\nfunc main() {\n\thelperWithALongBody()\n}\n";
  std::string plain;
  // Fifty lines without a definition, ten more than the window for such a file.
  for (int i = 1; i <= 50; ++i) plain += "echo " + std::to_string(i) + "\n";
  makeWalkRepo(dir, {{"README.md", "![logo](l.png)\n# Widgets\n\nWidgets makes parts.\n"},
                     {"README.rst", "Not this one\n"},
                     {"AGENTS.md", "Be careful.\n"},
                     {"CLAUDE.md", "Not this one.\n"},
                     {"cmd/widgets/main.go", big},
                     {"cmd/widgets/flags.go", "package main\n\nfunc flags() {\n}\n"},
                     {"scripts/run.sh", plain},
                     {"tests/a_test.go", "package tests\n"},
                     {"docs/guide.md", "# Guide\n"}});
  Material m = gatherRepo(dir);
  EXPECT_TRUE(m.Missing.empty());
  EXPECT_EQ(m.Title, "widgets") << "a blank project gives the folder's name";
  // The three code files are main.go, flags.go and run.sh; the test file and the documents do not
  // count.
  EXPECT_EQ(m.Stats, "9 files, 3 of them code \u00b7 5 main parts");
  std::vector<std::string> facts;
  for (const Fact& f : m.Facts) facts.push_back(f.ID + "=" + f.Text);
  // README.rst and CLAUDE.md are present but unused, because an earlier candidate of each group
  // was readable. The logo line is gone from the README text, while the heading stays.
  EXPECT_EQ(facts, (std::vector<std::string>{"readme=The README begins: Widgets Widgets makes parts.",
                                             "agents=AGENTS.md begins: Be careful.",
                                             "entries=Entry points by name: cmd/widgets/main.go"}));
  ASSERT_EQ(m.Units.size(), 5u);
  EXPECT_EQ(m.Units[0]->ID, "m1");
  EXPECT_EQ(m.Units[0]->Path, "cmd/widgets");
  EXPECT_EQ(m.Units[0]->Files, 2);
  EXPECT_EQ(m.Units[0]->Lines, 2);
  EXPECT_EQ(m.Units[0]->Defs, (std::vector<std::string>{"helperWithALongBody", "main"}));
  ASSERT_EQ(m.Snippets.size(), 2u);
  EXPECT_EQ(m.Snippets[0]->Def, "main") << "an entry file shows its main, not its largest definition";
  EXPECT_EQ(m.Snippets[0]->Note, "from cmd/widgets");
  EXPECT_EQ(m.Snippets[1]->Path, "scripts/run.sh");
  EXPECT_EQ(m.Snippets[1]->Def, "");
  EXPECT_EQ(m.Snippets[1]->Rows.size(), 40u);
  // Only rows placed in snippets are counted: those of main plus the script's 40.
  EXPECT_EQ(m.Lines, static_cast<int>(m.Snippets[0]->Rows.size() + 40));
  for (std::size_t i = 2; i < m.Units.size(); ++i) EXPECT_NE(m.Units[i]->Role, "source") << m.Units[i]->Path;

  EXPECT_EQ(gatherRepo(dir, "Widget Works").Title, "Widget Works");
}

TEST(WalkGatherRepo, AFolderThatIsNoRepositoryMissesItsFileList) {
  WalkTempDir tmp;
  Material m = gatherRepo(tmp.Path());
  // Comparing the whole list shows that the failed listing is the one thing reported.
  EXPECT_EQ(m.Missing, (std::vector<std::string>{"the list of files"}));
  EXPECT_TRUE(m.Units.empty());
  // The source is attached before the listing is tried, so it outlives the early return that
  // leaves the units empty.
  EXPECT_NE(m.Source, nullptr);
}

}  // namespace
}  // namespace pellora::walk
