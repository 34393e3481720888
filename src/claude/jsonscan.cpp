/*
 * Reads JSON in place, as views into the caller's text, without building a tree. Two kinds of scan
 * work side by side: the check functions enforce the grammar on behalf of Valid, while stringEnd
 * and valueEnd only find where a value stops, for Members and Elements. Since the walkers accept
 * some malformed text, a caller runs Valid over the whole text first, then walks it, then hands
 * single values to DecodeString or DecodeInt. The views a walker gives out point into the text it
 * was built on, so that text must outlive them.
 */
#include "claude/jsonscan.h"

#include <cstring>
#include <limits>
#include <vector>

#include "base/utf8.h"

namespace pellora::claude::jsonscan {
namespace {

// Counts open containers, not values: Valid accepts 10000 nested brackets and refuses the one
// after.
constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// The index just past the string literal that opens at s[i] (a quote), or
// npos when it does not close. Escapes are stepped over, not checked.
std::size_t stringEnd(std::string_view s, std::size_t i) {
  // Jumps from quote to quote with memchr, so long strings cost a byte search. A quote ends the
  // literal only if an even number of backslashes stands right before it.
  const char* base = s.data();
  std::size_t pos = i + 1;
  while (pos < s.size()) {
    const void* hit = std::memchr(base + pos, '"', s.size() - pos);
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t q = static_cast<const char*>(hit) - base;
    // Counts back no further than the opening quote. In "a\"b" the quote at index 3 has one
    // backslash before it and is skipped, so the result is 6; in "a\\" the quote at index 4 has
    // two, which escape each other, so the result is 5.
    std::size_t backslashes = 0;
    while (q - backslashes > i + 1 && base[q - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    pos = q + 1;
  }
  return std::string_view::npos;
}

// The index just past the value that starts at s[i], found by brackets and
// quotes only; npos when the text ends first.
std::size_t valueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    // Both bracket kinds share one counter, so a mismatched pair such as [} is not noticed here;
    // Valid is what refuses it. The opening bracket itself is counted first, so depth reaches 0
    // only at its partner.
    int depth = 0;
    std::size_t pos = i;
    while (pos < s.size()) {
      const char d = s[pos];
      if (d == '"') {
        // Strings are skipped whole, because a bracket inside one must not change the depth.
        pos = stringEnd(s, pos);
        if (pos == std::string_view::npos) return pos;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return std::string_view::npos;
  }
  // A number or literal runs up to a comma, a closing bracket or white space. An empty run means
  // there is no value, which is how Elements refuses [1,] and [,1].
  std::size_t pos = i;
  while (pos < s.size() && s[pos] != ',' && s[pos] != '}' && s[pos] != ']' && !isSpace(s[pos])) ++pos;
  return pos == i ? std::string_view::npos : pos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4) as a code unit, or -1.
int hex4(std::string_view s, std::size_t i) {
  // The length check comes first, so callers may pass an index near or past the end of the text.
  // The largest result is 0xFFFF, which leaves -1 free as the error value.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Grammar checks for Valid; each returns the index past what it read, or
// npos on an error.
// Whether any of the eight bytes of `v` is a quote, a backslash or a
// control character: the bytes a string scan must stop at.
bool hasSpecialByte(std::uint64_t v) {
  // Subtracting 1 from a zero byte sets its high bit, and ~x drops bytes whose high bit was
  // already set. XOR with a repeated character turns a match into a zero byte. The control test
  // subtracts 0x20 instead: 0x1F becomes 0xFF and is caught, 0x41 becomes 0x21 and is not, and
  // 0xC3 is masked out by ~v, so UTF-8 bytes pass.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto hasZero = [&](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  const bool control = ((v - ones * 0x20) & ~v & highs) != 0;
  return control || hasZero(v ^ (ones * '"')) || hasZero(v ^ (ones * '\\'));
}

// Expects s[i] to be the opening quote. Bytes from 0x80 up pass without a UTF-8 check, and a lone
// surrogate escape passes too; DecodeString replaces both later.
std::size_t checkString(std::string_view s, std::size_t i) {
  std::size_t pos = i + 1;
  while (pos < s.size()) {
    // Eight plain bytes at a time.
    while (pos + 8 <= s.size()) {
      std::uint64_t v;
      // memcpy allows a load from an unaligned position. Byte order does not matter, since only
      // the presence of a special byte is asked for.
      std::memcpy(&v, s.data() + pos, 8);
      // Leaves pos at the start of the block, not at the special byte; the code below then
      // advances until it meets it.
      if (hasSpecialByte(v)) break;
      pos += 8;
    }
    if (pos >= s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      if (pos + 1 >= s.size()) return std::string_view::npos;
      const char e = s[pos + 1];
      if (e == 'u') {
        if (hex4(s, pos + 2) < 0) return std::string_view::npos;
        // Six bytes are the backslash, the u and four digits.
        pos += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return std::string_view::npos;
      }
      pos += 2;
      continue;
    }
    ++pos;
  }
  return std::string_view::npos;
}

std::size_t checkNumber(std::string_view s, std::size_t i) {
  std::size_t pos = i;
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (pos >= s.size() || !isDigit(s[pos])) return std::string_view::npos;
  // After a leading zero the integer part is over. For 012 this returns the index of the 1, and
  // Valid then fails because it wants a comma or an end there.
  if (s[pos] == '0') {
    ++pos;
  } else {
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos >= s.size() || !isDigit(s[pos])) return std::string_view::npos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (pos >= s.size() || !isDigit(s[pos])) return std::string_view::npos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  }
  return pos;
}

std::size_t checkLiteral(std::string_view s, std::size_t i, std::string_view word) {
  // substr shortens at the end of the text, so a cut-off word such as tru compares unequal instead
  // of reading past the end.
  return s.substr(i, word.size()) == word ? i + word.size() : std::string_view::npos;
}

// One scalar value at s[i]; npos on an error.
std::size_t checkScalar(std::string_view s, std::size_t i) {
  // Reads s[i] unchecked: the caller must have made sure that i is inside the text.
  switch (s[i]) {
    case '"': return checkString(s, i);
    case 't': return checkLiteral(s, i, "true");
    case 'f': return checkLiteral(s, i, "false");
    case 'n': return checkLiteral(s, i, "null");
    default: return checkNumber(s, i);
  }
}

// Appends the rune of a \u escape at s[i] (the backslash), pairing
// surrogates as Go does; returns the index past what it used.
std::size_t decodeUnicodeEscape(std::string_view s, std::size_t i, std::string& out) {
  // DecodeString has already checked these four digits, so the result is not -1 here.
  const int first = hex4(s, i + 2);
  std::size_t next = i + 6;
  char32_t rune = static_cast<char32_t>(first);
  if (first >= 0xD800 && first < 0xDC00) {
    if (next + 1 < s.size() && s[next] == '\\' && s[next + 1] == 'u') {
      const int second = hex4(s, next + 2);
      if (second >= 0xDC00 && second < 0xE000) {
        rune = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (static_cast<char32_t>(second) - 0xDC00);
        next += 6;
      } else {
        rune = base::kRuneError;
      }
    } else {
      rune = base::kRuneError;
    }
  } else if (first >= 0xDC00 && first < 0xE000) {
    rune = base::kRuneError;
  }
  base::EncodeRune(out, rune);
  return next;
}

}  // namespace

std::string_view TrimSpace(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && isSpace(raw[b])) ++b;
  while (e > b && isSpace(raw[e - 1])) --e;
  return raw.substr(b, e - b);
}

// A state machine with its own stack instead of recursion, so deep nesting uses heap memory and
// not the call stack. Each round reads one token and sets what may follow it.
bool Valid(std::string_view s) {
  // Containers open so far: '{' or '['.
  std::vector<char> open;
  std::size_t pos = skipSpace(s, 0);
  if (pos >= s.size()) return false;
  // The OrEnd states exist only right after an opening bracket. After a comma the plain kValue or
  // kKey is wanted, which is why [] and {} pass while [1,] and {"a":1,} fail.
  enum class Want { kValue, kKeyOrEnd, kKey, kValueOrEnd, kCommaOrEnd };
  Want want = Want::kValue;
  while (true) {
    pos = skipSpace(s, pos);
    if (pos >= s.size()) return false;
    const char c = s[pos];
    switch (want) {
      case Want::kValueOrEnd:
        if (c == ']') {
          open.pop_back();
          ++pos;
          want = Want::kCommaOrEnd;
          break;
        }
        [[fallthrough]];
      case Want::kValue:
        if (c == '{' || c == '[') {
          if (static_cast<int>(open.size()) >= kMaxDepth) return false;
          open.push_back(c);
          ++pos;
          want = c == '{' ? Want::kKeyOrEnd : Want::kValueOrEnd;
          break;
        }
        pos = checkScalar(s, pos);
        if (pos == std::string_view::npos) return false;
        want = Want::kCommaOrEnd;
        break;
      case Want::kKeyOrEnd:
        if (c == '}') {
          open.pop_back();
          ++pos;
          want = Want::kCommaOrEnd;
          break;
        }
        [[fallthrough]];
      case Want::kKey:
        if (c != '"') return false;
        pos = checkString(s, pos);
        if (pos == std::string_view::npos) return false;
        pos = skipSpace(s, pos);
        if (pos >= s.size() || s[pos] != ':') return false;
        ++pos;
        want = Want::kValue;
        break;
      case Want::kCommaOrEnd:
        if (open.empty()) return false;  // text after the top-level value
        if (c == ',') {
          ++pos;
          // The innermost open container decides whether a key or a value follows the comma.
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
          open.pop_back();
          ++pos;
        } else {
          return false;
        }
        break;
    }
    // Must be tested before the next round, which treats the end of the text as an error. Once the
    // outermost value is complete, only white space may remain.
    if (want == Want::kCommaOrEnd && open.empty()) return skipSpace(s, pos) == s.size();
  }
}

Members::Members(std::string_view raw) : text_(TrimSpace(raw)) {
  if (text_.empty() || text_.front() != '{') {
    ok_ = false;
    // With done_ set, the first Next returns false and the usual loop ends without reading
    // anything.
    done_ = true;
    return;
  }
  pos_ = 1;
}

// Each call starts where the last value ended, at a comma, the closing brace or white space before
// them. When it returns false, Key and Value may still show an earlier member.
bool Members::Next() {
  if (done_) return false;
  std::size_t pos = skipSpace(text_, pos_);
  if (pos < text_.size() && text_[pos] == '}') {
    done_ = true;
    return false;
  }
  // key_ has a null data pointer until the first member is read, so a comma directly after the
  // brace is not skipped and fails on the next line. Even an empty key has a non-null pointer
  // afterwards.
  if (pos < text_.size() && text_[pos] == ',' && key_.data() != nullptr) pos = skipSpace(text_, pos + 1);
  if (pos >= text_.size() || text_[pos] != '"') return ok_ = false, done_ = true, false;
  const std::size_t key_end = stringEnd(text_, pos);
  if (key_end == std::string_view::npos) return ok_ = false, done_ = true, false;
  // For {"ab":1} pos is 1 and key_end is 5, so the key is the 2 characters from index 2.
  key_ = text_.substr(pos + 1, key_end - pos - 2);
  pos = skipSpace(text_, key_end);
  if (pos >= text_.size() || text_[pos] != ':') return ok_ = false, done_ = true, false;
  pos = skipSpace(text_, pos + 1);
  const std::size_t end = valueEnd(text_, pos);
  if (end == std::string_view::npos) return ok_ = false, done_ = true, false;
  value_ = text_.substr(pos, end - pos);
  pos_ = end;
  return true;
}

bool Members::KeyIs(std::string_view name) const {
  std::string_view key = key_;
  std::string decoded;
  if (key.find('\\') != std::string_view::npos) {
    // key_ is a view into text_, so its offset there can be computed; one byte before and two more
    // in length bring back the quotes that DecodeString demands.
    if (!DecodeString(text_.substr(key.data() - text_.data() - 1, key.size() + 2), decoded)) return false;
    // key now points into decoded, which is why decoded is declared outside this block.
    key = decoded;
  }
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Elements::Elements(std::string_view raw) : text_(TrimSpace(raw)) {
  if (text_.empty() || text_.front() != '[') {
    ok_ = false;
    done_ = true;
    return;
  }
  pos_ = 1;
}

bool Elements::Next() {
  if (done_) return false;
  std::size_t pos = skipSpace(text_, pos_);
  if (pos < text_.size() && text_[pos] == ']') {
    done_ = true;
    return false;
  }
  // As in Members::Next, a null value_ marks that no element has been read yet.
  if (pos < text_.size() && text_[pos] == ',' && value_.data() != nullptr) pos = skipSpace(text_, pos + 1);
  const std::size_t end = valueEnd(text_, pos);
  if (end == std::string_view::npos) return ok_ = false, done_ = true, false;
  value_ = text_.substr(pos, end - pos);
  pos_ = end;
  return true;
}

// On failure out may hold the part decoded so far, so callers should use it only after a true
// result.
bool DecodeString(std::string_view raw, std::string& out) {
  out.clear();
  // The size check keeps a single quote character from counting as both the opening and the
  // closing one.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  const std::string_view body = raw.substr(1, raw.size() - 2);
  // The common case: nothing to unescape and valid UTF-8.
  if (body.find('\\') == std::string_view::npos && base::ValidUTF8(body)) {
    for (char c : body) {
      if (static_cast<unsigned char>(c) < 0x20 || c == '"') return false;
    }
    out.assign(body);
    return true;
  }
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      if (i + 1 >= body.size()) return false;
      const char e = body[i + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (hex4(body, i + 2) < 0) return false;
          i = decodeUnicodeEscape(body, i, out);
          // decodeUnicodeEscape has already moved i by 6 or 12, so the step of 2 below must be
          // skipped.
          continue;
        default: return false;
      }
      i += 2;
      continue;
    }
    if (c < 0x20 || c == '"') return false;
    if (c < 0x80) {
      // A run of plain ASCII is copied at once.
      std::size_t end = i + 1;
      while (end < body.size()) {
        const unsigned char d = static_cast<unsigned char>(body[end]);
        if (d == '\\' || d == '"' || d < 0x20 || d >= 0x80) break;
        ++end;
      }
      out.append(body.substr(i, end - i));
      i = end;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(body.substr(i));
    // An invalid byte is reported with size 1. A U+FFFD that really stands in the text takes three
    // bytes and is copied as it is.
    if (r.rune == base::kRuneError && r.size == 1) {
      base::EncodeRune(out, base::kRuneError);
    } else {
      out.append(body.substr(i, r.size));
    }
    i += r.size;
  }
  return true;
}

// Leaves out untouched on failure. A leading zero is refused unless it is the only digit, so 01
// fails while 0 and -0 both give 0.
bool DecodeInt(std::string_view raw, std::int64_t& out) {
  if (raw.empty()) return false;
  std::size_t i = 0;
  const bool negative = raw[0] == '-';
  if (negative) i = 1;
  if (i >= raw.size()) return false;
  if (raw[i] == '0' && raw.size() > i + 1) return false;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t v = 0;
  for (; i < raw.size(); ++i) {
    if (!isDigit(raw[i])) return false;
    const int d = raw[i] - '0';
    // Tests before multiplying, as signed overflow is undefined. With v at -922337203685477580, a
    // next digit 8 lands exactly on the minimum and passes; for 9 the limit rounds to
    // -922337203685477579 and the number is refused.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused.
    if (v == std::numeric_limits<std::int64_t>::min()) return false;
    v = -v;
  }
  out = v;
  return true;
}

}  // namespace pellora::claude::jsonscan
