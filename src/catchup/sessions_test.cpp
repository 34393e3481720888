// Session notes from Claude Code transcripts in a temporary home, and the
// small readers of a snapshot.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "catchup/sessions_testing.h"
#include "catchup/snapshot.h"
#include "claude/past.h"

namespace pellora::catchup {
namespace {

// Ten sessions s0 to s9 lie 10 to 1 days back, and s9 is then rewritten as automated. The eight
// newest are s9 to s2; s9 drops out, and of the seven left s8, s7 and s6 are kept.
TEST(SessionNotesTest, NewestThreeOfTheEightNewestTranscripts) {
  const std::string project = "/home/ada/widgets";
  testing::Transcripts t(project);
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
    // The entry for s8 fills in its note, while the id that has no transcript must not add one.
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
  // s8 was put at 10 - 8 = 2 days back; the note takes the file's modification time, which Put
  // sets.
  EXPECT_EQ(got[0].When, testing::DaysAgo(2));
  EXPECT_EQ(got[1].ID, "s7");
  EXPECT_FALSE(got[1].Waiting);
  EXPECT_EQ(got[2].ID, "s6");
  EXPECT_TRUE(Gatherer{}.sessions(project).empty());
}

TEST(SessionNotesTest, CleaningClippingAndTies) {
  const std::string project = "/home/ada/gadgets";
  testing::Transcripts t(project);
  const base::Time same = testing::DaysAgo(1);
  // Put in reverse id order with equal times, so a-session coming first shows that ties go by id.
  // The slash command cleans to an empty Ask, yet the note stays because it has an answer.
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
  // 1500 letters clip to 1200 characters including the ellipsis, hence 1199 letters.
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
  // The pull request's Updated is the newest of the five times set above.
  EXPECT_EQ(latest(s), testing::DaysAgo(1));
  s.Commits[0].When = testing::DaysAgo(-1);  // clock skew
  EXPECT_EQ(latest(s), s.GatheredAt);

  EXPECT_EQ(issueNumberOf("123-login-page"), 123);
  EXPECT_EQ(issueNumberOf("feat/123-login-page"), 123);
  // What must give no number: a capital in the prefix, a second folder, nothing after the number,
  // a word before it, and a number too large for int.
  for (const char* b : {"Feat/123-x", "feat/sub/123-x", "123", "issue-123", "99999999999999-x"}) {
    EXPECT_EQ(issueNumberOf(b), std::nullopt) << b;
  }
}

}  // namespace
}  // namespace pellora::catchup
