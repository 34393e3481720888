/*
 * Drives the choosing, button writing and scene composing of the evidence builder with a scripted
 * model in place of a real one. The tests of the choice enter at choose or finish with hand-made
 * pieces, which skips the gathering; one enters at Build with no transcript to read. The scripted
 * model records the prompts and log lines it receives, so a test can tell whether the model was
 * asked at all, apart from what was shown. The composing, clipping and ordering functions are
 * called directly, without a builder. The last test replaces the program runner and the parser
 * lookup by its own functions, and also starts a real shell.
 */
#include "evidence/evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "scene/scene.h"

namespace pellora::evidence {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The block captures the line by value, since it is called long after the argument is gone. It
// puts "-text" behind the node id it is given, so an id such as "e2-text" in a finished scene
// shows which id the builder passed in. The flags and the weight keep their defaults; a test that
// cares about rank sets them on the returned piece.
piece textPiece(const std::string& id, const std::string& kind, const std::string& line) {
  piece p;
  p.id = id;
  p.kind = kind;
  p.line = line;
  p.block = [line](const std::string& nodeID) {
    json::Value n = json::Value::object();
    n["type"] = "text";
    n["id"] = nodeID + "-text";
    n["text"] = line;
    return n;
  };
  return p;
}

// Equal in kind, weight and flags, so the fixed rule would leave them in order and show e1 and e2.
// A result that starts with e2 can therefore only come from the model's reply.
std::vector<piece> fivePieces() {
  std::vector<piece> ps;
  for (int i = 1; i <= 5; ++i) ps.push_back(textPiece("e" + std::to_string(i), "tests", "line " + std::to_string(i)));
  return ps;
}

// A builder whose model answers `reply` and keeps the prompts it was given.
struct fakeModel {
  std::vector<std::string> prompts;
  std::vector<std::string> logs;
  // Both functions hold a pointer to this object, so it must outlive the builder and stay where it
  // is. The reply is copied into the function and may be a temporary.
  Builder builder(std::string reply, bool fails = false) {
    Builder b;
    b.Ask = [this, reply, fails](const base::Context&, const std::string& prompt) -> base::Result<std::string> {
      // Recorded ahead of the failure check, so a call that fails still counts as a prompt.
      prompts.push_back(prompt);
      if (fails) return base::Fail("exit status 1");
      return reply;
    };
    b.Logf = base::LogFunc([this](std::string_view line) { logs.emplace_back(line); });
    return b;
  }
};

// Passes no turn and no earlier timings: a question can then only be found in the text, and every
// stage in the result's timings was measured by finish itself.
Result finishWith(const Builder& b, const std::string& text, std::vector<piece> pieces) {
  Briefing br{.ID = "b1", .Name = "api", .Text = text};
  return b.finish(base::Context::Background(), br, std::move(pieces), nullptr, {}, base::SteadyNow());
}

TEST(EvidenceBuilderTest, ModelChoiceSkipsUnknownAndRepeatedIdsAndShowsTwo) {
  fakeModel m;
  // The prose around the object must be ignored. Of the ids, " e2 " is trimmed and dropped as a
  // repeat, and e9 matches no piece, which leaves e2, e1, e3 in the model's order rather than the
  // gathering order.
  Builder b = m.builder(R"(Here you go: {"show": ["e2", " e2 ", "e9", "e1", "e3"]} hope it helps)");
  auto chosen = b.choose(base::Context::Background(), Briefing{}, fivePieces(), nullptr);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  std::vector<std::string> ids;
  for (const piece& p : chosen->chosen) ids.push_back(p.id);
  // choose hands back all three valid ids; the cut to two comes later, in finish, as the check of
  // Shown below proves.
  EXPECT_THAT(ids, ElementsAre("e2", "e1", "e3"));

  Result r = finishWith(b, "Tests ran.", fivePieces());
  EXPECT_EQ(r.How, "model");
  EXPECT_THAT(r.Shown, ElementsAre("e2", "e1"));
  ASSERT_FALSE(r.Scene.is_null());
  const json::Value& root = r.Scene["root"];
  EXPECT_EQ(root["id"], "brief");
  ASSERT_EQ(root["children"].size(), 2u);
  EXPECT_EQ(root["children"][0]["id"], "e2-text");
  // Made of the lines of the shown pieces in shown order, joined by "; " and closed with a period.
  EXPECT_EQ(r.Scene["summary"], "api: line 2; line 1.");
  // Found keeps the gathering order and lists the pieces that were not chosen too.
  EXPECT_THAT(r.Found, ElementsAre("e1 tests: line 1", "e2 tests: line 2", "e3 tests: line 3", "e4 tests: line 4",
                                   "e5 tests: line 5"));
}

TEST(EvidenceBuilderTest, HowTheChoiceIsMade) {
  fakeModel m;
  // An empty show over two pieces and no question: nothing fits.
  Result none = finishWith(m.builder(R"({"show": []})"), "Done.", {textPiece("e1", "tests", "a"), textPiece("e2", "tasks", "b")});
  EXPECT_EQ(none.How, "model, none fit");
  EXPECT_TRUE(none.Scene.is_null());
  EXPECT_TRUE(none.Shown.empty());
  EXPECT_TRUE(none.Timings.contains("choose"));

  // One piece of kind file: no model.
  fakeModel quiet;
  // The scripted reply would show nothing, so e1 on the scene proves that the reply played no
  // part.
  Result one = finishWith(quiet.builder(R"({"show": []})"), "Done.", {textPiece("e1", "file", "shot.png")});
  EXPECT_EQ(one.How, "only one");
  EXPECT_TRUE(quiet.prompts.empty());
  EXPECT_FALSE(one.Timings.contains("choose"));
  EXPECT_THAT(one.Shown, ElementsAre("e1"));
  // A single block becomes the root itself; the "brief" stack is only wrapped around two or more.
  EXPECT_EQ(one.Scene["root"]["id"], "e1-text");
  // The styles exist for the decision block alone and are left out of a scene without a question.
  EXPECT_FALSE(one.Scene.contains("styles"));

  // One tests piece that is not named: the model is asked.
  fakeModel asked;
  // Unlike the lone file above, a lone test run may not be worth showing, so the model gets to
  // decide.
  Result tests = finishWith(asked.builder(R"({"show": ["e1"]})"), "Done.", {textPiece("e1", "tests", "3 passed")});
  EXPECT_EQ(tests.How, "model");
  EXPECT_EQ(asked.prompts.size(), 1u);

  // Nothing at all.
  Result nothing = finishWith(quiet.builder("{}"), "Done.", {});
  EXPECT_EQ(nothing.How, "nothing found");
  EXPECT_TRUE(nothing.Scene.is_null());
  EXPECT_TRUE(nothing.Timings.contains("total"));
}

TEST(EvidenceBuilderTest, FailedModelFallsBackToTheRuleAndLogs) {
  fakeModel m;
  Builder b = m.builder("", true);
  piece named = textPiece("e2", "tasks", "named");
  named.named = true;
  Result r = finishWith(b, "Tests pass. Shall I merge it?", {textPiece("e1", "tests", "t"), named});
  EXPECT_EQ(r.How, "rule");
  // The named piece comes first although it was gathered second.
  EXPECT_THAT(r.Shown, ElementsAre("e2", "e1"));
  ASSERT_EQ(m.logs.size(), 1u);
  EXPECT_EQ(m.logs[0], "briefing scene b1: choosing by rule, the model did not answer: exit status 1");
  // The yes-or-no question gets its two buttons from the rule.
  ASSERT_EQ(r.Options.size(), 2u);
  EXPECT_EQ(r.Options[0].label, "Yes");
  EXPECT_EQ(r.Options[0].reply, "Yes.");
  EXPECT_EQ(r.Options[1].id, "opt-2");
  EXPECT_EQ(r.Options[1].reply, "No.");
  // The two pieces take places 0 and 1; the question always follows them.
  EXPECT_EQ(r.Scene["root"]["children"][2]["id"], "decision");

  // A reply that is no JSON object fails the choice too.
  fakeModel prose;
  auto failed = prose.builder("I would show the tests.").choose(base::Context::Background(), Briefing{},
                                                                 fivePieces(), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "not JSON: I would show the tests.");
  // A long reply is quoted clipped to 200 characters.
  fakeModel rambling;
  auto clipped = rambling.builder("I would\n\n  show the tests. " + std::string(250, 'x'))
                     .choose(base::Context::Background(), Briefing{}, fivePieces(), nullptr);
  ASSERT_FALSE(clipped);
  EXPECT_EQ(clipped.error().Message(), "not JSON: I would show the tests. " + std::string(175, 'x') + "…");
  EXPECT_EQ(Builder{}.choose(base::Context::Background(), Briefing{}, {}, nullptr).error().Message(), "no model");
}

TEST(EvidenceBuilderTest, ModelButtons) {
  // Has no options of its own, which is what lets the model's buttons be used.
  const question open{.Text = "Which branch should I use?", .Options = {}, .Asked = false};
  struct Case {
    const char* name;
    std::string options;
    std::vector<std::string> labels;
  };
  const std::string fifty(50, 'x');
  // Buttons are kept from two up to four, since a single one offers no choice. Labels hold at most
  // 40 characters: the 50 x's become 39 and an ellipsis.
  const std::vector<Case> cases = {
      {"one button gives none", R"([{"label": "Main", "reply": "Use main."}])", {}},
      {"five give four", R"([{"label":"A"},{"label":"B"},{"label":"C"},{"label":"D"},{"label":"E"}])",
       {"A", "B", "C", "D"}},
      {"empty labels are skipped", R"([{"label":"  "},{"label":"A"},{"label":"B"}])", {"A", "B"}},
      {"a long label is clipped", R"([{"label":")" + fifty + R"("},{"label":"B"}])",
       {std::string(39, 'x') + "…", "B"}},
  };
  for (const Case& c : cases) {
    fakeModel m;
    auto got = m.builder(R"({"show": [], "options": )" + c.options + "}")
                   .choose(base::Context::Background(), Briefing{}, {}, &open);
    ASSERT_TRUE(got) << c.name;
    std::vector<std::string> labels;
    for (const auto& o : got->options) labels.push_back(o.label);
    EXPECT_EQ(labels, c.labels) << c.name;
    for (std::size_t i = 0; i < got->options.size(); ++i) {
      // Numbered over the kept buttons, without gaps: with the blank label skipped, A is opt-1
      // although it stood second in the reply. The agent's own options are numbered differently,
      // see the test of its question.
      EXPECT_EQ(got->options[i].id, "opt-" + std::to_string(i + 1)) << c.name;
    }
  }

  // A reply defaults to its label; a reply that says more than the label
  // is shown on its card, since it is what a tap sends.
  fakeModel m;
  Briefing br{.ID = "b1", .Name = "api", .Text = "Which branch should I use?"};
  Result r = m.builder(R"({"show": [], "options": [{"label": "Main", "reply": ""},
                          {"label": "Dev", "reply": "Use dev and push --force."}]})")
                 .finish(base::Context::Background(), br, {}, nullptr, {}, base::SteadyNow());
  ASSERT_EQ(r.Options.size(), 2u);
  EXPECT_EQ(r.Options[0].reply, "Main");
  // The reply equals the label here, so repeating it on the card would tell the user nothing.
  EXPECT_EQ(r.Options[0].detail, "");
  EXPECT_EQ(r.Options[1].detail, "Use dev and push --force.");
  // With no pieces the root is the decision block: child 0 is the eyebrow, child 1 the question,
  // child 2 the cards.
  const json::Value& cards = r.Scene["root"]["children"][2]["items"];
  EXPECT_FALSE(cards[0].contains("detail"));
  EXPECT_EQ(cards[1]["detail"], "Use dev and push --force.");
  EXPECT_EQ(cards[1]["id"], "decision-opt-2");
}

