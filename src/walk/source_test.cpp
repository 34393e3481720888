/*
 * Runs Source and its helpers mostly against temporary directories and small git repositories,
 * checking both the results and the commands issued to get them. Recorded runs show what the
 * results alone cannot: that a cached failure is not retried, that many names cost one search, and
 * that a refused revision starts no process. One test swaps in a canned runner to reach a hit
 * whose file does not exist, and the rg tests put a logging script ahead of the real program.
 */
#include "walk/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/path.h"
#include "catchup/fakegh_testing.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::makeWalkRepo;
using testing::RecordingRunner;
using testing::WalkTempDir;
using testing::walkGit;
using testing::writeWalkFile;

const base::Context kSourceCtx = base::Context::Background();

TEST(SourceLines, FromDiskCachedFailuresIncluded) {
  WalkTempDir tmp;
  writeWalkFile(tmp / "empty.txt", "");
  writeWalkFile(tmp / "tail.txt", "a\r\nb\n\n\n");
  // The two sizes straddle the limit: exactly kMaxSourceFile bytes give no lines, one byte less
  // gives a single long line.
  writeWalkFile(tmp / "big.txt", std::string(kMaxSourceFile, 'x'));
  writeWalkFile(tmp / "almost.txt", std::string(kMaxSourceFile - 1, 'x'));
  Source src{catchup::ExecRunner, tmp.Path(), ""};
  // An empty file yields one empty line, which sets it apart from a file that could not be read
  // and yields none.
  EXPECT_THAT(src.Lines(kSourceCtx, "empty.txt"), ElementsAre(""));
  // Only newlines are stripped from the end, so the carriage return stays on the first line.
  EXPECT_THAT(src.Lines(kSourceCtx, "tail.txt"), ElementsAre("a\r", "b"));
  EXPECT_THAT(src.Lines(kSourceCtx, "big.txt"), IsEmpty());
  EXPECT_EQ(src.Lines(kSourceCtx, "almost.txt").size(), 1u);
  // The lookup has to come before the file is written; it is this miss that the cache must
  // remember.
  EXPECT_THAT(src.Lines(kSourceCtx, "later.txt"), IsEmpty());
  writeWalkFile(tmp / "later.txt", "now here\n");
  EXPECT_THAT(src.Lines(kSourceCtx, "later.txt"), IsEmpty());  // the failure stays cached
  writeWalkFile(tmp / "tail.txt", "changed\n");
  EXPECT_THAT(src.Lines(kSourceCtx, "tail.txt"), ElementsAre("a\r", "b"));  // read once
}

TEST(SourceLines, AtARevisionThroughGitShow) {
  WalkTempDir tmp;
  makeWalkRepo(tmp.Path(), {{"a.go", "package a\nfunc A() {}\n"},
                            {"big.txt", std::string(kMaxSourceFile, 'x')},
                            {"almost.txt", std::string(kMaxSourceFile - 1, 'y')}});
  // Disk and commit now differ, so the lines expected below can only have come from HEAD.
  writeWalkFile(tmp / "a.go", "package a\n// edited on disk\n");
  RecordingRunner rec;
  Source src{rec.Runner(), tmp.Path(), "HEAD"};
  EXPECT_THAT(src.Lines(kSourceCtx, "a.go"), ElementsAre("package a", "func A() {}"));
  EXPECT_THAT(src.Lines(kSourceCtx, "big.txt"), IsEmpty());
  EXPECT_EQ(src.Lines(kSourceCtx, "almost.txt").size(), 1u);
  EXPECT_THAT(src.Lines(kSourceCtx, "gone.go"), IsEmpty());
  EXPECT_THAT(src.Lines(kSourceCtx, "gone.go"), IsEmpty());
  // Five lookups, four runs: the second request for gone.go is answered from the cached failure.
  // The oversized file still costs a run, as its size is known only from the output.
  EXPECT_THAT(rec.Runs(), ElementsAre("git show HEAD:a.go", "git show HEAD:big.txt", "git show HEAD:almost.txt",
                                      "git show HEAD:gone.go"));
}

TEST(SourceSafety, ARevisionThatLooksLikeAnOptionReachesNoCommand) {
  WalkTempDir tmp;
  makeWalkRepo(tmp.Path(), {{"a.go", "func A() {}\n"}});
  const std::string marker = tmp / "ran";
  RecordingRunner rec;
  // The -O option of git grep names a program to open the matches with, so if this word were
  // passed on as an option, touch could create the marker file.
  Source src{rec.Runner(), tmp.Path(), "-O/bin/touch " + marker};
  EXPECT_THAT(src.Lines(kSourceCtx, "a.go"), IsEmpty());
  EXPECT_THAT(src.grep(kSourceCtx, "A", false, 10), IsEmpty());
  EXPECT_THAT(src.Definitions(kSourceCtx, {"A"}, {}), IsEmpty());
  // Stronger than the empty results above, which a command that ran and failed would give as well.
  EXPECT_THAT(rec.Runs(), IsEmpty());
  EXPECT_FALSE(base::Exists(marker));
}

