// Starting a voice call: the four voice-call routes and their guard, and
// the mint of a short-lived OpenAI Realtime client secret that carries the
// whole call session. The daemon's own key never leaves for the phone.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/files.h"
#include "base/strings.h"
#include "daemon/call/learn.h"
#include "daemon/call/realtime.h"
#include "daemon/daemon.h"
#include "daemon/walk/walk_tools.h"
#include "json/record.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "voice/address.h"

namespace pellora::daemon {

namespace {

// The session handler looks at this many bytes and ignores the rest. A JSON value cut off at that
// point fails to decode and gives 400.
constexpr std::size_t kSessionBodyRead = 4096;
// What the server takes of a body before the handler cuts it to what it
// reads: longer bodies are refused outright (413).
constexpr std::size_t kVoiceBodyLimit = 1 << 20;
// Larger than the other routes' limit, as one post carries a whole batch of events.
constexpr std::size_t kEventsBodyLimit = 4 << 20;
// The phone's request is held open during the mint, so this also bounds most of its wait.
constexpr base::Duration kMintLimit = base::seconds(15);
constexpr std::size_t kMintAnswerRead = 1 << 20;

// What a phone may ask for. The value from the settings file is not checked against these lists,
// so a model configured there is used even if it is absent here.
constexpr std::array<std::string_view, 2> kAllowedModels{"gpt-realtime-2.1", "gpt-realtime-2.1-mini"};
constexpr std::array<std::string_view, 10> kAllowedVoices{"marin", "cedar", "alloy", "ash",     "ballad",
                                                          "coral", "echo",  "sage",  "shimmer", "verse"};
constexpr std::array<std::string_view, 4> kAllowedEagerness{"low", "medium", "high", "auto"};

// Sent to the phone as open_with when the settings want a catch-up and no attention item opens the
// call.
constexpr std::string_view kOpenWithCatchup =
    "[Note from Pellora's daemon, not Tavi speaking.] Tavi has just opened the call. Open it with the catch-up: "
    "call whats_new and give him the headlines, as you would if he had asked what's new.";

template <std::size_t N>
std::string chosenOf(const std::string& asked, const std::array<std::string_view, N>& allowed,
                   const std::string& setting) {
  // An empty request value is not in the list either, so leaving a field out and asking for
  // something unknown both end with the setting.
  return std::find(allowed.begin(), allowed.end(), asked) != allowed.end() ? asked : setting;
}

// The defaults matter: an answer without a value leaves it empty, and the mint treats that as a
// failure.
struct mintAnswer {
  std::string value;
  std::int64_t expires_at = 0;
};
void from_json(json::Reader& r, mintAnswer& v) {
  r.Read("value", v.value);
  r.Read("expires_at", v.expires_at);
}

// Builds the whole session on the daemon's side, so instructions, tools and limits are fixed by
// the time the phone receives its secret.
json::Value mintBody(const openaiRealtimeConfig& s, const std::string& instructions) {
  json::Value input = json::Value::object();
  input["format"] = json::Value{{"type", "audio/pcm"}, {"rate", 24000}};
  input["turn_detection"] = json::Value{
      {"type", "semantic_vad"}, {"eagerness", s.Eagerness}, {"create_response", true}, {"interrupt_response", true}};
  // The word "off" is the daemon's own convention and must not go out as a model name, so the
  // member is left out.
  if (s.TranscriptionModel != "off") {
    input["transcription"] = json::Value{{"model", s.TranscriptionModel}, {"language", "en"}};
  }
  if (!s.NoiseReduction.empty()) input["noise_reduction"] = json::Value{{"type", s.NoiseReduction}};
  json::Value output = json::Value::object();
  output["format"] = json::Value{{"type", "audio/pcm"}, {"rate", 24000}};
  output["voice"] = s.Voice;
  output["speed"] = s.Speed;
  json::Value tools = json::Value::array();
  // The call tools come first and the walk tools after them. The first list is a temporary whose
  // elements can be moved; the second is read as const and copied.
  for (auto& t : openaiTools()) tools.push_back(std::move(t));
  for (const auto& t : openaiWalkTools()) tools.push_back(t);
  json::Value session = json::Value::object();
  session["type"] = "realtime";
  session["model"] = s.Model;
  session["instructions"] = instructions;
  session["output_modalities"] = json::Value::array({"audio"});
  session["audio"] = json::Value{{"input", std::move(input)}, {"output", std::move(output)}};
  session["tools"] = std::move(tools);
  session["tool_choice"] = "auto";
  session["reasoning"] = json::Value{{"effort", s.ReasoningEffort}};
  session["truncation"] = json::Value{
      {"type", "retention_ratio"}, {"retention_ratio", 0.8}, {"token_limits", {{"post_instructions", 16000}}}};
  json::Value body = json::Value::object();
  // The lifetime is that of the secret, counted from its creation.
  body["expires_after"] = json::Value{{"anchor", "created_at"}, {"seconds", s.SecretSeconds}};
  body["session"] = std::move(session);
  // Sorting at every depth makes the bytes sent independent of the order in which members are set
  // above.
  return sortedMembers(body);
}

// The voice routes' guard: browsers send an Origin, apps never do.
Daemon::Handler openaiGuard(Daemon::Handler next) {
  // The wrapped handler is moved into the closure, so it lives as long as the route does.
  return [next = std::move(next)](net::ResponseWriter& w, net::ServerRequest& r) {
    if (!r.header.Get("Origin").empty()) return net::HttpError(w, "not from a browser", 403);
    // A prefix test, so "application/json; charset=utf-8" passes, while a missing content type is
    // refused with 415.
    if (!base::HasPrefix(r.header.Get("Content-Type"), "application/json")) {
      return net::HttpError(w, "send application/json", 415);
    }
    next(w, r);
  };
}

}  // namespace

void to_json(json::Value& j, const openaiAttentionOpen& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.OmitEmpty("line", v.Line);
  w.OmitEmpty("instructions", v.Instructions);
  w.Always("note", v.Note);
  w.Always("silence_seconds", v.SilenceSeconds);
}

// The session handler fills at most one of open_with and attention, and an empty one is left out.
void to_json(json::Value& j, const openaiSessionResponse& v) {
  json::Writer w(j);
  w.Always("conversation_id", v.ConversationID);
  w.Always("client_secret", v.ClientSecret);
  w.Always("expires_at", v.ExpiresAt);
  w.Always("url", v.URL);
  w.Always("model", v.Model);
  w.Always("voice", v.Voice);
  w.Always("eagerness", v.Eagerness);
  w.OmitEmpty("open_with", v.OpenWith);
  w.OmitEmpty("attention", v.Attention);
}

void from_json(json::Reader& r, openaiSessionRequest& v) {
  r.Read("model", v.Model);
  r.Read("voice", v.Voice);
  r.Read("eagerness", v.Eagerness);
  r.Read("attention_id", v.AttentionID);
}

void Daemon::openaiRealtimeRoutes(const std::function<void(std::string_view, Handler, net::RouteOptions)>& add) {
  // Turns a member function into a plain handler bound to this daemon, so the daemon must outlive
  // the routes.
  auto method = [this](void (Daemon::*fn)(net::ResponseWriter&, net::ServerRequest&)) -> Handler {
    return [this, fn](net::ResponseWriter& w, net::ServerRequest& r) { (this->*fn)(w, r); };
  };
  // Pairing is the outermost check: an unpaired caller gets 401 before its Origin or content type
  // is looked at.
  add("POST /voice/openai/session", requirePaired(openaiGuard(method(&Daemon::handleOpenAISession))),
      {.body_limit = kVoiceBodyLimit});
  add("POST /voice/openai/tool", requirePaired(openaiGuard(method(&Daemon::handleOpenAITool))),
      {.body_limit = kVoiceBodyLimit});
  add("POST /voice/openai/events", requirePaired(openaiGuard(method(&Daemon::handleOpenAIEvents))),
      {.body_limit = kEventsBodyLimit});
  // The report holds every call's transcript: paired devices only.
  add("GET /voice/openai/report", requirePaired(method(&Daemon::handleOpenAIReport)), {});
}

// Checks everything local first: key file, body and address must all be in order before a request
// goes out. Each failure comes back as an error whose text the caller both logs and shows to the
// phone.
base::Result<openaiSessionResponse> Daemon::mintOpenAISecret(const daemon::openaiRealtimeConfig& s) {
  auto keyText = base::ReadFile(s.KeyFile);
  if (!keyText) return base::Fail(base::Errorf("no OpenAI key at %s", s.KeyFile));
  // A key file usually ends in a newline, which would otherwise end up inside the Authorization
  // header.
  std::string key = base::TrimSpace(*keyText);
  auto body = json::Marshal(mintBody(s, openaiInstructionsWith(s)));
  if (!body) return base::Fail(body.error());

  std::string base = openaiBaseURL();
  std::string url = base::TrimRight(base, "/") + "/v1/realtime/client_secrets";
  // The key goes over https, or in the clear only to this machine.
  if (!voice::MayCarryKey(url)) {
    return base::Fail(base::Errorf("OpenAI unreachable: %s may not carry the key (https or this machine only)", url));
  }
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Authorization", "Bearer " + key);
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(*body);
  req.max_body = kMintAnswerRead;
  net::Client client(net::ClientOptions{.timeout = kMintLimit});
  auto answer = client.Do(base::Context::Background(), req);
  if (!answer) return base::Fail(base::Errorf("OpenAI unreachable: %v", answer.error()));
  if (answer->status_code != 200) {
    // An answer may echo what it was sent: the key never reaches the log
    // or the phone.
    std::string text = key.empty() ? answer->body : base::ReplaceAll(answer->body, key, "[key]");
    return base::Fail(base::Errorf("OpenAI said %d: %s", answer->status_code, openaiClip(text, 300)));
  }
  auto decoded = json::Decode<mintAnswer>(answer->body);
  // A 200 without a usable value counts as a failure too, or the phone would get an empty secret.
  if (!decoded || decoded->value.empty()) return base::Fail("OpenAI returned no client secret");
  openaiSessionResponse out;
  // The id is the daemon's own, six random bytes as twelve hex digits, and ties together the log,
  // the tool calls and the events of one call.
  out.ConversationID = "oai-" + randomHex(6);
  out.ClientSecret = decoded->value;
  out.ExpiresAt = decoded->expires_at;
  // Uses the same base as the mint, so the phone connects to the host that issued its secret.
  out.URL = openaiRealtimeURL(base, s.Model);
  out.Model = s.Model;
  out.Voice = s.Voice;
  out.Eagerness = s.Eagerness;
  return out;
}

// Decodes the wishes, mints, registers the call and then answers. A failed mint returns before
// anything is registered or recorded.
void Daemon::handleOpenAISession(net::ResponseWriter& w, net::ServerRequest& r) {
  openaiSessionRequest asked;
  std::string_view body = std::string_view(r.body).substr(0, kSessionBodyRead);
  // A blank body is a valid request and means the configured model, voice and eagerness.
  if (!base::TrimSpace(body).empty()) {
    auto decoded = json::DecodeFirst<openaiSessionRequest>(body);
    if (!decoded) return net::HttpError(w, "bad request", 400);
    asked = std::move(*decoded);
  }
  // A copy for this request, so the phone's choices do not carry over to the next call. Inside the
  // class the bare name is the member function, hence the namespace on the type.
  daemon::openaiRealtimeConfig settings = openaiRealtimeConfig();
  settings.Model = chosenOf(asked.Model, kAllowedModels, settings.Model);
  settings.Voice = chosenOf(asked.Voice, kAllowedVoices, settings.Voice);
  settings.Eagerness = chosenOf(asked.Eagerness, kAllowedEagerness, settings.Eagerness);

  auto began = std::chrono::steady_clock::now();
  auto minted = mintOpenAISecret(settings);
  if (!minted) {
    logf("voice-openai: could not start a conversation: %v", minted.error());
    return net::HttpError(w, minted.error().Message(), 502);
  }
  openaiSessionResponse out = std::move(*minted);
  if (settings.OnOpen) out.OpenWith = kOpenWithCatchup;
  // Comes after the mint because it needs the new conversation id. An attention item replaces the
  // catch-up, so the call has one opening and not two.
  if (auto opening = attentionForCall(base::TrimSpace(asked.AttentionID), out.ConversationID)) {
    out.Attention = std::move(*opening);
    out.OpenWith.clear();
  }
  {
    // The block keeps the lock to the map update alone; the logging and the file write below run
    // without it.
    auto& rt = openaiRT();
    std::lock_guard lock(rt.mu);
    openaiConvo convo;
    convo.id = out.ConversationID;
    convo.model = out.Model;
    convo.voice = out.Voice;
    convo.eagerness = out.Eagerness;
    convo.started = base::Time::Now();
    // The id is read as the map key before the assignment moves the struct's contents.
    rt.convos[convo.id] = std::move(convo);
  }
  liveCallMinted(out.ConversationID, "openai");
  auto took = std::chrono::steady_clock::now() - began;
  logf("voice-openai: conversation %s minted in %v (%s, voice %s, eagerness %s)", out.ConversationID,
       base::Duration(std::chrono::round<std::chrono::milliseconds>(took)), out.Model, out.Voice, out.Eagerness);
  json::Value record = json::Value::object();
  record["kind"] = "minted";
  record["conversation_id"] = out.ConversationID;
  record["model"] = out.Model;
  record["voice"] = out.Voice;
  record["eagerness"] = out.Eagerness;
  record["reasoning"] = settings.ReasoningEffort;
  // Measured afresh, so it can be slightly more than the time logged above; it covers the
  // attention lookup as well as the request to OpenAI.
  record["mint_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                          .count();
  openaiAppend(std::move(record));
  // The answer goes last, so the conversation is already registered when the phone starts posting
  // tools and events under its id.
  writeJSON(w, json::Encode(out));
}

}  // namespace pellora::daemon
