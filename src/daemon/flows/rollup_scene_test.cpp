// The rollup scene of the waiting briefings, checked by the scene validator.
#include "daemon/flows/rollup_scene.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/flows/rollup_lines.h"
#include "json/marshal.h"
#include "scene/scene.h"

namespace pellora::daemon {
namespace {

using SceneItems = std::vector<protocol::BacklogItem>;

// Leaves gist, colour and muted at their defaults, so a row made from this briefing takes its gist
// from the first twelve of the text's sixteen words, ending at "alike,". The kind goes in
// unchecked, which lets tests pass an unknown or empty one.
protocol::BacklogItem SceneBrief(const std::string& id, const std::string& kind, const std::string& project,
                              const std::string& session, const std::string& name = "") {
  protocol::BacklogItem item;
  item.id = id;
  // An empty id still gives a turn id of "t-", which is where the expected row id "b-t-" comes
  // from.
  item.turn_id = "t-" + id;
  item.kind = kind;
  item.project = project;
  item.session_id = session;
  item.identity.name = name;
  item.text = "The tests pass now and the parser reads tabs and blanks alike, so the import works.";
  return item;
}

// Comparing the marshalled text checks key order as well as values. If marshalling fails, the
// expectation records it and the empty string lets the caller's comparison go on.
std::string SceneText(const json::Value& v) {
  auto text = json::Marshal(v, json::Indent::kTwoSpaces);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Joins the validator's problems one to a line, so comparing with "" prints each of them when a
// test fails.
std::string SceneProblems(const json::Value& doc) {
  std::string out;
  for (const std::string& p : scene::Validate(doc)) out += p + "\n";
  return out;
}

TEST(RollupScene, NoBriefingsNoScene) { EXPECT_TRUE(rollupScene(SceneItems{}, json::Value::array()).is_null()); }

// Groups stand in the order their keys first appear: b1 opens "shop", b2 has a blank project and
// so is keyed by its session "s2", and b3 and the last item then join "shop". The row of b3 names
// no session because its label equals the group's name. The unknown kind "weird" is shown and
// counted as progress.
TEST(RollupScene, GroupsRowsAndTheirMembers) {
  SceneItems items = {
      SceneBrief("b1", "decision", "shop", "s1", "rex"),
      SceneBrief("b2", "weird", " ", "s2", "api"),
      SceneBrief("b3", "done", "shop", "s3", "shop"),
      SceneBrief("", "snag", "shop", "s4", "kit"),
  };
  items[0].gist = "  Pick the new name  ";
  // Seven characters in mixed case pass the colour check and are kept as written; the group takes
  // this colour too, as b1 is its first member. The three colours below fail on length: 3, 8 and 4
  // characters.
  items[0].identity.colour = "#AbC123";
  items[0].muted = true;
  items[1].identity.colour = "red";
  items[2].identity.colour = "#abcdef1";
  items[3].identity.colour = "#abc";
  // The cues follow the order of the items, not of the groups, so b-b2 is lit before b-b3.
  const json::Value cues = lightRows(items, 0);
  const json::Value doc = rollupScene(items, cues);
  EXPECT_EQ(SceneText(doc), R"({
  "format": "pellora.scene/0",
  "minor": 3,
  "title": "Waiting briefings",
  "summary": "4 waiting: 1 decision, 1 snag, 1 progress note and 1 finished piece of work.",
  "root": {
    "type": "rollup",
    "id": "rollup",
    "eyebrow": "Waiting",
    "groups": [
      {
        "id": "g-shop",
        "name": "shop",
        "rows": [
          {
            "id": "b-b1",
            "gist": "Pick the new name",
            "kind": "decision",
            "briefing_id": "b1",
            "muted": true,
            "session": "rex",
            "colour": "#AbC123"
          },
          {
            "id": "b-b3",
            "gist": "The tests pass now and the parser reads tabs and blanks alike,...",
            "kind": "done",
            "briefing_id": "b3"
          },
          {
            "id": "b-t-",
            "gist": "The tests pass now and the parser reads tabs and blanks alike,...",
            "kind": "snag",
            "briefing_id": "",
            "session": "kit"
          }
        ],
        "session_id": "s1",
        "colour": "#AbC123"
      },
      {
        "id": "g-s2",
        "name": "api",
        "rows": [
          {
            "id": "b-b2",
            "gist": "The tests pass now and the parser reads tabs and blanks alike,...",
            "kind": "progress",
            "briefing_id": "b2"
          }
        ],
        "session_id": "s2"
      }
    ]
  },
  "cues": [
    {
      "word": 0,
      "do": "light",
      "target": "b-b1"
    },
    {
      "word": 0,
      "do": "light",
      "target": "b-b2"
    },
    {
      "word": 0,
      "do": "light",
      "target": "b-b3"
    },
    {
      "word": 0,
      "do": "light",
      "target": "b-t-"
    }
  ]
})");
  EXPECT_EQ(SceneProblems(doc), "");
}

// The group id is "g-" plus at most 76 characters of the key, while the name is cut separately at
// 80, so the same 100-letter project gives two different lengths.
TEST(RollupScene, LongValuesAreCutAndBlankOnesFallBack) {
  protocol::BacklogItem item = SceneBrief("b1", "progress", std::string(100, 'p'), std::string(130, 's'));
  item.gist = std::string(250, 'g');
  protocol::BacklogItem blank = SceneBrief("b2", "progress", "", "s2");
  // With no gist and no words in the text, the row has to use its fixed fallback.
  blank.text = " ";
  const json::Value doc = rollupScene(SceneItems{item, blank}, json::Value::array());
  const json::Value& groups = doc["root"]["groups"];
  EXPECT_EQ(groups[0]["name"], std::string(80, 'p'));
  EXPECT_EQ(groups[0]["id"], "g-" + std::string(76, 'p'));
  EXPECT_EQ(groups[0]["session_id"], std::string(120, 's'));
  EXPECT_EQ(groups[0]["rows"][0]["gist"], std::string(200, 'g'));
  EXPECT_EQ(groups[1]["name"], "A session");
  EXPECT_EQ(groups[1]["rows"][0]["gist"], "A briefing");
  // The label is compared with the group's name before "A session" replaces it, and an empty label
  // adds no session.
  EXPECT_FALSE(groups[1]["rows"][0].contains("session"));
  // An empty cue array leaves the key out altogether.
  EXPECT_FALSE(doc.contains("cues"));
  EXPECT_EQ(SceneProblems(doc), "");
}

TEST(RollupScene, CarriesTheLinesCuesAndValidates) {
  SceneItems five = {SceneBrief("d1", "decision", "api", "s1"), SceneBrief("d2", "decision", "web", "s2"),
                SceneBrief("f1", "done", "api", "s1"), SceneBrief("f2", "done", "web", "s2"),
                SceneBrief("f3", "done", "cli", "s3")};
  const rollupLine opening = openingLine(five, false, true);
  const json::Value doc = rollupScene(five, opening.cues);
  // Five briefings are within the limits, so no row is cut and the cues must come through
  // unchanged and in order.
  EXPECT_EQ(json::Marshal(doc["cues"]).value_or(""), json::Marshal(opening.cues).value_or(""));
  EXPECT_EQ(SceneProblems(doc), "");
  EXPECT_EQ(SceneProblems(rollupScene(five, endingLine(five, true).cues)), "");
}

// A backlog past the format's limits (100 rows a group, 40 groups, 200 cues)
// is cut to them, so the phone still gets a scene it can draw.
TEST(RollupScene, ABigBacklogIsCutToTheFormatsLimits) {
  SceneItems items;
  for (int i = 0; i < 101; ++i) items.push_back(SceneBrief("one" + std::to_string(i), "done", "big", "s0"));
  // These 41 projects and "big" make 42 groups from 142 briefings. The cut drops one100 by the row
  // limit, and p39 and p40 by the group limit.
  for (int i = 0; i < 41; ++i) {
    items.push_back(SceneBrief("p" + std::to_string(i), "progress", "proj" + std::to_string(i), "s" + std::to_string(i + 1)));
  }
  const json::Value doc = rollupScene(items, lightRows(items, 0));
  EXPECT_EQ(SceneProblems(doc), "");
  const json::Value& groups = doc["root"]["groups"];
  // Stops the test here on a wrong size, since index 39 is read below.
  ASSERT_EQ(groups.size(), 40u);
  EXPECT_EQ(groups[0]["rows"].size(), 100u);
  EXPECT_EQ(groups[39]["name"], "proj38");
  // The summary counts the whole backlog, including the three briefings that have no row.
  EXPECT_EQ(doc["summary"], "142 waiting: 41 progress notes and 101 finished pieces of work.");
  // 142 cues less the 3 for cut rows leaves 139, below the cue limit, so this checks the dropping
  // by target alone.
  ASSERT_EQ(doc["cues"].size(), 100u + 39u);  // the cut rows' cues go with them
  EXPECT_EQ(doc["cues"][99]["target"], "b-one99");
  // The cue for one100 would have stood at index 100; with it gone, p0 moves up.
  EXPECT_EQ(doc["cues"][100]["target"], "b-p0");

  // Cues past 200 are left out, in their order.
  SceneItems few = {SceneBrief("a", "done", "x", "s")};
  json::Value many = json::Value::array();
  // Each call gives one cue for the single row, at word i, so a cue's word equals its position.
  // The row is in the scene, which leaves the count limit as the sole reason to drop any.
  for (int i = 0; i < 300; ++i) many.push_back(lightRows(few, i)[0]);
  const json::Value cut = rollupScene(few, many);
  EXPECT_EQ(SceneProblems(cut), "");
  ASSERT_EQ(cut["cues"].size(), 200u);
  EXPECT_EQ(cut["cues"][199]["word"], 199);
}

// The empty kind and "musing" count as progress, which with items 2 and 5 makes 4. Kinds are
// listed in a fixed order, not by first appearance, and a single kind is written in the singular
// without "and".
TEST(RollupScene, Summary) {
  SceneItems seven = {SceneBrief("1", "decision", "a", "s"), SceneBrief("2", "progress", "a", "s"),
                 SceneBrief("3", "snag", "a", "s"),     SceneBrief("4", "decision", "a", "s"),
                 SceneBrief("5", "progress", "a", "s"), SceneBrief("6", "", "a", "s"),
                 SceneBrief("7", "musing", "a", "s")};
  EXPECT_EQ(rollupSummary(seven), "7 waiting: 2 decisions, 1 snag and 4 progress notes.");
  EXPECT_EQ(rollupSummary(SceneItems{SceneBrief("1", "done", "a", "s")}), "1 waiting: 1 finished piece of work.");
}

}  // namespace
}  // namespace pellora::daemon
