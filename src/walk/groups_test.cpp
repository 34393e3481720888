/*
 * Checks the default chapters by their ids, names and unit lists, first for the folder split alone
 * and then for each strategy behind defaultGroups. Units and materials are built in memory by
 * small helpers, so nothing is read from disk. Most inputs are just large enough to cross a limit:
 * four code parts, five modules, three units of a file or six pieces.
 */
#include "walk/groups.h"

#include <gtest/gtest.h>

namespace pellora::walk {
namespace {

// The weight is stored in Add alone, which is enough to steer the ranking because weightOf sums it
// with the other counts.
std::shared_ptr<Unit> unitAt(std::string id, std::string path, std::string role, int weight = 0) {
  return std::make_shared<Unit>(Unit{.ID = std::move(id), .Path = std::move(path), .Role = std::move(role),
                                     .Add = weight});
}

// The kind alone decides which strategy defaultGroups runs on these units.
Material materialOf(const char* kind, std::vector<std::shared_ptr<Unit>> units) {
  Material m;
  m.Subject.Kind = kind;
  m.Units = std::move(units);
  return m;
}

// Joins id and name, so one comparison covers the numbering, the order and the titles.
std::vector<std::string> names(const std::vector<std::shared_ptr<Group>>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g->ID + " " + g->Name);
  return out;
}

TEST(WalkGroups, SplitByFolderKeepsTheHeaviestAndMergesTheRest) {
  // The weights rank the folders a 900, c 300, d 300, b 40, e 5. A limit of 4 leaves room for
  // three of them, so b and e are merged.
  std::vector<std::shared_ptr<Unit>> units = {
      unitAt("f1", "src/a/x.go", "source", 900), unitAt("f2", "src/b/x.go", "source", 40),
      unitAt("f3", "src/c/x.go", "source", 300), unitAt("f4", "src/d/x.go", "source", 300),
      unitAt("f5", "src/e/x.go", "source", 5)};
  const auto parts = splitByFolder(units, 4);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[1].name, "c") << "equal weights keep the order first met";
  EXPECT_EQ(parts[2].name, "d");
  EXPECT_EQ(parts[3].name, "Other code");
  ASSERT_EQ(parts[3].units.size(), 2u);
  // Merged units follow the weight order of their folders, so f2 with 40 comes before f5 with 5.
  EXPECT_EQ(parts[3].units[0]->ID, "f2");
  EXPECT_EQ(parts[3].units[1]->ID, "f5");

  // Gives only the part names. The units passed to it have equal weights, so the names come in
  // first-met order.
  auto keys = [](std::vector<std::shared_ptr<Unit>> us) {
    std::vector<std::string> out;
    for (const auto& p : splitByFolder(us, 4)) out.push_back(p.name);
    return out;
  };
  // Both files share src/api, which becomes the common folder and lends its last segment as the
  // name.
  EXPECT_EQ(keys({unitAt("f1", "src/api/a.go", "source"), unitAt("f2", "src/api/b.go", "source")}),
            (std::vector<std::string>{"api"}));
  EXPECT_EQ(keys({unitAt("f1", "a.go", "source"), unitAt("f2", "b.go", "source")}),
            (std::vector<std::string>{"top level"}));
  // A file without a folder makes the common folder ".", so its part is called "top level" and the
  // other keeps its first segment.
  EXPECT_EQ(keys({unitAt("f1", "a.ts", "source"), unitAt("f2", "pkg/b.ts", "source")}),
            (std::vector<std::string>{"top level", "pkg"}));
  EXPECT_EQ(keys({unitAt("f1", "src/x.ts", "source"), unitAt("f2", "src/api/y.ts", "source")}),
            (std::vector<std::string>{"src", "api"}));
  EXPECT_TRUE(splitByFolder({}, 4).empty());
}

