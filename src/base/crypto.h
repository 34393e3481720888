// Cryptographic helpers on OpenSSL: random bytes and tokens, SHA-256, hex,
// and a constant-time comparison. Byte strings are held in std::string.
// All functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora::base {

// `n` bytes from the operating system's cryptographic random source; an
// error when the source fails.
Result<std::string> RandomBytes(std::size_t n);

// `nbytes` random bytes as lower-case hexadecimal (2 * nbytes characters).
Result<std::string> RandomHexToken(std::size_t nbytes);
// `nbytes` random bytes in unpadded base64url (RFC 4648 section 5: the URL
// alphabet "-" and "_", no "="), as Go's base64.RawURLEncoding writes them
// (Base64RawURLEncode of base/base64.h).
Result<std::string> RandomBase64URLToken(std::size_t nbytes);

// The SHA-256 digest of `data`: 32 raw bytes.
std::string Sha256(std::string_view data);
// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view data);
// Decodes hexadecimal of either case. Errors as Go's encoding/hex gives them:
// "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex
// string" (kind kInvalid).
Result<std::string> HexDecode(std::string_view hex);

// Whether `a` and `b` are equal, in a time that depends only on their
// lengths (unequal lengths return false at once, as Go's subtle package does).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pellora::base
