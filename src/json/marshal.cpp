/*
 * Walks a document tree once and appends its JSON text to a single string, with the number and
 * string formatting that the walk needs. Marshal owns that string and lends it to an Encoder; a
 * value that cannot be written ends the walk, and the caller gets the error instead of partial
 * text. Numbers kept as written travel through the tree as binary values under a subtype of their
 * own, so RawNumber, RawNumberText and the Encoder must agree on that mark. ParseKeepingNumbers
 * runs Marshal on single numbers to choose which ones to keep as text, so a change in number
 * layout changes that choice too.
 */
#include "json/marshal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/utf8.h"

namespace pellora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Splits the shortest scientific form from to_chars, "-d.ddde+XX", into its
// digits and decimal exponent, and lays them out as Go's strconv.FormatFloat
// does with precision -1: 'f' in [1e-6, 1e21), otherwise 'e' with Go's
// two-digit minimum exponent reduced for negative exponents ("1e-7").
std::string LayOut(std::string_view sci, bool exponent_form) {
  std::string out;
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  // The input must hold an 'e' followed by a sign, which to_chars writes for every finite value in
  // scientific format.
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string_view exp_text = sci.substr(e + 1);
  if (negative) out += '-';

  if (exponent_form) {
    out.append(mantissa);
    out += 'e';
    out += exp_text.front();  // sign
    std::string_view digits = exp_text.substr(1);
    // "1e-07" loses its zero and becomes "1e-7", while "1e-10" stays whole.
    if (exp_text.front() == '-' && digits.size() == 2 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
    return out;
  }

  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over; otherwise exp would stay 0 and
  // 1.5e+03 would come out as 1.5.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp);
  int n = static_cast<int>(digits.size());
  if (digits == "0") {
    out += '0';
  } else if (exp >= n - 1) {
    // No fraction is left: 1.5e+03 has digits "15" and exp 3, so two zeros follow and give 1500.
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits: 1.25e+01 has "125" and exp 1, giving "12" and "5" around
    // it.
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    // 2.5e-04 has exp -4, so three zeros go between the point and "25": 0.00025.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

base::Error Unsupported(double x) {
  const char* text = std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
  return base::Error(std::string("json: unsupported value: ") + text, base::ErrorKind::kInvalid);
}

template <class F>
base::Result<std::string> Format(F x) {
  if (!std::isfinite(x)) return base::Fail(Unsupported(static_cast<double>(x)));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  F abs = std::fabs(x);
  // The limits are rounded to F before comparing. As a double, 1e-6f is slightly below 1e-6 and
  // would wrongly take the exponent form. Zero is exempt, or it would print as "0e+00".
  bool exponent_form = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  return LayOut(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), exponent_form);
}

// Writes a tree without recursion, keeping the open arrays and objects on a
// stack of its own, so that depth costs heap rather than the thread's stack.
class Encoder {
 public:
  Encoder(std::string& out, Indent indent) : out_(out), indent_(indent == Indent::kTwoSpaces) {}

  base::Status Write(const Value& root) {
    if (auto st = Open(root); !st) return st;
    while (!open_.empty()) {
      Frame& top = open_.back();
      const Value& container = *top.value;
      if (top.next == container.size()) {
        bool object = container.is_object();
        // Popped before the line break, so that the closing bracket is indented like the line that
        // opened the container.
        open_.pop_back();
        NewLine(open_.size());
        out_ += object ? '}' : ']';
        continue;
      }
      if (top.next > 0) out_ += ',';
      NewLine(open_.size());
      const Value* child;
      if (container.is_object()) {
        const auto& members = container.get_ref<const Value::object_t&>();
        const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(top.next));
        AppendQuoted(out_, member.first);
        out_ += indent_ ? ": " : ":";
        child = &member.second;
      } else {
        child = &container.get_ref<const Value::array_t&>()[top.next];
      }
      // Advanced before the child is opened, so that this frame resumes at the following member
      // once the child's frame is popped.
      ++top.next;
      if (auto st = Open(*child); !st) return st;  // may grow open_; `top` is not used after
    }
    return {};
  }

 private:
  struct Frame {
    // Points into the caller's tree, which must stay unchanged while Write runs.
    const Value* value;  // an array or object with members left to write
    std::size_t next;    // index of the next member
  };

  // Writes a scalar or an empty container whole; opens any other container.
  base::Status Open(const Value& v) {
    using T = Value::value_t;
    switch (v.type()) {
      case T::null:
        out_ += "null";
        return {};
      case T::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return {};
      case T::number_integer:
        AppendInt(v.get<std::int64_t>());
        return {};
      // Kept apart from the signed case so that values above the int64 maximum keep their digits.
      case T::number_unsigned:
        AppendInt(v.get<std::uint64_t>());
        return {};
      case T::number_float: {
        auto text = FormatFloat(v.get<double>());
        if (!text) return base::Fail(text.error());
        out_ += *text;
        return {};
      }
      case T::string:
        AppendQuoted(out_, v.get_ref<const std::string&>());
        return {};
      case T::binary: {
        // Tested before the base64 path, which would otherwise turn a kept number into a quoted
        // string.
        if (std::optional<std::string_view> raw = RawNumberText(v)) {
          out_ += *raw;
          return {};
        }
        const auto& bytes = v.get_binary();
        AppendQuoted(out_, base::Base64Encode(std::span<const std::uint8_t>(bytes.data(), bytes.size())));
        return {};
      }
      case T::array:
      case T::object:
        out_ += v.is_object() ? '{' : '[';
        if (v.empty()) {
          out_ += v.is_object() ? '}' : ']';
        } else {
          // Only containers with members get a frame, so an empty one stays "[]" or "{}" even when
          // indenting.
          open_.push_back(Frame{&v, 0});
        }
        return {};
      case T::discarded:
        break;
    }
    return base::Fail("json: unsupported value: discarded", base::ErrorKind::kInvalid);
  }

  template <class I>
  void AppendInt(I i) {
    // The longest 64-bit integers take 20 characters, sign included, so the conversion always
    // fits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, res.ptr);
  }

  void NewLine(std::size_t depth) {
    if (!indent_) return;
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  std::string& out_;
  bool indent_;
  std::vector<Frame> open_;
};

}  // namespace

base::Result<std::string> FormatFloat(double x) { return Format(x); }
base::Result<std::string> FormatFloat32(float x) { return Format(x); }

double Float32(float x) {
  // NaN and the infinities pass through unchanged, so that Marshal reports them later.
  if (!std::isfinite(x)) return static_cast<double>(x);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  // Unescaped bytes are copied in runs. Each branch that writes an escape must flush first and
  // then move start past the input it replaced, or bytes would be lost or repeated.
  auto flush = [&](std::size_t i) { out.append(s, start, i - start); };
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    // The size tells a bad byte from a genuine U+FFFD in the input, which takes three bytes and is
    // copied as it stands.
    if (d.rune == base::kRuneError && d.size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + d.size;
    }
    i += d.size;
  }
  flush(s.size());
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

base::Result<std::string> Marshal(const Value& v, Indent indent) {
  std::string out;
  Encoder encoder(out, indent);
  if (auto st = encoder.Write(v); !st) return base::Fail(st.error());
  return out;
}

namespace {

// The subtype that marks a byte vector as a number's text: "num!".
constexpr std::uint64_t kRawNumberSubtype = 0x6e756d21;

}  // namespace

Value RawNumber(std::string_view text) {
  // The text is copied into the value, so the view need not outlive the call.
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
}

std::optional<std::string_view> RawNumberText(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRawNumberSubtype) return std::nullopt;
  // The view is good only while `v` lives and its bytes are not changed.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<double> Number(const Value& v) {
  // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) return v.get<double>();
  std::optional<std::string_view> raw = RawNumberText(v);
  if (!raw) return std::nullopt;
  // Past a double's range strtod gives an infinity (or zero), as wanted.
  std::string text(*raw);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace pellora::json
