// Session notes from Claude Code transcripts in a temporary home, and the
// small readers of a snapshot.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "catchup/gitfixture_testing.h"
#include "catchup/snapshot.h"
#include "claude/past.h"

namespace pellora::catchup {
namespace {

// Claude Code transcripts of 2000 bytes or more for one project.
class Transcripts {
 public:
  explicit Transcripts(const std::string& project) : project_(project) {
    folder_ = base::Join(fx_.Path("projects"), claude::EncodeProjectDir(project));
    EXPECT_TRUE(base::MkdirAll(folder_, 0700));
  }
  std::string Root() const { return fx_.Path("projects"); }
  // A session whose last turn asked `ask` and answered `answer`, modified
  // at `when`.
  void Put(const std::string& id, const std::string& first, const std::string& ask, const std::string& answer,
           base::Time when, const std::string& entrypoint = "cli") {
    std::string body = user(id, first, entrypoint) + assistant(id, "Looked.") + user(id, ask, entrypoint);
    body += assistant(id, answer);
    while (body.size() < 2000) body += base::Sprintf(R"({"type":"system","subtype":"x","content":%q})", std::string(100, 'x')) + "\n";
    const std::string path = base::Join(folder_, id + ".jsonl");
    EXPECT_TRUE(base::WriteFile(path, body, 0600));
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = when.Unix();
    times[0].tv_usec = times[1].tv_usec = 0;
    EXPECT_EQ(::utimes(path.c_str(), times), 0);
  }

 private:
  std::string user(const std::string& id, const std::string& text, const std::string& entrypoint) const {
    return base::Sprintf(
               R"({"type":"user","sessionId":%q,"cwd":%q,"gitBranch":"feat","entrypoint":%q,"uuid":"u%d",)"
               R"("message":{"role":"user","content":%q}})",
               id, project_, entrypoint, ++n_, text) +
           "\n";
  }
  std::string assistant(const std::string& id, const std::string& text) const {
    return base::Sprintf(R"({"type":"assistant","sessionId":%q,"cwd":%q,"uuid":"a%d",)"
                         R"("message":{"role":"assistant","content":[{"type":"text","text":%q}]}})",
                         id, project_, ++n_, text) +
           "\n";
  }
  testing::Fixture fx_;
  std::string project_, folder_;
  mutable int n_ = 0;
};

TEST(SessionNotesTest, NewestThreeOfTheEightNewestTranscripts) {
  const std::string project = "/home/ada/widgets";
  Transcripts t(project);
  for (int i = 0; i < 10; ++i) {
    t.Put("s" + std::to_string(i), "first " + std::to_string(i), "ask " + std::to_string(i),
          "answer " + std::to_string(i), testing::DaysAgo(10 - i));
  }
  // The newest is automated: it is one of the eight but gives no note.
  t.Put("s9", "by a program", "run", "done", testing::DaysAgo(0.5), "sdk-cli");
  Gatherer g;
  g.Transcripts = t.Root();
  g.Registry = [&](const std::string& dir) {
    EXPECT_EQ(dir, project);
    return std::vector<SessionNote>{{.ID = "s8", .Briefing = "It waits for you.", .Waiting = true},
                                    {.ID = "elsewhere", .Briefing = "ignored", .Waiting = true}};
  };
  std::vector<SessionNote> got = g.sessions(project);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "s8");
  EXPECT_EQ(got[0].Briefing, "It waits for you.");
  EXPECT_TRUE(got[0].Waiting);
  EXPECT_EQ(got[0].First, "first 8");
  EXPECT_EQ(got[0].Ask, "ask 8");
  EXPECT_EQ(got[0].Answer, "answer 8");
  EXPECT_EQ(got[0].Branch, "feat");
  EXPECT_EQ(got[0].When, testing::DaysAgo(2));
  EXPECT_EQ(got[1].ID, "s7");
  EXPECT_FALSE(got[1].Waiting);
  EXPECT_EQ(got[2].ID, "s6");
  EXPECT_TRUE(Gatherer{}.sessions(project).empty());
}

TEST(SessionNotesTest, CleaningClippingAndTies) {
  const std::string project = "/home/ada/gadgets";
  Transcripts t(project);
  const base::Time same = testing::DaysAgo(1);
  t.Put("b-session", "first", "<command-name>/clear</command-name>", std::string(1500, 'y'), same);
  t.Put("a-session", "first", "fix <b>the</b>\n build", "  done  ", same);
  Gatherer g;
  g.Transcripts = t.Root();
  std::vector<SessionNote> got = g.sessions(project);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "a-session");
  EXPECT_EQ(got[0].Ask, "fix the build");
  EXPECT_EQ(got[0].Answer, "done");
  EXPECT_EQ(got[1].ID, "b-session");
  EXPECT_EQ(got[1].Ask, "");
  EXPECT_EQ(got[1].Answer, std::string(1199, 'y') + "…");
}

TEST(SnapshotReadersTest, LatestAndIssueNumbers) {
  Snapshot s;
  EXPECT_TRUE(latest(s).IsZero());
  s.GatheredAt = testing::FixtureNow();
  s.Commits = {{.When = testing::DaysAgo(3)}};
  s.Branches = {{.When = testing::DaysAgo(2)}};
  s.WIP = {{.When = testing::DaysAgo(4)}};
  s.OpenPRs = {{.Updated = testing::DaysAgo(1)}};
  s.Sessions = {{.When = testing::DaysAgo(5)}};
  EXPECT_EQ(latest(s), testing::DaysAgo(1));
  s.Commits[0].When = testing::DaysAgo(-1);  // clock skew
  EXPECT_EQ(latest(s), s.GatheredAt);

  EXPECT_EQ(issueNumberOf("123-login-page"), 123);
  EXPECT_EQ(issueNumberOf("feat/123-login-page"), 123);
  for (const char* b : {"Feat/123-x", "feat/sub/123-x", "123", "issue-123", "99999999999999-x"}) {
    EXPECT_EQ(issueNumberOf(b), std::nullopt) << b;
  }
}

}  // namespace
}  // namespace pellora::catchup
