/*
 * Checks the spoken-text helpers by comparing literal inputs with the exact strings, booleans or
 * lists they must give back. The functions keep no state between calls, so the tests can run in
 * any order and need no setup. Larger sets of inputs sit in tables whose loop prints the input
 * when a row fails. The expected values also pin less obvious results, such as signs stripped
 * inside inline code or a key prefix matched in the middle of a word.
 */
#include "voice/speech_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::voice {
namespace {

using Texts = std::vector<std::string>;

TEST(PrepareTest, TurnsMarkdownIntoSpeakableText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"Run `make test` now.", "Run make test now."},
      {"**Done.** Tests pass", "Done. Tests pass"},
      {"See [the guide](docs/guide.md) first", "See the guide first"},
      {"![alt](pic.png)", "!alt"},
      {"[](x)", "[](x)"},
      {"```go\nfunc main() {}\n```", "(code block)"},
      {"Before ```x``` after", "Before  (code block)  after"},
      {"Open ``` fence", "Open ` fence"},  // no closing fence: two backticks pair as empty inline code
      {"call get_user_id", "call getuserid"},
      {"Use `a*b` here", "Use ab here"},
      {"Above\n* * *\nBelow", "Above\n\nBelow"},
      {"---", ""},
      {"1. First", "1. First"},
      {"## Summary ##", "Summary"},
      {"## Summary ##\nMore", "Summary ##\nMore"},
      {"One\n\n\n\nTwo", "One\n\nTwo"},
      {"Line one.   \nLine two.\t", "Line one.\nLine two."},
      {"Intro.\n\n- one\n- two", "Intro.\none\ntwo"},
      {"Intro.\n\n## Next\nText", "Intro.\nNext\nText"},
      {"Top\n   indented line", "Top\n   indented line"},
  };
  for (const Case& c : cases) EXPECT_EQ(Prepare(c.in), c.out) << c.in;
}

TEST(PrepareTest, ReadingDropsCodeBlocks) {
  EXPECT_EQ(PrepareForReading("```\ncode\n```"), "");
  EXPECT_EQ(PrepareForReading("See:\n```sh\nls\n```\nDone."), "See:\n\nDone.");
  EXPECT_EQ(PrepareForReading("**Bold** `x`"), "Bold x");
}

TEST(NeedsInputTest, LooksAtTheLastLineThatIsNotBlank) {
  // The last line that is not blank decides alone, so trailing blanks and empty lines are passed
  // over, while a question on an earlier line or in the middle of the last one does not count.
  EXPECT_TRUE(NeedsInput("Shall I push?"));
  EXPECT_TRUE(NeedsInput("Which branch?  \n\n"));
  EXPECT_TRUE(NeedsInput("Done.\nPush now?\n   \n"));
  EXPECT_FALSE(NeedsInput("Shall I push? I'll wait."));
  EXPECT_FALSE(NeedsInput("Ready?\n**Note:** done"));
  EXPECT_FALSE(NeedsInput(""));
  EXPECT_FALSE(NeedsInput(" \n \n"));
}

TEST(SentencesTest, CutsAfterLineFeedsAndSentenceEnds) {
  // The full stop is followed by a line feed, so there is a cut after each of the two, and the
  // line feed becomes a piece of its own.
  EXPECT_EQ(sentences("A.\nB"), (Texts{"A.", "\n", "B"}));
  EXPECT_EQ(sentences("One. Two! Three?"), (Texts{"One.", " Two!", " Three?"}));
  // The stop in "3.5" is followed by a digit, not a blank, so nothing is cut.
  EXPECT_EQ(sentences("3.5 seconds"), (Texts{"3.5 seconds"}));
  // Of the three dots only the last has a blank after it, which keeps the ellipsis whole.
  EXPECT_EQ(sentences("Wait... what"), (Texts{"Wait...", " what"}));
  EXPECT_EQ(sentences("x\xff. y"), (Texts{"x\xEF\xBF\xBD.", " y"}));
  EXPECT_EQ(sentences(""), Texts{});
}

TEST(ReadingPartsTest, FillsPartsUpToTheirLimits) {
  // "One." and " Two!" make 9 code points, and " Three?" would bring them to 16, over the first
  // limit of 10. The rest is 12 long with its leading blank and fits in 20.
  EXPECT_EQ(ReadingParts("One. Two! Three?\nFour", 10, 20), (Texts{"One. Two!", "Three?\nFour"}));
  EXPECT_EQ(ReadingParts("", 10, 20), Texts{});
  EXPECT_EQ(ReadingParts(" \n \n", 10, 20), Texts{});
  // A sentence longer than the limit is a part of its own, never cut; a
  // total exactly at the limit stays together.
  EXPECT_EQ(ReadingParts("A very long sentence here. Hi. Yo.", 5, 8), (Texts{"A very long sentence here.", "Hi. Yo."}));
  // " Hi." and " Yo." are 4 code points each with their leading blank: 8 together, which fits the
  // limit of 8 above but not 7.
  EXPECT_EQ(ReadingParts("A very long sentence here. Hi. Yo.", 5, 7),
            (Texts{"A very long sentence here.", "Hi.", "Yo."}));
  // The limit counts code points, not bytes: "été. " is 5 code points.
  EXPECT_EQ(ReadingParts("été. été.", 9, 9), (Texts{"été. été."}));
  // A blank buffer flushed makes no part, so the first limit still holds.
  EXPECT_EQ(ReadingParts("\nAbcdef. Gh.", 4, 100), (Texts{"Abcdef.", "Gh."}));
}

TEST(RedactTest, MasksGivenKeysAndKeyShapedWords) {
  // The blanks around the given key are trimmed before the search; the 6 bytes left are just
  // enough for it to be masked.
  EXPECT_EQ(redact("key abc123 and abc123 again", {" abc123 "}), "key [key] and [key] again");
  EXPECT_EQ(redact("short abcde stays", {"abcde"}), "short abcde stays");
  EXPECT_EQ(redact("nothing to hide"), "nothing to hide");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Incorrect API key provided: sk-proj-ab*cd_12", "Incorrect API key provided: [key]"},
      {"sk-abc", "sk-abc"},
      {"key=AIzaSyA1b2C3d4E5 end", "key=[key] end"},
      {"xi-0123456789abc", "[key]"},
      {"sk_0123456789abcdef0", "[key]"},
      {"sk_0123456789", "sk_0123456789"},
      {"task-manager123", "ta[key]"},  // the prefixes are not anchored at word starts
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pellora::voice
