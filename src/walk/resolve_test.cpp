/*
 * Checks how requests become subjects, using real git repositories in a temporary folder and a
 * fake gh with canned answers. Most tests go through the fixture's resolve helper and compare the
 * resulting Subject or the spoken error; others call single lookups and count the commands that
 * the recording runner saw. The later suites build a bare Resolver with just the fields they need.
 * Answers for gh must be set before the request that asks for them, and the recorder is cleared
 * wherever a test counts commands.
 */
#include "walk/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <sstream>

#include "catchup/fakegh_testing.h"
#include "walk/source.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::makeWalkRepo;
using testing::RecordingRunner;
using testing::WalkTempDir;
using testing::walkGit;
using testing::writeWalkFile;

const base::Context kResolveCtx = base::Context::Background();

// An unexpected success shows up as "<subject>" in the failed comparison, where reading the error
// of a good result would not be possible.
std::string errorOf(const base::Result<Subject>& r) { return r ? std::string("<subject>") : r.error().Message(); }

// A file that cannot be opened reads as empty, so the comparison fails instead of the helper.
std::string readWalkFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A clone of acme/widgets with a few files, a fake gh, and a resolver.
class ResolveTest : public ::testing::Test {
 protected:
  // Builds two clones with different origins, so tests can ask about acme/widgets both from its
  // own folder and from a foreign one.
  void SetUp() override {
    clone = tmp / "widgets";
    makeWalkRepo(clone, {{"src/config.go", "package src\n\nfunc parseConfig(path string) error {\n  return nil\n}\n"},
                         {"src/billing/charge.go", "package billing\n"},
                         {"README.md", "widgets\n"}});
    walkGit(clone, {"remote", "add", "origin", "git@github.com:acme/widgets.git"});
    other = tmp / "other";
    makeWalkRepo(other, {{"a.txt", "a\n"}});
    walkGit(other, {"remote", "add", "origin", "https://github.com/bolt/other.git"});
    // Only number 12 is answered from the start; tests that need other numbers add their own
    // replies.
    gh.Answer("pr view 12", R"({"headRefOid":"abc123","updatedAt":"2026-03-01T10:00:00Z","title":"Fix"})");
    // Points the temporary folder at a known place, so a test can tell where gh ran when the
    // request had no usable folder.
    tmpdir.emplace("TMPDIR", tmp / "ghtmp");
    std::filesystem::create_directories(tmp / "ghtmp");
    r.Run = rec.Runner();
    r.Logf = base::LogFunc([this](std::string_view line) {
      // Tests that read `logged` take the same lock.
      std::lock_guard lock(logMu);
      logged.emplace_back(line);
    });
  }
  base::Result<Subject> resolve(const std::string& text, const std::string& project, const std::string& dir) {
    return r.Resolve(kResolveCtx, Request{text, project, dir, {}});
  }

  // Declared first and so destroyed last, after the members that may still use paths inside it.
  WalkTempDir tmp;
  std::string clone, other;
  catchup::testing::FakeGh gh;
  std::optional<catchup::testing::ScopedSetenv> tmpdir;
  RecordingRunner rec;
  Resolver r;
  std::mutex logMu;
  std::vector<std::string> logged;
};

