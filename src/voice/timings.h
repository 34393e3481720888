// Word timings for captions: every clip sent to an app carries the start and
// end of each of its words. They come from the engine's own alignment when
// it has one (character times turned into words, kept in a small store by
// the engine), else from an estimate that spreads the words over the clip's
// length by how long each takes to say and how long a pause its punctuation
// calls for, pinned to the real pauses a silence detector finds. Timer is
// read-only once made and serves any number of threads; alignments has a
// lock of its own; the rest are pure functions.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "voice/engine.h"

namespace pellora::voice {

// One stretch of silence in a clip; one that runs to the end of the audio
// ends at Duration::max().
struct Span {
  base::Duration Start{0};
  base::Duration End{0};
  bool operator==(const Span&) const = default;
};

// Finds the silences of a clip, in time order.
using SilenceFunc = std::function<base::Result<std::vector<Span>>(const base::Context& ctx, const Bytes& audio)>;

// What Timer::Timings made: the words, where they came from ("engine",
// "estimated", or empty when none could be made) and a short sentence for
// the caller's log line.
struct TimedWords {
  std::vector<Word> Words;
  std::string Source;
  std::string Detail;
};

class Timer {
 public:
  // Finds the pauses of a clip; unset: the estimate goes without them.
  SilenceFunc Silences;
  // The time allowed to Silences per clip; zero or less: 2 s.
  base::Duration Timeout{0};

  // The words of `audio` spoken for `text`: the engine's alignment when
  // `engine` (may be null) is an Aligner that has one, else the estimate.
  // `format` only names the audio in the detail. Never fails: when nothing
  // can be made the words are empty and the detail says why.
  TimedWords Timings(const base::Context& ctx, const std::shared_ptr<Engine>& engine, const std::string& text,
                     const Bytes& audio, const std::string& format) const;
};

// The estimate of `text` over a clip of length `total` with its silences.
struct Estimate {
  std::vector<Word> Words;
  int Anchored = 0;    // pauses pinned to a silence
  int Candidates = 0;  // pauses that could have been
};
Estimate EstimateWords(std::string_view text, base::Duration total, const std::vector<Span>& silences);

// Words from character timestamps in seconds: a run of characters that are
// not blank is a word, from its first character's start to its last one's
// end. Lists that are empty or of different lengths give no words.
std::vector<Word> AlignWords(const std::vector<std::string>& characters, const std::vector<double>& starts,
                             const std::vector<double>& ends);

// The spans of ffmpeg's silencedetect report ("silence_start: 1.2" and
// "silence_end: 1.5" lines); a start without an end runs to the end.
std::vector<Span> parseSilences(std::string_view report);

// Runs `ffmpeg` (its path) with the silence detector on a clip given on its
// standard input, until the clip is decoded or the context ends.
SilenceFunc FFmpegSilences(const std::string& ffmpeg);

// One word of the text while estimating: whether the blank after it (to the
// next word or the end) holds a line feed.
struct token {
  std::string text;
  bool lineBreak = false;
};
std::vector<token> tokenize(std::string_view text);
// How long a word takes to say, in relative units.
double sayWeight(std::string_view word);
// How long a pause follows a word, in the same units.
double pauseWeight(std::string_view word, bool lineBreak);

// A bounded store of word timings of recent clips, keyed by the SHA-256 of
// the audio bytes exactly as the engine returned them. Thread-safe.
class alignments {
 public:
  // Keeps `words` for `audio` spoken for `text` (trimmed), replacing an
  // entry for the same audio without moving its place, then forgets the
  // oldest clips beyond the 48 newest.
  void put(std::string_view text, const Bytes& audio, std::vector<Word> words);
  // A copy of the words kept for `audio`, when its text equals `text`
  // trimmed.
  std::optional<std::vector<Word>> get(std::string_view text, const Bytes& audio) const;

 private:
  struct alignment {
    std::string text;
    std::vector<Word> words;
  };
  mutable std::mutex mu;                   // guards entries and order
  std::map<std::string, alignment> entries;  // by digest
  std::deque<std::string> order;           // digests, oldest first
};

}  // namespace pellora::voice
