/*
 * Decodes and encodes UTF-8 strictly and sorts runes into classes. DecodeRune is the core: the
 * functions that walk a string advance by the size it reports, which is at least 1 for non-empty
 * input, so their loops end. They recognise an invalid byte by kRuneError together with size 1,
 * since a real U+FFFD has size 3. Most rune classes come from the utf8proc category that Category
 * looks up, while spaces and controls are listed by hand. No state is shared between calls.
 */
#include "base/utf8.h"

#include <utf8proc.h>

#include <cstdint>

namespace pellora::base {
namespace {

// Inclusive bounds of the surrogates, which UTF-16 uses in pairs and UTF-8 may not encode.
constexpr char32_t kSurrogateMin = 0xD800;
constexpr char32_t kSurrogateMax = 0xDFFF;

// Looks at the top two bits, which are 10 in a continuation byte: 0x82 passes, 0xE2 does not.
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The allowed range of the second byte after a given lead byte; the third and
// fourth bytes are always 0x80..0xBF. These ranges exclude overlong forms,
// surrogates and values past U+10FFFF, as Go's decoder does.
struct SecondByteRange {
  // Both bounds are inclusive.
  unsigned char lo, hi;
};

SecondByteRange SecondRange(unsigned char lead) {
  switch (lead) {
    // E0 80..9F would encode values below 0x800, which fit in two bytes.
    case 0xE0: return {0xA0, 0xBF};
    // ED A0 would begin the surrogates at U+D800.
    case 0xED: return {0x80, 0x9F};
    // F0 80..8F would encode values below 0x10000, which fit in three bytes.
    case 0xF0: return {0x90, 0xBF};
    // F4 90 would begin at 0x110000, just past kMaxRune.
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

// Width that a lead byte announces, or 0 when it cannot start a rune.
std::size_t LeadWidth(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only spell values below 0x80: C1 BF would be 0x7F.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Continuation bytes, C0, C1 and F5..FF end up here.
  return 0;
}

bool ValidRune(char32_t r) {
  return r <= kMaxRune && (r < kSurrogateMin || r > kSurrogateMax);
}

utf8proc_category_t Category(char32_t r) {
  // Must come before the cast to a signed type, which would turn 0xFFFFFFFF into -1. CN,
  // unassigned, belongs to none of the classes below.
  if (r > kMaxRune) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

// The range tests here and below rely on utf8proc numbering the categories of one major class
// consecutively; LU..LO spans Lu, Ll, Lt, Lm and Lo.
bool IsLetterCategory(utf8proc_category_t c) {
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}
bool IsMarkCategory(utf8proc_category_t c) {
  return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME;
}
bool IsNumberCategory(utf8proc_category_t c) {
  return c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO;
}
bool IsPunctCategory(utf8proc_category_t c) {
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}
bool IsSymbolCategory(utf8proc_category_t c) {
  return c >= UTF8PROC_CATEGORY_SM && c <= UTF8PROC_CATEGORY_SO;
}
// Go's IsPrint and IsGraphic share this base set.
bool IsVisibleCategory(utf8proc_category_t c) {
  // Separators are left out, so IsPrint and IsGraphic each add the spaces they accept.
  return IsLetterCategory(c) || IsMarkCategory(c) || IsNumberCategory(c) ||
         IsPunctCategory(c) || IsSymbolCategory(c);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  const std::size_t width = LeadWidth(b0);
  if (width == 1) return {b0, 1};
  if (width == 0 || s.size() < width) {
    // A truncated sequence is still one invalid byte, even when the bytes
    // that are there are well formed.
    return {kRuneError, 1};
  }
  // In bounds: the width is at least 2 here and the size check above covers the whole sequence.
  const auto b1 = static_cast<unsigned char>(s[1]);
  const SecondByteRange range = SecondRange(b0);
  if (b1 < range.lo || b1 > range.hi) return {kRuneError, 1};
  if (width == 2) return {(char32_t(b0 & 0x1F) << 6) | (b1 & 0x3F), 2};
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (!IsContinuation(b2)) return {kRuneError, 1};
  if (width == 3) {
    // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
    return {(char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F), 3};
  }
  const auto b3 = static_cast<unsigned char>(s[3]);
  if (!IsContinuation(b3)) return {kRuneError, 1};
  return {(char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
              (char32_t(b2 & 0x3F) << 6) | (b3 & 0x3F),
          4};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const std::size_t end = s.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) {
    return {static_cast<unsigned char>(s[start]), 1};
  }
  // Step back to the nearest byte that may start a rune, at most kUTFMax back.
  const std::size_t limit = end >= kUTFMax ? end - kUTFMax : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  const DecodedRune d = DecodeRune(s.substr(start));
  // The rune found must end exactly at the end of `s`. For E2 82 AC 82 the search goes back to E2,
  // but that rune has 3 bytes of the 4, so the last byte is invalid on its own.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

int RuneLen(char32_t r) {
  if (!ValidRune(r)) return -1;
  // The limits follow from the payload bits of each form: 7, 11, 16 and 21.
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void EncodeRune(std::string& out, char32_t r) {
  // Replaced before the width is chosen, so an invalid rune takes the three-byte branch and
  // becomes EF BF BD.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

std::size_t ValidPrefixLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    // The size test lets a properly encoded U+FFFD through.
    if (d.rune == kRuneError && d.size == 1) break;
    i += d.size;
  }
  return i;
}

std::size_t CutLength(std::string_view s, std::size_t n) {
  // Also guards the read of s[end] below, which needs n < s.size().
  if (n >= s.size()) return s.size();
  // s[n] is the first byte dropped; while it continues a rune, that rune
  // would be split, so drop its earlier bytes too.
  std::size_t end = n;
  while (end > 0 && n - end < kUTFMax - 1 && IsContinuation(static_cast<unsigned char>(s[end]))) {
    --end;
  }
  // Only a real multi-byte rune is worth keeping whole: if the bytes from
  // `end` do not form one rune that crosses n, the cut at n splits nothing.
  const DecodedRune d = DecodeRune(s.substr(end));
  // With "héllo" and n = 2, `end` steps back to 1 and é covers bytes 1 and 2, so the cut moves to
  // 1.
  if (d.size == 1 || end + d.size <= n) return n;
  return end;
}

}  // namespace

std::string ValidPrefix(std::string_view s) {
  return std::string(s.substr(0, ValidPrefixLength(s)));
}

bool ValidUTF8(std::string_view s) { return ValidPrefixLength(s) == s.size(); }

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += DecodeRune(s.substr(i)).size;
  return count;
}

std::string FirstRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s.substr(i)).size;
  return std::string(s.substr(0, i));
}

// Controls go first, since they may hide white space at an end, and the cut comes last, so that
// trimmed space does not use up `n`.
std::string OutsideText(std::string_view s, std::size_t n) {
  std::string kept;
  kept.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s.substr(i));
    // Tests the decoded rune, not single bytes: the 0x82 inside E2 82 AC is no C1 control. Invalid
    // bytes decode to kRuneError and are kept.
    if (!(r.rune < 0x20 || (r.rune >= 0x7f && r.rune < 0xa0))) kept.append(s.substr(i, r.size));
    i += r.size;
  }
  // A view into `kept`, which must not change while it is trimmed.
  std::string_view rest = kept;
  while (!rest.empty() && IsSpace(DecodeRune(rest).rune)) rest.remove_prefix(DecodeRune(rest).size);
  while (!rest.empty() && IsSpace(DecodeLastRune(rest).rune)) rest.remove_suffix(DecodeLastRune(rest).size);
  return FirstRunes(rest, n);
}

