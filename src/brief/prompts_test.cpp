// The digest, follow-up, Siri, labelling and noun prompts and their pure
// helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "brief/digest.h"
#include "brief/kind.h"
#include "brief/noun.h"
#include "brief/siri.h"
#include "brief/turn.h"

namespace pellora::brief {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// There is no unit above the hour, so two days and more still read as hours, and one second short
// of the next unit keeps the lower number.
TEST(FormatAge, WholeUnitsCutDown) {
  using base::hours;
  using base::minutes;
  using base::seconds;
  struct Case {
    base::Duration age;
    std::string want;
  } cases[] = {
      {seconds(59), "just now"},
      {minutes(1), "1 minute"},
      {minutes(1) + seconds(59), "1 minute"},
      {minutes(2), "2 minutes"},
      {minutes(59) + seconds(59), "59 minutes"},
      {hours(1), "1 hour"},
      {hours(1) + minutes(59), "1 hour"},
      {hours(3), "3 hours"},
      {hours(49) + minutes(59), "49 hours"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatAge(c.age), c.want);
}

TEST(DigestPrompt, ItemsShareTheBudget) {
  DigestInput in;
  in.Items = {
      {"s1", "t1", "shop", "api", "Merged the fix.", true, base::minutes(5)},
      {"s2", "t2", "blog", "", "  Drafted a post.  ", false, base::Duration::zero()},
      {"s3", "t3", "docs", "", "Wrote it up.", false, base::seconds(20)},
  };
  // The first item shows the optional lines: a status for a blocked item and an age. The second
  // has no session name, so the project stands in for it, and its zero age drops the "Arrived"
  // line, whereas 20 seconds still gives "just now".
  EXPECT_EQ(in.Compose(kDigestBudget),
            "Here are the waiting briefings from while the user was away:\n\n"
            "Item 1: api (project: shop)\nStatus: BLOCKED / NEEDS USER INPUT\nArrived: 5 minutes ago\n"
            "Briefing text:\nMerged the fix.\n\n"
            "Item 2: blog (project: blog)\nBriefing text:\nDrafted a post.\n\n"
            "Item 3: docs (project: docs)\nArrived: just now\nBriefing text:\nWrote it up.\n\n");
  EXPECT_EQ(DigestInput{}.Compose(kDigestBudget), "Here are the waiting briefings from while the user was away:\n\n");

  // Three items of 12000 bytes: each text is clipped to 4000.
  std::string text;
  while (text.size() < 5000) text += "word ";
  DigestInput big;
  big.Items.assign(3, DigestItem{"s", "t", "p", "", text, false, base::Duration::zero()});
  // The expected text comes from clip itself, so the last check is about each item's share of the
  // budget; the ending proves that the 5000 bytes really were cut.
  const std::string clipped = clip(text, 4000);
  EXPECT_THAT(clipped, EndsWith("\n[...truncated...]"));
  EXPECT_THAT(big.Compose(kDigestBudget), HasSubstr("Briefing text:\n" + clipped + "\n\nItem 2:"));
}

TEST(ExplainPrompt, NamesTheSessionAndQuotesTheTurn) {
  ExplainInput in;
  in.Session = "api";
  in.Project = "shop";
  in.Briefing = "The login is fixed.";
  in.Question = "How was it tested?";
  in.Turn.Answer = "Fixed the login.";
  // The turn's part is taken from its own Compose, so this pins the framing around it and not the
  // turn's layout.
  EXPECT_EQ(in.Compose(kFollowUpBudget),
            "The question is about api, working on shop.\n\n"
            "They were told this at the time:\nThe login is fixed.\n\n"
            "This is the turn it described.\n\n" +
                in.Turn.Compose(kFollowUpBudget) + "\n\nTheir question:\nHow was it tested?");

  // A session named like its project is not introduced twice, and an empty briefing drops the
  // "They were told this" part.
  ExplainInput same;
  same.Session = "shop";
  same.Project = "shop";
  EXPECT_THAT(same.Compose(kFollowUpBudget), StartsWith("The question is about shop.\n\nThis is the turn it described."));
  EXPECT_THAT(ExplainInput{}.Compose(kFollowUpBudget), StartsWith("The question is about a session.\n\n"));

  // The question is clipped at 2000 bytes; the turn keeps its 40000 budget.
  ExplainInput big;
  std::string question;
  while (question.size() < 5000) question += "why ";
  big.Question = question;
  // Well over the question's 2000 bytes, so the ask would be cut if the two shared that limit.
  big.Turn.Ask = std::string(9000, 'a');
  EXPECT_THAT(big.Compose(kFollowUpBudget), EndsWith("\n\nTheir question:\n" + clip(question, 2000)));
  EXPECT_THAT(big.Compose(kFollowUpBudget), HasSubstr("They asked:\n" + std::string(9000, 'a') + "\n\n"));
}

TEST(FitForSiri, SentenceCutThenWordCut) {
  // A full stop at position 100 gives a sentence cut of 101 characters.
  const std::string at100 = std::string(100, 'a') + ". " + std::string(200, 'b');
  EXPECT_EQ(FitForSiri(at100, 240), std::string(100, 'a') + ".");
  // One at position 70 is too early: the word cut applies.
  std::string early = std::string(70, 'a') + ". ";
  while (early.size() < 300) early += "word ";
  const std::string cut = FitForSiri(early, 240);
  EXPECT_THAT(cut, EndsWith("word\u2026"));
  // The upper bound counts the ellipsis; the lower one shows that the cut went back to a space
  // near the limit and not to the full stop at 70.
  EXPECT_LE(base::RuneCount(cut), 240u);
  EXPECT_GT(base::RuneCount(cut), 200u);
  // No space in the first 240 characters: 239 and an ellipsis.
  EXPECT_EQ(FitForSiri(std::string(300, 'x'), 240), std::string(239, 'x') + "\u2026");
  // A comma and a space before the cut both go.
  const std::string comma = std::string(200, 'a') + ", " + std::string(100, 'b');
  // The run of b crosses the limit, so the cut falls back to the space at position 201, and
  // trimming then removes the comma at 200.
  EXPECT_EQ(FitForSiri(comma, 240), std::string(200, 'a') + "\u2026");
  // An abbreviation's full stop counts as a sentence end.
  const std::string abbrev = std::string(150, 'a') + " e.g. " + std::string(150, 'b');
  EXPECT_EQ(FitForSiri(abbrev, 240), std::string(150, 'a') + " e.g.");
  // White space collapses, under the limit too; characters are code points.
  EXPECT_EQ(FitForSiri("  one\n\ntwo   three ", 240), "one two three");
  std::string wide;
  for (int i = 0; i < 240; ++i) wide += "\u00e9";
  EXPECT_EQ(FitForSiri(wide, 240), wide);
}

// A shortener that answers what it is given, and counts its calls.
class FakeShortener : public Shortener {
 public:
  explicit FakeShortener(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  base::Result<std::string> Shorten(const base::Context&, const std::string& briefing) override {
    ++calls;
    seen = briefing;
    return answer_;
  }
  int calls = 0;
  std::string seen;

 private:
  base::Result<std::string> answer_;
};

TEST(ForSiri, ShortTextModelVersionAndLocalCut) {
  const base::Context ctx = base::Context::Background();
  // The white space around it is not counted, so this is exactly at the limit and the model must
  // not be asked.
  const std::string exact = "  " + std::string(240, 'a') + "\n";
  FakeShortener model(std::string("\u201cShort and sweet.\u201d"));
  SiriText got = ForSiri(ctx, &model, exact);
  EXPECT_EQ(got.text, std::string(240, 'a'));
  EXPECT_FALSE(got.fromModel);
  EXPECT_EQ(model.calls, 0);

  const std::string longer = std::string(100, 'a') + ". " + std::string(139, 'b');  // 241
  got = ForSiri(ctx, &model, longer);
  EXPECT_EQ(model.calls, 1);
  EXPECT_EQ(model.seen, longer);
  EXPECT_EQ(got.text, "Short and sweet.");
  EXPECT_TRUE(got.fromModel);
  EXPECT_FALSE(got.err);

  // A null shortener is a valid way to ask for the local cut and is not an error.
  got = ForSiri(ctx, nullptr, longer);
  EXPECT_EQ(got.text, FitForSiri(longer, 240));
  EXPECT_FALSE(got.fromModel);
  EXPECT_FALSE(got.err);

  FakeShortener failing(base::Fail("model down"));
  got = ForSiri(ctx, &failing, longer);
  EXPECT_EQ(got.text, std::string(100, 'a') + ".");
  EXPECT_FALSE(got.fromModel);
  // A failed call still yields text from the local cut, and err carries the cause for the caller.
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "model down");

  // Nothing is left of this answer once quotes and spaces are stripped; that falls back to the
  // local cut too, but without an error.
  FakeShortener quotes_only(std::string(" \"'' "));
  got = ForSiri(ctx, &quotes_only, longer);
  EXPECT_EQ(got.text, std::string(100, 'a') + ".");
  EXPECT_FALSE(got.err);

  // A model answer over the limit is cut by the same rule and still counts as the model's.
  FakeShortener wordy(std::string(300, 'z'));
  got = ForSiri(ctx, &wordy, longer);
  EXPECT_EQ(got.text, std::string(239, 'z') + "\u2026");
  EXPECT_TRUE(got.fromModel);
}

TEST(SortPrompt, Compose) {
  SortInput in{"api", "shop", "  Should I merge?\n", {"decision", "question"}, true, 55};
  EXPECT_EQ(in.Compose(),
            "Session: api (project shop)\nKinds you may choose: decision, question\n"
            "Short version wanted: yes, at most 55 words.\n\nBriefing:\nShould I merge?\n");
  // An empty session name falls back to the project, and the word limit of 55 goes unused when no
  // short version is wanted.
  SortInput plain{"", "shop", "Done.", {}, false, 55};
  EXPECT_EQ(plain.Compose(),
            "Session: shop (project shop)\nKinds you may choose: \nShort version wanted: no.\n\nBriefing:\nDone.\n");
}

TEST(ParseSortResult, ReadsTheObjectBetweenTheOuterBraces) {
  // Keys match whatever their case and an unknown one is ignored. The kind is trimmed and
  // lowercased, the quote only trimmed, and the gist and short form also lose the quotation marks
  // around them, doubled ones included.
  base::Result<SortResult> got = ParseSortResult(
      "Here it is:\n```json\n{\"KIND\": \"Decision \", \"quote\": \"  Merge it, OK?  \", "
      "\"Gist\": \"\u201cMerge the branch?\u201d\", \"short\": \" \\\"\\\"Merge it?\\\" \", \"extra\": 3}\n```");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Kind, "decision");
  EXPECT_EQ(got->Quote, "Merge it, OK?");
  EXPECT_EQ(got->Gist, "Merge the branch?");
  EXPECT_EQ(got->Short, "Merge it?");

  // Missing keys are not a failure: they leave empty strings, so a successful parse does not
  // promise a kind.
  got = ParseSortResult("{}");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Kind, "");

