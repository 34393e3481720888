// voice::ElevenLabs: the engine named "elevenlabs", speech from the
// ElevenLabs service with character timestamps, which become the clip's
// word timings for captions (kept for the 48 newest clips, offered through
// Aligner). Its voices are the account's voice ids, asked for until the
// first non-empty answer. Thread-safe once its fields are set: the voice
// list is kept under a lock never held during a request, and the timings
// store has a lock of its own.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "voice/engine.h"
#include "voice/player.h"
#include "voice/timings.h"

namespace pellora::voice {

class ElevenLabs : public Engine, public Synthesizer, public Aligner {
 public:
  // Sent as "xi-api-key", also when empty, unless BaseURL is neither https
  // nor this machine.
  std::string APIKey;
  // Sent as `model_id`; left out when empty.
  std::string Model;
  // The service's base; ElevenLabs' public API when empty.
  std::string BaseURL;
  // Every request goes through it.
  net::Client HTTP{net::ClientOptions{.timeout = std::chrono::seconds(60)}};
  // Plays audio on this machine.
  voice::Player Player;

  // "elevenlabs".
  std::string Name() const override;
  // The account's voice ids, sorted; asked for once they are known.
  base::Result<std::vector<std::string>> Voices(const base::Context& ctx) override;
  // The MP3 of `text` ("audio/mpeg") in the voice id `voice`; a blank text
  // is no audio and no request. Keeps the clip's word timings when the
  // reply has them.
  base::Result<Clip> Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  // The word timings kept for exactly this audio spoken for this text.
  std::optional<std::vector<Word>> Alignment(const std::string& text, const Bytes& audio) override;
  base::Status PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) override;
  // Synthesize, then PlayAudio.
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override;

 private:
  std::string base() const;

  std::mutex mu;                    // guards voices
  std::vector<std::string> voices;  // sorted; asked for again while empty
  alignments aligned;
};

// `segment` escaped as one URL path segment, as Go's url.PathEscape.
std::string pathEscape(std::string_view segment);

}  // namespace pellora::voice
