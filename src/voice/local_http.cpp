/*
 * Speaks through a speech server at a configured URL and keeps track of the voices it offers.
 * Voices tries the configured list, then the one already learnt, then the server by way of
 * discover and listVoices, and last the file read by remembered; a list the server gave is saved
 * by remember. Only the error of errNotAnswering leads to the file, which tells a server that is
 * down from one that is up but has no list. Synthesize and Warm share request, which picks one of
 * two request forms.
 */
#include "voice/local_http.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "json/record.h"
#include "net/server.h"
#include "voice/address.h"
#include "voice/openai_speech.h"
#include "voice/playback.h"

namespace pellora::voice {

// voices.json: the voices a server offered, for the URL they were learnt at.
struct rememberedVoices {
  std::string url;
  std::vector<std::string> voices;
};

void to_json(json::Value& j, const rememberedVoices& v) {
  json::Writer(j).Always("url", v.url).Always("voices", v.voices);
}

void from_json(json::Reader& r, rememberedVoices& v) { r.Read("url", v.url).Read("voices", v.voices); }

namespace {

constexpr base::Duration kDialLimit = std::chrono::milliseconds(1500);
constexpr std::size_t kVoicesReadLimit = std::size_t{1} << 20;
constexpr mode_t kRememberMode = 0600;

const base::Error& errNotAnswering() {
  static const base::Error err("voice service not answering", base::ErrorKind::kUnavailable);
  return err;
}

bool isNotAnswering(const base::Error& err) {
  // listVoices wraps this error and adds the reason, so the outer message is longer and does not
  // match. The bare error is found further down the chain, where it has no cause of its own.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == errNotAnswering().Message() && e->Cause() == nullptr) return true;
  }
  return false;
}

// The voices of a server's answer: strings, or objects with "id" or "name".
base::Result<std::vector<std::string>> decodeVoices(std::string_view body) {
  auto parsed = json::ParseFirstValue(body);
  if (!parsed) return base::Fail(parsed.error());
  // A bare null counts as an answer without voices, like an object without the member.
  if (!parsed->is_object() && !parsed->is_null()) return base::Fail("voices answer: not a JSON object");
  std::vector<std::string> names;
  const json::Value* list = parsed->is_object() && parsed->contains("voices") ? &(*parsed)["voices"] : nullptr;
  if (list == nullptr || list->is_null()) return names;
  if (!list->is_array()) return base::Fail("voices answer: voices is not a list");
  const auto text = [](const json::Value& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An element without a usable name is skipped instead of failing the list:
  // {"id":"","name":"Amy"} gives Amy, the number 7 gives nothing.
  for (const json::Value& element : *list) {
    std::string name;
    if (element.is_string()) {
      name = element.get<std::string>();
    } else if (element.is_object()) {
      name = text(element, "id");
      if (name.empty()) name = text(element, "name");
    }
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::shared_ptr<LocalHTTP> NewLocalHTTP(const std::string& url, const std::string& voice_field,
                                        std::vector<std::string> configured_voices, voice::Player player) {
  auto engine = std::make_shared<LocalHTTP>();
  // discover looks for a path ending in "/speech", which a trailing slash would hide.
  engine->URL = base::TrimRight(url, "/");
  engine->VoiceField = voice_field.empty() ? "voice" : voice_field;
  engine->ConfiguredVoices = std::move(configured_voices);
  engine->Player = std::move(player);
  return engine;
}

std::string LocalHTTP::Name() const { return "local"; }

std::optional<hostPort> probeAddress(const std::string& url) {
  const auto u = parseURL(url);
  if (!u || u->host.empty()) return std::nullopt;
  return hostPort{u->host, !u->port.empty() ? u->port : u->scheme == "https" ? "443" : "80"};
}

bool LocalHTTP::Reachable(const base::Context& ctx) const {
  // A URL without a usable host counts as unreachable, and nothing is dialled.
  const auto address = probeAddress(URL);
  return address && net::ProbeTCP(ctx, address->host, address->port, kDialLimit);
}

bool LocalHTTP::VoicesFromMemory() const {
  std::lock_guard lock(mu);
  return fromMemory;
}

base::Result<std::vector<std::string>> LocalHTTP::Voices(const base::Context& ctx) {
  if (!ConfiguredVoices.empty()) {
    std::vector<std::string> list = ConfiguredVoices;
    std::sort(list.begin(), list.end());
    return list;
  }
  {
    // The lock is dropped before discover, so two first calls may both ask the server; each then
    // stores a complete list.
    std::lock_guard lock(mu);
    if (!voices.empty()) return voices;
  }
  auto found = discover(ctx);
  // The remembered list is not stored in voices, so the next call asks the server again and picks
  // up its list once it is back.
  if (!found && isNotAnswering(found.error())) {
    std::vector<std::string> memory = remembered();
    if (memory.empty()) return base::Fail(found.error());
    std::lock_guard lock(mu);
    fromMemory = true;
    return memory;
  }
  // A status other than 200 or an unreadable answer ends here too. Nothing is stored, so a later
  // call tries again.
  if (!found || found->empty()) return std::vector<std::string>{};  // up, but no choice of voice

  std::sort(found->begin(), found->end());
  {
    std::lock_guard lock(mu);
    // Copied, not moved, because found is still needed for the file and the return value.
    voices = *found;
    fromMemory = false;
  }
  remember(*found);
  return found;
}

base::Result<std::vector<std::string>> LocalHTTP::discover(const base::Context& ctx) const {
  const auto u = parseURL(URL);
  if (!u) return base::Fail(base::Errorf("parse %q: invalid URL", URL));
  const std::string origin = u->scheme.empty() && u->authority.empty() ? "" : u->scheme + "://" + u->authority;
  if (openAIStyle() && base::HasSuffix(u->path, "/speech")) {
    // The 7 is the length of "/speech": a path of "/v1/audio/speech" gives "/v1/audio/voices". If
    // that lists nothing, "/voices" at the root of the same server is tried.
    const std::string sibling = origin + u->path.substr(0, u->path.size() - 7) + "/voices";
    auto listed = listVoices(ctx, sibling);
    if (listed && !listed->empty()) return listed;
    // The second address is on the same server, so asking it as well would only mean another wait.
    if (!listed && isNotAnswering(listed.error())) return listed;
  }
  return listVoices(ctx, origin + "/voices");
}

base::Result<std::vector<std::string>> LocalHTTP::listVoices(const base::Context& ctx,
                                                             const std::string& address) const {
  net::Request get;
  get.url = address;
  get.max_body = kVoicesReadLimit;
  // The plain form sends no key, even when APIKey is set.
  if (openAIStyle() && !APIKey.empty()) setKey(get, "Authorization", "Bearer " + APIKey);
  auto reply = HTTP.Do(ctx, get);
  // A failure to get a reply counts as not answering; a status other than 200 does not, as the
  // server was up to send it.
  if (!reply) return base::Fail(base::Errorf("%w: %v", errNotAnswering(), reply.error()));
  if (reply->status_code != 200) return base::Fail(base::Errorf("listing voices: %s", reply->status));
  return decodeVoices(reply->body);
}

std::vector<std::string> LocalHTTP::remembered() const {
  if (RememberPath.empty()) return {};
  auto text = base::ReadFile(RememberPath);
  if (!text) return {};
  auto memory = json::Decode<rememberedVoices>(*text);
  // A list learnt at another URL belongs to another server and is ignored.
  if (!memory || memory->url != URL) return {};
  std::sort(memory->voices.begin(), memory->voices.end());
  return memory->voices;
}

void LocalHTTP::remember(const std::vector<std::string>& list) const {
  if (RememberPath.empty()) return;
  // An unchanged list is not written again. The list arrives sorted, so a plain comparison is
  // enough.
  if (auto text = base::ReadFile(RememberPath)) {
    auto memory = json::Decode<rememberedVoices>(*text);
    if (memory && memory->url == URL && memory->voices == list) return;
  }
  auto encoded = json::Encode(rememberedVoices{URL, list});
  if (!encoded) return;
  // Each write has a temporary file of its own, so writes at the same moment
  // never mix; a failure only means the list is learnt again next time.
  (void)config::WriteFileAtomic(RememberPath, *encoded, kRememberMode);
}

base::Result<Clip> LocalHTTP::Synthesize(const base::Context& ctx, const std::string& text,
                                         const std::string& voice) {
  if (base::TrimSpace(text).empty()) return Clip{};
  auto clip = request(ctx, text, voice);
  // A failed request passes through as it is, so the compressor is handed only clips that were
  // really made.
  if (!clip || !Compressor) return clip;
  return Compressor->Compress(ctx, clip->Audio, clip->Type);
}

base::Result<Clip> LocalHTTP::request(const base::Context& ctx, const std::string& text,
                                      const std::string& voice) const {
  if (openAIStyle()) {
    const openAISpeechRequest body{.model = Model.empty() ? "tts-1" : Model,
                                   .input = text,
                                   .voice = voice,
                                   .response_format = "mp3",
                                   .instructions = ""};
    auto clip = openAISpeech(ctx, &HTTP, URL, APIKey, body);
    if (!clip) return base::Fail(base::Errorf("synthesis: %w", clip.error()));
    return clip;
  }

  std::map<std::string, std::string> members{{"text", text}};  // written in sorted order
  // An empty voice leaves the member out instead of sending an empty string. VoiceField must not
  // be "text", or the voice would replace the text.
  if (!voice.empty()) members[VoiceField] = voice;
  auto body = json::Encode(members);
  if (!body) return base::Fail(body.error());
  auto reply = HTTP.Do(ctx, jsonPost(URL, std::move(*body)));
  if (!reply) return base::Fail(reply.error());
  if (reply->status_code != 200) {
    return base::Fail(base::Errorf("synthesis: %s: %s", reply->status, snippet(reply->body)));
  }
  // An empty clip without an error is what a blank text gives, so a 200 with no bytes has to fail
  // instead.
  if (reply->body.empty()) return base::Fail("synthesis returned no audio");
  return Clip{Bytes(reply->body.begin(), reply->body.end()), reply->header.Get("Content-Type")};
}

base::Status LocalHTTP::PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) {
  return playBytes(ctx, Player, audio, content_type);
}

base::Status LocalHTTP::Speak(const base::Context& ctx, const std::string& text, const std::string& voice) {
  auto clip = Synthesize(ctx, text, voice);
  if (!clip) return base::Fail(clip.error());
  return PlayAudio(ctx, clip->Audio, clip->Type);
}

base::Status LocalHTTP::Warm(const base::Context& ctx, const std::string& voice) {
  // Calls request directly, so the compressor does not run on audio that is thrown away.
  if (auto clip = request(ctx, "ok", voice); !clip) return base::Fail(clip.error());
  return {};
}

}  // namespace pellora::voice
