/*
 * Works on UTF-8 text one rune at a time: a decoder yields a rune and its byte length, a predicate
 * or mapping judges the rune, and the length moves the position on. The trimming functions share
 * two scanners that return byte offsets, so their results are cut from the original bytes and an
 * invalid byte that is kept stays as it was. Only case mapping encodes runes anew. Searching,
 * splitting on a non-empty separator and cutting compare plain bytes. An empty separator or old
 * part has its own branch in splitting and replacing, as a byte search would find it again at the
 * same place.
 */
#include "base/strings.h"
#include "base/spaces.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.h"

namespace pellora::base {
namespace {

// Decoded runes of a cutset; an invalid byte stands for U+FFFD, so a cutset
// with one trims invalid bytes as well, as Go's ContainsRune does.
std::vector<char32_t> CutsetRunes(std::string_view cutset) {
  std::vector<char32_t> runes;
  while (!cutset.empty()) {
    const DecodedRune d = DecodeRune(cutset);
    runes.push_back(d.rune);
    cutset.remove_prefix(d.size);
  }
  return runes;
}

// Returns the byte offset of the first rune that `pred` rejects, or s.size() when it accepts them
// all.
template <class Pred>
std::size_t TrimLeftLength(std::string_view s, const Pred& pred) {
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!pred(d.rune)) break;
    i += d.size;
  }
  return i;
}

// Scans backwards and returns the offset just past the last rune that `pred` rejects; 0 means that
// nothing is left.
template <class Pred>
std::size_t TrimRightEnd(std::string_view s, const Pred& pred) {
  std::size_t end = s.size();
  while (end > 0) {
    const DecodedRune d = DecodeLastRune(s.substr(0, end));
    if (!pred(d.rune)) break;
    end -= d.size;
  }
  return end;
}

template <class Pred>
std::string TrimBoth(std::string_view s, const Pred& pred) {
  // The left side goes first, so the right scan sees only what remains. When every rune matches,
  // as in "aaaa" with cutset "a", `s` is empty by then and the two cuts cannot overlap.
  s.remove_prefix(TrimLeftLength(s, pred));
  return std::string(s.substr(0, TrimRightEnd(s, pred)));
}

// Each rune mapped by `map`; an invalid byte becomes U+FFFD.
template <class Map>
std::string MapRunes(std::string_view s, const Map& map) {
  std::string out;
  // Only a first guess: a mapped rune may differ in length, and an invalid byte grows from one
  // byte to the three of U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    EncodeRune(out, map(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

// The representative of a rune's class under Go's simple case folding
// (CaseFolding.txt statuses C and S). utf8proc folds with C and F, so a rune
// with a multi-rune full folding falls back to its simple lower case, which
// is its S folding where it has one. U+0130 has neither and folds to itself.
char32_t SimpleFold(char32_t r) {
  if (r < 0x80) return ToLowerRune(r);
  if (r == 0x0130 || r > kMaxRune) return r;
  utf8proc_int32_t folded[8];
  int boundclass = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(r), folded, 8, UTF8PROC_CASEFOLD, &boundclass);
  // Only a single-rune result is used. Both "ß" and "ẞ" fold fully to "ss", so n is 2 and each
  // falls through to its lower case, "ß", which makes them equal to each other but not to "ss". A
  // negative n, utf8proc's error result, takes the same way out.
  if (n == 1) return static_cast<char32_t>(folded[0]);
  return ToLowerRune(r);
}

// Number of non-overlapping `sep` in `s`; an empty `sep` occurs before each
// rune and at the end.
std::size_t Count(std::string_view s, std::string_view sep) {
  if (sep.empty()) return RuneCount(s) + 1;
  std::size_t count = 0;
  // Resuming after the whole match prevents overlaps: "aa" in "aaa" is found at 0, the next search
  // starts at 2, and the count is 1.
  for (std::size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, i + sep.size())) {
    ++count;
  }
  return count;
}

// Go's explode: the first n-1 UTF-8 sequences and the rest.
std::vector<std::string> Explode(std::string_view s, int n) {
  const std::size_t runes = RuneCount(s);
  const std::size_t parts = (n < 0 || static_cast<std::size_t>(n) > runes) ? runes : n;
  std::vector<std::string> out;
  out.reserve(parts);
  // Written as size + 1 because `parts` may be 0, where parts - 1 would wrap around. For "abc" and
  // n = 2 the loop takes "a" and the line after it adds "bc".
  while (out.size() + 1 < parts) {
    const std::size_t size = DecodeRune(s).size;
    out.emplace_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  if (parts > 0) out.emplace_back(s);
  return out;
}

}  // namespace

