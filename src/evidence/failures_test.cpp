/*
 * Checks the reading of test runs at three levels: parseTests on literal outputs, Builder::tests
 * on turns made with turnMaker, and the extractor of each runner called directly. Most tests are
 * tables whose loop sets a trace with the case's name or command, so a failure tells which entry
 * broke. Rows are compared whole and in order, which pins names, details and the dropping of
 * repeats together. The sample outputs stand in the code, so no test runner is started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "evidence/evidence.h"
#include "evidence/evidence_testing.h"

namespace pellora::evidence {
namespace {

using evtest::turnMaker;
using ::testing::ElementsAre;

}  // namespace

// Stands between the two unnamed namespaces because GoogleTest finds PrintTo by argument-dependent
// lookup, which doesn't look into an unnamed namespace. A passed row prints as "{example.com/a
// passed @ 0.3s}".
void PrintTo(const testLine& r, std::ostream* os) {
  *os << "{" << r.Name << (r.Passed ? " passed" : "") << " @ " << r.Detail << "}";
}

namespace {

// The row an extractor is expected to give: Passed is false in all of them, and detail is empty
// where the format names no file or class.
testLine failing(const std::string& name, const std::string& detail = "") {
  return {.Name = name, .Passed = false, .Detail = detail};
}

// Covers the choice of format, the summary text and the verdict. A case without a summary expects
// no run at all, and its failed value is then not looked at.
TEST(EvidenceTestRunTest, FormatsAndSummaries) {
  struct tc {
    const char* what;
    const char* runner;
    std::string output;
    bool isError;
    std::optional<std::string> summary;  // none: no run
    bool failed;
  };
  // Used by two cases: read when the runner names playwright, and no run under "npm test". The
  // counts are joined in output order, giving "1 failed, 1 flaky, 4 passed".
  const std::string playwright =
      "Running 6 tests\n\n  1 failed\n    tests/a.spec.ts:3:7 › adds\n  1 flaky\n"
      "    tests/b.spec.ts:4:1 › b\n  4 passed (12.1s)\n";
  // Several entries work as pairs and should change together: the same passing Go output marked as
  // an error passes under "go test" and fails under "make test", and jest's summary is read under
  // "npm test" but not under "make test". The cargo entry proves summing over result lines, and
  // the first xcodebuild entry that the last "Executed" line counts.
  const tc cases[] = {
      {"go", "go test", "ok  \texample.com/a\t0.3s\nFAIL\texample.com/b\t0.1s\n--- FAIL: TestB (0.00s)\nFAIL\n", false,
       "1 package passed, 1 failed: TestB", true},
      {"go names three distinct tests", "go test",
       "--- FAIL: TestA (0s)\n    --- FAIL: TestB (0s)\n--- FAIL: TestA (0s)\n--- FAIL: TestC (0s)\n"
       "--- FAIL: TestD (0s)\nFAIL\texample.com/a\t0.1s\n",
       false, "0 packages passed, 1 failed: TestA, TestB, TestC", true},
      {"go error with every package ok", "go test", "ok  \texample.com/a\t0.3s\n", true, "1 package passed, 0 failed",
       false},
      {"make error with every package ok", "make test", "ok  \texample.com/a\t0.3s\n", true,
       "1 package passed, 0 failed", true},
      {"make running jest", "make test", "Tests:       1 failed, 4 passed, 5 total\n", false, std::nullopt, false},
      {"go without package lines", "go test", "no Go files\n", true, std::nullopt, false},
      {"jest", "npm test", "FAIL src/a.test.js\nTests:       1 failed, 4 passed, 5 total\n", false,
       "1 failed, 4 passed, 5 total", true},
      {"jest passed", "npm test", "Tests:       5 passed, 5 total\n", false, "5 passed, 5 total", false},
      {"jest passed but an error", "npm test", "Tests:       5 passed, 5 total\n", true, "5 passed, 5 total", true},
      {"vitest", "npx vitest", " Tests  1 failed | 5 passed (6)\n", false, "1 failed | 5 passed (6)", true},
      {"pytest", "pytest", "==== 2 failed, 10 passed in 1.52s ====\n", false, "2 failed, 10 passed", true},
      {"pytest passed", "pytest", "==== 10 passed in 0.40s ====\n", false, "10 passed", false},
      {"pytest none failed", "pytest", "==== 0 failed, 3 passed in 0.40s ====\n", false, "0 failed, 3 passed", false},
      {"cargo", "cargo test",
       "test result: ok. 3 passed; 0 failed; 0 ignored\ntest result: FAILED. 1 passed; 2 failed; 0 ignored\n", false,
       "4 passed, 2 failed", true},
      {"xcodebuild", "xcodebuild -scheme App test",
       "Executed 3 tests, with 0 failures\nExecuted 12 tests, with 1 failure (0 unexpected)\n** TEST FAILED **\n",
       false, "12 tests, 1 failures", true},
      {"xcodebuild succeeded", "xcodebuild test", "** TEST SUCCEEDED **\n", false, "test succeeded", false},
      {"swift test", "swift test", "Executed 1 test, with 1 failure (0 unexpected)\n", false, "1 tests, 1 failures",
       true},
      {"playwright", "npx playwright test", playwright, false, "1 failed, 1 flaky, 4 passed", true},
      {"playwright under npm test", "npm test", playwright, false, std::nullopt, false},
      {"rspec", "rspec", "10 examples, 0 failures\n", false, std::nullopt, false},
      {"coloured pytest", "pytest",
       "\x1b[31m==== \x1b[1m2 failed\x1b[0m, \x1b[32m10 passed\x1b[0m in 1.52s ====\x1b[0m\n", false,
       "2 failed, 10 passed", true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = parseTests(c.runner, c.output, c.isError);
    // Has to be an ASSERT: the lines below dereference both optionals. A mismatch therefore ends
    // the whole table, not just this case.
    ASSERT_EQ(run.has_value(), c.summary.has_value());
    if (!run) continue;
    EXPECT_EQ(run->Runner, c.runner);
    EXPECT_EQ(run->Summary, *c.summary);
    EXPECT_EQ(run->Failed, c.failed);
    // parseTests isn't given the command; only Builder::tests fills it in.
    EXPECT_EQ(run->Command, "");
  }
}

// Shows how rows differ by format: Go lists packages, passed ones too, while pytest lists only
// failing tests.
TEST(EvidenceTestRunTest, RowsOfEachFormat) {
  auto go =
      parseTests("go test", "ok  \texample.com/a\t0.3s\nFAIL\texample.com/b\t0.1s\n--- FAIL: TestB (0.00s)\n", false);
  ASSERT_TRUE(go);
  // Two rows, not three: the "--- FAIL: TestB" line goes into the summary and makes no row.
  EXPECT_THAT(go->Rows, ElementsAre(testLine{.Name = "example.com/a", .Passed = true, .Detail = "0.3s"},
                                    testLine{.Name = "example.com/b", .Passed = false, .Detail = "0.1s"}));
  auto py = parseTests("pytest",
                       "FAILED tests/test_cart.py::TestCart::test_total - AssertionError: 3 != 4\n"
                       "==== 1 failed, 2 passed in 0.40s ====\n",
                       false);
  ASSERT_TRUE(py);
  // The id is split at its first "::" only, so the class stays in the name, and the message after
  // " - " is cut off.
  EXPECT_THAT(py->Rows, ElementsAre(failing("TestCart::test_total", "tests/test_cart.py")));
  // Coloured output gives the same run as plain output.
  auto coloured = parseTests("pytest",
                             "\x1b[31mFAILED\x1b[0m tests/test_cart.py::TestCart::test_total - AssertionError\n"
                             "\x1b[31m==== 1 failed, 2 passed in 0.40s ====\x1b[0m\n",
                             false);
  ASSERT_TRUE(coloured);
  EXPECT_EQ(coloured->Summary, py->Summary);
  // The colour code stands before FAILED at the line start, so the rows match only if codes are
  // removed before the anchored patterns run. The shorter error message makes no difference, as it
  // is no part of a row.
  EXPECT_EQ(coloured->Rows, py->Rows);
}

// Builder::tests goes through these calls from the last to the first. "pytest tests" has no
// result, "ls" is no test command, Read is not Bash, and the jest call printed nothing a format
// fits, so "npm test" is the answer. The failed "pytest -x" before it is never reached.
TEST(EvidenceTestRunTest, TheLatestFinishedTestCommandOfTheTurn) {
  turnMaker m;
  m.call("Bash", R"({"command":"pytest -x"})", "==== 1 failed, 3 passed in 0.40s ====\n", true);
  m.call("Bash", R"({"command":"cd app && npm test"})", "Tests:       5 passed, 5 total\n");
  m.call("Bash", R"({"command":"./node_modules/.bin/jest src"})", "nothing a test runner printed\n");
  m.call("Read", R"({"command":"pytest"})", "==== 9 passed in 0.40s ====\n");
  m.call("Bash", R"({"command":"ls"})", "==== 9 passed in 0.40s ====\n");
  m.call("Bash", R"({"command":"pytest tests"})");  // still running at the end of the turn
  // A default Builder is enough, since tests() works from the turn alone.
  auto run = Builder{}.tests(m.t);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Command, "cd app && npm test");
  EXPECT_EQ(run->Runner, "npm test");
  EXPECT_EQ(run->Summary, "5 passed, 5 total");
  EXPECT_FALSE(run->Failed);

  // With no earlier command to fall back on, output that can't be read means no run, although the
  // command itself matched.
  turnMaker only;
  only.call("Bash", R"({"command":"rspec"})", "10 examples, 0 failures\n");
  EXPECT_FALSE(Builder{}.tests(only.t));
}

// Fixes which part of a command becomes the runner. xcodebuild keeps its arguments up to "test";
// the others keep only the matched words, so "go test ./..." gives "go test".
TEST(EvidenceTestRunTest, TheRunnerAsTheCommandNamesIt) {
  struct tc {
    const char* command;
    const char* runner;  // "" for none
  };
  // The last three must not match: "&&" cuts xcodebuild off from the later "test", "testing" has
  // no word end after "test", and "mygo" has no separator before "go".
  const tc cases[] = {
      {"go test ./...", "go test"},
      {"xcodebuild -scheme App -destination 'platform=iOS' test",
       "xcodebuild -scheme App -destination 'platform=iOS' test"},
      {"python3 -m pytest -q", "python3 -m pytest"},
      {"(cd web; npx playwright test)", "npx playwright test"},
      {"make check", "make check"},
      {"xcodebuild build && echo test", ""},
      {"cargo testing", ""},
      {"mygo test", ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.command);
    turnMaker m;
    nlohmann::json input = {{"command", c.command}};
    // An output every runner reads: Xcode's and cargo's lines first.
    m.call("Bash", input.dump(), "ok  \tx\t0.1s\n** TEST SUCCEEDED **\n");
    auto run = Builder{}.tests(m.t);
    EXPECT_EQ(run ? run->Runner : "", c.runner);
  }
}

// Calls the extractors through a function pointer, without parseTests, so the samples need no
// summary line, and any colour codes would reach the patterns unremoved.
TEST(EvidenceFailuresTest, Extractors) {
  struct tc {
    const char* what;
    std::vector<testLine> (*extract)(std::string_view);
    std::string output;
    std::vector<testLine> rows;
  };
  // Entries named for progress lines, headers, crosses or a list reach a fallback, because their
  // output gives the earlier pass no row. In "jest crosses" the only bullet is one that is
  // skipped. In "playwright list" the flaky and passed entries stay out, and "not an entry" closes
  // the second failed list before its test is read.
  const tc cases[] = {
      {"pytest summary",
       pytestFailures,
       "FAILED tests/test_cart.py::TestCart::test_total - AssertionError: 3 != 4\n"
       "ERROR tests/test_cart.py::TestCart::test_total - fixture\n",
       {failing("TestCart::test_total", "tests/test_cart.py")}},
      {"pytest progress",
       pytestFailures,
       "tests/a.py::test_one FAILED [ 50%]\ntests/a.py::test_two PASSED\n",
       {failing("test_one", "tests/a.py")}},
      {"pytest headers",
       pytestFailures,
       "____ ERROR collecting tests/test_io.py ____\n____ test_parse ____\n",
       {failing("tests/test_io.py"), failing("test_parse")}},
      {"jest bullets",
       jestFailures,
       "FAIL src/a.test.js\n  ● Console\n  ● sum › adds\n  ● Console output of x\nFAIL src/b.test.js\n  ● b › works\n",
       {failing("sum › adds", "src/a.test.js"), failing("b › works", "src/a.test.js")}},
      {"jest crosses",
       jestFailures,
       " FAIL  src/a.test.js\n  ● Test suite failed to run\n  ✕ adds two numbers (12 ms)\n  × adds (1.5s)\n",
       {failing("adds two numbers", "src/a.test.js"), failing("adds", "src/a.test.js")}},
      {"vitest", vitestFailures, " FAIL  src/math.test.ts > sum > adds\n", {failing("sum > adds", "src/math.test.ts")}},
      {"vitest crosses", vitestFailures, "   × adds 5ms\n   ✓ subtracts\n", {failing("adds")}},
      {"cargo", cargoFailures, "test a::one ... ok\ntest a::two ... FAILED\n", {failing("a::two")}},
      {"cargo list",
       cargoFailures,
       "failures:\n\n---- a::one stdout ----\npanicked\n\nfailures:\n    a::one\n    a::two\n\n"
       "test result: FAILED. 0 passed; 2 failed\n",
       {failing("a::one"), failing("a::two")}},
      {"cargo list with a blank line",
       cargoFailures,
       "failures:\n    a::one\n\n    a::two",
       {failing("a::one"), failing("a::two")}},
      {"xctest",
       xcodeFailures,
       "Test Case '-[ShopTests.CartTests testEmptyCart]' failed (0.004 seconds).\n"
       "Test Case 'ShopTests.CartTests.testEmptyCart' failed\nTest Case 'Cart.testTotal' failed\n",
       {failing("CartTests.testEmptyCart", "ShopTests.CartTests"), failing("Cart.testTotal")}},
      {"swift testing",
       xcodeFailures,
       "✘ Test \"Cart totals\" failed after 0.002 seconds with 1 issue.\n"
       "✘ Test run with 12 tests failed after 0.1 seconds with 2 issues.\n",
       {failing("Cart totals")}},
      {"playwright list",
       playwrightFailures,
       "  2 failed\n    [chromium] › tests/login.spec.ts:12:5 › login › rejects bad input (retry #1) ───\n\n"
       "    tests/cart.spec.ts:8:3 › cart › totals\n  1 flaky\n    tests/f.spec.ts:1:1 › flaky one\n"
       "  1 failed\n  not an entry\n    tests/g.spec.ts:1:1 › after the list\n  3 passed (2.1s)\n"
       "    tests/h.spec.ts:1:1 › passed one\n",
       {failing("login › rejects bad input", "tests/login.spec.ts:12:5"),
        failing("cart › totals", "tests/cart.spec.ts:8:3")}},
      {"playwright headers",
       playwrightFailures,
       "  1) [webkit] › tests/a.spec.ts:3:7 › adds ─────\n",
       {failing("adds", "tests/a.spec.ts:3:7")}},
      {"nothing", pytestFailures, "all good\n", {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares whole vectors, so an extra row or a different order fails too.
    EXPECT_EQ(c.extract(c.output), c.rows);
  }
}

// Of thirteen failures t1 to t13, the first twelve are kept in output order and t13 is dropped.
TEST(EvidenceFailuresTest, TwelveNamesAtMost) {
  std::string out;
  for (int i = 1; i <= 13; ++i) out += "test t" + std::to_string(i) + " ... FAILED\n";
  auto rows = cargoFailures(out);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.back().Name, "t12");

  // Uses add directly: a blank name gives no row, name and detail are trimmed, and the second "a"
  // is dropped, leaving the first detail.
  failures f;
  f.add("   ", "x");
  f.add(" a ", " here ");
  f.add("a", "there");
  EXPECT_THAT(f.rows, ElementsAre(failing("a", "here")));
}

}  // namespace
}  // namespace pellora::evidence
