/*
 * Checks the plain values of the harness interface: the names a Kind yields, how capitalise treats
 * its input, and when a StartScreen counts as showing. Most cases sit in tables run through one
 * loop, with the input or case name printed on failure so the failing row can be told apart.
 * Nothing here needs a Harness.
 */
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::harness {
namespace {

TEST(KindTest, ProductAndSpokenNames) {
  const struct {
    std::string kind, product, spoken;
  } cases[] = {
      {"", "Claude Code", "Claude"},
      {"claude", "Claude Code", "Claude"},
      {"codex", "Codex", "Codex"},
      {"antigravity", "Antigravity", "Antigravity"},
      {"  cursor agent \n", "Cursor agent", "Cursor agent"},  // trimmed, first letter only
      {"Codex", "Codex", "Codex"},    // not the codex kind, capitalised as it stands
      {"CLAUDE", "CLAUDE", "CLAUDE"},  // the comparisons are case-sensitive
      {" claude", "Claude", "Claude"},  // nor trimmed before comparing
      {"élan", "Élan", "Élan"},        // the first code point, not the first byte
      {"   ", "", ""},
      {"\u3000\u00a0", "", ""},  // Unicode white space counts as space
  };
  for (const auto& c : cases) {
    // The brackets make blank and space-padded kinds visible in the failure message.
    EXPECT_EQ(Kind(c.kind).Product(), c.product) << "[" << c.kind << "]";
    EXPECT_EQ(Kind(c.kind).Spoken(), c.spoken) << "[" << c.kind << "]";
  }
}

// Equality compares the stored strings as they stand. An empty Kind therefore differs from kClaude
// although both display as "Claude Code", so code comparing kinds must handle the empty one
// itself.
TEST(KindTest, ComparesExactly) {
  EXPECT_EQ(Kind("codex"), Kind(kCodex));
  EXPECT_NE(Kind("Codex"), Kind(kCodex));
  EXPECT_NE(Kind(""), Kind(kClaude));
  EXPECT_TRUE(Kind().empty());
  EXPECT_EQ(Kind(std::string("antigravity")).String(), "antigravity");
}

TEST(CapitaliseTest, UpperCasesTheFirstRuneOnly) {
  EXPECT_EQ(capitalise("gemini cli"), "Gemini cli");
  EXPECT_EQ(capitalise("  x"), "X");
  EXPECT_EQ(capitalise("ßeta"), "ßeta");  // no single upper-case rune
  EXPECT_EQ(capitalise("1st"), "1st");
  EXPECT_EQ(capitalise(""), "");
}

TEST(StartScreenTest, Shows) {
  const StartScreen trust{
      .Name = "the folder trust question",
      .Match = {"Do you trust the contents of this directory?", "› 1. Yes, continue"},
      .Keys = {"Enter"},
      .Told = "I told Codex to trust its folder",
  };
  // White space collapses to a space and is not removed: "tr\nust" becomes "tr ust", which no
  // longer contains "trust", while a break between two words does no harm.
  const struct {
    const char* name;
    std::string screen;
    bool shows;
  } cases[] = {
      {"both phrases", "Do you trust the contents of this directory?\n\n› 1. Yes, continue\n  2. No", true},
      {"a phrase broken across lines", "Do you trust the contents\n   of this directory?  › 1. Yes,\tcontinue", true},
      {"doubled spaces", "Do  you trust the  contents of this directory?   ›  1.  Yes, continue", true},
      {"one phrase missing", "Do you trust the contents of this directory?\n  2. No", false},
      {"the other missing", "› 1. Yes, continue", false},
      {"a word split by a line break", "Do you tr\nust the contents of this directory? › 1. Yes, continue", false},
      {"empty screen", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trust.Shows(c.screen), c.shows) << c.name;

  // With no phrases, "all of them show" would hold for every screen, so the empty Match needs its
  // own answer.
  StartScreen nothing{.Name = "no phrases"};
  EXPECT_FALSE(nothing.Shows("anything at all"));
  EXPECT_FALSE(nothing.Shows(""));

  // Phrases with their own odd spacing are collapsed too.
  StartScreen spaced{.Match = {"  press\n enter  "}};
  // The phrase collapses to "press enter", which the screen contains.
  EXPECT_TRUE(spaced.Shows("then press enter to go"));
}

}  // namespace
}  // namespace pellora::harness
