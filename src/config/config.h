// The settings of every role of the executable: config::Config is what
// config.json holds, config::Resolved is that completed with defaults,
// environment overrides, key files, service addresses, derived paths and
// durations by config::Load.
//
// Thread-safety: Load and DefaultHostName are thread-safe. A Resolved is
// filled once by Load and then only read, except the answer style and
// conversation mode, which the edit operations change while other threads
// read them: those two are behind the Resolved's own lock and read through
// LoadedAnswerStyle() and LoadedConversationMode(). Edits of config.json are
// serialised by one process-wide lock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "json/marshal.h"

namespace pellora::json {
class Reader;
}  // namespace pellora::json

namespace pellora::config {

// Defaults that the features reading these keys apply when they are unset.
inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:8791";
inline constexpr std::string_view kDefaultShapeModel = "@cf/black-forest-labs/flux-2-klein-9b";
inline constexpr std::string_view kDefaultSpeechFallbackModel = "@cf/deepgram/aura-2-en";
inline constexpr double kDefaultSpeechFallbackSeconds = 45;
inline constexpr std::string_view kDefaultOpenAITTSModel = "gpt-4o-mini-tts";
inline constexpr std::string_view kDefaultGeminiTTSModel = "gemini-3.8-flash-lite-tts";
inline constexpr std::string_view kDefaultLocalTTSVoiceField = "voice";
inline constexpr std::string_view kDefaultAPNSTopic = "com.tolvo.pellora";
inline constexpr std::string_view kDefaultAPNSEnvironment = "development";
inline constexpr std::string_view kDefaultRouteModel = "sonnet";
// The fewest characters a usable link credential has.
inline constexpr std::size_t kMinLinkKey = 16;

// The voices an OpenAI engine hands out when `openai_tts_voices` is empty:
// thirteen, or nine for the models "tts-1" and "tts-1-hd" (compared in lower
// case).
std::vector<std::string> DefaultOpenAIVoices(std::string_view model);
// The thirty built-in Gemini voices, for an empty `gemini_tts_voices`.
std::vector<std::string> DefaultGeminiVoices();

// A fixed display name, voice, colour and pictogram for one project; an
// empty member leaves that part of the derived identity alone.
struct IdentityOverride {
  std::string Name;    // name
  std::string Voice;   // voice
  std::string Colour;  // colour
  std::string Shape;   // shape
  bool operator==(const IdentityOverride&) const = default;
};

// The spoken-answer style injected into agent sessions (`answer_style`).
struct AnswerStyle {
  std::optional<bool> Enabled;         // enabled: all projects; absent is on
  std::map<std::string, bool> Projects;  // projects: per project, wins over Enabled
  std::string Path;                    // path: the user's style file; empty is the built-in text
  bool operator==(const AnswerStyle&) const = default;
};

// How new agent sessions are started in zellij panes (`new_sessions`).
struct NewSessions {
  std::string Multiplexer;                      // multiplexer
  std::string Session;                          // session
  std::string Layout;                           // layout
  std::vector<std::string> Command;             // command
  std::vector<std::string> CodexCommand;        // codex_command
  std::vector<std::string> AntigravityCommand;  // antigravity_command
  std::vector<std::string> ProjectRoots;        // project_roots
  std::string SaveCommand;                      // save_command
  std::string ZellijPath;                       // zellij_path
  bool operator==(const NewSessions&) const = default;