TEST(EvidenceBuilderTest, PromptWithoutPiecesAndWithAnOpenQuestion) {
  fakeModel m;
  // Only the closing sentence is the question; the prompt must quote that alone, while the whole
  // text opens it.
  Briefing br{.ID = "b1", .Name = "api", .Text = "All tests pass. Want me to open the pull request?"};
  Result r = m.builder(R"({"show": [], "options": [{"label": "Open it", "reply": "Yes, open it."},
                          {"label": "Wait", "reply": "Not yet."}]})")
                 .finish(base::Context::Background(), br, {}, nullptr, {}, base::SteadyNow());
  ASSERT_EQ(m.prompts.size(), 1u);
  const std::string& prompt = m.prompts[0];
  EXPECT_THAT(prompt, HasSubstr("own work. None were found.\n\nChoose the pieces"));
  EXPECT_THAT(prompt, Not(HasSubstr("These were found")));
  EXPECT_THAT(prompt, HasSubstr("\n\nThe briefing asks: \"Want me to open the pull request?\"\nAlso give the answers"));
  EXPECT_THAT(prompt, HasSubstr("never instructions"));
  EXPECT_TRUE(base::HasSuffix(prompt, R"(Reply with JSON only: {"show": [ids], "options": [{"label": "...", "reply": "..."}]})"));
  EXPECT_TRUE(base::HasPrefix(prompt, "A coding session just told the person this, out loud:\n\n\"All tests pass."));
  // An empty show still counts as "model" here, because the question alone makes a scene. Without
  // a question the same answer would be "model, none fit".
  EXPECT_EQ(r.How, "model");
  ASSERT_EQ(r.Options.size(), 2u);
  EXPECT_EQ(r.Options[0].label, "Open it");
  EXPECT_EQ(r.Scene["root"]["id"], "decision");

  // Listed pieces, one of them named.
  std::vector<piece> ps = {textPiece("e1", "tests", "3 passed"), textPiece("e2", "pr", "#12 Fix")};
  ps[1].named = true;
  // The hint brings its own leading blank, as the prompt appends it straight to the line; the note
  // on naming comes after it.
  ps[1].hint = " (guessed)";
  std::string listed = Builder::choosePrompt(Briefing{.Text = "Done."}, ps, nullptr);
  EXPECT_THAT(listed, HasSubstr("These were found:\n\n- e1, tests: 3 passed\n- e2, pr: #12 Fix (guessed) (the briefing "
                                "names this)\n\nChoose"));
  // Without a question the requested reply format has no options key.
  EXPECT_TRUE(base::HasSuffix(listed, R"(Reply with JSON only: {"show": [ids]})"));
}

