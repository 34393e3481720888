#include "voice/openai_speech.h"

#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "voice/address.h"
#include "voice/speech_text.h"

namespace pellora::voice {
namespace {

constexpr base::Duration kSpeechTimeout = std::chrono::seconds(60);
constexpr std::size_t kSnippetBytes = 400;
constexpr std::size_t kNoAudioBytes = 300;

// The type of audio asked for, for a reply that names none.
std::string typeOfFormat(const std::string& format) {
  if (format.empty() || format == "mp3") return "audio/mpeg";
  if (format == "aac") return "audio/aac";
  if (format == "wav") return "audio/wav";
  if (format == "flac") return "audio/flac";
  if (format == "opus") return "audio/ogg";
  return "application/octet-stream";
}

}  // namespace

void to_json(json::Value& j, const openAISpeechRequest& v) {
  json::Writer(j)
      .OmitEmpty("model", v.model)
      .Always("input", v.input)
      .OmitEmpty("voice", v.voice)
      .OmitEmpty("response_format", v.response_format)
      .OmitEmpty("instructions", v.instructions);
}

net::Request jsonPost(std::string url, std::string body) {
  net::Request post;
  post.method = "POST";
  post.url = std::move(url);
  post.body = std::move(body);
  post.header.Set("Content-Type", "application/json");
  return post;
}

const net::Client& defaultSpeechClient() {
  static const net::Client client(net::ClientOptions{.timeout = kSpeechTimeout});
  return client;
}

std::string statusHint(int status) {
  if (status == 401 || status == 403) return " (the API key was refused)";
  if (status == 429) return " (rate limited, or the account is out of credit)";
  return "";
}

base::Error replyFailure(const net::Response& reply, const std::string& key) {
  return base::Errorf("%s%s: %s", reply.status, statusHint(reply.status_code), redact(snippet(reply.body), {key}));
}

std::string snippet(std::string_view body) {
  return base::Join(base::Fields(body.substr(0, kSnippetBytes)), " ");
}

base::Result<Clip> openAISpeech(const base::Context& ctx, const net::Client* client, const std::string& endpoint,
                                const std::string& key, const openAISpeechRequest& request) {
  auto body = json::Encode(request);
  if (!body) return base::Fail(body.error());
  net::Request post = jsonPost(endpoint, std::move(*body));
  if (!key.empty()) setKey(post, "Authorization", "Bearer " + key);

  auto reply = (client != nullptr ? *client : defaultSpeechClient()).Do(ctx, post);
  if (!reply) return base::Fail(reply.error());
  if (reply->status_code != 200) return base::Fail(replyFailure(*reply, key));
  const std::string type = reply->header.Get("Content-Type");
  if (reply->body.empty() || base::Contains(type, "json") || reply->body.front() == '{') {
    return base::Fail(
        base::Errorf("no audio in the reply: %s", redact(std::string_view(reply->body).substr(0, kNoAudioBytes), {key})));
  }
  Clip clip{Bytes(reply->body.begin(), reply->body.end()), type};
  if (type.empty() || base::HasPrefix(type, "application/octet-stream")) clip.Type = typeOfFormat(request.response_format);
  return clip;
}

}  // namespace pellora::voice
