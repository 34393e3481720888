// Runs the fuzz targets without an outside fuzzer: each target's seeds (its
// package's fixtures and recordings, and every input that once failed, kept
// in the package's testdata/fuzz/<target>/) are mutated with a fixed seed,
// so a run replays exactly; an input that crashes, trips a sanitizer, throws
// or hangs is written out and named. The cost check times each target on
// inputs of growing size built from one seed and fails when the time grows
// faster than about n log n.
//
//   pellora_fuzz_test --list
//   pellora_fuzz_test --target json_parse --runs 1000000 [--seed 7] [--out DIR]
//   pellora_fuzz_test --target json_parse --cost
//   pellora_fuzz_test --target json_parse --replay FILE...
//   pellora_fuzz_test --target json_parse --afl          (one input on stdin, or
//                                                   AFL++'s persistent loop)
//   pellora_fuzz_test --target json_parse --dump-seeds DIR
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fuzz_testing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// A reader that asks for unbounded memory is a failure, as a crash is.
extern "C" const char* __asan_default_options() {
  return "hard_rss_limit_mb=3072:malloc_limit_mb=2048:allocator_may_return_null=0";
}
// The undefined-behaviour checks have a runtime of their own: an abort lets
// the driver name the input that tripped one.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
#endif

namespace fs = std::filesystem;

namespace pellora::fuzzing {

std::vector<std::string>& TempDirs() {
  static auto* dirs = new std::vector<std::string>;
  return *dirs;
}

int Register(Target target) {
  Targets().push_back(std::move(target));
  return 0;
}

std::vector<Target>& Targets() {
  static auto* targets = new std::vector<Target>;
  return *targets;
}

std::string TempDir(std::string_view name) {
  static const bool cleanup = (std::atexit([] {
                                 std::error_code ec;
                                 for (const auto& d : TempDirs()) fs::remove_all(d, ec);
                               }),
                               true);
  (void)cleanup;
  std::error_code ec;
  std::string base = fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/pellora-fuzz-" + std::string(name) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  TempDirs().push_back(pattern);
  return pattern;
}

namespace grow {

std::string Repeat(std::string_view seed, std::size_t size) {
  std::string out;
  if (seed.empty()) seed = " ";
  out.reserve(size + seed.size());
  while (out.size() < size) out += seed;
  return out;
}

std::string Lines(std::string_view seed, std::size_t size) {
  std::string line(seed);
  if (line.empty() || line.back() != '\n') line += '\n';
  return Repeat(line, size);
}

std::string LongString(std::string_view seed, std::size_t size) {
  auto close = seed.rfind('"');
  auto open = close == 0 || close == std::string_view::npos ? std::string_view::npos : seed.rfind('"', close - 1);
  while (open != std::string_view::npos && open > 0 && seed[open - 1] == '\\') open = seed.rfind('"', open - 2);
  if (open == std::string_view::npos) return Repeat("a", size);
  std::string out(seed.substr(0, open + 1));
  std::size_t fill = size > seed.size() ? size - seed.size() : 1;
  // Letters with an escape and a multi-byte character now and then.
  static constexpr std::string_view kUnit = "abcdefghij klmnopqr\\n st\xc3\xa9uvwxyz";
  while (fill > 0) {
    auto piece = kUnit.substr(0, std::min(fill, kUnit.size()));
    if (piece.back() == '\\') piece.remove_suffix(1);
    if (piece.empty()) break;
    out += piece;
    fill -= std::min(fill, piece.size());
  }
  out += seed.substr(close);
  return out;
}

std::string JsonArray(std::string_view seed, std::size_t size) {
  std::string out = "[";
  out.reserve(size + seed.size() + 2);
  if (seed.empty()) seed = "0";
  while (out.size() < size) {
    if (out.size() > 1) out += ',';
    out += seed;
  }
  out += ']';
  return out;
}

std::string JsonObject(std::string_view seed, std::size_t size) {
  std::string out = "{";
  out.reserve(size + seed.size() + 16);
  if (seed.empty()) seed = "0";
  for (std::size_t k = 0; out.size() < size; ++k) {
    if (k > 0) out += ',';
    out += "\"m" + std::to_string(k) + "\":";
    out += seed;
  }
  out += '}';
  return out;
}

}  // namespace grow

}  // namespace pellora::fuzzing

