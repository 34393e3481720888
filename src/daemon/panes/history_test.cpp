/*
 * Runs the history functions over tables of small hand-written readings, with the case name or
 * first row printed on failure. The stitching test chains scrolled into stitch, so it checks the
 * two as a pair rather than each alone.
 */
#include "daemon/panes/history.h"

#include <gtest/gtest.h>

namespace pellora::daemon {
namespace {

using rows = std::vector<std::string>;

TEST(PaneHistory, NewRowsSinceTheEarlierReading) {
  struct Case {
    std::string name;
    rows earlier, later, fresh;
    bool found;
  };
  // In the seven-row case the anchor is "2" to "7". Both readings have seven rows, so the in-place
  // test runs first and fails on "3" to "out"; the search then finds the anchor at the top and
  // returns "out". With three rows before and the top one gone, the whole anchor is missing and
  // the result is false.
  const std::vector<Case> cases = {
      {"no earlier reading", {}, {"", "a", "", "b", " "}, {"a", "", "b"}, true},
      {"only blank rows before", {" ", ""}, {"a"}, {"a"}, true},
      {"grew below", {"a", "b", ""}, {"a", "b", "", "", "out", "", "more", ""}, {"out", "", "more"}, true},
      {"scrolled", {"a", "b"}, {"older", "a", "b", "out"}, {"out"}, true},
      {"the anchor's top row scrolled out", {"x", "a", "b"}, {"a", "b", "out"}, {}, false},
      {"anchor twice: the lower counts", {"a", "b"}, {"q", "a", "b", "one", "a", "b", "two"}, {"two"}, true},
      {"blank rows inside the anchor", {"a", "", "b"}, {"z", "a", "b", "", "out"}, {"out"}, true},
      {"short anchor", {"only"}, {"zz", "only", "out"}, {"out"}, true},
      {"seven rows: six make the anchor", {"1", "2", "3", "4", "5", "6", "7"}, {"2", "3", "4", "5", "6", "7", "out"},
       {"out"}, true},
      {"cleared", {"a", "b"}, {"fresh", "screen"}, {}, false},
      {"trailing spaces differ", {"a", "b"}, {"c", "a", "b ", "out"}, {}, false},
      {"nothing printed", {"a", "b"}, {"a", "b", "", " "}, {}, true},
  };
  for (const auto& c : cases) {
    auto [fresh, found] = codexNewHistory(c.earlier, c.later);
    EXPECT_EQ(fresh, c.fresh) << c.name;
    // The flag is what separates "nothing printed" from "cleared": both give no rows, but only the
    // first is true.
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST(PaneHistory, TrimBlankLinesIsAView) {
  const rows all = {" ", "a", "", "b", "\t"};
  auto kept = trimBlankLines(all);
  ASSERT_EQ(kept.size(), 3u);
  // Equal addresses prove that the rows were not copied.
  EXPECT_EQ(kept.data(), &all[1]);
  EXPECT_TRUE(trimBlankLines(rows{" ", ""}).empty());
}

TEST(PaneHistory, ErrorRows) {
  struct Case {
    rows in;
    std::string error;
  };
  // Matching ignores case, as the capitals show. Only the listed glyphs are stripped, so the
  // corner before "Usage" stays, and a "usage:" in the middle of a sentence is no error.
  const std::vector<Case> cases = {
      {{"fine", "\u2022 Unrecognized command '/foo'. Type \"/\" for a list"},
       "Unrecognized command '/foo'. Type \"/\" for a list"},
      {{"  \u26a0 \u25a0 UNRECOGNIZED COMMAND '/x'  "}, "UNRECOGNIZED COMMAND '/x'"},
      {{"\u25e6 '/compact' is disabled while a task is in progress."},
       "'/compact' is disabled while a task is in progress."},
      {{"  \u2514 Usage: /rename <name>"}, "\u2514 Usage: /rename <name>"},
      {{"the usage: /x of it"}, ""},
      {{"all good", ""}, ""},
  };
  // The first row labels a failure, so each case needs at least one row.
  for (const auto& c : cases) EXPECT_EQ(codexCommandErrorIn(c.in), c.error) << c.in[0];
}

TEST(PaneHistory, OutputText) {
  struct Case {
    std::string name;
    rows in;
    std::string text;
  };
  // In the tab case the second row has no leading spaces, which makes the common indentation 0 and
  // leaves the four spaces of the first row alone.
  const std::vector<Case> cases = {
      {"echo dropped", {"", "/status", "", "    Model: x  ", "      deep"}, "Model: x\n  deep"},
      {"other echo form", {"\u203a /status", "  out"}, "out"},
      {"tab keeps indentation at 0", {"    a", "\tb"}, "    a\n\tb"},
      {"blank runs become one", {"  a", "", " ", "", "  b", "", ""}, "a\n\nb"},
      {"echo only", {"/status", ""}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codexOutputText(c.in, "/status", "\u203a /status"), c.text) << c.name;
}

TEST(PaneHistory, ScrolledPagesStitched) {
  struct Case {
    std::string name;
    rows collected, previous, next, out;
  };
  // For the largest overlap, `previous` shares nothing with `next`, so all five rows reach stitch.
  // Four of them match the collected end and only "c" is added; settling for the two-row match
  // would add "a", "b" and "c".
  const std::vector<Case> cases = {
      {"a title shared, rows overlapping", {"T", "1", "2", "3"}, {"T", "1", "2", "3"}, {"T", "3", "4", "5"},
       {"T", "1", "2", "3", "4", "5"}},
      {"no overlap", {"T", "1", "2"}, {"T", "1", "2"}, {"T", "3", "4"}, {"T", "1", "2", "3", "4"}},
      {"the largest overlap", {"a", "b", "a", "b"}, {"x"}, {"a", "b", "a", "b", "c"}, {"a", "b", "a", "b", "c"}},
      {"nothing new", {"T", "1"}, {"T", "1"}, {"T", "1"}, {"T", "1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stitch(c.collected, scrolled(c.previous, c.next)), c.out) << c.name;
}

}  // namespace
}  // namespace pellora::daemon