  // The zellij session to act in: PELLORA_ZELLIJ_SESSION, else `session`,
  // else "main".
  std::string MuxSession() const;
  // A fresh copy of the command line that starts a Claude Code session.
  std::vector<std::string> SessionCommand() const;
  // The directories searched for projects, cleaned.
  std::vector<std::string> Roots() const;
  // The zellij layout to start sessions with, possibly empty.
  std::string LayoutName() const;
  // The command that saves the zellij layout, possibly empty.
  std::string Save() const;
};

// The built-in command line of a new Claude Code session.
std::vector<std::string> DefaultSessionCommand();

struct Codex {
  std::optional<bool> AppServer;  // app_server
  std::string Path;               // path
  std::string Home;               // home
  bool operator==(const Codex&) const = default;
};

struct Antigravity {
  std::optional<bool> API;  // api
  std::string Root;         // root
  bool operator==(const Antigravity&) const = default;
};

// Where things to learn are filed as GitHub issues.
struct Learn {
  std::string Repo;   // repo: "owner/name"
  std::string Label;  // label
  std::string GH;     // gh
  bool operator==(const Learn&) const = default;
};

// Timing and loudness of attention moments.
struct Attention {
  double BatchSeconds = 0;        // batch_seconds
  double MinGapSeconds = 0;       // min_gap_seconds
  double SilenceSeconds = 0;      // silence_seconds
  std::string NotificationLevel;  // notification_level
  bool operator==(const Attention&) const = default;
};

// config.json: one JSON object, every member optional; absent, null, empty
// and zero all mean "not set". The comments give the JSON keys.
struct Config {
  std::string ElevenLabsKeyFile;           // elevenlabs_key_file
  std::string ElevenLabsModel;             // elevenlabs_model
  std::optional<bool> Shapes;              // shapes
  std::string ShapeModel;                  // shape_model
  std::optional<bool> SpeechFallback;      // speech_fallback
  double SpeechFallbackSeconds = 0;        // speech_fallback_seconds
  std::string SpeechFallbackModel;         // speech_fallback_model
  std::string CloudflareAccountID;         // cloudflare_account_id
  std::string CloudflareAPITokenFile;      // cloudflare_api_token_file
  std::string CloudflareAPIKeyFile;        // cloudflare_api_key_file
  std::string CloudflareEmail;             // cloudflare_email
  std::string Engine;                      // engine
  std::string LocalTTSURL;                 // local_tts_url
  std::string LocalTTSAPI;                 // local_tts_api
  std::string LocalTTSModel;               // local_tts_model
  std::string LocalTTSKeyFile;             // local_tts_key_file
  std::string OpenAIKeyFile;               // openai_key_file
  std::string OpenAITTSModel;              // openai_tts_model
  std::vector<std::string> OpenAITTSVoices;  // openai_tts_voices
  std::string OpenAITTSInstructions;       // openai_tts_instructions
  std::string GeminiKeyFile;               // gemini_key_file
  std::string GeminiTTSModel;              // gemini_tts_model
  std::vector<std::string> GeminiTTSVoices;  // gemini_tts_voices
  std::string LocalTTSVoiceField;          // local_tts_voice_field
  std::string PelloraVoice;                // pellora_voice
  std::string BraskVoice;                  // brask_voice (the former name)
  std::vector<std::string> LocalTTSVoices;  // local_tts_voices
  std::optional<bool> LocalTTSWarm;        // local_tts_warm
  std::optional<bool> BriefingScenes;      // briefing_scenes
  std::string FFmpegPath;                  // ffmpeg_path
  std::map<std::string, IdentityOverride> Identities;  // identities
  std::string IdentityScope;               // identity_scope
  bool SpeakLocallyWithClients = false;    // speak_locally_with_clients
  bool SpeakLocallyWithoutClients = false;  // speak_locally_without_clients
  int BacklogMaxAgeHours = 0;              // backlog_max_age_hours
  int BacklogMaxItems = 0;                 // backlog_max_items
  int BacklogDigestThreshold = 0;          // backlog_digest_threshold
  std::string APNSKeyFile;                 // apns_key_file
  std::string APNSKeyID;                   // apns_key_id
  std::string APNSTeamID;                  // apns_team_id
  std::string APNSTopic;                   // apns_topic
  std::string APNSEnvironment;             // apns_environment
  double CardMergeSeconds = 0;             // card_merge_seconds
  double CardReplaceSeconds = 0;           // card_replace_seconds
  double CardEndSeconds = 0;               // card_end_seconds
  std::string ListenAddr;                  // listen_addr
  bool ListenLoopback = false;             // listen_loopback
  std::string Pairing;                     // pairing
  std::string Hub;                         // hub
  std::string HostName;                    // host_name
  std::vector<std::string> TranscriptRoots;  // transcript_roots
  config::AnswerStyle AnswerStyle;         // answer_style
  int MinSpokenChars = 0;                  // min_spoken_chars
  int SeenWindowSeconds = 0;               // seen_window_seconds
  std::optional<bool> Summarize;           // summarize
  std::optional<bool> SpeakSignOffFallback;  // speak_sign_off_fallback
  std::string SummarizeModel;              // summarize_model
  std::string RouteModel;                  // route_model
  std::string SummarizeCommand;            // summarize_command
  std::optional<bool> SpeakNestedSessions;  // speak_nested_sessions
  int LiveWindowHours = 0;                 // live_window_hours
  config::NewSessions NewSessions;         // new_sessions
  config::Codex Codex;                     // codex
  config::Antigravity Antigravity;         // antigravity
  config::Learn Learn;                     // learn
  std::optional<bool> ConversationMode;    // conversation_mode
  config::Attention Attention;             // attention
};

// Config completed by Load. Every key of config.json is readable on it,
// except `answer_style` and `conversation_mode`, which edits change while
// the daemon runs: read those with LoadedAnswerStyle() and
// LoadedConversationMode().
class Resolved : public Config {
 public:
  std::string StateDir;
  std::string SocketPath;
  std::string StatePath;
  std::string ConfigPath;
  std::string LogPath;
  std::string BacklogPath;
  std::string DevicesPath;
  std::string PairedPath;
  bool PairingRequired = true;
  std::string ScorecardPath;
  std::string AudioPath;
  base::Duration BacklogMaxAge{0};
  int BacklogMaxItems = 0;
  int BacklogDigestThreshold = 0;
  // The APNs settings as resolved; they hide the config.json keys of the
  // same names (still readable as Config::APNSKeyFile and so on).
  std::string APNSKeyFile;
  std::string APNSKeyID;
  std::string APNSTeamID;
  std::string APNSTopic;
  std::string APNSEnvironment;
  bool PushEnabled = false;
  std::string APNSBaseURL;
  std::string APNSDevelopmentURL;
  std::string APNSProductionURL;
  std::string RelayPath;
  base::Duration CardMergeWindow{0};
  base::Duration CardReplaceAfter{0};
  base::Duration CardEndAfter{0};
  base::Duration CardSweepInterval{0};
  // Secrets: never log them or put them in error texts.
  std::string ElevenLabsKey;
  std::string OpenAIKey;
  std::string GeminiKey;
  std::string LocalTTSKey;
  // The satellite link's credential, shared by a hub and its satellites:
  // the trimmed content of link.key in the state directory; empty when
  // there is none or it cannot be used (a hub then admits no satellite and
  // a satellite does not dial), and LinkKeyProblem says why.
  std::string LinkKey;
  std::string LinkKeyProblem;
  std::string OpenAIBaseURL;
  std::string GeminiBaseURL;
  std::string CloudflareToken;
  std::string CloudflareKey;
  bool ShapesEnabled = false;
  bool SpeechFallbackEnabled = false;
  std::string ShapesPath;
  std::string ElevenLabsBaseURL;
  std::string WorkersAIBaseURL;
  bool WarmSpeech = true;
  bool BriefingScenesEnabled = true;
  base::Duration TailInterval{0};
  base::Duration DiscoveryInterval{0};
  base::Duration LiveWindow{0};
  base::Duration WarmInterval{0};
  bool CodexAppServer = false;
  std::string CodexAppServerWhy;
  std::string CodexPath;
  std::string CodexHome;
  bool AntigravityAPI = false;
  std::string AntigravityAPIWhy;
  std::string AntigravityRoot;
  base::Duration HookTimeout{0};

