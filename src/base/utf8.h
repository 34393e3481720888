// UTF-8 decoding and encoding and the Unicode rune classes, with the meaning
// of Go's unicode/utf8 and unicode packages. Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::base {

// The replacement rune U+FFFD that stands for an invalid byte.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest Unicode code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;
// The most bytes one rune takes in UTF-8.
inline constexpr std::size_t kUTFMax = 4;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed
};

// The first rune of `s` and its width in bytes. An empty `s` gives
// {kRuneError, 0}; an invalid or truncated encoding, an overlong form or a
// surrogate gives {kRuneError, 1}, exactly as Go's utf8.DecodeRuneInString.
DecodedRune DecodeRune(std::string_view s);
// The last rune of `s` and its width, with the same rules.
DecodedRune DecodeLastRune(std::string_view s);

// Appends the UTF-8 encoding of `r`; a surrogate or a value past kMaxRune is
// written as kRuneError.
void EncodeRune(std::string& out, char32_t r);
// Bytes that EncodeRune writes for `r`, or -1 when `r` is not a valid rune.
int RuneLen(char32_t r);

// Whether `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
// Number of runes in `s`; each invalid byte counts as one.
std::size_t RuneCount(std::string_view s);
// The first `n` runes of `s` (all of it when it has fewer), counted as
// RuneCount does.
std::string FirstRunes(std::string_view s, std::size_t n);
// Text from outside (an app, a peer, an agent) made fit to stand in one log
// line: white space trimmed at both ends, control characters (C0, DEL, C1,
// line breaks among them) dropped, and at most `n` runes kept. Log it with
// %q, so that its quotes and backslashes cannot pass for the line's own.
std::string OutsideText(std::string_view s, std::size_t n);
// The longest prefix of `s` that is valid UTF-8.
std::string ValidPrefix(std::string_view s);
// At most `n` bytes of `s`, shortened further so that no rune is split.
std::string CutBytes(std::string_view s, std::size_t n);
// `s` with each run of invalid bytes replaced by `replacement`, as Go's
// strings.ToValidUTF8.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Rune classes with Go's definitions. Values outside Unicode are in none.
bool IsSpace(char32_t r);    // \t \n \v \f \r space U+0085 U+00A0 and White_Space
bool IsControl(char32_t r);  // C0, DEL and C1: U+0000..U+001F, U+007F..U+009F
bool IsLetter(char32_t r);   // category L
bool IsDigit(char32_t r);    // category Nd
bool IsNumber(char32_t r);   // category N
bool IsUpper(char32_t r);    // category Lu
bool IsLower(char32_t r);    // category Ll
bool IsPunct(char32_t r);    // category P
bool IsPrint(char32_t r);    // L, M, N, P, S and U+0020 only
bool IsGraphic(char32_t r);  // L, M, N, P, S and Zs

// Go's simple one-to-one case mappings: ToLowerRune('İ') is 'i', and 'ß'
// has no upper-case rune so it maps to itself.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

}  // namespace pellora::base
