// voice::LocalHTTP: the engine named "local", which speaks through a speech
// server the user runs nearby. Two request forms: the plain one (a JSON
// object with the text and a voice member of a configurable name) and the
// OpenAI-shaped one. It tells whether the server is up at all, learns the
// server's voices and remembers them in voices.json so that sessions keep
// their voices while the server is down, and can warm the server up.
// Thread-safe once its fields are set: the voice list is kept under a lock
// that is never held during network or file work.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "voice/engine.h"
#include "voice/player.h"

namespace pellora::voice {

class LocalHTTP : public Engine, public Synthesizer, public Warmer {
 public:
  // The speech endpoint, without trailing "/".
  std::string URL;
  // The JSON member that carries the voice in the plain form.
  std::string VoiceField = "voice";
  // "openai" selects the OpenAI-shaped form; anything else the plain one.
  std::string API;
  // The model of the OpenAI-shaped form; "tts-1" when empty.
  std::string Model;
  // The bearer key of the OpenAI-shaped form; no header when empty, or when
  // the URL is neither https nor this machine (MayCarryKey).
  std::string APIKey;
  // Voices named in the settings; when set the server is never asked.
  std::vector<std::string> ConfiguredVoices;
  // Every request goes through it; a whole request may take 120 s.
  net::Client HTTP{net::ClientOptions{.timeout = std::chrono::seconds(120)}};
  // Plays audio on this machine.
  voice::Player Player;
  // Applied to every synthesised clip when set.
  std::shared_ptr<voice::Compressor> Compressor;
  // The remembered-voices file; empty: nothing is remembered.
  std::string RememberPath;

  // "local".
  std::string Name() const override;
  // Whether a TCP connection to the server's host and port (443 for https,
  // else 80, when the URL names none) opens within 1.5 s. Sends nothing.
  bool Reachable(const base::Context& ctx) const;
  // The configured voices, else the server's (learnt once), sorted. While
  // the server does not answer, the remembered list; without one the error
  // "voice service not answering: <why>". A server that answers but offers
  // no list gives an empty list and no error.
  base::Result<std::vector<std::string>> Voices(const base::Context& ctx) override;
  // Whether the last list came from voices.json because the server was down.
  bool VoicesFromMemory() const;
  // The audio of `text` (compressed when a Compressor is set); a blank text
  // is no audio and no request.
  base::Result<Clip> Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  // Plays `audio` through the player; empty audio plays nothing.
  base::Status PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) override;
  // Synthesize, then PlayAudio.
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  // Has the server say "ok" in `voice`, dropping the audio.
  base::Status Warm(const base::Context& ctx, const std::string& voice) override;

 private:
  bool openAIStyle() const { return API == "openai"; }
  base::Result<Clip> request(const base::Context& ctx, const std::string& text, const std::string& voice) const;
  base::Result<std::vector<std::string>> discover(const base::Context& ctx) const;
  base::Result<std::vector<std::string>> listVoices(const base::Context& ctx, const std::string& address) const;
  std::vector<std::string> remembered() const;
  void remember(const std::vector<std::string>& list) const;

  mutable std::mutex mu;            // guards voices and fromMemory
  std::vector<std::string> voices;  // learnt from the server, sorted; kept once not empty
  bool fromMemory = false;
};

// The engine for the server at `url`, sending the voice in `voice_field`
// ("voice" when empty), offering `configured_voices` when set and playing
// through `player`. API, Model, APIKey, Compressor and RememberPath are the
// caller's to set before the engine is shared.
std::shared_ptr<LocalHTTP> NewLocalHTTP(const std::string& url, const std::string& voice_field,
                                        std::vector<std::string> configured_voices, voice::Player player);

// The host and port that Reachable dials for `url`, or nullopt when the URL
// does not parse or names no host.
struct hostPort {
  std::string host;
  std::string port;
  bool operator==(const hostPort&) const = default;
};
std::optional<hostPort> probeAddress(const std::string& url);

}  // namespace pellora::voice
