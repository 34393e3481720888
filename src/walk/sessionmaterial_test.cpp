/*
 * Checks how a session's material is gathered, from the transcript up to the finished units, facts
 * and stats. The transcript tests write JSON lines to a temporary file and read the edits back.
 * The gathering tests build real git repositories with fixed commit dates and run the real
 * commands through a recording runner, so that both the result and the exact arguments can be
 * compared. The last test replaces git with a runner that always fails.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/process.h"
#include "codex/harness.h"
#include "claude/harness.h"
#include "harness/set.h"
#include "harnesses/harnesses.h"
#include "walk/gather.h"
#include "walk/source.h"
#include "walk/walk_testing.h"

// The process's environment, which POSIX leaves to the program to declare. commitAt copies it.
extern char** environ;

namespace pellora::walk {
namespace {

using testing::RecordingRunner;
using testing::WalkTempDir;
using testing::makeWalkRepo;
using testing::walkGit;
using testing::writeWalkFile;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A malformed date
// fails the test and goes on with the zero time.
base::Time sessionTime(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : base::Time{};
}

// Commits everything in `dir` with author and committer dated `when`.
void commitAt(const std::string& dir, const std::string& message, const std::string& when) {
  // Identity and signing are set on the command line, so the commit does not depend on the
  // machine's git settings. "-a" takes in changes to tracked files only: a new file stays
  // untracked until a test adds it, which the new-file cases rely on.
  base::RunOptions o;
  o.args = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "commit.gpgsign=false",
            "commit", "-q", "-a", "--allow-empty", "-m", message};
  o.dir = dir;
  // The whole environment is passed on with the two dates added at its end. The committer date
  // matters most, since "git log --since" selects by it.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("GIT_AUTHOR_DATE=" + when);
  env.push_back("GIT_COMMITTER_DATE=" + when);
  o.env = env;
  auto r = base::Run(o);
  // A failed ASSERT leaves only this helper, and the calling test runs on.
  ASSERT_TRUE(r && r->exit.Success()) << (r ? r->stderr_text : "did not start");
}

// Transcript lines in Claude Code's form.
std::string userLine(const std::string& text, const std::string& when, const std::string& extra = "") {
  // Dumping the text as JSON escapes quotes and newlines, so that an entry stays on one line,
  // which the line-by-line reader needs. `extra` is pasted in as raw fields and has to start with
  // a comma.
  return R"({"type":"user","uuid":"u","timestamp":")" + when + R"(")" + extra +
         R"(,"message":{"role":"user","content":)" + nlohmann::json(text).dump() + "}}\n";
}
// `input` must already be a JSON object, since it is pasted in unquoted. This lets NotebookEdit
// pass "notebook_path" where the other tools use filePath.
std::string editLine(const std::string& tool, const std::string& input, const std::string& when,
                     bool sidechain = false) {
  return R"({"type":"assistant","uuid":"a","isSidechain":)" + std::string(sidechain ? "true" : "false") +
         R"(,"timestamp":")" + when + R"(","message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":")" +
         tool + R"(","input":)" + input + "}]}}\n";
}
std::string filePath(const std::string& path) { return nlohmann::json{{"file_path", path}}.dump(); }

// The path only selects the parser by its form. The transcripts these tests read are temporary
// files elsewhere.
convo::Parser claudeParser() { return harnesses::Standard().ParserFor("/x/.claude/projects/p/s.jsonl"); }
LineTest everyLine() { return filterOf(nullptr); }
// The set the process registers, which lives as long as the process.
std::shared_ptr<const harness::Set> standardHarnesses() {
  // The deleter does nothing because the set belongs to the process. The default one would delete
  // an object this pointer does not own.
  return std::shared_ptr<const harness::Set>(&harnesses::Standard(), [](const harness::Set*) {});
}

TEST(WalkTranscriptEdits, EditsInTheProjectSinceItsStartOutsideSideChains) {
  WalkTempDir tmp;
  const std::string dir = tmp / "proj";
  const std::string transcript = tmp / "t.jsonl";
  std::string text;
  // Three user messages test the choice of request: the first starts with "<" and is passed over,
  // the second is taken and trimmed, and the third comes too late. All are older than the start
  // time used below, which does not apply to the request.
  text += userLine("<command-name>/clear</command-name>", "2026-01-01T09:00:00Z");
  text += userLine("  Fix the parser\n", "2026-01-01T09:00:01Z");
  text += userLine("And then the lexer", "2026-01-01T09:00:02Z");
  // One second before the start, so it is left out, while the edit at exactly 10:00:00 counts: the
  // start itself is included.
  text += editLine("Edit", filePath(dir + "/early.go"), "2026-01-01T09:59:59Z");
  text += editLine("Edit", filePath(dir + "/a.go"), "2026-01-01T10:00:00Z");
  text += editLine("Write", filePath("/etc/hosts"), "2026-01-01T10:00:01Z");
  text += editLine("Edit", filePath(dir + "/side.go"), "2026-01-01T10:00:02Z", true);
  // A relative path can't be expressed relative to an absolute directory, so the edit is dropped
  // and not guessed to lie in the project.
  text += editLine("Edit", filePath("relative.go"), "2026-01-01T10:00:03Z");
  text += editLine("MultiEdit", filePath(dir + "/./sub/../b.go"), "2026-01-01T10:00:04Z");
  text += editLine("NotebookEdit", R"({"notebook_path":")" + dir + R"(/n.ipynb"})", "2026-01-01T10:00:05Z");
  text += editLine("Read", filePath(dir + "/read.go"), "2026-01-01T10:00:06Z");
  // Resolves to the sibling "proj2", whose path begins with the same letters as the project's. A
  // plain prefix comparison would take it in; the relative path starts with ".." and is refused.
  text += editLine("Write", filePath(dir + "/../proj2/c.go"), "2026-01-01T10:00:07Z");
  // A line that does not parse and an empty one are skipped without ending the read.
  text += "not json\n\n";
  writeWalkFile(transcript, text);

  sessionEdits got = transcriptEdits(claudeParser(), everyLine(), transcript, sessionTime("2026-01-01T10:00:00Z"), dir);
  EXPECT_EQ(got.Request, "Fix the parser");
  EXPECT_EQ(got.Paths, (std::set<std::string>{"a.go", "b.go", "n.ipynb"}));

  // With no start every edit counts; the request is the same.
  got = transcriptEdits(claudeParser(), everyLine(), transcript, base::Time{}, dir);
  EXPECT_EQ(got.Paths, (std::set<std::string>{"a.go", "b.go", "early.go", "n.ipynb"}));

  // A transcript that can't be opened looks like one without edits.
  got = transcriptEdits(claudeParser(), everyLine(), tmp / "missing.jsonl", base::Time{}, dir);
  EXPECT_TRUE(got.Paths.empty());
  EXPECT_EQ(got.Request, "");
}

TEST(WalkTranscriptEdits, TheOwnersLineTestDecidesWhatIsParsed) {
  const claude::Harness claudeCode;
  const codex::Harness codexCLI;
  // Valid JSON with a space after the colon. Claude Code's quick test looks at the raw text and
  // refuses this spelling, though a parser would read it.
  const std::string spaced = R"({"type": "assistant"})";
  EXPECT_FALSE(filterOf(&claudeCode)(spaced));
  EXPECT_TRUE(filterOf(&claudeCode)(R"({"type":"assistant"})"));
  EXPECT_TRUE(filterOf(&codexCLI)(spaced)) << "a harness without a line test parses every line";
  EXPECT_TRUE(filterOf(nullptr)(spaced)) << "no owner parses every line";

  // A line Claude Code's test rejects is not parsed, though it would parse.
  WalkTempDir tmp;
  const std::string dir = tmp / "proj";
  const std::string transcript = tmp / "t.jsonl";
  std::string line = editLine("Edit", filePath(dir + "/a.go"), "2026-01-01T10:00:00Z");
  // The 18 characters replaced are the first "type":"assistant" with its quotes and colon, so the
  // entry differs from a normal one only by the added space.
  line.replace(line.find("\"type\":\"assistant\""), 18, "\"type\": \"assistant\"");
  writeWalkFile(transcript, line);
  EXPECT_EQ(transcriptEdits(claudeParser(), everyLine(), transcript, base::Time{}, dir).Paths,
            (std::set<std::string>{"a.go"}));
  // The check above shows that the parser alone accepts this line. With the filter the gatherer
  // picks, the same transcript gives no paths.
  Gatherer g;
  g.Harnesses = standardHarnesses();
  EXPECT_TRUE(transcriptEdits(g.parserFor(transcript), g.lineFilterFor(transcript), transcript, base::Time{}, dir)
                  .Paths.empty());
}

// A repository whose first commit is dated 2020, the session's two commits
// 2022, with the session's transcript beside it.
struct SessionRepo {
  // Must be declared before the two paths, which are built from it: members are initialised in the
  // order of their declaration.
  WalkTempDir tmp;
  std::string dir = tmp / "proj";
  std::string transcript = tmp / "session.jsonl";

  // Commits three small files in 2020 and writes a transcript with one request and one Edit per
  // given path. The paths need not exist, so a test can name files that it creates later or never.
  explicit SessionRepo(const std::vector<std::string>& edited) {
    std::filesystem::create_directories(dir);
    walkGit(dir, {"init", "-q"});
    writeWalkFile(dir + "/a.go", "package a\n\nfunc A() int {\n\treturn 1\n}\n");
    writeWalkFile(dir + "/b.go", "package a\n\nfunc B() int {\n\treturn 2\n}\n");
    writeWalkFile(dir + "/other.go", "package a\n\nfunc O() int {\n\treturn 3\n}\n");
    walkGit(dir, {"add", "-A"});
    commitAt(dir, "start", "2020-05-01T10:00:00Z");
    std::string text = userLine("Make A return more", "2022-01-01T09:00:00Z");
    for (const std::string& path : edited) text += editLine("Edit", filePath(dir + "/" + path), "2022-01-01T10:00:00Z");
    writeWalkFile(transcript, text);
  }
  // The start lies in 2021, between the first commit and everything dated 2022, so the same value
  // separates old from new for both git log and the transcript.
  Subject subject() const {
    return Subject{.Kind = "session", .Dir = dir, .Path = transcript, .Since = sessionTime("2021-01-01T00:00:00Z"),
                   .Name = "what the parser work changed"};
  }
};

// Joins path and status into one string, so that a single comparison covers which units there are,
// their order and their kind.
std::vector<std::string> sessionUnitPaths(const Material& m) {
  std::vector<std::string> out;
  for (const auto& u : m.Units) out.push_back(u->Path + " " + u->Status);
  return out;
}

TEST(WalkGatherSession, CommitsEditsAndNewFilesSinceTheSessionBegan) {
  // Each path has a different fate: a.go is in the diff, b.go is unchanged in the end, new.go is
  // untracked, big.go is too large to read, "--others" looks like an option, and gone.go never
  // exists.
  SessionRepo repo({"a.go", "b.go", "new.go", "big.go", "--others", "gone.go"});
  // The value goes from 1 to 10 and 100 in two commits and to 1000 on disk. Measured from before
  // the first commit this is one replaced line. A base of HEAD would show only the last step.
  writeWalkFile(repo.dir + "/a.go", "package a\n\nfunc A() int {\n\treturn 10\n}\n");
  commitAt(repo.dir, "one", "2022-01-01T10:05:00Z");
  writeWalkFile(repo.dir + "/a.go", "package a\n\nfunc A() int {\n\treturn 100\n}\n");
  commitAt(repo.dir, "two", "2022-01-01T10:06:00Z");
  writeWalkFile(repo.dir + "/a.go", "package a\n\nfunc A() int {\n\treturn 1000\n}\n\nfunc Z() {}\n");
  // Edited, then put back as committed.
  writeWalkFile(repo.dir + "/b.go", "package a\n");
  writeWalkFile(repo.dir + "/b.go", "package a\n\nfunc B() int {\n\treturn 2\n}\n");
  // Changed, but not by the session.
  writeWalkFile(repo.dir + "/other.go", "package a\n");
  writeWalkFile(repo.dir + "/new.go", "package a\n\nfunc N() {}\n\n");
  writeWalkFile(repo.dir + "/--others", "package a\nfunc X() {}\n");
  // Too large for newFileLines to return, so this file gives no unit and, as the check on Missing
  // shows, no note either.
  writeWalkFile(repo.dir + "/big.go", std::string(409601, 'x'));
  // Untracked like new.go but absent from the transcript, so it must not appear.
  writeWalkFile(repo.dir + "/untouched.go", "package a\n");

  RecordingRunner runs;
  Gatherer g;
  g.Run = runs.Runner();
  g.Harnesses = standardHarnesses();
  const Subject s = repo.subject();
  Material m = g.Gather(base::Context::Background(), s, Budget{}, nullptr);

  EXPECT_TRUE(m.Missing.empty()) << m.Missing[0];
  EXPECT_EQ(m.Title, "What the parser work changed");
  // Units from the diff come first, then new files in the order of the path set, where "-" sorts
  // before "n".
  ASSERT_EQ(sessionUnitPaths(m), (std::vector<std::string>{"a.go modified", "--others new file", "new.go new file"}));
  ASSERT_EQ(m.Facts.size(), 3u);
  EXPECT_EQ(m.Facts[0].ID, "session");
  EXPECT_EQ(m.Facts[0].Text, "The session was asked: Make A return more");
  const std::string two = base::TrimSpace(walkGit(repo.dir, {"rev-parse", "HEAD"}));
  EXPECT_EQ(m.Facts[1].ID, "c:" + two.substr(0, 7));
  EXPECT_EQ(m.Facts[1].Text, "Commit " + two.substr(0, 7) + ", " + sessionTime("2022-01-01T10:06:00Z").Local().Format("Jan 2 15:04") +
                                 ": two");
  EXPECT_TRUE(m.Facts[2].Text.ends_with(": one"));
  // From before the first of the session's commits: both of them and the
  // edit on disk, with 3 rows of new.go (its trailing blank lines cut).
  EXPECT_EQ(m.Units[0]->Add, 3);
  // Only the return line was removed. The three added rows are its replacement, a blank line and
  // func Z.
  EXPECT_EQ(m.Units[0]->Del, 1);
  EXPECT_EQ(m.Units[2]->Add, 3);
  EXPECT_EQ(m.Lines, 4) << "new files do not count";
  // The 8 added lines are 3 of a.go, 2 of "--others" and 3 of new.go. The 4 checked above are
  // a.go's 3 added and 1 removed.
  EXPECT_EQ(m.Stats, "Since " + s.Since.Local().Format("Jan 2 15:04") + " \u00b7 2 commits \u00b7 3 files \u00b7 +8 \u22121");
  ASSERT_NE(m.Source, nullptr);
  EXPECT_EQ(m.Source->Dir, repo.dir);
  EXPECT_EQ(m.Source->Rev, "");

  // The base is the state before the older of the two commits.
  const std::string one = base::TrimSpace(walkGit(repo.dir, {"rev-parse", "HEAD~1"}));
  const auto argv = runs.Argv();
  EXPECT_NE(std::find(argv.begin(), argv.end(),
                      std::vector<std::string>{"git", "log", "--since=2021-01-01T00:00:00Z", "--format=%H%x09%cI%x09%s"}),
            argv.end());
  // The paths follow "--" in sorted order, so "--others" is read as a path. The base is the full
  // commit id with "^", not the short form used in the facts.
  EXPECT_NE(std::find(argv.begin(), argv.end(),
                      std::vector<std::string>{"git", "diff", "-U6", "--no-color", "--no-ext-diff", "-M", one + "^", "--",
                                               "--others", "a.go", "b.go", "big.go", "gone.go", "new.go"}),
            argv.end())
      << base::Join(runs.Runs(), "\n");
  // Six paths were edited and a.go is already shown by the diff, which leaves five to ask about.
  EXPECT_EQ(runs.Count("git ls-files --error-unmatch -- "), 5) << "every edited path not in the diff, after \"--\"";
}

// The session's material read with the process's harnesses, every command recorded.
Material gatherRecorded(const SessionRepo& repo, RecordingRunner& runs) {
  Gatherer g;
  g.Run = runs.Runner();
  g.Harnesses = standardHarnesses();
  return g.Gather(base::Context::Background(), repo.subject(), Budget{}, nullptr);
}

TEST(WalkGatherSession, BaseAndCommitsAtTheEdges) {
  {
    // No commit since: the uncommitted changes of the edited files against HEAD.
    SessionRepo repo({"a.go"});
    // Both files differ from HEAD, but the session edited only a.go, and the path list keeps b.go
    // out of the diff.
    writeWalkFile(repo.dir + "/a.go", "package a\n");
    writeWalkFile(repo.dir + "/b.go", "package b\n");
    RecordingRunner runs;
    Material m = gatherRecorded(repo, runs);
    EXPECT_EQ(sessionUnitPaths(m), (std::vector<std::string>{"a.go modified"}));
    EXPECT_TRUE(m.Stats.find(" \u00b7 0 commits \u00b7 1 file \u00b7 ") != std::string::npos) << m.Stats;
    EXPECT_EQ(runs.Count("git diff -U6 --no-color --no-ext-diff -M HEAD -- a.go"), 1);
    // With an empty log there is no oldest commit, so no parent is looked up.
    EXPECT_EQ(runs.Count("git rev-parse"), 0);
  }
  {
    // The session's first commit is the repository's first: its parent does
    // not exist, so the base is HEAD; with no edits in the transcript the
    // whole working tree shows. Twenty commits give fifteen facts.
    SessionRepo repo({});
    // Drops the repository with its commit from 2020, so that c1 becomes the root. The three files
    // stay on disk and go in with c1; the later commits are empty.
    std::filesystem::remove_all(repo.dir + "/.git");
    walkGit(repo.dir, {"init", "-q"});
    for (int i = 1; i <= 20; ++i) {
      walkGit(repo.dir, {"add", "-A"});
      commitAt(repo.dir, "c" + std::to_string(i), base::Sprintf("2022-01-01T10:%02d:00Z", i));
    }
    writeWalkFile(repo.dir + "/b.go", "package b\n");
    RecordingRunner runs;
    Material m = gatherRecorded(repo, runs);
    // The request and fifteen commits. Counted from the newest, these are c20 down to c6, and the
    // stats give the same 15.
    EXPECT_EQ(m.Facts.size(), 16u);
    EXPECT_TRUE(m.Facts[1].Text.ends_with(": c20"));
    EXPECT_TRUE(m.Facts[15].Text.ends_with(": c6"));
    EXPECT_TRUE(m.Stats.find(" \u00b7 15 commits \u00b7 1 file \u00b7 ") != std::string::npos) << m.Stats;
    // Asked once, for the parent of c1. It fails, which is why the diff runs against HEAD. A base
    // taken from c6, the last commit among the facts, would have had a parent.
    EXPECT_EQ(runs.Count("git rev-parse --verify --quiet"), 1);
    EXPECT_EQ(runs.Count("git diff -U6 --no-color --no-ext-diff -M HEAD"), 1);
    EXPECT_EQ(sessionUnitPaths(m), (std::vector<std::string>{"b.go modified"}));
  }
}

TEST(WalkGatherSession, FailingCommandsLeaveWhatCanBeRead) {
  WalkTempDir tmp;
  const std::string dir = tmp / "proj";
  writeWalkFile(dir + "/new.go", "package a\n");
  const std::string transcript = tmp / "t.jsonl";
  writeWalkFile(transcript, editLine("Write", filePath(dir + "/new.go"), "2026-01-01T10:00:00Z"));
  Gatherer g;
  // Every git call fails alike. Only the diff's failure is reported as missing; a failed log just
  // gives no commit facts, and a failed ls-files makes the path count as untracked, so new.go is
  // still read from disk.
  g.Run = [](const base::Context&, const std::string&, const std::string&, const std::vector<std::string>&) {
    return catchup::Output{"", base::Error("not a repository")};
  };
  // Supplies the parser directly in place of a harness set. With no set there is no line filter
  // either, so every transcript line is parsed.
  g.ParserFor = [](const std::string&) { return claudeParser(); };
  // Since is left at zero, which lets the edit count whatever its time.
  Material m = g.Gather(base::Context::Background(),
                        Subject{.Kind = "session", .Dir = dir, .Path = transcript, .Name = "what it changed"}, Budget{},
                        nullptr);
  EXPECT_EQ(m.Missing, (std::vector<std::string>{"the changes"}));
  EXPECT_EQ(sessionUnitPaths(m), (std::vector<std::string>{"new.go new file"}));
  EXPECT_EQ(m.Title, "What it changed");
  // The transcript holds no user message, so there is no request to report.
  EXPECT_TRUE(m.Facts.empty());
}

}  // namespace
}  // namespace pellora::walk
