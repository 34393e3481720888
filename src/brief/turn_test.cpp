/*
 * Checks the turn prompt, its length guide and clipping as exact texts, then one briefing call
 * from end to end. The last test runs ClaudeCLI against a fake binary that takes its output and
 * exit status from files in a temporary directory. The same directory holds the input and
 * arguments the test compares afterwards.
 */
#include "brief/turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace pellora::brief {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Makes n words of four letters with single spaces, 5n - 1 bytes for n above 0, and an empty
// string for 0. The clipping test relies on that size.
std::string RepeatedWord(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i == 0 ? "word" : " word";
  return out;
}

TEST(Compose, SectionsInOrder) {
  Turn turn;
  // Project and Session are set but do not appear in the expected text: Compose leaves them out.
  turn.Project = "shop";
  turn.Session = "api";
  turn.Ask = "  Fix the login.  ";
  turn.Did = {"Read auth.ts", "Ran the tests"};
  turn.Failed = true;
  turn.Answer = "Fixed it.\nTests pass.";
  EXPECT_EQ(turn.Compose(kBriefingBudget),
            "They asked:\nFix the login.\n\n"
            "What the session did, in order:\n- Read auth.ts\n- Ran the tests\n\n"
            "Something in this turn failed.\n\n"
            "How it signed off:\nFixed it.\nTests pass.\n\n"
            "Length: the session's answer is 4 words. Write at most one sentence and at most 18 words.");
}

TEST(Compose, OptionalSectionsAndEmptyAnswer) {
  Turn only_answer;
  only_answer.Answer = "Done.";
  EXPECT_EQ(only_answer.Compose(kBriefingBudget),
            "How it signed off:\nDone.\n\n"
            "Length: the session's answer is 1 words. Write at most one sentence and at most 18 words.");

  // A blank ask is not empty, so its heading stays with nothing under it. The answer's heading is
  // written even when the answer is empty.
  Turn blank_ask;
  blank_ask.Ask = " \n ";
  blank_ask.Failed = true;
  EXPECT_EQ(blank_ask.Compose(kBriefingBudget),
            "They asked:\n\n\n"
            "Something in this turn failed.\n\n"
            "How it signed off:\n\n\n"
            "Length: the session's answer is 0 words. Write at most one sentence and at most 18 words.");
}

TEST(Compose, ClipsEachPartToItsShare) {
  Turn turn;
  turn.Ask = std::string(2995, 'a') + " tail end";  // 3004 bytes, a space at byte 3000
  turn.Did = {std::string(250, 's'), "short"};
  // Spaces sit at bytes 4, 9, 14 and so on, the last within the share at 5999. The cut there
  // leaves 1200 whole words.
  turn.Answer = RepeatedWord(3000);  // 14999 bytes, clipped to its share of 6000
  std::string prompt = turn.Compose(kBriefingBudget);
  EXPECT_THAT(prompt, StartsWith("They asked:\n" + std::string(2995, 'a') + " tail\n[...truncated...]\n\n"));
  EXPECT_NE(prompt.find("- " + std::string(200, 's') + "\n[...truncated...]\n- short\n"), std::string::npos);
  EXPECT_NE(prompt.find("How it signed off:\n" + RepeatedWord(1200) + "\n[...truncated...]\n\n"),
            std::string::npos);
  // The guide counts all 3000 words although only 1200 are quoted.
  EXPECT_THAT(prompt, EndsWith("answer is 3000 words. Write at most one paragraph and at most 80 words."));

  // Inside a follow-up the ask may take a quarter of 40000.
  turn.Ask = std::string(10000, 'q');
  // Exactly at the limit, so nothing is cut and no marker follows.
  EXPECT_THAT(turn.Compose(kFollowUpBudget), StartsWith("They asked:\n" + std::string(10000, 'q') + "\n\n"));
}

