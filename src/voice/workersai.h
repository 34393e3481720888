// voice::WorkersAI: speech from Deepgram's Aura 2 English model on
// Cloudflare Workers AI. It only synthesises MP3 and never plays anything,
// so it serves as the fallback's stand-in (a Synthesizer), never as the
// queue's engine by itself. Also the byte-limited splitting of long texts at
// sentence ends that the cloud engines share. Read-only once its fields are
// set: thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "voice/engine.h"

namespace pellora::voice {

class WorkersAI : public Engine, public Synthesizer {
 public:
  std::string AccountID;
  // An API token; when set it is used alone.
  std::string Token;
  // A global API key, sent with Email when there is no token.
  std::string Key;
  std::string Email;
  // The model path; "@cf/deepgram/aura-2-en" when empty.
  std::string Model;
  // The API root; Cloudflare's public v4 API when empty. Token and Key go
  // only to an https root or one on this machine (MayCarryKey).
  std::string BaseURL;
  // The client for requests; unset: a client with a 60 s limit per request.
  std::optional<net::Client> HTTP;

  // "workersai".
  std::string Name() const override;
  // Always fails: it only synthesises.
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  // The 16 Aura voices (WorkersAIVoices); never fails.
  base::Result<std::vector<std::string>> Voices(const base::Context& ctx) override;
  // Always fails: it cannot play audio itself.
  base::Status PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) override;
  // The MP3 of `text` ("audio/mpeg"), requested in pieces of at most 1800
  // bytes one after another and joined; a blank text is no audio and no
  // request. The first failing piece's error is the result.
  base::Result<Clip> Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) override;

 private:
  base::Result<Bytes> once(const base::Context& ctx, const std::string& text, const std::string& voice) const;
};

// The Aura voices, in their order: thalia, apollo, luna, ... mars.
const std::vector<std::string>& WorkersAIVoices();

// `text`, trimmed, cut into pieces of at most `limit` bytes at sentence ends
// (a longer sentence at its last blank within the limit, or at the limit).
std::vector<std::string> splitForSpeech(std::string_view text, std::size_t limit);
// `text` cut after each ".", "!" or "?" that ends it or is followed by a
// blank; the blank starts the next sentence.
std::vector<std::string> splitSentences(std::string_view text);

}  // namespace pellora::voice