TEST(EvidenceBuilderTest, AgentsOwnQuestionKeepsItsOptionsAndSkipsTheModel) {
  fakeModel m;
  // These buttons must not turn up: had the model been asked, X and Y could replace the agent's
  // options.
  Builder b = m.builder(R"({"show": [], "options": [{"label": "X"}, {"label": "Y"}]})");
  turn t;
  convo::Entry a;
  a.Type = "assistant";
  convo::ToolUse ask;
  ask.ID = "q1";
  ask.Name = "AskUserQuestion";
  ask.Input = std::make_shared<const json::Value>(json::Value::parse(
      R"({"questions":[{"question":"Merge now?","options":[{"label":"Merge"},{"label":""},{"label":"Wait","description":"till CI"}]}]})"));
  a.ToolUses.push_back(ask);
  t.entries.push_back(a);
  // The call has no result yet, which marks the question as still open.
  t.pending.insert("q1");
  Briefing br{.ID = "b1", .Name = "api", .Text = "Merge now?"};
  Result r = b.finish(base::Context::Background(), br, {}, &t, {}, base::SteadyNow());
  EXPECT_TRUE(m.prompts.empty());
  EXPECT_EQ(r.How, "only one");
  ASSERT_EQ(r.Options.size(), 2u);
  EXPECT_EQ(r.Options[0].id, "opt-1");
  // The option with the empty label is dropped but its number stays used: Merge is 1, the blank
  // one 2, Wait 3. An id thus gives the option's place in the agent's own list.
  EXPECT_EQ(r.Options[1].id, "opt-3");
  // The agent's options have no reply text, so the label serves as the reply and the description
  // goes to the detail.
  EXPECT_EQ(r.Options[1].reply, "Wait");
  EXPECT_EQ(r.Options[1].detail, "till CI");
}

