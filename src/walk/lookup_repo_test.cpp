#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "walk/lookup.h"
#include "walk/resolve.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const base::Context kRepoCtx = base::Context::Background();

// Path segments and query values differ in a few characters: a space becomes %20 in a path but +
// in a query, so a real + has to become %2B there, while & = + stay as they are in a path. A slash
// is escaped in both, because the input is one segment rather than a whole path. Non-ASCII text is
// escaped byte by byte in UTF-8, so é gives %C3%A9.
TEST(UrlEscapes, AsGoEscapesSegmentsAndQueryValues) {
  EXPECT_EQ(urlPathEscape("feature/x"), "feature%2Fx");
  EXPECT_EQ(urlPathEscape("a b#c?d;e,f"), "a%20b%23c%3Fd%3Be%2Cf");
  EXPECT_EQ(urlPathEscape("ok-_.~$&+:=@"), "ok-_.~$&+:=@");
  EXPECT_EQ(urlPathEscape("café"), "caf%C3%A9");
  EXPECT_EQ(urlQueryEscape("feature/x y&z=1+2"), "feature%2Fx+y%26z%3D1%2B2");
  EXPECT_EQ(urlQueryEscape("v1.2_~-"), "v1.2_~-");
}

// Holds a clone with one definition of retry in src/a.ts and 500 calls to it in src/many.ts,
// enough to run past the limit on hits per file.
class LocalCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clone = tmp / "fixture";
    std::string many;
    for (int i = 0; i < 500; ++i) many += "retry();\n";
    testing::makeWalkRepo(clone, {{"src/a.ts", "export function retry() {}\n"}, {"src/many.ts", many}});
    // HEAD exists once makeWalkRepo has run, so this must follow it. The trim drops the newline
    // git prints, which would otherwise end up inside the expected commands and labels.
    head = base::TrimSpace(testing::walkGit(clone, {"rev-parse", "HEAD"}));
    r.Run = rec.Runner();
  }
  testing::WalkTempDir tmp;
  std::string clone, head;
  testing::RecordingRunner rec;
  Resolver r;
};

