// How many times longer tests wait for what must happen when a sanitizer
// slows every step of the code under test. Scales the bounds of waits only,
// never an expectation of speed. Test-only; constant.
#pragma once

namespace pellora::base {

// PELLORA_SANITIZED_PROGRAM: an end-to-end harness, built without the
// sanitizers itself, whose program under test has them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(PELLORA_SANITIZED_PROGRAM)
inline constexpr int kSanitizerPace = 3;
#else
inline constexpr int kSanitizerPace = 1;
#endif

}  // namespace pellora::base