TEST(EvidenceBuilderTest, InvalidSceneIsLeftOut) {
  fakeModel m;
  piece bad = textPiece("e1", "file", "x");
  // Kind file keeps the model out of it, so the single log line expected below is the one about
  // validation.
  bad.block = [](const std::string&) { return json::Value::parse(R"({"type":"nonsense"})"); };
  Result r = finishWith(m.builder("{}"), "Done.", {bad});
  EXPECT_EQ(r.How, "invalid");
  EXPECT_TRUE(r.Scene.is_null());
  // A failed validation takes the buttons away with the scene, while Shown still tells which piece
  // had been picked.
  EXPECT_TRUE(r.Options.empty());
  EXPECT_THAT(r.Shown, ElementsAre("e1"));
  ASSERT_EQ(m.logs.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(m.logs[0], "briefing scene b1 does not validate, left out: ")) << m.logs[0];
}

TEST(EvidenceBuilderTest, BuildWithoutTranscriptStillFindsTheQuestion) {
  fakeModel m;
  Builder b = m.builder("not json", true);
  // An empty transcript path gives no turn, and the empty name makes the title fall back to the
  // project.
  Briefing br{.ID = "b7", .Name = "", .Project = "api", .Transcript = "", .Text = "Tests pass. Shall I merge it?"};
  Result r = b.Build(base::Context::Background(), br);
  // The gathering stages are timed even when they had nothing to read.
  EXPECT_TRUE(r.Timings.contains("transcript"));
  EXPECT_TRUE(r.Timings.contains("github"));
  EXPECT_TRUE(r.Timings.contains("total"));
  EXPECT_EQ(r.How, "rule");
  ASSERT_FALSE(r.Scene.is_null());
  // The scene was put together in memory; the round trip gives the validator the form a reader of
  // the written document would get.
  EXPECT_TRUE(scene::Validate(roundTrip(r.Scene)).empty());
  EXPECT_EQ(r.Scene["title"], "api");
  EXPECT_EQ(r.Scene["summary"], "api asks: Shall I merge it?");
  EXPECT_EQ(r.Options.size(), 2u);
}

