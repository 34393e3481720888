// How long a spoken line takes to be ready for the apps once the
// synthesiser has answered: a 10 s WAV clip through the daemon's speech
// compressor (MP3 by ffmpeg) and its caption word timer (ffmpeg's silence
// detector, then the estimate), against one bare ffmpeg decode of the same
// clip in the same run. Both use the real ffmpeg; each figure is the median
// of several runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "daemon/speech/speech.h"
#include "voice/mp3_compressor.h"
#include "voice/timings.h"

namespace {

using Clock = std::chrono::steady_clock;
// An odd count, because median() takes the single middle element and does not average two.
constexpr int kRuns = 7;
constexpr int kRate = 24000;

// Ten sentences of about 0.7 s of tone and 0.3 s of pause each: 10 s.
pellora::voice::Bytes clip() {
  // Holds bytes, two for each 16-bit sample, so its size is already the data length that the
  // header needs.
  std::vector<std::uint8_t> samples;
  const auto add = [&](double seconds, bool loud) {
    for (int i = 0; i < static_cast<int>(seconds * kRate); ++i) {
      // A square wave that flips every 27 samples, one period in 54, which at 24,000 samples per
      // second is a tone of about 444 Hz.
      const auto v = static_cast<std::int16_t>(loud ? ((i / 27) % 2 == 0 ? 6000 : -6000) : 0);
      // Low byte first, as WAV wants it: -6000 is 0xE890 and goes out as 0x90, 0xE8.
      samples.push_back(static_cast<std::uint8_t>(v & 0xFF));
      samples.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  };
  // Each round adds 16,800 loud and 7,200 silent samples, one second in all. Nine of the pauses
  // lie between sentences and the tenth ends the clip.
  for (int i = 0; i < 10; ++i) {
    add(0.7, true);
    add(0.3, false);
  }
  pellora::voice::Bytes wav;
  const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
  const auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
  const auto tag = [&](const char* t) { wav.insert(wav.end(), t, t + 4); };
  tag("RIFF");
  // The RIFF size leaves out its own first 8 bytes, so it is the other 36 header bytes plus the
  // data: 480,036 for this clip.
  u32(36 + static_cast<std::uint32_t>(samples.size()));
  tag("WAVE");
  tag("fmt ");
  // In order: chunk length, PCM, one channel, sample rate, bytes per second, bytes per sample
  // frame and bits per sample. A change of rate or width must keep these in step with the samples
  // above.
  u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2), u16(2), u16(16);
  tag("data");
  u32(static_cast<std::uint32_t>(samples.size()));
  wav.insert(wav.end(), samples.begin(), samples.end());
  return wav;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace pellora;
  const voice::FFmpegFound ffmpeg = voice::FindFFmpeg("");
  if (ffmpeg.Path.empty()) {
    std::fprintf(stderr, "speech_ready: %s\n", ffmpeg.Reason.c_str());
    return 1;
  }
  config::Resolved cfg;
  const base::LogFunc quiet{base::LogFunc::Sink()};
  auto compressor = daemon::newSpeechCompressor(cfg, quiet);
  const voice::Timer timer = daemon::newWordTimer(cfg, quiet);
  const voice::Bytes wav = clip();
  std::string text;
  // Ten sentences to match the ten tones, so the nine breaks in the text can pair with the nine
  // pauses inside the clip.
  for (int i = 1; i <= 10; ++i) text += "This is sentence number " + std::to_string(i) + ". ";
  const base::Context ctx = base::Context::Background();

  std::vector<double> ready, decode, compress;
  std::size_t mp3 = 0, words = 0;
  int anchoredRuns = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto start = Clock::now();
    // The null output format decodes the clip and throws the result away, so this run has no
    // encoding in it.
    constexpr std::string_view kDecodeArgs[] = {"-hide_banner", "-nostats", "-i", "pipe:0", "-f", "null", "-"};
    auto bare = voice::runFFmpeg(ctx, ffmpeg.Path, kDecodeArgs, wav, false);
    decode.push_back(msSince(start));
    if (!bare) {
      std::fprintf(stderr, "speech_ready: %s\n", bare.error().Message().c_str());
      return 1;
    }

    start = Clock::now();
    const voice::Clip out = compressor->Compress(ctx, wav, "audio/wav");
    compress.push_back(msSince(start));
    // The words are timed on the compressed clip, so this has to follow Compress. `start` is not
    // reset between them, which makes `ready` the sum of both steps.
    const voice::TimedWords timed = timer.Timings(ctx, nullptr, text, out.Audio, out.Type);
    ready.push_back(msSince(start));
    // Audio that is not MP3, or a caption without words, ends the benchmark, so no figure is
    // printed for a step that did not do its work.
    if (out.Type != "audio/mpeg" || timed.Words.empty()) {
      std::fprintf(stderr, "speech_ready: got %s with %zu words (%s)\n", out.Type.c_str(), timed.Words.size(),
                   timed.Detail.c_str());
      return 1;
    }
    mp3 = out.Audio.size();
    words = timed.Words.size();
    // Runs with every pause matched are only counted and reported; a lower count does not fail the
    // benchmark.
    if (timed.Detail.find("9 of 9 pauses anchored") != std::string::npos) ++anchoredRuns;
  }
  const double r = median(ready), d = median(decode), c = median(compress);
  std::printf("speech_ready: 10 s WAV (%zu bytes) -> MP3 (%zu bytes) and %zu words, %d of %d runs with every pause "
              "anchored\n",
              wav.size(), mp3, words, anchoredRuns, kRuns);
  // The timings figure is the difference of two medians, not a median of its own.
  std::printf("speech_ready: answer to audio and words ready %.1f ms (compression %.1f ms, timings %.1f ms); bare "
              "ffmpeg decode %.1f ms; ratio %.2f\n",
              r, c, r - c, d, r / d);
  return 0;
}
