// voice::OpenAI: the engine named "openai", speech from OpenAI's
// /v1/audio/speech endpoint. Long texts go out in pieces of at most 4000
// bytes, one request after another, and their MP3s are joined. Read-only
// once its fields are set: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "voice/engine.h"
#include "voice/player.h"

namespace pellora::voice {

class OpenAI : public Engine, public Synthesizer {
 public:
  // The bearer key; no authorization header when empty, or when BaseURL is
  // neither https nor this machine.
  std::string APIKey;
  // Sent as `model`; left out when empty.
  std::string Model;
  // Sent as `instructions` (how to speak); left out when empty.
  std::string Instructions;
  // The voices offered; empty: the built-in list for the model
  // (config::DefaultOpenAIVoices).
  std::vector<std::string> Pool;
  // The service's base; OpenAI's public API when empty.
  std::string BaseURL;
  // The client for requests; unset: one with a 60 s limit.
  std::optional<net::Client> HTTP;
  // Plays audio on this machine.
  voice::Player Player;

  // "openai".
  std::string Name() const override;
  // A sorted copy of Pool, or of the built-in list; never fails.
  base::Result<std::vector<std::string>> Voices(const base::Context& ctx) override;
  // The MP3 of `text` ("audio/mpeg") in `voice` ("marin" when empty); a
  // blank text is no audio and no request. A failure reads "openai: <why>".
  base::Result<Clip> Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  base::Status PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) override;
  // Synthesize, then PlayAudio.
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override;
};

}  // namespace pellora::voice