// The same text is asked from the matching clone, from a foreign clone, and once gh fails.
TEST_F(ResolveTest, PullRequestByOwnerNameAndNumber) {
  auto s = resolve("walk me through acme/widgets#12", "widgets", clone);
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(s->Kind, Kind("pr"));
  EXPECT_EQ(s->Number, 12);
  EXPECT_EQ(s->Dir, clone);
  EXPECT_EQ(s->Repo, "acme/widgets");
  EXPECT_EQ(s->Name, "pull request 12");
  EXPECT_EQ(s->Fingerprint, "abc123@2026-03-01T10:00:00Z");
  // The folder's origin is already the named repository, so one gh command is enough.
  EXPECT_THAT(gh.Log(), ElementsAre("pr view 12 --json headRefOid,updatedAt,title -R acme/widgets"));
  EXPECT_EQ(base::TrimSpace(readWalkFile(gh.Dir() + "/runs/1.pwd")), clone);

  // Asked from the clone of bolt/other: the folder is dropped, the project becomes "widgets", and
  // gh runs in the redirected temporary folder.
  s = resolve("walk me through acme/widgets#12", "other", other);
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(s->Dir, "");
  EXPECT_EQ(s->Project, "widgets");
  EXPECT_EQ(s->Repo, "acme/widgets");
  EXPECT_EQ(base::TrimSpace(readWalkFile(gh.Dir() + "/runs/2.pwd")), tmp / "ghtmp");

  // The repository was not looked up in an index, so the message has the plain name without a
  // "heard as".
  gh.Fail("pr view 12", 1, "GraphQL: Could not resolve to a PullRequest");
  EXPECT_EQ(errorOf(resolve("walk me through acme/widgets#12", "widgets", clone)),
            "I could not find pull request 12 on acme/widgets");
  // A dot in the owner part: not an owner/name.
  EXPECT_EQ(errorOf(resolve("look at docs.v2/notes 3", "", "")), "I could not tell which project that is in");
}

TEST_F(ResolveTest, PullRequestsByNumberAndByDescription) {
  // A folder whose origin is not on GitHub: gh is asked there, without -R.
  const std::string plain = tmp / "plain";
  makeWalkRepo(plain, {});
  walkGit(plain, {"remote", "add", "origin", "https://gitlab.com/acme/plain.git"});
  // Replaces the JSON answer from SetUp with text that does not parse; the request still succeeds,
  // with an empty commit and a zero time.
  gh.Answer("pr view 12", "not json");
  auto s = resolve("PR 12", "plain", plain);
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(s->Repo, "");
  EXPECT_EQ(s->Fingerprint, "@0001-01-01T00:00:00Z");  // a reply that does not decode
  EXPECT_THAT(gh.Log(), ElementsAre("pr view 12 --json headRefOid,updatedAt,title"));
  EXPECT_EQ(base::TrimSpace(readWalkFile(gh.Dir() + "/runs/1.pwd")), plain);
  gh.Fail("pr view 5", 1, "no pull requests found");
  // No repository is known for this folder, so the message ends after the number.
  EXPECT_EQ(errorOf(resolve("pr 5", "plain", plain)), "I could not find pull request 5");
  EXPECT_EQ(errorOf(resolve("review 5 please, pr 5", "widgets", clone)),
            "I could not find pull request 5 on acme/widgets");

  // Described in words: the best title wins, an open one gets a point more.
  gh.Answer("pr list", R"([{"number":3,"title":"Login retries","state":"CLOSED"},)"
                       R"({"number":4,"title":"Fix login","state":"OPEN"}])");
  // The words "login" and "retries" give number 3 four points. Number 4 has one word and is open,
  // which makes 2 + 1 = 3, so only number 3 needs a view reply.
  gh.Answer("pr view 3", R"({"headRefOid":"h3","updatedAt":"2026-03-01T10:00:00Z","title":"Login retries"})");
  s = resolve("walk me through the PR about login retries", "widgets", clone);
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(s->Number, 3);
  // The words reach gh as one search argument; the log shows it joined with the others by spaces.
  EXPECT_THAT(gh.Log(), Contains("pr list --state all --limit 8 --search login retries --json number,title,state "
                                 "-R acme/widgets"));
}

