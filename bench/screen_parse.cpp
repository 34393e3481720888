// The screen reader on every 150 ms poll of a pane: a recorded 200x50
// Claude Code screen (its /status panel), made dense with SGR runs (a colour
// and a faint switch around every word), parsed with parseClaudeScreen and
// as a ratio to only splitting the dump at its line feeds into the same two
// row lists; and the reads of its prompt, suggestion and panel.
//
//   bench_screen_parse [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/tables.h"
#include "daemon/panes/screen.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every word wrapped in a 256-colour run and every other one in faint.
std::string dense(const std::string& dump) {
  std::string out;
  bool inWord = false;
  int words = 0;
  for (char c : dump) {
    const bool space = c == ' ' || c == '\n';
    if (!space && !inWord) {
      out += (++words % 2 == 0) ? "\x1b[2;38;5;244m" : "\x1b[1;38;2;10;20;30m";
      inWord = true;
    } else if (space && inWord) {
      out += "\x1b[22;39m";
      inWord = false;
    }
    out += c;
  }
  return out;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string dump = dense(readFile(std::string(PELLORA_TESTDATA) + "/testdata/screens/claude/status_panel.ansi"));
  if (dump.empty()) {
    std::fprintf(stderr, "the recorded screen is missing\n");
    return 1;
  }
  (void)pellora::daemon::initTables();
  double bestParse = 1e9, bestSplit = 1e9, bestRead = 1e9;
  std::size_t sink = 0;
  for (int pass = 0; pass < 3; ++pass) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      std::vector<std::string> lines, copy;
      std::size_t at = 0;
      for (;;) {
        std::size_t nl = dump.find('\n', at);
        lines.emplace_back(dump, at, nl == std::string::npos ? std::string::npos : nl - at);
        copy.push_back(lines.back());
        if (nl == std::string::npos) break;
        at = nl + 1;
      }
      sink += lines.size() + copy.size();
    }
    bestSplit = std::min(bestSplit, seconds(start) / rounds);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) sink += pellora::daemon::parseClaudeScreen(dump).lines.size();
    bestParse = std::min(bestParse, seconds(start) / rounds);
    const auto screen = pellora::daemon::parseClaudeScreen(dump);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      sink += screen.promptInput().first.size() + screen.firstSuggestion().name.size() + screen.panel().first.size();
    }
    bestRead = std::min(bestRead, seconds(start) / rounds);
  }
  std::printf("screen of %zu bytes: parsed in %.1f us, split at line feeds in %.1f us, ratio %.2f; prompt, suggestion "
              "and panel read in %.1f us (best of 3, %zu)\n",
              dump.size(), bestParse * 1e6, bestSplit * 1e6, bestParse / bestSplit, bestRead * 1e6, sink % 10);
  return 0;
}
