/*
 * Computes a 64-bit hash, one byte at a time.
 */
#include "base/hash.h"

namespace pellora::base {

std::uint64_t Fnv1a64(std::string_view data) {
  constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t hash = kOffsetBasis;
  for (const char c : data) {
    // An uncast negative char would also flip the upper 56 bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= kPrime;
  }
  return hash;
}

}  // namespace pellora::base
