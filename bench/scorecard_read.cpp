// Opens a scorecard log of 400,000 mixed events (scorecard::Store::Open:
// the read, the age check and the open-briefing rebuild), then reads and
// summarises it as `pellora scorecard` does, and prints each cost as a ratio
// to decoding the same lines with the project's JSON reader alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "scorecard/scorecard.h"
#include "scorecard/summary.h"

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellora;
  const int n = argc > 1 ? std::atoi(argv[1]) : 400000;
  // mkdtemp writes the directory's final name over the X's, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/pellora-bench-scorecard-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/scorecard.jsonl";
  const base::Time now = base::Time::Now();
  // The order matters: the `i % 10` tests below pick events by their place in this list, so 6 is
  // "interaction" and 8 "slash_command".
  const char* kinds[] = {"briefing_made", "briefing_live", "briefing_heard", "interruption", "needs_you_raised",
                         "needs_you_resolved", "interaction", "tap_to_audio", "slash_command", "session_started"};
  {
    // The stream lives in its own block, so it is flushed and closed before the file's size is
    // taken and the readers open it.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < n; ++i) {
      scorecard::Event ev;
      // Time rises with `i`, as in a log that is appended to: 80 s apart, the default 400,000
      // events start 370 days back and end 80 s before `now`.
      ev.TS = now.Add(-std::chrono::seconds(static_cast<long>(n - i) * 80));  // about a year
      ev.Kind = kinds[i % 10];
      // Ten events in a row, one of each kind, share an id: events 0 to 9 all carry "u0", so a
      // briefing's made, live and heard events belong together.
      ev.ID = "u" + std::to_string(i / 10);
      // 97 shares no factor with the ten kinds, so each session gets events of every kind.
      ev.Session = "7f3c9a2e-1b4d-4c8e-9f0a-" + std::to_string(i % 97);
      if (i % 10 == 6) ev.Via = "voice";
      if (i % 10 == 3) ev.Attending = true, ev.Devices = 1;
      if (i % 10 == 1 || i % 10 == 5 || i % 10 == 7) ev.MS = 1000 + i % 5000;
      if (i % 10 == 8) ev.OK = true, ev.Detail = "/compact";
      out << *scorecard::encodeEvent(ev) << '\n';
    }
  }
  std::printf("%d events, %.1f MB\n", n, static_cast<double>(std::filesystem::file_size(path)) / 1e6);

  auto start = std::chrono::steady_clock::now();
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // Counts the lines that parsed; the printed figure shows whether the baseline decoded all `n`.
  std::size_t decoded = 0;
  while (std::getline(in, line)) decoded += json::Parse(line).has_value();
  const double bare = msSince(start);

  start = std::chrono::steady_clock::now();
  auto store = scorecard::Store::Open(path);
  const double open = msSince(start);
  if (!store) return std::fprintf(stderr, "open: %s\n", store.error().Message().c_str()), 1;

  start = std::chrono::steady_clock::now();
  auto events = scorecard::Read(path, base::Time());
  // At 80 s apart, a week holds about 7,560 of the events, though Read has loaded the log for both
  // this and the baseline.
  auto card = scorecard::Summarize(*events, now.Add(-std::chrono::hours(24 * 7)), now);
  auto base = scorecard::Baseline(*events, now);
  const double report = msSince(start);

  std::printf("JSON reader alone %.1f ms (%zu lines); Open %.1f ms, ratio %.2f; Read and Summarize %.1f ms, ratio %.2f"
              " (%lld events in the week, baseline %s)\n",
              bare, decoded, open, open / bare, report, report / bare, static_cast<long long>(card.Events),
              base.second ? "yes" : "no");
  std::filesystem::remove_all(dir);
  return 0;
}
