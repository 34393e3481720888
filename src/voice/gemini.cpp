/*
 * Turns text into a clip of speech by asking a Gemini endpoint for it piece by piece. Synthesize
 * splits the text, and once carries each piece through request, JSON reply and base64 to raw
 * samples with their rate. Two reply shapes are understood, and the audio in them may be bare PCM
 * or a WAV, which wavPCM unpacks. Samples are gathered without headers so that they can be joined,
 * and pcmToWAV puts one header in front at the end. That header holds a single rate, so the pieces
 * with samples must agree on theirs.
 */
#include "voice/gemini.h"

#include <algorithm>
#include <limits>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "json/record.h"
#include "voice/address.h"
#include "voice/audio_length.h"
#include "voice/openai_speech.h"
#include "voice/playback.h"
#include "voice/speech_text.h"
#include "voice/workersai.h"

namespace pellora::voice {

// The members of a reply that are read.
struct geminiAudio {
  std::string type;
  std::string data;
  std::string mime_type;
};
struct geminiStep {
  std::string type;
  std::vector<geminiAudio> content;
};
struct geminiInlineData {
  std::string mimeType;
  std::string data;
};
struct geminiPart {
  std::optional<geminiInlineData> inlineData;
};
struct geminiContent {
  std::vector<geminiPart> parts;
};
struct geminiCandidate {
  geminiContent content;
};
struct geminiReply {
  std::vector<geminiStep> steps;
  std::vector<geminiCandidate> candidates;
};

void from_json(json::Reader& r, geminiAudio& v) { r.Read("type", v.type).Read("data", v.data).Read("mime_type", v.mime_type); }
void from_json(json::Reader& r, geminiStep& v) { r.Read("type", v.type).Read("content", v.content); }
void from_json(json::Reader& r, geminiInlineData& v) { r.Read("mimeType", v.mimeType).Read("data", v.data); }
void from_json(json::Reader& r, geminiPart& v) { r.Read("inlineData", v.inlineData); }
void from_json(json::Reader& r, geminiContent& v) { r.Read("parts", v.parts); }
void from_json(json::Reader& r, geminiCandidate& v) { r.Read("content", v.content); }
void from_json(json::Reader& r, geminiReply& v) { r.Read("steps", v.steps).Read("candidates", v.candidates); }

namespace {

constexpr std::string_view kGeminiBaseURL = "https://generativelanguage.googleapis.com";
constexpr std::string_view kPath = "/v1beta/interactions";
constexpr std::size_t kGeminiPieceBytes = 3000;
constexpr std::string_view kGeminiDefaultVoice = "Kore";
// Serves both as the rate asked for in the request and as the rate assumed when a reply names
// none.
constexpr int kDefaultRate = 24000;
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(90);
constexpr std::size_t kReplyLimit = std::size_t{256} << 20;
constexpr std::size_t kGeminiNoAudioBytes = 300;
// 12 bytes of RIFF and WAVE, 24 of the format chunk and 8 in front of the samples.
constexpr std::size_t kHeaderBytes = 44;

const net::Client& defaultGeminiClient() {
  static const net::Client client(net::ClientOptions{.timeout = kDefaultTimeout});
  return client;
}

std::uint32_t wavLE32(std::span<const std::uint8_t> b, std::size_t at) {
  // The caller must have checked that at + 3 lies inside b. The top byte is widened to unsigned
  // first, because a byte of 128 or more shifted by 24 does not fit a signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void putLE(Bytes& out, std::uint32_t value, int bytes) {
  // Lowest byte first: 300 in two bytes goes out as 44, then 1.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putTag(Bytes& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// The request for one piece; every object's members in sorted order.
base::Result<std::string> requestBody(const std::string& model, const std::string& text, const std::string& voice) {
  json::Value body = json::Value::object();
  body["generation_config"]["speech_config"] = json::Value::array({json::Value{{"voice", voice}}});
  json::Value content = json::Value::object();
  content["text"] = text;
  content["type"] = "text";
  json::Value input = json::Value::object();
  input["content"] = json::Value::array({content});
  input["type"] = "user_input";
  body["input"] = json::Value::array({input});
  body["model"] = model;
  json::Value format = json::Value::object();
  format["mime_type"] = "audio/l16";
  format["sample_rate"] = kDefaultRate;
  format["type"] = "audio";
  body["response_format"] = format;
  return json::Marshal(body);
}

}  // namespace

// Walks the chunks from byte 12, behind RIFF, the file size and WAVE, until a data chunk turns up.
// Positions are 64-bit, so adding a 32-bit chunk size to them cannot wrap.
std::optional<wavSamples> wavPCM(std::span<const std::uint8_t> wav) {
  const std::uint64_t n = wav.size();
  std::uint64_t pos = 12;
  std::uint32_t rate = 0;
  unsigned bits = 0;
  while (pos + 8 <= n) {
    const std::string_view id(reinterpret_cast<const char*>(wav.data()) + pos, 4);
    std::uint64_t size = wavLE32(wav, pos + 4);
    // The rate sits 4 bytes into the chunk's body and the sample width 14 bytes in, so the file
    // must reach 24 bytes past pos.
    if (id == "fmt " && pos + 24 <= n) {
      rate = wavLE32(wav, pos + 12);
      bits = wav[pos + 22] | (wav[pos + 23] << 8);
    } else if (id == "data") {
      // A size of zero, or one running past the end, is replaced by the rest of the file. With 50
      // bytes and the data chunk at 36, that is 50 - 36 - 8 = 6.
      if (size == 0 || pos + 8 + size > n) size = n - pos - 8;
      // Zero bits means no format chunk was read before the data; the samples are then taken as
      // 16-bit.
      if (bits != 0 && bits != 16) return std::nullopt;
      const auto start = wav.begin() + static_cast<std::ptrdiff_t>(pos + 8);
      const int usable = rate == 0 || rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max())
                             ? kDefaultRate
                             : static_cast<int>(rate);
      return wavSamples{Bytes(start, start + static_cast<std::ptrdiff_t>(size)), usable};
    }
    // Chunks are padded to an even length: a size of 5 moves pos by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

int rateOf(std::string_view mediaType) {
  for (const std::string& raw : base::Split(mediaType, ";")) {
    const std::string part = base::TrimSpace(raw);
    const auto [name, value, found] = base::Cut(part, "=");
    // Blanks next to the equals sign stay part of the name, so "rate = 16000" does not match.
    if (!found || !base::EqualFold(name, "rate")) continue;
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Nine digits stay below the largest 32-bit int, so std::stoi cannot overflow on what gets
    // past here.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // A rate of zero does not end the search; a later parameter may still give a usable one.
    if (const int rate = std::stoi(std::string(digits)); rate > 0) return rate;
  }
  return kDefaultRate;
}

Bytes pcmToWAV(std::span<const std::uint8_t> samples, int rate) {
  if (rate <= 0) rate = kDefaultRate;
  const auto size = static_cast<std::uint32_t>(samples.size());
  Bytes wav;
  wav.reserve(kHeaderBytes + samples.size());
  putTag(wav, "RIFF");
  // The size counts what follows these first 8 bytes: 44 - 8 = 36 of header, plus the samples.
  putLE(wav, 36 + size, 4);
  putTag(wav, "WAVE");
  putTag(wav, "fmt ");
  putLE(wav, 16, 4);
  putLE(wav, 1, 2);  // PCM
  putLE(wav, 1, 2);  // one channel
  putLE(wav, static_cast<std::uint32_t>(rate), 4);
  // Bytes per second, then bytes per frame: one channel of two-byte samples, so 16000 Hz gives
  // 32000 and 2.
  putLE(wav, static_cast<std::uint32_t>(rate) * 2, 4);
  putLE(wav, 2, 2);
  putLE(wav, 16, 2);
  putTag(wav, "data");
  putLE(wav, size, 4);
  wav.insert(wav.end(), samples.begin(), samples.end());
  return wav;
}

std::string Gemini::Name() const { return "gemini"; }

base::Result<std::vector<std::string>> Gemini::Voices(const base::Context&) {
  std::vector<std::string> list = Pool.empty() ? config::DefaultGeminiVoices() : Pool;
  std::sort(list.begin(), list.end());
  return list;
}

base::Result<Clip> Gemini::Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) {
  if (base::TrimSpace(text).empty()) return Clip{};
  const std::vector<std::string> pieces = splitForSpeech(text, kGeminiPieceBytes);
  const std::string speaker = voice.empty() ? std::string(kGeminiDefaultVoice) : voice;
  Bytes samples;
  // Zero until a piece has brought samples. The rates that once gives back are above zero, so the
  // two cannot be confused.
  int rate = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = once(ctx, pieces[i], speaker);
    if (!piece) return base::Fail(base::Errorf("gemini: %w", piece.error()));
    // Samples are two bytes each: a stray last byte would shift every
    // sample of the pieces after it.
    if (piece->samples.size() % 2 != 0) piece->samples.pop_back();
    // A piece without samples sets no rate and is no failure in itself; the call fails below only
    // when no piece had any.
    if (piece->samples.empty()) continue;
    if (rate == 0) {
      rate = piece->rate;
    } else if (piece->rate != rate) {
      // Joined under one header, part of the clip would play at the wrong
      // speed.
      return base::Fail(base::Errorf("gemini: piece %d of %d came sampled at %d Hz, the ones before it at %d Hz",
                                     i + 1, pieces.size(), piece->rate, rate));
    }
    samples.insert(samples.end(), piece->samples.begin(), piece->samples.end());
  }
  if (samples.empty()) return base::Fail(base::Errorf("gemini: %w", ErrNoAudio()));
  Bytes wav = pcmToWAV(samples, rate);
  if (Compressor) return Compressor->Compress(ctx, wav, "audio/wav");
  return Clip{std::move(wav), "audio/wav"};
}

base::Result<Gemini::pcm> Gemini::once(const base::Context& ctx, const std::string& text,
                                       const std::string& voice) const {
  auto body = requestBody(Model, text, voice);
  if (!body) return base::Fail(body.error());
  net::Request post = jsonPost(
      base::TrimRight(BaseURL.empty() ? kGeminiBaseURL : std::string_view(BaseURL), "/") + std::string(kPath),
      std::move(*body));
  setKey(post, "x-goog-api-key", APIKey);
  post.max_body = kReplyLimit;
  auto reply = (HTTP ? *HTTP : defaultGeminiClient()).Do(ctx, post);
  if (!reply) return base::Fail(reply.error());
  if (reply->status_code != 200) return base::Fail(replyFailure(*reply, APIKey));

  auto decoded = json::Decode<geminiReply>(reply->body);
  if (!decoded) return base::Fail(base::Errorf("decoding the reply: %w", decoded.error()));
  const std::string* data = nullptr;
  const std::string* type = nullptr;
  // There is no break, so the last item with audio wins. The pointers refer into decoded, which
  // must outlive them.
  for (const geminiStep& step : decoded->steps) {
    for (const geminiAudio& item : step.content) {
      if (item.type == "audio" && !item.data.empty()) {
        data = &item.data;
        type = &item.mime_type;
      }
    }
  }
  // The candidates are looked at only when the steps held no audio; here too the last one wins.
  if (data == nullptr) {
    for (const geminiCandidate& candidate : decoded->candidates) {
      for (const geminiPart& part : candidate.content.parts) {
        if (part.inlineData && !part.inlineData->data.empty()) {
          data = &part.inlineData->data;
          type = &part.inlineData->mimeType;
        }
      }
    }
  }
  if (data == nullptr) {
    return base::Fail(base::Errorf("no audio in the reply: %s",
                                   redact(std::string_view(reply->body).substr(0, kGeminiNoAudioBytes), {APIKey})));
  }
  auto audio = base::Base64Decode(*data);
  if (!audio || audio->empty()) return base::Fail("the reply's audio could not be decoded");
  // The bytes decide, not the media type: a WAV carries its own rate, and its header must not end
  // up among the joined samples.
  if (isWAV(*audio)) {
    auto wav = wavPCM(*audio);
    if (!wav) return base::Fail("the reply's WAV has no 16-bit PCM in it");
    return pcm{std::move(wav->samples), wav->rate};
  }
  // Bare samples carry no rate, so the media type has to name it; an empty type gives 24000.
  return pcm{std::move(*audio), rateOf(*type)};
}

base::Status Gemini::PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) {
  return playBytes(ctx, Player, audio, content_type);
}

base::Status Gemini::Speak(const base::Context& ctx, const std::string& text, const std::string& voice) {
  auto clip = Synthesize(ctx, text, voice);
  if (!clip) return base::Fail(clip.error());
  return playBytes(ctx, Player, clip->Audio, clip->Type);
}

}  // namespace pellora::voice
