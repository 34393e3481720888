// The Codex screen reader on every 150 ms poll of a pane, and the read-back
// of a typed command, which parses the whole scrollback each round: a
// recorded 200x50 styled Codex screen parsed with parseCodexScreen, and a
// 5,000-row scrollback parsed and compared with an earlier reading by
// codexNewHistory, each as a ratio to parseClaudeScreen of the same text
// (the row splitter in front is what Codex adds).
//
//   bench_codex_screen [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/tables.h"
#include "daemon/panes/history.h"
#include "daemon/panes/screen.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 5,000 rows of conversation above a recorded scrollback.
std::string scrollback(const std::string& screen) {
  std::string out;
  for (int i = 0; i < 5000; ++i) {
    out += i % 7 == 0 ? "\n" : "\u2022 Ran step " + std::to_string(i) + " of the build, all of it fine\n";
  }
  return out + screen;
}

template <class F>
double best(int rounds, F&& f) {
  double b = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    b = std::min(b, seconds(start) / rounds);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  namespace pd = pellora::daemon;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string dir = std::string(PELLORA_TESTDATA) + "/testdata/screens/codex/";
  const std::string styled = readFile(dir + "working.ansi");
  const std::string idle = readFile(dir + "idle.full");
  const std::string plain = readFile(dir + "status.full");
  if (styled.empty() || idle.empty() || plain.empty()) {
    std::fprintf(stderr, "the recorded screens are missing\n");
    return 1;
  }
  (void)pd::initTables();
  std::size_t sink = 0;
  const double codex = best(rounds, [&] { sink += pd::parseCodexScreen(styled).lines.size(); });
  const double claude = best(rounds, [&] { sink += pd::parseClaudeScreen(styled).lines.size(); });
  const auto parsed = pd::parseCodexScreen(styled);
  const double readings = best(rounds, [&] {
    sink += parsed.promptInput().first.size() + parsed.working() + parsed.viewOpen() + parsed.firstSuggestion().size() +
            parsed.history().size();
  });

  const std::string full = scrollback(plain);
  // The earlier reading: the same scrollback before /status printed.
  const std::vector<std::string> before = pd::parseCodexScreen(scrollback(idle)).history();
  const int fullRounds = std::max(1, rounds / 50);
  const double codexFull = best(fullRounds, [&] {
    const auto s = pd::parseCodexScreen(full);
    auto [rows, found] = pd::codexNewHistory(before, s.history());
    sink += rows.size() + found;
  });
  const double claudeFull = best(fullRounds, [&] { sink += pd::parseClaudeScreen(full).lines.size(); });

  std::printf("styled screen of %zu bytes: parseCodexScreen %.1f us, parseClaudeScreen %.1f us, ratio %.2f; the "
              "prompt, working, view, suggestion and history readings %.1f us\n",
              styled.size(), codex * 1e6, claude * 1e6, codex / claude, readings * 1e6);
  std::printf("scrollback of %zu bytes: parseCodexScreen and codexNewHistory %.0f us, parseClaudeScreen %.0f us, "
              "ratio %.2f (best of 3, %zu)\n",
              full.size(), codexFull * 1e6, claudeFull * 1e6, codexFull / claudeFull, sink % 10);
  return 0;
}
