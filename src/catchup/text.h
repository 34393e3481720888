// Small text functions of the catch-up: ages said as a person says them,
// counts with their noun, texts folded onto one line and clipped in
// characters, short IDs, the lines of a command's output and text cleaned of
// Markdown emphasis. Pure functions: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace pellora::catchup {

// "within the hour", "3 hours ago", "yesterday", "5 days ago", "2 weeks
// ago", "13 months ago" (no years: months of 30 days keep counting).
std::string Ago(base::Duration age);
// "1 commit", "3 boxes", "0 days".
std::string plural(long long n, std::string_view word);
// The words of `s` joined by single blanks (Unicode white space splits).
std::string oneLine(std::string_view s);
// `s` cut to at most `n` characters (code points; a bad byte is one, shown
// as U+FFFD when cut), ending in "…" when cut. `n` is at least 1.
std::string clip(std::string_view s, std::size_t n);
// `a` unless it is blank, else `b`; untrimmed.
std::string orStr(std::string_view a, std::string_view b);
// The first 8 bytes of an ID.
std::string shortID(std::string_view id);
// The non-empty lines of a command's output, carriage returns at their ends
// removed.
std::vector<std::string> lines(std::string_view output);
// `text` without runs of *, _ and `, trimmed.
std::string cleanMarkdown(std::string_view text);

}  // namespace pellora::catchup
