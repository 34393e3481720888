#include "voice/audio_length.h"

#include <gtest/gtest.h>

#include <string>

#include "voice/gemini.h"

namespace pellora::voice {
namespace {

using namespace std::chrono_literals;

void putLE(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// A chunk of `id` with `body`, padded to an even length.
void chunk(Bytes& b, std::string_view id, const Bytes& body) {
  append(b, id);
  const std::size_t at = b.size();
  b.resize(b.size() + 4);
  putLE(b, at, static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) b.push_back(0);
}

Bytes riff() {
  Bytes b;
  append(b, "RIFF");
  b.resize(8, 0);  // the RIFF size, not read
  append(b, "WAVE");
  return b;
}

// A format chunk's body of byte rate `rate`.
Bytes fmtBody(std::uint32_t rate) {
  Bytes body(16);
  putLE(body, 8, rate);
  return body;
}

// An MPEG-1 Layer III frame header of 128 kbit/s at 44100 Hz, then zeros
// up to its size.
Bytes frame(bool padding, std::string_view inside = "") {
  Bytes f(padding ? 418 : 417, 0);
  f[0] = 0xFF;
  f[1] = 0xFB;
  f[2] = padding ? 0x92 : 0x90;
  f[3] = 0x64;
  std::copy(inside.begin(), inside.end(), f.begin() + 36);
  return f;
}

Bytes frames(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    const Bytes f = frame(i % 2 == 0);
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

base::Duration frameTime(int n) { return fromSeconds(n * 1152.0 / 44100.0); }

TEST(AudioLengthTest, WAV) {
  // 16-bit mono at 24000 Hz: the header the Gemini engine writes.
  const Bytes second = pcmToWAV(Bytes(48000), 24000);
  EXPECT_EQ(AudioDuration(second, "audio/wav"), 1s);
  Bytes unsized = second;
  putLE(unsized, 40, 0);
  unsized.resize(44 + 24000);
  EXPECT_EQ(AudioDuration(unsized, ""), 500ms);  // measured from the bytes present
  Bytes oversized = pcmToWAV(Bytes(12000), 24000);
  putLE(oversized, 40, 1'000'000);
  EXPECT_EQ(AudioDuration(oversized, "audio/wav"), 250ms);

  Bytes oddFirst = riff();
  chunk(oddFirst, "LIST", Bytes(3, 'x'));  // passed over with its pad byte
  chunk(oddFirst, "fmt ", fmtBody(1000));
  chunk(oddFirst, "data", Bytes(1500));
  EXPECT_EQ(AudioDuration(oddFirst, "audio/wav"), 1500ms);

  Bytes dataFirst = riff();
  chunk(dataFirst, "data", Bytes(100));
  chunk(dataFirst, "fmt ", fmtBody(1000));
  EXPECT_EQ(AudioDuration(dataFirst, "audio/wav"), std::nullopt);
  Bytes noData = riff();
  chunk(noData, "fmt ", fmtBody(1000));
  EXPECT_EQ(AudioDuration(noData, "audio/wav"), std::nullopt);
  Bytes hugeChunk = riff();
  chunk(hugeChunk, "JUNK", Bytes(2));
  putLE(hugeChunk, 16, 0xFFFFFFFF);
  EXPECT_EQ(AudioDuration(hugeChunk, "audio/wav"), std::nullopt);
}

TEST(AudioLengthTest, MP3FrameHeaders) {
  EXPECT_EQ(mp3Frame(frame(true))->size, 418u);
  EXPECT_EQ(mp3Frame(frame(false))->size, 417u);
  EXPECT_EQ(mp3Frame(frame(false))->samples, 1152);
  EXPECT_EQ(mp3Frame(frame(false))->sampleRate, 44100);

  struct Case {
    std::uint8_t b1, b2;
    std::size_t size;
    int samples, rate;
  };
  const Case cases[] = {
      {0xF3, 0x80, 208, 576, 22050},   // MPEG-2 Layer III, 64 kbit/s: 72000 × 64 / 22050
      {0xE3, 0x80, 417, 576, 11025},   // MPEG-2.5 Layer III, 64 kbit/s
      {0xFF, 0x90, 312, 384, 44100},   // MPEG-1 Layer I, 288 kbit/s: (12000 × 288 / 44100) × 4
      {0xFD, 0x94, 480, 1152, 48000},  // MPEG-1 Layer II, 160 kbit/s at 48000 Hz
  };
  for (const Case& c : cases) {
    const auto f = mp3Frame(Bytes{0xFF, c.b1, c.b2, 0});
    ASSERT_TRUE(f) << int(c.b1) << " " << int(c.b2);
    EXPECT_EQ(f->size, c.size);
    EXPECT_EQ(f->samples, c.samples);
    EXPECT_EQ(f->sampleRate, c.rate);
  }
  for (const Bytes& bad : {Bytes{0xFF, 0xEB, 0x90, 0}, Bytes{0xFF, 0xF9, 0x90, 0}, Bytes{0xFF, 0xFB, 0x00, 0},
                           Bytes{0xFF, 0xFB, 0xF0, 0}, Bytes{0xFF, 0xFB, 0x9C, 0}, Bytes{0xFE, 0xFB, 0x90, 0},
                           Bytes{0xFF, 0xFB, 0x90}}) {
    EXPECT_FALSE(mp3Frame(bad)) << int(bad[1]) << " " << int(bad[2]);
  }
}

TEST(AudioLengthTest, MP3Streams) {
  EXPECT_EQ(AudioDuration(frames(10), "audio/mpeg"), frameTime(10));

  // The tag holds frame headers of 48000 Hz, which would be counted if the
  // walk began inside it.
  const auto tagged = [](std::uint8_t flags) {
    Bytes b{'I', 'D', '3', 4, 0, flags, 0, 0, 0x07, 0x68};  // size 1000, synchsafe
    b.resize(10 + 1000 + ((flags & 0x10) != 0 ? 10 : 0), 0);
    for (std::size_t at : {std::size_t{10}, std::size_t{394}, std::size_t{778}, std::size_t{1010}}) {
      if (at + 4 <= b.size()) std::copy_n(std::begin({0xFF, 0xFB, 0x94, 0x64}), 4, b.begin() + at);
    }
    const Bytes body = frames(3);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  EXPECT_EQ(AudioDuration(tagged(0), "audio/mpeg"), frameTime(3));
  EXPECT_EQ(AudioDuration(tagged(0x10), "audio/mpeg"), frameTime(3));

  Bytes info = frame(false, "Info");
  const Bytes body = frames(4);
  info.insert(info.end(), body.begin(), body.end());
  const Bytes later = frame(true, "Xing");
  info.insert(info.end(), later.begin(), later.end());
  EXPECT_EQ(AudioDuration(info, "audio/mpeg"), frameTime(5));  // the first frame only is the encoder's

  const auto afterRubbish = [&](std::size_t n) {
    Bytes b(n, 0);
    b.insert(b.end(), body.begin(), body.end());
    return AudioDuration(b, "audio/mpeg");
  };
  EXPECT_EQ(afterRubbish(4096), frameTime(4));
  EXPECT_EQ(afterRubbish(4097), std::nullopt);

  Bytes withTag = frames(2);
  append(withTag, "TAG");
  withTag.resize(withTag.size() + 125, 0);
  const Bytes more = frames(2);
  withTag.insert(withTag.end(), more.begin(), more.end());  // never reached
  EXPECT_EQ(AudioDuration(withTag, "audio/mpeg"), frameTime(2));

  // A cut last frame counts; rubbish, text or nothing cannot be told.
  Bytes cut = frames(2);
  cut.resize(cut.size() - 100);
  EXPECT_EQ(AudioDuration(cut, "audio/mpeg"), frameTime(2));
  Bytes text;
  append(text, "hello, this is not audio at all");
  EXPECT_EQ(AudioDuration(text, "audio/wav"), std::nullopt);
  EXPECT_EQ(AudioDuration({}, "audio/mpeg"), std::nullopt);
  EXPECT_EQ(AudioDuration(Bytes{'R', 'I', 'F', 'F'}, "audio/wav"), std::nullopt);
}

}  // namespace
}  // namespace pellora::voice