TEST_F(ResolveTest, ARepositoryFromTheIndexTakesAPlainNumber) {
  // The pull-request replies are set on this second fake as well, because the resolver's gh calls
  // reach it while it is alive.
  catchup::testing::FakeGh listing;
  listing.Answer("repo list", R"([{"nameWithOwner":"acme/widgets"},{"nameWithOwner":"acme/gadgets"}])");
  listing.Answer("api user/orgs", "[]");
  listing.Answer("pr view 42", R"({"headRefOid":"h42","updatedAt":"2026-03-01T10:00:00Z","title":"x"})");
  listing.Fail("pr view 43", 1, "not found");
  RepoIndex index;
  index.Run = catchup::ExecRunner;
  // The resolver holds a plain pointer, so `index` has to live until the last request of the test.
  r.Repos = &index;
  // There is no pull-request word here; the number counts because the repository came from the
  // index and there is no folder.
  auto s = resolve("number 42 in widgets", "", "");
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(s->Kind, Kind("pr"));
  EXPECT_EQ(s->Number, 42);
  EXPECT_EQ(s->Repo, "acme/widgets");
  EXPECT_EQ(s->Project, "widgets");
  EXPECT_EQ(errorOf(resolve("number 43 in widgets", "", "")),
            "I could not find pull request 43 on acme/widgets (heard as widgets)");
  // The index corrects "acmee" to "acme", and the message tells both what was tried and what was
  // heard.
  EXPECT_EQ(errorOf(resolve("walk me through acmee/gadgets#43", "", "")),
            "I could not find pull request 43 on acme/gadgets (heard as acmee/gadgets)");
  // Said in full but not indexed: used as said, the near names told.
  EXPECT_EQ(errorOf(resolve("walk me through acme/gadgetz#43", "", "")),
            "I could not find pull request 43 on acme/gadgetz. Close matches: acme/gadgets, acme/widgets");
  std::lock_guard lock(logMu);
  EXPECT_THAT(logged, Contains("walk: \"acmee/gadgets\" heard as acme/gadgets"));
  // Only the start is compared, since the rest is the error of the gh command.
  EXPECT_THAT(logged, Contains(::testing::StartsWith(
                          "walk: pull request 43 on acme/widgets (heard as widgets): gh pr view 43 --json")));
}

TEST_F(ResolveTest, RefusalsWhenNothingIsKnown) {
  // With neither a folder nor an index there is nothing to search, so the general refusal is
  // given.
  EXPECT_EQ(errorOf(resolve("how does login work", "", "")), "I could not tell which project that is in");
  // The index knows acme/widgets, but there is no folder to read.
  catchup::testing::FakeGh listing;
  listing.Answer("repo list", R"([{"nameWithOwner":"acme/widgets"}])");
  listing.Answer("api user/orgs", "[]");
  RepoIndex index;
  index.Run = catchup::ExecRunner;
  r.Repos = &index;
  // The repository is found, but a question about its code needs local files; the message
  // therefore differs from the one above.
  EXPECT_EQ(errorOf(resolve("how does login work", "widgets", "")), "there is no copy of acme/widgets here to read");
  std::lock_guard lock(logMu);
  EXPECT_THAT(logged, Contains("walk: \"widgets\" is acme/widgets"));
}

TEST_F(ResolveTest, BranchesLocalThenOnTheRemote) {
  // Writes the remote-tracking ref directly, so no fetch from a real remote is needed.
  walkGit(clone, {"update-ref", "refs/remotes/origin/feature/login", "HEAD"});
  auto s = resolve("walk me through the feature/login branch", "widgets", clone);
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(s->Kind, Kind("branch"));
  // The ref keeps "origin/" so that git can resolve it, while the name below keeps the words as
  // they were said.
  EXPECT_EQ(s->Branch, "origin/feature/login");
  EXPECT_EQ(s->Name, "the branch feature/login");
  const std::string head = base::TrimSpace(walkGit(clone, {"rev-parse", "HEAD"}));
  EXPECT_EQ(s->Fingerprint, head);
  // Now both refs exist, and the local one must win.
  walkGit(clone, {"branch", "feature/login"});
  s = resolve("walk me through the feature/login branch", "widgets", clone);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Branch, "feature/login");
  // A word shaped like a branch that names none costs two git commands.
  rec.Clear();
  // One candidate is tried as a local and as a remote ref, which makes the two commands counted
  // below.
  EXPECT_FALSE(r.namedBranch(kResolveCtx, *s, "the sign-up page").has_value());
  EXPECT_EQ(rec.Count("git rev-parse --verify --quiet"), 2);
}

