// Reads a briefing's turn back from a generated 10 MiB Claude Code
// transcript, as every kept briefing does: once with the whole turn in the
// last 4 MiB (one window), once with its prompt 5 MiB back (the second,
// 32 MiB window). Each is printed beside one plain read of the same file
// split at line feeds, and as a ratio to it.
//
//   bench_read_turn [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "evidence/evidence.h"
#include "harnesses/harnesses.h"

namespace {

using pellora::base::Sprintf;

const char* const kHead =
    R"("parentUuid":"4b1f0a52-8c2e-4d3a-9a71-0e5b7c9d2f13","isSidechain":false,"userType":"external","cwd":"/home/ana/code/web","sessionId":"3f2a9c1e-77b0-4c61-8d2a-5e9f0b1c2d3e","version":"2.1.14","gitBranch":"main")";

std::string words(std::size_t n, unsigned seed) {
  static const char* const w[] = {"the", "parser", "reads", "a", "line", "and", "returns", "entry",
                                  "of", "record", "transcript", "func", "return", "if", "err", "nil"};
  std::string out;
  while (out.size() < n) {
    seed = seed * 1103515245 + 12345;
    out += w[(seed >> 16) % 16];
    out += (seed >> 8) % 11 == 0 ? "\n" : " ";
  }
  return out;
}

// Tool steps (a call, its result and an API snapshot) of about `bytes`.
void steps(std::string& out, std::size_t bytes, unsigned& id) {
  const std::size_t end = out.size() + bytes;
  while (out.size() < end) {
    ++id;
    out += Sprintf(R"({%s,"type":"attachment","attachment":{"type":"api_request_snapshot","messages":%q},"uuid":"s-%d"})",
                   kHead, words(30000, id), id) + "\n";
    out += Sprintf(R"({%s,"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":%q},{"type":"tool_use","id":"toolu_%d","name":"Read","input":{"file_path":"/w/src/f%d.ts"}}]},"uuid":"a-%d","timestamp":"2026-03-01T10:00:00Z"})",
                   kHead, words(300, id), id, id, id) + "\n";
    out += Sprintf(R"({%s,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_%d","type":"tool_result","content":%q}]},"uuid":"r-%d","timestamp":"2026-03-01T10:00:00Z"})",
                   kHead, id, words(8000, id * 7), id) + "\n";
  }
}

std::string prompt(unsigned n) {
  return Sprintf(R"({%s,"type":"user","message":{"role":"user","content":%q},"uuid":"p-%d","timestamp":"2026-03-01T10:00:00Z"})",
                 kHead, words(200, n), n) + "\n";
}

// 10 MiB whose last turn, ending with the record "end", began `back` bytes
// before the end.
std::string transcript(std::size_t back) {
  std::string out;
  unsigned id = 0, n = 0;
  while (out.size() + back < (std::size_t{10} << 20)) {
    out += prompt(++n);
    steps(out, 400 << 10, id);
  }
  out += prompt(++n);
  steps(out, back, id);
  out += Sprintf(R"({%s,"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done."}]},"uuid":"end","timestamp":"2026-03-01T10:00:00Z"})",
                 kHead) + "\n";
  return out;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/bench-read-turn-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/3f2a9c1e.jsonl";
  const auto parse = pellora::harnesses::Standard().ParserFor(path);

  struct Case {
    const char* name;
    std::size_t back;
  };
  for (const Case& c : {Case{"turn in the last 4 MiB", std::size_t{1} << 20}, Case{"prompt 5 MiB back", std::size_t{5} << 20}}) {
    std::ofstream(path, std::ios::binary) << transcript(c.back);
    const auto size = std::filesystem::file_size(path);

    // The plain read: the whole file in one piece, split at line feeds.
    std::size_t lines = 0;
    auto began = std::chrono::steady_clock::now();
    for (int i = -1; i < rounds; ++i) {
      if (i == 0) began = std::chrono::steady_clock::now();  // the first read only warms the page cache
      std::ifstream in(path, std::ios::binary);
      std::string bytes(size, '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(size));
      lines = 0;
      for (std::size_t at = 0; (at = bytes.find('\n', at)) != std::string::npos; ++at) ++lines;
    }
    const double plain = seconds(std::chrono::steady_clock::now() - began) / rounds;

    std::size_t entries = 0;
    began = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      auto t = pellora::evidence::readTurn(parse, path, "end", pellora::base::Time{});
      if (!t) {
        std::fprintf(stderr, "no turn read\n");
        return 1;
      }
      entries = t->entries.size();
    }
    const double read = seconds(std::chrono::steady_clock::now() - began) / rounds;
    std::printf("%s: %.1f MiB, %zu lines, turn of %zu records: readTurn %.2f ms, plain read %.2f ms, ratio %.2f\n",
                c.name, static_cast<double>(size) / (1 << 20), lines, entries, read * 1e3, plain * 1e3, read / plain);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
