// The plugin runner: runs one checked plugin once in the sandbox, hands it
// its parameters, answers its data calls over the line protocol, binds what
// it emits into its template and validates the scene. A Runner holds only
// settings, so runs may proceed at once from several threads; each run owns
// its scratch directory, its process group, its pipes and its watcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "json/fwd.h"
#include "plugin/api.h"
#include "plugin/manifest.h"

namespace pellora::plugin {

inline constexpr int kMaxCalls = 40;
inline constexpr std::size_t kMaxLine = std::size_t{4} << 20;
inline constexpr std::size_t kStderrLimit = 16384;

// The outcome of one run.
struct Result {
  json::Value scene = nullptr;                  // the bound, valid scene; null unless the run succeeded
  std::map<std::string, std::int64_t> timings_ms;  // by stage
  std::optional<std::vector<std::string>> calls;   // the data calls asked for; none: null
  std::vector<std::string> sandbox;             // what confined the run
  std::vector<std::string> logs;
  std::string stderr_text;                      // "stderr", at most kStderrLimit bytes
  json::Value params = json::Value::object();
  json::Value data = nullptr;                   // the emitted object (not serialised)
};

void to_json(json::Value& j, const Result& v);

// What a run returns: the result once the sandbox started (also when the
// run failed after that), and whether it succeeded.
struct RunOutcome {
  std::optional<Result> result;
  base::Status status;
};

struct Runner {
  DataAPI* API = nullptr;  // the data calls; none: every call fails
  std::string Self;        // the executable that has the __plugin-sandbox subcommand
  std::string Scratch;     // where runs get their scratch directories; empty: the temporary directory
  std::function<void(const std::string&)> Logf;
  // Directories hidden from plugins besides the home directory, /tmp and
  // /run/user/<uid>: the daemon's state directory with its socket.
  std::vector<std::string> Hide;

  RunOutcome Run(const base::Context& ctx, const Plugin& plugin, const json::Value& params) const;
};

// One line from a plugin, classified.
struct Message {
  enum class Kind { kData, kLog, kCall } kind = Kind::kLog;
  json::Value data = nullptr;  // kData: the emitted object
  std::string log;             // kLog
  std::string call;            // kCall: the call's name
  json::Value args = nullptr;  // kCall: the arguments when an object, else null
};

// Classifies a line the plugin printed; the error is the run's failure.
base::Result<Message> classifyLine(std::string_view line);

// Reads lines of at most kMaxLine bytes from a source with one buffer that
// starts at 64 KiB and grows. Used by one thread.
class LineReader {
 public:
  // `read` fills up to n bytes and returns how many (0 at the end, < 0 on
  // an error, which also ends the reading).
  explicit LineReader(std::function<long(char*, std::size_t)> read, std::size_t max = kMaxLine);
  // The next line without its line break; none at the end of the input, on
  // an error, or when a line is longer than the limit.
  std::optional<std::string_view> Next();

 private:
  std::function<long(char*, std::size_t)> read_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;  // where the unread text begins
  std::size_t end_ = 0;    // where it ends
  bool eof_ = false;
};

// A line or standard error as quoted in an error: past 300 bytes, its first
// 297 bytes and "...".
std::string truncated(std::string_view s);

}  // namespace pellora::plugin