TEST_F(ResolveTest, RepositoryFlowsFilesAndSymbols) {
  // An empty text leaves no phrase to look up, so the whole repository is the subject.
  auto s = resolve("", "widgets", clone);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Kind, Kind("repo"));
  EXPECT_EQ(s->Name, "widgets");
  EXPECT_EQ(resolve("what is the lay of the land", "", clone)->Name, "widgets");  // the folder's name

  // The clone has a billing folder, but a how-question about a plain word goes to the flow without
  // a code lookup.
  s = resolve("How does billing work?", "widgets", clone);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Kind, Kind("flow"));
  EXPECT_EQ(s->Question, "billing");
  EXPECT_EQ(s->Name, "billing");

  s = resolve("How does parseConfig work", "widgets", clone);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Kind, Kind("symbol"));
  EXPECT_EQ(s->Symbol, "parseConfig");
  EXPECT_EQ(s->Path, "src/config.go");
  EXPECT_EQ(s->Line, 3);

  // The dot sends this through the path match, which finds the file by its last part.
  s = resolve("show me config.go", "widgets", clone);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Kind, Kind("file"));
  EXPECT_EQ(s->Path, "src/config.go");

  s = resolve("walk me through the billing folder", "widgets", clone);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Kind, Kind("file"));
  EXPECT_EQ(s->Path, "src/billing");
  // "folder" is set aside for matching but stays in the spoken name.
  EXPECT_EQ(s->Name, "billing folder");
}

// Shows that the cache depends on HEAD alone, neither on time nor on the state of the working
// tree.
TEST_F(ResolveTest, TrackedFilesAreListedOncePerCommit) {
  rec.Clear();
  EXPECT_THAT(r.trackedFiles(kResolveCtx, clone), Contains("src/config.go"));
  EXPECT_THAT(r.trackedFiles(kResolveCtx, clone), Contains("src/config.go"));
  EXPECT_EQ(rec.Count("git ls-files"), 1);
  writeWalkFile(clone + "/new.go", "package x\n");
  // HEAD has not moved, so the stored list answers without looking at the folder.
  EXPECT_THAT(r.trackedFiles(kResolveCtx, clone), ::testing::Not(Contains("new.go")));
  walkGit(clone, {"add", "new.go"});
  walkGit(clone, {"commit", "-qm", "new"});
  // The commit moved HEAD, which makes this the second listing.
  EXPECT_THAT(r.trackedFiles(kResolveCtx, clone), Contains("new.go"));
  EXPECT_EQ(rec.Count("git ls-files"), 2);
  // Comes after the count because this call runs git as well, in a folder that does not exist.
  EXPECT_THAT(r.trackedFiles(kResolveCtx, tmp / "nowhere"), IsEmpty());
}

TEST_F(ResolveTest, TreeFingerprintCountsEveryEdit) {
  const std::string start = r.treeFingerprint(kResolveCtx, clone);
  // Eight digest bytes written as hex.
  EXPECT_EQ(start.size(), 16u);
  writeWalkFile(clone + "/README.md", "first edit\n");
  const std::string once = r.treeFingerprint(kResolveCtx, clone);
  // Both edits give the same status line for README.md; only the diff tells them apart.
  writeWalkFile(clone + "/README.md", "second edit\n");
  const std::string twice = r.treeFingerprint(kResolveCtx, clone);
  EXPECT_NE(once, start);
  EXPECT_NE(twice, once);
  // Touching a file changes nothing.
  ::utime((clone + "/README.md").c_str(), nullptr);
  // Only the modification time moved, and no part of the fingerprint holds it.
  EXPECT_EQ(r.treeFingerprint(kResolveCtx, clone), twice);
  // An untracked file counts, and so does each edit of it.
  writeWalkFile(clone + "/notes/todo.txt", "one\n");
  const std::string untracked = r.treeFingerprint(kResolveCtx, clone);
  // The status shows the untracked entry the same way before and after; the file's content makes
  // the difference.
  writeWalkFile(clone + "/notes/todo.txt", "two\n");
  EXPECT_NE(r.treeFingerprint(kResolveCtx, clone), untracked);
  EXPECT_NE(untracked, twice);
  // Two folders outside git share one fingerprint.
  std::filesystem::create_directories(tmp / "plain1");
  std::filesystem::create_directories(tmp / "plain2");
  // All git commands print nothing in either folder, so both hash the same empty text. This relies
  // on the temporary folder lying outside any repository.
  EXPECT_EQ(r.treeFingerprint(kResolveCtx, tmp / "plain1"), r.treeFingerprint(kResolveCtx, tmp / "plain2"));
}

