// The spoken mute grammar: ten compiled patterns matched against a
// normalised, lower-case utterance ("mute sorrelby for twenty minutes",
// "unmute them all", "what's muted?"). A built value is read-only and safe to
// share between threads; muteGrammar() (tables.h) hands out the one shared
// value.
#pragma once

#include <memory>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace pellora::daemon {

struct mutePhrases {
  std::unique_ptr<const re2::RE2> asked;       // asking what is muted
  std::unique_ptr<const re2::RE2> unmute;      // group 1: the target, optional
  std::unique_ptr<const re2::RE2> mute;        // group 1: "everything"/"all"; group 2: the rest
  std::unique_ptr<const re2::RE2> forHour;     // "... for an hour"
  std::unique_ptr<const re2::RE2> forHalf;     // "... for half an hour"
  std::unique_ptr<const re2::RE2> forN;        // group 1: the count; group 2: the unit
  std::unique_ptr<const re2::RE2> forMorning;  // "... until tomorrow morning", "overnight"
  std::unique_ptr<const re2::RE2> forever;     // "... until I say so", "for good"
  std::unique_ptr<const re2::RE2> all;         // "... completely", "questions too"
  std::unique_ptr<const re2::RE2> trim;        // leading and trailing target noise

  mutePhrases();
  mutePhrases(mutePhrases&&) noexcept;
  mutePhrases& operator=(mutePhrases&&) noexcept;
  ~mutePhrases();
};

// Compiles the ten patterns in field order; an error names the pattern
// that failed. Every call compiles afresh: read the shared value through
// muteGrammar() instead.
base::Result<mutePhrases> newMutePhrases();

}  // namespace pellora::daemon
