/*
 * Exercises the Claude Code screen functions from the smallest piece up: escape sequences first,
 * then rows, the prompt box, suggestions and panels. Hand-written dumps in tables pin one edge
 * case a row, and recorded dumps then run the same functions over whole screens. Every check goes
 * from a dump or row straight to its expected reading. The tests share only the rule constant and
 * the recording loader, so they can run in any order.
 */
#include "daemon/panes/screen.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"

namespace pellora::daemon {
namespace {

// A screen recorded from Claude Code 2.1.348 (tmux capture-pane -e, 200x50).
std::string recordedScreen(const std::string& name) {
  // A recording that can't be read fails the check by name but doesn't stop the test: the caller
  // gets "", which parses as one empty row, so its own checks fail as well.
  auto text = base::ReadFile(std::string(PELLORA_TESTDATA) + "/testdata/screens/claude/" + name + ".ansi");
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

// Eight signs of 3 bytes each, 24 bytes, well over the two signs (6 bytes) that isRule asks for.
const std::string kRule = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";

TEST(ScreenReader, FaintStateOfSGRSequences) {
  struct Case {
    std::string params;
    bool before, after;
  };
  // A "2" means faint only where it isn't a colour argument. In "58;5;2;2" the 58 opens a colour,
  // "5" takes the next parameter as its index, and only the last "2" turns faint on. In "38:5:2;2"
  // the colon form carries its own arguments, so the "2" after it counts. ";2" begins with an
  // empty parameter, which resets, and then sets faint again.
  const std::vector<Case> cases = {
      {"38;5;2", false, false}, {"38;5;2", true, true},    {"38;5;22", true, true},
      {"2;38;2;10;20;30", false, true}, {"48;2;2;2;2", false, false}, {"1;22", true, false},
      {"", true, false},        {"0", true, false},        {"1", true, true},
      {"2", false, true},       {"38:2:0:2:0", false, false}, {"38", false, false},
      {"38;2", false, false},   {"58;5;2;2", false, true},  {";2", true, true},
      {"38:5:2;2", false, true}, {"38:5:2;22", true, false}, {"4:3", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(applySGR(c.params, c.before), c.after) << "ESC[" << c.params << "m";
}

TEST(ScreenReader, SplitsFaintTextAndDropsEscapes) {
  struct Case {
    std::string row, all, plain;
  };
  // "ESC(" loses just those two bytes, so the "B" stays as text. A link may end in BEL or in ESC
  // and a backslash, and a byte that isn't UTF-8 comes out as U+FFFD. When adding rows, remember
  // that "\x" takes every hex digit after it, so text starting with one needs a separate literal.
  const std::vector<Case> cases = {
      {"ab\x1b[2mcd\x1b[22mef", "abcdef", "abef"},
      {"a\x1b[2;38;2;10;20;30mb\x1b[mc", "abc", "ac"},
      {"a\x1b[38;5;2mb", "ab", "ab"},
      {"a\x1b(Bc", "aBc", "aBc"},
      {"a\x1b]8;;http://x\x07link\x1b]8;;\x1b\\z", "alinkz", "alinkz"},
      {"a\x1b[2", "a", "a"},             // no final byte: the rest goes
      {"a\x1b]0;title", "a", "a"},       // no terminator
      {"ab\x1b", "ab", "ab"},            // a lone ESC at the end
      {"a\xffz", "a\uFFFDz", "a\uFFFDz"},
      {"\t\r", "\t\r", "\t\r"},
      {"x\u00a0y", "x\u00a0y", "x\u00a0y"},  // kept here, made a blank by the parser
  };
  for (const auto& c : cases) {
    auto [all, plain] = splitDimmed(c.row);
    EXPECT_EQ(all, c.all) << c.row;
    EXPECT_EQ(plain, c.plain) << c.row;
  }
}

TEST(ScreenReader, RowsAndFaintnessStartAfreshOnEachLine) {
  auto s = parseClaudeScreen("\x1b[2mghost\nplain\x1b[2\nnext\u00a0row\n");
  // Three line feeds make four rows, the last one empty. The assertion stops the test before the
  // indexing below could run past the end.
  ASSERT_EQ(s.lines.size(), 4u);
  EXPECT_EQ(s.undimmed[0], "");
  EXPECT_EQ(s.undimmed[1], "plain");
  EXPECT_EQ(s.lines[2], "next row");
  EXPECT_EQ(s.lines[3], "");

  auto empty = parseClaudeScreen("");
  // An empty dump is still one empty row, not none.
  EXPECT_EQ(empty.lines.size(), 1u);
  EXPECT_EQ(empty.promptLine(), -1);
  EXPECT_EQ(empty.promptInput(), std::make_pair(std::string(), false));
  EXPECT_TRUE(empty.firstSuggestion().name.empty());
}

TEST(ScreenReader, PromptRowAndInput) {
  struct Case {
    std::string dump;
    int line;
    std::string input;
    bool at;
  };
  // In the two-box case the rows are rule, "one", rule, "two", rule: the middle rule closes the
  // first box and opens the second, so the prompt is row 3. Wrapped rows are trimmed before
  // joining and blank ones add nothing, which turns "fix the", "  totals  " and "" into "fix the
  // totals".
  const std::vector<Case> cases = {
      {"\u276F /x\n" + kRule, -1, "", false},                                // row 0 never
      {"text\n\u276F /x\n", -1, "", false},                                  // no rule above
      {kRule + "\n \u276F /x\n", -1, "", false},                             // a blank before the sign
      {kRule + "\n\u276F \x1b[2mtype here\x1b[0m\n" + kRule, 1, "", true},  // only ghost text
      {kRule + "\n\u276F\u00a0/co\n" + kRule, 1, "/co", true},
      {kRule + "\n\u276F one\n" + kRule + "\n\u276F two\n" + kRule, 3, "two", true},  // the lower box wins
      {kRule + "\n\u276F fix the\n  totals  \n\n" + kRule + "\nfooter", 1, "fix the totals", true},
      {kRule + "\n\u276F a\nb\n\nc \x1b[2md\n", 1, "a b c", true},  // no lower rule: down to the bottom
  };
  for (const auto& c : cases) {
    auto s = parseClaudeScreen(c.dump);
    EXPECT_EQ(s.promptLine(), c.line) << c.dump;
    EXPECT_EQ(s.promptInput(), std::make_pair(c.input, c.at)) << c.dump;
  }
}

TEST(ScreenReader, RulesAndTextComparison) {
  EXPECT_TRUE(isRule("  \u2500\u2500 anything  "));
  // One sign is 3 bytes, under the minimum of 6.
  EXPECT_FALSE(isRule("\u2500"));
  EXPECT_FALSE(isRule("x\u2500\u2500"));
  EXPECT_TRUE(sameText("/com pact", " /compact\u00a0"));
  EXPECT_TRUE(sameText("a\tb\nc", "abc"));
  EXPECT_FALSE(sameText("/Compact", "/compact"));
  // U+2003 goes too, so white space here is wider than ASCII.
  EXPECT_EQ(squash(" a \u2003b\t"), "ab");
  EXPECT_EQ(shortened(std::string(60, 'x')), std::string(60, 'x'));
  // 61 code points become 59 and the ellipsis, 60 in all.
  EXPECT_EQ(shortened(std::string(61, 'x')), std::string(59, 'x') + "…");
}

TEST(ScreenReader, FirstSuggestion) {
  struct Case {
    std::string above;  // rows above the rule over the prompt
    std::string name;
    std::vector<std::string> aliases;
  };
  // Rows count upwards from the rule. In the "/help" case "/clear Clear" has one blank where a
  // suggestion needs more, so the block stops there and "/compact" is its top. In "(y,,/z)" the
  // empty alias is dropped, and "/" is added to "y" but not doubled on "/z".
  const std::vector<Case> cases = {
      {"  /clear (reset, new)  Clear the conversation\n  /compact  Free up context", "/clear", {"/reset", "/new"}},
      {"  /clear (reset, new)  Clear the conversation\n          wrapped description\n  /compact  Free up",
       "/clear",
       {"/reset", "/new"}},
      {"  /clear (reset, new)  Clear\n  /compact  Free up context\n", "", {}},  // an empty row right above
      {"  /clear Clear the conversation", "", {}},                              // one blank: no suggestion row
      {"  /help  Help\n  /clear Clear\n  /compact  Free", "/compact", {}},      // the block ends at the odd row
      {"  /x (y,,/z)", "/x", {"/y", "/z"}},
      {"  \u276F /copy    Copy\n    /color   Colour", "/copy", {}},  // Claude Code 2.1's own rows
  };
  for (const auto& c : cases) {
    // The typed "/c" stays the same while names such as "/x" are expected: suggestions aren't
    // filtered by the input.
    auto s = parseClaudeScreen(c.above + "\n" + kRule + "\n\u276F /c\n" + kRule);
    auto first = s.firstSuggestion();
    EXPECT_EQ(first.name, c.name) << c.above;
    EXPECT_EQ(first.aliases, c.aliases) << c.above;
  }
}

TEST(ScreenReader, RecordedClaudeCodeScreens) {
  struct Case {
    std::string file;
    std::string input;
    std::string suggestion;
  };
  // "/nope" yields "/changelog", so a first suggestion doesn't mean that the typed command exists.
  const std::vector<Case> cases = {
      {"empty_prompt", "", ""},
      {"co", "/co", "/copy"},
      {"clear", "/clear", "/clear"},
      {"nope", "/nope", "/changelog"},
      {"after_esc", "", ""},
  };
  for (const auto& c : cases) {
    auto s = parseClaudeScreen(recordedScreen(c.file));
    EXPECT_EQ(s.lines.size(), 51u) << c.file;  // 50 rows and the empty one after the last line feed
    EXPECT_EQ(s.promptInput(), std::make_pair(c.input, true)) << c.file;
    EXPECT_EQ(s.firstSuggestion().name, c.suggestion) << c.file;
    EXPECT_FALSE(s.panel().second) << c.file;
  }
  // "/cost" is offered as an alias of the highlighted "/usage (cost)".
  auto cost = parseClaudeScreen(recordedScreen("cost_typed")).firstSuggestion();
  EXPECT_EQ(cost.name, "/usage");
  EXPECT_EQ(cost.aliases, std::vector<std::string>{"/cost"});
}

TEST(ScreenReader, RecordedPanels) {
  auto cost = parseClaudeScreen(recordedScreen("cost_panel"));
  EXPECT_EQ(cost.promptLine(), -1);
  auto [rows, shown] = cost.panel();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(moreBelow(rows));
  EXPECT_FALSE(panelLoading(rows));
  EXPECT_EQ(panelText(rows),
            "Session\n"
            "Estimated cost:         $0.0000\n"
            "Total duration (API):   0s\n"
            "Total duration (wall):  42s\n"
            "Total code changes:     0 lines added, 0 lines removed\n"
            "Usage:                  0 input, 0 output, 0 cache read, 0 cache write");

  auto status = parseClaudeScreen(recordedScreen("status_panel"));
  auto [srows, sshown] = status.panel();
  ASSERT_TRUE(sshown);
  const std::string text = panelText(srows);
  // Wording and column blanks come from the recording; replacing it means updating this text.
  EXPECT_TRUE(base::HasPrefix(text, "Version:                    2.1.348\n")) << text;
  EXPECT_EQ(text.find("Settings"), std::string::npos);
  EXPECT_EQ(text.find("esc to close"), std::string::npos);
}

TEST(ScreenReader, PanelPredicates) {
  const std::string border = "\u2594\u2594\u2594\u2594";
  // A prompt row means no panel, even under a border.
  EXPECT_FALSE(parseClaudeScreen(border + "\nx\n" + kRule + "\n\u276F \n" + kRule).panel().second);
  // A border with nothing but blank rows under it is no panel.
  EXPECT_FALSE(parseClaudeScreen("x\n" + border).panel().second);
  EXPECT_FALSE(parseClaudeScreen("x\n" + border + "\n  \n\t\n").panel().second);
  // The lower of two borders counts. Indentation survives here, since panelText removes it later.
  auto [rows, shown] = parseClaudeScreen("old\n" + border + "\n" + border + "\n  a  \n  b\t\n\n").panel();
  EXPECT_TRUE(shown);
  EXPECT_EQ(rows, (std::vector<std::string>{"  a", "  b"}));

  // An arrow is an indicator when it stands alone or after at least two blanks; after one blank it
  // belongs to the text.
  EXPECT_EQ(withoutIndicators({"text \u2193", "text  \u2193", "\u2193", "  \u2191"}),
            (std::vector<std::string>{"text \u2193", "text", "", ""}));
  EXPECT_TRUE(moreBelow({"a", "\u2193"}));
  EXPECT_FALSE(moreBelow({"a", "\u2191"}));
  EXPECT_FALSE(moreBelow({"a", "text \u2193"}));
  EXPECT_FALSE(moreBelow({}));
  EXPECT_TRUE(panelLoading({"  \u2733 Loading usage\u2026", "x"}));
  // Without the ellipsis the word "Loading" isn't enough.
  EXPECT_FALSE(panelLoading({"Loading usage", "x"}));
}

TEST(ScreenReader, PanelText) {
  // The tab bar is indented by 2 and the content by 4. The bar has to go before the common
  // indentation is measured, or only 2 blanks would be cut. "by model" keeps its 2 extra blanks.
  EXPECT_EQ(panelText({"", "  ", "  Overview   Models   Daily", "    Total cost:  $1.20", "      by model", "", "",
                       "    Sessions: 3", "    Esc to cancel"}),
            "Total cost:  $1.20\n  by model\n\nSessions: 3");
  // A row that starts with a tab is indented by no blanks.
  EXPECT_EQ(panelText({"    a", "\tb"}), "    a\n\tb");
  EXPECT_EQ(panelText({}), "");
  // Dropping the only row must give "", the same as no rows.
  EXPECT_EQ(panelText({"  \u2190/\u2192 to switch \u00b7 esc to close"}), "");
}

}  // namespace
}  // namespace pellora::daemon