TEST_F(ResolveTest, RefingerprintByKind) {
  // The made-up value "keep" shows whether the fingerprint was touched.
  Subject pr{.Kind = "pr", .Dir = clone, .Fingerprint = "keep"};
  EXPECT_EQ(r.Refingerprint(kResolveCtx, pr).Fingerprint, "keep");
  Subject away{.Kind = "repo", .Fingerprint = "keep"};
  EXPECT_EQ(r.Refingerprint(kResolveCtx, away).Fingerprint, "keep");
  // The part before the bar must be renewed and the time after it kept.
  Subject session{.Kind = "session", .Dir = clone, .Fingerprint = "old|2026-03-01T10:00:00Z"};
  EXPECT_EQ(r.Refingerprint(kResolveCtx, session).Fingerprint, r.treeFingerprint(kResolveCtx, clone) + "|2026-03-01T10:00:00Z");
  // A branch that no longer exists must not pass for the current commit.
  Subject branch{.Kind = "branch", .Dir = clone, .Branch = "gone"};
  EXPECT_NE(r.Refingerprint(kResolveCtx, branch).Fingerprint, base::TrimSpace(walkGit(clone, {"rev-parse", "HEAD"})));
  // A branch that reads as an option is never handed to git.
  rec.Clear();
  Subject option{.Kind = "branch", .Dir = clone, .Branch = "--output=" + (tmp / "x")};
  EXPECT_EQ(r.Refingerprint(kResolveCtx, option).Fingerprint, "");
  EXPECT_THAT(rec.Runs(), IsEmpty());
}

TEST_F(ResolveTest, AHeadThatReadsAsAnOptionReachesNoGitCommand) {
  // The commit field of gh's reply begins like an option; git grep, for one, reads -O as naming a
  // pager.
  gh.Answer("pr view 12", R"({"headRefOid":"-O/bin/sh","updatedAt":"2026-03-01T10:00:00Z","title":"x"})");
  auto s = resolve("review pr 12", "widgets", clone);
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  const std::string head = s->Fingerprint.substr(0, s->Fingerprint.find('@'));
  // The value stays in the fingerprint as it came, so the places that hand it to git have to check
  // it.
  EXPECT_EQ(head, "-O/bin/sh");
  // Forgets the commands of the request, so the empty list below speaks for the two Source calls
  // alone.
  rec.Clear();
  Source atHead{rec.Runner(), s->Dir, head};
  EXPECT_THAT(atHead.Lines(kResolveCtx, "README.md"), IsEmpty());
  EXPECT_THAT(atHead.grep(kResolveCtx, "widgets", false, 10), IsEmpty());
  EXPECT_THAT(rec.Runs(), IsEmpty());
}

