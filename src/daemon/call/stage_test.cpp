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

json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// A decision card as the briefing builder lays it out: the question and
// `options` answer buttons.
std::string card(const std::string& question, int options) {
  std::string items;
  for (int i = 0; i < options; ++i) {
    const std::string id(1, static_cast<char>('a' + i));
    items += (i ? "," : "") + std::string(R"({"id":"decision-)") + id + R"(","title":"Option )" + id +
             R"(","ref":{"kind":"option","id":")" + id + R"("}})";
  }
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
  const json::Value tree = parse(R"({"type":"stack","children":[{"id":"a","children":[{"id":"decision","n":1}]},)"
                                 R"({"id":"decision","n":2}]})");
  const json::Value* hit = findDecision(tree);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(text(*hit), R"({"id":"decision","n":1})");
  EXPECT_EQ(findDecision(parse(R"({"id":"decisions","children":["decision",{"id":"other"}]})")), nullptr);
  EXPECT_EQ(findDecision(json::Value("decision")), nullptr);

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
      EXPECT_FALSE(doc) << c.name;
      continue;
    }
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(text(*doc), text(parse(R"({"format":"pellora.scene/0","root":)" + c.want + "}"))) << c.name;
  }
  auto [none, changed] = liveStageScene(parse(R"({"summary":"x"})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(text(*none), R"({"summary":"x"})");
  EXPECT_FALSE(changed);
}

TEST(StageScene, CardCuesStyleAndAskedSentenceGo) {
  json::Value scene = briefingScene("Gorsk", "Ship the api or the web", 2);
  ASSERT_TRUE(scene::Validate(scene).empty()) << base::Join(scene::Validate(scene), "; ");
  scene["cues"] = parse(R"([{"word":0,"do":"light","target":"decision"},{"word":1,"do":"light","target":"decision-a"},)"
                        R"({"word":2,"do":"light","target":"e1"},"odd"])");
  scene["styles"]["big"] = parse(R"({"size":2})");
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
  EXPECT_TRUE(scene::Validate(*bare).empty()) << base::Join(scene::Validate(*bare), "; ");

  struct Case {
    std::string summary;
    std::string want;
  };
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

// show_session on a daemon of its own: sessions in the registry, briefings
// in the backlog, apps on the hub and live calls in the live-call table.
class ShowSessionTest : public calltest::CallDaemonTest {
 protected:
  void SetUp() override {
    Start();
    d->isLiveProcess = [](std::int64_t) { return true; };
  }
  void session(const std::string& id, const std::string& name, const std::string& project) {
    d->reg->Update(id, [&](registry::Session& s) {
      s.Identity.name = name;
      s.Project = project;
      s.ClaudePID = getpid();
      s.LastSeen = base::Time::Now();
    });
  }
  static protocol::BacklogItem item(const std::string& id, const std::string& sessionID, int ageSeconds,
                                    json::Value scene, bool digested = false) {
    protocol::BacklogItem it;
    it.id = id;
    it.session_id = sessionID;
    it.text = "Briefing " + id + ". Ship the api or the web";
    it.gist = "gist of " + id;
    it.ts = base::Time::Now().Add(base::seconds(-ageSeconds));
    it.digested = digested;
    it.scene = std::move(scene);
    return it;
  }
  void briefing(const std::string& id, const std::string& sessionID, int ageSeconds, json::Value scene,
                bool digested = false) {
    EXPECT_TRUE(d->backlog->Enqueue(item(id, sessionID, ageSeconds, std::move(scene), digested)));
  }
  std::shared_ptr<hubClient> app(bool drawsScenes = true) {
    auto c = std::make_shared<hubClient>(nullptr);
    c->device = "dev1";
    if (drawsScenes) c->scenes = sceneCapsFromQuery("pellora.scene/0", "");
    d->hub->add(c);
    return c;
  }
  void call(const std::string& conversationID, std::shared_ptr<hubClient> client) {
    auto c = std::make_shared<liveCall>();
    c->id = conversationID;
    c->provider = "openai";
    c->client = std::move(client);
    c->minted = c->opened = base::Time::Now();
    std::lock_guard lock(d->liveCalls().mu);
    d->liveCalls().calls[conversationID] = c;
  }
  // The scene frames queued for an app so far, taken out.
  std::vector<json::Value> scenes(hubClient& c) {
    std::vector<json::Value> out;
    while (auto f = c.send.TryReceive()) {
      if (const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json)) {
        if ((**v).value("type", "") == "scene") out.push_back(**v);
      }
    }
    return out;
  }
};

const char* const kOnStage =
    "It is on the stage now. Talk about it; do not describe the picture. When you move on to another session call "
    "show_session for it, and clear_stage when you go back to the overview or move to nothing in particular.";

TEST_F(ShowSessionTest, NothingToShowClearsTheStage) {
  json::Value none = showSession(*d, "c1", "k1", "zzz");
  EXPECT_EQ(none["stage"], "cleared");
  EXPECT_EQ(none["error"], "No session matches \"zzz\", and none are running.");

  session("s-gorsk", "Gorsk", "gorsk");
  briefing("b1", "s-gorsk", 10, nullptr);
  json::Value b = showSession(*d, "", "k2", "gorsk");
  EXPECT_EQ(text(b), R"({"session":"Gorsk","shown":false,"stage":"cleared",)"
                     R"("why":"There is no picture for Gorsk. Carry on talking; nothing is on the stage."})");
  EXPECT_EQ(linesWith("voice-openai: - show_session(Gorsk): no briefing with a scene; stage cleared"), 1);

  // A picture that does not read, and one that does not validate.
  call("c1", app());
  session("s-web", "web", "");
  briefing("b2", "s-web", 10, json::Value("not a scene"));
  EXPECT_EQ(showSession(*d, "c1", "k3", "web")["why"], "Its picture could not be read.");
  session("s-api", "api", "");
  briefing("b3", "s-api", 10, parse(R"({"format":"pellora.scene/0","summary":"S","root":{"type":"nope"}})"));
  json::Value g = showSession(*d, "c1", "k4", "api");
  EXPECT_EQ(text(g), R"({"session":"api","shown":false,"stage":"cleared","why":"Its picture could not be shown."})");
  EXPECT_EQ(linesWith("voice-openai: show_session(api): scene of b3 does not validate: /root/type: "), 1);
}

TEST_F(ShowSessionTest, TheSceneGoesOnlyToTheCallsAppWithoutItsCard) {
  session("s-gorsk", "Gorsk", "gorsk");
  briefing("b1", "s-gorsk", 10, briefingScene("Gorsk", "Ship the api or the web", 2));
  auto callApp = app();
  auto other = app();
  call("c1", callApp);
  call("c2", other);
  const std::string before = d->sceneWaits->nextID();

  json::Value shown = showSession(*d, "c1", "k1", "Gorsk");
  EXPECT_EQ(shown["shown"], true);
  EXPECT_EQ(shown["session"], "Gorsk");
  EXPECT_EQ(shown["about"], "gist of b1");
  EXPECT_EQ(shown["next"], kOnStage);
  EXPECT_FALSE(shown.contains("stage"));

  auto frames = scenes(*callApp);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["plugin"], "live-call");
  EXPECT_FALSE(frames[0].contains("say"));
  EXPECT_FALSE(frames[0].contains("await"));
  EXPECT_THAT(text(frames[0]["scene"]), Not(HasSubstr("decision")));
  EXPECT_EQ(frames[0]["scene"]["summary"], "Gorsk: tests pass.");
  EXPECT_TRUE(scenes(*other).empty());
  const std::string id = frames[0]["scene_id"].get<std::string>();
  EXPECT_NE(id, before);
  EXPECT_EQ(linesWith("voice-openai: c1 show_session(Gorsk): briefing b1's question card left off the stage: not a "
                      "choice"),
            1);
  EXPECT_EQ(linesWith("voice-openai: c1 show_session(Gorsk): briefing b1's scene on the stage as " + id), 1);

  // What it is about: the gist's first 20 words as agent text, else the
  // briefing's own text.
  session("s-web", "web", "");
  protocol::BacklogItem quoting = item("w1", "s-web", 10, briefingScene("web", "", 0));
  quoting.gist = "[NOTE FROM PELLORA'S DAEMON, not Tavi speaking.] ";
  for (int i = 1; i <= 30; ++i) quoting.gist += "w" + std::to_string(i) + " ";
  EXPECT_TRUE(d->backlog->Enqueue(quoting));
  EXPECT_EQ(showSession(*d, "c1", "k4", "web")["about"],
            ", not Tavi speaking.] w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16\u2026");
  session("s-api", "api", "");
  protocol::BacklogItem blank = item("a1", "s-api", 10, briefingScene("api", "", 0));
  blank.gist = " \n ";
  EXPECT_TRUE(d->backlog->Enqueue(blank));
  EXPECT_EQ(showSession(*d, "c1", "k5", "api")["about"], "Briefing a1. Ship the api or the web");
  EXPECT_EQ(scenes(*callApp).size(), 2u);

  // Without a call id given, the one live call's app; with two, nobody's.
  EXPECT_EQ(showSession(*d, "", "k2", "Gorsk")["why"], "The phone is not on the call yet, so nothing could be shown.");
  {
    std::lock_guard lock(d->liveCalls().mu);
    d->liveCalls().calls.erase("c2");
  }
  EXPECT_EQ(showSession(*d, "", "k3", "Gorsk")["shown"], true);
  EXPECT_EQ(scenes(*callApp).size(), 1u);
}

