// The voice call's settings (voice-openai.json, read on every use), the
// call state, prices of reported usage and the small helpers of minting.
#include "daemon/call/realtime.h"

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

constexpr std::string_view kSettingsFile = "voice-openai.json";
constexpr std::string_view kDefaultRealtimeBase = "https://api.openai.com";

// These records follow the nesting of the reported usage and serve only to decode it;
// `openaiUsageFrom` flattens them into `openaiUsage`. The zero defaults stand for counts the
// report leaves out.
struct usageCached {
  std::int64_t text_tokens = 0;
  std::int64_t audio_tokens = 0;
};
struct usageInput {
  std::int64_t text_tokens = 0;
  std::int64_t audio_tokens = 0;
  std::int64_t image_tokens = 0;
  std::int64_t cached_tokens = 0;
  usageCached cached_tokens_details;
};
struct usageOutput {
  std::int64_t text_tokens = 0;
  std::int64_t audio_tokens = 0;
};
struct usageRecord {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  usageInput input_token_details;
  usageOutput output_token_details;
};
// These overloads are found by argument type when the enclosing record reads its member, so each
// nested record needs its own.
void from_json(json::Reader& r, usageCached& v) {
  r.Read("text_tokens", v.text_tokens);
  r.Read("audio_tokens", v.audio_tokens);
}
void from_json(json::Reader& r, usageInput& v) {
  r.Read("text_tokens", v.text_tokens);
  r.Read("audio_tokens", v.audio_tokens);
  r.Read("image_tokens", v.image_tokens);
  r.Read("cached_tokens", v.cached_tokens);
  r.Read("cached_tokens_details", v.cached_tokens_details);
}
void from_json(json::Reader& r, usageOutput& v) {
  r.Read("text_tokens", v.text_tokens);
  r.Read("audio_tokens", v.audio_tokens);
}
void from_json(json::Reader& r, usageRecord& v) {
  r.Read("input_tokens", v.input_tokens);
  r.Read("output_tokens", v.output_tokens);
  r.Read("input_token_details", v.input_token_details);
  r.Read("output_token_details", v.output_token_details);
}

}  // namespace

// The file's names are part of its format: the catch-up settings carry a "catchup_" prefix there
// that the fields do not have.
void from_json(json::Reader& r, openaiRealtimeConfig& v) {
  r.Read("key_file", v.KeyFile);
  r.Read("model", v.Model);
  r.Read("voice", v.Voice);
  r.Read("eagerness", v.Eagerness);
  r.Read("reasoning_effort", v.ReasoningEffort);
  r.Read("transcription_model", v.TranscriptionModel);
  r.Read("noise_reduction", v.NoiseReduction);
  r.Read("speed", v.Speed);
  r.Read("secret_seconds", v.SecretSeconds);
  r.Read("catchup_needs_max", v.NeedsMax);
  r.Read("catchup_finished_max", v.FinishedMax);
  r.Read("catchup_name_all_upto", v.NameAllUpto);
  r.Read("catchup_headline_words", v.HeadlineWords);
  r.Read("catchup_since_hours", v.SinceHours);
  r.Read("catchup_on_open", v.OnOpen);
  r.Read("catchup_style", v.Style);
}

// Builds complete settings from the file's text, or from nothing when there is no file. `bad` may
// be null and is written only when the text does not decode; the defaults then replace the whole
// file, not just the member at fault.
openaiRealtimeConfig openaiRealtimeConfigFrom(const std::optional<std::string>& text, const std::string& stateDir,
                                              std::string* bad) {
  openaiRealtimeConfig c;
  if (text) {
    auto decoded = json::Decode<openaiRealtimeConfig>(*text);
    if (decoded) {
      c = std::move(*decoded);
    } else if (bad != nullptr) {
      *bad = decoded.error().Message();
    }
  }
  // A member the file leaves out keeps the record's default; one it sets
  // to its zero value gets the default under that member's own condition.
  if (c.KeyFile.empty()) c.KeyFile = base::Join(stateDir, "openai.key");
  if (c.Model.empty()) c.Model = "gpt-realtime-2.1";
  if (c.Voice.empty()) c.Voice = "marin";
  if (c.Eagerness.empty()) c.Eagerness = "high";
  if (c.ReasoningEffort.empty()) c.ReasoningEffort = "low";
  if (c.TranscriptionModel.empty()) c.TranscriptionModel = "gpt-4o-mini-transcribe";
  // Only zero is replaced here and for the secret's lifetime; another value passes through as the
  // file has it.
  if (c.Speed == 0) c.Speed = 1.0;
  if (c.SecretSeconds == 0) c.SecretSeconds = 120;
  // The limits tested with `<=` treat a negative number like zero, so -1 becomes 3 here.
  if (c.NeedsMax <= 0) c.NeedsMax = 3;
  if (c.FinishedMax <= 0) c.FinishedMax = 2;
  // Tested for exactly zero, unlike its neighbours: a negative value is kept, so -1 stays -1
  // instead of becoming 5.
  if (c.NameAllUpto == 0) c.NameAllUpto = 5;
  if (c.HeadlineWords <= 0) c.HeadlineWords = 14;
  if (c.SinceHours <= 0) c.SinceHours = 8;
  // NoiseReduction, OnOpen and Style get no fallback above, so whatever the file sets for them
  // stands.
  return c;
}