namespace {

using pellora::fuzzing::Target;

// What the crash, sanitizer and hang reports name: the target and input now
// running.
const Target* g_target = nullptr;
const std::string* g_input = nullptr;
std::string g_input_name;
std::string g_out_dir = "fuzz-failures";
std::string g_program = "pellora_fuzz_test";
std::atomic<std::uint64_t> g_started{0};
std::atomic<std::uint64_t> g_finished{0};
// Off while the cost check runs: it bounds its inputs' processor time itself.
std::atomic<bool> g_watch{true};

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Writes the failing input out and says where; callable from a signal or
// sanitizer death callback (it only uses write(2)-level file calls).
void writeFailing(const char* why) {
  if (!g_target || !g_input) return;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s-%s-%016llx", g_out_dir.c_str(), g_target->name.c_str(), why,
                static_cast<unsigned long long>(fnv1a(*g_input)));
  std::error_code ec;
  fs::create_directories(g_out_dir, ec);
  if (std::FILE* f = std::fopen(path, "wb")) {
    std::fwrite(g_input->data(), 1, g_input->size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "\nfuzz %s: FAILED (%s) on input %s (%zu bytes), written to %s\n"
               "replay: %s --target %s --replay %s\n",
               g_target->name.c_str(), why, g_input_name.c_str(), g_input->size(), path, g_program.c_str(),
               g_target->name.c_str(), path);
  std::fflush(stderr);
}

[[maybe_unused]] void onDeath() { writeFailing("crash"); }

void onSignal(int sig) {
  writeFailing(sig == SIGALRM ? "hang" : "crash");
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void onTerminate() {
  writeFailing("terminate");
  std::abort();
}

// Fails an input that runs longer than `limit`: the reader hangs.
void watchHangs(std::chrono::seconds limit) {
  std::thread([limit] {
    std::uint64_t last = ~0ull;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::uint64_t started = g_started.load();
      if (started != last || g_finished.load() == started || !g_watch.load()) {
        last = started;
        since = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - since > limit) {
        writeFailing("hang");
        std::error_code ec;
        for (const auto& d : pellora::fuzzing::TempDirs()) fs::remove_all(d, ec);
        std::_Exit(1);
      }
    }
  }).detach();
}

// Runs one input; false when the reader threw.
bool runOne(const Target& t, const std::string& input, const std::string& name) {
  g_input = &input;
  g_input_name = name;
  g_started.fetch_add(1);
  bool ok = true;
  try {
    t.one(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz %s: the reader threw: %s\n", t.name.c_str(), e.what());
    writeFailing("throw");
    ok = false;
  } catch (...) {
    writeFailing("throw");
    ok = false;
  }
  g_finished.store(g_started.load());
  g_input = nullptr;
  return ok;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> filesUnder(const fs::path& p) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) {
    out.push_back(p);
  } else if (fs::is_directory(p, ec)) {
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path());
    std::sort(out.begin(), out.end());
  }
  return out;
}

struct Options {
  fs::path root = PELLORA_SOURCE_ROOT;
  std::uint64_t runs = 0;
  double max_time = 0;
  std::uint64_t seed = 1;
  bool cost = false;
  bool afl = false;
  std::string dump_seeds;
  std::vector<std::string> replay;
};

fs::path regressionDir(const Options& o, const Target& t) { return o.root / t.package / "testdata/fuzz" / t.name; }

