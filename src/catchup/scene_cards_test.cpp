// The cards scene of the next-work beat: numbered cards, each built as the
// line names it, the unnamed ones at the last name.
#include <gtest/gtest.h>

#include "catchup/scenes.h"
#include "catchup/scenes_testing.h"

namespace pellora::catchup {
namespace {

using testing::Plain;
using testing::SceneProblems;

Item LooseItem(std::string id, std::string title, int rank = 0) {
  // All items share one label, so it shows up in a scene only where a title was unusable.
  return Item{.Rank = rank, .Evidence = {.ID = std::move(id), .Kind = "pr", .Title = std::move(title)}, .Label = "A label"};
}

// The ranks 7 and 1 are set to disagree with the order of the items, so a scene that copied them
// would fail. The other values go past a limit or leave a field empty.
TEST(CardsSceneTest, CardsAndTheirKeys) {
  Item first = LooseItem("pr:412", "Fix login (#412)", 7);
  first.Evidence.URL = "https://github.com/acme/atlas/pull/412";
  first.Why = std::string(200, 'w');
  first.Tags = {{"PR #412", "accent"}, {"needs you", "amber"}};
  Item second = LooseItem("issue:3", "  (#3) ", 1);
  second.Evidence.Kind = "issue";
  second.Label = "Try the QA list";
  Item third = LooseItem("branch:work", std::string(95, 'b'));
  const json::Value doc = cardsScene("atlas", "Loose ends", {}, {first, second, third});
  EXPECT_EQ(SceneProblems(doc), "");
  EXPECT_EQ(doc.at("title"), "atlas: loose ends");
  // The number is gone from the first name and the label replaces the blank second title. The
  // third name has all its 95 letters here, because only the card's title is clipped.
  EXPECT_EQ(doc.at("summary"), "Loose ends: Fix login; Try the QA list; " + std::string(95, 'b') + ".");
  EXPECT_FALSE(doc.contains("cues"));
  const json::Value& root = doc.at("root");
  EXPECT_EQ(root.at("type"), "cards");
  EXPECT_EQ(root.at("id"), "cards");
  EXPECT_EQ(root.at("eyebrow"), "atlas · loose ends");
  EXPECT_EQ(root.at("numbered"), true);
  const json::Value& cards = root.at("items");
  ASSERT_EQ(cards.size(), 3u);
  // The detail is cut to 160 characters: 159 letters and the ellipsis. The link is part of the ref
  // because this item has one.
  EXPECT_EQ(Plain(cards.at(0)), Plain(json::Value{{"id", "n1"},
                                               {"title", "Fix login"},
                                               {"rank", 1},
                                               {"enter", "now"},
                                               {"ref", {{"kind", "pr"}, {"id", "pr:412"}, {"url", first.Evidence.URL}}},
                                               {"detail", std::string(159, 'w') + "…"},
                                               {"tags", tagsJSON(first.Tags)}}));
  // A title that is only a number in parentheses gives the label; ranks are
  // places, whatever the items held; no reason, no detail.
  EXPECT_EQ(cards.at(1).at("title"), "Try the QA list");
  EXPECT_EQ(cards.at(1).at("rank"), 2);
  EXPECT_FALSE(cards.at(1).contains("detail"));
  EXPECT_FALSE(cards.at(1).contains("tags"));
  // Titles are cut to 90 characters, so 89 letters and the ellipsis remain of the 95.
  EXPECT_EQ(cards.at(2).at("title"), std::string(89, 'b') + "…");
  EXPECT_EQ(cards.at(2).at("rank"), 3);
}

TEST(CardsSceneTest, CardsTheLineNeverNamesAreBuiltAtTheLastName) {
  const std::vector<Item> items{LooseItem("pr:1", "One"), LooseItem("pr:2", "Two"), LooseItem("pr:3", "Three")};
  // pr:9 belongs to no item, so it has no card to build or light. Its word still counts as the
  // last mark: n1 and n3, which the line never names, are built at word 6 and not at word 3. They
  // are not lit, and n2 stays lit.
  const json::Value doc = cardsScene("atlas", "Loose ends", {{"pr:2", 3}, {"pr:9", 6}}, items);
  EXPECT_EQ(SceneProblems(doc), "");
  for (const json::Value& card : doc.at("root").at("items")) EXPECT_EQ(card.at("enter"), "cue");
  EXPECT_EQ(Plain(doc.at("cues")), Plain(json::Value::parse(R"([
    {"word":3,"do":"build","target":"n2"}, {"word":3,"do":"light","target":"n2"},
    {"word":6,"do":"build","target":"n1"}, {"word":6,"do":"build","target":"n3"}])")));
}

// With no names the summary is the label and a full stop, without the colon, and the items are an
// empty array.
TEST(CardsSceneTest, NoItems) {
  const json::Value doc = cardsScene("atlas", "Loose ends", {}, {});
  EXPECT_EQ(SceneProblems(doc), "");
  EXPECT_EQ(doc.at("root").at("items"), json::Value::array());
  EXPECT_EQ(doc.at("summary"), "Loose ends.");
}

}  // namespace
}  // namespace pellora::catchup
