// The frame every catch-up scene shares: the document, cues, tags, titles,
// dates and the recent-work note.
#include <gtest/gtest.h>

#include "catchup/scenes.h"
#include "catchup/scenes_testing.h"
#include "catchup/text.h"

namespace pellora::catchup {
namespace {

using testing::Noon;
using testing::Plain;
using testing::SceneProblems;

// An empty list is the smallest root these tests need; newScene passes it on unchanged.
json::Value FrameRoot() { return {{"type", "list"}, {"id", "l"}, {"items", json::Value::array()}}; }

TEST(NewSceneTest, TopLevelAndLimits) {
  json::Value doc = newScene("Title", "A summary.", FrameRoot(), json::Value::array());
  // The empty cue array that was passed in must not appear, and comparing the whole document shows
  // that.
  EXPECT_EQ(Plain(doc), Plain(json::Value{{"format", "pellora.scene/0"},
                              {"minor", 3},
                              {"title", "Title"},
                              {"summary", "A summary."},
                              {"root", FrameRoot()}}));
  EXPECT_EQ(SceneProblems(doc), "");

  // A blank summary gives the title; a summary with words stays untrimmed.
  EXPECT_EQ(newScene("Title", " \n\t", FrameRoot(), json::Value::array()).at("summary"), "Title");
  EXPECT_EQ(newScene("Title", " Says. ", FrameRoot(), json::Value::array()).at("summary"), " Says. ");

  // The limits of 200 and 600 include the ellipsis, which counts as one character, so 199 and 599
  // letters remain.
  const json::Value long_one = newScene(std::string(250, 't'), std::string(700, 's'), FrameRoot(), json::Value::array());
  EXPECT_EQ(long_one.at("title"), std::string(199, 't') + "…");
  EXPECT_EQ(long_one.at("summary"), std::string(599, 's') + "…");
  EXPECT_EQ(SceneProblems(long_one), "");

  json::Value cues = json::Value::array({{{"word", 0}, {"do", "light"}, {"target", "l"}}});
  EXPECT_EQ(newScene("T", "S", FrameRoot(), cues).at("cues"), cues);
}

TEST(CuesForTest, BuildOnceLightFollowsTheLine) {
  const std::map<std::string, std::string> targets{{"a", "A"}, {"b", "B"}};
  const SceneTarget lookup = [&](const std::string& id) {
    const auto found = targets.find(id);
    return found == targets.end() ? std::string() : found->second;
  };
  // Each mark shows one rule. The repeat at word 2 gives no cue, because A is still lit. The
  // unknown id at word 5 leaves B lit. The return to A at word 7 moves the light but does not
  // build A again.
  const std::vector<Mark> marks{{"a", 0}, {"a", 2}, {"b", 4}, {"nothing", 5}, {"a", 7}};
  const json::Value want = json::Value::parse(R"([
    {"word":0,"do":"build","target":"A"}, {"word":0,"do":"light","target":"A"},
    {"word":4,"do":"build","target":"B"}, {"word":4,"do":"unlight","target":"A"}, {"word":4,"do":"light","target":"B"},
    {"word":7,"do":"unlight","target":"B"}, {"word":7,"do":"light","target":"A"}])");
  EXPECT_EQ(Plain(cuesFor(marks, lookup)), Plain(want));
  // Marks without a target give an empty array, not null, so callers can append their own cues to
  // it.
  EXPECT_EQ(cuesFor({{"nothing", 1}, {"else", 2}}, lookup), json::Value::array());
  EXPECT_EQ(cuesFor({}, lookup), json::Value::array());
}

TEST(TagsJSONTest, AtMostFourClippedToneOnlyWhenGiven) {
  // The fifth and sixth tags are there to be dropped. The first is ten characters over the limit
  // of 40 and keeps 39 of them before the ellipsis.
  std::vector<Tag> tags{{std::string(50, 'x'), "red"}, {"plain", ""}, {"c", "amber"},
                        {"d", "accent"},               {"e", "red"},   {"f", "red"}};
  const json::Value got = tagsJSON(tags);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Plain(got.at(0)), Plain(json::Value{{"text", std::string(39, 'x') + "…"}, {"tone", "red"}}));
  // An empty tone leaves the key out.
  EXPECT_EQ(Plain(got.at(1)), Plain(json::Value{{"text", "plain"}}));
  EXPECT_EQ(Plain(got.at(3)), Plain(json::Value{{"text", "d"}, {"tone", "accent"}}));
  EXPECT_EQ(tagsJSON({}), json::Value::array());
}