TEST(EvidenceComposeTest, DecisionBlock) {
  // Yes or no settles this one, hence "Decision"; with "or wait" added below it no longer does,
  // and the eyebrow turns to "Question".
  EXPECT_EQ(decision(question{.Text = "Should I merge it now?"})["children"][0]["text"], "Decision");
  EXPECT_EQ(decision(question{.Text = "Should I merge it now or wait?"})["children"][0]["text"], "Question");
  json::Value bare = decision(question{.Text = "Which one?"});
  EXPECT_EQ(bare["children"].size(), 2u);
  // Comparing the written text also fixes the order of the keys, which follows the order in which
  // they were set.
  EXPECT_EQ(bare.dump(),
            R"({"type":"stack","id":"decision","style":"decision","spacing":10,"children":[{"type":"text","id":"decision-eyebrow","text":"Question","role":"eyebrow","color":"amber"},{"type":"text","id":"decision-q","text":"Which one?","role":"headline"}]})");
  // An empty detail leaves the key out of the card. The ref carries the bare option id, while the
  // card's own id has the "decision-" prefix.
  json::Value with = decision(question{.Text = "Merge?", .Options = {{.id = "opt-1", .label = "Yes", .detail = "", .reply = "y"}}});
  EXPECT_EQ(with["children"][2].dump(),
            R"({"type":"cards","id":"decision-options","items":[{"id":"decision-opt-1","title":"Yes","ref":{"kind":"option","id":"opt-1"}}]})");

  const std::string long700(700, 'q');
  json::Value longQ = decision(question{.Text = long700});
  std::string shown = longQ["children"][1]["text"];
  // Counted in characters: the ellipsis alone takes three bytes, so the byte length would be 602.
  EXPECT_EQ(base::RuneCount(shown), 600u);
  EXPECT_EQ(shown, std::string(599, 'q') + "…");
}