std::vector<std::string> loadSeeds(const Options& o, const Target& t) {
  std::vector<std::string> seeds = t.samples;
  for (const auto& s : t.seeds) {
    auto files = filesUnder(o.root / s);
    if (files.empty()) {
      std::fprintf(stderr, "fuzz %s: no seed at %s\n", t.name.c_str(), (o.root / s).c_str());
      std::exit(2);
    }
    for (const auto& f : files) {
      std::string text = readFile(f);
      if (!t.lines) {
        seeds.push_back(std::move(text));
        continue;
      }
      // One line, and each run of three lines, to a seed.
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
      for (std::size_t i = 0; i < lines.size(); ++i) {
        seeds.push_back(lines[i]);
        if (i + 2 < lines.size() && i % 3 == 0) seeds.push_back(lines[i] + lines[i + 1] + lines[i + 2]);
      }
    }
  }
  for (const auto& name : t.seed_targets) {
    const auto& all = pellora::fuzzing::Targets();
    auto other = std::find_if(all.begin(), all.end(), [&](const Target& x) { return x.name == name; });
    if (other == all.end()) {
      std::fprintf(stderr, "fuzz %s: no target %s to take seeds from\n", t.name.c_str(), name.c_str());
      std::exit(2);
    }
    std::vector<std::string> taken = other->samples;
    for (const auto& f : filesUnder(regressionDir(o, *other))) taken.push_back(readFile(f));
    for (const auto& seed : taken) {
      if (t.seed_prefixes.empty()) seeds.push_back(seed);
      for (const auto& prefix : t.seed_prefixes) seeds.push_back(prefix + seed);
    }
  }
  return seeds;
}

