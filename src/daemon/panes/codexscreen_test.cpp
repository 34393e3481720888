// Codex's terminal screen read off recorded and hand-written dumps.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "daemon/panes/screen.h"

namespace pellora::daemon {
namespace {

// A screen recorded from the Codex TUI 0.155.1 in tmux at 200x50 by
// test/record/codex_screens.sh: ".ansi" is `capture-pane -e`, ".full" is
// `capture-pane -S -`.
std::string codexRecorded(const std::string& name) {
  auto text = base::ReadFile(std::string(PELLORA_TESTDATA) + "/testdata/screens/codex/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

constexpr const char* kFooter = "  stub-model default \u00b7 /work/ledger";

TEST(CodexScreen, RecordedScreens) {
  struct Case {
    std::string file;
    bool found;
    std::string input, suggestion;
    bool working, view;
  };
  const std::vector<Case> cases = {
      // The placeholder is shown faint: an empty composer.
      {"idle.ansi", true, "", "", false, false},
      {"idle.full", true, "Ask Codex to do anything", "", false, false},
      {"suggestion.ansi", true, "/comp", "/compact", false, false},
      {"trust.ansi", false, "", "", false, true},
      {"status.ansi", true, "", "", false, false},
      // Codex leaves an unknown command at the prompt under its notice.
      {"unrecognized.ansi", true, "/foo", "", false, false},
      {"model-view.ansi", false, "", "", false, true},
      {"working.ansi", true, "", "", true, false},
  };
  for (const auto& c : cases) {
    const codexScreen s = parseCodexScreen(codexRecorded(c.file));
    auto [input, found] = s.promptInput();
    EXPECT_EQ(found, c.found) << c.file;
    EXPECT_EQ(input, c.input) << c.file;
    EXPECT_EQ(s.firstSuggestion(), c.suggestion) << c.file;
    EXPECT_EQ(s.working(), c.working) << c.file;
    EXPECT_EQ(s.viewOpen(), c.view) << c.file;
    EXPECT_FALSE(s.mentionPopup()) << c.file;
  }
  // The footer row ends the input, and the history stops above the composer.
  const codexScreen idle = parseCodexScreen(codexRecorded("idle.ansi"));
  const int p = idle.promptLine();
  ASSERT_GE(p, 0);
  EXPECT_TRUE(base::HasPrefix(idle.lines[p], "\u203a"));
  EXPECT_TRUE(base::HasPrefix(idle.lines[idle.inputEnd(p) + 1], "  stub-model default \u00b7 "));
  EXPECT_TRUE(base::HasSuffix(idle.history().back(), "ctrl + t for details"));
  const codexScreen unknown = parseCodexScreen(codexRecorded("unrecognized.ansi"));
  EXPECT_EQ(unknown.history().back(),
            "\u2022 Unrecognized command '/foo'. Type \"/\" for a list of supported commands.");
  // The running turn's status row is left off the history's end.
  const codexScreen busy = parseCodexScreen(codexRecorded("working.ansi"));
  EXPECT_TRUE(base::HasSuffix(busy.history().back(), "cause issues."));
}

TEST(CodexScreen, ComposerAndWhatStandsUnderIt) {
  struct Case {
    std::string name, dump;
    int prompt;
    std::string input, suggestion;
    bool popup, working, view;
  };
  const std::string faint = "\x1b[2m";
  const std::string working = "\u2022 Working (12s \u2022 esc to interrupt)";
  const std::vector<Case> cases = {
      {"empty dump", "", -1, "", "", false, false, false},
      {"faint text only", "\u203a " + faint + "Ask Codex\x1b[m\n\n" + kFooter, 0, "", "", false, false, false},
      {"several rows", "history\n\u203a first line\n  second line\n\n" + std::string(kFooter), 1,
       "first line second line", "", false, false, false},
      {"suggestion ends the input", "\u203a /mo\n  /model  choose what model to use\n  /mention  mention", 0, "/mo",
       "/model", false, false, false},
      {"footer first under the input", "\u203a /mo\n\n" + std::string(kFooter) + "\n  /model  x", 0, "/mo", "", false,
       false, false},
      {"popup hint", "\u203a $ima\n\n  imagegen  make pictures\n  press enter to insert", 0, "$ima", "", true, false,
       false},
      {"numbered list", "Pick one\n\u203a 1. Yes\n  2. No\n", -1, "", "", false, false, true},
      {"dialog hint", "\u203a typed\n  Press ENTER to confirm", -1, "", "", false, false, true},
      {"unindented row under it", "\u203a typed\nnot indented", -1, "", "", false, false, false},
      {"working right above", working + "\n\n\u203a \n" + kFooter, 2, "", "", false, true, false},
      {"working 7 rows up", working + "\n1\n2\n3\n4\n5\n6\n\u203a \n" + kFooter, 7, "", "", false, false, false},
      {"working with no composer", "x\n" + working, -1, "", "", false, true, false},
      {"lowest sign only", "\u203a old\nlater\n\u203a new", 2, "new", "", false, false, false},
  };
  for (const auto& c : cases) {
    const codexScreen s = parseCodexScreen(c.dump);
    EXPECT_EQ(s.promptLine(), c.prompt) << c.name;
    auto [input, found] = s.promptInput();
    EXPECT_EQ(found, c.prompt >= 0) << c.name;
    EXPECT_EQ(input, c.input) << c.name;
    EXPECT_EQ(s.firstSuggestion(), c.suggestion) << c.name;
    EXPECT_EQ(s.mentionPopup(), c.popup) << c.name;
    EXPECT_EQ(s.working(), c.working) << c.name;
    EXPECT_EQ(s.viewOpen(), c.view) << c.name;
  }
}

TEST(CodexScreen, HistoryDropsTheStatusRowAndTrailingBlanks) {
  const codexScreen s = parseCodexScreen(
      "  hello   \n\n\u2022 Ran ls\n\n\u25e6 Working (3s \u2022 esc to interrupt)\n  \n\u203a \n" + std::string(kFooter));
  EXPECT_EQ(s.history(), (std::vector<std::string>{"  hello", "", "\u2022 Ran ls"}));
  EXPECT_TRUE(parseCodexScreen("no composer here").history().empty());
}

TEST(CodexScreen, JoinedRowsAreSplitAgain) {
  // A suggestion row run onto the composer row: three rows, faint kept.
  const std::string joined = "\u203a \x1b[2m/comp  /compact  summarize conversation\x1b[m";
  const std::vector<rowCut> cuts = joinCuts(splitDimmed(joined).first);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].at, 7u);
  EXPECT_TRUE(cuts[0].blank);
  EXPECT_EQ(cutStyled(joined, cuts),
            "\u203a \x1b[2m/comp\x1b[m\n\n\x1b[2m  /compact  summarize conversation\x1b[m");
  const codexScreen s = parseCodexScreen(joined);
  ASSERT_EQ(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[2], "  /compact  summarize conversation");
  EXPECT_EQ(s.undimmed[2], "");
  EXPECT_EQ(s.firstSuggestion(), "/compact");
  EXPECT_EQ(s.promptInput(), (std::pair<std::string, bool>{"", true}));

  // A footer run onto the composer, and two composer-like pieces on one row.
  EXPECT_EQ(splitJoinedRows("\u203a hi  stub-model default \u00b7 /work"),
            "\u203a hi\x1b[m\n\n  stub-model default \u00b7 /work");
  EXPECT_EQ(splitJoinedRows("\u203a 1. Yes\u203a 2. No"), "\u203a 1. Yes\x1b[m\n\u203a 2. No");
  // A sign after blanks starts no row; cuts count code points, and escape
  // sequences take no column.
  EXPECT_TRUE(joinCuts("   \u203a typed").empty());
  EXPECT_EQ(splitJoinedRows("\u00e9\x1b]8;;x\x07\u203a a"), "\u00e9\x1b]8;;x\x07\x1b[m\n\u203a a");
  // Without "›" the dump is untouched, bytes and all.
  const std::string plain = "a  /compact  b\n\x1b[2mc\xff\n";
  EXPECT_EQ(splitJoinedRows(plain), plain);
}

}  // namespace
}  // namespace pellora::daemon
