// Comment cards on a stop's scenes: which node shows a line, where a card
// goes, the highlight it lights, its footer, the scene shown with a
// read-back and the card taken out again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/speech/speech_testing.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/drafts_testing.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

json::Value node(const char* type, int first, const std::string& source) {
  json::Value n = {{"type", type}, {"id", "n"}, {"source", source}};
  if (first != 0) n["first_line"] = first;
  return n;
}

std::string lines(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("code " + std::to_string(i));
  return base::Join(out, "\n");
}

TEST(CommentCards, ANodeShowsTheLinesOfTheNewFile) {
  struct Case {
    json::Value node;
    int line;
    bool shows;
  };
  for (const Case& c : std::vector<Case>{
           {node("code", 261, lines(8)), 266, true},
           {node("code", 261, lines(8)), 268, true},
           {node("code", 261, lines(8)), 269, false},
           {node("code", 261, lines(8)), 260, false},
           {node("code", 261, lines(4)), 270, false},
           {node("code", 0, lines(3)), 1, true},  // no first line: from 1
           {node("code", 0, lines(3)), 3, true},
           // Removed lines have no number in the new file.
           {node("diff", 10, " a\n-gone\n-gone too\n+b\n c"), 11, true},
           {node("diff", 10, " a\n-gone\n-gone too\n+b\n c"), 12, true},
           {node("diff", 10, " a\n-gone\n-gone too\n+b\n c"), 13, false},
       }) {
    EXPECT_EQ(nodeShowsLine(c.node, c.line), c.shows) << c.node.dump() << " line " << c.line;
  }
}

TEST(CommentCards, ACardGoesIntoTheFirstNodeShowingTheLineWithRoom) {
  const json::Value card = {{"type", "comment"}, {"id", "c-d1"}, {"line", 266}, {"text", "new"}};
  json::Value full = node("code", 261, lines(8));
  for (int i = 0; i < 8; ++i) full["comments"].push_back({{"id", "c-x" + std::to_string(i)}});
  json::Value roomy = node("diff", 266, "+a");
  const json::Value scene = {{"root", {{"type", "stack"}, {"children", {node("code", 1, "x"), full, roomy}}}},
                             {"cues", json::Value::array()}};

  auto [placed, ok] = sceneWithCard(scene, card, 266);
  ASSERT_TRUE(ok);
  const json::Value& kids = placed["root"]["children"];
  EXPECT_EQ(kids[1]["comments"].size(), 8u) << "a full node takes no further card";
  EXPECT_EQ(kids[2]["comments"], json::Value::array({card}));
  EXPECT_FALSE(scene["root"]["children"][2].contains("comments")) << "the scene given is not changed";

  // Editing a card that sits in a full node: its old copy goes first.
  json::Value holding = full;
  holding["comments"][7] = {{"id", "c-d1"}, {"text", "old"}};
  const json::Value editing = {{"root", {{"type", "stack"}, {"children", {holding}}}}};
  auto [edited, again] = sceneWithCard(editing, card, 266);
  ASSERT_TRUE(again);
  EXPECT_EQ(edited["root"]["children"][0]["comments"].size(), 8u);
  EXPECT_EQ(edited["root"]["children"][0]["comments"][7]["text"], "new");

  // No node shows the line.
  EXPECT_FALSE(sceneWithCard(scene, card, 900).second);
}

TEST(CommentCards, TheLineIsLitThroughItsWholeLineHighlightOrANewOne) {
  json::Value code = node("code", 10, lines(5));
  code["highlights"] = {{{"id", "tok"}, {"line", 12}, {"tokens", {{{"from", 1}, {"to", 3}}}}}, {{"id", "whole"}, {"line", 13}}};
  json::Value scene = {{"root", code}};
  EXPECT_EQ(highlightAt(scene, 13, "h-d1"), "whole");
  EXPECT_EQ(scene["root"]["highlights"].size(), 2u);
  // A highlight of some tokens does not count: a whole-line one is added.
  EXPECT_EQ(highlightAt(scene, 12, "h-d1"), "h-d1");
  EXPECT_EQ(scene["root"]["highlights"].back(), json::Value({{"id", "h-d1"}, {"line", 12}}));
  // No node shows the line: the id offered, nothing added.
  EXPECT_EQ(highlightAt(scene, 99, "h-d2"), "h-d2");
  EXPECT_EQ(scene["root"]["highlights"].size(), 3u);
}

TEST(CommentCards, TheFooterFollowsTheStateAndKind) {
  struct Case {
    std::string kind, state, want;
  };
  for (const Case& c : std::vector<Case>{
           {"comment", "posted", "Posted to PR #12"},
           {"issue", "posted", "Sent to acme/widgets"},
           {"ask", "posted", "Sent to acme/widgets"},
           {"comment", "draft", "Draft for acme/widgets #12, not posted"},
           {"issue", "failed", "Draft issue for acme/widgets, not filed"},
           {"ask", "draft", "Draft for acme/widgets, not sent"},
       }) {
    walkDraft d;
    d.kind = c.kind;
    d.state = c.state;
    d.repo = "acme/widgets";
    d.target = "acme/widgets";
    d.pr = 12;
    EXPECT_EQ(cardFooter(d), c.want) << c.kind << " " << c.state;
  }
}

