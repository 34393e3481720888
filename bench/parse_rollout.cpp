// Parses Codex rollout lines through the harness's per-file parser and
// prints its time as a ratio to decoding the same lines with the JSON
// library alone. The lines are the rollouts under test/testdata/codex
// (recorded from Codex and written by hand), repeated to the count asked.
//
//   bench_parse_rollout [lines, default 20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/parse.h"
#include "json/parse.h"

namespace {

std::vector<std::string> fixtureLines(std::string& first_file) {
  std::vector<std::string> lines;
  const std::filesystem::path root = std::string(PELLORA_TESTDATA) + "/testdata/codex";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
    if (first_file.empty() && entry.path().filename().string().rfind("rollout-", 0) == 0) first_file = entry.path();
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
  }
  return lines;
}

template <class F>
double bestOf3(F&& f) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::string file;
  const std::vector<std::string> fixture = fixtureLines(file);
  if (fixture.empty() || file.empty()) {
    std::fprintf(stderr, "no rollouts under test/testdata/codex\n");
    return 1;
  }
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  while (lines.size() < want) {
    for (const auto& l : fixture) {
      if (lines.size() == want) break;
      lines.push_back(l);
      bytes += l.size() + 1;
    }
  }
  const pellora::convo::Parser parse = pellora::codex::ParserFor(file);
  std::size_t kept = 0;
  const double parsed = bestOf3([&] {
    kept = 0;
    for (const auto& l : lines) kept += parse(l).has_value();
  });
  std::size_t decoded = 0;
  const double library = bestOf3([&] {
    decoded = 0;
    for (const auto& l : lines) decoded += pellora::json::Parse(l).has_value();
  });
  std::printf("%zu lines (%.1f MB), %zu entries: parser %.1f ms, JSON library alone %.1f ms, ratio %.2f\n",
              lines.size(), static_cast<double>(bytes) / (1 << 20), kept, parsed * 1e3, library * 1e3,
              parsed / library);
  return 0;
}
