/*
 * Turns a text into one MP3 clip by cutting it into pieces, posting them one after another to
 * Cloudflare and appending the replies. Synthesize drives this: splitForSpeech packs the sentences
 * found by splitSentences into pieces, and once sends a single piece and decides whether the reply
 * is audio. The first error ends the call, and the audio gathered before it is dropped.
 */
#include "voice/workersai.h"

#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "voice/address.h"
#include "voice/openai_speech.h"

namespace pellora::voice {

// The body of one Workers AI request.
struct auraRequest {
  std::string text;
  std::string speaker;
};

// The encoding is fixed because Synthesize labels its clips "audio/mpeg"; the two must change
// together.
void to_json(json::Value& j, const auraRequest& v) {
  json::Writer(j).Always("text", v.text).Always("encoding", "mp3").OmitEmpty("speaker", v.speaker);
}

namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.cloudflare.com/client/v4";
constexpr std::string_view kDefaultModel = "@cf/deepgram/aura-2-en";
constexpr std::size_t kWorkersAIPieceBytes = 1800;
constexpr std::size_t kBodyShownBytes = 300;

// An error page can be long, so messages quote at most its first 300 bytes.
std::string bodyStart(std::string_view body) { return base::TrimSpace(body.substr(0, kBodyShownBytes)); }

}  // namespace

const std::vector<std::string>& WorkersAIVoices() {
  static const std::vector<std::string> voices{"thalia", "apollo", "luna",   "orion",   "athena", "zeus",
                                               "helena", "arcas",  "asteria", "hermes", "iris",   "atlas",
                                               "cora",   "orpheus", "juno",  "mars"};
  return voices;
}

std::string WorkersAI::Name() const { return "workersai"; }

base::Status WorkersAI::Speak(const base::Context&, const std::string&, const std::string&) {
  return base::Fail("workersai: only synthesizes; play its audio through another engine");
}

base::Result<std::vector<std::string>> WorkersAI::Voices(const base::Context&) { return WorkersAIVoices(); }

base::Status WorkersAI::PlayAudio(const base::Context&, const Bytes&, const std::string&) {
  return base::Fail("workersai: cannot play audio itself");
}

base::Result<Clip> WorkersAI::Synthesize(const base::Context& ctx, const std::string& text,
                                         const std::string& voice) {
  // splitForSpeech gives one empty piece for a blank text, so without this check an empty request
  // would go out.
  if (base::TrimSpace(text).empty()) return Clip{};
  Clip clip{{}, "audio/mpeg"};
  for (const std::string& piece : splitForSpeech(text, kWorkersAIPieceBytes)) {
    auto audio = once(ctx, piece, voice);
    if (!audio) return base::Fail(audio.error());
    // MP3 is a run of frames, so the pieces can be joined end to end without encoding them again.
    clip.Audio.insert(clip.Audio.end(), audio->begin(), audio->end());
  }
  return clip;
}

base::Result<Bytes> WorkersAI::once(const base::Context& ctx, const std::string& text,
                                    const std::string& voice) const {
  auto body = json::Encode(auraRequest{text, voice});
  if (!body) return base::Fail(body.error());
  net::Request post =
      jsonPost(base::TrimRight(BaseURL.empty() ? kDefaultBaseURL : std::string_view(BaseURL), "/") + "/accounts/" +
                   AccountID + "/ai/run/" + (Model.empty() ? std::string(kDefaultModel) : Model),
               std::move(*body));
  if (!Token.empty()) {
    setKey(post, "Authorization", "Bearer " + Token);
  } else {
    post.header.Set("X-Auth-Email", Email);
    setKey(post, "X-Auth-Key", Key);
  }

  auto reply = (HTTP ? *HTTP : defaultSpeechClient()).Do(ctx, post);
  if (!reply) return base::Fail(base::Errorf("workersai: %w", reply.error()));
  if (reply->status_code != 200) {
    return base::Fail(base::Errorf("workersai: %s: %s", reply->status, bodyStart(reply->body)));
  }
  // An error can also come with status 200, as a JSON object. MP3 data starts with a tag or a
  // frame sync, not with a brace.
  if (reply->body.empty() || reply->body.front() == '{') {
    return base::Fail(base::Errorf("workersai: no audio in the reply: %s", bodyStart(reply->body)));
  }
  return Bytes(reply->body.begin(), reply->body.end());
}

std::vector<std::string> splitSentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == text.size() || text[i + 1] == ' ')) {
      sentences.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) sentences.emplace_back(text.substr(start));
  return sentences;
}

std::vector<std::string> splitForSpeech(std::string_view text, std::size_t limit) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.size() <= limit) return {trimmed};
  std::vector<std::string> pieces;
  const auto emit = [&](std::string_view piece) {
    if (std::string t = base::TrimSpace(piece); !t.empty()) pieces.push_back(std::move(t));
  };
  std::string buffer;
  for (std::string sentence : splitSentences(trimmed)) {
    // The 1 is the blank added after each sentence. With limit 11, "One. " and " Two." make 5 + 5
    // + 1 = 11 and share a piece; " Three." would make 11 + 7 + 1 = 19 and starts a new one.
    if (!buffer.empty() && buffer.size() + sentence.size() + 1 > limit) {
      emit(buffer);
      buffer.clear();
    }
    // A sentence over the limit has just flushed the buffer above, so its parts come out in order.
    while (sentence.size() > limit) {
      const std::size_t space = std::string_view(sentence).substr(0, limit).rfind(' ');
      // A blank at index 0 would cut nothing off and the loop would not end; for the same reason
      // the limit must be above zero.
      const std::size_t cut = space == std::string_view::npos || space == 0 ? limit : space;
      emit(std::string_view(sentence).substr(0, cut));
      sentence.erase(0, cut);
    }
    buffer += sentence;
    buffer += ' ';
  }
  emit(buffer);
  return pieces;
}

}  // namespace pellora::voice
