/*
 * Renders printf-style format strings by the rules of Go's fmt package. Format builds a Printer
 * for one call; DoPrintf walks the format string, copies literal text, parses each verb's flags,
 * width and precision into f_, and hands the argument to PrintArg. That picks a formatting method
 * by the argument's kind, and the methods append to the shared buf_ with f_ as their settings.
 * Mistakes in the format do not fail the call but appear in the output as %!... text. The position
 * of an error taken by %w goes back to the caller, who passes it on to MakeErrorf.
 */
#include "base/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/time.h"
#include "base/utf8.h"

namespace pellora::base {

// --- Quoting (Go's strconv) -------------------------------------------------

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// Element 16 is the letter of the 0x prefix, so the prefix takes the case of the digits: %#X of
// 255 gives 0XFF.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// Takes 64 bits so that a caller can test an integer argument before narrowing it. A negative
// argument arrives as a huge value and is refused, as are the surrogates.
bool ValidRune(std::uint64_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Writes exactly `digits` hex digits, highest first: 0xFEFF with four digits uses the shifts 12,
// 8, 4 and 0. Bits above that are dropped, so the caller picks a count that fits.
void AppendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(value >> shift) & 0xF]);
}

// Go's appendEscapedRune: `r` as it appears between `quote` characters.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Comes before the printable test because both characters are printable and would otherwise go
  // out bare, ending the literal early or starting an escape.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    EncodeRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexEscape(out, 'x', r, 2);
  } else if (!ValidRune(r)) {
    AppendHexEscape(out, 'u', kRuneError, 4);
  } else if (r < 0x10000) {
    AppendHexEscape(out, 'u', r, 4);
  } else {
    AppendHexEscape(out, 'U', r, 8);
  }
}

// Each round drops the bytes of one decoded rune, so the loop counts on DecodeRune giving a size
// of at least 1 for non-empty input. The reserved size is only a starting guess, as escapes make
// the text longer.
std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // The size tells a broken byte from a real U+FFFD in the text, which takes three bytes in
    // UTF-8. A stray 0xff is written as \xff and so is not lost.
    if (d.size == 1 && d.rune == kRuneError) {
      // An invalid byte.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out.push_back(quote);
  return out;
}

// An unusable value is replaced before quoting, so the result always holds exactly one character
// or escape between the single quotes.
std::string QuoteRune(std::uint64_t r, bool ascii_only) {
  const char32_t rune = ValidRune(r) ? static_cast<char32_t>(r) : kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, rune, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// Go's strconv.CanBackquote: whether `s` can be written as a raw string.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    if (d.size > 1) {
      // A byte order mark is invisible in a raw string, so it forces the escaped form.
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    // A raw string has no escapes, so a backquote cannot appear in it. Newlines are refused along
    // with the other control characters; only the tab is let through.
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

// --- Floats (Go's strconv.FormatFloat) --------------------------------------

namespace {

// A decimal number 0.d[0]d[1]... * 10^dp, without leading or trailing
// zeros; zero has no digits.
struct Decimal {
  std::string d;
  // Where the point stands relative to the first digit: 123.45 is "12345" with dp 3, and 0.00123
  // is "123" with dp -2.
  int dp = 0;
  bool neg = false;
};

// Reads the output of std::to_chars, fixed or scientific.
Decimal ParseDecimal(std::string_view text) {
  // Collects all digits and counts those before the point, then corrects for the exponent and
  // stripped zeros. "1.2345e+02" has one digit before the point and exponent 2, so dp is 3.
  // "0.00123" gives "000123" with dp 1; dropping three zeros leaves "123" and dp -2.
  Decimal dec;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    dec.neg = true;
    ++i;
  }
  int int_digits = 0;
  bool point = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      point = true;
      continue;
    }
    dec.d.push_back(text[i]);
    if (!point) ++int_digits;
  }
  int exp = 0;
  // std::from_chars takes a leading '-' but not a '+', so the plus sign is stepped over.
  if (i < text.size()) std::from_chars(text.data() + i + 1 + (text[i + 1] == '+'), text.data() + text.size(), exp);
  dec.dp = int_digits + exp;
  size_t lead = 0;
  while (lead < dec.d.size() && dec.d[lead] == '0') ++lead;
  dec.d.erase(0, lead);
  // Each leading zero dropped moves the first digit one place to the right of where dp had it.
  // Trailing zeros do not change the value, so they need no such correction.
  dec.dp -= static_cast<int>(lead);
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  if (dec.d.empty()) dec.dp = 0;
  return dec;
}