// The mutations: bit flips, bytes that matter to parsers, cuts, repeats,
// splices between seeds, the reader's words, long strings, invalid UTF-8,
// numbers at the limits, nesting.
class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::string>& seeds, std::vector<std::string> words)
      : rng_(seed), seeds_(seeds), words_(std::move(words)) {
    for (const char* w : {"{", "}", "[", "]", "\"", ",", ":", "null", "true", "false", "\"\"", "{}", "[]", "\\",
                          "\n", "\r\n", " ", "\t", "\x1b[", "\x1b[0m", "\x1b[2J", "\x1b]0;t\x07", "\x1b[38;5;",
                          "\\u0000", "\\ud800", "\\udfff", "\\ud83d\\ude00", "\\\"", "\0"})
      words_.emplace_back(w);
  }

  std::string next() {
    std::string s;
    if (!pool_.empty() && below(5) == 0) {
      s = pool_[below(pool_.size())];
    } else {
      s = seeds_.empty() ? std::string() : seeds_[below(seeds_.size())];
    }
    int n = 1 + static_cast<int>(below(4));
    big_ = false;
    for (int i = 0; i < n; ++i) mutate(s);
    // Most inputs stay small, so that a run tries many; those made large on
    // purpose (deep nesting, a long string) and one in 256 others may be
    // large.
    std::size_t cap = big_ || below(256) == 0 ? kMaxLen : kMaxSmall;
    if (s.size() > cap) s.resize(cap);
    if (s.size() <= kMaxPooled) {
      if (pool_.size() < kPool) {
        pool_.push_back(s);
      } else {
        pool_[below(kPool)] = s;
      }
    }
    return s;
  }

 private:
  static constexpr std::size_t kMaxLen = 1 << 20;
  static constexpr std::size_t kMaxSmall = 8 << 10;
  static constexpr std::size_t kMaxPooled = 4 << 10;
  static constexpr std::size_t kPool = 256;

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  std::size_t pos(const std::string& s) { return below(s.size() + 1); }
  const std::string& word() { return words_[below(words_.size())]; }

  void mutate(std::string& s) {
    switch (below(14)) {
      case 0:  // bit flip
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1: {  // a byte that matters
        static constexpr char kBytes[] = {0, '\xff', '\x7f', '\x80', '"', '\\', '{', '}', '[', ']',
                                          ',', ':', '\n', '\r', ' ', '\x1b', '0', '-', 'e', '.'};
        if (!s.empty()) s[below(s.size())] = kBytes[below(sizeof kBytes)];
        break;
      }
      case 2: {  // cut a range
        if (s.empty()) break;
        auto a = below(s.size());
        s.erase(a, 1 + below(std::min<std::uint64_t>(s.size() - a, below(4) == 0 ? s.size() : 16)));
        break;
      }
      case 3: {  // repeat a range
        if (s.empty()) break;
        auto a = below(s.size());
        auto len = 1 + below(std::min<std::uint64_t>(s.size() - a, 64));
        std::string piece = s.substr(a, len);
        auto times = 1 + below(below(16) == 0 ? 512 : 8);
        std::string rep;
        for (std::uint64_t i = 0; i < times && rep.size() < kMaxLen / 2; ++i) rep += piece;
        s.insert(a, rep);
        break;
      }
      case 4: {  // splice with another seed
        if (seeds_.empty()) break;
        const std::string& o = seeds_[below(seeds_.size())];
        if (below(2) == 0) {
          s = s.substr(0, pos(s)) + o.substr(below(o.size() + 1));
        } else {
          auto a = below(o.size() + 1);
          s.insert(pos(s), o.substr(a, below(o.size() - a + 1)));
        }
        break;
      }
      case 5:  // a word
        s.insert(pos(s), word());
        break;
      case 6: {  // a long string
        big_ = big_ || below(16) == 0;
        std::size_t len = big_ ? 1 + below(256 << 10) : 1 + below(1024);
        char c = "aZ \"\\\x01\xc3"[below(7)];
        if (below(2) == 0) {
          s.insert(pos(s), std::string(len, c));
        } else {
          s.insert(pos(s), "\"" + std::string(len, 'x') + "\"");
        }
        break;
      }
      case 7: {  // invalid UTF-8
        static constexpr std::string_view kBad[] = {"\xc0",         "\xc0\xaf",     "\xe0\x80\xaf", "\xed\xa0\x80",
                                                    "\xf4\x90\x80\x80", "\xff",     "\xfe",         "\x80",
                                                    "\xe2\x82",     "\xf0\x9f\x98", "\xbf\xbf"};
        s.insert(pos(s), kBad[below(std::size(kBad))]);
        break;
      }
      case 8: {  // a number at the limits
        static constexpr std::string_view kNums[] = {
            "9223372036854775807", "-9223372036854775808", "9223372036854775808", "18446744073709551616",
            "4294967296",          "-1",                   "0",                   "-0",
            "1e309",               "-1e309",               "1e-400",              "2147483648",
            "1.7976931348623157e308", "99999999999999999999999999999999", "0.0000000000000000000001", "1E+2"};
        auto num = kNums[below(std::size(kNums))];
        auto d = s.find_first_of("0123456789", pos(s));
        if (d != std::string::npos) {
          auto e = s.find_first_not_of("0123456789.eE+-", d);
          s.replace(d, (e == std::string::npos ? s.size() : e) - d, num);
        } else {
          s.insert(pos(s), num);
        }
        break;
      }
      case 9: {  // nesting
        bool deep = below(4) == 0;
        big_ = big_ || deep;
        auto depth = 1 + below(deep ? 20000 : 16);
        auto a = pos(s);
        auto b = a + below(s.size() - a + 1);
        bool object = below(2) == 0;
        std::string open, close;
        for (std::uint64_t i = 0; i < depth; ++i) {
          open += object ? "{\"a\":" : "[";
          close += object ? "}" : "]";
        }
        s.insert(b, close);
        s.insert(a, open);
        break;
      }
      case 10:  // truncate
        s.resize(pos(s));
        break;
      case 11: {  // swap two lines
        auto a = s.find('\n', pos(s));
        auto b = a == std::string::npos ? a : s.find('\n', a + 1);
        if (b != std::string::npos) {
          std::string first = s.substr(0, a + 1), second = s.substr(a + 1, b - a), rest = s.substr(b + 1);
          s = second + first + rest;
        }
        break;
      }
      case 12: {  // a random run of bytes
        std::string junk(1 + below(32), '\0');
        for (auto& c : junk) c = static_cast<char>(rng_());
        s.insert(pos(s), junk);
        break;
      }
      default: {  // overwrite with a word
        const std::string& w = word();
        auto a = pos(s);
        s.replace(a, std::min(w.size(), s.size() - a), w);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& seeds_;
  std::vector<std::string> words_;
  std::vector<std::string> pool_;
  bool big_ = false;  // the input now being made may be large
};

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The least processor time (of all the threads: servers answer on their
// own) of runs of `input`: the minimum, taken over
// enough runs, is what a loaded machine leaves nearly untouched.
double timeInput(const Target& t, const std::string& input) {
  double best = 1e30, spent = 0;
  for (int i = 0; i < 200 && (i < 3 || spent < 0.05); ++i) {
    double t0 = cpuNow();
    runOne(t, input, "(cost input)");
    double dt = cpuNow() - t0;
    best = std::min(best, dt);
    spent += dt;
    if (dt > 2.0 && i >= 1) break;
  }
  return best;
}

// Times the target on inputs of 1 KiB to 4 MiB from one seed; false when the
// time grows more than eight times as fast as n log n.
bool checkCost(const Options& o, const Target& t, const std::vector<std::string>& seeds) {
  std::string seed = t.grow_seed.empty() ? (seeds.empty() ? std::string("{}") : seeds.front())
                                         : (o.root / t.grow_seed).string();
  if (!t.grow_seed.empty()) seed = readFile(seed);
  if (!t.grow_text.empty()) seed = t.grow_text;
  bool ok = true;
  int g = 0;
  g_watch.store(false);
  for (auto grower : t.growers) {
    std::vector<double> sizes, times;
    std::string line;
    for (std::size_t n = 1 << 10; n <= (4u << 20); n *= 4) {
      std::string input = grower(seed, n);
      double dt = timeInput(t, input);
      sizes.push_back(static_cast<double>(input.size()));
      times.push_back(dt);
      char buf[64];
      std::snprintf(buf, sizeof buf, " %zuK:%.3fms", input.size() >> 10, dt * 1e3);
      line += buf;
      if (dt > 20.0) break;
    }
    // Slope of log time over log size, above 64 KiB where fixed costs fade.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int k = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] < (64 << 10)) continue;
      double x = std::log(sizes[i]), y = std::log(std::max(times[i], 1e-7));
      sx += x, sy += y, sxx += x * x, sxy += x * y, ++k;
    }
    double slope = k >= 2 ? (k * sxy - sx * sy) / (k * sxx - sx * sx) : 0;
    // Judged over the 16-fold step to the largest input and over the whole
    // 64-fold span above 64 KiB, each against eight times n log n: a step
    // of the memory hierarchy passes, a quadratic reader (256 and 4096
    // times) does not.
    std::string verdict = "ok";
    auto judge = [&](std::size_t i, std::size_t j) {
      if (j >= sizes.size() || times[j] < 0.005) return;
      double nlogn = sizes[j] * std::log(sizes[j]) / (sizes[i] * std::log(sizes[i]));
      double grew = times[j] / std::max(times[i], 1e-6);
      if (grew > 8 * nlogn) {
        ok = false;
        char buf[160];
        std::snprintf(buf, sizeof buf, "FAILED: %.0fK to %.0fK took %.1fx longer, n log n allows %.1fx",
                      sizes[i] / 1024, sizes[j] / 1024, grew, 8 * nlogn);
        verdict = buf;
      }
    };
    judge(4, 6);  // 256 KiB to 4 MiB
    judge(3, 6);  // 64 KiB to 4 MiB
    if (times.back() > 20.0) {
      ok = false;
      verdict = "FAILED: one input took over 20 s";
    }
    std::printf("fuzz %s: cost grower %d:%s slope %.2f %s\n", t.name.c_str(), g++, line.c_str(), slope,
                verdict.c_str());
    std::fflush(stdout);
  }
  g_watch.store(true);
  return ok;
}

// Runs the regression inputs, then `runs` mutated inputs (or as many as fit
// in `max_time` seconds); the number of failures.
int fuzz(const Options& o, const Target& t, std::vector<std::string>& seeds) {
  int failures = 0;
  auto regressions = filesUnder(regressionDir(o, t));
  for (const auto& f : regressions) {
    std::string input = readFile(f);
    if (!runOne(t, input, f.string())) ++failures;
    seeds.push_back(std::move(input));
  }
  Mutator m(o.seed ^ fnv1a(t.name), seeds, t.words);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  for (; done < o.runs; ++done) {
    if (o.max_time > 0 && done % 64 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > o.max_time)
      break;
    std::string input = m.next();
    if (!runOne(t, input, "mutant " + std::to_string(done) + " of seed " + std::to_string(o.seed))) ++failures;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz %s: %zu regression inputs, %llu executions, %d failures, %.1f s (seed %llu, %zu seeds)\n",
              t.name.c_str(), regressions.size(), static_cast<unsigned long long>(done), failures, secs,
              static_cast<unsigned long long>(o.seed), seeds.size());
  std::fflush(stdout);
  return failures;
}

int replay(const Options& o, const Target& t) {
  int failures = 0;
  for (const auto& p : o.replay) {
    for (const auto& f : filesUnder(p)) {
      std::string input = readFile(f);
      if (!runOne(t, input, f.string())) ++failures;
      std::printf("fuzz %s: replayed %s (%zu bytes)\n", t.name.c_str(), f.c_str(), input.size());
    }
  }
  return failures;
}

int afl(const Target& t) {
  std::string input;
#ifdef __AFL_HAVE_MANUAL_CONTROL
  __AFL_INIT();
  while (__AFL_LOOP(10000)) {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::cin.clear();
    runOne(t, input, "(stdin)");
  }
#else
  input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  runOne(t, input, "(stdin)");
#endif
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: pellora_fuzz_test --list | --target NAME [--runs N] [--max-time S] [--seed N]\n"
               "         [--out DIR] [--cost] [--replay FILE...] [--afl] [--dump-seeds DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  g_program = argv[0];
  Options o;
  std::vector<std::string> names;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (a == "--list") {
      list = true;
    } else if (a == "--target") {
      names.push_back(value());
    } else if (a == "--runs") {
      o.runs = std::stoull(value());
    } else if (a == "--max-time") {
      o.max_time = std::stod(value());
    } else if (a == "--seed") {
      o.seed = std::stoull(value());
    } else if (a == "--out") {
      g_out_dir = value();
    } else if (a == "--root") {
      o.root = value();
    } else if (a == "--cost") {
      o.cost = true;
    } else if (a == "--dump-seeds") {
      o.dump_seeds = value();
    } else if (a == "--afl") {
      o.afl = true;
    } else if (a == "--replay") {
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) o.replay.push_back(argv[++i]);
    } else {
      return usage();
    }
  }
  auto& targets = pellora::fuzzing::Targets();
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.name < b.name; });
  if (list) {
    for (const auto& t : targets) std::printf("%s\n", t.name.c_str());
    return 0;
  }
  if (names.empty()) return usage();

