// Scene data read from JSON, and a part's scene carried on from the middle
// of its line: the word number of a cue, a copy of a scene that may be
// changed, the first word of an interrupted sentence, and the scene of a
// line that begins with a bridge of its own and goes on from a word of the
// part. Pure functions over values they are given: thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/fwd.h"

namespace pellora::daemon {

// A JSON number as an integer: an integer as it is, a float truncated toward
// zero, a number kept as its text when it is a base-10 integer. Anything
// else is no number, and so is a float that no 64-bit integer holds (NaN,
// an infinity, 1e300): scenes come from plugins and models.
std::optional<std::int64_t> intValue(const json::Value& v);

// A copy of JSON-shaped data that can be changed while `v` stays as it was;
// made level by level, so a deep nest cannot exhaust the stack.
json::Value deepCopy(const json::Value& v);

// `word` moved by `by` words, held at the ends of the 64-bit range instead
// of wrapping: a cue's word near the limit stays a large word.
std::int64_t shiftWord(std::int64_t word, std::int64_t by);

// The index of the first word of the sentence of `text` that holds word
// `word`; words are runs of non-blank characters, and a word ending in ".",
// "?" or "!" ends a sentence.
int sentenceStart(std::string_view text, int word);

// A new scene for a line of `lead` words of its own followed by the words of
// the scene's own line from word `from` on: what the cues before `from` had
// built or lit is built and lit at word 0, the later cues fire at the same
// words of the new line, and cues with no word number are kept as they are.
// `scene` is not changed; null gives null.
json::Value resumedScene(const json::Value& scene, std::int64_t from, std::int64_t lead);

}  // namespace pellora::daemon
