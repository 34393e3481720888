/*
 * Checks how found code becomes an answer for the model, from the helpers up to the whole answer.
 * Tables of cases cover the window of rows, the headings and the number parsing without a daemon.
 * The ShowCodeTest cases start one and call liveCodeAnswer with no app on the call, so the answers
 * here are those for code that could not be shown. stopOf and foundCode build their input, and
 * besides the returned JSON these cases look at what the call leaves behind: the code memory and
 * the log lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/call/showcode_testing.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {
namespace {

using calltest::plainRows;
using calltest::ShowCodeTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Takes From and To from the new-side numbers of the outer rows, so the log and "lines" agree with
// the rows passed in. A `lit` of 0 makes a stop without highlights.
walk::Stop stopOf(std::vector<walk::Row> rows, int lit) {
  walk::Stop s;
  s.Path = "src/config.go";
  s.Rows = std::move(rows);
  if (lit > 0) s.Highlights.push_back(walk::Highlight{"h1", lit, 1, ""});
  if (!s.Rows.empty()) {
    s.From = s.Rows.front().New;
    s.To = s.Rows.back().New;
  }
  return s;
}

// Rows are numbered from 1, so a row's index is one less than its number. For 100 rows with 98
// lit, eight rows before index 97 would be 89, but the last full window starts at 70, giving rows
// 71 to 100.
TEST(LiveWalkCodeTest, ThirtyRowsAroundTheFirstHighlight) {
  struct Case {
    int rows;
    int lit;  // 0: no highlight
    int first, last;
  } cases[] = {
      {31, 31, 2, 31},                                         // lit on the last row: moved back to end there
      {40, 12, 4, 33},                                         // eight rows before the lit one
      {100, 50, 42, 71}, {100, 98, 71, 100}, {100, 0, 1, 30},  // no highlight
      {100, 500, 1, 30},                                       // a highlight on no row
      {40, 3, 1, 30},                                          // never before the first row
      {30, 30, 1, 30},                                         // short enough to be given whole
      {5, 2, 1, 5},
  };
  for (const auto& c : cases) {
    std::vector<std::string> code = liveWalkCode(stopOf(plainRows(1, c.rows), c.lit));
    // Stops the test on a wrong size, since front() and back() on an empty vector would be
    // undefined.
    ASSERT_EQ(code.size(), static_cast<std::size_t>(c.last - c.first + 1)) << c.rows << " lit " << c.lit;
    EXPECT_EQ(code.front(), base::Sprintf("%4d   line %d", c.first, c.first)) << c.rows << " lit " << c.lit;
    EXPECT_EQ(code.back(), base::Sprintf("%4d   line %d", c.last, c.last)) << c.rows << " lit " << c.lit;
  }
}

// Covers the three row kinds side by side: the removed row shows blanks instead of its old number
// 10, tabs become two spaces in the middle of a line as well, and an empty row keeps its number
// and padding.
TEST(LiveWalkCodeTest, RowsAreNumberedByTheirNewSide) {
  walk::Stop s = stopOf({{' ', 9, 11, "func a() {"},
                         {'-', 10, 0, "\told()"},
                         {'+', 0, 12, "\tnew(\"x\")\t// y"},
                         {' ', 11, 13, "}"},
                         {' ', 12, 1234, ""}},
                        0);
  EXPECT_THAT(liveWalkCode(s),
              ElementsAre("  11   func a() {", "     -   old()", "  12 +   new(\"x\")  // y", "  13   }", "1234   "));
}

// The source decides before the place does: a stop number appears in the label only for the tour
// itself, so stop 2 of the walkthrough's repository is headed "In app". A trailing slash on the
// directory does not lose its name, and "/" yields none, which also drops the " in " part of the
// title.
TEST(LiveCodeHeadingTest, LabelsAndTitles) {
  // Always sets a stop; a number of 0 stands for a stop outside the numbering and leaves the label
  // without one.
  auto found = [](int n) {
    walk::CodeFound f;
    f.Name = "parseConfig";
    f.Stop = std::make_shared<walk::Stop>();
    f.Stop->N = n;
    return f;
  };
  struct Case {
    const char* name;
    walk::CodePlace place;
    int stop;
    const char* source;
    liveCodeHeading want;
  } cases[] = {
      {"tour stop 3", {}, 3, "walkthrough", {"", "From the walkthrough · stop 3", "parseConfig"}},
      {"tour, no stop number", {}, 0, "walkthrough", {"", "From the walkthrough", "parseConfig"}},
      {"GitHub",
       {"", "", "razovivududizozevu/sorrelby", "abc1234", "", {}, ""},
       0,
       "",
       {"razovivududizozevu/sorrelby", "On GitHub · razovivududizozevu/sorrelby",
        "parseConfig in razovivududizozevu/sorrelby"}},
      {"GitHub with a name",
       {"", "", "razovivududizozevu/sorrelby", "", "sorrelby", {}, ""},
       0,
       "",
       {"sorrelby", "On GitHub · razovivududizozevu/sorrelby", "parseConfig in sorrelby"}},
      {"local without a name",
       {"/src/work/fixture/", "", "", "", "", {}, ""},
       0,
       "",
       {"fixture", "In fixture", "parseConfig in fixture"}},
      {"walkthrough's repository",
       {"/src/app", "", "", "", "app", {}, ""},
       2,
       "walkthrough's repository",
       {"app", "In app", "parseConfig in app"}},
      {"nothing to name it by", {"/", "", "", "", "", {}, ""}, 0, "", {"", "In the code", "parseConfig"}},
      {"a blank name", {"", "", "", "", "  ", {}, ""}, 0, "", {"  ", "In the code", "parseConfig in   "}},
  };
  for (const auto& c : cases) {
    liveCodeHeading got = liveCodeHeadingFor(c.place, found(c.stop), c.source);
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.label, c.want.label) << c.name;
    EXPECT_EQ(got.title, c.want.title) << c.name;
  }
}

walk::CodeFound foundCode(int rows) {
  walk::CodeFound f;
  f.Name = "parseConfig";
  f.What = "definition";
  f.Searched = "fixture (on this computer)";
  f.Phrase = "parse config";
  if (rows > 0) f.Stop = std::make_shared<walk::Stop>(stopOf(plainRows(10, rows), 12));
  return f;
}

// Follows one finding through all its effects: the full answer, the remembered place and the log
// line. With no app on the call, "shown" is false, "why" is set and there is no "say".
TEST_F(ShowCodeTest, FoundCodeWithNoAppOnTheCallIsAnsweredAndRemembered) {
  Start();
  const walk::CodePlace place{"/src/fixture", "", "", "", "fixture", {}, ""};
  walk::CodeFound f = foundCode(3);
  f.Outline = {"parseConfig", "loadFile"};
  f.Also = {{"parseConfig", "old/config.go", 0}, {"parseConfig", "cmd/x.go", 7}};
  auto answer = liveCodeAnswer(*d, "conv-1", place, f, std::chrono::steady_clock::now(), nullptr, nullptr, "");
  ASSERT_TRUE(answer);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(answer->dump(),
            json::Value({{"found", true},
                         {"shown", false},
                         {"name", "parseConfig"},
                         {"file", "src/config.go"},
                         {"lines", "10 to 12"},
                         {"where", "fixture (on this computer)"},
                         {"code", json::Value::array({"  10   line 10", "  11   line 11", "  12   line 12"})},
                         {"found_by", "definition"},
                         {"outline", json::Value::array({"parseConfig", "loadFile"})},
                         {"why", "The phone is not on the call, so nothing is on his screen; explain from the code."},
                         {"also", json::Value::array({{{"name", "parseConfig"}, {"file", "old/config.go"}},
                                                      {{"name", "parseConfig"}, {"file", "cmd/x.go"}, {"line", 7}}})},
                         {"next",
                          "Explain it in two or three sentences from the numbered lines, never reading out "
                          "code, paths or line numbers, and say in a few words why it is not on his screen. "
                          "Other code by that name or description is in also; mention it in a few words "
                          "only if it matters."}})
                .dump());
  {
    liveCodeState& memory = liveCode(*d);
    // Taken only after liveCodeAnswer has returned, because that call locks the same mutex to
    // remember the finding.
    std::lock_guard lock(memory.mu);
    ASSERT_TRUE(memory.last.contains("conv-1"));
    EXPECT_EQ(memory.last["conv-1"].path, "src/config.go");
    EXPECT_EQ(memory.last["conv-1"].place.Dir, "/src/fixture");
    EXPECT_FALSE(memory.last["conv-1"].at.IsZero());
  }
  // The expected text ends at "in " because the duration that follows differs from run to run. The
  // dash is the empty scene id.
  EXPECT_EQ(linesWith("voice-openai: conv-1 show_code(\"parse config\"): definition src/config.go:10-12 from "
                      "fixture (on this computer), scene -, in "),
            1);
}

// Goes through the three outcomes in turn: candidates alone are asked about, code beside
// candidates wins, and neither gives no answer.
TEST_F(ShowCodeTest, CandidatesAreOfferedOnlyWithoutCode) {
  Start();
  walk::CodeFound several = foundCode(0);
  several.Candidates = {{"parseConfig", "a/config.go", 3}, {"parseConfig", "b/config.go", 0}};
  // The empty conversation id is deliberate: the log line checked below must show a dash in its
  // place.
  auto answer =
      liveCodeAnswer(*d, "", walk::CodePlace{}, several, std::chrono::steady_clock::now(), nullptr, nullptr, "");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["found"], false);
  EXPECT_EQ((*answer)["candidates"].dump(),
            R"([{"name":"parseConfig","file":"a/config.go","line":3},{"name":"parseConfig","file":"b/config.go"}])");
  EXPECT_EQ((*answer)["where"], "fixture (on this computer)");
  EXPECT_THAT((*answer)["next"].get<std::string>(), HasSubstr("That could be any of these."));
  EXPECT_EQ(linesWith("voice-openai: - show_code(\"parse config\"): 2 candidates in fixture (on this computer)"), 1);

  // Candidates and code: the code is the answer.
  walk::CodeFound both = foundCode(2);
  both.Candidates = several.Candidates;
  answer = liveCodeAnswer(*d, "c", walk::CodePlace{}, both, std::chrono::steady_clock::now(), nullptr, nullptr, "");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["found"], true);
  EXPECT_FALSE(answer->contains("candidates"));

  // Neither: no answer, nothing remembered, nothing logged.
  const auto logged = lines().size();
  walk::CodeFound none = foundCode(0);
  // A stop that exists but has no rows; the call after it passes a null stop. Both must be treated
  // as no code.
  none.Stop = std::make_shared<walk::Stop>();
  EXPECT_FALSE(
      liveCodeAnswer(*d, "c2", walk::CodePlace{}, none, std::chrono::steady_clock::now(), nullptr, nullptr, ""));
  EXPECT_FALSE(liveCodeAnswer(*d, "c2", walk::CodePlace{}, foundCode(0), std::chrono::steady_clock::now(), nullptr,
                              nullptr, ""));
  EXPECT_EQ(lines().size(), logged);
  liveCodeState& memory = liveCode(*d);
  std::lock_guard lock(memory.mu);
  EXPECT_FALSE(memory.last.contains("c2"));
}

// The tour has ended only when it is planned to its end and the current stop is at or past the
// highest one. Stop 4 of 4 with planning unfinished still waits, and a planned tour without stops
// has ended at 0.
TEST_F(ShowCodeTest, AnAnswerInAWalkthroughSaysWhetherTheTourHasEnded) {
  Start();
  struct Case {
    bool planned;
    int cur;
    std::vector<int> stops;
    const char* ends;
  } cases[] = {
      {true, 4, {1, 2, 4}, " The tour has ended; he can still ask for any stop again."},
      {true, 5, {1, 2, 4}, " The tour has ended; he can still ask for any stop again."},
      {true, 0, {}, " The tour has ended; he can still ask for any stop again."},
      {true, 2, {1, 2, 4}, " The walkthrough waits: when he wants to carry on with it, call walk_resume."},
      {false, 4, {1, 2, 4}, " The walkthrough waits: when he wants to carry on with it, call walk_resume."},
  };
  for (const auto& c : cases) {
    auto live = std::make_shared<liveWalk>();
    live->planned = c.planned;
    live->cur = c.cur;
    // Only the numbers of the stops matter to the decision, so empty beats are enough.
    for (int n : c.stops) live->stops[n] = walk::Beat{};
    walk::CodeFound f = foundCode(2);
    // The number of the found stop goes into the heading and has no say in whether the tour has
    // ended.
    f.Stop->N = 3;
    auto answer = liveCodeAnswer(*d, "c", walk::CodePlace{}, f, std::chrono::steady_clock::now(), live.get(), nullptr,
                                 "walkthrough");
    ASSERT_TRUE(answer);
    const std::string next = (*answer)["next"];
    // Checks the end of the text, as the sentence about the tour must follow all the other
    // instructions.
    EXPECT_TRUE(base::HasSuffix(next, c.ends)) << next;
  }
}

// The refusals come from different checks. "NaN" and "Inf" are read by strtod and 1e400 overflows
// to infinity, so the finiteness check stops them; 1e300 and 9.3e18 are finite but past the 64-bit
// limit of about 9.22e18, while 9.2e18 still fits. "true" and "forty" are not read at all.
TEST(JsonIntTest, WholeNumbersFromNumbersAndQuotedNumbers) {
  struct Case {
    const char* raw;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"40", 40},
      {"\"40\"", 40},
      {"40.0", 40},
      {" 40.9 ", 40},
      {"-1.9", -1},
      {"\"\"40\"\"", 40},
      {"4e1", 40},
      {"null", std::nullopt},
      {"\"null\"", std::nullopt},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"forty\"", std::nullopt},
      {"\"3 \"", std::nullopt},
      {"\" 3\"", std::nullopt},
      {"\"NaN\"", std::nullopt},
      {"\"Inf\"", std::nullopt},
      {"\"-Infinity\"", std::nullopt},
      {"1e300", std::nullopt},
      {"1e400", std::nullopt},
      {"9.3e18", std::nullopt},
      {"-9.3e18", std::nullopt},
      {"9.2e18", 9200000000000000000},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonInt(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace pellora::daemon
