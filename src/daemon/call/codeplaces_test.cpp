/*
 * Checks how a walkthrough, a spoken project name or a session's directory is turned into the
 * place its code is read from. The fixture provides the daemon, real git repositories made by
 * Project, scripted gh answers and a record of the commands run. Most tests lay out projects and
 * answers first, then go through a table of cases and compare the resulting place field by field.
 * Some replace the resolver's Repos or Run partway through, so their later checks depend on that
 * order. Two concerns recur: which source wins when several fit, and that only a commit id gets
 * through as a revision.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "daemon/call/showcode_testing.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {
namespace {

using calltest::ShowCodeTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Forty hexadecimal digits, the longest id isCommitID accepts. It is well formed but names no
// commit in the test repositories, so git does not find it there.
const std::string kSha40 = "0123456789abcdef0123456789abcdef01234567";

// Trailing slashes are dropped before the last element is taken, and nothing but slashes leaves an
// empty name.
TEST(FilepathBaseTest, TheLastElement) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"", ""}, {"/", ""}, {"///", ""}, {"a/b/", "b"}, {"a", "a"}, {"/src/app", "app"}, {"x//", "x"}};
  for (const auto& c : cases) EXPECT_EQ(filepathBase(c.path), c.want) << c.path;
}

// Makes a walkthrough without running one. A nullopt subject puts it in the state of still being
// resolved; without a material, the place has to come from the subject alone.
std::shared_ptr<liveWalk> walkOn(std::optional<walk::Subject> subject, std::shared_ptr<walk::Material> mat = nullptr) {
  auto live = std::make_shared<liveWalk>();
  live->subject = std::move(subject);
  live->mat = std::move(mat);
  return live;
}

// Number and branch come last with defaults because only pull request and branch subjects need
// them.
walk::Subject subjectOf(const char* kind, std::string project, std::string dir, std::string repo, int number = 0,
                        std::string branch = "") {
  walk::Subject s;
  s.Kind = kind;
  s.Project = std::move(project);
  s.Dir = std::move(dir);
  s.Repo = std::move(repo);
  s.Number = number;
  s.Branch = std::move(branch);
  return s;
}

// The matching cases reach the project through different fields: the repository's last element,
// the whole repository, the project, and the directory's last element with a slash at its end. A
// subject with all names blank matches nothing.
TEST_F(ShowCodeTest, AWalkthroughIsAboutAProjectOfTheSameKey) {
  Start();
  struct Case {
    walk::Subject subject;
    const char* named;
    bool about;
  } cases[] = {
      {subjectOf("repo", "", "", "razovivududizozevu/sorrelby"), "Sorrel-by", true},
      {subjectOf("repo", "", "", "razovivududizozevu/sorrelby"), "razovivududizozevu/sorrelby", true},
      {subjectOf("repo", "Pellora", "", ""), " pel lora ", true},
      {subjectOf("branch", "", "/src/my_app/", ""), "My.App", true},
      {subjectOf("repo", "pellora", "/src/pellora", "acme/pellora"), "sorrelby", false},
      {subjectOf("repo", "", "", ""), "anything", false},
  };
  for (const auto& c : cases) {
    auto live = walkOn(c.subject);
    EXPECT_EQ(liveWalkIsAbout(*d, *live, c.named), c.about) << c.named << " / " << c.subject.Repo;
  }
  // Still being resolved: about every project.
  EXPECT_TRUE(liveWalkIsAbout(*d, *walkOn(std::nullopt), "whatever"));
}

TEST_F(ShowCodeTest, TheWalkthroughsPlaceFollowsItsSource) {
  StartWithProjects();
  // Thirteen digits, inside the 7 to 40 allowed. The newline must be gone before isCommitID sees
  // the text, since a newline is no hexadecimal digit and the head would be refused.
  gh.Answer("pr view 12", "abcdef1234567\n");
  gh.Answer("pr view 30", kSha40 + "\n");
  // Its length is within the limits, so it is the digit test that refuses it, at the first dash.
  // The place for pull request 13 is then expected with an empty Ref.
  gh.Answer("pr view 13", "--upload-pack=touch /tmp/owned\n");

  auto material = std::make_shared<walk::Material>();
  material->Source = std::make_shared<walk::Source>();
  // With Dir set, the material's source comes before everything in the subject, so neither the
  // subject's pull request 12 nor the 30 asked for changes the place.
  material->Source->Dir = "/src/app";
  material->Source->Rev = "v1.2";
  for (const char* path : {"a.go", "b/c.go"}) {
    auto unit = std::make_shared<walk::Unit>();
    unit->Path = path;
    material->Units.push_back(unit);
  }
  struct Case {
    const char* name;
    walk::Subject subject;
    std::shared_ptr<walk::Material> mat;
    // The pull request asked for in the question, 0 for none. It may differ from the number in the
    // subject.
    int pr;
    std::optional<walk::CodePlace> want;  // Prefer and Current left out
  } cases[] = {
      {"material read from a checkout", subjectOf("pr", "app", "", "acme/app", 12), material, 30,
       walk::CodePlace{"/src/app", "v1.2", "", "", "app", {}, ""}},
      {"a pull request", subjectOf("pr", "  ", "", "acme/app", 12), nullptr, 0,
       walk::CodePlace{"", "", "acme/app", "abcdef1234567", "acme/app", {}, ""}},
      {"the pull request asked is another", subjectOf("pr", "", "", "acme/app", 12), nullptr, 30,
       walk::CodePlace{"", "", "acme/app", kSha40, "acme/app", {}, ""}},
      {"the pull request asked is its own", subjectOf("pr", "", "", "acme/app", 12), nullptr, 12,
       walk::CodePlace{"", "", "acme/app", "abcdef1234567", "acme/app", {}, ""}},
      {"a head that is no commit id", subjectOf("pr", "", "", "acme/app", 13), nullptr, 0,
       walk::CodePlace{"", "", "acme/app", "", "acme/app", {}, ""}},
      {"a branch", subjectOf("branch", "d", "/src/d", "acme/d", 0, "feature"), nullptr, 30,
       walk::CodePlace{"/src/d", "feature", "", "", "d", {}, ""}},
      {"a local directory", subjectOf("repo", "e", "/src/e", "", 0, "ignored"), nullptr, 0,
       walk::CodePlace{"/src/e", "", "", "", "e", {}, ""}},
      {"a repository", subjectOf("repo", "", "", "acme/y"), nullptr, 0,
       walk::CodePlace{"", "", "acme/y", "", "acme/y", {}, ""}},
      {"a repository at a pull request", subjectOf("repo", "", "", "acme/y"), nullptr, 30,
       walk::CodePlace{"", "", "acme/y", kSha40, "acme/y", {}, ""}},
      {"nothing to read", subjectOf("flow", "f", "", ""), nullptr, 0, std::nullopt},
  };
  const auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    auto live = walkOn(c.subject, c.mat);
    auto got = liveWalkCodePlace(*d, ctx, *live, "cmd/main.go", c.pr);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // A case that expects no place has no fields to compare, and reading them through an empty
    // optional would be undefined.
    if (!got) continue;
    EXPECT_EQ(got->Dir, c.want->Dir) << c.name;
    EXPECT_EQ(got->Rev, c.want->Rev) << c.name;
    EXPECT_EQ(got->Repo, c.want->Repo) << c.name;
    EXPECT_EQ(got->Ref, c.want->Ref) << c.name;
    EXPECT_EQ(got->Name, c.want->Name) << c.name;
    // The current file is handed through unchanged, whichever source the place came from.
    EXPECT_EQ(got->Current, "cmd/main.go") << c.name;
    // Preferred files come from the material's units, so a walkthrough without material must have
    // none.
    if (c.mat != nullptr) {
      EXPECT_THAT(got->Prefer, UnorderedElementsAre("a.go", "b/c.go")) << c.name;
    } else {
      EXPECT_THAT(got->Prefer, IsEmpty()) << c.name;
    }
  }
  EXPECT_FALSE(liveWalkCodePlace(*d, ctx, *walkOn(std::nullopt), "", 0));
  // The walkthrough's place is chosen without asking git whether a head exists; that question
  // belongs to liveCodeProjectPlace.
  EXPECT_EQ(RanWith("cat-file"), 0);
}

// A local project at a pull request has three outcomes: the checkout at the head when git has it,
// GitHub when git lacks it, and the plain checkout when no usable head was given.
TEST_F(ShowCodeTest, ALocalProjectAtAPullRequestIsReadWhereItsHeadIs) {
  StartWithProjects();
  // The directory and its GitHub repository have different names, so a mix-up of Name and Repo
  // would show.
  const std::string dir = Project("fixture", {{"main.go", "package main\n"}}, "acme/ledger-api");
  Project("plain", {{"main.go", "package main\n"}});
  // The checkout's real head, so that git finds the commit and pull request 7 stays local.
  const std::string head = base::TrimSpace(walk::testing::walkGit(dir, {"rev-parse", "HEAD"}));
  gh.Answer("pr view 7", head + "\n");
  // A valid id the checkout does not have, which sends pull request 8 to GitHub while the place
  // keeps the local project's name.
  gh.Answer("pr view 8", kSha40 + "\n");
  // Not a commit id, so headCommit returns "" and the checkout is read as it stands, with no
  // question to git.
  gh.Answer("pr view 9", "--output=/tmp/owned\n");
  const auto ctx = base::Context::Background();

  struct Case {
    const char* project;
    int pr;
    walk::CodePlace want;
    bool catFile;  // git was asked whether the checkout has the head
  } cases[] = {
      {"fixture", 0, {dir, "", "", "", "fixture", {}, ""}, false},
      {"Fixture", 7, {dir, head, "", "", "fixture", {}, ""}, true},
      {"fixture", 8, {"", "", "acme/ledger-api", kSha40, "fixture", {}, ""}, true},
      {"fixture", 9, {dir, "", "", "", "fixture", {}, ""}, false},
      // No GitHub remote: read as it is.
      {"plain", 7, {root / "plain", "", "", "", "plain", {}, ""}, false},
  };
  for (const auto& c : cases) {
    // Clears the record so that the counts below belong to this case alone.
    ran.clear();
    liveProjectPlace got = liveCodeProjectPlace(*d, ctx, c.project, c.pr);
    ASSERT_TRUE(got.place) << c.project << " " << c.pr;
    EXPECT_FALSE(got.refusal);
    EXPECT_EQ(got.place->Dir, c.want.Dir) << c.pr;
    EXPECT_EQ(got.place->Rev, c.want.Rev) << c.pr;
    EXPECT_EQ(got.place->Repo, c.want.Repo) << c.pr;
    EXPECT_EQ(got.place->Ref, c.want.Ref) << c.pr;
    EXPECT_EQ(got.place->Name, c.want.Name) << c.pr;
    // git is asked about a commit id only, never about what else gh said.
    EXPECT_EQ(RanWith("git cat-file -e "), c.catFile ? 1 : 0) << c.project << " " << c.pr;
    if (c.catFile && c.pr == 7) {
      // The whole argument is checked, since without the ^{commit} ending git would accept an
      // object of another kind.
      EXPECT_EQ(RanWith("git cat-file -e " + head + "^{commit}"), 1);
    }
    EXPECT_EQ(RanWith("--output"), 0);
  }
}

// The project is called "ledger" here while its repository is ledger-api, so these names are not
// found as local projects and go through the repository list before any clone is considered.
TEST_F(ShowCodeTest, ARepositoryIsMatchedAndReadFromItsCloneOrGitHub) {
  StartWithProjects();
  const std::string clone = Project("ledger", {{"main.go", "package main\n"}}, "acme/ledger-api");
  gh.Answer("api user/orgs", "[]");
  // Two owners share the name ledger-api, which makes it ambiguous without an owner. The notes
  // repository has no clone, so it can only be read on GitHub.
  gh.Answer(
      "repo list",
      R"([{"nameWithOwner":"acme/ledger-api"},{"nameWithOwner":"bolt/ledger-api"},{"nameWithOwner":"bolt/notes"}])");
  gh.Answer("pr view 5", kSha40 + "\n");
  const auto ctx = base::Context::Background();

  struct Case {
    const char* project;
    int pr;
    // For acme/ledger-api the place depends on the pull request: with 0 it is the clone, named
    // "ledger"; with 5 it is the repository at that head, named by its owner/name.
    walk::CodePlace want;
  } cases[] = {
      {"acme/ledger-api", 0, {clone, "", "", "", "ledger", {}, ""}},
      {"ACME ledger api", 0, {clone, "", "", "", "ledger", {}, ""}},
      {"acme/ledger-api", 5, {"", "", "acme/ledger-api", kSha40, "acme/ledger-api", {}, ""}},
      {"bolt/notes", 0, {"", "", "bolt/notes", "", "bolt/notes", {}, ""}},
  };
  for (const auto& c : cases) {
    liveProjectPlace got = liveCodeProjectPlace(*d, ctx, c.project, c.pr);
    // A failure prints the refusal, which tells why no place came back.
    ASSERT_TRUE(got.place) << c.project << ": " << got.refusal.value_or(json::Value()).dump();
    EXPECT_EQ(got.place->Dir, c.want.Dir) << c.project;
    EXPECT_EQ(got.place->Repo, c.want.Repo) << c.project;
    EXPECT_EQ(got.place->Ref, c.want.Ref) << c.project;
    EXPECT_EQ(got.place->Name, c.want.Name) << c.project;
  }

  // No owner is said, so both ledger-api repositories fit and the answer lists them instead of
  // choosing, even though one has a clone here.
  liveProjectPlace several = liveCodeProjectPlace(*d, ctx, "Ledger API", 0);
  ASSERT_TRUE(several.refusal);
  EXPECT_FALSE(several.place);
  // Comparing the dumped text covers the whole answer, so an extra or missing member fails as
  // well.
  EXPECT_EQ(several.refusal->dump(),
            json::Value({{"found", false},
                         {"error", "Ledger API could be acme/ledger-api or bolt/ledger-api. Ask Tavi which one."},
                         {"candidates", json::Value::array({"acme/ledger-api", "bolt/ledger-api"})},
                         {"next",
                          "Ask Tavi which repository he means, then call show_code again with it as "
                          "project (owner/name)."}})
                .dump());

  // One letter away from "notes": not enough for a match, but enough to be offered as a close one.
  // Only "next" changes from the general refusal.
  liveProjectPlace close = liveCodeProjectPlace(*d, ctx, "notez", 0);
  ASSERT_TRUE(close.refusal);
  EXPECT_EQ(close.refusal->dump(),
            json::Value({{"found", false},
                         {"error",
                          "There is no project called notez on this computer, and no repository by that "
                          "name that Tavi can reach."},
                         {"next",
                          "Ask Tavi whether he means one of the close matches, then call show_code again "
                          "with it."},
                         {"close_matches", json::Value::array({"bolt/notes"})}})
                .dump());
}

// An unreadable list and a missing index give different refusals: the first says the list could
// not be read, the second only that no such repository is within reach.
TEST_F(ShowCodeTest, WithoutAReadableListANameIsRefusedAndOwnerNameStillWorks) {
  StartWithProjects();
  // Both listing commands fail, so the index has nothing to match against and the refusal must say
  // so.
  gh.Fail("api user/orgs", 1, "not logged in");
  gh.Fail("repo list", 1, "not logged in");
  const auto ctx = base::Context::Background();

  liveProjectPlace unread = liveCodeProjectPlace(*d, ctx, "notes", 0);
  ASSERT_TRUE(unread.refusal);
  EXPECT_EQ((*unread.refusal)["error"],
            "There is no project called notes on this computer, and the list of "
            "repositories on GitHub could not be read just now.");
  EXPECT_EQ((*unread.refusal)["next"],
            "Ask Tavi which project or repository he means, then call show_code again "
            "with it. Never tell him you can't show code.");
  EXPECT_FALSE(unread.refusal->contains("close_matches"));

  // With no index at all, an owner/name in the text is taken as it is.
  walkResolver(*d).Repos = nullptr;
  // The pair is cut out of the sentence and serves as both Repo and Name.
  liveProjectPlace pair = liveCodeProjectPlace(*d, ctx, "the razovivududizozevu/sorrelby one", 0);
  ASSERT_TRUE(pair.place);
  EXPECT_EQ(pair.place->Repo, "razovivududizozevu/sorrelby");
  EXPECT_EQ(pair.place->Name, "razovivududizozevu/sorrelby");
  // There is no slash pair to pick out, so the match stays empty, with no candidates, close
  // matches or unindexed mark, and the general refusal is returned unchanged.
  liveProjectPlace bare = liveCodeProjectPlace(*d, ctx, "sorrelby", 0);
  ASSERT_TRUE(bare.refusal);
  EXPECT_EQ((*bare.refusal)["error"],
            "There is no project called sorrelby on this computer, and no repository by "
            "that name that Tavi can reach.");
}

// The first half uses real git to show which files count as uncommitted; the second feeds made-up
// status lines for cases that are awkward to produce on disk.
TEST_F(ShowCodeTest, ASessionsProjectPrefersWhatItHasNotCommitted) {
  StartWithProjects();
  const std::string dir = Project("work", {{"a.go", "a\n"}, {"old.go", "old\n"}, {"same.go", "same\n"}});
  // One tracked file is changed and one new file is left untracked. The file same.go is not
  // touched and must not be among the preferred ones.
  std::ofstream(dir + "/a.go") << "changed\n";
  std::ofstream(dir + "/new.go") << "new\n";
  // Moving with git stages the change, so status reports it as a rename and only renamed.go is
  // expected.
  walk::testing::walkGit(dir, {"mv", "old.go", "renamed.go"});
  std::filesystem::create_directories(dir + "/sub");
  const auto ctx = base::Context::Background();

  // Started from a subdirectory, to show that the place is the repository's root and not the
  // session's own directory.
  auto got = liveSessionCodePlace(*d, ctx, dir + "/sub", "Ada");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Dir, dir);
  EXPECT_EQ(got->Name, "Ada session's project");
  EXPECT_TRUE(got->Repo.empty() && got->Rev.empty());
  EXPECT_THAT(got->Prefer, UnorderedElementsAre("a.go", "new.go", "renamed.go"));

  // The directory that holds the projects is no repository itself, so there is no place at all.
  EXPECT_FALSE(liveSessionCodePlace(*d, ctx, root.Path(), "Ada"));

  // What git says, line by line: short lines add nothing, a rename its new
  // path after the first arrow.
  std::string status = "M\n M \nR  a -> b -> c\n?? spaced name.go  \n";
  bool fails = false;
  walkResolver(*d).Run = [&](const base::Context&, const std::string&, const std::string&,
                             const std::vector<std::string>&) {
    return fails ? catchup::Output{"", base::Error("git status: exit status 128")} : catchup::Output{status, {}};
  };
  got = liveSessionCodePlace(*d, ctx, dir, "Ada");
  ASSERT_TRUE(got);
  // "M" and " M " have one and three characters and are skipped. From "R  a -> b -> c" the path
  // part is "a -> b -> c", cut after its first arrow. The last path keeps its inner blank and
  // loses those at its end.
  EXPECT_THAT(got->Prefer, UnorderedElementsAre("b -> c", "spaced name.go"));
  fails = true;
  got = liveSessionCodePlace(*d, ctx, dir, "Ada");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Dir, dir);
  // A failed status costs the preferences only; the directory checked above is still returned.
  EXPECT_THAT(got->Prefer, IsEmpty());
}

TEST_F(ShowCodeTest, TheProjectNamedInATextIsTheLongestKnownName) {
  StartWithProjects();
  // One name contains another, which tests the choice of the longest, and "api" is below the four
  // characters needed, so it is not found even when the text says it.
  for (const char* name : {"fixture", "fixture-tools", "api"}) Project(name, {{"x.go", "x\n"}});
  struct Case {
    const char* text;
    const char* want;  // "" for none
  } cases[] = {
      {"parseConfig in Fixture Tools", "fixture-tools"},
      {"the fixture's main", "fixture"},
      {"the api handler", ""},
      {"nothing known", ""},
  };
  for (const auto& c : cases) {
    auto got = projectNamedIn(*d, c.text);
    EXPECT_EQ(got ? got->Name : "", c.want) << c.text;
    if (got) {
      // The directory is checked too, so that the name and the place belong to the same project.
      EXPECT_EQ(got->Dir, root / c.want);
    }
  }
}

}  // namespace
}  // namespace pellora::daemon
