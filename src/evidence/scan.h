// Scanning helpers of the evidence package's readers: every match of a
// pattern over a text, a decimal number, and the tool calls of a turn's
// assistant records. Each only reads what it is given.
#pragma once

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "convo/entry.h"
#include "walk/tables.h"

namespace pellora::evidence {

// Calls `fn` with the whole match (index 0) and groups 1 to N of every
// non-overlapping match of `pattern` in `text`, left to right (as
// `walk::allSubmatches` finds them); a group that took no part is empty.
template <std::size_t N, class Fn>
void eachMatch(std::string_view text, const RE2& pattern, Fn&& fn) {
  for (const auto& m : walk::allSubmatches(pattern, text)) {
    std::array<std::string_view, N + 1> g;
    for (std::size_t i = 0; i <= N && i < m.size(); ++i) g[i] = std::string_view(m[i].data(), m[i].size());
    fn(g);
  }
}

// A run of decimal digits as a number; 0 when it is not one or too large.
inline std::int64_t decimal(std::string_view digits) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

// Calls `fn` with each tool call of the assistant records, in order.
template <class Fn>
void eachCall(const std::vector<convo::Entry>& entries, Fn&& fn) {
  for (const convo::Entry& e : entries) {
    if (e.Type != "assistant") continue;
    for (const convo::ToolUse& u : e.ToolUses) fn(u);
  }
}

}  // namespace pellora::evidence
