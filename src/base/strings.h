// Go's strings package where the system relies on it: Unicode-aware trimming,
// splitting and case mapping with Go's exact results. Every function returns
// a new string, so results never dangle. Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::base {

// `s` without leading and trailing Unicode white space (see IsSpace).
std::string TrimSpace(std::string_view s);
// The runs of non-space runes of `s`; empty when `s` is all white space.
std::vector<std::string> Fields(std::string_view s);

// Rune-by-rune case mapping as Go's: ToUpper("straße") is "STRAßE". Invalid
// bytes come out as U+FFFD, as Go's strings.Map writes them.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Whether `s` and `t` are equal under Go's simple Unicode case folding:
// "Kelvin" matches "KELVIN" with the Kelvin sign, "ß" does not match "SS".
bool EqualFold(std::string_view s, std::string_view t);

// The parts of `s` between each `sep`. Split("", ",") is {""}; an empty
// `sep` splits after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// As Split, but with at most `n` parts, the last one holding the rest;
// n == 0 gives none and n < 0 gives all.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(std::span<const std::string> elems, std::string_view sep);

bool Contains(std::string_view s, std::string_view substr);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Byte offset of the first (last) `substr` in `s`, or -1 when absent.
std::ptrdiff_t Index(std::string_view s, std::string_view substr);
std::ptrdiff_t LastIndex(std::string_view s, std::string_view substr);

// `s` without the prefix (suffix) when it has it, else `s` unchanged.
std::string TrimPrefix(std::string_view s, std::string_view prefix);
std::string TrimSuffix(std::string_view s, std::string_view suffix);
// `s` without the leading and/or trailing runes that are in `cutset`, a set of
// runes (not a prefix). An invalid byte counts as U+FFFD on both sides.
std::string Trim(std::string_view s, std::string_view cutset);
std::string TrimLeft(std::string_view s, std::string_view cutset);
std::string TrimRight(std::string_view s, std::string_view cutset);
// `s` without the leading and trailing runes for which `pred` is true; an
// invalid byte is passed as U+FFFD.
std::string TrimFunc(std::string_view s, const std::function<bool(char32_t)>& pred);

struct CutResult {
  std::string before;
  std::string after;
  bool found = false;
};
// `s` split around the first `sep`; without one, before is `s` and found false.
CutResult Cut(std::string_view s, std::string_view sep);

// `s` with the first `n` non-overlapping `old_part` replaced by `new_part`
// (all of them when n < 0). An empty `old_part` matches at the start and
// after each UTF-8 sequence.
std::string Replace(std::string_view s, std::string_view old_part, std::string_view new_part,
                    int n);
std::string ReplaceAll(std::string_view s, std::string_view old_part, std::string_view new_part);
// `count` copies of `s`; a result too long to represent is empty.
std::string Repeat(std::string_view s, std::size_t count);

}  // namespace pellora::base
