/*
 * Runs FindCode through a real Resolver and checks which file, lines or candidates come back. Most
 * tests share a fixture that builds a small git repository, records the commands run and passes
 * its prefer and current members into each search. The others build what they need: a second
 * repository with two equal files, or a fake gh with canned answers for a search on GitHub.
 * Besides the results, some tests check the recorded commands, to prove that a search isn't
 * repeated or that a bad revision doesn't reach a command line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/fakegh_testing.h"
#include "walk/lookup.h"
#include "walk/resolve.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every line ends in a newline, so the n lines count exactly and the line numbers in the tests can
// be worked out from the calls.
std::string bodyLines(int n, const std::string& text) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text + "\n";
  return out;
}

// Gives a text when there is no stop, so a search that found nothing fails the comparison instead
// of dereferencing null.
std::string stopPath(const CodeFound& f) { return f.Stop != nullptr ? f.Stop->Path : "<none>"; }

std::vector<std::string> candidatePaths(const CodeFound& f) {
  std::vector<std::string> out;
  for (const CodeCandidate& c : f.Candidates) out.push_back(c.Path);
  return out;
}

// A 40-line function that handles retries with backoff and jitter, deep in
// a longer file.
std::string retryFile() {
  std::string out = bodyLines(30, "const filler = 1;");
  out += "export function scheduleNext(attempt) {\n";
  out += bodyLines(18, "  step();");
  out += "  const delay = backoff(attempt) + jitter();  // retry later\n";
  out += bodyLines(19, "  step();");
  out += "}\n";
  out += bodyLines(30, "const tail = 2;");
  return out;
}

class FindCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clone = tmp / "fixture";
    // The names overlap on purpose: util.ts exists in two folders, and parser in lib, in a test
    // beside it and under tests. The src folder holds more than six code files, so its listing has
    // to be cut.
    testing::makeWalkRepo(
        clone, {
                   {"src/a.ts", "export function alpha() {\n  return 1;\n}\n"},
                   {"src/b.ts", "export const b = 2;\n"},
                   {"src/c.go", "package src\n\nfunc computeBackoff(n int) int {\n  return n * 2\n}\n"},
                   {"src/d.py", "def d():\n    pass\n"},
                   {"src/e.rb", "def e\nend\n"},
                   {"src/f.sh", "f() {\n  true\n}\n"},
                   {"src/g.rs", "fn g() {}\n"},
                   {"src/retry/schedule.ts", retryFile()},
                   {"lib/parser.ts", "export function parseConfig(text) {\n  return JSON.parse(text);\n}\n"},
                   {"lib/parser_test.ts", "test('parser', () => {});\n"},
                   {"tests/parser.ts", "describe('parser');\n"},
                   {"docs/notes.md", "notes\n"},
                   {"web/util.ts", "export const w = 1;\n"},
                   {"app/util.ts", "export const a = 1;\n"},
               });
    r.Run = rec.Runner();
  }
  // Reads prefer and current at the time of the call, so a test steers the next search by setting
  // them and must clear them again afterwards.
  CodeFound find(const std::string& text, int line = 0, const std::string& file = "") {
    CodePlace place;
    place.Dir = clone;
    place.Name = "fixture";
    place.Prefer = prefer;
    place.Current = current;
    return r.FindCode(ctx, place, CodeQuery{text, line, file});
  }

  testing::WalkTempDir tmp;
  std::string clone;
  // Declared before r, which holds its runner, so r is destroyed first.
  testing::RecordingRunner rec;
  Resolver r;
  std::set<std::string> prefer;
  std::string current;
  const base::Context ctx = base::Context::Background();
};

TEST_F(FindCodeTest, SaidPathsAndFolders) {
  CodeFound f = find("open src/a.ts");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.What, "file");
  EXPECT_EQ(f.Name, "a.ts");
  EXPECT_EQ(f.Searched, "fixture (local clone)");
  EXPECT_EQ(f.Phrase, "src/a.ts");
  EXPECT_THAT(f.Outline, ElementsAre("alpha"));

  // The path looks like a code file, so the search ends there without candidates and doesn't go on
  // to its words.
  f = find("show me src/missing.ts");
  EXPECT_FALSE(f.Found());
  EXPECT_THAT(f.Candidates, IsEmpty());
  EXPECT_EQ(f.Searched, "fixture (local clone)");
  EXPECT_EQ(f.Phrase, "src/missing.ts");

  f = find("open src/");
  EXPECT_FALSE(f.Found());
  // The first six code files in file order; src/g.rs and the retry folder come later and are cut.
  EXPECT_THAT(candidatePaths(f), ElementsAre("src/a.ts", "src/b.ts", "src/c.go", "src/d.py", "src/e.rb", "src/f.sh"));
  EXPECT_EQ(f.Candidates[0], (CodeCandidate{"a.ts", "src/a.ts", 0}));

  // A said path matching two files: both, in file order; a file hint
  // picks; of a file and a test, the file.
  f = find("util.ts");
  EXPECT_FALSE(f.Found());
  EXPECT_THAT(candidatePaths(f), ElementsAre("app/util.ts", "web/util.ts"));
  f = find("util.ts", 0, "web/util.ts");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Stop->Path, "web/util.ts");
  EXPECT_EQ(stopPath(find("parser.ts")), "lib/parser.ts");
}

TEST_F(FindCodeTest, NamesFilesAndLines) {
  // The line goes along with a named definition and doesn't turn the answer into a plain range of
  // lines.
  CodeFound f = find("the parseConfig function", 2);
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.What, "definition");
  EXPECT_EQ(f.Name, "parseConfig");
  EXPECT_EQ(f.Stop->Path, "lib/parser.ts");

  // Named without extension: the file outside the tests wins.
  f = find("the parser file");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.What, "file");
  EXPECT_EQ(f.Stop->Path, "lib/parser.ts");
  // Preferring the file under tests turns the choice made just above around.
  prefer = {"tests/parser.ts"};
  EXPECT_EQ(stopPath(find("the parser file")), "tests/parser.ts");

  // One identifier found in the code: a definition whose name holds it.
  prefer.clear();
  f = find("backoff");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.What, "definition");
  EXPECT_EQ(f.Name, "computeBackoff");
  EXPECT_EQ(f.Stop->Path, "src/c.go");
  EXPECT_EQ(f.Stop->To, 5);

  // A line of the file being talked about.
  current = "src/retry/schedule.ts";
  f = find("line 40 of that");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.What, "lines");
  EXPECT_EQ(f.Stop->Path, "src/retry/schedule.ts");
  // Twelve lines before the line asked for: 40 - 12 = 28.
  EXPECT_EQ(f.Stop->From, 28);
  current.clear();
  // The same words without a current file have nothing to refer to.
  f = find("line 40 of that");
  EXPECT_FALSE(f.Found());
  EXPECT_EQ(f.Searched, "fixture (local clone)");
  EXPECT_EQ(f.Ref, "");

  // Nothing said but a file picked: that file, and the phrase is the file.
  f = find("", 0, "src/b.ts");
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Phrase, "src/b.ts");
}

TEST_F(FindCodeTest, DescribedWordsWidenToTheEnclosingFunction) {
  CodeFound f = find("where the delay gets its backoff and jitter");
  ASSERT_TRUE(f.Found()) << f.Phrase;
  EXPECT_EQ(f.What, "words");
  EXPECT_EQ(f.Stop->Path, "src/retry/schedule.ts");
  EXPECT_EQ(f.Stop->From, 31);
  EXPECT_EQ(f.Stop->To, 70);
  ASSERT_FALSE(f.Stop->Highlights.empty());
  EXPECT_EQ(f.Stop->Highlights[0].Line, 50);
}

TEST_F(FindCodeTest, EquallyGoodFilesAreCandidatesUnlessOneIsPreferred) {
  testing::WalkTempDir other;
  // Both files hold the same text and neither path holds a wanted word, so their scores are equal
  // in every part.
  const std::string text = "// retry with backoff and jitter\nconst x = 1;\n";
  testing::makeWalkRepo(other / "twins", {{"src/zeta.ts", text}, {"src/alpha.ts", text}, {"src/mid.ts", "x\n"}});
  CodePlace place;
  place.Dir = other / "twins";
  // Drops the commands recorded so far, so the count below covers this one search.
  rec.Clear();
  CodeFound f = r.FindCode(ctx, place, CodeQuery{"retry backoff jitter"});
  EXPECT_FALSE(f.Found());
  // The definitions of the three words' names are looked for once.
  int definitionGreps = 0;
  for (const std::string& run : rec.Runs()) definitionGreps += run.find("(func|function") != std::string::npos ? 1 : 0;
  // Three words are few enough for findCode to look for definitions first. findByWords then builds
  // the same names, sees them in tried and skips the second search.
  EXPECT_EQ(definitionGreps, 1);
  // Tied places are ordered by path, so alpha comes before zeta although it was written second.
  EXPECT_THAT(f.Candidates, ElementsAre(CodeCandidate{"alpha.ts", "src/alpha.ts", 1}, CodeCandidate{"zeta.ts", "src/zeta.ts", 1}));
  EXPECT_EQ(f.Searched, "twins (local clone)");
  // The preference adds one word to zeta's score and breaks the tie; alpha still has enough words
  // to be listed under Also.
  place.Prefer = {"src/zeta.ts"};
  f = r.FindCode(ctx, place, CodeQuery{"retry backoff jitter"});
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Stop->Path, "src/zeta.ts");
  EXPECT_THAT(f.Also, ElementsAre(CodeCandidate{"alpha.ts", "src/alpha.ts", 1}));
}

TEST_F(FindCodeTest, RevisionsAndNowhere) {
  const std::string head = base::TrimSpace(testing::walkGit(clone, {"rev-parse", "HEAD"}));
  CodePlace place;
  place.Dir = clone;
  place.Name = "fixture";
  place.Rev = head;
  CodeFound f = r.FindCode(ctx, place, CodeQuery{"open src/a.ts"});
  ASSERT_TRUE(f.Found());
  // The label shows only the first seven characters of the revision.
  EXPECT_EQ(f.Searched, "fixture (local clone, at " + head.substr(0, 7) + ")");

  rec.Clear();
  // Starts with a dash, so git would take it for an option. Neither listing nor reading files may
  // pass it on, which the loop checks on every recorded command.
  place.Rev = "-O/bin/sh";
  f = r.FindCode(ctx, place, CodeQuery{"open src/a.ts"});
  EXPECT_FALSE(f.Found());
  EXPECT_THAT(candidatePaths(f), IsEmpty());
  for (const std::string& run : rec.Runs()) EXPECT_THAT(run, Not(HasSubstr("-O/bin/sh"))) << run;

  f = r.FindCode(ctx, CodePlace{}, CodeQuery{"open src/a.ts"});
  // With neither a folder nor a repository given, FindCode returns before it reads the phrase, so
  // Phrase stays empty.
  EXPECT_EQ(f.Searched, "nowhere: no project was given");
  EXPECT_EQ(f.Phrase, "");
  EXPECT_EQ(f.Stop, nullptr);
}

TEST(FindCodeOnGithub, AFailedDefaultBranchReadsAtHead) {
  testing::WalkTempDir tmp;
  catchup::testing::ScopedSetenv tmpdir("TMPDIR", tmp.Path());
  catchup::testing::FakeGh gh;
  // The failed lookup must not end the search; the answers below are set up for HEAD, the
  // fallback.
  gh.Fail("api repos/acme/x --jq .default_branch", 1, "HTTP 502");
  gh.Answer("api repos/acme/x/git/trees/HEAD?recursive=1",
            R"({"tree":[{"path":"src/a#b.ts","type":"blob"},{"path":"src/b.ts","type":"blob"}]})");
  // The "#" must arrive as %23, or the rest of the path would be taken for a URL fragment.
  gh.Answer("api -H Accept: application/vnd.github.raw repos/acme/x/contents/src/a%23b.ts?ref=HEAD",
            "export function alpha() {}\n");
  Resolver r;
  r.Run = catchup::ExecRunner;
  CodePlace place;
  place.Repo = "acme/x";
  CodeFound f = r.FindCode(base::Context::Background(), place, CodeQuery{"open src/a#b.ts"});
  ASSERT_TRUE(f.Found());
  EXPECT_EQ(f.Searched, "acme/x on GitHub");
  EXPECT_EQ(f.Ref, "HEAD");
  // The full log in order shows that the branch is asked for once, even after failing, and that
  // the tree and the file are fetched once each.
  EXPECT_THAT(gh.Log(), ElementsAre("api repos/acme/x --jq .default_branch", "api repos/acme/x/git/trees/HEAD?recursive=1",
                                    "api -H Accept: application/vnd.github.raw repos/acme/x/contents/src/a%23b.ts?ref=HEAD"));
}

}  // namespace
}  // namespace pellora::walk
