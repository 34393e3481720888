/*
 * Checks how one stop of a tour becomes a scene document. The first two tests call sequenceNode
 * and graphNode directly and look at the pair they return, a JSON node and the cues that animate
 * it by word position. The later tests hand a material, a tour and a stop to stopScene and look at
 * the title, the summary, the root's children and the top-level cues. Sequence, Graph and
 * ThreeChapters build their values afresh on each call, so a change made by one test can't reach
 * another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "walk/scenes.h"
#include "walk/scenes_testing.h"

namespace pellora::walk {
namespace {

using testing::ExpectValidScene;

const std::string kDotSep = " \u00b7 ";

std::shared_ptr<Visual> Sequence() {
  auto v = std::make_shared<Visual>();
  v->ID = "v1";
  v->Kind = "sequence";
  v->Title = "What Run does, in order";
  v->Lanes = {"Run", "store"};
  v->Messages = {{"m1", 0, 1, "load", 3}, {"m2", 0, 1, "save", 0}, {"m3", 1, 0, "done", 9}};
  return v;
}

// The paths cover a nested file, a bare file name and an empty path, which the detail text shows
// as "main.go:120", "helper.go:4" and ":7".
std::shared_ptr<Visual> Graph() {
  auto v = std::make_shared<Visual>();
  v->ID = "v2";
  v->Kind = "calls";
  v->Title = "Which of these calls which";
  v->Nodes = {{"main", "main", "cmd/tool/app/main.go", 120}, {"n2", "helper", "helper.go", 4}, {"n3", "x", "", 7}};
  v->Edges = {{"call-1", "main", "n2", 0}};
  return v;
}

TEST(PictureNodeTest, SequenceMessagesAndCues) {
  Stop st;
  st.Visual = Sequence();
  auto [node, cues] = sequenceNode(st, "Stop 2");
  EXPECT_EQ(node["eyebrow"], "Stop 2" + kDotSep + "What Run does, in order");
  EXPECT_FALSE(node["messages"][0].contains("enter"));
  EXPECT_EQ(node["messages"][1]["note"], "line 0");
  EXPECT_TRUE(cues.empty());

  // h1 names no message here. A phrase is still enough to make the messages enter by cue, and with
  // no word to tie them to, all three are built at word 0.
  st.Phrases = {{4, "h1"}};
  std::tie(node, cues) = sequenceNode(st, "Stop 2");
  EXPECT_EQ(node["messages"][2]["enter"], "cue");
  EXPECT_EQ(cues, json::Value::parse(R"([{"word":0,"do":"build","target":"m1"},
      {"word":0,"do":"build","target":"m2"},{"word":0,"do":"build","target":"m3"}])"));

  // m1 and m2 are built when first named, the repeated m2 adds nothing and the unknown m9 is
  // dropped. m3 is never named, so it is built at 17, the last word with a known target, and not
  // at 20.
  st.Phrases = {{2, "m1"}, {9, "m2"}, {9, "m2"}, {20, "m9"}, {17, "m1"}};
  std::tie(node, cues) = sequenceNode(st, "Stop 2");
  EXPECT_EQ(cues, json::Value::parse(R"([
      {"word":2,"do":"build","target":"m1"},{"word":2,"do":"light","target":"m1"},
      {"word":9,"do":"build","target":"m2"},{"word":9,"do":"unlight","target":"m1"},{"word":9,"do":"light","target":"m2"},
      {"word":17,"do":"unlight","target":"m2"},{"word":17,"do":"light","target":"m1"},
      {"word":17,"do":"build","target":"m3"}])"));

  // Cut texts count the ellipsis in their length: 40 characters for a lane, 80 for a message label
  // or an eyebrow. With no title the eyebrow loses its trailing space but keeps the dot.
  auto v = Sequence();
  v->Title = "";
  v->Lanes = {std::string(50, 'a')};
  v->Messages = {{"m1", 0, 0, std::string(100, 'b'), 1}};
  st.Visual = v;
  std::tie(node, cues) = sequenceNode(st, std::string(90, 'e'));
  EXPECT_EQ(node["lanes"][0], std::string(39, 'a') + "…");
  EXPECT_EQ(node["messages"][0]["label"], std::string(79, 'b') + "…");
  EXPECT_EQ(node["eyebrow"], std::string(79, 'e') + "…");
  std::tie(node, cues) = sequenceNode(st, "Stop 1");
  EXPECT_EQ(node["eyebrow"], "Stop 1 \u00b7");
}

TEST(PictureNodeTest, GraphDetailsAndCues) {
  Stop st;
  st.Visual = Graph();
  // The graph is whole from the start, so its nodes have no "enter" and the cues only move the
  // light: each new target first puts out the one before.
  st.Phrases = {{1, "main"}, {4, "call-1"}, {8, "main"}};
  auto [node, cues] = graphNode(st, "Stop 3");
  EXPECT_EQ(node["nodes"][0]["detail"], "main.go:120");
  EXPECT_EQ(node["nodes"][1]["detail"], "helper.go:4");
  EXPECT_EQ(node["nodes"][2]["detail"], ":7");
  EXPECT_EQ(node["edges"][0]["label"], "line 0");
  EXPECT_FALSE(node["nodes"][0].contains("enter"));
  EXPECT_EQ(cues, json::Value::parse(R"([{"word":1,"do":"light","target":"main"},
      {"word":4,"do":"unlight","target":"main"},{"word":4,"do":"light","target":"call-1"},
      {"word":8,"do":"unlight","target":"call-1"},{"word":8,"do":"light","target":"main"}])"));
  auto v = Graph();
  v->Nodes[0].Name = std::string(70, 'f');
  st.Visual = v;
  std::tie(node, cues) = graphNode(st, "Stop 3");
  EXPECT_EQ(node["nodes"][0]["label"], std::string(59, 'f') + "…");
}

Tour ThreeChapters() {
  Tour t;
  for (auto [id, title] : std::vector<std::pair<std::string, std::string>>{
           {"c1", "Setup"}, {"c2", "Parsing"}, {"c3", "Wrap-up"}}) {
    Chapter c;
    c.ID = id;
    c.Title = title;
    c.Treatment = "tour";
    t.Chapters.push_back(c);
  }
  return t;
}

// The rail is the first child and the main node the second. With no title of its own, the stop
// takes its chapter's for the scene title.
TEST(StopSceneTest, EyebrowRailAndMainNode) {
  Material m;
  m.Subject.Kind = "pr";
  m.Subject.Project = "widgets";
  m.Subject.Number = 12;
  Tour t = ThreeChapters();
  Stop st;
  st.N = 3;
  st.Chapter = "c2";
  st.Kind = "code";
  st.Path = "lib/parse";
  st.From = 10;
  st.To = 42;
  st.Rows = {{' ', 10, 10, "parse()"}};
  st.Highlights = {{"h1", 10, 1, ""}};
  st.Phrases = {{0, "h1"}};
  t.Stops = {st};
  json::Value doc = stopScene(m, t, st);
  ExpectValidScene(doc);
  const std::string eyebrow = "Stop 3" + kDotSep + "Parsing";
  EXPECT_EQ(doc["title"], "A tour of widgets #12: Parsing");
  EXPECT_EQ(doc["summary"], eyebrow + ": lib/parse, lines 10 to 42.");
  ASSERT_EQ(doc["root"]["children"].size(), 2u);
  EXPECT_EQ(doc["root"]["children"][0]["current"], "c2");
  EXPECT_EQ(doc["root"]["children"][1]["type"], "code");
  EXPECT_EQ(doc["root"]["children"][1]["eyebrow"], eyebrow);
  EXPECT_EQ(doc["cues"].size(), 1u);

  // A closing stop swaps "Stop 3" for "One more look" and uses its own title. Without a chapter
  // the eyebrow has no separator, and without phrases the document has no "cues" member at all.
  Stop close = st;
  close.Kind = "close";
  close.Chapter = "c3";
  close.Title = "Looking back";
  doc = stopScene(m, t, close);
  ExpectValidScene(doc);
  EXPECT_EQ(doc["root"]["children"][1]["eyebrow"], "One more look" + kDotSep + "Wrap-up");
  EXPECT_EQ(doc["title"], "A tour of widgets #12: Looking back");
  close.Chapter = "";
  close.Phrases.clear();
  doc = stopScene(m, t, close);
  EXPECT_EQ(doc["root"]["children"][1]["eyebrow"], "One more look");
  EXPECT_FALSE(doc.contains("cues"));

  // An unknown chapter and a blank title leave nothing to add after the stop number or after the
  // colon.
  Stop lost = st;
  lost.Chapter = "zz";
  lost.Title = " ";
  doc = stopScene(m, t, lost);
  EXPECT_EQ(doc["root"]["children"][1]["eyebrow"], "Stop 3");
  EXPECT_EQ(doc["title"], "A tour of widgets #12:");

  // A tour of one chapter gets no rail, which leaves the main node as the only child.
  Tour single;
  single.Chapters = {t.Chapters[0]};
  doc = stopScene(m, single, st);
  ExpectValidScene(doc);
  EXPECT_EQ(doc["root"]["children"].size(), 1u);
}

TEST(StopSceneTest, PicturesChooseTheirNode) {
  Material m;
  Tour t = ThreeChapters();
  Stop st;
  st.N = 1;
  st.Chapter = "c1";
  st.Path = "run.go";
  st.Visual = Sequence();
  st.Phrases = {{0, "m1"}};
  json::Value doc = stopScene(m, t, st);
  ExpectValidScene(doc);
  EXPECT_EQ(doc["root"]["children"][1]["type"], "sequence");
  EXPECT_EQ(doc["summary"], "Stop 1" + kDotSep + "Setup: What Run does, in order, from run.go.");

  st.Visual = Graph();
  st.Phrases = {{0, "main"}};
  doc = stopScene(m, t, st);
  ExpectValidScene(doc);
  EXPECT_EQ(doc["root"]["children"][1]["type"], "callgraph");
  EXPECT_EQ(doc["summary"], "Stop 1" + kDotSep + "Setup: Which of these calls which.");

  // A picture of a kind with no node of its own falls back to the code node.
  auto other = Graph();
  other->Kind = "tree";
  st.Visual = other;
  doc = stopScene(m, t, st);
  EXPECT_EQ(doc["root"]["children"][1]["type"], "code");
}

}  // namespace
}  // namespace pellora::walk
