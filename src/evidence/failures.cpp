// Test runs: the turn's latest test command, the runner's format read from
// its output, the run's summary, and the failing tests each runner names.
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/strings.h"
#include "evidence/evidence.h"
#include "evidence/scan.h"

namespace pellora::evidence {
namespace {

// Enforced in failures::add, so it bounds the names the extractors below return. readGo fills
// run.Rows itself and is not bound by it.
constexpr std::size_t kMaxFailures = 12;

// The patterns of test runs, compiled once.
struct testPatterns {
  // Group 1 becomes the runner parseTests sees. The separator required in front keeps "mygo test"
  // out but lets "./node_modules/.bin/jest" in through its slash, and the closing \b keeps out
  // "cargo testing". The xcodebuild branch takes in its arguments but can't cross ";", "&" or "|".
  RE2 command{
      R"((?:^|[\s;&|(/])(go test|npm (?:run )?test|pnpm (?:run )?test|yarn test|bun test|npx (?:vitest|jest|playwright test)|vitest|jest|pytest|python3? -m pytest|cargo test|xcodebuild(?: [^;&|]*)? test|swift test|make (?:test|gotest|check)|rspec|bundle exec rspec|bin/rails test|mix test)\b)"};
  RE2 colour{"\x1b\\[[0-9;]*m"};
  RE2 executed{R"(Executed (\d+) tests?, with (\d+) failures?)"};
  RE2 testResult{R"(\*\* TEST (SUCCEEDED|FAILED) \*\*)"};
  RE2 cargo{R"((?m)^test result: (ok|FAILED)\. (\d+) passed; (\d+) failed)"};
  RE2 jest{R"((?m)^Tests:\s+(.*)$)"};
  RE2 vitest{R"((?m)^\s*Tests\s+(.*\d+ (?:passed|failed).*)$)"};
  // The lazy group stops before " in 1.52s", so "==== 2 failed, 10 passed in 1.52s ====" gives "2
  // failed, 10 passed".
  RE2 pytest{R"((?m)^=*[ \t]*(.*\d+ (?:passed|failed).*?) in [\d.]+s)"};
  RE2 playwright{R"((?m)^\s*(\d+) (passed|failed|flaky)\b)"};
  // Blanks are matched with [ \t] rather than \s so that a bare "FAIL" line can't reach over its
  // line feed and take the next line's first word as a package.
  RE2 goLine{R"((?m)^(ok|FAIL|---)[ \t]+(\S+)[ \t]*(.*)$)"};
  RE2 goFailedTest{R"((?m)^\s*--- FAIL: (\S+))"};
  RE2 failedCount{R"((\d+) failed)"};