// Digits of `v`: the shortest that read back to the same value (prec < 0),
// or `prec` digits after the point (fixed), or `prec` significant digits.
Decimal DigitsOf(double v, bool float32, bool fixed, int prec) {
  // The largest double has 309 digits before the point, so 400 beyond the precision leaves room
  // for them, the sign and the point. The result's error code is not looked at, so this size must
  // stay sufficient.
  std::string buf(std::max(64, prec + 400), '\0');
  char* first = buf.data();
  char* last = buf.data() + buf.size();
  std::to_chars_result r;
  if (prec < 0) {
    // The shortest digits depend on the type: 0.1f prints as 0.1 when treated as a float, but
    // needs 0.10000000149011612 to read back as the same double.
    r = float32 ? std::to_chars(first, last, static_cast<float>(v), std::chars_format::scientific)
                : std::to_chars(first, last, v, std::chars_format::scientific);
  } else if (fixed) {
    r = std::to_chars(first, last, v, std::chars_format::fixed, prec);
  } else {
    // The scientific form counts digits after the point, one fewer than the significant digits.
    r = std::to_chars(first, last, v, std::chars_format::scientific, std::max(prec - 1, 0));
  }
  return ParseDecimal(std::string_view(first, r.ptr - first));
}

// `prec` is the number of digits after the point; places beyond the stored digits are filled with
// zeros. 123.45 with prec 4 gives 1.2345e+02.
void FormatE(std::string& out, const Decimal& d, int prec, char e) {
  if (d.neg) out.push_back('-');
  out.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) out.push_back(i < static_cast<int>(d.d.size()) ? d.d[i] : '0');
  }
  out.push_back(e);
  // Decimal puts the point before the first digit and this form puts it after, hence one less.
  // Zero has no digits and gets exponent 0.
  int exp = d.d.empty() ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  // The exponent has at least two digits, as in 1e-05.
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

void FormatF(std::string& out, const Decimal& d, int prec) {
  if (d.neg) out.push_back('-');
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) out.push_back(i < nd ? d.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit for the i-th place after the point. For 0.05 the digits are "5" with dp
      // -1: place 1 gives j = -1 and prints 0, place 2 gives j = 0 and prints 5.
      const int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[j] : '0');
    }
  }
}

// strconv.FormatFloat(v, verb, prec, 32 or 64) for the verbs e E f g G; a
// negative prec asks for the shortest digits.
std::string FormatFloat(double v, char verb, int prec, bool float32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const bool shortest = prec < 0;
  // Setting this bit lower-cases an ASCII letter, so E and G share the paths of e and g. The
  // original verb still chooses the case of the exponent letter.
  const char lower = static_cast<char>(verb | 0x20);
  Decimal d;
  if (shortest) {
    d = DigitsOf(v, float32, false, -1);
    const int nd = static_cast<int>(d.d.size());
    // Turns the count of shortest digits into the precision the verb expects. 1234.5 has five
    // digits and dp 4, which makes 4 for e, 1 for f and 5 for g.
    if (lower == 'e') prec = std::max(nd - 1, 0);
    else if (lower == 'f') prec = std::max(nd - d.dp, 0);
    else prec = nd;
  } else if (lower == 'f') {
    d = DigitsOf(v, float32, true, prec);
  } else {
    // For %g the precision counts significant digits, and there must be at least one.
    if (lower == 'g' && prec == 0) prec = 1;
    d = DigitsOf(v, float32, false, lower == 'e' ? prec + 1 : prec);
  }
  // Negative zero keeps its sign and prints as -0.
  d.neg = std::signbit(v);

  std::string out;
  const int nd = static_cast<int>(d.d.size());
  if (lower == 'e') {
    FormatE(out, d, prec, verb);
  } else if (lower == 'f') {
    FormatF(out, d, prec);
  } else {
    int eprec = prec;
    // When the digits already reach the point, a larger precision does not delay the switch to an
    // exponent. For 100 there is one digit and dp 3, so the limit stays at the given precision and
    // %.10g prints 100, not 1e+02.
    if (eprec > nd && nd >= d.dp) eprec = nd;
    // Shortest %g switches to an exponent from 1e+06 on.
    if (shortest) eprec = 6;
    const int exp = d.dp - 1;
    // 0.0001 has exponent -4 and stays in fixed form; 0.00001 has -5 and becomes 1e-05.
    if (exp < -4 || exp >= eprec) {
      // Cutting the precision to the digits at hand leaves out padding zeros, so %.10g of 1e20
      // prints 1e+20.
      if (prec > nd) prec = nd;
      FormatE(out, d, prec - 1, verb == 'G' ? 'E' : 'e');
    } else {
      if (prec > d.dp) prec = nd;
      FormatF(out, d, std::max(prec - d.dp, 0));
    }
  }
  return out;
}

}  // namespace

