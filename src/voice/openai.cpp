#include "voice/openai.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "voice/openai_speech.h"
#include "voice/playback.h"
#include "voice/workersai.h"

namespace pellora::voice {
namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.openai.com";
constexpr std::string_view kSpeechPath = "/v1/audio/speech";
constexpr std::size_t kOpenAIPieceBytes = 4000;
constexpr std::string_view kOpenAIDefaultVoice = "marin";

}  // namespace

std::string OpenAI::Name() const { return "openai"; }

base::Result<std::vector<std::string>> OpenAI::Voices(const base::Context&) {
  std::vector<std::string> list = Pool.empty() ? config::DefaultOpenAIVoices(Model) : Pool;
  std::sort(list.begin(), list.end());
  return list;
}

base::Result<Clip> OpenAI::Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) {
  if (base::TrimSpace(text).empty()) return Clip{};
  const std::string endpoint =
      base::TrimRight(BaseURL.empty() ? kDefaultBaseURL : std::string_view(BaseURL), "/") + std::string(kSpeechPath);
  Clip joined{{}, "audio/mpeg"};
  for (const std::string& piece : splitForSpeech(text, kOpenAIPieceBytes)) {
    const openAISpeechRequest request{.model = Model,
                                      .input = piece,
                                      .voice = voice.empty() ? std::string(kOpenAIDefaultVoice) : voice,
                                      .response_format = "mp3",
                                      .instructions = Instructions};
    auto clip = openAISpeech(ctx, HTTP ? &*HTTP : nullptr, endpoint, APIKey, request);
    if (!clip) return base::Fail(base::Errorf("openai: %w", clip.error()));
    joined.Audio.insert(joined.Audio.end(), clip->Audio.begin(), clip->Audio.end());
  }
  return joined;
}

base::Status OpenAI::PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) {
  return playBytes(ctx, Player, audio, content_type);
}

base::Status OpenAI::Speak(const base::Context& ctx, const std::string& text, const std::string& voice) {
  auto clip = Synthesize(ctx, text, voice);
  if (!clip) return base::Fail(clip.error());
  return playBytes(ctx, Player, clip->Audio, clip->Type);
}

}  // namespace pellora::voice