// Reads the file on each call, so an edit takes effect at the next use without a restart.
openaiRealtimeConfig Daemon::openaiRealtimeConfig() {
  std::optional<std::string> text;
  // A file that cannot be read counts as absent and gives the defaults without a log line; only
  // text that fails to decode is reported, and again at each use until it is mended.
  if (auto read = base::ReadFile(base::Join(cfg.StateDir, kSettingsFile))) text = std::move(*read);
  std::string bad;
  auto settings = openaiRealtimeConfigFrom(text, cfg.StateDir, &bad);
  if (!bad.empty()) logf("voice-openai: %s is not valid JSON (%s); using defaults", kSettingsFile, bad);
  return settings;
}

// Hands out the state without locking it; the caller takes `mu` or `logMu` for what it touches.
openaiRealtimeState& Daemon::openaiRT() { return *realtime; }

// Returns a copy made under `mu`, so the caller can go on reading it after the lock is released.
std::vector<std::string> Daemon::learnHeard(const std::string& conversationID) {
  auto& rt = openaiRT();
  std::lock_guard lock(rt.mu);
  // `find` rather than a subscript, which would create a record for an unknown conversation; an
  // unknown one simply has no lines.
  auto it = rt.convos.find(conversationID);
  return it == rt.convos.end() ? std::vector<std::string>{} : it->second.heard;
}

// Runs of white space become single spaces before the length is measured, so padding alone does
// not cause a cut. `n` counts bytes and leaves out the ellipsis, which adds three more in UTF-8.
std::string openaiClip(std::string_view text, std::size_t n) {
  std::string joined = base::Join(base::Fields(text), " ");
  if (joined.size() <= n) return joined;
  return base::CutBytes(joined, n) + "\u2026";
}

base::Result<openaiUsage> openaiUsageFrom(const json::Value& usage) {
  // Null is swapped for an empty object, so a report without usage decodes to all zeros instead of
  // failing.
  auto decoded = json::DecodeValue<usageRecord>(usage.is_null() ? json::Value::object() : usage);
  if (!decoded) return base::Fail(decoded.error());
  openaiUsage u;
  u.InputTextTokens = decoded->input_token_details.text_tokens;
  u.InputAudioTokens = decoded->input_token_details.audio_tokens;
  u.CachedTextTokens = decoded->input_token_details.cached_tokens_details.text_tokens;
  u.CachedAudioTokens = decoded->input_token_details.cached_tokens_details.audio_tokens;
  u.OutputTextTokens = decoded->output_token_details.text_tokens;
  u.OutputAudioTokens = decoded->output_token_details.audio_tokens;
  return u;
}

double openaiCost(std::string_view model, const openaiUsage& u) {
  const auto& prices = tables().openaiPrices;
  auto it = prices.find(model);
  // The price table must contain this model, since the result of the second lookup is used without
  // another check.
  if (it == prices.end()) it = prices.find("gpt-realtime-2.1");
  const openaiPrice& p = it->second;
  // The full counts include the cached ones, so the cached part is taken off before the full price
  // applies: 1000 text tokens with 400 cached cost 600 at `textIn` and 400 at `textCached`. A
  // cached count above the full one gives zero, not a negative cost.
  auto fresh = [](std::int64_t all, std::int64_t cached) { return static_cast<double>(std::max<std::int64_t>(all - cached, 0)); };
  double sum = fresh(u.InputTextTokens, u.CachedTextTokens) * p.textIn +
               static_cast<double>(u.CachedTextTokens) * p.textCached +
               fresh(u.InputAudioTokens, u.CachedAudioTokens) * p.audioIn +
               static_cast<double>(u.CachedAudioTokens) * p.audioCached +
               static_cast<double>(u.OutputTextTokens) * p.textOut +
               static_cast<double>(u.OutputAudioTokens) * p.audioOut;
  // The table's prices are per million tokens.
  return sum / 1000000;
}

std::string openaiBaseURL() {
  const char* set = std::getenv("PELLORA_OPENAI_REALTIME_BASE_URL");
  // A value of nothing but white space counts as unset. The local `base` does not get in the way
  // of `base::`, since a name before `::` is looked up only among namespaces and types.
  std::string base = set == nullptr ? "" : base::TrimSpace(set);
  return base.empty() ? std::string(kDefaultRealtimeBase) : base;
}

std::string openaiRealtimeURL(std::string_view base, std::string_view model) {
  std::string url(base);
  if (base::HasPrefix(url, "https://")) {
    url = "wss://" + url.substr(8);
  } else if (base::HasPrefix(url, "http://")) {
    url = "ws://" + url.substr(7);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now, so the path's own slash is the only one at the join.
  return url + "/v1/realtime?model=" + std::string(model);
}

// Works on a copy, from the top down. Arrays keep their order, which carries meaning; only the
// objects inside them are sorted.
json::Value sortedMembers(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : v) out.push_back(sortedMembers(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // Members go into a new object in sorted order, so the result is right even for an object type
  // that keeps the order of insertion.
  json::Value out = json::Value::object();
  for (const auto& key : keys) out[key] = sortedMembers(v.at(key));
  return out;
}

}  // namespace pellora::daemon
