// The recent-work scene: rows built as the line names them, the eyebrow,
// the closing note and its cue.
#include <gtest/gtest.h>

#include "base/format.h"
#include "catchup/scenes.h"
#include "catchup/scenes_testing.h"

namespace pellora::catchup {
namespace {

using testing::Noon;
using testing::Plain;
using testing::SceneProblems;

Item RecentItem(Evidence e) { return Item{.Evidence = std::move(e), .Project = "widgets"}; }

// The number also picks the day in March, and the evidence id becomes "c:abc" and the number,
// which is what the marks in these tests name.
Item RecentCommit(int n) {
  return RecentItem(commitEvidence(Commit{.Short = base::Sprintf("abc%d", n), .When = Noon(3, n), .Subject = base::Sprintf("Change %d", n)}));
}

// Gathering and last activity are at the same moment, so the eyebrow says "recent work". Repo is
// left empty, so footer has nothing to say until a test adds more.
Snapshot RecentSnapshot() {
  Snapshot s;
  s.Project = "widgets";
  s.GatheredAt = Noon(3, 20);
  s.LastActivity = Noon(3, 20);
  return s;
}

std::vector<std::string> RowIds(const json::Value& items) {
  std::vector<std::string> ids;
  for (const json::Value& item : items) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

TEST(RecentSceneTest, AtMostSixRowsEachBuiltWhereTheLineNamesIt) {
  std::vector<Item> items;
  // Eight items are two more than the row limit, so the seventh and eighth must leave no trace in
  // rows, cues or summary.
  for (int n = 1; n <= 8; ++n) items.push_back(RecentCommit(n));
  // Marks on the second, the seventh (no row) and the first again.
  const std::vector<Mark> marks{{"c:abc2", 0}, {"c:abc7", 3}, {"c:abc1", 5}};
  const json::Value doc = recentScene(RecentSnapshot(), "one two three four five six seven", marks, items);
  EXPECT_EQ(SceneProblems(doc), "");
  const json::Value& rows = doc.at("root").at("items");
  EXPECT_EQ(RowIds(rows), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6"}));
  EXPECT_EQ(Plain(rows.at(1)), Plain(json::Value{{"id", "r2"},
                                  {"title", "Change 2"},
                                  {"enter", "cue"},
                                  {"ref", {{"kind", "commit"}, {"id", "c:abc2"}}},
                                  {"date", "Mar 2"},
                                  {"detail", "commit abc2"}}));
  // The mark on abc7 has no row and does not disturb the light: r2 stays lit from word 0 to word
  // 5, where r1 is built and takes over. Nothing is unlit at word 0 because nothing was lit
  // before.
  EXPECT_EQ(Plain(doc.at("cues")), Plain(json::Value::parse(R"([
    {"word":0,"do":"build","target":"r2"}, {"word":0,"do":"light","target":"r2"},
    {"word":5,"do":"build","target":"r1"}, {"word":5,"do":"unlight","target":"r2"}, {"word":5,"do":"light","target":"r1"}])")));
  EXPECT_EQ(doc.at("title"), "widgets: where you left off");
  EXPECT_EQ(doc.at("summary"), "Recent work on widgets: Change 1; Change 2; Change 3; Change 4; Change 5; Change 6.");
  EXPECT_EQ(doc.at("root").at("eyebrow"), "widgets · recent work");
  EXPECT_EQ(doc.at("root").at("type"), "list");
  EXPECT_EQ(doc.at("root").at("id"), "recent");
}

TEST(RecentSceneTest, WithoutMarksEverythingShowsAtOnce) {
  Snapshot s = RecentSnapshot();
  // One checkout with changes is enough for a closing note. Without a repository, footer skips its
  // sentence on open work.
  s.WIP = {WIP{.Dir = "/w"}};
  const json::Value doc = recentScene(s, "We changed things.", {}, {RecentCommit(1)});
  EXPECT_EQ(SceneProblems(doc), "");
  EXPECT_FALSE(doc.contains("cues"));
  const json::Value& rows = doc.at("root").at("items");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(0).at("enter"), "now");
  // The note has no "enter" key here; it gets one only when there are marks.
  EXPECT_EQ(Plain(rows.at(1)), Plain(json::Value{{"id", "rfoot"}, {"note", "Uncommitted changes in 1 checkout."}}));
}

TEST(RecentSceneTest, TheNoteIsBuiltFourWordsAfterTheLastMarkOrAtTheLastWord) {
  Snapshot s = RecentSnapshot();
  s.WIP = {WIP{.Dir = "/w"}};
  const std::string ten = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9";
  // The line's last word has index 9. A mark at 8 would give 12 and is held to 9, while marks at 3
  // and 0 give 7 and 4.
  const struct {
    int last_mark, want;
  } cases[] = {{8, 9}, {3, 7}, {0, 4}};
  for (const auto& c : cases) {
    // The note's time comes from the last entry of the list, so the second mark is the one that
    // varies. With 0, both marks fall on the same word.
    const std::vector<Mark> marks{{"c:abc1", 0}, {"c:abc2", c.last_mark}};
    const json::Value doc = recentScene(s, ten, marks, {RecentCommit(1), RecentCommit(2), RecentCommit(3)});
    EXPECT_EQ(SceneProblems(doc), "");
    const json::Value& cues = doc.at("cues");
    // recentScene appends the note's cue after those from cuesFor, so it is the last one.
    EXPECT_EQ(Plain(cues.back()), Plain(json::Value{{"word", c.want}, {"do", "build"}, {"target", "rfoot"}})) << c.last_mark;
    const json::Value& rows = doc.at("root").at("items");
    EXPECT_EQ(rows.back().at("enter"), "cue");
    // The third commit is never named: it waits hidden, with no cue.
    EXPECT_EQ(rows.at(2).at("enter"), "cue");
    // Unlike cardCues, recentScene adds no build cue for a row that no mark names.
    for (const json::Value& cue : cues) EXPECT_NE(cue.at("target"), "r3");
  }
}

TEST(RecentSceneTest, EyebrowSaysHowLongTheProjectHasBeenQuiet) {
  // The pair 47 and 48 pins the threshold from both sides. Longer gaps are told in whole larger
  // units: 15 days are two weeks and a day, and read as 2 weeks.
  const struct {
    base::Duration quiet;
    bool any_activity;
    std::string want;
  } cases[] = {
      {std::chrono::hours(48), true, "widgets · quiet for 2 days"},
      {std::chrono::hours(47), true, "widgets · recent work"},
      {std::chrono::hours(0), false, "widgets · recent work"},
      {std::chrono::hours(24 * 15), true, "widgets · quiet for 2 weeks"},
      {std::chrono::hours(24 * 125), true, "widgets · quiet for 4 months"},
  };
  for (const auto& c : cases) {
    Snapshot s = RecentSnapshot();
    // The gap is counted back from GatheredAt, not from the clock, so the result does not depend
    // on when the test runs. A zero time stands for a project with no activity, which must not
    // read as a very long silence.
    s.LastActivity = c.any_activity ? s.GatheredAt.Add(-c.quiet) : base::Time();
    EXPECT_EQ(recentScene(s, "", {}, {}).at("root").at("eyebrow"), c.want);
  }
  Snapshot named = RecentSnapshot();
  named.Project = std::string(85, 'p');
  // The name alone is longer than 80, so the rest of the eyebrow is cut away too. The ellipsis
  // counts as one of the 80 characters, which leaves 79 letters.
  EXPECT_EQ(recentScene(named, "", {}, {}).at("root").at("eyebrow").get<std::string>(), std::string(79, 'p') + "…");
}

TEST(RecentSceneTest, RowsByKind) {
  const PR merged{.Number = 12, .Title = "Ship it (#12)", .URL = "https://github.com/acme/widgets/pull/12",
                  .MergedAt = Noon(3, 4)};
  const PR open{.Number = 13, .Title = "Next", .Updated = Noon(3, 5)};
  // Six items just fill the row limit, so each kind keeps a row; a seventh would be dropped. The
  // checks below go by position, so the order matters.
  const std::vector<Item> items{
      RecentItem(prEvidence(merged)),
      RecentItem(prEvidence(open)),
      RecentItem(issueEvidence(Issue{.Number = 7, .Title = "Broken"})),
      RecentItem(branchEvidence(Branch{.Name = "work", .Ahead = 1})),
      RecentItem(sessionEvidence(SessionNote{.ID = "0123456789", .When = Noon(3, 6), .Title = "Tidy"})),
      RecentItem(Evidence{.ID = "stash:0", .Kind = "stash", .Title = "WIP on main"}),
  };
  const json::Value doc = recentScene(RecentSnapshot(), "", {}, items);
  EXPECT_EQ(SceneProblems(doc), "");
  const json::Value& rows = doc.at("root").at("items");
  // The title has lost its "(#12)" because the detail already gives the number, and the date is
  // that of the merge.
  EXPECT_EQ(Plain(rows.at(0)), Plain(json::Value{{"id", "r1"},
                                  {"title", "Ship it"},
                                  {"enter", "now"},
                                  {"ref", {{"kind", "pr"}, {"id", "pr:12"}, {"url", merged.URL}}},
                                  {"date", "Mar 4"},
                                  {"detail", "PR #12"},
                                  {"tags", {{{"text", "merged"}, {"tone", "green"}}}}}));
  EXPECT_EQ(rows.at(1).at("detail"), "PR #13");
  // An open pull request differs from a merged one in its evidence Detail alone, and the tag is
  // derived from that.
  EXPECT_FALSE(rows.at(1).contains("tags"));
  EXPECT_EQ(rows.at(2).at("detail"), "issue #7");
  // The issue was given no time, so the row has no date key instead of an empty date.
  EXPECT_FALSE(rows.at(2).contains("date"));
  EXPECT_EQ(Plain(rows.at(2).at("ref")), Plain(json::Value{{"kind", "issue"}, {"id", "issue:7"}}));
  EXPECT_EQ(rows.at(3).at("detail"), "branch, not merged");
  EXPECT_EQ(rows.at(4).at("detail"), "a session");
  // No branch of recentRow handles a stash, so its row shows just the title.
  EXPECT_FALSE(rows.at(5).contains("detail"));
}

TEST(RecentSceneTest, NoItemsAndNothingToNote) {
  const json::Value doc = recentScene(RecentSnapshot(), "Nothing much.", {}, {});
  EXPECT_EQ(SceneProblems(doc), "");
  // The items key stays, as an empty array; only optional keys are dropped when they are empty.
  EXPECT_EQ(doc.at("root").at("items"), json::Value::array());
  // Without titles the colon is left out as well, so the sentence still ends cleanly.
  EXPECT_EQ(doc.at("summary"), "Recent work on widgets.");
  EXPECT_EQ(doc.at("title"), "widgets: where you left off");
  EXPECT_EQ(doc.at("root").at("eyebrow"), "widgets · recent work");
}

}  // namespace
}  // namespace pellora::catchup
