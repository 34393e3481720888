// Small helpers for the texts the speech engines write into logs and health
// records. Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace pellora::voice {

// `d` rounded to a multiple of `m` (above zero), halves away from zero (Go's
// Round).
base::Duration roundDuration(base::Duration d, base::Duration m);
// `d` rounded to the millisecond, the same way.
base::Duration roundToMillisecond(base::Duration d);
// The first `n` bytes of `text` followed by "…" when it is longer.
std::string cutWithEllipsis(std::string_view text, std::size_t n);

}  // namespace pellora::voice
