// The Antigravity harness's hot paths: a generated 50 MB agy transcript
// (prompts, responses with tool calls, their results, subagent spawns and
// reports, system messages) through the stateful parser of its path, as a
// ratio to decoding the same lines as JSON alone in the same run; and one
// tick of the subagent watch over unchanged files for 20 sessions with 5
// subagents each.
//
//   bench_parse_agy [megabytes]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "antigravity/state.h"
#include "antigravity/watch.h"
#include "base/format.h"
#include "json/parse.h"

namespace {

using pellora::base::Sprintf;

// Builds at least n bytes of filler that depends only on the seed, so every run of the bench
// parses the same transcript. Callers paste the result straight into a JSON string with %s, so it
// must hold nothing that needs escaping.
std::string text(std::size_t n, unsigned seed) {
  static const char* const words[] = {"the", "agent", "reads", "a", "file", "and", "runs", "tests",
                                      "of", "module", "build", "func", "return", "if", "err", "nil"};
  std::string out;
  while (out.size() < n) {
    // Unsigned arithmetic wraps on overflow, which is well defined. The picks below use shifted
    // bits because the lowest bits of such a generator repeat after very few steps.
    seed = seed * 1103515245 + 12345;
    out += words[(seed >> 16) % 16];
    // The separator is a backslash and an n, two characters. A real line feed here would make the
    // JSON string invalid.
    out += (seed >> 8) % 11 == 0 ? "\\n" : " ";
  }
  return out;
}

// The number becomes the last 12 hex digits, so id(10) ends in 00000000000a. Callers keep their
// number ranges apart (turns, then from 1000000, 2000000 and 3000000) so that no two conversations
// share an id.
std::string id(unsigned n) { return Sprintf("%08x-0000-4000-8000-%012x", 0xbe7c4u, n); }

// Adds whole turns of 21 lines until the size is reached, so the result runs over by up to one
// turn.
std::vector<std::string> generate(std::size_t bytes) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  int index = 0;
  auto add = [&](const std::string& type, const std::string& more) {
    std::string line = Sprintf(R"({"step_index":%d,"source":"MODEL","type":"%s","status":"DONE","created_at":"2026-03-01T10:%02d:%02d.123Z",%s})",
                               index, type, (index / 60) % 60, index % 60, more);
    ++index;
    // The extra byte stands for the line feed that a file would hold.
    total += line.size() + 1;
    lines.push_back(std::move(line));
  };
  for (unsigned turn = 0; total < bytes; ++turn) {
    add("USER_INPUT", Sprintf(R"("content":"<USER_REQUEST>%s</USER_REQUEST>")", text(200, turn)));
    for (unsigned step = 0; step < 5; ++step) {
      // Steps stay below 10, so n differs for each step of the whole transcript and gives each its
      // own text and file name.
      const unsigned n = turn * 10 + step;
      add("PLANNER_RESPONSE",
          Sprintf(R"("content":"%s","input_tokens":4000,"cache_read_tokens":48000,"output_tokens":90,"thinking":{"text":"%s"},"tool_calls":[{"name":"view_file","args":{"AbsolutePath":"file:///home/ana/web/src/f%d.ts","toolAction":"Reading"}},{"name":"run_command","args":{"CommandLine":"go test ./...","Cwd":"/home/ana/web","toolSummary":"Run the tests"}}])",
                  text(300, n), text(600, n + 1), n));
      add("GENERIC", Sprintf(R"("content":"Created At: 2026-03-01\n\n%s")", text(8000, n * 7)));
      add("GENERIC", Sprintf(R"("content":"The command exited with code %d.\nOutput:\n%s")", n % 3, text(3000, n * 5)));
    }
    // The same id goes into the spawn result and into the sender of the report, which ties the two
    // records to one subagent.
    const std::string child = id(turn);
    add("PLANNER_RESPONSE", R"("content":"Starting a helper.","tool_calls":[{"name":"invoke_subagent","args":{"Subagents":[{"Name":"reviewer"}]}}])");
    add("GENERIC", Sprintf(R"("content":"Created the following subagents: [{\"conversationId\": \"%s\"}]")", child));
    add("SYSTEM_MESSAGE", Sprintf(R"("content":"[Message] timestamp=1 sender=%s priority=normal content=%s</SYSTEM_MESSAGE>")",
                                  child, text(500, turn)));
    add("SYSTEM_MESSAGE", R"("content":"content=Task id \"t1\" finished with result: ok")");
    add("PLANNER_RESPONSE", Sprintf(R"("content":"%s","output_tokens":300)", text(1500, turn)));
  }
  return lines;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// An ofstream does not create directories, so they come first. The temporary stream closes at the
// end of its statement, which leaves the file complete before the watch looks at it.
void write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

}  // namespace

int main(int argc, char** argv) {
  namespace agy = pellora::antigravity;
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const std::vector<std::string> lines = generate(megabytes << 20);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;

  // Both start far above a real measurement, so the first round replaces them.
  double bestParse = 1e9, bestJSON = 1e9;
  std::size_t kept = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::size_t objects = 0;
    // Summing the results gives each decode a visible use.
    for (const auto& l : lines) objects += pellora::json::Parse(l).has_value();
    bestJSON = std::min(bestJSON, seconds(start));
    // A new path each round: a fresh conversation state.
    const std::string path = Sprintf("/tmp/bench-agy/brain/%s/.system_generated/logs/transcript_full.jsonl",
                                     id(1000000 + round));
    pellora::convo::Parser parse = agy::ParserFor(path);
    kept = 0;
    start = std::chrono::steady_clock::now();
    // The parser carries state from line to line, so the lines go through it in transcript order.
    for (const auto& l : lines) {
      // The 1 counts the entry itself; a line that yields no entry adds nothing.
      if (auto e = parse(l)) kept += e->ToolUses.size() + e->ToolResults.size() + 1;
    }
    bestParse = std::min(bestParse, seconds(start));
    (void)objects;
  }
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("parsed %.1f MB in %zu lines (%zu pieces kept): %.0f MB/s; JSON alone %.0f MB/s; ratio %.2f (best of 3)\n",
              mb, lines.size(), kept, mb / bestParse, mb / bestJSON, bestParse / bestJSON);

  // The watch: 20 sessions, 5 subagents each, their files unchanged.
  char tmpl[] = "/tmp/pellora-bench-agy-XXXXXX";
  // mkdtemp writes the chosen name into tmpl, which is why that is a writable array.
  const std::string brain = std::string(::mkdtemp(tmpl)) + "/antigravity-cli/brain";
  std::vector<std::string> sessions;
  for (unsigned s = 0; s < 20; ++s) {
    const std::string parent = id(2000000 + s);
    write(brain + "/" + parent + "/.system_generated/logs/transcript_full.jsonl", lines[0] + "\n");
    sessions.push_back(brain + "/" + parent + "/.system_generated/logs/transcript_full.jsonl");
    for (unsigned c = 0; c < 5; ++c) {
      // Ten numbers are set aside per session, so session 3 and child 2 give 3000032 and no two
      // children collide.
      const std::string child = id(3000000 + s * 10 + c);
      // The record under the parent names the child, while the child's transcript lies in a
      // conversation directory of its own, next to the parent's.
      write(brain + "/" + parent + "/.system_generated/subagents/" + child + ".json",
            Sprintf(R"({"conversationId":"%s","spawnStepIndex":%d})", child, c));
      std::string body;
      // 200 lines are nine whole turns and the start of a tenth.
      for (std::size_t i = 0; i < 200; ++i) body += lines[i] + "\n";
      write(brain + "/" + child + "/.system_generated/logs/transcript_full.jsonl", body);
    }
  }
  agy::SubagentWatch watch;
  const auto now = pellora::base::Time::Now();
  std::size_t running = 0;
  // This first pass is not timed, so the ticks below measure only repeated visits to files already
  // seen.
  for (const auto& p : sessions) running += watch.Running(p, now).size();
  const auto statsBefore = watch.statCalls();
  constexpr int kTicks = 50;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kTicks; ++t) {
    // Each tick gets the same `now`, so neither the files nor the time changes between ticks.
    for (const auto& p : sessions) running += watch.Running(p, now).size();
  }
  const double perTick = seconds(start) / kTicks;
  std::printf("subagent watch: one tick of 20 sessions x 5 subagents over unchanged files: %.2f ms, %.1f file "
              "statuses of transcripts per tick\n",
              perTick * 1000, static_cast<double>(watch.statCalls() - statsBefore) / kTicks);
  // Two parents up from antigravity-cli/brain is the temporary directory itself. The number of
  // steps must follow the depth given to `brain` above.
  std::filesystem::remove_all(std::filesystem::path(brain).parent_path().parent_path());
  // If no pass found a running subagent, the watch had nothing to measure and the exit status says
  // so.
  return running > 0 ? 0 : 1;
}
