/*
 * Runs the drill-down end to end against a scripted model, then checks its pure parts directly.
 * Drill passes the QALook fixture and a DetailModel to ComposeDetail and collects the log lines,
 * so a test can compare the prompt sent, the grounded answer and the reported failure. The
 * fallback text and the phone scene are also tested by calling detailFallback and detailScene
 * without a model. Most expected strings and counts follow from the fixture's values, so a change
 * to QALook reaches several tests at once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catchup/detail.h"
#include "scene/scene.h"

namespace pellora::catchup {
namespace {

// A model with one reply (or a failure) that keeps what it was asked.
class DetailModel : public Model {
 public:
  std::string reply;
  bool fail = false;
  std::string system, input, call;
  base::Result<std::string> Complete(const base::Context&, const std::string& sys, const std::string& in,
                                     const std::string& c) override {
    // The request is recorded before the failure check, so what was asked can be inspected even
    // when the call fails.
    system = sys, input = in, call = c;
    if (fail) return std::unexpected(base::Error("model failed"));
    return reply;
  }
};

// Suggestion 2: the QA issue 412 with three scenarios q1 to q3.
Close QALook() {
  // The fixture is uneven on purpose of coverage: three facts where the fallback says at most two,
  // a "(#412)" in the title but not in the label, and a q2 without detail.
  Close c;
  c.Item = Item{.Rank = 2,
                .Evidence = Evidence{.ID = "pr:412", .Kind = "pr", .Title = "Retry uploads (#412)",
                                     .Detail = "pull request #412, open", .Number = 412},
                .Label = "Retry uploads",
                .Why = "Its checks fail",
                .Project = "widgets"};
  c.Facts = {"Open, updated Mar 7, 3 files changed", "Failing checks: build", "third fact"};
  c.Text = "Pull request #412 (open): Retry uploads";
  c.Points = {{"q1", "Safari upload", "on a Mac"}, {"q2", "Phone upload", ""}, {"q3", "Big file", "2 GB"}};
  c.Kind = "checklist";
  c.Quote = "It drops uploads.";
  return c;
}

struct Detailed {
  std::shared_ptr<Answer> answer;
  std::vector<std::string> log;
};

// The log callback holds a reference to the local d, which works because it is used only during
// the ComposeDetail call.
Detailed Drill(Model* model, const Close& look) {
  Detailed d;
  base::LogFunc logf([&d](std::string_view line) { d.log.emplace_back(line); });
  d.answer = ComposeDetail(base::Context::Background(), model, look, 2, logf);
  return d;
}

std::string GoldenDrillDown() {
  // Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an
  // empty string, so the comparison fails instead of passing unnoticed.
  std::ifstream in(std::string(PELLORA_TESTDATA) + "/testdata/catchup/drilldown_system.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Dumping and parsing again turns the scene's own value type into plain nlohmann::json, which the
// expected cues are written in. A scene without cues gives null.
nlohmann::json Cues(const json::Value& scene) {
  return scene.contains("cues") ? nlohmann::json::parse(scene["cues"].dump()) : nlohmann::json();
}

TEST(DetailTest, ThePromptAndTheSystemText) {
  DetailModel model;
  model.reply = R"({"say":"Fine."})";
  Close look = QALook();
  Drill(&model, look);
  EXPECT_EQ(model.call, "drill-down");
  EXPECT_EQ(model.system, GoldenDrillDown());
  // Eight counts the blank lines too: four paragraphs, three gaps between them, and the line with
  // the sample object.
  EXPECT_EQ(base::Split(model.system, "\n").size(), 8u);
  EXPECT_EQ(model.input,
            "The suggestion, number 2 on the list: Retry uploads\n"
            "Why it was suggested: Its checks fail\n"
            "Open, updated Mar 7, 3 files changed\nFailing checks: build\nthird fact\n"
            "\n"
            "Pull request #412 (open): Retry uploads"
            "\n\nSub-items:\n[q1] Safari upload on a Mac\n[q2] Phone upload \n[q3] Big file 2 GB\n");

  // Strips the look to its minimum: the blank label gives way to the title, which keeps its
  // "(#412)", and the reason, facts and sub-items leave no headings behind.
  look.Item.Label = "   ";
  look.Item.Why = "";
  look.Facts.clear();
  look.Points.clear();
  EXPECT_EQ(detailPrompt(look, 3),
            "The suggestion, number 3 on the list: Retry uploads (#412)\n\nPull request #412 (open): Retry uploads");
}

TEST(DetailTest, TheReplyIsGroundedAgainstTheSubItems) {
  DetailModel model;
  // The chatter and the fence test the cut from brace to brace. f9 is not among the fixture's
  // sub-items, so its words must go, while q2 is named twice to test returning to an item.
  model.reply = "Sure, here:\n```json\n{\"say\":\"Try [[q2]]the phone upload first, then [[f9]]the file. "
                "It [[q1]]fails on Safari, and [[q2]]phones too.\"}\n```";
  Detailed d = Drill(&model, QALook());
  const Answer& a = *d.answer;
  EXPECT_FALSE(a.Fallback);
  EXPECT_EQ(a.Dropped, 1);
  EXPECT_TRUE(d.log.empty());
  EXPECT_EQ(a.Kind, "detail");
  EXPECT_EQ(a.Project, "widgets");
  ASSERT_EQ(a.Beats->size(), 1u);
  const Beat& b = (*a.Beats)[0];
  EXPECT_EQ(b.Kind, "detail");
  EXPECT_FALSE(base::Contains(b.Say, "[["));
  EXPECT_FALSE(base::Contains(b.Say, "the file"));
  ASSERT_EQ(b.Items.size(), 1u);
  EXPECT_EQ(b.Items[0].Evidence.ID, "pr:412");
  EXPECT_TRUE(a.Suggestions.empty());
  EXPECT_EQ(scene::Validate(b.Scene), scene::Problems{});
  // q2, q1, q2, and q3 shown at the last word.
  const int last = static_cast<int>(base::Fields(b.Say).size()) - 1;
  const nlohmann::json cues = Cues(b.Scene);
  // The eight cues are build and light for q2; build q1, unlight q2 and light q1; unlight q1 and
  // light q2 again, with no second build; and one build for q3, which is not named.
  ASSERT_EQ(cues.size(), 8u) << cues.dump();
  auto cue = [](int word, const char* what, const char* target) {
    return nlohmann::json{{"word", word}, {"do", what}, {"target", target}};
  };
  // "Try" is word 0, so the first marked words start at word 1.
  EXPECT_EQ(cues[0], cue(1, "build", "d2"));
  EXPECT_EQ(cues[1], cue(1, "light", "d2"));
  // From here only the action and target are compared, since the word positions depend on how much
  // text grounding removed before them.
  EXPECT_EQ(cues[2]["do"], "build");
  EXPECT_EQ(cues[2]["target"], "d1");
  EXPECT_EQ(cues[3]["do"], "unlight");
  EXPECT_EQ(cues[3]["target"], "d2");
  EXPECT_EQ(cues[4]["do"], "light");
  EXPECT_EQ(cues[4]["target"], "d1");
  EXPECT_EQ(cues[5]["do"], "unlight");
  EXPECT_EQ(cues[5]["target"], "d1");
  EXPECT_EQ(cues[6]["do"], "light");
  EXPECT_EQ(cues[6]["target"], "d2");
  EXPECT_EQ(cues[7], cue(last, "build", "d3"));
}

TEST(DetailTest, UnusableRepliesFallBackToTheEvidence) {
  struct Case {
    std::string name;
    std::string reply;
    bool fail;
    std::string why;  // the end of the log line
  };
  // An empty why matches any log ending, so the two undecodable replies do not tie the test to the
  // decoder's wording.
  const Case cases[] = {
      {"failed", "", true, "model failed"},
      {"only unknown markers", R"({"say":"[[f9]] [[x:1]]"})", false, "the drill-down said nothing"},
      {"no say", R"({"other":"x"})", false, "the drill-down said nothing"},
      {"prose", "I think it is fine.", false, ""},
      {"braces the wrong way", "} then {", false, ""},
  };
  for (const Case& c : cases) {
    DetailModel model;
    model.reply = c.reply;
    model.fail = c.fail;
    Detailed d = Drill(&model, QALook());
    EXPECT_TRUE(d.answer->Fallback) << c.name;
    ASSERT_EQ(d.log.size(), 1u) << c.name;
    EXPECT_TRUE(base::HasPrefix(d.log[0], "catchup: drill-down failed, answering from the evidence alone: ")) << c.name;
    EXPECT_TRUE(base::HasSuffix(d.log[0], c.why)) << d.log[0];
    const Beat& b = (*d.answer->Beats)[0];
    // The fallback must be spoken exactly as detailFallback gives it, with nothing of the rejected
    // reply mixed in.
    EXPECT_EQ(b.Say, detailFallback(QALook())) << c.name;
    EXPECT_FALSE(b.Scene.contains("cues")) << c.name;
  }
  // A null model is a supported input: it logs one line and still gives a beat.
  Detailed none = Drill(nullptr, QALook());
  EXPECT_TRUE(none.answer->Fallback);
  EXPECT_EQ(none.log, std::vector<std::string>{"catchup: drill-down failed, answering from the evidence alone: no model"});
  EXPECT_EQ(none.answer->Beats->size(), 1u);
}

TEST(DetailTest, TheEvidenceOnlyText) {
  Close look = QALook();
  look.Item.Why = "blocks the release...";
  // The blank first fact takes one of the two places, so only the second is spoken, and "never
  // said" stays out.
  look.Facts = {"  ", "open, updated Mar 7.", "never said"};
  EXPECT_EQ(detailFallback(look),
            "I could not look into it properly just now, so here is what I know. It is Retry uploads. "
            "Blocks the release. Open, updated Mar 7.");
  look.Facts = {"One", "Two", "Three"};
  EXPECT_EQ(detailFallback(look),
            "I could not look into it properly just now, so here is what I know. It is Retry uploads. "
            "Blocks the release. One. Two.");
  // With no title, reason or facts, only the opening sentence remains.
  Close bare;
  EXPECT_EQ(detailFallback(bare), "I could not look into it properly just now, so here is what I know.");
}

TEST(DetailSceneTest, TheDocument) {
  Close look = QALook();
  json::Value doc = detailScene(look, 2, "All of it.", {});
  EXPECT_EQ(scene::Validate(doc), scene::Problems{});
  EXPECT_EQ(doc["title"], "Retry uploads");
  EXPECT_EQ(doc["summary"], "More on Retry uploads: Its checks fail.");
  EXPECT_FALSE(doc.contains("cues"));
  const json::Value& kids = doc["root"]["children"];
  // Nine children: eyebrow, headline, reason, quote, three facts, the spacer and the checklist.
  ASSERT_EQ(kids.size(), 9u);
  EXPECT_EQ(kids[0]["text"], "Suggestion 2 · PR #412");
  EXPECT_EQ(kids[0]["role"], "eyebrow");
  EXPECT_EQ(kids[1]["text"], "Retry uploads");
  EXPECT_EQ(kids[2]["text"], "Its checks fail");
  EXPECT_EQ(kids[3]["text"], "\u201cIt drops uploads.\u201d");
  EXPECT_EQ(kids[3]["color"], "dim");
  EXPECT_EQ(kids[4]["role"], "caption");
  EXPECT_EQ(kids[7]["type"], "spacer");
  EXPECT_EQ(kids[8]["type"], "checklist");
  EXPECT_EQ(kids[8]["id"], "points");
  ASSERT_EQ(kids[8]["items"].size(), 3u);
  // Phone upload has no detail, so the key must be absent rather than empty; with no marks, its
  // entry is "now".
  EXPECT_EQ(nlohmann::json::parse(kids[8]["items"][1].dump()),
            (nlohmann::json{{"id", "d2"}, {"title", "Phone upload"}, {"enter", "now"}}));
  EXPECT_EQ(kids[8]["items"][0]["detail"], "on a Mac");

  // A commit suggestion has no tag; no quote, reason or sub-items.
  Close plain;
  plain.Item = Item{.Evidence = Evidence{.ID = "c:abc", .Kind = "commit", .Title = "", .Detail = ""},
                    .Label = "The label"};
  plain.Facts = {"A fact"};
  // The mark names a sub-item the look does not have and the spoken text is empty, which covers an
  // unmatched mark and a last word of 0 together.
  json::Value small = detailScene(plain, 1, "", {Mark{"q1", 0}});
  EXPECT_EQ(scene::Validate(small), scene::Problems{});
  const json::Value& few = small["root"]["children"];
  // Just eyebrow, headline and one fact: without sub-items, the spacer and the list are both left
  // out.
  ASSERT_EQ(few.size(), 3u);
  EXPECT_EQ(few[0]["text"], "Suggestion 1");
  EXPECT_EQ(few[1]["text"], "The label");
  EXPECT_EQ(few[2]["role"], "caption");
  EXPECT_EQ(small["summary"], "More on The label: .");
  EXPECT_FALSE(small.contains("cues"));

  // With no reason given, the summary takes the evidence detail.
  plain.Item.Evidence.Detail = "commit abc";
  EXPECT_EQ(detailScene(plain, 1, "", {})["summary"], "More on The label: commit abc.");
}

}  // namespace
}  // namespace pellora::catchup