class StopCards : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    d->queue->SetEngine(std::make_shared<speechtest::GateEngine>(false));
    f = d->flows->startFlow("walk", "A tour", std::make_shared<drafttest::quietHost>());
    // Parts 1 and 2 show stop 3 (lines 40 to 44), part 3 stop 4.
    for (int stop : {0, 3, 3, 4}) {
      flowPart p;
      p.Kind = "stop";
      p.Say = "one two three four five six";
      p.Stop = stop;
      if (stop != 0) p.Scene = Scene(stop);
      p.Speak = [](const std::string&, const sceneDoc&, const flowLine&) { return std::vector<std::string>{}; };
      d->flows->addFlowPart(f, std::move(p));
    }
    draft.id = "d1";
    draft.kind = "comment";
    draft.state = "draft";
    draft.stop = 3;
    draft.line = 42;
    draft.path = "src/retry.go";
    draft.text = "The timeout is too short.";
    draft.repo = "acme/widgets";
    draft.pr = 12;
  }
  static json::Value Scene(int stop) {
    json::Value code = node("code", stop == 3 ? 40 : 90, lines(5));
    code["id"] = "code";
    return {{"format", "pellora.scene/0"},
            {"root", {{"type", "stack"}, {"id", "top"}, {"children", {code, {{"type", "text"}, {"id", "cap"}}}}}},
            {"cues",
             {{{"word", 0}, {"do", "build"}, {"target", "top"}},
              {{"word", 0}, {"do", "light"}, {"target", "cap"}},
              {{"word", "x"}, {"do", "build"}, {"target", "code"}},
              {{"word", 4}, {"do", "build"}, {"target", "cap"}}}}};
  }
  void ListenerAt(int part, int word) {
    std::lock_guard lock(d->flows->mu);
    protocol::FlowMark m;
    m.part = part;
    m.stop = 3;
    m.word = word;
    f->bookmark = m;
  }
  json::Value PartScene(int i) {
    std::lock_guard lock(d->flows->mu);
    return f->parts[i].Scene;
  }
  static std::vector<std::string> Cues(const json::Value& scene) {
    std::vector<std::string> out;
    for (const auto& c : scene["cues"]) out.push_back(c["word"].dump() + " " + c["do"].get<std::string>() + " " + c["target"].get<std::string>());
    return out;
  }
  flowRef f;
  walkDraft draft;
};

TEST_F(StopCards, AReadBackShowsTheListenersPartWithTheCardEnteringOnACue) {
  ListenerAt(2, 1);
  draft.text = base::Repeat("é", 1101);
  json::Value shown = cardOnStop(*d, f, draft, true);
  ASSERT_TRUE(shown.is_object());
  const json::Value& card = shown["root"]["children"][0]["comments"][0];
  EXPECT_EQ(card["id"], "c-d1");
  EXPECT_EQ(card["text"], base::Repeat("é", 1099) + "…");
  EXPECT_EQ(card["footer"], "Draft for acme/widgets #12, not posted");
  EXPECT_EQ(card["tone"], "amber");
  EXPECT_EQ(card["author"], "Tavi");
  EXPECT_EQ(card["enter"], "cue");
  EXPECT_EQ(shown["root"]["children"][0]["highlights"], json::Value::array({{{"id", "h-d1"}, {"line", 42}}}));
  // The build cues at word 0 stay; the line is lit at once and the card
  // built at word 1. The listener at word 1 had not reached word 4 yet.
  EXPECT_THAT(Cues(shown), testing::ElementsAre("0 build top", "0 light h-d1", "1 build c-d1"));

  // Every scene of the stop carries the card, without the entering mark;
  // another stop's scene is left alone.
  for (int part : {1, 2}) {
    const json::Value kept = PartScene(part)["root"]["children"][0]["comments"];
    ASSERT_EQ(kept.size(), 1u) << part;
    EXPECT_FALSE(kept[0].contains("enter")) << part;
  }
  EXPECT_FALSE(PartScene(3)["root"]["children"][0].contains("comments"));

  // Posted: the same card, green, replaced rather than added.
  draft.state = "posted";
  json::Value green = cardOnStop(*d, f, draft, false);
  EXPECT_EQ(green["root"]["children"][0]["comments"].size(), 1u);
  EXPECT_EQ(green["root"]["children"][0]["comments"][0]["footer"], "Posted to PR #12");
  EXPECT_EQ(green["root"]["children"][0]["comments"][0]["tone"], "green");
  EXPECT_THAT(Cues(green), testing::ElementsAre("0 build top", "0 light h-d1"));

  // Dropped: out of every scene of the stop.
  cardOff(*d, f, draft);
  for (int part : {1, 2}) EXPECT_FALSE(PartScene(part)["root"]["children"][0].contains("comments")) << part;
}

TEST_F(StopCards, ElsewhereTheStopsFirstSceneIsShownWithEveryCueFired) {
  ListenerAt(3, 1);
  json::Value shown = cardOnStop(*d, f, draft, true);
  ASSERT_TRUE(shown.is_object());
  // Everything of part 1 built or lit by its end shows at word 0.
  EXPECT_THAT(Cues(shown), testing::Contains("0 build cap"));
  EXPECT_THAT(Cues(shown), testing::Contains("1 build c-d1"));

  // A line no scene of the stop shows, and drafts that have no card.
  draft.line = 70;
  EXPECT_TRUE(cardOnStop(*d, f, draft, true).is_null());
  draft.line = 42;
  for (const char* kind : {"approve", "review"}) {
    draft.kind = kind;
    EXPECT_TRUE(cardOnStop(*d, f, draft, true).is_null()) << kind;
  }
}

}  // namespace
}  // namespace pellora::daemon