// --- The printer (Go's fmt.pp and fmt.fmt) ----------------------------------

namespace format_internal {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, which must be released with free and not delete. If
  // demangling fails, the raw name from type_info is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

namespace {

using Kind = Arg::Kind;

// The settings of one verb, reset at each '%'. The elements of a list or map are all printed with
// the same copy, so a method that changes a flag for its own use must put it back.
struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  int wid = 0;
  int prec = 0;
};

// Widths and precisions past this are refused, as Go does.
bool TooLarge(long long x) { return x > 1'000'000 || x < -1'000'000; }

// Serves a single Format call, since buf_, the wrapped index and the record of explicit indexes
// are not reset. It only views the arguments, which must outlive it.
class Printer {
 public:
  Printer(std::span<const Arg> args, bool wrap_errors) : args_(args), wrap_errors_(wrap_errors) {}

  void DoPrintf(std::string_view format);
  // A mutable reference, so that Format can move the text out; the printer should not be used
  // after that.
  std::string& Output() { return buf_; }
  int Wrapped() const { return wrapped_; }

 private:
  // Output helpers with the current flags.
  void WritePadding(int n);
  void Pad(std::string_view s);

  // Printing one argument.
  void PrintArg(const Arg& arg, char32_t verb, int index);
  void BadVerb(const Arg& arg, char32_t verb);
  void WriteVerb(char32_t verb) { EncodeRune(buf_, verb); }

  void FmtBool(bool v, const Arg& arg, char32_t verb);
  void FmtIntegerVerb(std::uint64_t v, bool is_signed, const Arg& arg, char32_t verb);
  void FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtC(std::uint64_t c);
  void FmtUnicode(std::uint64_t u);
  void FmtFloatVerb(double v, bool float32, const Arg& arg, char32_t verb);
  void FmtFloat(double v, bool float32, char verb, int prec);
  void FmtStringVerb(std::string_view s, const Arg& arg, char32_t verb);
  void FmtS(std::string_view s);
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtBytesVerb(std::string_view bytes, char32_t verb);
  void PrintList(const Arg& arg, char32_t verb);
  void PrintMap(const Arg& arg, char32_t verb);

  std::string_view TruncateString(std::string_view s) const;

  // Parsing the format.
  bool IntFromArg(int& arg_num, int& value);
  void ArgNumber(int& arg_num, std::string_view format, size_t& i, bool& after_index);

