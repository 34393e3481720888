// The JSON forms of config.json and its nested objects.
#include "config/config.h"
#include "json/record.h"

namespace pellora::config {
namespace {

// Writes a nested object unless all its members are zero.
template <class T>
void OmitZero(json::Writer& w, std::string_view key, const T& v) {
  // T{} is a fresh value with default members, so a nested type needs a default constructor and an
  // operator==. A member left out of that comparison could be set and still be dropped. For
  // example, a Codex with nothing set equals Codex{} and leaves no key, while one with just Home
  // set differs and goes to Always as a whole object.
  if (!(v == T{})) w.Always(key, v);
}

}  // namespace

// The string is the key in the file and the second argument the member that supplies it. The
// reader below must use the same four strings, or a saved setting would not come back.
void to_json(json::Value& j, const IdentityOverride& v) {
  json::Writer w(j);
  w.OmitEmpty("name", v.Name);
  w.OmitEmpty("voice", v.Voice);
  w.OmitEmpty("colour", v.Colour);
  w.OmitEmpty("shape", v.Shape);
}

// Fills the object the caller passes and does not clear it first, so what a member holds after an
// absent key is decided by Read.
void from_json(json::Reader& r, IdentityOverride& v) {
  r.Read("name", v.Name);
  r.Read("voice", v.Voice);
  r.Read("colour", v.Colour);
  r.Read("shape", v.Shape);
}

// Config writes this object through OmitZero, so it appears just when the object differs from a
// default AnswerStyle.
void to_json(json::Value& j, const AnswerStyle& v) {
  json::Writer w(j);
  w.OmitEmpty("enabled", v.Enabled);
  w.OmitEmpty("projects", v.Projects);
  w.OmitEmpty("path", v.Path);
}

// Codex has a "path" key too; the two do not clash, because each belongs to its own nested object.
void from_json(json::Reader& r, AnswerStyle& v) {
  r.Read("enabled", v.Enabled);
  r.Read("projects", v.Projects);
  r.Read("path", v.Path);
}

// The snake_case keys are the file format, while the C++ member names are free to change. Renaming
// a key, even here and in the reader together, would cut off config files already saved under the
// old one.
void to_json(json::Value& j, const NewSessions& v) {
  json::Writer w(j);
  w.OmitEmpty("multiplexer", v.Multiplexer);
  w.OmitEmpty("session", v.Session);
  w.OmitEmpty("layout", v.Layout);
  w.OmitEmpty("command", v.Command);
  w.OmitEmpty("codex_command", v.CodexCommand);
  w.OmitEmpty("antigravity_command", v.AntigravityCommand);
  w.OmitEmpty("project_roots", v.ProjectRoots);
  w.OmitEmpty("save_command", v.SaveCommand);
  w.OmitEmpty("zellij_path", v.ZellijPath);
}

// Reads back the nine keys of the writer. A member added to NewSessions needs a line in both
// functions: with the writer alone it would be saved but not loaded, with the reader alone it
// would be lost at the next save.
void from_json(json::Reader& r, NewSessions& v) {
  r.Read("multiplexer", v.Multiplexer);
  r.Read("session", v.Session);
  r.Read("layout", v.Layout);
  r.Read("command", v.Command);
  r.Read("codex_command", v.CodexCommand);
  r.Read("antigravity_command", v.AntigravityCommand);
  r.Read("project_roots", v.ProjectRoots);
  r.Read("save_command", v.SaveCommand);
  r.Read("zellij_path", v.ZellijPath);
}

// Members are tested one at a time here, after OmitZero has tested the object as a whole. A Codex
// with just Home set gets past OmitZero, and OmitEmpty then decides about app_server and path
// separately.
void to_json(json::Value& j, const Codex& v) {
  json::Writer w(j);
  w.OmitEmpty("app_server", v.AppServer);
  w.OmitEmpty("path", v.Path);
  w.OmitEmpty("home", v.Home);
}

// No return value of Read is looked at, so this function does not itself tell its caller about a
// missing or badly typed key.
void from_json(json::Reader& r, Codex& v) {
  r.Read("app_server", v.AppServer);
  r.Read("path", v.Path);
  r.Read("home", v.Home);
}

void to_json(json::Value& j, const Antigravity& v) {
  json::Writer w(j);
  w.OmitEmpty("api", v.API);
  w.OmitEmpty("root", v.Root);
}

void from_json(json::Reader& r, Antigravity& v) {
  r.Read("api", v.API);
  r.Read("root", v.Root);
}

// The keys are spelled out by hand and not derived from the member names, as "gh" for GH shows, so
// a typing slip in one is not caught by the compiler.
void to_json(json::Value& j, const Learn& v) {
  json::Writer w(j);
  w.OmitEmpty("repo", v.Repo);
  w.OmitEmpty("label", v.Label);
  w.OmitEmpty("gh", v.GH);
}

void from_json(json::Reader& r, Learn& v) {
  r.Read("repo", v.Repo);
  r.Read("label", v.Label);
  r.Read("gh", v.GH);
}

// Three of the keys carry their unit in the name, and the numbers pass through without conversion:
// a BatchSeconds of 5 is handed over as 5 under batch_seconds.
void to_json(json::Value& j, const Attention& v) {
  json::Writer w(j);
  w.OmitEmpty("batch_seconds", v.BatchSeconds);
  w.OmitEmpty("min_gap_seconds", v.MinGapSeconds);
  w.OmitEmpty("silence_seconds", v.SilenceSeconds);
  w.OmitEmpty("notification_level", v.NotificationLevel);
}

// Stores what the reader delivers without applying limits or comparing the intervals with each
// other; code that needs a range has to apply it after loading.
void from_json(json::Reader& r, Attention& v) {
  r.Read("batch_seconds", v.BatchSeconds);
  r.Read("min_gap_seconds", v.MinGapSeconds);
  r.Read("silence_seconds", v.SilenceSeconds);
  r.Read("notification_level", v.NotificationLevel);
}

// Plain members go through OmitEmpty and the six nested settings objects through OmitZero. A new
// setting has to pick the one that suits its type.
void to_json(json::Value& j, const Config& v) {
  json::Writer w(j);
  w.OmitEmpty("elevenlabs_key_file", v.ElevenLabsKeyFile);
  w.OmitEmpty("elevenlabs_model", v.ElevenLabsModel);
  w.OmitEmpty("shapes", v.Shapes);
  w.OmitEmpty("shape_model", v.ShapeModel);
  w.OmitEmpty("speech_fallback", v.SpeechFallback);
  w.OmitEmpty("speech_fallback_seconds", v.SpeechFallbackSeconds);
  w.OmitEmpty("speech_fallback_model", v.SpeechFallbackModel);
  w.OmitEmpty("cloudflare_account_id", v.CloudflareAccountID);
  w.OmitEmpty("cloudflare_api_token_file", v.CloudflareAPITokenFile);
  w.OmitEmpty("cloudflare_api_key_file", v.CloudflareAPIKeyFile);
  w.OmitEmpty("cloudflare_email", v.CloudflareEmail);
  w.OmitEmpty("engine", v.Engine);
  w.OmitEmpty("local_tts_url", v.LocalTTSURL);
  w.OmitEmpty("local_tts_api", v.LocalTTSAPI);
  w.OmitEmpty("local_tts_model", v.LocalTTSModel);
  w.OmitEmpty("local_tts_key_file", v.LocalTTSKeyFile);
  w.OmitEmpty("openai_key_file", v.OpenAIKeyFile);
  w.OmitEmpty("openai_tts_model", v.OpenAITTSModel);
  w.OmitEmpty("openai_tts_voices", v.OpenAITTSVoices);
  w.OmitEmpty("openai_tts_instructions", v.OpenAITTSInstructions);
  w.OmitEmpty("gemini_key_file", v.GeminiKeyFile);
  w.OmitEmpty("gemini_tts_model", v.GeminiTTSModel);
  w.OmitEmpty("gemini_tts_voices", v.GeminiTTSVoices);
  w.OmitEmpty("local_tts_voice_field", v.LocalTTSVoiceField);
  w.OmitEmpty("pellora_voice", v.PelloraVoice);
  w.OmitEmpty("brask_voice", v.BraskVoice);
  w.OmitEmpty("local_tts_voices", v.LocalTTSVoices);
  w.OmitEmpty("local_tts_warm", v.LocalTTSWarm);
  w.OmitEmpty("briefing_scenes", v.BriefingScenes);
  w.OmitEmpty("ffmpeg_path", v.FFmpegPath);
  w.OmitEmpty("identities", v.Identities);
  w.OmitEmpty("identity_scope", v.IdentityScope);
  w.OmitEmpty("speak_locally_with_clients", v.SpeakLocallyWithClients);
  w.OmitEmpty("speak_locally_without_clients", v.SpeakLocallyWithoutClients);
  w.OmitEmpty("backlog_max_age_hours", v.BacklogMaxAgeHours);
  w.OmitEmpty("backlog_max_items", v.BacklogMaxItems);
  w.OmitEmpty("backlog_digest_threshold", v.BacklogDigestThreshold);
  w.OmitEmpty("apns_key_file", v.APNSKeyFile);
  w.OmitEmpty("apns_key_id", v.APNSKeyID);
  w.OmitEmpty("apns_team_id", v.APNSTeamID);
  w.OmitEmpty("apns_topic", v.APNSTopic);
  w.OmitEmpty("apns_environment", v.APNSEnvironment);
  w.OmitEmpty("card_merge_seconds", v.CardMergeSeconds);
  w.OmitEmpty("card_replace_seconds", v.CardReplaceSeconds);
  w.OmitEmpty("card_end_seconds", v.CardEndSeconds);
  w.OmitEmpty("listen_addr", v.ListenAddr);
  w.OmitEmpty("listen_loopback", v.ListenLoopback);
  w.OmitEmpty("pairing", v.Pairing);
  w.OmitEmpty("hub", v.Hub);
  w.OmitEmpty("host_name", v.HostName);
  w.OmitEmpty("transcript_roots", v.TranscriptRoots);
  // A nested struct is judged by comparing it with its default. Calling Always directly would put
  // the key in the file even when nothing in the object was set.
  OmitZero(w, "answer_style", v.AnswerStyle);
  w.OmitEmpty("min_spoken_chars", v.MinSpokenChars);
  w.OmitEmpty("seen_window_seconds", v.SeenWindowSeconds);
  w.OmitEmpty("summarize", v.Summarize);
  w.OmitEmpty("speak_sign_off_fallback", v.SpeakSignOffFallback);
  w.OmitEmpty("summarize_model", v.SummarizeModel);
  w.OmitEmpty("route_model", v.RouteModel);
  w.OmitEmpty("summarize_command", v.SummarizeCommand);
  w.OmitEmpty("speak_nested_sessions", v.SpeakNestedSessions);
  w.OmitEmpty("live_window_hours", v.LiveWindowHours);
  // Each object is judged on its own: with just Codex.Home set, codex is written, and
  // new_sessions, antigravity and learn leave no key.
  OmitZero(w, "new_sessions", v.NewSessions);
  OmitZero(w, "codex", v.Codex);
  OmitZero(w, "antigravity", v.Antigravity);
  OmitZero(w, "learn", v.Learn);
  w.OmitEmpty("conversation_mode", v.ConversationMode);
  OmitZero(w, "attention", v.Attention);
}

// Takes the same keys as the writer above and in the same order, which lets the two lists be
// compared line by line. The order itself does not matter, since each call names its key.
void from_json(json::Reader& r, Config& v) {
  r.Read("elevenlabs_key_file", v.ElevenLabsKeyFile);
  r.Read("elevenlabs_model", v.ElevenLabsModel);
  r.Read("shapes", v.Shapes);
  r.Read("shape_model", v.ShapeModel);
  r.Read("speech_fallback", v.SpeechFallback);
  r.Read("speech_fallback_seconds", v.SpeechFallbackSeconds);
  r.Read("speech_fallback_model", v.SpeechFallbackModel);
  r.Read("cloudflare_account_id", v.CloudflareAccountID);
  r.Read("cloudflare_api_token_file", v.CloudflareAPITokenFile);
  r.Read("cloudflare_api_key_file", v.CloudflareAPIKeyFile);
  r.Read("cloudflare_email", v.CloudflareEmail);
  r.Read("engine", v.Engine);
  r.Read("local_tts_url", v.LocalTTSURL);
  r.Read("local_tts_api", v.LocalTTSAPI);
  r.Read("local_tts_model", v.LocalTTSModel);
  r.Read("local_tts_key_file", v.LocalTTSKeyFile);
  r.Read("openai_key_file", v.OpenAIKeyFile);
  r.Read("openai_tts_model", v.OpenAITTSModel);
  r.Read("openai_tts_voices", v.OpenAITTSVoices);
  r.Read("openai_tts_instructions", v.OpenAITTSInstructions);
  r.Read("gemini_key_file", v.GeminiKeyFile);
  r.Read("gemini_tts_model", v.GeminiTTSModel);
  r.Read("gemini_tts_voices", v.GeminiTTSVoices);
  r.Read("local_tts_voice_field", v.LocalTTSVoiceField);
  r.Read("pellora_voice", v.PelloraVoice);
  r.Read("brask_voice", v.BraskVoice);
  r.Read("local_tts_voices", v.LocalTTSVoices);
  r.Read("local_tts_warm", v.LocalTTSWarm);
  r.Read("briefing_scenes", v.BriefingScenes);
  r.Read("ffmpeg_path", v.FFmpegPath);
  r.Read("identities", v.Identities);
  r.Read("identity_scope", v.IdentityScope);
  r.Read("speak_locally_with_clients", v.SpeakLocallyWithClients);
  r.Read("speak_locally_without_clients", v.SpeakLocallyWithoutClients);
  r.Read("backlog_max_age_hours", v.BacklogMaxAgeHours);
  r.Read("backlog_max_items", v.BacklogMaxItems);
  r.Read("backlog_digest_threshold", v.BacklogDigestThreshold);
  r.Read("apns_key_file", v.APNSKeyFile);
  r.Read("apns_key_id", v.APNSKeyID);
  r.Read("apns_team_id", v.APNSTeamID);
  r.Read("apns_topic", v.APNSTopic);
  r.Read("apns_environment", v.APNSEnvironment);
  r.Read("card_merge_seconds", v.CardMergeSeconds);
  r.Read("card_replace_seconds", v.CardReplaceSeconds);
  r.Read("card_end_seconds", v.CardEndSeconds);
  r.Read("listen_addr", v.ListenAddr);
  r.Read("listen_loopback", v.ListenLoopback);
  r.Read("pairing", v.Pairing);
  r.Read("hub", v.Hub);
  r.Read("host_name", v.HostName);
  r.Read("transcript_roots", v.TranscriptRoots);
  // Nested objects need no counterpart of OmitZero: the same Read serves them, and the member's
  // type selects how the contents are read.
  r.Read("answer_style", v.AnswerStyle);
  r.Read("min_spoken_chars", v.MinSpokenChars);
  r.Read("seen_window_seconds", v.SeenWindowSeconds);
  r.Read("summarize", v.Summarize);
  r.Read("speak_sign_off_fallback", v.SpeakSignOffFallback);
  r.Read("summarize_model", v.SummarizeModel);
  r.Read("route_model", v.RouteModel);
  r.Read("summarize_command", v.SummarizeCommand);
  r.Read("speak_nested_sessions", v.SpeakNestedSessions);
  r.Read("live_window_hours", v.LiveWindowHours);
  r.Read("new_sessions", v.NewSessions);
  r.Read("codex", v.Codex);
  r.Read("antigravity", v.Antigravity);
  r.Read("learn", v.Learn);
  r.Read("conversation_mode", v.ConversationMode);
  r.Read("attention", v.Attention);
}

}  // namespace pellora::config