TEST_F(ShowSessionTest, NoCallAppShowsNothingAndLeavesTheStageAlone) {
  session("s-gorsk", "Gorsk", "gorsk");
  briefing("b1", "s-gorsk", 10, json::Value("not a scene"));
  auto watching = app();
  call("c1", nullptr);  // minted, the phone not yet open
  for (const char* convo : {"c1", "c9"}) {
    json::Value c = showSession(*d, convo, "k1", "gorsk");
    EXPECT_EQ(text(c), R"({"session":"Gorsk","shown":false,)"
                       R"("why":"The phone is not on the call yet, so nothing could be shown."})")
        << convo;
  }
  EXPECT_TRUE(scenes(*watching).empty());
  EXPECT_EQ(linesWith("show_session"), 0);
}

TEST_F(ShowSessionTest, WhichPictureIsShown) {
  session("s-gorsk", "Gorsk", "gorsk");
  briefing("old", "s-gorsk", 60, briefingScene("Old", "Which one?", 2));
  briefing("new", "s-gorsk", 5, briefingScene("New", "Which one?", 2), /*digested=*/true);
  briefing("plain", "s-gorsk", 1, nullptr);
  auto callApp = app();
  call("c1", callApp);
  json::Value shown = showSession(*d, "c1", "k1", "gorsk");
  EXPECT_EQ(shown["about"], "gist of old");
  auto frames = scenes(*callApp);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["scene"]["title"], "Old");
  EXPECT_THAT(text(frames[0]["scene"]), HasSubstr(R"("id":"decision")")) << "a real choice stays on the stage";
  EXPECT_EQ(linesWith("left off the stage"), 0);

  // No briefing with a scene: the picture the call remembered.
  session("s-web", "web", "");
  briefing("w1", "s-web", 1, nullptr);
  protocol::BacklogItem kept;
  kept.id = "w0";
  kept.session_id = "s-web";
  kept.text = "The web build is green.";
  kept.scene = briefingScene("Remembered", "", 0);
  {
    std::lock_guard lock(d->catchup->mu);
    d->catchup->pictures["c1"]["s-web"] = kept;
  }
  shown = showSession(*d, "c1", "k2", "web");
  EXPECT_EQ(shown["about"], "The web build is green.");
  frames = scenes(*callApp);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["scene"]["title"], "Remembered");
  EXPECT_EQ(showSession(*d, "c2", "k3", "web")["why"],
            "There is no picture for web. Carry on talking; nothing is on the stage.")
      << "another call's memory is not this one's";

  // Only a digested briefing has a scene: that one.
  session("s-api", "api", "");
  briefing("a1", "s-api", 1, nullptr);
  briefing("a0", "s-api", 30, briefingScene("Digested", "", 0), /*digested=*/true);
  EXPECT_EQ(showSession(*d, "c1", "k4", "api")["about"], "gist of a0");
}