  std::span<const Arg> args_;
  // Switched off by the first unsuitable %w, which keeps later ones in the same format from
  // wrapping.
  bool wrap_errors_;
  std::string buf_;
  Flags f_;
  bool erroring_ = false;   // inside a wrong-verb text: no String() or Error()
  bool reordered_ = false;  // argument indexes were used
  // Set to true again before each verb; when false, DoPrintf writes BADINDEX instead of printing
  // the argument.
  bool good_arg_num_ = true;
  // Position in args_ of the error that %w took, or -1 for none.
  int wrapped_ = -1;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  // Width is counted in runes, not bytes, so a two-byte character padded to 3 gets two fill
  // characters. Text wider than the field makes this negative and WritePadding then does nothing.
  const int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

// Precision counts runes and the cut falls between them: two runes of "héllo" are the three bytes
// of "hé". The result is a view into `s`, not a copy.
std::string_view Printer::TruncateString(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  size_t i = 0;
  while (i < s.size()) {
    if (--n < 0) return s.substr(0, i);
    i += DecodeRune(s.substr(i)).size;
  }
  return s;
}

// --- Booleans and integers

void Printer::FmtBool(bool v, const Arg& arg, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(arg, verb);
  }
}

// `v` holds the raw 64 bits of either kind of integer; `is_signed` says whether the top bit is a
// sign.
void Printer::FmtIntegerVerb(std::uint64_t v, bool is_signed, const Arg& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        // %#v of an unsigned number is 0x...
        const bool sharp = f_.sharp;
        // DoPrintf has moved # into sharp_v for %v, so it is turned on here to get the prefix: %#v
        // of an unsigned 255 is 0xff.
        f_.sharp = true;
        FmtInteger(v, 16, false, 'v', kLowerDigits);
        f_.sharp = sharp;
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      }
      break;
    case 'd': FmtInteger(v, 10, is_signed, verb, kLowerDigits); break;
    case 'b': FmtInteger(v, 2, is_signed, verb, kLowerDigits); break;
    case 'o':
    case 'O': FmtInteger(v, 8, is_signed, verb, kLowerDigits); break;
    case 'x': FmtInteger(v, 16, is_signed, verb, kLowerDigits); break;
    case 'X': FmtInteger(v, 16, is_signed, verb, kUpperDigits); break;
    case 'c': FmtC(v); break;
    case 'q': Pad(QuoteRune(v, f_.plus)); break;
    case 'U': FmtUnicode(v); break;
    default: BadVerb(arg, verb); break;
  }
}