TEST(WalkGroups, ChangesGroupCodeByFolderThenTheFixedGroups) {
  // f2 has the role "other" and joins the code split, where its weight of 40 puts it in the merged
  // part. There is no "config" unit, so the fixed groups go from tests straight to docs without a
  // gap in the ids.
  Material m = materialOf("pr", {unitAt("f1", "src/a/x.go", "source", 900), unitAt("f2", "src/b/x.go", "other", 40),
                                 unitAt("f3", "src/c/x.go", "source", 300), unitAt("f4", "src/d/x.go", "source", 300),
                                 unitAt("f5", "src/e/x.go", "source", 5), unitAt("f6", "x_test.go", "test"),
                                 unitAt("f7", "go.sum", "generated"), unitAt("f8", "README.md", "docs")});
  const auto groups = defaultGroups(m);
  EXPECT_EQ(names(groups), (std::vector<std::string>{"g1 a", "g2 c", "g3 d", "g4 Other code", "g5 Tests",
                                                     "g6 Docs and notes", "g7 Generated files"}));
  EXPECT_EQ(groups[3]->Role, "source") << "other files are toured with the code";
  EXPECT_EQ(groups[3]->Units, (std::vector<std::string>{"f2", "f5"}));
  EXPECT_EQ(groups[4]->Treatment, "skim");
  EXPECT_EQ(groups[4]->Why, "the tests pin the behaviour; one look is enough");
  EXPECT_EQ(groups[6]->Treatment, "skip");

  // With no code to split, the numbering starts at the first fixed group that has units.
  const auto onlyTests = defaultGroups(materialOf("branch", {unitAt("f1", "a_test.go", "test")}));
  EXPECT_EQ(names(onlyTests), (std::vector<std::string>{"g1 Tests"}));
  // A material without units gives no groups, whichever strategy its kind would select.
  for (const char* kind : {"pr", "repo", "file", "symbol"}) EXPECT_TRUE(defaultGroups(materialOf(kind, {})).empty());
}

TEST(WalkGroups, RepositoriesGetFiveModuleGroups) {
  std::vector<std::shared_ptr<Unit>> units;
  // Two modules more than the five source groups allow, so m6 and m7 must join m5.
  for (int i = 1; i <= 7; ++i) units.push_back(unitAt("m" + std::to_string(i), "mod" + std::to_string(i), "source"));
  units.push_back(unitAt("m8", "test", "test"));
  // A "config" unit has no group of its own in a repository and falls into "Everything else"; no
  // unit is "docs", so that group is absent.
  units.push_back(unitAt("m9", "assets", "config"));
  const auto groups = defaultGroups(materialOf("repo", units));
  EXPECT_EQ(names(groups), (std::vector<std::string>{"g1 mod1", "g2 mod2", "g3 mod3", "g4 mod4", "g5 mod5",
                                                     "g6 Tests", "g7 Everything else"}));
  EXPECT_EQ(groups[4]->Units, (std::vector<std::string>{"m5", "m6", "m7"}));
  EXPECT_EQ(groups[6]->Why, "assets, settings and scripts");
}

TEST(WalkGroups, PiecesGroupByFileNoteOrDefinition) {
  std::vector<std::shared_ptr<Unit>> same;
  // All seven units share one path, so only the limit of three units can split them. Each group is
  // named after the first definition of its first unit: u1, u4 and u7.
  for (int i = 1; i <= 7; ++i) {
    auto u = unitAt("u" + std::to_string(i), "pkg/a.go", "source");
    u->Defs = {"Def" + std::to_string(i)};
    same.push_back(u);
  }
  const auto file = defaultGroups(materialOf("file", same));
  EXPECT_EQ(names(file), (std::vector<std::string>{"g1 Def1", "g2 Def4", "g3 Def7"}));

  std::vector<std::shared_ptr<Unit>> flow;
  // Eight different paths make eight groups at first; the last two are then folded into the sixth,
  // which is renamed.
  for (int i = 1; i <= 8; ++i) flow.push_back(unitAt("u" + std::to_string(i), "f" + std::to_string(i) + ".go", "source"));
  // The units are shared pointers, so the role can still be changed before the material is built;
  // a group that starts with a test unit is skimmed.
  flow[1]->Role = "test";
  const auto flows = defaultGroups(materialOf("flow", flow));
  EXPECT_EQ(names(flows), (std::vector<std::string>{"g1 f1.go", "g2 f2.go", "g3 f3.go", "g4 f4.go", "g5 f5.go",
                                                    "g6 And the rest"}));
  EXPECT_EQ(flows[1]->Treatment, "skim");
  EXPECT_EQ(flows[5]->Units, (std::vector<std::string>{"u6", "u7", "u8"}));

  std::vector<std::shared_ptr<Unit>> sym;
  // The path is the same throughout, so the notes alone decide. The neighbouring callers share a
  // group, while the second "the definition" is not joined to the first.
  for (const char* note : {"the definition", "a caller", "a caller", "the definition"}) {
    auto u = unitAt("u" + std::to_string(sym.size() + 1), "a.go", "source");
    u->Note = note;
    sym.push_back(u);
  }
  EXPECT_EQ(names(defaultGroups(materialOf("symbol", sym))),
            (std::vector<std::string>{"g1 the definition", "g2 a caller", "g3 the definition"}));
}

}  // namespace
}  // namespace pellora::walk