  // Why project pictograms are off; empty when they are on.
  std::string ShapesUnavailableReason() const;

  // The answer style and conversation mode as they are now, edits included.
  config::AnswerStyle LoadedAnswerStyle() const;
  std::optional<bool> LoadedConversationMode() const;

  // Reads config.json, hands its object to `change` and writes the result
  // back whole (members sorted, two-space indent, mode 0600). Members the
  // change does not touch stay as they were, numbers with their literal
  // text (see NumberLiteral). The loaded settings are not changed. An
  // exception thrown by `change` fails the edit and leaves the file alone.
  base::Status EditFile(const std::function<void(json::Value&)>& change) const;
  // Sets `conversation_mode` in the file and then here.
  base::Status SetConversationMode(bool on);
  // Sets `answer_style.path` (an empty path removes it) in the file and here.
  base::Status SetAnswerStylePath(const std::string& path);
  // Sets or, with nullopt, removes the project's entry of
  // `answer_style.projects`, in the file and here.
  base::Status SetAnswerStyleProject(const std::string& project, std::optional<bool> on);
  // Replaces the whole `answer_style`, in the file and here.
  base::Status SetAnswerStyle(const config::AnswerStyle& style);

 private:
  friend base::Result<Resolved> Load();

  // Guarded by Live::mu; not read through Config.
  using Config::AnswerStyle;
  using Config::ConversationMode;

