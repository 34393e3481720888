/*
 * Puts OpenSSL's random source, SHA-256 and memory comparison behind functions on strings, and
 * adds a hexadecimal codec of its own. The token functions draw raw bytes through RandomBytes and
 * then encode them, passing a failure on unchanged, so no token is built from a partial read.
 * Operations that can fail on input or on the random source return a Result; the decoder's
 * messages follow Go's wording.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include <fmt/core.h>

#include "base/base64.h"

namespace pellora::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report a stale cause. A code of 0 means the queue was empty.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The value of a hexadecimal digit, or -1.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's InvalidByteError text: the byte as a rune in "%#U" form, which adds
// the character itself when Go counts it printable (Latin-1 included).
Error InvalidHexByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  // Leaves out control codes, the no-break space (0xa0) and the soft hyphen (0xad); for these the
  // message ends after the U+ number.
  bool printable = (c >= 0x20 && c <= 0x7e) || (c >= 0xa1 && c != 0xad);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {  // the rune's UTF-8 form
      // Two bytes are enough up to 0xff: 0xc3 gives 0xc0 | 3 = 0xc3, then 0x80 | 3 = 0x83.
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += "'";
  }
  return Error(std::move(text), ErrorKind::kInvalid);
}

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so a larger request is filled in pieces. For n = 0 the loop
    // is skipped and the result is empty.
    int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Fail("crypto/rand: reading random bytes: " + OpenSSLErrorText());
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

Result<std::string> RandomHexToken(std::size_t nbytes) {
  auto bytes = RandomBytes(nbytes);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

Result<std::string> RandomBase64URLToken(std::size_t nbytes) {
  auto bytes = RandomBytes(nbytes);
  if (!bytes) return Fail(bytes.error());
  return Base64RawURLEncode(*bytes);
}

std::string Sha256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int size = 0;
  // EVP_Digest with SHA-256 fails only when memory runs out; OpenSSL treats
  // that as fatal elsewhere too.
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(),
             nullptr);
  return digest;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned matters: as a negative char, a byte from 0x80 up would give a negative index into the
  // digit table.
  for (unsigned char c : data) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  std::size_t i = 0;
  // Written as i + 1 < size because size() - 1 would wrap round on empty input. Afterwards i
  // equals the size for even lengths and points at the leftover digit for odd ones.
  for (; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(static_cast<unsigned char>(hex[i]));
    if (hi < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(hex[i])));
    int lo = HexValue(static_cast<unsigned char>(hex[i + 1]));
    if (lo < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(hex[i + 1])));
    // "DE" gives 13 << 4 | 14 = 0xde.
    out += static_cast<char>((hi << 4) | lo);
  }
  if (i < hex.size()) {
    // As Go does: a bad last character is reported before the odd length.
    if (HexValue(static_cast<unsigned char>(hex[i])) < 0) {
      return Fail(InvalidHexByte(static_cast<unsigned char>(hex[i])));
    }
    return Fail("encoding/hex: odd length hex string", ErrorKind::kInvalid);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null data pointer, so it is never handed to the comparison.
  if (a.empty()) return true;
  // Goes through all the bytes wherever they differ, whereas an ordinary comparison may stop at
  // the first difference and so show its position through timing.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pellora::base
