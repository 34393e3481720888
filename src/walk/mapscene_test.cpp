/*
 * Checks the scenes built from hand-made chapters, stops and marks by reading the JSON fields they
 * produce. Small builders fill in just the members a test needs. The cases follow a tour's life:
 * the opening scene, the chapter entries and their labels, the map with its cues, then the numbers
 * put into a stored scene once stops are known. The complete scenes built for the opening and map
 * tests also go through ExpectValidScene.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/scenes.h"
#include "walk/scenes_testing.h"

namespace pellora::walk {
namespace {

using testing::ExpectValidScene;

Chapter MakeChapter(std::string id, std::string title, std::string treatment = "tour") {
  Chapter c;
  c.ID = std::move(id);
  c.Title = std::move(title);
  c.Treatment = std::move(treatment);
  return c;
}

Stop NumberedStop(int n, std::string chapter, std::string kind = "code") {
  Stop s;
  s.N = n;
  s.Chapter = std::move(chapter);
  s.Kind = std::move(kind);
  return s;
}

// Kind, Project and Number lead to the eyebrow "A tour of widgets #12", while Name is the headline
// used when the title is blank.
Material PrMaterial(std::string title, std::string stats) {
  Material m;
  m.Subject.Kind = "pr";
  m.Subject.Project = "widgets";
  m.Subject.Number = 12;
  m.Subject.Name = "pull request 12";
  m.Title = std::move(title);
  m.Stats = std::move(stats);
  return m;
}

TEST(OpeningSceneTest, HeadlineStatsAndTree) {
  Material m = PrMaterial("Retry the upload", "2 files · +10 \u22122");
  // Two units with paths are enough for fileTree to give a tree, which becomes the fourth child.
  for (const char* p : {"a.go", "b.go"}) {
    auto u = std::make_shared<Unit>();
    u->ID = std::string("u") + p;
    u->Path = p;
    m.Units.push_back(u);
  }
  json::Value doc = openingScene(m);
  ExpectValidScene(doc);
  EXPECT_EQ(doc["title"], "A tour of widgets #12");
  EXPECT_EQ(doc["summary"], "Retry the upload. 2 files · +10 \u22122");
  const json::Value& kids = doc["root"]["children"];
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids[0]["role"], "eyebrow");
  EXPECT_EQ(kids[1]["text"], "Retry the upload");
  EXPECT_EQ(kids[2]["color"], "dim");
  EXPECT_EQ(kids[3]["type"], "filetree");

  // A blank title falls back to the subject's name. Empty stats drop the caption and no units
  // means no tree, so two children remain, and the summary ends at the full stop.
  m = PrMaterial("   ", "");
  doc = openingScene(m);
  ExpectValidScene(doc);
  EXPECT_EQ(doc["root"]["children"].size(), 2u);
  EXPECT_EQ(doc["root"]["children"][1]["text"], "pull request 12");
  EXPECT_EQ(doc["summary"], "pull request 12.");
}

// Gives each chapter a different mix of fields, so that the branches of chapterDetail and
// chapterSize show in the entries.
TEST(MapSceneTest, ChapterEntries) {
  Tour t;
  Chapter c1 = MakeChapter("g1", "The walk planner");
  c1.Files = 3;
  c1.Add = 120;
  c1.Del = 4;
  c1.Covers = "Planning...";
  c1.Note = "two files moved";
  Chapter c2 = MakeChapter("g2", "Renames", "skim");
  c2.Why = "mostly renames";
  c2.Note = "two files moved";
  c2.Lines = 80;
  c2.Files = 1;
  // With no Covers, Why or Note, the detail comes from the first path, and with no changes or
  // lines the size is just the file count.
  Chapter c3 = MakeChapter("g3", "Docs", "skip");
  c3.Paths = {"a", "b"};
  // The title is 10 characters over the limit of 120, so 119 are kept and the ellipsis takes the
  // last place.
  Chapter c4 = MakeChapter("g4", std::string(130, 'x'));
  c4.Covers = "covers the note";
  c4.Note = "the note";
  // Why is set on a chapter with treatment "tour", where it must be ignored; the detail stays
  // "covers the note".
  c4.Why = "\u00e9tat";
  t.Chapters = {c1, c2, c3, c4};
  // The stops of g1 arrive as 4, 2, 3 to show that the range comes from sorted numbers, 2 to 4. g2
  // has a single stop and so no last_stop.
  t.Stops = {NumberedStop(4, "g1"), NumberedStop(2, "g1"), NumberedStop(3, "g1"), NumberedStop(5, "g2"),
             NumberedStop(6, "g3", "close"), NumberedStop(0, "g3")};
  json::Value entries = chapterStops(t, false);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["first_stop"], 2);
  EXPECT_EQ(entries[0]["last_stop"], 4);
  EXPECT_EQ(entries[0]["detail"], "Planning. Two files moved");
  EXPECT_EQ(entries[0]["change"], "3 files  +120 \u22124");
  EXPECT_EQ(entries[0]["label"], "Walk");
  EXPECT_FALSE(entries[0].contains("skim"));
  EXPECT_EQ(entries[1]["first_stop"], 5);
  EXPECT_FALSE(entries[1].contains("last_stop"));
  EXPECT_EQ(entries[1]["detail"], "Mostly renames. Two files moved");
  EXPECT_EQ(entries[1]["change"], "1 file, 80 lines");
  EXPECT_EQ(entries[1]["skim"], "skim");
  EXPECT_FALSE(entries[2].contains("first_stop"));  // the close and stop 0 count for none
  EXPECT_EQ(entries[2]["detail"], "a");
  EXPECT_EQ(entries[2]["change"], "0 files");
  EXPECT_EQ(entries[3]["detail"], "covers the note");
  std::string title = entries[3]["title"];
  EXPECT_EQ(title, std::string(119, 'x') + "…");
  EXPECT_FALSE(entries[0].contains("enter"));
  EXPECT_EQ(chapterStops(t, true)[0]["enter"], "cue");

  // Without a note, Why stands alone, and its accented first letter must be raised as one
  // character.
  c2.Why = "\u00e9tat";
  c2.Note = "";
  t.Chapters = {c2};
  EXPECT_EQ(chapterStops(t, false)[0]["detail"], "\u00c9tat");
}

// Covers a dropped leading word, a joiner in second place, trimmed punctuation, a title that is
// only a filler word, and lengths counted in bytes: "été" has five, so it stands alone.
TEST(MapSceneTest, ShortLabels) {
  struct Case {
    std::string title, want;
  };
  for (const Case& c : std::vector<Case>{{"The walk planner", "Walk"},
                                         {"How it works", "It works"},
                                         {"API for tours", "API"},
                                         {"UI layout", "UI layout"},
                                         {"Caching:", "Caching"},
                                         {"the", "the"},
                                         {"\u00e9t\u00e9 long", "\u00c9t\u00e9"},
                                         {"go, now", "Go, now"}}) {
    EXPECT_EQ(shortLabel(c.title), c.want) << c.title;
  }
  Tour t;
  // The label is capitalised first and cut to 24 afterwards: "L", 22 letters and the ellipsis.
  t.Chapters = {MakeChapter("g1", std::string(30, 'l'))};
  std::string label = chapterStops(t, false)[0]["label"];
  EXPECT_EQ(label, "L" + std::string(22, 'l') + "…");
}

TEST(MapSceneTest, CuesNoteAndSummary) {
  Material m = PrMaterial("Retry", "3 files");
  Tour t;
  t.Chapters = {MakeChapter("c1", "Parsing"), MakeChapter("c2", "Docs", "skip"), MakeChapter("c3", "Tests", "skip"),
                MakeChapter("c4", "Build", "skip")};
  // "zz" matches no chapter and must leave no cue. The second mark for c1 lights it again without
  // a second build, and c3 and c4 have no mark.
  std::vector<catchup::Mark> marks{{"c1", 3}, {"zz", 5}, {"c2", 9}, {"c1", 15}};
  json::Value doc = mapScene(m, t, marks);
  ExpectValidScene(doc);
  // The order matters within a word: build, then unlight the old chapter, then light the new one.
  // The builds for c3 and c4 come at the end though they carry word 3, the word of the first mark.
  EXPECT_EQ(doc["cues"], json::Value::parse(R"([
    {"word":3,"do":"build","target":"c1"},{"word":3,"do":"light","target":"c1"},
    {"word":9,"do":"build","target":"c2"},{"word":9,"do":"unlight","target":"c1"},{"word":9,"do":"light","target":"c2"},
    {"word":15,"do":"unlight","target":"c2"},{"word":15,"do":"light","target":"c1"},
    {"word":3,"do":"build","target":"c3"},{"word":3,"do":"build","target":"c4"}])"));
  EXPECT_EQ(doc["summary"], "The tour's map: Parsing; Docs; Tests; Build.");
  EXPECT_EQ(doc["root"]["note"], "Left out: docs, tests and build.");
  EXPECT_EQ(doc["root"]["meta"], "3 files");
  EXPECT_EQ(doc["root"]["stops"][0]["enter"], "cue");

  // Two marks in a row for one chapter give no "unlight" between them, as the chapter lit last is
  // the same one.
  doc = mapScene(m, t, {{"c1", 2}, {"c1", 4}});
  json::Value lights = json::Value::array();
  for (const auto& c : doc["cues"]) {
    if (c["target"] == "c1") lights.push_back(c["do"]);
  }
  EXPECT_EQ(lights, json::Value::parse(R"(["build","light","light"])"));

  // Leaves Docs as the one skipped chapter, so the note names it alone. With no marks the scene
  // has no "cues" member and the entries don't wait for one.
  t.Chapters[2].Treatment = "tour";
  t.Chapters[3].Treatment = "tour";
  doc = mapScene(m, t, {});
  ExpectValidScene(doc);
  EXPECT_FALSE(doc.contains("cues"));
  EXPECT_FALSE(doc["root"]["stops"][0].contains("enter"));
  EXPECT_EQ(doc["root"]["note"], "Left out: docs.");
}

TEST(MapSceneTest, RailAndRenumbering) {
  Tour t;
  t.Chapters = {MakeChapter("ch1", "One"), MakeChapter("ch2", "Two")};
  EXPECT_EQ(rail(t, "ch2")["current"], "ch2");
  EXPECT_FALSE(rail(t, "nope").contains("current"));

  Material m = PrMaterial("Retry", "");
  // The tour has no stops yet, so the map's entries start without numbers; NumberStops adds them
  // afterwards.
  json::Value map = mapScene(m, t, {});
  EXPECT_FALSE(map["root"]["stops"][0].contains("first_stop"));
  std::optional<json::Value> renumbered = NumberStops(map, {NumberedStop(1, "ch1"), NumberedStop(2, "ch1")});
  ASSERT_TRUE(renumbered);
  EXPECT_EQ((*renumbered)["root"]["stops"][0]["first_stop"], 1);
  EXPECT_EQ((*renumbered)["root"]["stops"][0]["last_stop"], 2);
  EXPECT_FALSE(map["root"]["stops"][0].contains("first_stop"));  // the given scene is untouched

  // A stored range shrinks to one stop: last_stop goes.
  std::optional<json::Value> again = NumberStops(renumbered, {NumberedStop(3, "ch1")});
  EXPECT_EQ((*again)["root"]["stops"][0]["first_stop"], 3);
  EXPECT_FALSE((*again)["root"]["stops"][0].contains("last_stop"));

  // The one stop is a closing stop, which counts for no chapter, so the result equals the scene
  // passed in.
  EXPECT_EQ(*NumberStops(map, {NumberedStop(4, "ch9", "close")}), map);
  EXPECT_FALSE(NumberStops(std::nullopt, {}));

  // A rail nested in a stack is renumbered; a tour node without numbers is not.
  json::Value nested = newScene("t", "", {{"type", "stack"}, {"spacing", 12},
                                          {"children", json::Value::array({rail(t, "ch1")})}}, json::Value::array());
  // The second rail loses its "numbers" member, so its entry for ch2 must stay unnumbered while
  // the same entry in the first rail gets 7.
  nested["root"]["children"].push_back(rail(t, "ch2"));
  nested["root"]["children"][1].erase("numbers");
  json::Value got = *NumberStops(nested, {NumberedStop(7, "ch2")});
  EXPECT_EQ(got["root"]["children"][0]["stops"][1]["first_stop"], 7);
  EXPECT_FALSE(got["root"]["children"][1]["stops"][1].contains("first_stop"));
}

}  // namespace
}  // namespace pellora::walk