TEST_F(ResolveTest, SessionsFromTheCallbackAndTheTranscripts) {
  // A fixed clock keeps "today" and the expected times the same on every run.
  const base::Time now = base::Time::Unix(1772373600, 0);  // 2026-03-01T14:00:00Z
  r.Now = [now] { return now; };
  // Fields go by position: ID, name, project, folder, transcript, start, last activity. The first
  // entry fits "api 2" by its project and is newer; the second fits by its own name and is 18
  // hours older.
  r.Sessions = [&] {
    return std::vector<SessionRef>{
        {"s-proj", "misc", "api 2", tmp / "elsewhere", "/t/misc.jsonl", now.Add(-std::chrono::hours(2)),
         now.Add(-std::chrono::hours(2))},
        {"s-api", "API-2", "api", tmp / "elsewhere", "/t/api.jsonl", now.Add(-std::chrono::hours(30)),
         now.Add(-std::chrono::hours(20))},
        {"s-web", "web", "widgets", clone + "/src", "/t/web.jsonl", now.Add(-std::chrono::hours(3)),
         now.Add(-std::chrono::hours(1))},
    };
  };
  auto s = resolve("what did the api two session build", "widgets", clone);
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(s->Kind, Kind("session"));
  EXPECT_EQ(s->SessionID, "s-api");  // named by its own name before one named by its project
  EXPECT_EQ(s->Name, "what API-2 changed");
  EXPECT_EQ(s->Dir, tmp / "elsewhere");  // in no repository: used as it is

  // "that" is not a name, so the folder decides, and only s-web worked inside the clone.
  s = resolve("what did that session change today", "widgets", clone);
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(s->SessionID, "s-web");
  EXPECT_EQ(s->Dir, clone);  // the repository's root
  EXPECT_EQ(s->Since, now.Add(-std::chrono::hours(3)));
  EXPECT_EQ(s->Fingerprint, r.treeFingerprint(kResolveCtx, clone) + "|" + now.Add(-std::chrono::hours(1)).Format("2006-01-02T15:04:05Z07:00"));

  // The transcripts of the folder, newest first.
  r.Sessions = nullptr;
  r.Transcripts = tmp / ".claude/projects";
  const std::string folder = r.Transcripts + "/" + encodeProjectDir(clone);
  // The first line has no timestamp, so the start comes from the second.
  writeWalkFile(folder + "/old.jsonl", "{\"type\":\"x\"}\n{\"timestamp\":\"2026-02-27T09:00:00Z\",\"cwd\":\"" + clone + "\"}\n");
  // The "-web" ending marks a subfolder's transcripts, which count for the clone too.
  writeWalkFile(folder + "-web/new.jsonl", "{\"timestamp\":\"2026-02-28T09:00:00Z\",\"cwd\":\"" + clone + "/web\"}\n");
  // Here the name goes on without a dash, so this folder must not be read.
  writeWalkFile(r.Transcripts + "/" + encodeProjectDir(clone) + "x/no.jsonl", "{}\n");
  // Sets old.jsonl back by hand; new.jsonl keeps the time of writing and so comes first.
  struct utimbuf older {1772200000, 1772200000};
  ::utime((folder + "/old.jsonl").c_str(), &older);
  s = resolve("what did that session change today", "widgets", clone);
  ASSERT_TRUE(s.has_value()) << errorOf(s);
  EXPECT_EQ(s->SessionID, "new");
  EXPECT_EQ(s->Name, "what web changed");
  EXPECT_EQ(s->Path, folder + "-web/new.jsonl");
  // Today began after the session started: Since is local midnight.
  EXPECT_TRUE(s->Since.After(base::ParseRFC3339("2026-02-28T09:00:00Z").value()));
  // Together with the check above and the hour below, this pins Since to the midnight before the
  // fixed clock.
  EXPECT_FALSE(s->Since.After(now));
  EXPECT_EQ(s->Since.Local().Hour(), 0);

  // A name nobody has: no session, and the request goes on.
  s = resolve("what did the zebra session change", "widgets", clone);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->Kind, Kind("session"));
}

