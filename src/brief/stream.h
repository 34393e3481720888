// Reading the output of `claude -p` in stream mode: one JSON record a line,
// of which the text deltas and the final result are kept, and whatever is
// not a record is kept, shortened, for the error a failed run reports.
// A StreamReader belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "brief/claude.h"

namespace pellora::brief {

// The longest output line read; a longer one ends the records.
inline constexpr std::size_t kMaxStreamLine = std::size_t{8} << 20;

// The text's words joined by single spaces, cut to its last 300 code points
// with "..." in front: short enough for one log line.
std::string Tail(std::string_view text);

// Reads stream-mode output line by line and keeps the three texts of a run.
class StreamReader {
 public:
  explicit StreamReader(const TextCallback& on_text) : on_text_(on_text) {}

  // Feeds one chunk of output; lines past the size limit end the records.
  void Feed(std::string_view chunk);
  // The output ended: a last line without a line break counts.
  void Finish();

  const std::string& streamed() const { return streamed_; }
  const std::string& result() const { return result_; }
  const std::string& diagnostics() const { return diagnostics_; }
  bool reached_callback() const { return reached_; }

 private:
  void Line(std::string_view line);
  void Diagnose(std::string_view text);

  const TextCallback& on_text_;
  std::string pending_;
  bool stopped_ = false;
  std::string streamed_, result_, diagnostics_;
  bool reached_ = false;
};

}  // namespace pellora::brief
