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

}  // namespace
}  // namespace pellora::brief