TEST(WalkResolveHelpers, NumbersTranscriptsAndRoots) {
  // The pairs to watch are "look at 7", where a bare number is no pull request, and "a+b" against
  // "aab", which shows that the project's name is matched literally.
  struct Case {
    std::string text, project;
    int want;
  } cases[] = {
      {"pr 42", "", 42},          {"P.R. number 42", "", 42}, {"pull 42", "", 42}, {"number #42", "", 42},
      {"#7", "", 7},              {"pr 0", "", 0},            {"walk me through 123456", "", 123456},
      {"look at 7", "", 0},       {"widgets 12", "widgets", 12}, {"widgets's 12", "widgets", 12},
      {"a+b 5", "a+b", 5},        {"aab 5", "a+b", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(prNumberIn(c.text, c.project), c.want) << c.text;
  EXPECT_TRUE(projectThenNumber("widgets #12", "widgets"));
  EXPECT_FALSE(projectThenNumber("widgets 12", ""));
  EXPECT_EQ(encodeProjectDir("/Users/ana/my_app.web"), "-Users-ana-my-app-web");
  // The two bytes of "é" form one letter and are kept as they are.
  EXPECT_EQ(encodeProjectDir("/x/caf\xc3\xa9"), "-x-caf\xc3\xa9");

  WalkTempDir tmp;
  // The filler and its newline take 65531 bytes, so only five bytes of the JSON line fit into the
  // 65536 read. The cut line does not parse, and the start stays zero.
  writeWalkFile(tmp / "cut.jsonl", std::string(65530, 'x') + "\n{\"timestamp\":\"2026-03-01T10:00:00Z\"}\n");
  EXPECT_TRUE(transcriptStart(tmp / "cut.jsonl").first.IsZero());
  writeWalkFile(tmp / "ok.jsonl", "not json\n{\"timestamp\":\"2026-03-01T10:00:00Z\",\"cwd\":\"/a\"}\n");
  EXPECT_EQ(transcriptStart(tmp / "ok.jsonl").second, "/a");
  makeWalkRepo(tmp / "repo", {});
  std::filesystem::create_directories(tmp / "repo/a/b");
  EXPECT_EQ(repoRoot(tmp / "repo/a/b"), tmp / "repo");
  // The folder does not exist; the climb goes on through its parents and finds no ".git".
  EXPECT_EQ(repoRoot(tmp / "none"), "");
}

}  // namespace
}  // namespace pellora::walk

namespace pellora::walk {
namespace {

TEST(WalkResolveOrigins, GitHubRemoteForms) {
  std::string url;
  Resolver r;
  // Captures `url` by reference, so each case changes the answer by assigning it. Any command
  // other than the origin query fails the test.
  r.Run = [&](const base::Context&, const std::string&, const std::string&,
              const std::vector<std::string>& args) -> catchup::Output {
    EXPECT_EQ(base::Join(args, " "), "remote get-url origin");
    // An empty url stands for git failing, as it does in a folder without an origin.
    if (url.empty()) return {"", base::Error("exit status 2")};
    return {url, std::nullopt};
  };
  // Covers the scp-like, https and ssh forms with and without ".git". Another host and a link
  // deeper into the repository must both give nothing.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"git@github.com:acme/widgets.git\n", "acme/widgets"}, {"https://github.com/acme/widgets\n", "acme/widgets"},
      {"https://github.com/acme/widgets.git", "acme/widgets"}, {"ssh://git@github.com/acme/widgets", "acme/widgets"},
      {"https://gitlab.com/acme/widgets.git", ""},            {"https://github.com/acme/widgets/tree/main", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    url = c.url;
    EXPECT_EQ(r.githubRepo(base::Context::Background(), "/x"), c.want) << c.url;
  }
}

TEST(WalkResolveTranscripts, OnlyTheTwentyNewest) {
  testing::WalkTempDir tmp;
  Resolver r;
  r.Transcripts = tmp / "projects";
  const std::string folder = r.Transcripts + "/" + encodeProjectDir("/x/app");
  for (int i = 0; i < 30; ++i) {
    const std::string path = folder + "/s" + std::to_string(i) + ".jsonl";
    testing::writeWalkFile(path, "{}\n");
    // The files are a minute apart, so s29 is the newest of the thirty.
    struct utimbuf when {1772000000 + i * 60, 1772000000 + i * 60};
    ::utime(path.c_str(), &when);
  }
  // Keeps its time of writing, later than the times set above, and so heads the list.
  testing::writeWalkFile(r.Transcripts + "/" + encodeProjectDir("/x/app-2") + "/sib.jsonl", "{}\n");
  const std::vector<SessionRef> got = r.transcriptSessions("/x/app");
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front().ID, "sib");  // -x-app-2 is read for /x/app too, and it is the newest
  EXPECT_EQ(got[1].ID, "s29");
  // One sibling and the nineteen from s29 down to s11 make up the twenty.
  EXPECT_EQ(got.back().ID, "s11");
  EXPECT_EQ(got[1].Cwd, "/x/app");  // no recorded folder: the request's
  EXPECT_EQ(got[1].Name, "app");
  EXPECT_TRUE(got[1].First.IsZero());
}

}  // namespace
}  // namespace pellora::walk

