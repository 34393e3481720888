/*
 * Checks the ranking of waiting briefings and the exact JSON text of the backlog records. Small
 * helpers build items and pull out their ranks, so that a ranking case is a list of items beside
 * the ranks it should get, place by place. The record tests compare encoded text as a whole, which
 * fixes the order of the members and which of them are left out when empty. They also decode text
 * back, to show what is accepted and what is refused.
 */
#include "protocol/backlog.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

// A fixed instant keeps the cases independent of the clock; the ranking cases use it only as a
// base for earlier and later times.
constexpr std::int64_t kToday = 1'700'000'000;
constexpr std::int64_t kDay = 86'400;

// Sets the members that the ranking goes by, and an id to recognise the item; the rest keep their
// defaults, so a new item starts with rank 0.
BacklogItem Item(std::string id, std::string kind, std::int64_t at, bool digested = false) {
  BacklogItem item;
  item.id = std::move(id);
  item.kind = std::move(kind);
  item.ts = At(at);
  item.digested = digested;
  return item;
}

// Ranks in list order, not in order of play: {2, 1} says that the first listed item is played
// second.
std::vector<int> Ranks(const std::vector<BacklogItem>& items) {
  std::vector<int> ranks;
  for (const auto& item : items) ranks.push_back(item.rank);
  return ranks;
}

TEST(RankBacklog, OrdersByTierThenTimeStably) {
  struct Case {
    std::string name;
    std::vector<BacklogItem> items;
    std::vector<int> ranks;
  };
  // Tier comes before time. In "done last" the done item is a day older than the progress item and
  // still gets 3, while the snag dated a day later gets 1. Within a tier the older item wins, so a
  // decision at kToday goes before a question five seconds later.
  const Case cases[] = {
      {"empty", {}, {}},
      {"only digested", {Item("a", "question", kToday, true), Item("b", "snag", kToday, true)}, {0, 0}},
      {"snag of yesterday, question of today",
       {Item("snag", "snag", kToday - kDay), Item("question", "question", kToday)},
       {2, 1}},
      {"decision ties with question by time",
       {Item("q", "question", kToday + 5), Item("d", "decision", kToday)},
       {2, 1}},
      {"unknown kind ranks with progress by time",
       {Item("p", "progress", kToday + 10), Item("news", "news", kToday), Item("none", "", kToday + 20)},
       {2, 1, 3}},
      {"done last",
       {Item("done", "done", kToday - kDay), Item("p", "progress", kToday), Item("s", "snag", kToday + kDay)},
       {3, 2, 1}},
      {"equal kind and time keep list order",
       {Item("d1", "done", kToday), Item("d2", "done", kToday), Item("d3", "done", kToday)},
       {1, 2, 3}},
      {"digested items are skipped in the numbering",
       {Item("a", "question", kToday, true), Item("b", "snag", kToday), Item("c", "question", kToday + 1)},
       {0, 2, 1}},
  };
  for (const auto& c : cases) {
    auto ranked = RankBacklog(c.items);
    EXPECT_EQ(Ranks(ranked), c.ranks) << c.name;
    // The sizes must agree before the loop below, which indexes both lists with the same i.
    ASSERT_EQ(ranked.size(), c.items.size()) << c.name;
    // The ids stay in their old places: ranking numbers the items and does not sort the list.
    for (std::size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(ranked[i].id, c.items[i].id) << c.name;
  }
}

TEST(RankBacklog, ResetsOldRanksAndLeavesTheInputAlone) {
  std::vector<BacklogItem> items = {Item("a", "done", kToday), Item("b", "question", kToday, true)};
  // Stale ranks that the call must replace: the lone undigested item goes from 7 to 1, and the
  // digested one from 3 to 0. The input list still shows 7 and 3 afterwards, since the ranks are
  // set on a copy.
  items[0].rank = 7;
  items[1].rank = 3;
  items[0].urgency = 9;  // urgency takes no part
  auto ranked = RankBacklog(items);
  EXPECT_EQ(Ranks(ranked), (std::vector<int>{1, 0}));
  EXPECT_EQ(Ranks(items), (std::vector<int>{7, 3}));
  EXPECT_EQ(ranked[0].urgency, 9);
}

TEST(BacklogItem, TraitsSitBetweenDigestedAndScene) {
  BacklogItem item = Item("b1", "snag", 0);
  item.session_id = "s";
  item.turn_id = "t";
  item.project = "web";
  item.identity = {.name = "Web", .voice = "v", .colour = "#000000"};
  item.text = "The build broke.";
  // Members left unset, such as cwd, rank and options, leave no key at all, but needs_input and
  // digested are written even when false. The time 0 comes out as the start of 1970 in UTC.
  EXPECT_EQ(Encoded(item), R"({"id":"b1","session_id":"s","turn_id":"t","project":"web",)"
                           R"("identity":{"name":"Web","voice":"v","colour":"#000000"},"text":"The build broke.",)"
                           R"("needs_input":false,"ts":"1970-01-01T00:00:00Z","digested":false,"kind":"snag"})");

  item.cwd = "/w";
  item.kind_from = "wording";
  item.kind_evidence = "waiting on a question";
  item.urgency = 2;
  item.rank = 1;
  item.gist = "build";
  item.spoken_seconds = 4;
  item.short_ = "Build broke.";
  item.short_seconds = 2;
  item.refined = true;
  item.scene = *json::Parse(R"({"kind":"card"})");
  // The detail is left empty on purpose: the expected text below has no "detail" key in the
  // option.
  item.options = {{.id = "o1", .label = "Retry", .reply = "retry it"}};
  item.muted = true;
  std::string text = Encoded(item);
  EXPECT_EQ(text, R"({"id":"b1","session_id":"s","turn_id":"t","project":"web","cwd":"/w",)"
                  R"("identity":{"name":"Web","voice":"v","colour":"#000000"},"text":"The build broke.",)"
                  R"("needs_input":false,"ts":"1970-01-01T00:00:00Z","digested":false,"kind":"snag",)"
                  R"("kind_from":"wording","kind_evidence":"waiting on a question","urgency":2,"rank":1,)"
                  R"("gist":"build","spoken_seconds":4,"short":"Build broke.","short_seconds":2,"refined":true,)"
                  R"("scene":{"kind":"card"},"options":[{"id":"o1","label":"Retry","reply":"retry it"}],"muted":true})");
  auto back = json::Decode<BacklogItem>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->short_, "Build broke.");
  EXPECT_EQ(back->traits().kind_from, "wording");
  // Encoding the decoded item again compares all the members at once; one lost in reading would be
  // missing from this text.
  EXPECT_EQ(Encoded(*back), text);

  // Numbers are not read from strings, and a wrong type deep inside a list fails the whole item.
  EXPECT_FALSE(json::Decode<BacklogItem>(R"({"rank":"1"})"));
  EXPECT_FALSE(json::Decode<BacklogItem>(R"({"options":[{"id":1}]})"));
}