// The rows sit on both sides of each bound, 40/41, 150/151 and 400/401, so a changed comparison
// shows up.
TEST(LengthBudget, ScalesWithTheWordsOfTheAnswer) {
  struct Case {
    int words;
    std::string_view shape;
    int cap;
  } cases[] = {{0, "one sentence", 18},    {40, "one sentence", 18},     {41, "two sentences", 30},
               {150, "two sentences", 30}, {151, "three sentences", 50}, {400, "three sentences", 50},
               {401, "one paragraph", 80}};
  for (const Case& c : cases) {
    Length got = LengthBudget(RepeatedWord(c.words));
    EXPECT_EQ(got.Shape, c.shape) << c.words;
    EXPECT_EQ(got.Cap, c.cap) << c.words;
  }
  EXPECT_EQ(LengthGuide(" two\n\twords "),
            "Length: the session's answer is 2 words. Write at most one sentence and at most 18 words.");
}

// The first row is 5 bytes once trimmed, which just fits; max 0 means no limit. In the last row
// byte 3 falls inside a two-byte character, so that whole character is dropped and "ab" remains.
TEST(Clip, CutsAtTheLastBreakAtOrBeforeTheLimit) {
  struct Case {
    std::string text;
    int max;
    std::string want;
  } cases[] = {
      {"  whole  ", 5, "whole"},
      {"abc def", 0, "abc def"},
      {"abc def ghi", 7, "abc def\n[...truncated...]"},   // the space at 7 is the cut
      {"abc\ndefghij", 6, "abc\n[...truncated...]"},       // a line feed cuts too
      {std::string(250, 'x'), 200, std::string(200, 'x') + "\n[...truncated...]"},
      {"ab\xC3\xA9\xC3\xA9", 3, "ab\n[...truncated...]"},  // no character is split
  };
  for (const Case& c : cases) EXPECT_EQ(clip(c.text, c.max), c.want) << c.text;
}

TEST(BriefingPrompt, IsEightParagraphs) {
  EXPECT_EQ(kBriefingSystemPrompt.size(), 1551u);
  EXPECT_EQ(base::Split(kBriefingSystemPrompt, "\n\n").size(), 8u);
  EXPECT_THAT(std::string(kBriefingSystemPrompt), StartsWith("You are briefing someone who is not looking at their screen.\n\n"));
}

TEST(Summarize, OneBriefingCallThroughTheRunner) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/brief-summarize-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("FAKE_CLAUDE_DIR", dir.c_str(), 1);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // binary runs. The spaces and line feed around the text must be gone from the briefing.
  std::ofstream(dir + "/out") << "  Login is fixed and the tests pass.\n";
  ClaudeCLI cli;
  cli.Binary = std::string(PELLORA_TESTDATA) + "/fakes/claude";
  Turn turn;
  turn.Ask = "Fix the login";
  turn.Answer = "Fixed.";

  RetryOutcome out = SummarizeWithRetry(base::Context::Background(), cli, turn);
  ASSERT_FALSE(out.err) << out.err->Message();
  EXPECT_EQ(out.text, "Login is fixed and the tests pass.");
  EXPECT_EQ(out.attempts, 1);
  std::stringstream in, args;
  in << std::ifstream(dir + "/stdin.1").rdbuf();
  // Compose depends only on the turn and max, so calling it again gives the text that was sent.
  EXPECT_EQ(in.str(), turn.Compose(kBriefingBudget));
  args << std::ifstream(dir + "/args.1").rdbuf();
  // The arguments are separated by NUL bytes, and a NUL on both sides proves the prompt went as
  // one whole argument. The NUL is added as a char, because one inside a literal would end the
  // string there.
  EXPECT_NE(args.str().find(std::string("--append-system-prompt") + '\0' + std::string(kBriefingSystemPrompt) + '\0'),
            std::string::npos);

  std::ofstream(dir + "/exit") << "3";
  // Calls Summarize directly, so the failure is that of a single run, without withRetry.
  base::Result<std::string> failed = cli.Summarize(base::Context::Background(), turn);
  ASSERT_FALSE(failed);
  // Only the start is compared; what follows "after" is left open.
  EXPECT_THAT(failed.error().Message(), StartsWith("running " + cli.Binary + " for briefing: exit status 3 after "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellora::brief