#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(onDeath);
#else
  // Unbounded memory fails as a crash does (the sanitizer build has its own
  // limit).
  rlimit as{4ull << 30, 4ull << 30};
  setrlimit(RLIMIT_AS, &as);
#endif
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reports faults itself, then calls onDeath.
  for (int sig : {SIGABRT}) std::signal(sig, onSignal);
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, onSignal);
#endif
  std::set_terminate(onTerminate);
  watchHangs(std::chrono::seconds(o.afl ? 3600 : 20));

  int failures = 0;
  for (const auto& name : names) {
    auto it = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.name == name; });
    if (it == targets.end()) {
      std::fprintf(stderr, "no fuzz target %s (see --list)\n", name.c_str());
      return 2;
    }
    g_target = &*it;
    if (o.afl) return afl(*it);
    if (!o.replay.empty()) {
      failures += replay(o, *it);
      continue;
    }
    auto seeds = loadSeeds(o, *it);
    if (!o.dump_seeds.empty()) {
      // The seeds and the failed inputs as files, for an outside fuzzer's
      // first corpus.
      fs::create_directories(o.dump_seeds);
      for (const auto& f : filesUnder(regressionDir(o, *it))) seeds.push_back(readFile(f));
      for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream(fs::path(o.dump_seeds) / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
      }
      continue;
    }
    failures += fuzz(o, *it, seeds);
    if (o.cost && !checkCost(o, *it, seeds)) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
