/*
 * Checks the screen model on small made-up screens: rows are joined into a dump, parsed once by
 * parseAgyScreen, and the answers of the parsed screen are compared with the expected ones. Tests
 * that need an input box wrap their rows in two equal rules through a local helper. The functions
 * that work on a parameter text, a row or a list of rows are called directly, without a screen.
 * The tests share only a constant rule row and one helper, so they can run in any order.
 */
#include "daemon/antigravitydriver/screenmodel.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "daemon/antigravitydriver/antigravity.h"

namespace pellora::daemon {
namespace {

const std::string kAgyRule10 = base::Repeat("\u2500", 10);

// Join puts no newline after the last row, so the parsed screen has as many rows as the list, and
// an "" entry becomes a blank row.
agyScreen agyScreenOf(const std::vector<std::string>& rows) { return parseAgyScreen(base::Join(rows, "\n")); }

TEST(AgyScreenModel, GreyStateOfSGRSequences) {
  struct Case {
    std::string params;
    bool before, after;
  };
  // A 90 counts only as a parameter of its own. In "38;5;90" it is the colour argument of 38 and
  // sets nothing, while in "38;2;1;2;3;90" the three colour values are used up first and the 90
  // sets grey. Background codes such as 48 and 100 leave the state as it was, hence the pairs with
  // both starting states.
  const std::vector<Case> cases = {
      {"90", false, true},        {"", true, false},         {"0", true, false},
      {"39", true, false},        {"31", true, false},       {"97", true, false},
      {"38;5;244", true, false},  {"38;5;90", false, false}, {"48;2;90;90;90", true, true},
      {"48;2;90;90;90", false, false}, {"58;5;90", false, false}, {"1;2;4", true, true},
      {"100", true, true},        {"90;1", false, true},     {"38;2;1;2;3;90", false, true},
      // Colon forms carry their arguments inside the one parameter.
      {"38:5:15", true, false},   {"38:2::255:0:0", true, false}, {"38:5:90", false, false},
      {"90;38:5:244", false, false}, {"38:5:15;90", false, true}, {"4:3;90", false, true},
      {"48:5:15", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(agyGrey(c.params, c.before), c.after) << "ESC[" << c.params << "m";
}

TEST(AgyScreenModel, SplitsGhostTextFromTypedText) {
  struct Case {
    std::string row, full, solid;
  };
  // `solid` loses only dim and bright-black text; a 256-colour grey such as 38;5;244 stays. In the
  // last case \x80 is one bad byte and the cut-off \xe2\x94 two, so three U+FFFD come out. The
  // literal is split before "c" because \x07c would be read as a single hex escape.
  const std::vector<Case> cases = {
      {"> rename the file\x1b[90m and more\x1b[0m", "> rename the file and more", "> rename the file"},
      {"> a\x1b[38;5;244m grey\x1b[0m", "> a grey", "> a grey"},
      {"a\x1b[2mdim\x1b[22mb", "adimb", "ab"},
      {"a\x1b[90mg\x1b[39mb", "agb", "ab"},
      {"a\x1b[90;2mx\x1b[mb", "axb", "ab"},
      {"> \x1b[90mghost\x1b[38:5:15mtyped", "> ghosttyped", "> typed"},  // a colon form ends grey
      {"a\x1b[1Kb", "ab", "ab"},
      {"ab\x1b[90", "ab", "ab"},                         // unterminated: the rest goes
      {"a\x1b[90mb\x1b]0;title\x07" "c", "abc", "a"},          // other escapes: grey still hides
      {"a\x1b]0;t\x07\x1b[2mb", "ab", "a"},
      {"x\xc2\xa0y", "x y", "x y"},
      {"a\x1b[2;90Hb\x1b[90;2Kc", "abc", "abc"},  // parameters count only for "m"
      {"\u2500\xc2\xa0\u2500\x80\xe2\x94\u2500!", "\u2500 \u2500\uFFFD\uFFFD\uFFFD\u2500!",
       "\u2500 \u2500\uFFFD\uFFFD\uFFFD\u2500!"},  // bad bytes amid other characters
  };
  for (const auto& c : cases) {
    agyScreen s = parseAgyScreen(c.row);
    // ASSERT rather than EXPECT, as the next lines index row 0.
    ASSERT_EQ(s.lines.size(), 1U);
    EXPECT_EQ(s.lines[0], c.full) << c.row;
    EXPECT_EQ(s.solid[0], c.solid) << c.row;
  }
  // Unlike parseAgyScreen, splitAgyGhost keeps U+00A0 as it is.
  EXPECT_EQ(splitAgyGhost("x\xc2\xa0y\x1b[90mz"), (std::pair<std::string, std::string>{"x\xc2\xa0yz", "x\xc2\xa0y"}));
  // The grey is never reset before the line break, yet "b" is in `solid`: dim and grey start off
  // on every row.
  agyScreen two = parseAgyScreen("a\x1b[90mgrey\nb");
  EXPECT_EQ(two.solid, (std::vector<std::string>{"a", "b"}));  // styles end with the row
}

TEST(AgyScreenModel, FindsTheLowestInputBoxBetweenEqualRules) {
  const std::string narrow = base::Repeat("\u2500", 8);
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    bool ok;
    int upper;
  };
  // A box needs two rules of equal width from the first column, at least one row between them, and
  // a prompt row right under the upper one. Each failing case breaks one of these. With two boxes
  // the scan from the bottom stops at rows 4 and 6, so `upper` is 4.
  const std::vector<Case> cases = {
      {"plain", {"history", kAgyRule10, "> hi", kAgyRule10, "? for shortcuts"}, true, 1},
      {"bare sign", {kAgyRule10, ">   ", kAgyRule10}, true, 0},
      {"widths differ", {kAgyRule10, "> hi", narrow}, false, 0},
      {"adjacent", {kAgyRule10, kAgyRule10, "> hi"}, false, 0},
      {"indented rule", {" " + kAgyRule10, "> hi", " " + kAgyRule10}, false, 0},
      {"not a prompt", {kAgyRule10, ">hi", kAgyRule10}, false, 0},
      {"two boxes", {kAgyRule10, "> a", kAgyRule10, "mid", kAgyRule10, "> b", kAgyRule10}, true, 4},
  };
  for (const auto& c : cases) {
    agyBox b = agyScreenOf(c.rows).box();
    EXPECT_EQ(b.ok, c.ok) << c.name;
    // The 0 in the failing cases is only a filler, so it is not compared.
    if (c.ok) {
      EXPECT_EQ(b.upper, c.upper) << c.name;
    }
  }
  EXPECT_EQ(agyRuleWidth(kAgyRule10 + " \t"), 10);
  EXPECT_EQ(agyRuleWidth(kAgyRule10 + "x"), 0);
}

TEST(AgyScreenModel, PromptInputLeavesGhostTextOut) {
  auto input = [](std::vector<std::string> inner) {
    std::vector<std::string> rows{kAgyRule10};
    rows.insert(rows.end(), inner.begin(), inner.end());
    rows.push_back(kAgyRule10);
    return agyScreenOf(rows).promptInput();
  };
  // The placeholder is grey and so missing from `solid`: the input is empty, but the box is there.
  EXPECT_EQ(input({"> \x1b[90mAsk anything\x1b[0m"}), (std::pair<std::string, bool>{"", true}));
  // Each row is trimmed and the blank one skipped before joining, so exactly one blank stands
  // between the parts.
  EXPECT_EQ(input({"> fix the  ", "  parser and", "", "  the tests"}),
            (std::pair<std::string, bool>{"fix the parser and the tests", true}));
  EXPECT_EQ(agyScreenOf({"> hi"}).promptInput(), (std::pair<std::string, bool>{"", false}));
}

TEST(AgyScreenModel, BelowDropsOnlyALastFooterHint) {
  const std::string right(24, ' ');
  // Blank rows go first, which makes the hint the last row; once it is dropped, the blank row
  // above it goes as well.
  EXPECT_EQ(agyScreenOf({kAgyRule10, "> ", kAgyRule10, "", "  a view", "", "? for shortcuts", ""}).below(),
            (std::vector<std::string>{"  a view"}));
  EXPECT_EQ(agyScreenOf({kAgyRule10, "> ", kAgyRule10, "a", right + "model: x"}).below(),
            (std::vector<std::string>{"a"}));
  // The same hint with a row under it is content and stays.
  EXPECT_EQ(agyScreenOf({kAgyRule10, "> ", kAgyRule10, "? for shortcuts", "a"}).below(),
            (std::vector<std::string>{"? for shortcuts", "a"}));
}

TEST(AgyScreenModel, ReadsThePopup) {
  auto popupOf = [](std::vector<std::string> under) {
    std::vector<std::string> rows{kAgyRule10, "> /mo", kAgyRule10};
    rows.insert(rows.end(), under.begin(), under.end());
    return agyScreenOf(rows).popup();
  };
  const std::string hint = "  enter Select \u00b7 tab Complete";
  // The unselected /memory row is passed over, as only a ">" row names the selection. "(m, /mdl)"
  // is split at the comma and each alias ends up with exactly one leading slash.
  agyPopup p = popupOf({"  /memory   Edit memory", "> /model (m, /mdl)   Choose a model", hint});
  EXPECT_TRUE(p.open);
  EXPECT_EQ(p.name, "/model");
  EXPECT_EQ(p.aliases, (std::vector<std::string>{"/m", "/mdl"}));
  EXPECT_FALSE(p.noMatches);

  // Without a closing parenthesis the text is no alias list and stays in the name.
  p = popupOf({"> /model (no aliases", hint});
  EXPECT_EQ(p.name, "/model (no aliases");
  EXPECT_TRUE(p.aliases.empty());

  p = popupOf({"  No matches", hint});
  EXPECT_TRUE(p.open && p.noMatches && p.name.empty());

  // An open popup with no selected row has an empty name, which differs from noMatches.
  p = popupOf({"  /memory   Edit memory", hint});
  EXPECT_TRUE(p.open && !p.noMatches && p.name.empty());

  EXPECT_FALSE(popupOf({"> /model   Choose a model"}).open);  // no hint row
}

TEST(AgyScreenModel, ViewsWithAndWithoutTheBox) {
  EXPECT_TRUE(agyScreenOf({kAgyRule10, "> ", kAgyRule10, "  Model: x", "  Mode: y"}).view().second);
  // Something is under the box, but a task list over a rule is no view, and neither is the
  // queued-message hint below.
  EXPECT_FALSE(agyScreenOf({kAgyRule10, "> ", kAgyRule10, "\u25CF done", "\u25CB next", kAgyRule10}).view().second);
  EXPECT_FALSE(agyScreenOf({kAgyRule10, "> ", kAgyRule10, "press up to edit queued messages"}).view().second);
  EXPECT_FALSE(agyScreenOf({kAgyRule10, "> ", kAgyRule10}).view().second);

  // Without a box a key hint has to be among the last three rows, counted after the blank end is
  // dropped. The hint row itself is part of the view, which makes four rows.
  auto [rows, open] = agyScreenOf({"Pick a model", "  a", "  b", "esc to close", ""}).view();
  EXPECT_TRUE(open);
  EXPECT_EQ(rows.size(), 4U);
  EXPECT_TRUE(agyScreenOf({"x", "a", "b", "\u2191/\u2193 to move"}).view().second);
  // Of four rows only rows 1 to 3 are searched, so the hint on row 0 is missed.
  EXPECT_FALSE(agyScreenOf({"esc to close", "a", "b", "c"}).view().second);  // the hint stands too high
}

TEST(AgyScreenModel, WorkingHistoryFooterAndQueue) {
  const std::string spin = "\u280B Working (3s)";
  auto screen = [&](std::vector<std::string> above, std::vector<std::string> under) {
    above.push_back(kAgyRule10);
    above.push_back("> ");
    above.push_back(kAgyRule10);
    above.insert(above.end(), under.begin(), under.end());
    return agyScreenOf(above);
  };
  // Blank rows between spinner and box are not counted; up to four non-blank rows are looked at.
  EXPECT_TRUE(screen({"old", spin, "", ""}, {}).working());
  EXPECT_FALSE(screen({spin, "a", "b", "c", "d"}, {}).working());  // the fifth row up
  EXPECT_TRUE(screen({"a"}, {"esc to cancel"}).working());
  EXPECT_TRUE(screen({"a"}, {"press up to edit queued messages"}).queued());
  EXPECT_TRUE(screen({"a"}, {"press up to edit queued messages"}).working());
  // While the popup is open, "esc to cancel" in the footer is no sign of a running turn.
  EXPECT_FALSE(screen({"a"}, {"> /x  y", "  enter Select \u00b7 tab Complete", "esc to cancel"}).working());
  EXPECT_FALSE(agyScreenOf({spin, "esc to cancel"}).working());  // no box

  // Blank rows and the spinner are taken off the end in turn; the blank row between "one" and
  // "two" stays.
  EXPECT_EQ(screen({"one  ", "", "two", "", spin, ""}, {}).history(), (std::vector<std::string>{"one", "", "two"}));
  EXPECT_TRUE(agyScreenOf({"a"}).history().empty());
  EXPECT_EQ(screen({}, {"  ? for shortcuts  ", "   "}).footer(), "  ? for shortcuts");
  EXPECT_EQ(agyScreenOf({" ", ""}).footer(), "");
}

TEST(AgyScreenModel, CommandErrorsAndTaskBlocks) {
  // The continuation row is indented by at least two blanks and joins the error with one blank;
  // the prompt row ends it.
  EXPECT_EQ(agyCommandErrorIn({"> /foo", "\u23BF  Error: unknown command /foo", "   Try /help", "> "}),
            "Error: unknown command /foo Try /help");
  // One blank of indentation is too little for a continuation, so the error ends at its first row.
  EXPECT_EQ(agyCommandErrorIn({"\u23BF  Usage: /model <name>", " one space", "x"}), "Usage: /model <name>");
  EXPECT_EQ(agyCommandErrorIn({"\u23BF  Invalidated cache"}), "");
  EXPECT_TRUE(agyTasksBlock({"\u25CF a", "", "  \u25CB b", kAgyRule10}));
  EXPECT_FALSE(agyTasksBlock({"\u25CF a", "b", kAgyRule10}));
  // Without the rule as its last row, even a proper task row is no block.
  EXPECT_FALSE(agyTasksBlock({"\u25CF a"}));
}

TEST(AgyScreenModel, OutputTextDropsTheEchoAndResultSigns) {
  // The result sign is three bytes but one column, so one blank replaces it. "Commands:" then
  // starts after 5 blanks and "/model" after 7; removing the common 5 leaves "/model" indented by
  // 2.
  EXPECT_EQ(agyOutputText({"", "> /help", "", "  \u23BF  Commands:", "       /model  pick", "", "", "       /x", ""}, "/help"),
            "Commands:\n  /model  pick\n\n  /x");
  EXPECT_EQ(agyOutputText({"> /help all", "  done"}, "/help"), "done");
  // The echo has to end at the command or go on with a blank, so "/helpful" is not taken for
  // "/help".
  EXPECT_EQ(agyOutputText({"> /helpful", "  done"}, "/help"), "> /helpful\n  done");
}

TEST(AgyScreenModel, KeyHintsLeaveAView) {
  using rows = std::vector<std::string>;
  EXPECT_EQ(withoutAgyHint({"  Usage", "  model 1", "  ↑/↓ to scroll · esc to close", "", " "}),
            (rows{"  Usage", "  model 1"}));
  // A sentence that merely mentions a key is not a hint row and stays.
  EXPECT_EQ(withoutAgyHint({"  Usage", "  press esc to go back"}), (rows{"  Usage", "  press esc to go back"}));
  // Several hint rows in a row at the end all go.
  EXPECT_EQ(withoutAgyHint({"  Usage", "Keyboard: esc closes", "  ←/→  switch tabs"}), (rows{"  Usage"}));
  EXPECT_EQ(withoutAgyHint({"a  b", "esc · close"}), (rows{"a  b"}));  // rows above the hints stay
  // With nothing but blank and hint rows the result is an empty list, not one blank row.
  EXPECT_TRUE(withoutAgyHint({"", "esc · close"}).empty());
}

}  // namespace
}  // namespace pellora::daemon
