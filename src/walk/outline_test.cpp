/*
 * Checks the outline text word for word, the chapters built from a model outline or from the
 * groups, and the gist read from unfinished replies. Materials are built by hand through two
 * helpers that fill in a few fields. Comparing the whole input string means that a change to the
 * wording or separators in outlineInput must be made here as well.
 */
#include "walk/outline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::walk {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Only the fields passed in are set; a case changes Del, Lines, Files or Defs on the returned
// pointer.
std::shared_ptr<Unit> OutlineUnit(std::string id, std::string path, std::string role = "source", int add = 0,
                                  int comments = 0) {
  auto u = std::make_shared<Unit>();
  u->ID = std::move(id);
  u->Path = std::move(path);
  u->Role = std::move(role);
  u->Add = add;
  u->Comments = comments;
  return u;
}

std::shared_ptr<Group> OutlineGroup(std::string id, std::string name, std::vector<std::string> units,
                                    std::string treatment, std::string why = "") {
  auto g = std::make_shared<Group>();
  g->ID = std::move(id);
  g->Name = std::move(name);
  g->Units = std::move(units);
  g->Treatment = std::move(treatment);
  g->Why = std::move(why);
  return g;
}

TEST(OutlineInputTest, WritesSubjectFactsUnitsAndGroups) {
  Material m;
  m.Subject.Kind = "pr";
  m.Subject.Name = "pull request 12";
  m.Subject.Repo = "o/widgets";
  m.Subject.Question = "how retries work";
  m.Title = "Retry uploads";
  m.Stats = "2 files";
  m.Lines = 1200;
  m.Missing = {"the reviews", "the checks"};
  m.Picked = "a then b";
  m.Facts = {{"pr:12", "Retry uploads"}};
  auto login = OutlineUnit("f2", "lib/auth/login.rb", "source", 40, 3);
  login->Status = "modified";
  login->Del = 12;
  login->Lines = 220;
  login->Defs = {"login", "check_token"};
  auto folder = OutlineUnit("m1", "pkg");
  // A file count makes this unit a folder, which changes its size text to "40 files, 32 of code".
  folder->Files = 40;
  folder->Lines = 32;
  folder->Note = "the core";
  m.Units = {login, folder};
  // The second group has no units, which pins the bare ": ," in the expected text, and has a
  // reason, which adds the parentheses.
  m.Groups = {OutlineGroup("g1", "Source", {"f2", "m1"}, "tour"), OutlineGroup("g2", "Docs", {}, "skip", "prose")};
  Budget b{180};
  EXPECT_EQ(outlineInput(m, b),
            "Walkthrough of: pull request 12, in project o/widgets (a pull request).\n"
            "Tavi asked about: how retries work\n"
            "Title: Retry uploads\nSize: 2 files\n"
            "Time: about 180 seconds to hear, which is about 7 stops.\n"
            "This is large (1200 lines). Skim and skip generously so the tour stays watchable.\n"
            "Could not read: the reviews, the checks.\n"
            "The pieces were chosen as the flow, in order: a then b\n"
            "\nFacts:\n[pr:12] Retry uploads\n"
            "\nUnits:\n"
            "[f2] lib/auth/login.rb (modified, source, +40 -12, 220 lines, 3 of its 40 added lines are comments); "
            "defines login, check_token\n"
            "[m1] pkg (source, 40 files, 32 of code, the core)\n"
            "\nSuggested chapters:\n[g1] Source: f2 m1, tour\n[g2] Docs: , skip (prose)\n");
  // An unknown kind is printed as it stands, and a set project wins over the repository.
  m.Subject.Kind = "odd";
  m.Subject.Project = "widgets";
  EXPECT_THAT(outlineInput(m, b), ::testing::StartsWith("Walkthrough of: pull request 12, in project widgets (odd).\n"));
}