  // The id ends lazily at the first " - ", which cuts off the error message while ids that contain
  // spaces stay whole.
  RE2 pytestSummary{R"((?m)^(?:FAILED|ERROR) (\S+?::\S.*?)(?: - .*)?\s*$)"};
  RE2 pytestProgress{R"((?m)^(\S+?::\S.*?) (?:FAILED|ERROR)\b)"};
  RE2 pytestHeader{R"((?m)^_{3,} (.+?) _{3,}\s*$)"};
  RE2 jestFile{R"((?m)^\s*FAIL\s+(\S+))"};
  RE2 jestTitle{R"((?m)^\s*● (.+?)\s*$)"};
  RE2 jestCross{R"((?m)^\s+[✕×] (.+?)(?: \(\d+(?:\.\d+)? ?m?s\))?\s*$)"};
  RE2 vitestFail{R"((?m)^\s*FAIL\s+(\S+) > (.+?)\s*$)"};
  RE2 vitestCross{R"((?m)^\s+[×✗✕] (.+?)(?: \d+(?:\.\d+)?m?s)?\s*$)"};
  RE2 cargoFailed{R"((?m)^test (\S+) \.\.\. FAILED\s*$)"};
  // The indented names under "failures:", blank lines among them giving
  // none; each line's own indentation starts its name.
  RE2 cargoList{R"((?m)^failures:[ \t]*\n((?:[ \t]+\S+[ \t]*(?:\n|$)|[ \t]*\n)+))"};
  RE2 xcodeBracketed{R"(Test [Cc]ase '-\[(\S+) (\S+)\]' failed)"};
  RE2 xcodePlain{R"(Test [Cc]ase '([^'\[\]]+)' failed)"};
  RE2 swiftTesting{R"((?m)^\S+ Test (.+?) failed after )"};
  // Matched against one line at a time by playwrightFailures, hence no (?m); the playwright
  // pattern above runs over the whole output instead.
  RE2 playwrightCount{R"(^\s*\d+ (failed|flaky|passed|skipped|did not run|interrupted)\b)"};
  RE2 playwrightEntry{R"(^\s+(?:\[([^\]]+)\] › )?(\S+?:\d+(?::\d+)?) › (.+?)(?:\s*─+)?\s*$)"};
  RE2 playwrightHeader{R"((?m)^\s*\d+\) (?:\[[^\]]+\] › )?(\S+?:\d+(?::\d+)?) › (.+?)(?:\s*─+)?\s*$)"};
  RE2 retry{R"(\s*\(retry #\d+\)$)"};
};

const testPatterns& testRe() {
  static const testPatterns p;
  return p;
}

// A pytest test id split at its first "::": the name after it, the file before.
void addTestID(failures& f, std::string_view id) {
  std::size_t cut = id.find("::");
  if (cut == std::string_view::npos) {
    // Without "::" there is no file to split off, so the whole id serves as both name and detail.
    f.add(id, id);
  } else {
    f.add(id.substr(cut + 2), id.substr(0, cut));
  }
}

std::string withoutRetry(std::string_view title) {
  std::string out(title);
  RE2::GlobalReplace(&out, testRe().retry, "");
  return out;
}

// Makes one row per package, passed ones included, and leaves Summary empty when there is no
// package line, which parseTests takes as no run.
void readGo(testRun& run, std::string_view out) {
  std::int64_t passed = 0, failed = 0;
  eachMatch<3>(out, testRe().goLine, [&](const auto& g) {
    // goLine also matches "--- FAIL: TestB (0.00s)"; that names a test, not a package, and must
    // not be counted.
    if (g[1] == "---" || base::Contains(g[2], ":")) return;
    const bool ok = g[1] == "ok";
    (ok ? passed : failed)++;
    run.Rows.push_back({.Name = std::string(g[2]), .Passed = ok, .Detail = base::TrimSpace(g[3])});
  });
  if (passed + failed == 0) return;
  run.Failed = failed > 0;
  run.Summary = base::Sprintf("%s passed, %d failed", plural(passed, "package"), failed);
  std::vector<std::string> names;
  // Adds up to three distinct test names to the summary, in output order. Indented subtests count
  // as well, since the pattern allows leading blanks.
  eachMatch<1>(out, testRe().goFailedTest, [&](const auto& g) {
    if (names.size() < 3 && std::find(names.begin(), names.end(), g[1]) == names.end()) names.emplace_back(g[1]);
  });
  if (!names.empty()) run.Summary += ": " + base::Join(names, ", ");
}

void readXcode(testRun& run, std::string_view out) {
  std::string_view tests, failuresSeen;
  bool executed = false;
  eachMatch<2>(out, testRe().executed, [&](const auto& g) {
    executed = true;
    // Each match overwrites the one before, so the last "Executed" line wins: 3 tests with 0
    // failures followed by 12 tests with 1 gives "12 tests, 1 failures".
    tests = g[1];
    failuresSeen = g[2];
  });
  if (executed) {
    run.Summary = base::Sprintf("%s tests, %s failures", tests, failuresSeen);
    run.Failed = failuresSeen != "0";
  }
  std::string word;
  // The closing banner can turn Failed on but never off, and it supplies the summary only when no
  // "Executed" line did.
  if (RE2::PartialMatch(out, testRe().testResult, &word)) {
    if (word == "FAILED") run.Failed = true;
    if (run.Summary.empty()) run.Summary = "test " + base::ToLower(word);
  }
  run.Rows = xcodeFailures(out);
}

void readCargo(testRun& run, std::string_view out) {
  std::int64_t passed = 0, failed = 0;
  // Output may hold several result lines, so they are summed: 3 passed and 0 failed, then 1 passed
  // and 2 failed, give "4 passed, 2 failed".
  eachMatch<3>(out, testRe().cargo, [&](const auto& g) {
    passed += decimal(g[2]);
    failed += decimal(g[3]);
  });
  run.Summary = base::Sprintf("%d passed, %d failed", passed, failed);
  run.Failed = failed > 0;
  run.Rows = cargoFailures(out);
}

// Group 1 of the last match, trimmed.
std::string lastGroup(std::string_view out, const RE2& pattern) {
  std::string_view last;
  eachMatch<1>(out, pattern, [&](const auto& g) { last = g[1]; });
  return base::TrimSpace(last);
}

// Leaves Failed alone; parseTests works it out from the "N failed" part of the summary joined
// here.
void readPlaywright(testRun& run, std::string_view out) {
  std::vector<std::string> counts;
  eachMatch<2>(out, testRe().playwright,
               [&](const auto& g) { counts.push_back(std::string(g[1]) + " " + std::string(g[2])); });
  run.Summary = base::Join(counts, ", ");
  run.Rows = playwrightFailures(out);
}

}  // namespace

// Keeps the first row for each trimmed name and silently drops blank names, repeats and whatever
// comes after the limit. Callers rely on this: they pass raw matches, and the order of their
// passes decides whose detail is kept.
void failures::add(std::string_view name, std::string_view detail) {
  std::string n = base::TrimSpace(name);
  if (n.empty() || rows.size() >= kMaxFailures || names_.contains(n)) return;
  // Must come before the push_back, which moves n away.
  names_.insert(n);
  rows.push_back({.Name = std::move(n), .Passed = false, .Detail = base::TrimSpace(detail)});
}

// Tries the summary lines, then the progress lines, then the section headers, each only if the one
// before gave no row. The headers come last because they carry no file.
std::vector<testLine> pytestFailures(std::string_view out) {
  failures f;
  eachMatch<1>(out, testRe().pytestSummary, [&](const auto& g) { addTestID(f, g[1]); });
  if (f.rows.empty()) {
    eachMatch<1>(out, testRe().pytestProgress, [&](const auto& g) { addTestID(f, g[1]); });
  }
  if (f.rows.empty()) {
    eachMatch<1>(out, testRe().pytestHeader, [&](const auto& g) {
      std::string_view name = g[1];
      // "ERROR collecting tests/test_io.py" becomes "tests/test_io.py", so the row names what
      // failed rather than the phase.
      for (std::string_view prefix : {"ERROR at setup of ", "ERROR at teardown of ", "ERROR collecting "}) {
        if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
      }
      f.add(name, "");
    });
  }
  return f.rows;
}

std::vector<testLine> jestFailures(std::string_view out) {
  failures f;
  // Taken from the first FAIL line and given to every row; it stays empty when there is no such
  // line.
  std::string path;
  (void)RE2::PartialMatch(out, testRe().jestFile, &path);
  eachMatch<1>(out, testRe().jestTitle, [&](const auto& g) {
    // These bullets head a suite error or captured console output, not a test. If nothing else is
    // found, the cross marks are read instead.
    if (g[1] != "Test suite failed to run" && !g[1].starts_with("Console")) f.add(g[1], path);
  });
  if (f.rows.empty()) {
    eachMatch<1>(out, testRe().jestCross, [&](const auto& g) { f.add(g[1], path); });
  }
  return f.rows;
}

std::vector<testLine> vitestFailures(std::string_view out) {
  failures f;
  // The file ends at the first " > " and the rest is the name: "src/math.test.ts > sum > adds"
  // gives "sum > adds".
  eachMatch<2>(out, testRe().vitestFail, [&](const auto& g) { f.add(g[2], g[1]); });
  if (f.rows.empty()) {
    eachMatch<1>(out, testRe().vitestCross, [&](const auto& g) { f.add(g[1], ""); });
  }
  return f.rows;
}

std::vector<testLine> cargoFailures(std::string_view out) {
  failures f;
  eachMatch<1>(out, testRe().cargoFailed, [&](const auto& g) { f.add(g[1], ""); });
  if (f.rows.empty()) {
    eachMatch<1>(out, testRe().cargoList, [&](const auto& g) {
      // The first "failures:" heading is followed by a blank line and then the captured output, so
      // it yields only blank names, which add drops. The names come from the second heading.
      for (const std::string& name : base::Split(g[1], "\n")) f.add(name, "");
    });
  }
  return f.rows;
}

// All three forms are read, with no fallback between them. The bracketed form goes first because
// it alone has a detail, the full class name, and add keeps the first row for a name.
std::vector<testLine> xcodeFailures(std::string_view out) {
  failures f;
  eachMatch<2>(out, testRe().xcodeBracketed, [&](const auto& g) {
    std::string_view cls = g[1];
    std::size_t dot = cls.rfind('.');
    std::string_view shortName = dot == std::string_view::npos ? cls : cls.substr(dot + 1);
    f.add(std::string(shortName) + "." + std::string(g[2]), cls);
  });
  eachMatch<1>(out, testRe().xcodePlain, [&](const auto& g) {
    std::string_view name = g[1];
    // Two or more dots mean a leading module: "ShopTests.CartTests.testEmptyCart" becomes
    // "CartTests.testEmptyCart", the same name the bracketed form gives, so the repeat is dropped.
    // "Cart.testTotal" stays as it is.
    if (std::count(name.begin(), name.end(), '.') >= 2) name = name.substr(name.find('.') + 1);
    f.add(name, "");
  });
  eachMatch<1>(out, testRe().swiftTesting, [&](const auto& g) {
    // Skips the closing "Test run with 12 tests failed after" line, which matches the pattern but
    // names no test.
    if (!g[1].starts_with("run with ")) f.add(base::Trim(g[1], "\""), "");
  });
  return f.rows;
}

std::vector<testLine> playwrightFailures(std::string_view out) {
  failures f;
  bool inFailed = false;
  std::size_t from = 0;
  while (from <= out.size()) {
    std::size_t nl = out.find('\n', from);
    std::string_view line = out.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    // Going one past the end stops the loop, and a last line without a line feed is still read.
    from = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
    std::string word;
    if (RE2::PartialMatch(line, testRe().playwrightCount, &word)) {
      // Only entries under a "failed" count are collected; the next count line, such as "1 flaky",
      // closes the list.
      inFailed = word == "failed";
      continue;
    }
    if (!inFailed) continue;
    re2::StringPiece project, location, title;
    if (RE2::PartialMatch(line, testRe().playwrightEntry, &project, &location, &title)) {
      f.add(withoutRetry(std::string_view(title.data(), title.size())),
            std::string_view(location.data(), location.size()));
    } else if (!base::TrimSpace(line).empty()) {
      // Blank lines leave the list open, but other text that is no entry closes it until the next
      // "failed" count.
      inFailed = false;
    }
  }
  if (f.rows.empty()) {
    eachMatch<2>(out, testRe().playwrightHeader, [&](const auto& g) { f.add(withoutRetry(g[2]), g[1]); });
  }
  return f.rows;
}

std::optional<testRun> parseTests(std::string_view runner, std::string_view output, bool isError) {
  std::string out(output);
  // Must come first: many patterns are anchored at line starts, where a colour code would hide the
  // word they look for.
  RE2::GlobalReplace(&out, testRe().colour, "");
  testRun run;
  run.Runner = std::string(runner);
  // Go's format is chosen by the runner alone. A make target whose output has no Go package line
  // is no run, even if it printed jest's summary.
  if (runner == "go test" || runner.starts_with("make")) {
    readGo(run, out);
    if (run.Summary.empty()) return std::nullopt;
  } else if (RE2::PartialMatch(out, testRe().executed) || RE2::PartialMatch(out, testRe().testResult)) {
    readXcode(run, out);
  } else if (RE2::PartialMatch(out, testRe().cargo)) {
    readCargo(run, out);
  } else if (RE2::PartialMatch(out, testRe().jest)) {
    run.Summary = lastGroup(out, testRe().jest);
    run.Rows = jestFailures(out);
  } else if (RE2::PartialMatch(out, testRe().vitest)) {
    run.Summary = lastGroup(out, testRe().vitest);
    run.Rows = vitestFailures(out);
  } else if (RE2::PartialMatch(out, testRe().pytest)) {
    run.Summary = lastGroup(out, testRe().pytest);
    // Playwright's count lines, such as "4 passed", are too general to recognise by themselves, so
    // the runner has to name it; under "npm test" the same output gives no run.
    run.Rows = pytestFailures(out);
  } else if (base::Contains(runner, "playwright") && RE2::PartialMatch(out, testRe().playwright)) {
    readPlaywright(run, out);
  } else {
    return std::nullopt;
  }
  if (!run.Failed) {
    // Covers the formats whose readers set no Failed. "0 failed, 3 passed" stays a pass.
    std::string n;
    if (RE2::PartialMatch(run.Summary, testRe().failedCount, &n) && n != "0") run.Failed = true;
  }
  // An error result overrides a clean summary, except for "go test": with every package ok it
  // stays passed, while "make test" with the same output is failed.
  if (isError && !run.Failed && runner != "go test") run.Failed = true;
  if (run.Summary.empty()) return std::nullopt;
  return run;
}

// Goes from the last call backwards and returns the first one that can be read. Commands without a
// result, or with output no format fits, are passed over, so an earlier run can still be reported.
std::optional<testRun> Builder::tests(const turn& t) const {
  std::vector<const convo::ToolUse*> calls;
  eachCall(t.entries, [&](const convo::ToolUse& u) { calls.push_back(&u); });
  for (std::size_t i = calls.size(); i-- > 0;) {
    const convo::ToolUse& u = *calls[i];
    if (u.Name != "Bash") continue;
    const std::string command = u.StringInput("command");
    std::string runner;
    if (!RE2::PartialMatch(command, testRe().command, &runner)) continue;
    auto result = t.results.find(u.ID);
    if (result == t.results.end()) continue;
    auto run = parseTests(runner, result->second.Content, result->second.IsError);
    if (!run) continue;
    // parseTests knows only the runner, so the full command is filled in here.
    run->Command = command;
    return run;
  }
  return std::nullopt;
}

}  // namespace pellora::evidence
