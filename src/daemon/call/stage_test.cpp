// The call's stage: the briefing scene trimmed of a question card that is
// no real choice, and show_session putting it on the one app that carries
// the call, with every way of showing nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "daemon/attendance/attention.h"
#include "daemon/call/call_testing.h"
#include "daemon/call/tools.h"
#include "daemon/core/hub.h"
#include "daemon/scenes/scenecaps.h"
#include "daemon/scenes/scenes.h"
#include "evidence/evidence.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "scene/scene.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// A text that doesn't parse marks the test failed but does not stop it: the caller gets a default
// value and runs on, so one bad literal shows up with its text in the failure message.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Comparing marshalled text rather than values makes the order of members count too. A value that
// cannot be written becomes "?", which equals none of the JSON texts expected here, so it fails
// the comparison instead of crashing the test.
std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// A decision card as the briefing builder lays it out: the question and
// `options` answer buttons.
std::string card(const std::string& question, int options) {
  // With `options` at 0 this stays empty and the card ends in `"items":[]`, which is still valid
  // JSON; the case of a question without answers relies on that.
  std::string items;
  for (int i = 0; i < options; ++i) {
    // Ids run a, b, c from the index, so two options give "decision-a" and "decision-b". The
    // scheme has room for 26 options before it leaves the letters.
    const std::string id(1, static_cast<char>('a' + i));
    items += (i ? "," : "") + std::string(R"({"id":"decision-)") + id + R"(","title":"Option )" + id +
             R"(","ref":{"kind":"option","id":")" + id + R"("}})";
  }
  // The question goes through Quote because it is free text that may need escaping; the option
  // parts are single letters and are spliced in as they are.
  return R"({"type":"stack","id":"decision","children":[{"type":"text","id":"decision-q","text":)" +
         json::Quote(question) + R"(},{"type":"cards","id":"decision-options","items":[)" + items + "]}]}";
}

// A briefing scene as the briefing builder makes it: one picture of the
// tests and, when `question` is set, its decision card with `options`
// buttons.
json::Value briefingScene(const std::string& name, const std::string& question, int options) {
  evidence::piece tests;
  tests.id = "e1";
  tests.kind = "tests";
  tests.line = "tests pass";
  // The node must carry the id it is handed: the cue aimed at "e1" and the expected root further
  // down both depend on the picture keeping that id.
  tests.block = [](const std::string& id) {
    json::Value node = json::Value::object();
    node["type"] = "text";
    node["id"] = id;
    node["text"] = "12 tests pass";
    return node;
  };
  evidence::question q;
  q.Text = question;
  for (int i = 0; i < options; ++i) {
    const std::string id(1, static_cast<char>('a' + i));
    // Same letters and titles as card() uses, so a cue can aim at "decision-a" in a composed scene
    // as well.
    q.Options.push_back(protocol::BriefingOption{id, "Option " + id, "", ""});
  }
  evidence::Briefing b;
  b.Name = name;
  return evidence::compose({tests}, question.empty() ? nullptr : &q, b);
}

