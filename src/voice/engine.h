// The speech engine interfaces: Engine (speaks by its own means), and the
// capabilities an engine may also offer, Synthesizer (makes and plays audio
// bytes), Warmer, Aligner; the Compressor of engine audio; Word, one timed
// word of a clip; and SynthesisError, which marks a failure to make audio
// at all. Implementations must tolerate calls from several threads at once;
// Word, Clip and SynthesisError are plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora::voice {

using Bytes = std::vector<std::uint8_t>;

// Audio bytes with their MIME type ("audio/mpeg").
struct Clip {
  Bytes Audio;
  std::string Type;
};

// One timed word of a clip: the word as written, with its punctuation, and
// its times from the start of the clip.
struct Word {
  std::string Text;
  base::Duration Start{0};
  base::Duration End{0};
};

// Every operation that takes a context stops its work and fails when the
// context ends.
class Engine {
 public:
  virtual ~Engine() = default;
  // The engine's short name ("log", "local", ...).
  virtual std::string Name() const = 0;
  // Says `text` on this machine and returns when it has been said.
  virtual base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) = 0;
  virtual base::Result<std::vector<std::string>> Voices(const base::Context& ctx) = 0;
};

// An engine that can hand back audio rather than only speak.
class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  // Plays audio on this machine.
  virtual base::Status PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) = 0;
  // Makes the audio of `text` without playing it.
  virtual base::Result<Clip> Synthesize(const base::Context& ctx, const std::string& text,
                                        const std::string& voice) = 0;
};

// An engine that can be readied for a voice ahead of use.
class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual base::Status Warm(const base::Context& ctx, const std::string& voice) = 0;
};

// An engine that knows the word timings of audio it made.
class Aligner {
 public:
  virtual ~Aligner() = default;
  // The words of `audio` as spoken for `text`, or nullopt when the engine
  // does not know that audio.
  virtual std::optional<std::vector<Word>> Alignment(const std::string& text, const Bytes& audio) = 0;
};

// Makes engine audio smaller; hands the input back when it cannot.
class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual Clip Compress(const base::Context& ctx, const Bytes& audio, const std::string& content_type) = 0;
};

// "the speech engine returned no audio": an engine answered without error
// but with no audio for a text that is not blank.
base::Error ErrNoAudio();

// The capability `T` of `engine`, or null when it lacks it (or is null).
// Ask at the moment of use: the queue's engine can be swapped at any time.
template <class T>
std::shared_ptr<T> As(const std::shared_ptr<Engine>& engine) {
  return std::dynamic_pointer_cast<T>(engine);
}

// The audio of an utterance could not be made at all, as opposed to made
// but not played. As a base::Error (the conversion below) its text is
// exactly Err's and its cause is Err, so callers show the cause and still
// find the mark with AsSynthesisError, through any further wrapping.
struct SynthesisError {
  base::Error Err;

  operator base::Error() const;  // NOLINT: converts where an error is expected
};

// The SynthesisError in `err`'s chain, if it holds one.
//
// base::Error carries no type, so the mark is the shape the conversion
// gives: a wrapping error whose text equals its cause's. Errorf("%w", e)
// alone makes the same shape; code that wraps errors adds words of its own.
std::optional<SynthesisError> AsSynthesisError(const base::Error& err);

}  // namespace pellora::voice
