// The daemon's side of the Codex app-server: what it keeps of the event
// stream (the latest agent text of each thread's turn, the threads seen on
// the shared server) and the one-line shortener of its log lines, which the
// Antigravity driver uses too. Each class guards itself with one leaf lock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"
#include "json/fwd.h"

namespace pellora::daemon {

// The text as one line of at most n characters (code points): runs of
// white space become one blank, and a longer text ends in "…".
std::string clipLine(std::string_view text, std::size_t n);

// The reason of a failed turn from its raw `error` member.
std::string turnErrorText(const json::Value* error);

// The text of the latest agent message completed in each thread's turn.
class codexTurnTexts {
 public:
  // An empty text removes the thread's entry.
  void set(const std::string& thread_id, const std::string& text);
  // The entry ("" when none), removed.
  std::string take(const std::string& thread_id);

 private:
  std::mutex mu;
  std::map<std::string, std::string> text;
};

// The threads announced on the shared app-server since the daemon started.
class codexThreads {
 public:
  static constexpr std::size_t kThinAt = 2000;
  // Records the thread now, first thinning the older half at kThinAt.
  void note(const std::string& thread_id, base::Time now);
  bool has(const std::string& thread_id);
  std::size_t size();

 private:
  std::mutex mu;
  std::map<std::string, base::Time> seen;
};

}  // namespace pellora::daemon
