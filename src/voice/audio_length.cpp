/*
 * Works out how long a clip plays from its headers. AudioDuration hands RIFF/WAVE bytes to
 * wavDuration, which divides a size by a rate, and the rest to mp3Duration, which steps through
 * the bytes with mp3Frame and adds up the times. Both finish in fromSeconds. Positions are 64-bit,
 * so a huge size read from a file carries the walk past the end and does not wrap.
 */
#include "voice/audio_length.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace pellora::voice {
namespace {

// The two limits on bytes that mp3Duration passes over: this one until a first frame is found, the
// larger one afterwards. The count covers the whole walk and is not reset by a frame.
constexpr std::size_t kMaxSkipBeforeFrame = 4096;
constexpr std::size_t kMaxSkip = 65536;
constexpr std::size_t kInfoSearchBytes = 64;

// Does no bounds check: callers make sure that at + n lies within `b`.
std::string_view text(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  return {reinterpret_cast<const char*>(b.data()) + at, n};
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // The top byte is made unsigned first, since as an int it could be shifted into the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// kbit/s by table and bitrate index: MPEG-1 Layers I, II, III, then MPEG-2
// and 2.5 Layer I, then their Layers II and III.
constexpr std::array<std::array<int, 16>, 5> kBitrates{{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
}};

}  // namespace

base::Duration fromSeconds(double seconds) {
  const double ns = seconds * 1e9;
  if (std::isnan(ns)) return base::Duration::zero();
  // The largest double below 2^63, so the conversion stays defined.
  constexpr double kLimit = 9223372036854774784.0;
  if (ns >= kLimit) return base::Duration::max();
  if (ns <= -kLimit) return base::Duration::min();
  return base::Duration(static_cast<std::int64_t>(ns));
}

bool isWAV(std::span<const std::uint8_t> audio) {
  return audio.size() >= 12 && text(audio, 0, 4) == "RIFF" && text(audio, 8, 4) == "WAVE";
}

std::optional<base::Duration> wavDuration(std::span<const std::uint8_t> audio) {
  const std::uint64_t n = audio.size();
  std::uint64_t byteRate = 0;
  std::uint64_t pos = 12;
  while (pos + 8 <= n) {
    const std::string_view id = text(audio, pos, 4);
    std::uint64_t size = le32(audio, pos + 4);
    if (id == "data") {
      // The loop's condition guarantees pos + 8 <= n, so the subtraction cannot wrap.
      if (size == 0 || pos + 8 + size > n) size = n - pos - 8;
      // The format chunk has to come before the data; one that follows is not looked for.
      if (byteRate == 0) return std::nullopt;
      return fromSeconds(static_cast<double>(size) / static_cast<double>(byteRate));
    }
    // The byte rate stands 8 bytes into the chunk's body and takes 4, hence pos + 16 and the check
    // up to pos + 20.
    if (id == "fmt " && pos + 20 <= n) byteRate = le32(audio, pos + 16);
    // Chunks are padded to an even length: a body of 3 bytes moves pos by 8 + 3 + 1 = 12.
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

std::optional<mp3FrameInfo> mp3Frame(std::span<const std::uint8_t> at) {
  if (at.size() < 4 || at[0] != 0xFF || (at[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (at[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = (at[1] >> 1) & 3;    // 3 Layer I, 2 Layer II, 1 Layer III
  const int bitrateIndex = at[2] >> 4;
  const int rateIndex = (at[2] >> 2) & 3;
  const int padding = (at[2] >> 1) & 1;
  // Also keeps rateIndex within the three rates below.
  if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return std::nullopt;

  static constexpr std::array<int, 3> kMPEG1Rates{44100, 48000, 32000};
  const int base = kMPEG1Rates[rateIndex];
  const int sampleRate = version == 3 ? base : version == 2 ? base / 2 : base / 4;
  // Bytes FF FB 90 give version 3 and layer 1, so row 2, where bitrate index 9 is 128 kbit/s.
  const std::size_t table = version == 3 ? static_cast<std::size_t>(3 - layer) : layer == 3 ? 3 : 4;
  const std::int64_t bitrate = kBitrates[table][bitrateIndex];

  mp3FrameInfo frame;
  frame.sampleRate = sampleRate;
  std::int64_t size = 0;
  if (layer == 3) {
    size = (12000 * bitrate / sampleRate + padding) * 4;
    frame.samples = 384;
  } else if (layer == 1 && version != 3) {
    size = 72000 * bitrate / sampleRate + padding;
    frame.samples = 576;
  } else {
    // 1152 samples are 144 bytes per bit of rate: 144000 × 128 / 44100 is 417, or 418 with
    // padding.
    size = 144000 * bitrate / sampleRate + padding;
    frame.samples = 1152;
  }
  if (size < 4) return std::nullopt;
  frame.size = static_cast<std::size_t>(size);
  return frame;
}

std::optional<base::Duration> mp3Duration(std::span<const std::uint8_t> audio) {
  const std::uint64_t n = audio.size();
  std::uint64_t pos = 0;
  if (n >= 10 && text(audio, 0, 3) == "ID3") {
    // Each size byte carries 7 bits: 00 00 07 68 is 7 × 128 + 104 = 1000. The size leaves out the
    // 10-byte header, and the footer that flag 0x10 announces.
    const std::uint64_t size = (std::uint64_t{audio[6] & 0x7Fu} << 21) | ((audio[7] & 0x7Fu) << 14) |
                               ((audio[8] & 0x7Fu) << 7) | (audio[9] & 0x7Fu);
    pos = size + ((audio[5] & 0x10) != 0 ? 20 : 10);
  }
  double seconds = 0;
  bool seen = false;
  std::size_t skipped = 0;
  while (pos + 4 <= n) {
    if (auto frame = mp3Frame(audio.subspan(pos))) {
      if (!seen && pos + frame->size <= n) {
        // In an MPEG-1 stereo Layer III frame the mark stands 36 bytes in, within the part
        // searched.
        const std::string_view head = text(audio, pos, std::min(frame->size, kInfoSearchBytes));
        if (head.find("Xing") != std::string_view::npos || head.find("Info") != std::string_view::npos ||
            head.find("VBRI") != std::string_view::npos) {
          // Set without adding time, so a later frame with such a mark counts as sound.
          seen = true;
          pos += frame->size;
          continue;
        }
      }
      seconds += static_cast<double>(frame->samples) / frame->sampleRate;
      seen = true;
      // A last frame cut short takes pos past the end, which stops the loop with its full time
      // counted.
      pos += frame->size;
      continue;
    }
    // An ID3v1 tag closes an MP3 file, so the walk stops there.
    if (pos + 3 <= n && text(audio, pos, 3) == "TAG") break;
    ++skipped;
    ++pos;
    // Before the first frame, 4096 stray bytes are passed over and the 4097th ends the walk.
    if (skipped > (seen ? kMaxSkip : kMaxSkipBeforeFrame)) break;
  }
  if (!(seconds > 0)) return std::nullopt;
  return fromSeconds(seconds);
}

std::optional<base::Duration> AudioDuration(const Bytes& audio, std::string_view) {
  return isWAV(audio) ? wavDuration(audio) : mp3Duration(audio);
}

}  // namespace pellora::voice
