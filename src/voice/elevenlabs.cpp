/*
 * Turns text into MP3 speech through the ElevenLabs HTTP API and keeps word timings for captions.
 * Synthesize posts the text, decodes the audio from the JSON reply and stores the timings in
 * `aligned`, where Alignment finds them by the same text and audio. Voices fetches the voice ids
 * and keeps them under `mu`. Both requests take their address from base() and their key through
 * setKey, so the URL is filled in before the key is added.
 */
#include "voice/elevenlabs.h"

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "net/client.h"
#include "voice/address.h"
#include "voice/openai_speech.h"
#include "voice/playback.h"

namespace pellora::voice {

struct elevenVoice {
  std::string voice_id;
  std::string name;
};
struct voicesResponse {
  std::vector<elevenVoice> voices;
};
struct ttsRequest {
  std::string text;
  std::string model_id;
};
// Three parallel lists: entry i of each belongs to the same character.
struct characterAlignment {
  std::vector<std::string> characters;
  std::vector<double> character_start_times_seconds;
  std::vector<double> character_end_times_seconds;
};
struct timestampsResponse {
  std::string audio_base64;
  // Stays empty when the reply has no timings; the audio is still usable then.
  std::optional<characterAlignment> alignment;
};

void from_json(json::Reader& r, elevenVoice& v) { r.Read("voice_id", v.voice_id).Read("name", v.name); }
void from_json(json::Reader& r, voicesResponse& v) { r.Read("voices", v.voices); }
void to_json(json::Value& j, const ttsRequest& v) { json::Writer(j).Always("text", v.text).OmitEmpty("model_id", v.model_id); }
void from_json(json::Reader& r, characterAlignment& v) {
  r.Read("characters", v.characters)
      .Read("character_start_times_seconds", v.character_start_times_seconds)
      .Read("character_end_times_seconds", v.character_end_times_seconds);
}
void from_json(json::Reader& r, timestampsResponse& v) {
  r.Read("audio_base64", v.audio_base64).Read("alignment", v.alignment);
}

namespace {

constexpr std::string_view kElevenLabsBaseURL = "https://api.elevenlabs.io";
// Filled with the base address and the escaped voice id. The format asked for is MP3, which is why
// Synthesize labels its clips "audio/mpeg".
constexpr std::string_view kSynthesisAddress = "%s/v1/text-to-speech/%s/with-timestamps?output_format=mp3_44100_128";

}  // namespace

std::string pathEscape(std::string_view segment) { return net::PathEscape(segment); }

std::string ElevenLabs::Name() const { return "elevenlabs"; }

std::string ElevenLabs::base() const {
  return base::TrimRight(BaseURL.empty() ? kElevenLabsBaseURL : std::string_view(BaseURL), "/");
}

base::Result<std::vector<std::string>> ElevenLabs::Voices(const base::Context& ctx) {
  {
    // Held just for this look at the list, not during the request. Two callers that both find it
    // empty may therefore both ask, and the later answer replaces the earlier one.
    std::lock_guard lock(mu);
    // An empty list means not yet known, so an account without voices is asked about again at each
    // call.
    if (!voices.empty()) return voices;
  }
  net::Request get;
  get.url = base() + "/v1/voices";
  setKey(get, "xi-api-key", APIKey);
  auto reply = HTTP.Do(ctx, get);
  if (!reply) return base::Fail(reply.error());
  if (reply->status_code != 200) return base::Fail(base::Errorf("listing voices: %v", replyFailure(*reply, APIKey)));
  auto decoded = json::Decode<voicesResponse>(reply->body);
  if (!decoded) return base::Fail(base::Errorf("decoding voices: %w", decoded.error()));
  std::vector<std::string> ids;
  for (elevenVoice& v : decoded->voices) {
    // Entries without an id are dropped, since Synthesize refuses an empty voice.
    if (!v.voice_id.empty()) ids.push_back(std::move(v.voice_id));
  }
  std::sort(ids.begin(), ids.end());
  std::lock_guard lock(mu);
  // A copy is kept, because `ids` itself goes to the caller.
  voices = ids;
  return ids;
}

base::Result<Clip> ElevenLabs::Synthesize(const base::Context& ctx, const std::string& text,
                                          const std::string& voice) {
  // Comes before the voice check, so a blank text succeeds even when no voice is assigned.
  if (base::TrimSpace(text).empty()) return Clip{};
  if (voice.empty()) return base::Fail("no voice id assigned");
  auto body = json::Encode(ttsRequest{text, Model});
  if (!body) return base::Fail(body.error());
  // The voice id is escaped so that a slash or question mark in it cannot change the path or the
  // query.
  net::Request post = jsonPost(base::Sprintf(kSynthesisAddress, base(), pathEscape(voice)), std::move(*body));
  setKey(post, "xi-api-key", APIKey);
  auto reply = HTTP.Do(ctx, post);
  if (!reply) return base::Fail(reply.error());
  if (reply->status_code != 200) return base::Fail(base::Errorf("synthesis: %v", replyFailure(*reply, APIKey)));
  // A server behind BaseURL may answer with bare audio. The body is then taken as the clip, and no
  // timings are kept.
  if (!base::Contains(reply->header.Get("Content-Type"), "json")) {
    return Clip{Bytes(reply->body.begin(), reply->body.end()), "audio/mpeg"};
  }
  auto decoded = json::Decode<timestampsResponse>(reply->body);
  if (!decoded) return base::Fail(base::Errorf("decoding synthesis: %w", decoded.error()));
  auto audio = base::Base64Decode(decoded->audio_base64);
  // Text that is not valid base64 and text that decodes to nothing end in the same error.
  if (!audio || audio->empty()) return base::Fail("synthesis returned no audio");
  if (const auto& a = decoded->alignment) {
    std::vector<Word> words = AlignWords(a->characters, a->character_start_times_seconds, a->character_end_times_seconds);
    // Must come before the return below, which moves the audio out. Without words nothing is
    // stored, and the clip is returned all the same.
    if (!words.empty()) aligned.put(text, *audio, std::move(words));
  }
  return Clip{std::move(*audio), "audio/mpeg"};
}

// The audio has to be the bytes Synthesize returned for this text, as they are part of what the
// timings are looked up by.
std::optional<std::vector<Word>> ElevenLabs::Alignment(const std::string& text, const Bytes& audio) {
  return aligned.get(text, audio);
}

base::Status ElevenLabs::PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) {
  return playBytes(ctx, Player, audio, content_type);
}

// A failed synthesis is returned before anything is played. A blank text gives an empty clip,
// which is still passed to PlayAudio.
base::Status ElevenLabs::Speak(const base::Context& ctx, const std::string& text, const std::string& voice) {
  auto clip = Synthesize(ctx, text, voice);
  if (!clip) return base::Fail(clip.error());
  return PlayAudio(ctx, clip->Audio, clip->Type);
}

}  // namespace pellora::voice
