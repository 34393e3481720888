// Parses a generated 50 MB Claude Code transcript in memory and prints the
// parser's speed. The mix follows a long session of a current release:
// prompts, answers with tool calls, tool results with Claude Code's own copy
// of them, a 60 KB prompt snapshot per model request, file snapshots,
// system records and queue operations.
//
//   bench_parse_transcript [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "claude/transcript.h"

namespace {

using pellora::base::Sprintf;

// A fragment without braces or a trailing comma; each format that uses it adds both. It is passed
// as an argument for %s, so its text is not read as a format.
const char* const kHead =
    R"("parentUuid":"4b1f0a52-8c2e-4d3a-9a71-0e5b7c9d2f13","isSidechain":false,"userType":"external","cwd":"/home/ana/code/web","sessionId":"3f2a9c1e-77b0-4c61-8d2a-5e9f0b1c2d3e","version":"2.1.14","gitBranch":"main")";

// Filler of at least n bytes, the same for the same seed. It holds real line feeds, so callers
// must write it with %q, which escapes them and keeps each record on one line.
std::string text(std::size_t n, unsigned seed) {
  static const char* const words[] = {"the", "parser", "reads", "a", "line", "and", "returns", "entry",
                                      "of", "record", "transcript", "func", "return", "if", "err", "nil"};
  std::string out;
  while (out.size() < n) {
    seed = seed * 1103515245 + 12345;
    out += words[(seed >> 16) % 16];
    out += (seed >> 8) % 11 == 0 ? "\n" : " ";
  }
  return out;
}

// Adds whole turns of 24 lines and stops at the first turn that reaches the size. The six
// snapshots of 60,000 bytes make up roughly three quarters of a turn, so the speed depends heavily
// on how the parser deals with them.
std::vector<std::string> generate(std::size_t bytes) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  auto add = [&](std::string line) {
    total += line.size() + 1;
    lines.push_back(std::move(line));
  };
  for (unsigned turn = 0; total < bytes; ++turn) {
    // One stamp serves all records of a turn: turn 61 gives 10:01:01.061.
    const std::string ts = Sprintf("2026-03-01T10:%02d:%02d.%03dZ", turn % 60, turn % 60, turn % 1000);
    add(Sprintf(R"({%s,"type":"user","message":{"role":"user","content":%q},"uuid":"u-%d","timestamp":%q})", kHead,
                text(200, turn), turn, ts));
    for (unsigned step = 0; step < 6; ++step) {
      // Links a tool call to its result: turn 3, step 2 gives 32, and both records say toolu_32.
      const unsigned id = turn * 10 + step;
      add(Sprintf(R"({%s,"type":"attachment","attachment":{"type":"api_request_snapshot","messages":%q},"uuid":"s-%d","timestamp":%q})",
                  kHead, text(60000, id), id, ts));
      // The record's own type comes after the message, whose nested objects have type keys too. A
      // reader that took the first one would get "message" instead of "assistant".
      add(Sprintf(
          R"({%s,"message":{"model":"claude-x","id":"msg_%d","type":"message","role":"assistant","content":[{"type":"text","text":%q},{"type":"tool_use","id":"toolu_%d","name":"Read","input":{"file_path":"/home/ana/code/web/src/file%d.ts"}}],"stop_reason":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":1200,"cache_read_input_tokens":48000,"output_tokens":90,"service_tier":"standard"}},"requestId":"req_%d","type":"assistant","uuid":"a-%d","timestamp":%q})",
          kHead, id, text(300, id), id, id, id, id, ts));
      // Built once and written twice into the next record, as the tool result and as the copy in
      // toolUseResult, so that line carries about 16 KB.
      const std::string file = text(8000, id * 7);
      add(Sprintf(
          R"({%s,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_%d","type":"tool_result","content":%q}]},"uuid":"r-%d","timestamp":%q,"toolUseResult":{"type":"text","file":{"filePath":"/home/ana/code/web/src/file%d.ts","content":%q,"numLines":200,"startLine":1,"totalLines":200}}})",
          kHead, id, file, id, ts, id, file));
    }
    add(Sprintf(R"({%s,"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":%q}],"usage":{"input_tokens":4,"output_tokens":300}},"uuid":"f-%d","timestamp":%q})",
                kHead, text(1500, turn), turn, ts));
    add(Sprintf(R"({%s,"type":"system","subtype":"stop_hook_summary","hookCount":1,"uuid":"h-%d","timestamp":%q})", kHead,
                turn, ts));
    add(Sprintf(R"({%s,"type":"system","subtype":"turn_duration","durationMs":%d,"uuid":"d-%d","timestamp":%q})", kHead,
                turn * 37, turn, ts));
    // This record and the next leave out the common head, so the parser also meets lines without
    // those fields.
    add(Sprintf(R"({"type":"file-history-snapshot","messageId":"m-%d","snapshot":{"trackedFileBackups":{"src/a.ts":{"backupFileName":"x@v2","version":2}},"timestamp":%q},"isSnapshotUpdate":true})",
                turn, ts));
    add(Sprintf(R"({"type":"queue-operation","operation":"enqueue","timestamp":%q,"sessionId":"3f2a","content":"next"})", ts));
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const std::vector<std::string> lines = generate(megabytes << 20);
  std::size_t bytes = 0;
  // Counts a line feed per line, as `generate` does, so the speed refers to the size of a file.
  for (const auto& l : lines) bytes += l.size() + 1;

  // This holds a speed and not a time, so it starts at zero and the largest value wins.
  double best = 0;
  std::size_t kept = 0;
  for (int round = 0; round < 3; ++round) {
    // Reset each round, so the printed count is that of one pass.
    kept = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& l : lines) {
      // Reading the sizes uses each parsed entry, and the 1 counts the entry itself.
      if (auto e = pellora::claude::ParseLine(l)) kept += e->Texts.size() + e->ToolResults.size() + 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / (1 << 20) / secs);
  }
  std::printf("parsed %.1f MB in %zu lines (%zu pieces kept): %.0f MB/s (best of 3)\n",
              static_cast<double>(bytes) / (1 << 20), lines.size(), kept, best);
  return 0;
}
