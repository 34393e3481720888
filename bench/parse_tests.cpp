// Reads a 4 MiB pytest output and a 4 MiB Playwright output as a briefing
// scene reads a turn's test run, each beside one RE2 scan of the same text
// with a pattern that never matches, and as a ratio to it: a pattern that
// opens with a class, so that the whole text goes through RE2's automaton,
// and (in brackets) a plain word, which RE2 finds with memchr. Best of the
// rounds for each.
//
//   bench_parse_tests [rounds]
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "evidence/evidence.h"

namespace {

using pellora::base::Sprintf;
constexpr std::size_t kSize = std::size_t{4} << 20;

// Verbose pytest: a progress line per test, every 97th failing, then the
// failure report, the short summary and the closing line.
std::string pytestOutput() {
  std::string out = "============================= test session starts ==============================\n";
  int n = 0, failed = 0;
  while (out.size() < kSize - (140 << 10)) {
    ++n;
    const bool fails = n % 97 == 0;
    failed += fails;
    out += Sprintf("tests/test_mod%d.py::TestCase%d::test_case_%d %s [%3d%%]\n", n % 40, n % 7, n,
                   fails ? "FAILED" : "PASSED", n % 100);
  }
  out += "=================================== FAILURES ===================================\n";
  for (int i = 1; i <= failed && out.size() < kSize - (16 << 10); ++i) {
    out += Sprintf("____________________ TestCase%d.test_case_%d ____________________\n\n", i % 7, i * 97);
    out += "    def test_case():\n>       assert total == 4\nE       AssertionError: 3 != 4\n\n";
  }
  out += "=========================== short test summary info ============================\n";
  for (int i = 1; i <= failed && out.size() < kSize - 200; ++i) {
    out += Sprintf("FAILED tests/test_mod%d.py::TestCase%d::test_case_%d - AssertionError: 3 != 4\n", (i * 97) % 40,
                   (i * 97) % 7, i * 97);
  }
  out += Sprintf("==== %d failed, %d passed in 81.52s ====\n", failed, n - failed);
  return out;
}

// Playwright's list reporter: a line per test, then the counts and the
// failed list.
std::string playwrightOutput() {
  std::string out = "Running 40000 tests using 4 workers\n\n";
  int n = 0;
  while (out.size() < kSize - (4 << 10)) {
    ++n;
    out += Sprintf("  %s  %d [chromium] › tests/area%d.spec.ts:%d:5 › area %d › does thing %d (%dms)\n",
                   n % 211 == 0 ? "✘" : "✓", n, n % 30, n % 400 + 1, n % 30, n, n % 900);
  }
  out += "\n  3 failed\n";
  for (int i = 1; i <= 3; ++i) {
    out += Sprintf("    [chromium] › tests/area%d.spec.ts:%d:5 › area %d › does thing %d ─────\n", i, i, i, i * 211);
  }
  out +=
      Sprintf("  1 flaky\n    [chromium] › tests/area9.spec.ts:9:5 › area 9 › flaky one\n  %d passed (5.2m)\n", n - 4);
  return out;
}

template <class Fn>
double bestOf(int rounds, Fn&& fn) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto began = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const RE2 never(R"((?m)^[ \t]*\d+ never here$)");
  const RE2 word("zq#never-here#qz");
  struct Case {
    const char* name;
    const char* runner;
    std::string output;
  };
  const Case cases[] = {{"pytest", "pytest", pytestOutput()},
                        {"Playwright", "npx playwright test", playwrightOutput()}};
  for (const Case& c : cases) {
    std::optional<pellora::evidence::testRun> run;
    const double parse = bestOf(rounds, [&] { run = pellora::evidence::parseTests(c.runner, c.output, true); });
    if (!run) {
      std::fprintf(stderr, "%s: no run read\n", c.name);
      return 1;
    }
    bool matched = false;
    const double scan = bestOf(rounds, [&] { matched = matched || RE2::PartialMatch(c.output, never); });
    const double find = bestOf(rounds, [&] { matched = matched || RE2::PartialMatch(c.output, word); });
    if (matched) return 1;
    std::printf(
        "%s: %.1f MiB, \"%s\", %zu rows: parseTests %.2f ms, one RE2 scan %.2f ms, ratio %.1f "
        "(a plain word %.2f ms, ratio %.0f)\n",
        c.name, static_cast<double>(c.output.size()) / (1 << 20), run->Summary.c_str(), run->Rows.size(), parse * 1e3,
        scan * 1e3, parse / scan, find * 1e3, parse / find);
  }
  return 0;
}
