#include "brief/kind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::brief {
namespace {

using ::testing::ElementsAre;

TEST(SpokenSeconds, FifteenAndAHalfCharactersASecond) {
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"", 0},
      {"   \n ", 0},
      {"abc", 1},
      {std::string(15, 'a'), 1},
      {std::string(16, 'a'), 2},
      {std::string(31, 'a'), 2},
      {std::string(32, 'a'), 3},
      {"a  \n  b", 1},  // counts as "a b"
      {std::string(387, 'a'), 25},
      {std::string(388, 'a'), 26},
  };
  for (const Case& c : cases) EXPECT_EQ(SpokenSeconds(c.text), c.want) << c.text.size();
  // Accented letters and the ellipsis are one character each: 16 of them.
  std::string wide;
  for (int i = 0; i < 8; ++i) wide += "é…";
  EXPECT_EQ(SpokenSeconds(wide), 2);
}

TEST(Sentences, EndAtAPunctuationMarkBeforeASpace) {
  EXPECT_THAT(sentences("a.b. c"), ElementsAre("a.b.", "c"));
  EXPECT_THAT(sentences("Hi!Bye"), ElementsAre("Hi!Bye"));
  EXPECT_THAT(sentences("Version 1.2 works."), ElementsAre("Version 1.2 works."));
  EXPECT_THAT(sentences("Wait...  what?\nNo tail"), ElementsAre("Wait...", "what?", "No tail"));
  EXPECT_THAT(sentences("  "), ElementsAre());
  EXPECT_EQ(lastAsk("Is it? It is. Really? Yes."), "Really?");
  EXPECT_EQ(lastAsk("No question here."), "");
}

TEST(CheapKind, FirstRuleThatAppliesDecides) {
  struct Case {
    std::string text;
    std::string wait;
    bool needs_input;
    std::string failed_test;
    KindGuess want;
  } cases[] = {
      {"Should I merge the branch?", "", false, "", {"decision", "wording", "Should I merge the branch?"}},
      {"What port should the server use?", "", false, "", {"question", "wording", "What port should the server use?"}},
      {"Can we ship it today?", "", false, "", {"decision", "wording", "Can we ship it today?"}},
      {"Do you want me to deploy?", "", false, "", {"decision", "wording", "Do you want me to deploy?"}},
      {"Which file is it?", "permission", false, "", {"decision", "waiting", "waiting on a permission prompt"}},
      {"Done.", "question", false, "", {"question", "waiting", "waiting on a question"}},
      {"Read it.", "peer_message", false, "", {"decision", "waiting", "waiting on a message from another session"}},
      {"I looked at it.", "", true, "", {"question", "needs_input", ""}},
      {"Looked. Should I merge?", "", true, "", {"decision", "needs_input", "Should I merge?"}},
      {"Let me know which option you prefer.", "", false, "",
       {"question", "wording", "Let me know which option you prefer."}},
      {"The decision is yours.", "", false, "", {"decision", "wording", "The decision is yours."}},
      {"The build failed. I fixed it and the tests now pass.", "", false, "",
       {"snag", "wording", "The build failed."}},
      {"The build failed, but I fixed it.", "", false, "", {"progress", "wording", ""}},
      {"Merged the branch.", "", false, "", {"done", "wording", "Merged the branch."}},
      {"Not merged yet.", "", false, "", {"progress", "wording", ""}},
      {"I haven't merged it.", "", false, "", {"progress", "wording", ""}},
      {"Merged the branch.", "", false, "unit", {"snag", "tests", "tests failed: unit"}},
      {"Merged. Should I deploy?", "", false, "unit", {"decision", "wording", "Should I deploy?"}},
      {"", "", false, "", {"progress", "wording", ""}},
  };
  for (const Case& c : cases) {
    KindGuess got = CheapKind(c.text, c.wait, c.needs_input, c.failed_test);
    EXPECT_EQ(got.Kind, c.want.Kind) << c.text;
    EXPECT_EQ(got.From, c.want.From) << c.text;
    EXPECT_EQ(got.Evidence, c.want.Evidence) << c.text;
  }
}

