// What the voice-call report costs: GET /voice/openai/report?format=json
// rebuilds every conversation from voice-openai.jsonl on each request. Over
// a log of 100,000 records of 300 calls, the report (reading, decoding and
// summing, then the JSON answer) as a ratio to reading and decoding the same
// file line by line, in CPU time of this thread, best of several runs.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "daemon/call/realtime.h"
#include "json/parse.h"
#include "json/record.h"

namespace {

double threadNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double best(const std::function<void()>& fn) {
  double least = 1e300;
  for (int run = 0; run < 7; ++run) {
    const double start = threadNanos();
    fn();
    least = std::min(least, threadNanos() - start);
  }
  return least;
}

// 100,000 records of 300 calls, as the routes write them: a mint, then
// turns, usage, tool runs, transcripts and an end for each call, mixed.
std::string writeLog(const std::string& path) {
  std::ofstream out(path);
  const int calls = 300, records = 100000;
  for (int i = 0; i < records; ++i) {
    int call = i % calls;
    std::string id = "oai-" + std::to_string(100000000000 + call);
    std::string ts = "2026-12-18T06:" + std::to_string(10 + i % 50) + ":00.123456789Z";
    if (i < calls) {
      out << R"({"conversation_id":")" << id << R"(","eagerness":"high","kind":"minted","mint_ms":312,)"
          << R"("model":"gpt-realtime-2.1","reasoning":"low","ts":")" << ts << R"(","voice":"marin"})" << '\n';
      continue;
    }
    switch (i % 5) {
      case 0:
        out << R"({"conversation_id":")" << id << R"(","eos_to_first_audio_ms":)" << (400 + i % 300)
            << R"(,"kind":"turn","speech_stop_lag_ms":80,"ts":")" << ts << "\"}\n";
        break;
      case 1:
        out << R"({"conversation_id":")" << id << R"(","cost_usd":0.0123,"kind":"usage","model":"gpt-realtime-2.1",)"
            << R"("ts":")" << ts << R"(","usage":{"input_token_details":{"audio_tokens":900,"text_tokens":1200},)"
            << R"("output_token_details":{"audio_tokens":300,"text_tokens":40}}})" << '\n';
        break;
      case 2:
        out << R"({"arguments":"{\"session\":\"quorvane\"}","bytes":812,"conversation_id":")" << id
            << R"(","kind":"tool_run","ms":14,"name":"session_detail","ts":")" << ts << "\"}\n";
        break;
      case 3:
        out << R"({"conversation_id":")" << id << R"(","kind":"transcript","role":"tavi","text":"what is quorvane )"
            << R"(doing right now, and did the migration tests pass","ts":")" << ts << "\"}\n";
        break;
      default:
        out << R"({"conversation_id":")" << id << R"(","kind":"end","reason":"hung up","seconds":)" << (60 + call)
            << R"(,"ts":")" << ts << "\"}\n";
    }
  }
  return path;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pellora-bench-report-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = writeLog(dir + "/voice-openai.jsonl");
  std::size_t sink = 0;
  const double report = best([&] {
    auto reports = pellora::daemon::openaiReportsFrom({path + ".1", path});
    if (!reports || !*reports) std::exit(1);
    auto text = pellora::json::Encode(**reports);
    sink += text ? text->size() : 0;
  });
  const double baseline = best([&] {
    auto text = pellora::base::ReadFile(path);
    if (!text) std::exit(1);
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      auto value = pellora::json::Parse(rest.substr(0, end));
      sink += value ? value->size() : 0;
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  });
  std::filesystem::remove_all(dir);
  std::printf("voice report over 100000 records of 300 calls: %.1f ms; reading and decoding line by line: %.1f ms; "
              "ratio %.2f (%zu)\n",
              report / 1e6, baseline / 1e6, report / baseline, sink % 10);
  return 0;
}