  // The members that edits change, with the lock that guards them. A copy
  // takes the source's lock, so a Resolved can be copied while edited.
  struct Live {
    mutable std::mutex mu;
    config::AnswerStyle style;
    std::optional<bool> conversation_mode;

    Live() = default;
    Live(const Live& other);
    Live& operator=(const Live& other);
  };

  base::Status editAnswerStyle(const std::function<void(json::Value&)>& file_change,
                               const std::function<void(config::AnswerStyle&)>& memory_change);
  void resolveCloudflare();
  void resolveCodex();
  void resolveAntigravity();
  void resolveAPNS();

  bool listenAddrWasSet = false;
  Live live_;
};

// Loads the settings: finds and creates the state directory, reads
// config.json (a missing file is no error) and completes it. Fails only
// when the state directory cannot be found or made, or config.json cannot
// be read or decoded ("parsing %s: %w").
base::Result<Resolved> Load();

// This machine's name as a satellite host: the OS host name before its
// first ".", lower-cased, with characters outside [a-z0-9-] made "-",
// trimmed of "-" and cut to 32 bytes; "satellite" when nothing is left.
std::string DefaultHostName();
// The same rule applied to a given host name (for tests and callers that
// already have one).
std::string HostNameFrom(std::string_view os_host_name);

// The `answer_style` object of the settings file at `path`; empty settings
// when the file does not exist.
base::Result<config::AnswerStyle> ReadAnswerStyle(const std::string& path);

// Numbers in the object that EditFile hands over keep the text they were
// written with ("1.50" stays "1.50"): each is a literal value made by
// NumberLiteral. Values of other kinds are ordinary JSON values; numbers set
// by the change are written the way Go writes them.
json::Value NumberLiteral(std::string_view text);
// The text of a number literal, or nullopt when `v` is not one.
std::optional<std::string> NumberLiteralText(const json::Value& v);

// JSON forms (records.cpp): reading is Go's (unknown members ignored, a
// member of the wrong type fails the whole record); writing leaves out
// empty members and nested objects whose members are all zero.
void to_json(json::Value& j, const IdentityOverride& v);
void from_json(json::Reader& r, IdentityOverride& v);
void to_json(json::Value& j, const AnswerStyle& v);
void from_json(json::Reader& r, AnswerStyle& v);
void to_json(json::Value& j, const NewSessions& v);
void from_json(json::Reader& r, NewSessions& v);
void to_json(json::Value& j, const Codex& v);
void from_json(json::Reader& r, Codex& v);
void to_json(json::Value& j, const Antigravity& v);
void from_json(json::Reader& r, Antigravity& v);
void to_json(json::Value& j, const Learn& v);
void from_json(json::Reader& r, Learn& v);
void to_json(json::Value& j, const Attention& v);
void from_json(json::Reader& r, Attention& v);
void to_json(json::Value& j, const Config& v);
void from_json(json::Reader& r, Config& v);

// --- The state directory (state.cpp) ---

// The state directory: PELLORA_HOME, else BRASK_HOME (as written), else
// ~/.pellora, else ~/.brask when only that is a directory.
base::Result<std::string> StateDir();
// Whether `dir` is ~/.pellora or ~/.brask (after cleaning).
bool DefaultHome(std::string_view dir);
// Moves ~/.brask and ~/.config/brask to their current names, leaving a link
// at each old name; one note "old -> new" for each directory moved. Does
// nothing when a state-directory variable is set.
std::vector<std::string> MigrateLegacy();
// Renames the former-name files in `state_dir`; one note per file moved.
std::vector<std::string> MigrateLegacyFiles(const std::string& state_dir);
// Links brask.sock to pellora.sock beside `socket_path`; whether it did.
bool LinkLegacySocket(const std::string& socket_path);
// Removes the link LinkLegacySocket made beside `socket_path`, and only
// that link: whether it did.
bool UnlinkLegacySocket(const std::string& socket_path);
// `path` with a leading "~/" replaced by the home directory; other paths
// unchanged. Fails (with an empty path) when the home directory is unknown.
base::Result<std::string> ExpandHome(std::string_view path);
// Whether `path` names a directory, links followed; false on any error.
bool isDir(const std::string& path);
// Writes `data` to `path` whole or not at all: a temporary file in the same
// directory (mode 0600 while written), flushed, given `perm` and renamed
// over the target of `path` (a link stays a link). The temporary file never
// outlives the call. Errors are the file system's, without added context.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

}  // namespace pellora::config