TEST(BacklogRecords, FramesAndLocalApiBodies) {
  // A list that was never set is written as null, while a list that is set but empty is written as
  // [], as the next case shows.
  EXPECT_EQ(Encoded(Backlog{}), R"({"type":"backlog","backlog":null})");
  Backlog backlog{.backlog = RankBacklog({})};
  EXPECT_EQ(Encoded(backlog), R"({"type":"backlog","backlog":[]})");
  EXPECT_EQ(Encoded(BacklogCleared{.ids = std::vector<std::string>{"b1"}, .via = "cli"}),
            R"({"type":"backlog_cleared","ids":["b1"],"via":"cli"})");
  EXPECT_EQ(Encoded(BacklogPlay{}), R"({"type":"backlog_play"})");
  // The bodies of the local API carry no type, so a request with nothing set is an empty object.
  EXPECT_EQ(Encoded(ClearRequest{}), R"({})");
  EXPECT_EQ(Encoded(ClearRequest{.ids = {"a"}, .via = "cli"}), R"({"ids":["a"],"via":"cli"})");
  // The three counts are written even at zero; the ids and the spoken text are left out when
  // empty.
  EXPECT_EQ(Encoded(ClearStatus{}), R"({"waiting":0,"cleared":0,"need_you":0})");
  EXPECT_EQ(Encoded(ClearStatus{.waiting = 2, .ids = {"a", "b"}, .cleared = 2, .need_you = 1,
                                .said = "Cleared 2 briefings."}),
            R"({"waiting":2,"ids":["a","b"],"cleared":2,"need_you":1,"said":"Cleared 2 briefings."})");

  // A member that the record does not know, here "extra", is passed over without an error.
  auto play = json::Decode<BacklogPlay>(R"({"type":"backlog_play","item_id":"b7","extra":1})");
  ASSERT_TRUE(play);
  EXPECT_EQ(play->item_id, "b7");
}

}  // namespace
}  // namespace pellora::protocol
