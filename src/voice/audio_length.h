// How long a clip of speech audio plays, read from its bytes without
// decoding any sound: WAV (RIFF) by its format and data chunks, MP3 by
// walking its frames. Malformed input never fails loudly: it only gives a
// length that cannot be told. Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "voice/engine.h"

namespace pellora::voice {

// The playing time of `audio`, or nullopt when it cannot be told. A clip of
// at least 12 bytes with the RIFF/WAVE signature is read as WAV, anything
// else as MP3; `format` is not consulted.
std::optional<base::Duration> AudioDuration(const Bytes& audio, std::string_view format);

// Whether `audio` starts with the RIFF/WAVE signature.
bool isWAV(std::span<const std::uint8_t> audio);
// The data chunk's size divided by the format chunk's byte rate; a data
// size of 0, or one past the end, is taken as the bytes present.
std::optional<base::Duration> wavDuration(std::span<const std::uint8_t> audio);
// The sum of the frames' playing times, after any ID3v2 tag and without
// the encoder's information frame.
std::optional<base::Duration> mp3Duration(std::span<const std::uint8_t> audio);

// One MPEG audio frame header, read from a frame's start.
struct mp3FrameInfo {
  std::size_t size = 0;  // bytes, header included
  int samples = 0;       // per channel
  int sampleRate = 0;    // Hz
};
// The frame that starts at `at` (at least four bytes), or nullopt when the
// bytes there are no valid header (reserved values, free format, a size
// below 4).
std::optional<mp3FrameInfo> mp3Frame(std::span<const std::uint8_t> at);

// `seconds` as a duration, truncated toward zero and held within the
// duration's range (not-a-number is zero).
base::Duration fromSeconds(double seconds);

}  // namespace pellora::voice
