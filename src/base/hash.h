// Non-cryptographic hashes with Go's results. Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellora::base {

// FNV-1a, 64 bits, of the bytes of `data`: Go's hash/fnv New64a.
std::uint64_t Fnv1a64(std::string_view data);

}  // namespace pellora::base
