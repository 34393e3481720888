// The Antigravity screen model on every 150 ms poll while a command is
// typed or read: a made 200x50 styled agy screen, dense with SGR runs (a
// colour change every few characters, grey placeholder text, 256-colour and
// true-colour runs), parsed with parseAgyScreen and asked one typing
// round's questions (box, prompt input, popup, view, working), which share
// the box and the rows under it, read once per screen; as a ratio to
// splitting the same dump into rows in the same run.
//
//   bench_agy_screen [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "daemon/antigravitydriver/screenmodel.h"
#include "daemon/core/tables.h"

namespace {

constexpr int kWidth = 200;
constexpr int kRows = 50;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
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

// One history row of kWidth visible characters, its words in ever
// changing colours.
std::string styledRow(int n) {
  static const char* sgr[] = {"\x1b[1;34m", "\x1b[38;5;244m", "\x1b[90m", "\x1b[0m", "\x1b[38;2;200;120;40m",
                              "\x1b[2m",    "\x1b[22m",       "\x1b[39m", "\x1b[48;5;236m", "\x1b[m"};
  std::string row;
  int visible = 0;
  for (int k = 0; visible < kWidth; ++k) {
    row += sgr[(n + k) % 10];
    const std::string word = "w" + std::to_string((n * 31 + k) % 1000) + " ";
    row += word;
    visible += static_cast<int>(word.size());
  }
  return row + "\x1b[0m";
}

std::string dump() {
  std::string line;
  for (int i = 0; i < kWidth; ++i) line += "\u2500";
  std::string out;
  for (int i = 0; i < kRows - 10; ++i) out += styledRow(i) + "\n";
  out += "\x1b[36m\u280b\x1b[0m Working on the build\u2026 \x1b[90m(esc to cancel)\x1b[0m\n\n";
  out += "\x1b[90m" + line + "\x1b[0m\n";
  out += "\x1b[1m>\x1b[0m /mo\x1b[90mdel gemini-3\x1b[0m\n";
  out += "\x1b[90m" + line + "\x1b[0m\n";
  out += "\x1b[7m> /model (m, /mdl)\x1b[0m   \x1b[2mChoose a model\x1b[22m\n";
  out += "  /mcp   \x1b[2mManage MCP servers\x1b[22m\n";
  out += "  /memory   \x1b[2mEdit memory\x1b[22m\n";
  out += "\x1b[2menter Select \u00b7 tab Complete \u00b7 esc Close\x1b[22m\n";
  out += "\x1b[90m? for shortcuts\x1b[0m";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace pd = pellora::daemon;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  (void)pd::initTables();
  const std::string styled = dump();
  std::size_t sink = 0;
  const double split = best(rounds, [&] { sink += pellora::base::Split(styled, "\n").size(); });
  const double parse = best(rounds, [&] { sink += pd::parseAgyScreen(styled).lines.size(); });
  const double round = best(rounds, [&] {
    const auto s = pd::parseAgyScreen(styled);
    const auto popup = s.popup();
    sink += s.box().ok + s.promptInput().first.size() + popup.name.size() + popup.aliases.size() +
            s.view().second + s.working();
  });
  const auto s = pd::parseAgyScreen(styled);
  std::printf("styled agy screen of %zu bytes, %zu rows (box %d, popup %s, working %d)\n", styled.size(),
              s.lines.size(), s.box().ok, s.popup().name.c_str(), s.working());
  std::printf("split into rows %.1f us; parseAgyScreen %.1f us, ratio %.1f; parse and one typing round's queries "
              "%.1f us, ratio %.1f (best of 3, %zu)\n",
              split * 1e6, parse * 1e6, parse / split, round * 1e6, round / split, sink % 10);
  return 0;
}
