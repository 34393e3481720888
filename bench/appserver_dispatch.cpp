// Runs recorded Codex app-server frames (mostly item/agentMessage/delta,
// from test/testdata/codex/appserver/frames.jsonl, which the end-to-end
// test writes with PELLORA_RECORD_APPSERVER_FRAMES) through the client's
// decoding and dispatcher to a no-op observer, and prints the time as a
// ratio to parsing the same frames with the JSON library alone.
//
//   bench_appserver_dispatch [frames, default 20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codex/appserver/internal.h"
#include "json/parse.h"

namespace {

template <class F>
double bestOf3(F&& f) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellora;
  std::size_t want = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::vector<std::string> recorded;
  std::ifstream in(std::string(PELLORA_TESTDATA) + "/testdata/codex/appserver/frames.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) recorded.push_back(line);
  }
  if (recorded.empty()) {
    std::fprintf(stderr, "no recorded frames\n");
    return 1;
  }
  // Each repetition of the recording is made a thread of its own, so that
  // its agent text is new to the client, as it would be live.
  std::vector<std::string> frames;
  while (frames.size() < want) {
    std::string f = recorded[frames.size() % recorded.size()];
    const std::string round = "r" + std::to_string(frames.size() / recorded.size()) + "-";
    for (std::size_t at = f.find("\"threadId\":\""); at != std::string::npos; at = f.find("\"threadId\":\"", at + 1)) {
      f.insert(at + 12, round);
    }
    frames.push_back(std::move(f));
  }
  std::size_t deltas = 0;
  for (const auto& f : frames) deltas += f.find("item/agentMessage/delta") != std::string::npos;

  double parse = bestOf3([&] {
    std::size_t n = 0;
    for (const auto& f : frames) n += json::Parse(f).has_value();
    if (n != frames.size()) std::abort();
  });
  std::size_t events = 0;
  double dispatch = bestOf3([&] {
    events = 0;
    appserver::ClientOptions options;
    options.Observer_ = [&](const appserver::Event&) { ++events; };
    appserver::Client client(options);
    for (const auto& f : frames) {
      appserver::Client::Internal::dispatch(client, f);
      appserver::Client::Internal::deliverQueued(client);
    }
  });
  std::printf("%zu frames (%zu agent text deltas), %zu events delivered per run\n", frames.size(), deltas,
              events);
  std::printf("json parse alone: %.1f ms\n", parse * 1e3);
  std::printf("decode + dispatch + deliver: %.1f ms (%.2fx)\n", dispatch * 1e3, dispatch / parse);
  return 0;
}
