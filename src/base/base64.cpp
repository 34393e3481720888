/*
 * Turns bytes into base64 text and back, in a padded standard form and an unpadded URL-safe one.
 * The public functions are thin wrappers that pass one of two constant Encoding tables to a shared
 * encoder or decoder. Encoding packs three bytes into 24 bits and cuts them into four 6-bit
 * indexes. Decoding runs quantum by quantum, with the input position and an end flag carried
 * between calls by reference, and stops at the first misplaced byte. Nothing here changes shared
 * state.
 */
#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace pellora::base {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only at indexes 62 and 63.
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a decoded value, as those run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xff;

struct Encoding {
  std::string_view alphabet;
  bool padded;
  // Indexed by byte value. '=' and line breaks stay kInvalid too, which is what sends them to the
  // special cases in DecodeQuantum.
  std::array<std::uint8_t, 256> decode_map{};

  constexpr Encoding(std::string_view a, bool p) : alphabet(a), padded(p) {
    for (auto& v : decode_map) v = kInvalid;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      decode_map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
  }
};

constexpr Encoding kStd(kStdAlphabet, true);
constexpr Encoding kRawURL(kURLAlphabet, false);

std::string Encode(const Encoding& enc, const std::uint8_t* data, std::size_t n) {
  std::string out;
  // Exact for the padded form, an upper bound for the other: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += enc.alphabet[(v >> 18) & 0x3f];
    out += enc.alphabet[(v >> 12) & 0x3f];
    out += enc.alphabet[(v >> 6) & 0x3f];
    out += enc.alphabet[v & 0x3f];
  }
  std::size_t rest = n - i;
  if (rest == 0) return out;
  // The one or two last bytes sit at the top of the 24 bits, with zeros below. "f" is 0x66, so the
  // indexes are 25 and 32: "Zg", then "==" if padded.
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += enc.alphabet[(v >> 18) & 0x3f];
  out += enc.alphabet[(v >> 12) & 0x3f];
  if (rest == 2) {
    out += enc.alphabet[(v >> 6) & 0x3f];
    if (enc.padded) out += '=';
  } else if (enc.padded) {
    out += "==";
  }
  return out;
}

Error CorruptInput(std::size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset), ErrorKind::kInvalid);
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes the quantum of up to four characters that starts at `si`, the way
// Go's decoder does (which fixes the offsets its errors report). Appends the
// bytes to `out`, advances `si` and sets `done` at the end of the input.
Status DecodeQuantum(const Encoding& enc, std::string_view src, std::size_t& si,
                     std::vector<std::uint8_t>& out, bool& done) {
  std::array<std::uint8_t, 4> dbuf{};
  std::size_t dlen = 4;
  for (std::size_t j = 0; j < dbuf.size(); ++j) {
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return {};
      }
      // One character holds only 6 bits, less than a byte, and the padded form may not stop inside
      // a quantum. "Zm9" ends with si = 3 and j = 3, so offset 0 is reported.
      if (j == 1 || enc.padded) return Fail(CorruptInput(si - j));
      dlen = j;
      done = true;
      break;
    }
    char in = src[si++];
    // The cast keeps bytes above 0x7f from becoming negative indexes where char is signed.
    std::uint8_t value = enc.decode_map[static_cast<unsigned char>(in)];
    if (value != kInvalid) {
      dbuf[j] = value;
      continue;
    }
    if (IsNewline(in)) {
      // At j = 0 this wraps around, and the loop's ++j brings it back to 0.
      --j;  // skipped, does not count
      continue;
    }
    // si has already moved past the bad character, hence the - 1.
    if (!enc.padded || in != '=') return Fail(CorruptInput(si - 1));

    // Padding: only after two or three characters of the quantum.
    if (j < 2) return Fail(CorruptInput(si - 1));
    if (j == 2) {
      // "==" is expected; the first '=' is consumed.
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return Fail(CorruptInput(src.size()));
      if (src[si] != '=') return Fail(CorruptInput(si - 1));
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    if (si < src.size()) return Fail(CorruptInput(si));  // data after the padding
    dlen = j;
    done = true;
    break;
  }
  std::uint32_t v = (std::uint32_t{dbuf[0]} << 18) | (std::uint32_t{dbuf[1]} << 12) |
                    (std::uint32_t{dbuf[2]} << 6) | dbuf[3];
  std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(v >> 16),
                                    static_cast<std::uint8_t>(v >> 8),
                                    static_cast<std::uint8_t>(v)};
  // n characters carry n - 1 whole bytes: 4 give 3, 3 give 2 and 2 give 1.
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(dlen - 1));
  return {};
}

Result<std::vector<std::uint8_t>> Decode(const Encoding& enc, std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  bool done = false;
  // The end is found by a call that starts there: "Zm9v" takes two calls, and empty text takes
  // one.
  while (!done && si <= text.size()) {
    if (auto st = DecodeQuantum(enc, text, si, out, done); !st) return Fail(st.error());
  }
  return out;
}

const std::uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  return Encode(kStd, data.data(), data.size());
}
std::string Base64Encode(std::string_view data) { return Encode(kStd, Bytes(data), data.size()); }

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) { return Decode(kStd, text); }

std::string Base64RawURLEncode(std::span<const std::uint8_t> data) {
  return Encode(kRawURL, data.data(), data.size());
}
std::string Base64RawURLEncode(std::string_view data) {
  return Encode(kRawURL, Bytes(data), data.size());
}

Result<std::vector<std::uint8_t>> Base64RawURLDecode(std::string_view text) {
  return Decode(kRawURL, text);
}

}  // namespace pellora::base