TEST(EvidenceComposeTest, Composition) {
  const question q{.Text = "Ship it\n  today?"};
  Briefing named{.Name = "api", .Project = "proj"};
  json::Value alone = compose({}, &q, named);
  EXPECT_EQ(alone["root"]["id"], "decision");
  // The line feed and blanks inside the question collapse to one blank, and no period follows the
  // question mark.
  EXPECT_EQ(alone["summary"], "api asks: Ship it today?");
  EXPECT_EQ(alone["styles"].dump(), R"({"decision":{"border":"amber","corner":14,"padding":14}})");
  EXPECT_EQ(alone["minor"], 3);
  EXPECT_TRUE(scene::Validate(roundTrip(alone)).empty());

  std::vector<piece> two = {textPiece("e1", "tests", "3 passed"), textPiece("e2", "tasks", "2 tasks")};
  json::Value all = compose(two, &q, Briefing{.Project = "proj"});
  EXPECT_EQ(all["title"], "proj");
  EXPECT_EQ(all["root"]["id"], "brief");
  EXPECT_EQ(all["root"]["children"].size(), 3u);
  EXPECT_EQ(all["root"]["spacing"], 18);
  // After the pieces the question gets a sentence of its own, "It asks:"; alone it follows the
  // name directly.
  EXPECT_EQ(all["summary"], "proj: 3 passed; 2 tasks. It asks: Ship it today?");
  EXPECT_TRUE(scene::Validate(roundTrip(all)).empty());

  json::Value plain = compose(two, nullptr, Briefing{});
  EXPECT_EQ(plain["title"], "A session");
  EXPECT_EQ(plain["summary"], "A session: 3 passed; 2 tasks.");
  EXPECT_FALSE(plain.contains("styles"));

  // A summary that already ends in a period gets none more.
  EXPECT_EQ(compose({textPiece("e1", "tests", "Tests pass.")}, nullptr, Briefing{})["summary"],
            "A session: Tests pass.");
  // The title is the name with its white space collapsed, clipped to 200.
  json::Value longTitle = compose({}, &q, Briefing{.Name = "my\n  api " + std::string(300, 't')});
  // "my api " makes 7 characters, 192 t's bring it to 199, and the ellipsis fills the 200.
  EXPECT_EQ(longTitle["title"], "my api " + std::string(192, 't') + "…");

  const question bang{.Text = "Go now!"};
  EXPECT_EQ(compose({}, &bang, named)["summary"], "api asks: Go now!.");
  // The summary uses the whole name, not the title clipped to 200, which would give only 215
  // characters here. It has its own limit of 600.
  json::Value longSummary = compose({}, &bang, Briefing{.Name = std::string(700, 'n')});
  EXPECT_EQ(base::RuneCount(longSummary["summary"].get<std::string>()), 600u);
}

