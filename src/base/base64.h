// Base64 as Go's encoding/base64 writes and reads it: the standard alphabet
// with padding (StdEncoding) and the URL-safe alphabet without padding
// (RawURLEncoding). Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellora::base {

// Standard alphabet, padded with '=' to a multiple of four characters.
std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);

// Reads the standard padded form. Line feeds and carriage returns are
// skipped; anything else out of place fails with Go's text, "illegal base64
// data at input byte N", N counting from 0 in `text`.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), no padding.
std::string Base64RawURLEncode(std::span<const std::uint8_t> data);
std::string Base64RawURLEncode(std::string_view data);

// Reads the URL-safe unpadded form; '=' is refused like any other stray byte.
Result<std::vector<std::uint8_t>> Base64RawURLDecode(std::string_view text);

}  // namespace pellora::base