std::string CutBytes(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, CutLength(s, n)));
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      // Written at the first byte of a run only, so "a\xff\xfe" followed by "b" becomes "a?b" with
      // "?" as replacement.
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(i, d.size));
      in_invalid = false;
    }
    i += d.size;
  }
  return out;
}

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Listed by hand because the set cuts across categories: tab is a control, U+2028 a line
// separator, U+00A0 a space separator.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsLetter(char32_t r) { return IsLetterCategory(Category(r)); }
bool IsDigit(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_ND; }
bool IsNumber(char32_t r) { return IsNumberCategory(Category(r)); }
// Title-case runes such as U+01C5 have category Lt, so they are neither upper nor lower.
bool IsUpper(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_LU; }
bool IsLower(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_LL; }
bool IsPunct(char32_t r) { return IsPunctCategory(Category(r)); }
bool IsPrint(char32_t r) { return r == ' ' || IsVisibleCategory(Category(r)); }
bool IsGraphic(char32_t r) {
  const utf8proc_category_t c = Category(r);
  return IsVisibleCategory(c) || c == UTF8PROC_CATEGORY_ZS;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Surrogates and values past kMaxRune come back unchanged and do not reach utf8proc.
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // utf8proc upper-cases ß to ẞ; Unicode's simple mapping, and Go, have none.
  if (r == 0x00DF || !ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

}  // namespace pellora::base