void Printer::FmtInteger(std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit in a signed value.
  if (negative) u = 0 - u;

  // Leading zeros come from a precision (%.3d) or from the zero flag with a
  // width (%03d); with both, the width pads with spaces.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      // Precision 0 and value 0 print nothing but the padding.
      const bool zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    // %05d of -42 asks for four digits, and "0042" plus the sign fills the five columns.
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  std::string digits_rev;  // written right to left
  // The body runs at least once, so zero still gets one digit.
  do {
    digits_rev.push_back(digits[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(digits_rev.size()) < prec) digits_rev.push_back('0');

  if (f_.sharp) {
    if (base == 2) {
      // Prefixes are appended backwards because the whole text is reversed below, after the sign
      // has gone on last.
      digits_rev += "b0";
    } else if (base == 8) {
      // Octal needs only one leading zero, so none is added if a precision or the value zero
      // already supplied it: %#o of 8 is 010 and of 0 is 0.
      if (digits_rev.back() != '0') digits_rev.push_back('0');
    } else if (base == 16) {
      digits_rev.push_back(digits[16]);
      digits_rev.push_back('0');
    }
  }
  if (verb == 'O') digits_rev += "o0";
  if (negative) {
    digits_rev.push_back('-');
  } else if (f_.plus) {
    digits_rev.push_back('+');
  } else if (f_.space) {
    digits_rev.push_back(' ');
  }
  std::reverse(digits_rev.begin(), digits_rev.end());

  // Zero padding was done above as a precision.
  const bool zero = f_.zero;
  // With the flag left on, Pad could put zeros in front of the sign. It is restored for the next
  // list element: %03d of 1 and 2 gives [001 002], but without the restore the second would be
  // padded with spaces.
  f_.zero = false;
  Pad(digits_rev);
  f_.zero = zero;
}

void Printer::FmtC(std::uint64_t c) {
  std::string s;
  // The range is checked on all 64 bits, before the cast could cut a huge or negative number down
  // to a valid-looking rune.
  EncodeRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(s);
}

void Printer::FmtUnicode(std::uint64_t u) {
  int prec = 4;
  // A precision can only raise the minimum of four digits: 0x41 prints as U+0041, and %.6U gives
  // U+000041.
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  std::uint64_t v = u;
  do {
    hex.insert(hex.begin(), kUpperDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(hex.size()) < prec) hex.insert(hex.begin(), '0');
  std::string s = "U+" + hex;
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    EncodeRune(s, static_cast<char32_t>(u));
    s += "'";
  }
  const bool zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = zero;
}

// --- Floats

void Printer::FmtFloatVerb(double v, bool float32, const Arg& arg, char32_t verb) {
  switch (verb) {
    // A precision of -1 asks for the shortest digits; f and e default to six places. FmtFloat lets
    // a precision from the format override either.
    case 'v': FmtFloat(v, float32, 'g', -1); break;
    case 'g':
    case 'G': FmtFloat(v, float32, static_cast<char>(verb), -1); break;
    case 'f':
    case 'e':
    case 'E': FmtFloat(v, float32, static_cast<char>(verb), 6); break;
    case 'F': FmtFloat(v, float32, 'f', 6); break;
    default: BadVerb(arg, verb); break;
  }
}

void Printer::FmtFloat(double v, bool float32, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // The number with a sign always in front: '+' when positive.
  std::string num = FormatFloat(v, verb, prec, float32);
  // From here num[0] is the sign and num[1] the first digit or letter, which the tests below rely
  // on.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';

  // Infinities and NaN are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool zero = f_.zero;
    f_.zero = false;
    // NaN has no sign, so the added '+' goes unless a sign or space was asked for. Infinity keeps
    // its sign even under plain %v.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = zero;
    return;
  }

  // %#g and friends keep the point and the trailing zeros.
  if (f_.sharp) {
    int digits = 0;
    // For g this is the number of significant digits still owed. 1.5 under %#g starts at 6, its
    // two digits leave 4, and four zeros make 1.50000. Leading zeros do not count.
    if (verb == 'v' || verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'e' || c == 'E') {
        // The exponent is set aside so that zeros go before it: 1e+06 under %#g becomes
        // 1.00000e+06.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      // A lone leading 0 counts once.
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    for (; digits > 0; --digits) num.push_back('0');
    num += tail;
  }

  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // %08.2f of -3.14159 has the five characters -3.14, so three zeros go after the sign:
      // -0003.14.
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // No sign was asked for, so the working '+' is dropped. Zero padding can then come from Pad, as
  // there is no sign to step over.
  Pad(std::string_view(num).substr(1));
}

// --- Strings and bytes

void Printer::FmtStringVerb(std::string_view s, const Arg& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      break;
    case 's': FmtS(s); break;
    case 'x': FmtSbx(s, kLowerDigits); break;
    case 'X': FmtSbx(s, kUpperDigits); break;
    case 'q': FmtQ(s); break;
    default: BadVerb(arg, verb); break;
  }
}

void Printer::FmtS(std::string_view s) { Pad(TruncateString(s)); }

void Printer::FmtSbx(std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  // Precision counts input bytes, not hex digits: %.2x of "abc" is 6162.
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  // The width of the encoding, with the 0x prefixes and spaces.
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // The total is worked out first because the bytes are written straight to buf_ without Pad.
      // "% #x" of three bytes takes 6 digits, doubled to 12 for the prefixes, plus 2 spaces: 14
      // columns. Without the space flag one prefix serves all, giving 8.
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input gets no 0x prefix, only the padding.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    // Without the unsigned type, a byte from 0x80 up could be negative and index outside the digit
    // table.
    const auto c = static_cast<unsigned char>(s[i]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

void Printer::FmtQ(std::string_view s) {
  // Cut before quoting, so that precision counts characters of the source and cannot split an
  // escape or lose the closing quote.
  s = TruncateString(s);
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  Pad(f_.plus ? QuoteToASCII(s) : Quote(s));
}

void Printer::FmtBytesVerb(std::string_view bytes, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
      buf_.push_back('[');
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        FmtInteger(static_cast<unsigned char>(bytes[i]), 10, false, verb, kLowerDigits);
      }
      buf_.push_back(']');
      break;
    case 's': FmtS(bytes); break;
    case 'x': FmtSbx(bytes, kLowerDigits); break;
    case 'X': FmtSbx(bytes, kUpperDigits); break;
    case 'q': FmtQ(bytes); break;
    default: {
      // Other verbs go to each byte, as to the elements of any list.
      buf_.push_back('[');
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        // Each byte becomes an argument of its own, complete with a type name, so that PrintArg
        // can also report an unsuitable verb for it.
        Arg byte;
        byte.kind = Kind::kUint;
        byte.u = static_cast<unsigned char>(bytes[i]);
        byte.type_name = &TypeName<unsigned char>;
        PrintArg(byte, verb, -1);
      }
      buf_.push_back(']');
      break;
    }
  }
}