// Words w1 w2 ... joined by spaces.
std::string Words(int n, int from = 1) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
  return out;
}

TEST(CheapGist, WholeSentenceClauseOrCut) {
  struct Case {
    std::string text;
    std::string gist;
    bool whole;
  } cases[] = {
      {"", "", false},
      {"Done.", "Done", true},
      {"Tests pass.", "Tests pass", true},
      {"Wrapped up... ", "Wrapped up", true},  // every trailing dot goes
      {"Really!", "Really!", true},
      // The last question wins when it is short enough.
      {"The build is green. Should I merge it?", "Should I merge it?", true},
      // A question of 13 words loses to a first sentence of 8.
      {Words(8) + ". " + Words(13, 20) + "?", Words(8), true},
      // A spaced hyphen after the fifth of 20 words.
      {Words(5) + " - " + Words(15, 6) + ".", Words(5), false},
      {Words(4) + "; " + Words(16, 5) + ".", Words(4), false},
      {Words(3) + ", and " + Words(17, 4) + ".", Words(3), false},
      {Words(5) + "\u2014" + Words(15, 6) + ".", Words(5), false},
      // A head of two words is too short to stand alone.
      {Words(2) + "; " + Words(18, 3) + ".", "w1 w2; w3 w4 w5 w6 w7 w8 w9 w10\u2026", false},
      // No break: the first ten words and an ellipsis.
      {Words(20) + ".", Words(10) + "\u2026", false},
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10, w11 w12 w13.", Words(10) + "\u2026", false},
  };
  for (const Case& c : cases) {
    Gist got = CheapGist(c.text);
    EXPECT_EQ(got.Text, c.gist) << c.text;
    EXPECT_EQ(got.Whole, c.whole) << c.text;
  }
}

TEST(CheapShort, KeepsLeadingSentencesAndTheLastQuestion) {
  // With 25 s, 387 characters fit and 388 do not.
  EXPECT_EQ(CheapShort(std::string(387, 'a'), 25), "");
  EXPECT_EQ(CheapShort(std::string(388, 'a'), 25), std::string(388, 'a'));  // one sentence, over the limit

  const std::string s1 = "The first sentence is here.", s2 = "The second one follows it.",
                    s3 = "A third sentence is long enough to go.", ask = "Shall I go on?";
  // 2 s at most: 31 characters. Each sentence alone is over it, the ask fits.
  EXPECT_EQ(CheapShort(s1 + " " + s2, 2), s1);
  EXPECT_EQ(CheapShort(s1 + " " + s2 + " " + ask, 2), ask);
  // 4 s: 62 characters; s1 with the ask is 42, with s2 as well 69.
  EXPECT_EQ(CheapShort(s1 + " " + s2 + " " + s3 + " " + ask, 4), s1 + " " + ask);
  // The ask among the leading sentences is not added twice.
  EXPECT_EQ(CheapShort(ask + " " + s1 + " " + s2 + " " + s3, 4), ask + " " + s1);
  // A briefing whose only sentence is its ask has no shorter form.
  EXPECT_EQ(CheapShort(std::string(400, 'a') + "?", 25), "");
  // Everything fits beside the ask once prepared: nothing was left out.
  EXPECT_EQ(CheapShort(s1 + " " + s2, 5), "");
  // The preparation is measured: a name in front pushes s2 out.
  auto named = [](const std::string& t) { return "Nimbus here. " + t; };
  EXPECT_EQ(CheapShort(s1 + " " + s2, 4, named), s1);
  EXPECT_EQ(CheapShort("", 0), "");
}