TEST(StageWords, PhrasedAsQuestion) {
  struct Case {
    std::string text;
    bool want;
  };
  // Two ways to pass: a question mark at the end, with blanks around it ignored, or a first word
  // that opens a question. That word is matched whole and in any case, with punctuation around it
  // dropped, so ":pick; one" passes while "Whichever works" and "isn't it done" do not. Only the
  // first word counts, hence "Ship: which one" fails.
  const std::vector<Case> cases{
      {"Ship the api or the web", false},
      {"Ship it?", true},
      {"  Ship it now ?  ", true},
      {"Which, the api or the web", true},
      {"  Should we ship", true},
      {"WHAT now", true},
      {":pick; one", true},
      {"choose", true},
      {"Whichever works", false},
      {"Wants a review", false},
      {"isn't it done", false},
      {"Ship: which one", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(phrasedAsQuestion(c.text), c.want) << "\"" << c.text << "\"";
  // The added " this one" has no question mark, so the opening word alone has to decide.
  for (const char* word : {"which", "what", "how", "should", "shall", "do", "does", "would", "will", "can", "could",
                           "is", "are", "where", "when", "who", "why", "want", "pick", "choose"}) {
    EXPECT_TRUE(phrasedAsQuestion(std::string(word) + " this one")) << word;
  }
}

TEST(StageWords, RealChoiceNeedsTwoOptionsAndAQuestion) {
  struct Case {
    std::string card;
    bool want;
  };
  // Both conditions are tried apart: two buttons without a question fail, and so does a question
  // with one button or none. In the last two cases the question text is a number, and then only
  // one of three children has a ref object of kind "option", since a "link" and a bare string
  // don't count.
  const std::vector<Case> cases{
      {card("Ship the api or the web", 2), false},
      {card("Ship the api or the web?", 2), true},
      {card("Which, the api or the web", 3), true},
      {card("Which one?", 1), false},
      {card("Which one?", 0), false},
      {R"({"id":"decision","children":[{"id":"decision-q","text":7},)"
       R"({"ref":{"kind":"option"}},{"ref":{"kind":"option"}}]})",
       false},
      {R"({"id":"decision","children":[{"id":"decision-q","text":"Which?"},)"
       R"({"ref":{"kind":"option"}},{"ref":{"kind":"link"}},{"ref":"option"}]})",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(realChoice(parse(c.card)), c.want) << c.card;
}

TEST(StageTree, FindDecisionDepthFirstAndPruneOnlyFromLists) {
  // The nested card (n 1) comes before the shallower sibling (n 2), so a breadth-first search
  // would return the wrong one and fail here.
  const json::Value tree = parse(R"({"type":"stack","children":[{"id":"a","children":[{"id":"decision","n":1}]},)"
                                 R"({"id":"decision","n":2}]})");
  const json::Value* hit = findDecision(tree);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(text(*hit), R"({"id":"decision","n":1})");
  // The id must match exactly, and a plain string "decision" is not a node, whether it sits in a
  // list or is the whole value.
  EXPECT_EQ(findDecision(parse(R"({"id":"decisions","children":["decision",{"id":"other"}]})")), nullptr);
  EXPECT_EQ(findDecision(json::Value("decision")), nullptr);

  // Pruning takes matching elements out of lists that are members of an object, at any depth
  // reached through such lists. The card held directly by "side" stays, and so does the one in a
  // list within a list.
  json::Value pruned = parse(R"({"children":[{"id":"decision"},{"id":"keep","items":[{"id":"decision"}]}],)"
                             R"("side":{"id":"decision"},"list":[[{"id":"decision"}]]})");
  pruneDecision(pruned);
  EXPECT_EQ(text(pruned),
            R"({"children":[{"id":"keep","items":[]}],"side":{"id":"decision"},"list":[[{"id":"decision"}]]})");
}

TEST(StageScene, StackCases) {
  const std::string ship = card("Ship the api or the web", 2);
  const std::string pic = R"({"type":"text","id":"t","text":"x"})";
  struct Case {
    std::string name;
    std::string root;
    std::string want;  // the root after; "" for nothing left to show
    bool changed;
  };
  // After the card goes, a stack with a single object left is replaced by that object, but just
  // once: the inner stack in "an inner stack is promoted" becomes the root and keeps its own
  // single child. A leftover string, or a container of another type, prevents the replacement.
  const std::vector<Case> cases{
      {"no card", pic, pic, false},
      {"a real choice stays", R"({"type":"stack","children":[)" + pic + "," + card("Which one?", 2) + "]}",
       R"({"type":"stack","children":[)" + pic + "," + card("Which one?", 2) + "]}", false},
      {"a root that is not an object", "[" + ship + "]", "[" + ship + "]", false},
      {"the root is the card", ship, "", true},
      {"a stack of only the card", R"({"type":"stack","children":[)" + ship + "]}", "", true},
      {"the one other node becomes the root", R"({"type":"stack","id":"brief","children":[)" + pic + "," + ship + "]}",
       pic, true},
      {"two other nodes keep the stack", R"({"type":"stack","children":[)" + pic + "," + pic + "," + ship + "]}",
       R"({"type":"stack","children":[)" + pic + "," + pic + "]}", true},
      {"a string left keeps the stack", R"({"type":"stack","children":["x",)" + ship + "]}",
       R"({"type":"stack","children":["x"]})", true},
      {"not a stack keeps its one child", R"({"type":"columns","children":[)" + pic + "," + ship + "]}",
       R"({"type":"columns","children":[)" + pic + "]}", true},
      {"an inner stack is promoted", R"({"type":"stack","children":[{"type":"stack","children":[)" + pic + "," +
                                         ship + "]}]}",
       R"({"type":"stack","children":[)" + pic + "]}", true},
      {"a card held by a member stays", R"({"type":"panel","body":)" + ship + "}",
       R"({"type":"panel","body":)" + ship + "}", true},
  };
  for (const Case& c : cases) {
    auto [doc, changed] = liveStageScene(parse(R"({"format":"pellora.scene/0","root":)" + c.root + "}"));
    EXPECT_EQ(changed, c.changed) << c.name;
    if (c.want.empty()) {
      // Nothing left means no document at all, not one with an empty root, and there is then
      // nothing to compare.
      EXPECT_FALSE(doc) << c.name;
      continue;
    }
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(text(*doc), text(parse(R"({"format":"pellora.scene/0","root":)" + c.want + "}"))) << c.name;
  }
  // Without a root there is nothing to trim: the document comes back as it was and counts as
  // unchanged.
  auto [none, changed] = liveStageScene(parse(R"({"summary":"x"})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(text(*none), R"({"summary":"x"})");
  EXPECT_FALSE(changed);
}

TEST(StageScene, CardCuesStyleAndAskedSentenceGo) {
  // Two options, but neither a question mark nor an opening question word, so this card is no real
  // choice and has to go.
  json::Value scene = briefingScene("Gorsk", "Ship the api or the web", 2);
  ASSERT_TRUE(scene::Validate(scene).empty()) << base::Join(scene::Validate(scene), "; ");
  // The first two cues aim at the card and one of its buttons and must disappear with them. The
  // third keeps its word number 2, as cues are not renumbered, and the entry that isn't an object
  // is left alone.
  scene["cues"] = parse(R"([{"word":0,"do":"light","target":"decision"},{"word":1,"do":"light","target":"decision-a"},)"
                        R"({"word":2,"do":"light","target":"e1"},"odd"])");
  // A style unrelated to the card, so the "styles" member has something to survive for.
  scene["styles"]["big"] = parse(R"({"size":2})");
  // Pins the wording that the cut relies on: ". It asks: " is where the summary is split.
  ASSERT_EQ(scene["summary"], "Gorsk: tests pass. It asks: Ship the api or the web.");

  auto [doc, changed] = liveStageScene(scene);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(changed);
  EXPECT_EQ(text(*doc),
            R"({"format":"pellora.scene/0","minor":3,"title":"Gorsk","summary":"Gorsk: tests pass.",)"
            R"("root":{"type":"text","id":"e1","text":"12 tests pass"},"styles":{"big":{"size":2}},)"
            R"("cues":[{"word":2,"do":"light","target":"e1"},"odd"]})");

  // Only the card's own cues and style: both members go.
  scene = briefingScene("Gorsk", "Ship the api or the web", 2);
  scene["cues"] = parse(R"([{"word":0,"do":"light","target":"decision"}])");
  auto [bare, bareChanged] = liveStageScene(scene);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->contains("cues"));
  EXPECT_FALSE(bare->contains("styles"));
  // Taking parts out must not leave a scene that fails the validation the composed one passed.
  EXPECT_TRUE(scene::Validate(*bare).empty()) << base::Join(scene::Validate(*bare), "; ");

  struct Case {
    std::string summary;
    std::string want;
  };
  // The cut falls at the first ". It asks: " and keeps the full stop before it, so "A. It asks: B.
  // It asks: C" becomes "A.". With no text ahead of it, or with other wording, the summary stays
  // whole.
  const std::vector<Case> summaries{
      {". It asks: Ship it", ". It asks: Ship it"},
      {"A. It asks: B. It asks: C", "A."},
      {"Gorsk asks: Ship it.", "Gorsk asks: Ship it."},
  };
  for (const Case& c : summaries) {
    scene = briefingScene("Gorsk", "Ship the api or the web", 2);
    scene["summary"] = c.summary;
    auto [cut, cutChanged] = liveStageScene(scene);
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["summary"], c.want) << c.summary;
  }
}

}  // namespace
}  // namespace pellora::daemon