namespace pellora::walk {
namespace {

TEST(WalkCodeNamed, FilesFoldersAndDefinitionsInTheirOrder) {
  testing::WalkTempDir tmp;
  const std::string dir = tmp / "repo";
  // Several files compete for each name. config_loader.txt has the shortest path of its group but
  // is not source code, and the copy in node_modules is vendored, so both must lose.
  testing::makeWalkRepo(dir, {
                                 {"web/src/deep/config-loader.js", "x\n"},
                                 {"lib/ConfigLoader.ts", "x\n"},
                                 {"node_modules/c/config_loader.js", "x\n"},
                                 {"config_loader.txt", "x\n"},
                                 {"pkg/billing/a.go", "package billing\n"},
                                 {"web/src/billing/b.js", "x\n"},
                                 {"store/x.go", "package store\n\nfunc sessionStore() {\n}\n"},
                                 {"parse/p.py", "def parse_config(x):\n    return x\n"},
                                 {"parseconfig.go", "package main\n"},
                             });
  Resolver r;
  r.Run = catchup::ExecRunner;
  const base::Context ctx = base::Context::Background();
  Subject s{.Kind = "", .Project = "repo", .Dir = dir};
  // An empty kind means that nothing may be found. "parse_config" is shaped like code and goes to
  // the definition before parseconfig.go, while "session store" reaches one only after files and
  // folders failed.
  struct Case {
    std::string phrase, kind, path, symbol;
  } cases[] = {
      {"config loader", "file", "lib/ConfigLoader.ts", ""},
      {"billing folder", "file", "pkg/billing", ""},
      {"parse_config", "symbol", "parse/p.py", "parse_config"},
      {"session store", "symbol", "store/x.go", "sessionStore"},
      {"store", "file", "store", ""},
      {"the thing that does all of it", "", "", ""},
  };
  for (const Case& c : cases) {
    auto got = r.codeNamed(ctx, s, c.phrase);
    if (c.kind.empty()) {
      EXPECT_FALSE(got.has_value()) << c.phrase;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.phrase;
    EXPECT_EQ(got->Kind, Kind(c.kind)) << c.phrase;
    EXPECT_EQ(got->Path, c.path) << c.phrase;
    EXPECT_EQ(got->Symbol, c.symbol) << c.phrase;
  }
  // A source file named like the folder is chosen before the folder.
  testing::writeWalkFile(dir + "/billing.go", "package main\n");
  testing::walkGit(dir, {"add", "billing.go"});
  // The commit matters: the resolver keeps its list of tracked files until HEAD moves.
  testing::walkGit(dir, {"commit", "-qm", "billing"});
  auto got = r.codeNamed(ctx, s, "billing folder");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Path, "billing.go");
}

}  // namespace
}  // namespace pellora::walk