TEST(Grounding, NormaliseStemAndCommonWords) {
  EXPECT_EQ(normalise("Fixed the API's retry loop (#42)!"), "fixed the apis retry loop 42");
  EXPECT_EQ(normalise("\u201cDon\u2019t\u201d\u2014stop"), "dont stop");
  EXPECT_EQ(normalise(""), "");
  EXPECT_EQ(normalise("  ...  "), "");
  EXPECT_EQ(normalise("\u00c9T\u00c9 d\u00e9j\u00e0"), "\u00e9t\u00e9 d\u00e9j\u00e0");
  struct {
    std::string word, want;
  } stems[] = {{"testing", "test"}, {"fixed", "fix"}, {"tests", "test"}, {"sing", "sing"},
               {"used", "used"},    {"bus", "bus"},   {"redis", "redi"}};
  for (const auto& c : stems) EXPECT_EQ(stem(c.word), c.want) << c.word;
  EXPECT_TRUE(commonStart("Merged"));
  EXPECT_TRUE(commonStart("Don't"));
  EXPECT_FALSE(commonStart("Re-run"));  // "re" is not a stop word
  EXPECT_FALSE(commonStart("Stripe"));
  EXPECT_FALSE(commonStart("#"));
}

TEST(Grounding, FactTokens) {
  struct Case {
    std::string word;
    bool opens;
    bool fact;
  } cases[] = {
      {"I", false, false},     {"I'll", false, false},      {"I\u2019m", false, false},  {"PR", false, false},
      {"API", false, false},   {"PRs.", false, false},      {"pr", false, false},        {"rc2", false, true},
      {"#41", false, true},    {"auth.ts", false, true},    {"src/app", false, true},    {"snake_case", false, true},
      {"Redis", false, true},  {"Merged", true, false},     {"Stripe", true, true},      {"(Redis)", false, true},
      {"\u2026", false, false}, {"\u0663", false, true},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) EXPECT_EQ(factToken(c.word, c.opens), c.fact) << c.word;
}

TEST(Grounding, QuoteIn) {
  EXPECT_FALSE(QuoteIn("tests", "all tests pass now"));  // one word is never enough
  EXPECT_TRUE(QuoteIn("Tests Pass!", "all tests pass now"));
  EXPECT_FALSE(QuoteIn("test pass", "tests pass"));  // whole words only
  EXPECT_TRUE(QuoteIn("the API's loop", "Fixed the API\u2019s loop."));
  EXPECT_FALSE(QuoteIn("", "anything"));
}

TEST(Grounding, Ungrounded) {
  using ::testing::IsEmpty;
  const std::vector<std::string> ready = {"PR 16 is ready", "Nimbus", "shop"};
  EXPECT_THAT(Ungrounded("Merge PR 17 for Redis?", {"PR 17 fixes the Redis timeout"}), IsEmpty());
  EXPECT_THAT(Ungrounded("Merge PR 17 for Redis?", ready), ElementsAre("17", "Redis"));
  EXPECT_THAT(Ungrounded("3 tests fail", {"three tests fail"}), IsEmpty());
  EXPECT_THAT(Ungrounded("21 tests", {"twenty-one tests"}), ElementsAre("21"));
  EXPECT_THAT(Ungrounded("Ship 100 users", {"a hundred users"}), IsEmpty());
  EXPECT_THAT(Ungrounded("Next: Deploy", {}), IsEmpty());  // a word after a colon opens a sentence
  EXPECT_THAT(Ungrounded("Stripe and Redis, then Redis.", {}), ElementsAre("Stripe", "Redis", "Redis"));
  EXPECT_THAT(Ungrounded("Fix # now", {}), IsEmpty());  // nothing left of it to fail
  EXPECT_THAT(Ungrounded("Bump v2.3 in auth.ts", {"auth.ts is at 2 now"}), ElementsAre("v2.3"));
  EXPECT_THAT(Ungrounded("Reviewed the Login flow", {"the login page"}), IsEmpty());  // stems and case
}

}  // namespace
}  // namespace pellora::brief