TEST(CleanTitleTest, Cases) {
  // Only a number in the form "(#12)" at the very end is removed: one in the middle stays, and so
  // does "(12)" without the sign. A title that is nothing but a number becomes empty.
  const struct {
    std::string in, want;
  } cases[] = {
      {"Fix the\n   login   flow  (#412)  ", "Fix the login flow"},
      {"Bump (#12) then fix", "Bump (#12) then fix"},
      {"Release (12)", "Release (12)"},
      {"(#7)", ""},
      {std::string(95, 'a'), std::string(89, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTitle(c.in), c.want) << c.in;
  // titleLine drops the suffix but keeps all 95 letters, where cleanTitle would cut them to 89 and
  // an ellipsis.
  EXPECT_EQ(titleLine(std::string(95, 'a') + " (#1)"), std::string(95, 'a'));
}

TEST(ShortDateTest, MonthAndDayWithoutZero) {
  // The zero time has to give an empty string, not the date it would format to.
  EXPECT_EQ(shortDate(base::Time()), "");
  EXPECT_EQ(shortDate(Noon(1, 2)), "Jan 2");
  EXPECT_EQ(shortDate(Noon(3, 17)), "Mar 17");
}

TEST(FooterTest, Cases) {
  Snapshot merged_and_more;
  merged_and_more.Repo = "acme/widgets";
  merged_and_more.MergedPRs = {PR{.Number = 3, .MergedAt = Noon(3, 9)}};
  // Only "work" counts as not merged: "even" has no commits ahead, and "done" is merged although
  // it is 4 ahead.
  merged_and_more.Branches = {Branch{.Name = "work", .Ahead = 2}, Branch{.Name = "even", .Ahead = 0},
                              Branch{.Name = "done", .Ahead = 4, .Merged = true}};
  merged_and_more.WIP = {WIP{.Dir = "/a"}, WIP{.Dir = "/b"}};

  // The repository is known and its one branch is level, so footer can say outright that nothing
  // is open.
  Snapshot quiet_repo;
  quiet_repo.Repo = "acme/widgets";
  quiet_repo.Branches = {Branch{.Name = "even", .Ahead = 0}};

  Snapshot open;
  open.Repo = "acme/widgets";
  open.OpenPRs = {PR{.Number = 1}, PR{.Number = 2}};
  open.Branches = {Branch{.Name = "work", .Ahead = 1}};
  // Listed newest first, as footer expects, so "since" takes its date from the last entry, Mar 2.
  open.MergedPRs = {PR{.Number = 9, .MergedAt = Noon(3, 12)}, PR{.Number = 8, .MergedAt = Noon(3, 2)}};

  // The same data with GitHub unread: the sentence on open pull requests and branches must go,
  // while the one on merges stays. GitHub is second in the list, so the search has to go past the
  // first entry.
  Snapshot unread = open;
  unread.Missing = {"sessions", "GitHub"};

  const struct {
    const char* name;
    Snapshot s;
    std::string want;
  } cases[] = {
      {"nothing", Snapshot{}, ""},
      {"no repository", Snapshot{.WIP = {WIP{}}}, "Uncommitted changes in 1 checkout."},
      {"quiet repository", quiet_repo, "Nothing open, nothing left unmerged."},
      {"all three", merged_and_more,
       "1 pull request merged since Mar 9. 1 branch not merged. Uncommitted changes in 2 checkouts."},
      {"oldest merge kept", open, "2 pull requests merged since Mar 2. 2 pull requests open, 1 branch not merged."},
      {"GitHub unread", unread, "2 pull requests merged since Mar 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(footer(c.s), c.want) << c.name;
}

}  // namespace
}  // namespace pellora::catchup