// --- Lists and maps

struct ElementState {
  // Carries what the visit callbacks need, since those lambdas capture nothing and get it through
  // a void pointer. It lives on the caller's stack and is valid only while visit runs.
  Printer* printer;
  char32_t verb;
  bool first;
};

// Width and flags apply to each element and not to the list as a whole: %3d of 1 and 2 gives [  1
// 2].
void Printer::PrintList(const Arg& arg, char32_t verb) {
  buf_.push_back('[');
  ElementState state{this, verb, true};
  arg.composite.visit(arg.composite.object, &state, [](void* p, const Arg*, const Arg& value) {
    auto* s = static_cast<ElementState*>(p);
    if (!s->first) s->printer->buf_.push_back(' ');
    s->first = false;
    s->printer->PrintArg(value, s->verb, -1);
  });
  buf_.push_back(']');
}

// Entries appear in the order visit delivers them. The key pointer is dereferenced unchecked, so
// visit must supply a key with each value.
void Printer::PrintMap(const Arg& arg, char32_t verb) {
  buf_ += "map[";
  ElementState state{this, verb, true};
  arg.composite.visit(arg.composite.object, &state, [](void* p, const Arg* key, const Arg& value) {
    auto* s = static_cast<ElementState*>(p);
    if (!s->first) s->printer->buf_.push_back(' ');
    s->first = false;
    s->printer->PrintArg(*key, s->verb, -1);
    s->printer->buf_.push_back(':');
    s->printer->PrintArg(value, s->verb, -1);
  });
  buf_.push_back(']');
}

// --- One argument