std::string TrimSpace(std::string_view s) { return TrimBoth(s, IsSpace); }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  bool in_field = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const bool space = IsSpace(d.rune);
    // `in_field` still describes the previous rune here, so a space right after a field closes it,
    // while further spaces add nothing.
    if (space && in_field) fields.emplace_back(s.substr(start, i - start));
    if (!space && !in_field) start = i;
    in_field = !space;
    i += d.size;
  }
  // A field that runs to the end of the input has no space to close it.
  if (in_field) fields.emplace_back(s.substr(start));
  return fields;
}

std::string CollapseSpace(std::string_view s) { return Join(Fields(s), " "); }

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view s, std::string_view t) {
  while (!s.empty() && !t.empty()) {
    const DecodedRune a = DecodeRune(s);
    const DecodedRune b = DecodeRune(t);
    // Each side advances by its own length, since equal runes may differ in size: "k" is one byte,
    // the Kelvin sign three.
    s.remove_prefix(a.size);
    t.remove_prefix(b.size);
    if (a.rune != b.rune && SimpleFold(a.rune) != SimpleFold(b.rune)) return false;
  }
  return s.empty() && t.empty();
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  if (n == 0) return {};
  if (sep.empty()) return Explode(s, n);
  std::size_t limit = Count(s, sep) + 1;
  // The limit counts parts, not separators: "a,b,c" has two commas and so three parts, and n = 2
  // lowers that to 2, giving "a" and "b,c".
  if (n > 0) limit = std::min(limit, static_cast<std::size_t>(n));
  std::vector<std::string> out;
  out.reserve(limit);
  while (out.size() + 1 < limit) {
    const std::size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  // Runs even when nothing is left, which is why "a,," ends in an empty part and an empty `s`
  // gives one empty string.
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::string Join(std::span<const std::string> elems, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(elems[i]);
  }
  return out;
}

bool Contains(std::string_view s, std::string_view substr) {
  return s.find(substr) != std::string_view::npos;
}
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::ptrdiff_t Index(std::string_view s, std::string_view substr) {
  const std::size_t i = s.find(substr);
  return i == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(i);
}

std::ptrdiff_t LastIndex(std::string_view s, std::string_view substr) {
  const std::size_t i = s.rfind(substr);
  return i == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(i);
}

std::string TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

std::string TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

std::string Trim(std::string_view s, std::string_view cutset) {
  const std::vector<char32_t> runes = CutsetRunes(cutset);
  // An empty cutset matches no rune, so `s` comes back whole. The lambda holds `runes` by
  // reference and is used only during this call.
  return TrimBoth(s, [&](char32_t r) { return std::ranges::find(runes, r) != runes.end(); });
}

std::string TrimLeft(std::string_view s, std::string_view cutset) {
  const std::vector<char32_t> runes = CutsetRunes(cutset);
  auto in_cutset = [&](char32_t r) { return std::ranges::find(runes, r) != runes.end(); };
  return std::string(s.substr(TrimLeftLength(s, in_cutset)));
}

std::string TrimRight(std::string_view s, std::string_view cutset) {
  const std::vector<char32_t> runes = CutsetRunes(cutset);
  auto in_cutset = [&](char32_t r) { return std::ranges::find(runes, r) != runes.end(); };
  return std::string(s.substr(0, TrimRightEnd(s, in_cutset)));
}

std::string TrimFunc(std::string_view s, const std::function<bool(char32_t)>& pred) {
  return TrimBoth(s, pred);
}

CutResult Cut(std::string_view s, std::string_view sep) {
  const std::size_t i = s.find(sep);
  if (i == std::string_view::npos) return {std::string(s), "", false};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + sep.size())), true};
}

std::string Replace(std::string_view s, std::string_view old_part, std::string_view new_part,
                    int n) {
  if (old_part == new_part || n == 0) return std::string(s);
  const std::size_t matches = Count(s, old_part);
  if (matches == 0) return std::string(s);
  const std::size_t limit =
      (n < 0 || matches < static_cast<std::size_t>(n)) ? matches : static_cast<std::size_t>(n);
  std::string out;
  out.reserve(s.size() + limit * new_part.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    std::size_t j = start;
    if (old_part.empty()) {
      // The first insertion goes before any rune, and each later one first steps over a rune. "aé"
      // has three matches, so the passes append "-", "a-" and "é-".
      if (i > 0) j += DecodeRune(s.substr(start)).size;
    } else {
      // Cannot fail: `limit` is at most the number Count found with this same non-overlapping
      // scan.
      j = s.find(old_part, start);
    }
    out.append(s.substr(start, j - start));
    out.append(new_part);
    start = j + old_part.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old_part, std::string_view new_part) {
  return Replace(s, old_part, new_part, -1);
}

std::string Repeat(std::string_view s, std::size_t count) {
  std::string out;
  // The zero test must come first, as the next line divides by `count`.
  if (count == 0 || s.empty()) return out;
  // Dividing avoids a product that could wrap around and pass as a small length.
  if (s.size() > out.max_size() / count) return out;
  out.reserve(s.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(s);
  return out;
}

}  // namespace pellora::base