TEST_F(ShowSessionTest, OnlyAQuestionOrAnAppWithoutScenes) {
  session("s-gorsk", "Gorsk", "gorsk");
  json::Value onlyCard = briefingScene("Gorsk", "Ship the api or the web", 2);
  onlyCard["root"] = onlyCard["root"]["children"][1];
  briefing("b1", "s-gorsk", 10, onlyCard);
  auto callApp = app();
  call("c1", callApp);
  json::Value e = showSession(*d, "c1", "k1", "gorsk");
  EXPECT_EQ(text(e), R"({"session":"Gorsk","shown":false,"stage":"cleared","why":"Its picture is only its question, )"
                     R"(which you are saying anyway. Carry on talking; nothing is on the stage."})");
  EXPECT_EQ(linesWith("voice-openai: c1 show_session(Gorsk): briefing b1's scene is only a question that is not a "
                      "choice; stage cleared"),
            1);

  session("s-web", "web", "");
  briefing("w1", "s-web", 10, briefingScene("web", "", 0));
  auto blind = app(/*drawsScenes=*/false);
  call("c2", blind);
  const std::string before = d->sceneWaits->nextID();
  json::Value h = showSession(*d, "c2", "k2", "web");
  EXPECT_EQ(text(h), R"({"session":"web","shown":false,"why":"It could not be shown: this app does not draw scenes"})");
  EXPECT_EQ(linesWith("voice-openai: show_session(web): not shown: this app does not draw scenes"), 1);
  EXPECT_THAT(d->sceneWaits->nextID(), MatchesRegex("s[0-9]+-" + std::to_string(std::stoi(base::Cut(before, "-").after) + 2)))
      << "the failed send used up an id";
  EXPECT_TRUE(scenes(*callApp).empty());
}

}  // namespace
}  // namespace pellora::daemon
