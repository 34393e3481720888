// The Antigravity driver's reads of a long transcript: on a generated
// 200 MB agy transcript, the last user step (what an interrupt ends the
// commands after) and the recovered-reply check (streamed line by line),
// each as a ratio to reading the file's last line (agyTranscriptTail) in
// the same run. The reply looked for is not there, so the check reads the
// whole file: its worst case.
//
//   bench_agy_transcript_end [megabytes]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/format.h"
#include "base/time.h"
#include "daemon/antigravitydriver/antigravity.h"

namespace {

using pellora::base::Sprintf;

double timed(int rounds, const std::function<void()>& fn) {
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  char tmpl[] = "/tmp/pellora-bench-agy-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/transcript_full.jsonl";
  {
    std::ofstream out(path);
    const std::string body(4000, 'w');
    std::size_t total = 0;
    for (int index = 0; total < megabytes * 1000 * 1000; ++index) {
      std::string line =
          index % 40 == 0
              ? Sprintf(R"({"step_index":%d,"type":"USER_INPUT","created_at":"2026-03-01T10:00:00Z","content":"<USER_REQUEST>turn %d</USER_REQUEST>"})",
                        index, index)
              : Sprintf(R"({"step_index":%d,"type":"PLANNER_RESPONSE","created_at":"2026-03-01T10:00:00Z","content":"%s"})",
                        index, body);
      total += line.size() + 1;
      out << line << "\n";
    }
  }
  namespace d = pellora::daemon;
  volatile std::size_t sink = 0;
  const double tail = timed(20, [&] { sink = sink + d::agyTranscriptTail(path).size(); });
  const double user = timed(20, [&] { sink = sink + d::lastAgyUserStep(path).value_or(0); });
  const double check = timed(3, [&] {
    sink = sink + d::agyTranscriptShows(path, "a reply that was never typed", pellora::base::Time{});
  });
  std::printf("agy transcript of %zu MB\n", megabytes);
  std::printf("  last line (agyTranscriptTail):   %10.3f ms\n", tail * 1e3);
  std::printf("  last user step:                  %10.3f ms  (%.1fx the last line)\n", user * 1e3, user / tail);
  std::printf("  recovered-reply check (streamed): %9.3f ms  (%.1fx the last line)\n", check * 1e3, check / tail);
  std::filesystem::remove_all(dir);
  return sink == 42 ? 1 : 0;
}
