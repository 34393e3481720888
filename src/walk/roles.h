// Small text operations the walkthrough builder shares: the role of a path,
// Markdown made plain, clipping to a byte budget, a short spoken date, a
// counted noun and the JSON object of a model's reply. Pure functions
// (`day` also reads the clock): thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace pellora::walk {

// "generated", "test", "docs", "config", "source" or "other".
std::string roleOf(std::string_view path);
// The text without Markdown markup, white space collapsed.
std::string cleanMarkdown(std::string_view text);
// The trimmed text; when over `limit` bytes, cut at a character boundary,
// trimmed again and ended with "…" (so up to three bytes over `limit`).
std::string clip(std::string_view text, std::size_t limit);
// "Jan 2" in this year, "Jan 2 2006" in another, in local time; the zero
// time is "on an unknown date".
std::string day(const base::Time& t);
// The count and the noun, in the plural unless the count is 1.
std::string plural(long long n, std::string_view noun);
// The part of a model reply that holds its JSON object.
std::string jsonObject(std::string_view reply);

}  // namespace pellora::walk
