#include "json/parse.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace pellora::json {
namespace {

constexpr int kMaxDepth = 10000;  // Go's encoding/json nesting limit

base::Error SyntaxError(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::kInvalid);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the escape "\uXXXX" at s[pos], or -1 when there is none.
int Escape4(std::string_view s, std::size_t pos) {
  if (s.size() - pos < 6 || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int h = HexValue(s[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Copies `in` to `out` with what nlohmann would throw on and Go accepts made
// acceptable: each invalid UTF-8 byte becomes U+FFFD, and a \u escape of a
// surrogate that is not the first half of a valid pair becomes \ufffd. Also
// enforces the nesting limit, which nlohmann lacks.
base::Status Prepare(std::string_view in, std::string& out) {
  if (in.starts_with("\xEF\xBB\xBF")) {
    // nlohmann skips a byte order mark; Go refuses it.
    return base::Fail(SyntaxError("invalid character 'ï' looking for beginning of value"));
  }
  out.reserve(in.size());
  bool in_string = false;
  int depth = 0;
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      base::DecodedRune d = base::DecodeRune(in.substr(i));
      if (d.rune == base::kRuneError && d.size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(in, i, d.size);
      }
      i += d.size;
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        int v = Escape4(in, i);
        if (v >= 0xD800 && v <= 0xDBFF) {
          int low = Escape4(in, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(in, i, 12);
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        if (v >= 0xDC00 && v <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
        // Any other escape: copy the backslash and the byte it escapes,
        // so an escaped quote does not end the string.
        out += c;
        ++i;
        if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out += in[i++];
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return base::Fail(SyntaxError("exceeded max depth"));
    } else if (c == ']' || c == '}') {
      --depth;
    }
    out += c;
    ++i;
  }
  return {};
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag;
// the end of input in Go's words.
std::string ParseErrorText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.find("unexpected end of input") != std::string_view::npos) return "unexpected end of JSON input";
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The end of the JSON number that starts at s[i]: an optional '-', "0" or a
// run of digits not starting with 0, then an optional fraction and exponent.
// Stops where Go's scanner would consider the value ended.
std::size_t NumberEnd(std::string_view s, std::size_t i) {
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  auto digits = [&](std::size_t k) {
    while (digit(k)) ++k;
    return k;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    if (!digit(i)) return i;
    i = digits(i);
  }
  if (i < s.size() && s[i] == '.') {
    if (!digit(i + 1)) return i + 1;  // malformed: let the parser report it
    i = digits(i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digit(k)) return k;
    i = digits(k);
  }
  return i;
}

// The end of the first JSON value starting at s[start] (which is not blank):
// the matching close of an object or array, the closing quote of a string,
// the end of a number or a literal. A value cut short ends at the end of
// `s`; the parser then reports it.
std::size_t FirstValueEnd(std::string_view s, std::size_t start) {
  char c = s[start];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < s.size(); ++i) {
      char d = s[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  if (c == '-' || (c >= '0' && c <= '9')) return NumberEnd(s, start);
  std::size_t literal = c == 't' ? 4 : c == 'f' ? 5 : c == 'n' ? 4 : 1;
  return std::min(s.size(), start + literal);
}

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  std::string prepared;
  if (auto st = Prepare(text, prepared); !st) return base::Fail(st.error());
  try {
    return Value::parse(prepared);
  } catch (const std::exception& e) {
    return base::Fail(SyntaxError(ParseErrorText(e)));
  }
}

base::Result<Value> ParseFirstValue(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && IsSpace(body[start])) ++start;
  if (start == body.size()) return base::Fail(SyntaxError("EOF"));
  if (body.substr(start).starts_with("\xEF\xBB\xBF")) return Parse(body.substr(start));
  return Parse(body.substr(start, FirstValueEnd(body, start) - start));
}

}  // namespace pellora::json