bool IsStringVerb(char32_t verb) { return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q'; }

// `index` is the argument's position in args_, or -1 for values nested in a list or map and for
// those printed inside error text. %w can therefore take only a top-level argument.
void Printer::PrintArg(const Arg& arg, char32_t verb, int index) {
  if (arg.kind == Kind::kNil) {
    if (verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(arg, verb);
    }
    return;
  }

  // %w wraps one error, and only in Errorf.
  if (verb == 'w') {
    if (arg.kind != Kind::kError || !wrap_errors_ || wrapped_ >= 0 || index < 0) {
      // A second or misplaced %w also cancels an earlier good one, so the resulting error then
      // wraps nothing.
      wrapped_ = -1;
      wrap_errors_ = false;
      BadVerb(arg, verb);
      return;
    }
    wrapped_ = index;
    verb = 'v';
  }

  switch (arg.kind) {
    case Kind::kNil: break;
    case Kind::kBool: FmtBool(arg.b, arg, verb); break;
    case Kind::kInt: FmtIntegerVerb(static_cast<std::uint64_t>(arg.i), true, arg, verb); break;
    case Kind::kUint: FmtIntegerVerb(arg.u, false, arg, verb); break;
    case Kind::kFloat: FmtFloatVerb(arg.f, arg.float32, arg, verb); break;
    case Kind::kString: FmtStringVerb(std::string_view(arg.str.data, arg.str.size), arg, verb); break;
    case Kind::kBytes: FmtBytesVerb(std::string_view(arg.str.data, arg.str.size), verb); break;
    case Kind::kDuration:
      // A Stringer for the string verbs, a number otherwise.
      if (!erroring_ && IsStringVerb(verb)) {
        FmtStringVerb(FormatDuration(Duration(arg.i)), arg, verb);
      } else {
        FmtIntegerVerb(static_cast<std::uint64_t>(arg.i), true, arg, verb);
      }
      break;
    case Kind::kError:
      if (erroring_) {
        // How Go shows an *errors.errorString inside a wrong-verb text.
        buf_ += "&{" + arg.error->Message() + "}";
      } else if (IsStringVerb(verb)) {
        FmtStringVerb(arg.error->Message(), arg, verb);
      } else {
        BadVerb(arg, verb);
      }
      break;
    case Kind::kStringer:
      if (erroring_ || IsStringVerb(verb)) {
        const std::string text = arg.stringer.to_string(arg.stringer.object);
        // Inside wrong-verb text the string is appended as it is, without width, precision or
        // quoting.
        if (erroring_) {
          buf_ += text;
        } else {
          FmtStringVerb(text, arg, verb);
        }
      } else {
        BadVerb(arg, verb);
      }
      break;
    case Kind::kList: PrintList(arg, verb); break;
    case Kind::kMap: PrintMap(arg, verb); break;
  }
}

// Go's text for a verb that does not suit the argument: %!d(string=x).
void Printer::BadVerb(const Arg& arg, char32_t verb) {
  // Makes the nested PrintArg show errors, durations and Stringers in their plain forms. That call
  // uses 'v', which every kind accepts, so it does not come back here.
  erroring_ = true;
  buf_ += "%!";
  WriteVerb(verb);
  buf_.push_back('(');
  if (arg.kind == Kind::kNil) {
    buf_ += "<nil>";
  } else {
    buf_ += arg.type_name();
    buf_.push_back('=');
    PrintArg(arg, 'v', -1);
  }
  buf_.push_back(')');
  erroring_ = false;
}

// --- The format

bool Printer::IntFromArg(int& arg_num, int& value) {
  value = 0;
  if (arg_num >= static_cast<int>(args_.size())) return false;
  // The argument is used up even if it turns out not to be an integer, so the verb after a bad '*'
  // takes the next one.
  const Arg& arg = args_[arg_num++];
  bool ok = false;
  if (arg.kind == Kind::kInt || arg.kind == Kind::kDuration) {
    // Checked at full width before the cast to int, which could otherwise turn a huge value into a
    // small one.
    ok = !TooLarge(arg.i);
    if (ok) value = static_cast<int>(arg.i);
  } else if (arg.kind == Kind::kUint) {
    ok = arg.u <= 1'000'000;
    if (ok) value = static_cast<int>(arg.u);
  }
  return ok;
}

// Reads a decimal number at s[i..end); none when there are no digits or
// when it is too large.
bool ParseNum(std::string_view s, size_t& i, size_t end, int& num) {
  num = 0;
  bool isnum = false;
  if (i >= end) return false;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Testing before the next digit is added keeps the multiplication by ten far from int
    // overflow. On failure `i` jumps to the end, so DoPrintf finds no verb and writes NOVERB.
    if (TooLarge(num)) {
      i = end;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    isnum = true;
  }
  return isnum;
}

// An explicit argument index, "[3]", at format[i].
void Printer::ArgNumber(int& arg_num, std::string_view format, size_t& i, bool& after_index) {
  after_index = false;
  if (i >= format.size() || format[i] != '[') return;
  // Set even when the index proves bad; from then on leftover arguments are not reported as EXTRA.
  reordered_ = true;
  // Go's parseArgNumber: the index and the bytes it takes.
  const std::string_view rest = format.substr(i);
  int index = 0;
  // If there is no closing bracket, only the '[' is skipped.
  size_t width = 1;
  bool ok = false;
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == ']') {
        size_t k = 1;
        int n = 0;
        const bool isnum = ParseNum(rest, k, j, n);
        // The digits must run right up to the bracket, so "[3x]" is refused.
        if (!isnum || k != j) {
          width = j + 1;
        } else {
          // Indexes in the format start at 1, positions in args_ at 0.
          index = n - 1;
          width = j + 1;
          ok = true;
        }
        break;
      }
    }
  }
  if (ok && index >= 0 && index < static_cast<int>(args_.size())) {
    arg_num = index;
    i += width;
    after_index = true;
    return;
  }
  good_arg_num_ = false;
  // The bad index is stepped over so that the verb after it can still be named in the BADINDEX
  // text.
  i += width;
  after_index = ok;
}