  // The object is taken from the first { to the last }, so braces in the prose or a second object
  // spoil the parse, and a } before the { counts as no object.
  struct Case {
    std::string text;
    std::string want;
  } failures[] = {
      {"no braces here", R"(no JSON object in "no braces here")"},
      {"} backwards {", R"(no JSON object in "} backwards {")"},
      {"Sure {ok} here: {\"kind\":\"done\"}", R"(parsing "Sure {ok} here: {\"kind\":\"done\"}": )"},
      {R"({"kind":"done"} {"kind":"snag"})", R"(parsing "{\"kind\":\"done\"} {\"kind\":\"snag\"}": )"},
      {R"({"kind": 3})", R"(parsing "{\"kind\": 3}": json: cannot unmarshal number into Go struct field )"},
  };
  for (const Case& c : failures) {
    got = ParseSortResult(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_THAT(got.error().Message(), StartsWith(c.want));
  }
  // The error quotes at most 120 characters of the reply, so a long one does not flood it.
  got = ParseSortResult(std::string(300, 'x'));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no JSON object in \"" + std::string(120, 'x') + "\u2026\"");
}

TEST(NounPrompt, Compose) {
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((NounInput{"pellora", " \n ", {}}).Compose(),
            "Project folder name: pellora\n\nIt has no README, so go by the name.\n\n");
  EXPECT_EQ((NounInput{"", "", {}}).Compose(), "Project folder name: \n\nIt has no README, so go by the name.\n\n");
  std::string readme;
  while (readme.size() < 5000) readme += "lines of text ";
  const std::string got = NounInput{"shop", readme, {"lantern", "kite"}}.Compose();
  EXPECT_EQ(got, "Project folder name: shop\n\nThe start of its README:\n" + clip(readme, 4000) +
                     "\n\nNouns to avoid, because other projects already use them: lantern, kite\n");
  // Shows that the README really was cut; the comparison above relies on clip for both sides and
  // would not tell.
  EXPECT_THAT(got, HasSubstr("[...truncated...]\n\n"));
}

TEST(SystemPrompts, QuotedSentencesStandAsWritten) {
  EXPECT_THAT(std::string(kDigestSystemPrompt),
              StartsWith("You are summarizing a backlog of missed briefings for someone returning to their machine."));
  EXPECT_THAT(std::string(kExplainSystemPrompt),
              EndsWith("Output only the answer itself: no preamble, no quotation marks."));
  EXPECT_THAT(std::string(kSiriSystemPrompt), HasSubstr("At most two short sentences and at most 220 characters."));
  EXPECT_THAT(std::string(kSortSystemPrompt),
              StartsWith("You label one spoken briefing from a coding agent so it can be shown as a row in a list of "
                         "waiting\nbriefings, ranked by what needs the person.\n\nAnswer with one JSON object"));
  // These counts tie the test to the prompts' layout: adding a line to the one or a part set off
  // by a blank line to the other has to be matched here.
  EXPECT_EQ(base::Split(kSortSystemPrompt, "\n").size(), 24u);
  EXPECT_EQ(base::Split(kNounSystemPrompt, "\n\n").size(), 6u);
  EXPECT_THAT(std::string(kNounSystemPrompt), EndsWith("no article, no punctuation, no explanation."));
}

}  // namespace
}  // namespace pellora::brief