TEST(ChaptersTest, ModelChaptersPlaceEachUnitOnce) {
  Material m;
  m.Units = {OutlineUnit("f1", "a.go"), OutlineUnit("f2", "b.go"), OutlineUnit("f3", "README.md", "docs"),
             OutlineUnit("f4", "a_test.go", "test"), OutlineUnit("f5", "c.go")};
  modelOutline o;
  // The first chapter mixes a good id, a padded repeat and an unknown one; the second keeps
  // nothing; the third names f1 again after c1 has taken it. No chapter names f5, which must end
  // up in the last one.
  o.Chapters = {
      {"c1", "  The\n core ", "what it does", {"f1", " f1 ", "f9"}, " Tour ", ""},
      {"c2", "Ghost", "", {"f8"}, "tour", ""},
      {"c3", "", "", {"f2", "f1"}, "whatever", ""},
      {"c4", "Docs", "", {"f3"}, "", ""},
      {"c5", "Tests", "", {"f4"}, "", ""},
  };
  Chapters got = chaptersFrom(m, &o);
  ASSERT_EQ(got.list.size(), 5u);
  EXPECT_EQ(got.dropped, 2);  // f9 and f8; the repeated f1 is not charged
  EXPECT_EQ(got.list[0].ID, "g1");
  EXPECT_EQ(got.list[0].Title, "The core");
  EXPECT_THAT(got.list[0].Units, ElementsAre("f1"));
  EXPECT_EQ(got.list[0].Treatment, "tour");
  EXPECT_EQ(got.list[1].ID, "g2");  // the ghost chapter uses no number
  EXPECT_EQ(got.list[1].Title, "Part 2");
  EXPECT_THAT(got.list[1].Units, ElementsAre("f2"));
  // The treatment "whatever" is not recognised, so the unit's role decides, and source gives a
  // tour.
  EXPECT_EQ(got.list[1].Treatment, "tour");
  // c4 and c5 leave the treatment empty: docs alone give skip, and a test alone gives skim.
  EXPECT_EQ(got.list[2].Treatment, "skip");
  EXPECT_EQ(got.list[3].Treatment, "skim");
  EXPECT_EQ(got.list[4].Title, "Everything else");
  EXPECT_EQ(got.list[4].Treatment, "skip");
  EXPECT_EQ(got.list[4].Why, "not part of the story");
  EXPECT_THAT(got.list[4].Units, ElementsAre("f5"));
  // c2 is absent since it kept no units, and the closing chapter has no model id to map.
  EXPECT_THAT(got.ids, UnorderedElementsAre(Pair("c1", "g1"), Pair("c3", "g2"), Pair("c4", "g3"), Pair("c5", "g4")));
}

TEST(ChaptersTest, GroupsStandInAndSizesAddUp) {
  Material m;
  auto a = OutlineUnit("f1", "a.go", "source", 150, 80);
  a->Del = 5;
  a->Lines = 300;
  auto b = OutlineUnit("f2", "a.go", "source");  // the same path: one file
  auto c = OutlineUnit("m1", "pkg", "source");
  c->Files = 4;
  m.Units = {a, b, c};
  m.Groups = {OutlineGroup("gA", "Core", {"f1", "f2", "m1"}, "tour")};
  modelOutline empty;
  // Its one unit id is unknown, so this outline must give the same chapters as no outline at all.
  empty.Chapters = {{"c1", "Nothing", "", {"zz"}, "tour", ""}};
  for (const modelOutline* o : std::vector<const modelOutline*>{nullptr, &empty}) {
    Chapters got = chaptersFrom(m, o);
    ASSERT_EQ(got.list.size(), 1u);
    const Chapter& ch = got.list[0];
    EXPECT_EQ(ch.Title, "Core");
    EXPECT_EQ(ch.Files, 5);
    EXPECT_EQ(ch.Add, 150);
    EXPECT_EQ(ch.Del, 5);
    EXPECT_THAT(ch.Paths, ElementsAre("a.go", "pkg"));
    EXPECT_EQ(ch.Note, "80 of its 150 added lines are comments");
    EXPECT_THAT(got.ids, ElementsAre(Pair("gA", "g1")));
  }
  // Twice 70 is 140, less than the 150 added lines, so the note goes away.
  m.Units[0]->Comments = 70;
  EXPECT_EQ(chaptersFrom(m, nullptr).list[0].Note, "");
  // All comments, but one line short of the 100 needed for a note.
  m.Units[0]->Add = 99;
  m.Units[0]->Comments = 99;
  EXPECT_EQ(chaptersFrom(m, nullptr).list[0].Note, "");

  m.Groups.clear();
  Chapters rest = chaptersFrom(m, nullptr);
  ASSERT_EQ(rest.list.size(), 1u);
  EXPECT_EQ(rest.list[0].ID, "g1");
  EXPECT_EQ(rest.list[0].Title, "Everything else");
  EXPECT_EQ(rest.list[0].Units.size(), 3u);
}

TEST(PartialGistTest, OnlyOnceTheStringCloses) {
  EXPECT_FALSE(partialGist(R"({"gist":"It retries the up)"));
  // The gist is closed here but is not the first key, so it is not taken.
  EXPECT_FALSE(partialGist(R"({"chapters":[],"gist":"late"})"));
  EXPECT_EQ(partialGist(R"({ "gist" : "It \"retries\" uploads.", "chapters":[{"id)"), "It \"retries\" uploads.");
  // The string closes, but \x is no JSON escape, so decoding fails.
  EXPECT_FALSE(partialGist(R"({"gist":"bad \x escape")"));
}

}  // namespace
}  // namespace pellora::walk