// Parses each verb in a fixed order: flags, index, width, precision, index, verb. `arg_num` is the
// next argument to use; an explicit index moves it, and later verbs carry on from there.
void Printer::DoPrintf(std::string_view format) {
  const size_t end = format.size();
  const int num_args = static_cast<int>(args_.size());
  int arg_num = 0;
  bool after_index = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags and a lower-case verb.
        if (c >= 'a' && c <= 'z' && arg_num < num_args) {
          if (c == 'v') {
            // Moved rather than copied, because # and + mean something else under %v. If sharp
            // stayed set, %#v of 1.5 would print as 1.50000.
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(args_[arg_num], static_cast<char32_t>(c), arg_num);
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) continue;

    // An index here may belong to a '*' or to the verb. In "%[2]*[1]d" the width comes from the
    // second argument and the value from the first.
    ArgNumber(arg_num, format, i, after_index);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(arg_num, f_.wid);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        // A negative width pads on the right.
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The '*' has used the index, so the verb may have one of its own.
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, end, f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ArgNumber(arg_num, format, i, after_index);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(arg_num, f_.prec);
        if (f_.prec < 0) {
          // Unlike a negative width, a negative precision has no meaning and is reported as
          // BADPREC.
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, end, f_.prec);
        if (!f_.prec_present) {
          // A point without digits means precision zero, so %.f prints no decimals.
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) ArgNumber(arg_num, format, i, after_index);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    // The unsigned cast keeps a byte from 0x80 up from being sign-extended, so the test for a
    // multi-byte verb works.
    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      const DecodedRune d = DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.size;
    }
    i += size;

    if (verb == '%') {
      buf_.push_back('%');  // takes no argument, ignores width and precision
    } else if (!good_arg_num_) {
      buf_ += "%!";
      WriteVerb(verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= num_args) {
      buf_ += "%!";
      WriteVerb(verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args_[arg_num], verb, arg_num);
      ++arg_num;
    }
  }

  // Arguments left over, unless indexes were used.
  if (!reordered_ && arg_num < num_args) {
    // Clears the last verb's width and flags, which would otherwise shape this list. With "%d" and
    // the arguments 1 and "x" the result is 1%!(EXTRA string=x).
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (int k = arg_num; k < num_args; ++k) {
      if (k > arg_num) buf_ += ", ";
      const Arg& arg = args_[k];
      if (arg.kind == Kind::kNil) {
        buf_ += "<nil>";
      } else {
        buf_ += arg.type_name();
        buf_.push_back('=');
        PrintArg(arg, 'v', -1);
      }
    }
    buf_.push_back(')');
  }
}

}  // namespace

// `wrapped` may be null when the caller has no use for the index.
std::string Format(std::string_view format, std::span<const Arg> args, bool wrap_errors, int* wrapped) {
  Printer p(args, wrap_errors);
  p.DoPrintf(format);
  if (wrapped != nullptr) *wrapped = p.Wrapped();
  // Output returns a reference, so without the move the text would be copied.
  return std::move(p.Output());
}

// `args` must be the same list that Format was given, as `wrapped` is a position in it. Without a
// usable index the result is a plain error that carries only the message.
Error MakeErrorf(std::string message, std::span<const Arg> args, int wrapped) {
  if (wrapped < 0 || wrapped >= static_cast<int>(args.size()) || args[wrapped].kind != Arg::Kind::kError) {
    return Error(std::move(message));
  }
  return Error::Wrapping(std::move(message), *args[wrapped].error);
}

}  // namespace format_internal
}  // namespace pellora::base
