// Parse time per byte of objects of 1,000, 10,000 and 100,000 members, as a
// ratio to an array of the same text (the object with its colons written as
// commas), in CPU time: parsing is linear when the ratio stays flat as objects grow.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "json/parse.h"

namespace {

std::string Members(int n, bool object) {
  std::string text(1, object ? '{' : '[');
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    char member[40];
    std::snprintf(member, sizeof member, "\"k%07d\"%c%d", i, object ? ':' : ',', i);
    text += member;
  }
  text += object ? '}' : ']';
  return text;
}

// The CPU time of the calling thread, which a busy machine disturbs less
// than the wall clock.
std::chrono::duration<double, std::nano> ThreadTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Nanoseconds of CPU per byte, the best of a few runs.
double NanosPerByte(const std::string& text) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    auto start = ThreadTime();
    auto v = pellora::json::Parse(text);
    auto took = ThreadTime() - start;
    if (!v) {
      std::fprintf(stderr, "parse failed: %s\n", v.error().Message().c_str());
      std::exit(1);
    }
    best = std::min(best, took.count() / static_cast<double>(text.size()));
    if (took > std::chrono::seconds(2)) break;  // a slow parse needs no more runs
  }
  return best;
}

}  // namespace

int main() {
  std::printf("%10s %10s %14s %14s %8s\n", "members", "bytes", "object ns/B", "array ns/B", "ratio");
  for (int n : {1000, 10000, 100000}) {
    std::string object = Members(n, true), array = Members(n, false);
    double o = NanosPerByte(object), a = NanosPerByte(array);
    std::printf("%10d %10zu %14.2f %14.2f %8.2f\n", n, object.size(), o, a, o / a);
  }
}
