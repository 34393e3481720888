#include "voice/report.h"

namespace pellora::voice {

base::Duration roundToMillisecond(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  const base::Duration rest = d - ms;
  if (rest >= std::chrono::microseconds(500)) return ms + std::chrono::milliseconds(1);
  if (rest <= -std::chrono::microseconds(500)) return ms - std::chrono::milliseconds(1);
  return ms;
}

std::string cutWithEllipsis(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "…";
}

}  // namespace pellora::voice