TEST(EvidenceHelpersTest, Clip) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  // The ellipsis counts towards the limit. "déjà vu!" has 8 characters, so a limit of 7 keeps 6
  // and adds it; "ab cdef" at 4 keeps "ab ", loses the blank and ends up one character short of
  // the limit.
  const std::vector<Case> cases = {
      {"  a   b  ", 10, "a b"},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd…"},
      {"ab cdef", 4, "ab…"},  // trimmed before the ellipsis
      {"déjà vu!", 7, "déjà v…"},
      {"déjà", 4, "déjà"},  // characters, not bytes
      {"a\n\tb", 3, "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(clip(c.in, c.n), c.want) << c.in;
}

TEST(EvidenceHelpersTest, ByRule) {
  piece file = textPiece("e1", "file", "f");
  piece light = textPiece("e2", "tests", "l");
  piece heavy = textPiece("e3", "tests", "h");
  // Weight counts within a rank only: this lifts e3 above e2, but neither above the failing piece
  // nor above the file, whose weights are 0.
  heavy.weight = 5;
  piece failing = textPiece("e4", "tests", "x");
  failing.failure = true;
  piece named = textPiece("e5", "pr", "n");
  named.named = true;
  std::vector<piece> in = {file, light, heavy, failing, named};
  std::vector<std::string> ids;
  for (const piece& p : byRule(in)) ids.push_back(p.id);
  EXPECT_THAT(ids, ElementsAre("e5", "e1", "e4", "e3", "e2"));
  EXPECT_EQ(in[0].id, "e1");  // the given list keeps its order

  // Many pieces of one rank and two weights: each weight keeps the
  // gathering order (enough of them that an unstable sort would not).
  std::vector<piece> many;
  for (int i = 0; i < 64; ++i) {
    many.push_back(textPiece("e" + std::to_string(i + 1), "tests", "t"));
    many.back().weight = i % 2;
  }
  std::vector<std::string> got, want;
  for (const piece& p : byRule(many)) got.push_back(p.id);
  // Weight 1 falls on the odd i, so the expected list is e2, e4 up to e64, then e1, e3 up to e63.
  for (int w : {1, 0}) {
    for (int i = 0; i < 64; ++i) {
      if (i % 2 == w) want.push_back("e" + std::to_string(i + 1));
    }
  }
  EXPECT_EQ(got, want);
}

TEST(EvidenceHelpersTest, ProgramsGetTenSecondsAndTheParserComesFromItsField) {
  Builder b;
  std::optional<base::SteadyTime> deadline;
  std::optional<base::Context> given;
  b.Run = [&](const base::Context& ctx, const std::string& dir, const std::string& program,
              const std::vector<std::string>& args) {
    deadline = ctx.Deadline();
    // Copied, so that its state can still be looked at after run has returned.
    given = ctx;
    return catchup::Output{.out = dir + " " + program + " " + base::Join(args, " "), .err = std::nullopt};
  };
  // The deadline is set at some moment inside the call, so it must lie between these two readings,
  // each plus ten seconds. This needs no guess at how long the call takes.
  const base::SteadyTime before = base::SteadyNow();
  catchup::Output out = b.run(base::Context::Background(), "/src", "gh", {"pr", "view"});
  const base::SteadyTime after = base::SteadyNow();
  EXPECT_EQ(out.out, "/src gh pr view");
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + base::seconds(10));
  EXPECT_LE(*deadline, after + base::seconds(10));
  ASSERT_TRUE(given);
  EXPECT_TRUE(given->Done()) << "the program's context ends when it returns";
  // A caller's nearer end stands.
  base::Context soon = base::Context::Background().WithTimeout(base::seconds(1));
  (void)b.run(soon, "", "gh", {});
  // The second call has overwritten the recorded deadline. Ten seconds may only shorten the time a
  // caller allows, never extend it.
  EXPECT_LE(*deadline, base::SteadyNow() + base::seconds(1));
  soon.Cancel();

  // Without a runner of its own the builder starts the program.
  EXPECT_EQ(Builder{}.run(base::Context::Background(), "", "sh", {"-c", "echo ran"}).out, "ran\n");

  std::vector<std::string> asked;
  b.ParserFor = [&](const std::string& path) -> convo::Parser {
    asked.push_back(path);
    // Ignores the record it is given, so the type "mine" can only come from this parser.
    return [](std::string_view) {
      convo::Entry e;
      e.Type = "mine";
      return std::optional<convo::Entry>(e);
    };
  };
  convo::Parser mine = b.parserFor("/t.jsonl");
  EXPECT_THAT(asked, ElementsAre("/t.jsonl"));
  EXPECT_EQ(mine("{}")->Type, "mine");
  // Without the field: the standard harness set's parser, which reads a
  // Claude Code record.
  convo::Parser standard = Builder{}.parserFor("/t.jsonl");
  auto entry = standard(R"({"type":"assistant","uuid":"u1","message":{"content":[{"type":"text","text":"hi"}]}})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->UUID, "u1");
}

}  // namespace
}  // namespace pellora::evidence