TEST(SourceGrep, GitGrepArgumentsAndHitForms) {
  WalkTempDir tmp;
  makeWalkRepo(tmp.Path(), {{"src/a.go", "x := map[string]int{\"k:v\": 1}\nnothing\n"}, {"b.txt", "X := 2\n"}});
  RecordingRunner rec;
  Source disk{rec.Runner(), tmp.Path(), ""};
  // Ignoring case lets "x :=" find "X := 2" too. The second hit has colons in its own text, which
  // must survive the split into path, number and text.
  EXPECT_THAT(disk.grep(kSourceCtx, "x :=", true, 10),
              ElementsAre(hit{"b.txt", 1, "X := 2"}, hit{"src/a.go", 1, "x := map[string]int{\"k:v\": 1}"}));
  // Both lines still match; the limit of one cuts the list after the first in path order.
  EXPECT_THAT(disk.grep(kSourceCtx, "x :=", true, 1), ElementsAre(hit{"b.txt", 1, "X := 2"}));
  Source atHead{rec.Runner(), tmp.Path(), "HEAD"};
  EXPECT_THAT(atHead.grep(kSourceCtx, "nothing", false, 10), ElementsAre(hit{"src/a.go", 2, "nothing"}));
  EXPECT_THAT(rec.Argv()[0], ElementsAre("git", "grep", "-n", "-I", "-E", "--no-color", "-i", "-e", "x :="));
  // Index 2, since the search limited to one hit was run 1. The revision comes after the pattern,
  // and -i is gone because case counts here.
  EXPECT_THAT(rec.Argv()[2], ElementsAre("git", "grep", "-n", "-I", "-E", "--no-color", "-e", "nothing", "HEAD"));
  // No match in a repository: git fails without output and rg never runs.
  rec.Clear();
  EXPECT_THAT(disk.grep(kSourceCtx, "absent text", false, 10), IsEmpty());
  EXPECT_THAT(rec.Runs(), ElementsAre("git grep -n -I -E --no-color -e absent text"));
}

