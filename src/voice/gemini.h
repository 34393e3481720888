// voice::Gemini: the engine named "gemini", speech from Google's Gemini
// interactions endpoint, which answers with 16-bit PCM in base64. Long
// texts go out in pieces of at most 3000 bytes, one request after another;
// their samples are joined, wrapped in a WAV header of the engine's own and
// handed to the compressor. Read-only once its fields are set: thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "voice/engine.h"
#include "voice/player.h"

namespace pellora::voice {

class Gemini : public Engine, public Synthesizer {
 public:
  // Sent as "x-goog-api-key", also when empty, unless BaseURL is neither
  // https nor this machine.
  std::string APIKey;
  // Sent as `model`, also when empty.
  std::string Model;
  // The voices offered; empty: the 30 built-in ones
  // (config::DefaultGeminiVoices).
  std::vector<std::string> Pool;
  // The service's base; Google's public API when empty.
  std::string BaseURL;
  // The client for requests; unset: one with a 90 s limit.
  std::optional<net::Client> HTTP;
  // Plays audio on this machine.
  voice::Player Player;
  // Applied to the finished WAV when set.
  std::shared_ptr<voice::Compressor> Compressor;

  // "gemini".
  std::string Name() const override;
  // A sorted copy of Pool, or of the built-in list; never fails.
  base::Result<std::vector<std::string>> Voices(const base::Context& ctx) override;
  // The audio of `text` in `voice` ("Kore" when empty): the compressor's
  // result, or the WAV ("audio/wav") without one; a blank text is no audio
  // and no request. A failure reads "gemini: <why>"; pieces sampled at
  // different rates are one.
  base::Result<Clip> Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  base::Status PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) override;
  // Synthesize, then PlayAudio.
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override;

 private:
  struct pcm {
    Bytes samples;
    int rate = 0;
  };
  base::Result<pcm> once(const base::Context& ctx, const std::string& text, const std::string& voice) const;
};

// The 16-bit samples of a WAV file and their rate (24000 when its format
// chunk names none), or nullopt when it has no data chunk or other samples.
struct wavSamples {
  Bytes samples;
  int rate = 0;
};
std::optional<wavSamples> wavPCM(std::span<const std::uint8_t> wav);
// The "rate=" parameter of a media type ("audio/L16;codec=pcm;rate=16000"),
// or 24000 when it has none above zero.
int rateOf(std::string_view mediaType);
// A WAV file of one channel of 16-bit `samples` at `rate` (24000 when zero
// or less): the 44-byte header, then the samples.
Bytes pcmToWAV(std::span<const std::uint8_t> samples, int rate);

}  // namespace pellora::voice
