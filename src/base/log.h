// Logging in the manner of Go's log package with LstdFlags|Lmicroseconds:
// each line is stamped "2006/01/02 15:04:05.000000 " in local time and goes to
// standard error and to the log file at once. Components receive a LogFunc.
// Logger, LogFunc, DefaultLogger and Logf are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace pellora::base {

// The clock a Logger stamps lines with; the system clock unless a test fixes it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // Lines go to `console_fd` (standard error unless a test passes another
  // descriptor, which the Logger does not own) and, once OpenFile succeeds,
  // to that file as well.
  explicit Logger(int console_fd = 2, WallClock clock = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens `path` for appending, creating it with mode 0600, close-on-exec,
  // and makes it the second destination in place of any earlier file. On
  // failure the earlier file stays: "open /x/pellora.log: permission denied".
  Status OpenFile(const std::string& path);
  // Stops writing to the file and closes it.
  void CloseFile();

  // Writes one line to each destination with a single write: the time
  // stamp, `message` (cut by CapLine), and a newline when `message` does not
  // end with one. Write failures are ignored, as Go's log ignores them.
  void Print(std::string_view message);

  // Print(Sprintf(format, args...)): Go's verbs, as the messages are written.
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    Print(Sprintf(format, args...));
  }

 private:
  std::string Stamp() const;

  const int console_fd_;
  const WallClock clock_;
  std::mutex mu_;  // guards file_fd_ and orders whole lines
  int file_fd_ = -1;
};

// The most bytes of a message that one log line carries, so that a huge
// text passed to a log call (a 60 MB request body) does not go whole into
// the log.
inline constexpr std::size_t kMaxLineBytes = 64 << 10;

// `message`, or its first kMaxLineBytes (cut back to the start of a UTF-8
// character) and a marker of what was cut: "… [cut 59999936 bytes]".
std::string CapLine(std::string_view message);

// The process-wide logger: standard error only until OpenFile is called on
// it. Never destroyed, so threads may log until the process exits.
Logger& DefaultLogger();

// Logs to the default logger with Go's verbs.
template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  DefaultLogger().Printf(format, args...);
}

// The printf-style log function that components receive: call it as
// `log("zellij: saved the layout: %s", err)`. Cheap to copy.
class LogFunc {
 public:
  // Receives each formatted message, before any time stamp.
  using Sink = std::function<void(std::string_view message)>;

  // Logs to the default logger.
  LogFunc();
  // Logs to `logger`, which must outlive every copy of this.
  explicit LogFunc(Logger& logger);
  // Hands each message to `sink` (tests collect lines this way); an empty
  // sink discards them.
  explicit LogFunc(Sink sink);

  template <class... Args>
  void operator()(std::string_view format, const Args&... args) const {
    sink_(Sprintf(format, args...));
  }

 private:
  Sink sink_;
};

}  // namespace pellora::base