// An `rg` first on $PATH that logs its arguments and runs the real one.
class RgWrapper {
 public:
  explicit RgWrapper(const WalkTempDir& tmp) : log_(tmp / "rg.log") {
    // The real rg is looked up before PATH changes; afterwards the lookup would find the script,
    // which would then exec itself without end. When there is no rg, real_ stays empty and PATH is
    // left alone.
    auto real = base::LookPath("rg");
    if (!real) return;
    real_ = *real;
    // "$*" joins the arguments into one log line for each run, while "$@" hands them on with their
    // boundaries intact.
    writeWalkFile(tmp / "bin/rg", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_ + "'\nexec '" + real_ + "' \"$@\"\n");
    ::chmod((tmp / "bin/rg").c_str(), 0755);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", tmp / "bin" + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }
  bool Ready() const { return !real_.empty(); }
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    // Before the first run there is no log file; the stream then fails to open and the result is
    // empty.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string log_, real_;
  std::optional<catchup::testing::ScopedSetenv> path_;
};

TEST(SourceGrep, OutsideARepositoryRipgrepSearchesTheTree) {
  WalkTempDir tmp;
  RgWrapper rg(tmp);
  if (!rg.Ready()) GTEST_SKIP() << "rg (Debian's ripgrep) is not installed; scripts/install-deps.sh installs it";
  // A subdirectory of its own keeps the wrapper script and its log out of the tree being searched.
  const std::string dir = tmp / "plain";
  writeWalkFile(dir + "/lib/util.js", "function helper() {\n  return 1\n}\n");
  Source src{catchup::ExecRunner, dir, ""};
  EXPECT_THAT(src.grep(kSourceCtx, "HELPER", true, 10), ElementsAre(hit{"lib/util.js", 1, "function helper() {"}));
  EXPECT_THAT(rg.Log(), ElementsAre("-n --no-heading --color never -e HELPER -i ."));
  // In a repository with no match, rg never runs.
  makeWalkRepo(tmp / "repo", {{"a.txt", "x\n"}});
  Source repo{catchup::ExecRunner, tmp / "repo", ""};
  EXPECT_THAT(repo.grep(kSourceCtx, "HELPER", true, 10), IsEmpty());
  // The one entry is from the first search, so the count would be 2 had the repository search
  // fallen through to rg.
  EXPECT_EQ(rg.Log().size(), 1u);
}

TEST(SourceDefinitions, TwoRecordsANamePreferredFirstVendoredNever) {
  WalkTempDir tmp;
  // The paths under 0/ sort before a/, so they would take both places for parseConfig if vendored
  // hits were not skipped. c/three.go is a true definition that loses only by coming third.
  makeWalkRepo(tmp.Path(), {
                               {"a/one.go", "package a\n\nfunc parseConfig(x int) error {\n  return nil\n}\n"},
                               {"b/two.go", "package b\nfunc parseConfig() {\n}\n"},
                               {"c/three.go", "package c\nfunc parseConfig() {}\n"},
                               {"0/vendor/x/v.go", "func parseConfig() {}\n"},
                               {"0/build/out.js", "function parseConfig() {}\n"},
                               {"0/gen/generated_api.go", "func parseConfig() {}\n"},
                               {"d/use.go", "  parseConfig(1)\n"},
                               {"e/load.py", "def load(a):\n    return a\n\nx = 1\n"},
                               {"f/other.go", "func (c *C) load() {\n}\n"},
                           });
  RecordingRunner rec;
  Source src{rec.Runner(), tmp.Path(), ""};
  auto defs = src.Definitions(kSourceCtx, {"parseConfig", "load", "absent"}, {});
  EXPECT_THAT(defs["parseConfig"],
              ElementsAre(Def{"parseConfig", "a/one.go", 3, 5}, Def{"parseConfig", "b/two.go", 2, 3}));
  // The Python block ends at its last indented line, leaving out the blank line and `x = 1`. The
  // Go method is found although a receiver stands between the keyword and the name.
  EXPECT_THAT(defs["load"], ElementsAre(Def{"load", "e/load.py", 1, 2}, Def{"load", "f/other.go", 1, 2}));
  EXPECT_FALSE(defs.contains("absent"));
  EXPECT_EQ(rec.Count("git grep"), 1);  // one search for every name

  Source pref{catchup::ExecRunner, tmp.Path(), ""};
  // Preferring c/three.go moves it to the front, and b/two.go drops out because the limit of two
  // still holds.
  auto preferred = pref.Definitions(kSourceCtx, {"parseConfig"}, {"c/three.go"});
  EXPECT_THAT(preferred["parseConfig"],
              ElementsAre(Def{"parseConfig", "c/three.go", 2, 2}, Def{"parseConfig", "a/one.go", 3, 5}));
  EXPECT_THAT(pref.Definitions(kSourceCtx, {}, {}), IsEmpty());
}

TEST(SourceDefinitions, NamesAreEscapedAndUnreadableFilesKeepTheirLine) {
  // A search that names a file the source cannot read: End stays Line.
  catchup::Runner fake = [](const base::Context&, const std::string&, const std::string& program,
                            const std::vector<std::string>& args) -> catchup::Output {
    if (program == "git" && args[0] == "grep") {
      // With no revision the pattern is the last argument. The escaped names must appear as one
      // group, in the order they were given.
      EXPECT_NE(args.back().find("(a\\.b|c\\$d|e\\(\\)|handler)"), std::string::npos) << args.back();
      return {"nowhere/x.js:7:function handler() {\n", std::nullopt};
    }
    return {"", base::Error("exit status 1")};
  };
  // An empty revision sends Lines to the disk rather than to the fake runner, and the missing
  // directory makes that read fail.
  Source src{fake, "/nonexistent-walk-dir", ""};
  auto defs = src.Definitions(kSourceCtx, {"a.b", "c$d", "e()", "handler"}, {});
  EXPECT_THAT(defs["handler"], ElementsAre(Def{"handler", "nowhere/x.js", 7, 7}));
}

TEST(SourcePredicates, RepoAndVendoredPaths) {
  WalkTempDir tmp;
  EXPECT_FALSE(isRepo(tmp.Path()));
  writeWalkFile(tmp / ".git", "gitdir: elsewhere\n");  // a worktree's .git file counts
  EXPECT_TRUE(isRepo(tmp.Path()));
  // Mixed case checks that the path is lowered before matching, and "app.min.js" that a file name
  // alone is enough.
  for (std::string_view p : {"node_modules/x.js", "a/Vendor/b.go", "web/dist/app.js", "x/build/y.c", "app.min.js",
                             "api_Generated.go", "third_party/z.c"}) {
    EXPECT_TRUE(isVendored(p)) << p;
  }
  // "builder.go" contains "build" but not "build/", so the slash in the list is what keeps it out.
  EXPECT_FALSE(isVendored("src/builder.go"));
  EXPECT_TRUE(safeRevision("HEAD~1"));
  EXPECT_FALSE(safeRevision("--output=/tmp/x"));
}

}  // namespace
}  // namespace pellora::walk