// A revision is shown by its first seven characters, so the full head is cut while abc1234 appears
// whole. A blank name falls back to the last part of the clone path, here also fixture.
TEST_F(LocalCodeTest, WhereFilesAndWords) {
  EXPECT_EQ(localCode(&r, clone, "", "fixture").where(), "fixture (local clone)");
  EXPECT_EQ(localCode(&r, clone, head, "fixture").where(), "fixture (local clone, at " + head.substr(0, 7) + ")");
  EXPECT_EQ(localCode(&r, clone, "abc1234", "fixture").where(), "fixture (local clone, at abc1234)");
  EXPECT_EQ(localCode(&r, clone, "", " ").where(), "fixture (local clone)");
  // A clone reports an empty ref() even when it was given a revision.
  EXPECT_EQ(localCode(&r, clone, head, "").ref(), "");

  EXPECT_THAT(localCode(&r, clone, "", "").files(kRepoCtx), ElementsAre("src/a.ts", "src/many.ts"));
  EXPECT_THAT(localCode(&r, clone, head, "").files(kRepoCtx), ElementsAre("src/a.ts", "src/many.ts"));
  // With a revision the listing comes from git's tree for that commit, not from whatever is
  // checked out.
  EXPECT_THAT(rec.Runs(), Contains("git ls-tree -r --name-only " + head));

  // A revision that reads as an option is never handed to git.
  rec.Clear();
  localCode hostile(&r, clone, "-O/bin/sh", "");
  EXPECT_THAT(hostile.files(kRepoCtx), IsEmpty());
  EXPECT_THAT(hostile.lines(kRepoCtx, "src/a.ts"), IsEmpty());
  EXPECT_THAT(hostile.words(kRepoCtx, {"retry"}), IsEmpty());
  // The log was cleared just before these calls, so an empty log shows that none of the three
  // started git, rather than that git ran and failed.
  EXPECT_THAT(rec.Runs(), IsEmpty());

  localCode at(&r, clone, head, "");
  // Matching ignores case, so RETRY finds retry, and a.b matches nothing and adds no entry.
  const auto hits = at.words(kRepoCtx, {"RETRY", "a.b"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_THAT(hits.at("src/a.ts"), ElementsAre(1));
  EXPECT_EQ(hits.at("src/many.ts").size(), 200u);
  EXPECT_EQ(hits.at("src/many.ts").back(), 200);
  EXPECT_THAT(at.lines(kRepoCtx, "src/a.ts"), ElementsAre("export function retry() {}"));
  const auto defs = at.definitions(kRepoCtx, {"retry"}, {});
  ASSERT_TRUE(defs.contains("retry"));
  // The calls in src/many.ts do not count as definitions, so the declaration in src/a.ts comes
  // first.
  EXPECT_EQ(defs.at("retry")[0].Path, "src/a.ts");
}

// Points TMPDIR at a fresh directory for each test and scripts gh. Members are destroyed in
// reverse order, so tmpdir goes before the directory it names; keep tmp declared first.
class GithubCodeTest : public ::testing::Test {
 protected:
  void SetUp() override { tmpdir.emplace("TMPDIR", tmp.Path()); }
  // Each entry is one run's arguments joined by spaces, in call order.
  std::vector<std::string> ghLines() { return gh.Log(); }

  testing::WalkTempDir tmp;
  std::optional<catchup::testing::ScopedSetenv> tmpdir;
  catchup::testing::FakeGh gh;
};

TEST_F(GithubCodeTest, WhereNamesTheRepository) {
  // A display name that equals the repository apart from case is shown alone, as the caller
  // spelled it. A different name gets the repository in brackets after it.
  EXPECT_EQ(githubCode(catchup::ExecRunner, "acme/x", "", "ACME/X").where(), "ACME/X on GitHub");
  EXPECT_EQ(githubCode(catchup::ExecRunner, "acme/x", "", "Ledger").where(), "Ledger (acme/x) on GitHub");
  EXPECT_EQ(githubCode(catchup::ExecRunner, "acme/x", "", "").where(), "acme/x on GitHub");
  EXPECT_EQ(githubCode(catchup::ExecRunner, "acme/x", "v2", "").ref(), "v2");
}

// When the default branch cannot be read, HEAD serves as the ref for every later call. Each answer
// is then remembered, failures included: seven reads below lead to four gh runs.
TEST_F(GithubCodeTest, AFailedDefaultBranchReadsHeadOnceAndFilesOnce) {
  gh.Fail("api repos/acme/x --jq .default_branch", 1, "HTTP 404");
  // Only blob entries are files; the tree entry is a directory and the commit entry a submodule,
  // so both must be left out of the listing.
  gh.Answer("api repos/acme/x/git/trees/HEAD?recursive=1",
            R"({"tree":[{"path":"src","type":"tree"},{"path":"src/a b#c.ts","type":"blob"},)"
            R"({"path":"lib","type":"commit"},{"path":"README.md","type":"blob"}]})");
  // The slash between segments stays while each segment is escaped. The blank lines that end the
  // answer are dropped, leaving two lines.
  gh.Answer("api -H Accept: application/vnd.github.raw repos/acme/x/contents/src/a%20b%23c.ts?ref=HEAD",
            "one\ntwo\n\n\n");
  gh.Fail("api -H Accept: application/vnd.github.raw repos/acme/x/contents/missing.ts?ref=HEAD", 1, "HTTP 404");
  githubCode src(catchup::ExecRunner, "acme/x", "", "");
  // ref() reports what is known so far, so it is empty until the first read settles the branch,
  // and HEAD afterwards.
  EXPECT_EQ(src.ref(), "");
  EXPECT_THAT(src.files(kRepoCtx), ElementsAre("src/a b#c.ts", "README.md"));
  EXPECT_THAT(src.files(kRepoCtx), ElementsAre("src/a b#c.ts", "README.md"));
  EXPECT_THAT(src.lines(kRepoCtx, "src/a b#c.ts"), ElementsAre("one", "two"));
  EXPECT_THAT(src.lines(kRepoCtx, "src/a b#c.ts"), ElementsAre("one", "two"));
  EXPECT_THAT(src.lines(kRepoCtx, "missing.ts"), IsEmpty());
  EXPECT_THAT(src.lines(kRepoCtx, "missing.ts"), IsEmpty());
  EXPECT_EQ(src.ref(), "HEAD");
  EXPECT_THAT(ghLines(), ElementsAre("api repos/acme/x --jq .default_branch",
                                     "api repos/acme/x/git/trees/HEAD?recursive=1",
                                     "api -H Accept: application/vnd.github.raw repos/acme/x/contents/src/a%20b%23c.ts?ref=HEAD",
                                     "api -H Accept: application/vnd.github.raw repos/acme/x/contents/missing.ts?ref=HEAD"));
  // The log joins arguments with spaces and cannot show where one ends. This checks that the
  // header, which holds a space itself, went to gh as a single argument.
  EXPECT_THAT(gh.Runs()[2], ElementsAre("api", "-H", "Accept: application/vnd.github.raw",
                                        "repos/acme/x/contents/src/a%20b%23c.ts?ref=HEAD"));
}

// The slash in the branch name must become %2F in the tree path too, or it would read as a further
// path segment. A listing that does not parse gives no files.
TEST_F(GithubCodeTest, ARefWithASlashIsEscapedWholeAndBigFilesAreUnread) {
  gh.Answer("api repos/acme/x/git/trees/feature%2Fx?recursive=1", "not json");
  // 2097152 bytes is 2 MiB exactly and counts as too big; one byte less is still read, as a single
  // long line. This pins the limit on both sides.
  gh.Answer("api -H Accept: application/vnd.github.raw repos/acme/x/contents/big.ts?ref=feature%2Fx",
            std::string(2097152, 'a'));
  gh.Answer("api -H Accept: application/vnd.github.raw repos/acme/x/contents/almost.ts?ref=feature%2Fx",
            std::string(2097151, 'a'));
  githubCode src(catchup::ExecRunner, "acme/x", "feature/x", "");
  EXPECT_THAT(src.files(kRepoCtx), IsEmpty());
  EXPECT_THAT(src.lines(kRepoCtx, "big.ts"), IsEmpty());
  EXPECT_EQ(src.lines(kRepoCtx, "almost.ts").size(), 1u);
  // A ref given by the caller makes the question about the default branch needless.
  EXPECT_THAT(ghLines(), Not(Contains("api repos/acme/x --jq .default_branch")));
  EXPECT_THAT(ghLines(), Contains("api repos/acme/x/git/trees/feature%2Fx?recursive=1"));
}

// Definitions come from code search first and from the file listing when search finds nothing. The
// search answer repeats one path and includes a vendored one, which must not be read.
TEST_F(GithubCodeTest, DefinitionsBySearchThenByPathWords) {
  // The newline has to be trimmed, as the later commands expect ref=main.
  gh.Answer("api repos/acme/x --jq .default_branch", "main\n");
  gh.Answer("search code --repo acme/x --json path --limit 10 -- loadUser",
            R"([{"path":"src/users.ts"},{"path":"src/users.ts"},{"path":"vendor/users.ts"},{"path":"src/a.ts"},)"
            R"({"path":"src/b.ts"},{"path":"src/c.ts"},{"path":"src/pref.ts"}])");
  const std::string contents = "api -H Accept: application/vnd.github.raw repos/acme/x/contents/";
  gh.Answer(contents + "src/users.ts?ref=main", "function loadUser(id) {\n  return id;\n}\n");
  for (const char* f : {"src/a.ts", "src/b.ts", "src/c.ts"}) {
    gh.Answer(contents + f + "?ref=main", "function loadUser() {}\nfunction saveUser() {}\n");
  }
  githubCode src(catchup::ExecRunner, "acme/x", "", "");
  auto defs = src.definitions(kRepoCtx, {"loadUser", "saveUser"}, {"src/b.ts"});
  ASSERT_TRUE(defs.contains("loadUser"));
  // Preferred paths are read first; two definitions of a name at most.
  ASSERT_EQ(defs.at("loadUser").size(), 2u);
  EXPECT_EQ(defs.at("loadUser")[0].Path, "src/b.ts");
  EXPECT_EQ(defs.at("loadUser")[1].Path, "src/users.ts");
  EXPECT_EQ(defs.at("loadUser")[1].End, 3);
  EXPECT_EQ(defs.at("saveUser").size(), 2u);
  EXPECT_THAT(ghLines(), Not(Contains("search code --repo acme/x --json path --limit 10 -- saveUser")));
  EXPECT_THAT(ghLines(), Not(Contains(contents + "vendor/users.ts?ref=main")));

  // Search finds nothing: files whose paths hold the name's stems.
  gh.Answer("search code --repo acme/x --json path --limit 10 -- parseJSONBody", "[]");
  // docs/parse.md holds a stem but is not code, and src/other.ts is code but holds no stem, so
  // neither may be read. src/parse/jsonbody.ts holds parse, json and body.
  gh.Answer("api repos/acme/x/git/trees/main?recursive=1",
            R"({"tree":[{"path":"docs/parse.md","type":"blob"},{"path":"src/parser.ts","type":"blob"},)"
            R"({"path":"src/parse/jsonbody.ts","type":"blob"},{"path":"src/other.ts","type":"blob"}]})");
  gh.Answer(contents + "src/parse/jsonbody.ts?ref=main", "export function parseJSONBody(b) {\n}\n");
  gh.Answer(contents + "src/parser.ts?ref=main", "const x = 1;\n");
  defs = src.definitions(kRepoCtx, {"parseJSONBody"}, {});
  ASSERT_TRUE(defs.contains("parseJSONBody"));
  EXPECT_EQ(defs.at("parseJSONBody")[0].Path, "src/parse/jsonbody.ts");
  EXPECT_THAT(ghLines(), Not(Contains(contents + "docs/parse.md?ref=main")));
  EXPECT_THAT(ghLines(), Not(Contains(contents + "src/other.ts?ref=main")));
}

// Both words go into one search. The vendored file and the README are passed over, leaving a.ts,
// config.yaml, b.ts and c.ts as the four reads, so d.ts is never fetched.
TEST_F(GithubCodeTest, WordsReadTheFirstFourSearchableFiles) {
  gh.Answer("api repos/acme/x --jq .default_branch", "main");
  gh.Answer("search code --repo acme/x --json path --limit 8 -- retry backoff",
            R"([{"path":"vendor/r.ts"},{"path":"README.md"},{"path":"src/a.ts"},{"path":"config.yaml"},)"
            R"({"path":"src/b.ts"},{"path":"src/c.ts"},{"path":"src/d.ts"}])");
  const std::string contents = "api -H Accept: application/vnd.github.raw repos/acme/x/contents/";
  gh.Answer(contents + "src/a.ts?ref=main", "x\nRetry now\nnothing\nbackoff and retry\n");
  gh.Answer(contents + "config.yaml?ref=main", "retry: 3\n");
  gh.Answer(contents + "src/b.ts?ref=main", "none here\n");
  // A failed read still uses up one of the four places and does not spoil the hits from the other
  // files.
  gh.Fail(contents + "src/c.ts?ref=main", 1, "HTTP 500");
  githubCode src(catchup::ExecRunner, "acme/x", "", "");
  const auto hits = src.words(kRepoCtx, {"retry", "backoff"});
  EXPECT_EQ(hits.size(), 2u);
  EXPECT_THAT(hits.at("src/a.ts"), ElementsAre(2, 4));
  EXPECT_THAT(hits.at("config.yaml"), ElementsAre(1));
  EXPECT_THAT(ghLines(), Not(Contains(contents + "src/d.ts?ref=main")));
  EXPECT_THAT(ghLines(), Not(Contains(contents + "README.md?ref=main")));
}

}  // namespace
}  // namespace pellora::walk
