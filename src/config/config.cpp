/*
 * Builds the complete settings in a single pass through Load, which finds the state directory,
 * derives paths from it, decodes config.json into the Config base of a Resolved, and then fills
 * gaps with defaults, environment values and key files. The order matters: StateDir has to be set
 * before the resolve methods run, and the file has to be decoded before a zero or empty member can
 * be taken as unset. The answer style and conversation mode are copied last into the mutex-guarded
 * live_ member, which the two Loaded accessors read.
 */
#include "config/config.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <tuple>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/internal.h"
#include "json/record.h"

namespace pellora::config {
namespace {

constexpr int kDefaultMinSpokenChars = 12;
constexpr int kDefaultSeenWindowSeconds = 120;
constexpr int kDefaultBacklogMaxItems = 50;
constexpr int kDefaultBacklogDigestThreshold = 2;
constexpr std::size_t kMaxHostNameBytes = 32;

// `count` units of `unit`, saturated at the longest duration instead of
// overflowing for absurdly large settings.
base::Duration Saturated(std::int64_t count, base::Duration unit) {
  constexpr auto kMax = std::numeric_limits<base::Duration::rep>::max();
  // Dividing the limit avoids the overflow that multiplying first would cause. With hours as the
  // unit the largest exact count is 2562047; 2562048 and above give the longest duration. Only the
  // upper end is checked, and Hours passes positive counts only.
  if (count > kMax / unit.count()) return base::Duration(kMax);
  return count * unit;
}

// Whole hours, or the default for a value that is not positive.
base::Duration Hours(int hours, base::Duration fallback) {
  return hours > 0 ? Saturated(hours, std::chrono::hours(1)) : fallback;
}

// Fractional seconds truncated to nanoseconds, or the default for a value
// that is not positive.
base::Duration Seconds(double seconds, base::Duration fallback) {
  // Written as a negated comparison so that NaN also takes the fallback; `seconds <= 0` would be
  // false for NaN and let it reach the integer cast, which is undefined for it.
  if (!(seconds > 0)) return fallback;
  const double ns = seconds * 1e9;
  // 2^63 as a double; anything at or above it does not fit.
  if (ns >= 9223372036854775808.0) return base::Duration(std::numeric_limits<base::Duration::rep>::max());
  // The cast drops any fraction of a nanosecond: 0.5 becomes 500000000, while a positive value
  // below 1e-9 becomes a zero duration and not the fallback.
  return base::Duration(static_cast<base::Duration::rep>(ns));
}

bool PairingFrom(std::string_view value) {
  // Blanks and case are ignored, so " OFF " turns pairing off. An unset `pairing` arrives as an
  // empty string and therefore requires it.
  const std::string word = base::ToLower(base::TrimSpace(value));
  if (word == "off" || word == "false" || word == "none") return false;
  // "on", "true", "required" and every other word: apps must pair.
  return true;
}

}  // namespace

std::vector<std::string> DefaultOpenAIVoices(std::string_view model) {
  const std::string lower = base::ToLower(model);
  // Both names must match in full; a longer name that merely starts with "tts-1" gets the other
  // list, which adds ballad, cedar, marin and verse.
  if (lower == "tts-1" || lower == "tts-1-hd") {
    return {"alloy", "ash", "coral", "echo", "fable", "nova", "onyx", "sage", "shimmer"};
  }
  return {"alloy", "ash",  "ballad", "cedar", "coral",   "echo", "fable",
          "marin", "nova", "onyx",   "sage",  "shimmer", "verse"};
}

std::vector<std::string> DefaultGeminiVoices() {
  return {"Achernar",  "Achird",      "Algenib",    "Algieba",    "Alnilam",  "Aoede",
          "Autonoe",   "Callirrhoe",  "Charon",     "Despina",    "Enceladus", "Erinome",
          "Fenrir",    "Gacrux",      "Iapetus",    "Kore",       "Laomedeia", "Leda",
          "Orus",      "Puck",        "Pulcherrima", "Rasalgethi", "Sadachbia", "Sadaltager",
          "Schedar",   "Sulafat",     "Umbriel",    "Vindemiatrix", "Zephyr",  "Zubenelgenubi"};
}

Resolved::Live::Live(const Live& other) {
  // A mutex cannot be copied, so the new object keeps its own fresh one. Only the source needs
  // locking, and the members are assigned in the body because the lock must be held before they
  // are read.
  std::lock_guard lock(other.mu);
  style = other.style;
  conversation_mode = other.conversation_mode;
}

Resolved::Live& Resolved::Live::operator=(const Live& other) {
  // Without this test a self-assignment would lock the same mutex twice, which is undefined.
  if (this == &other) return *this;
  // Taking both locks together avoids a deadlock when two threads assign a to b and b to a at the
  // same time.
  std::scoped_lock lock(mu, other.mu);
  style = other.style;
  conversation_mode = other.conversation_mode;
  return *this;
}

config::AnswerStyle Resolved::LoadedAnswerStyle() const {
  // The returned copy is made before the lock is released, so the caller holds a consistent
  // snapshot that later edits do not touch.
  std::lock_guard lock(live_.mu);
  return live_.style;
}

std::optional<bool> Resolved::LoadedConversationMode() const {
  std::lock_guard lock(live_.mu);
  return live_.conversation_mode;
}

std::string HostNameFrom(std::string_view os_host_name) {
  // For example, "My Mac_2.local" is cut to "My Mac_2", lower-cased, and leaves the loop as
  // "my-mac-2".
  const std::string lower = base::ToLower(base::Cut(os_host_name, ".").before);
  std::string name;
  for (std::size_t i = 0; i < lower.size();) {
    const base::DecodedRune d = base::DecodeRune(std::string_view(lower).substr(i));
    const char32_t r = d.rune;
    const bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-';
    // One "-" for each character replaced, whatever its width in bytes.
    name += keep ? static_cast<char>(r) : '-';
    i += d.size;
  }
  name = base::Trim(name, "-");
  // Only ASCII is left at this point, so cutting by bytes cannot split a character.
  if (name.size() > kMaxHostNameBytes) name.resize(kMaxHostNameBytes);
  return name.empty() ? "satellite" : name;
}

std::string DefaultHostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back as terminator, because POSIX does not promise
  // one when the name is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "satellite";
  return HostNameFrom(buf);
}

base::Result<Resolved> Load() {
  auto state_dir = StateDir();
  if (!state_dir) return base::Fail(state_dir.error());
  if (auto made = base::MkdirAll(*state_dir, 0700); !made) {
    return base::Fail(base::Errorf("creating %s: %w", *state_dir, made.error()));
  }

  Resolved r;
  r.StateDir = *state_dir;
  r.SocketPath = base::Join(r.StateDir, "pellora.sock");
  r.StatePath = base::Join(r.StateDir, "state.json");
  r.ConfigPath = base::Join(r.StateDir, "config.json");
  r.LogPath = base::Join(r.StateDir, "pellora.log");
  r.TailInterval = std::chrono::milliseconds(500);
  r.DiscoveryInterval = std::chrono::seconds(2);
  r.HookTimeout = std::chrono::seconds(2);
  r.WarmInterval = std::chrono::seconds(90);

  // Decoding goes through a Config reference, so the values land in the base. Members that
  // Resolved declares again, such as BacklogMaxItems, stay untouched until they are derived
  // further down.
  if (auto text = base::ReadFile(r.ConfigPath); text) {
    auto parsed = json::Parse(*text);
    if (!parsed) return base::Fail(base::Errorf("parsing %s: %w", r.ConfigPath, parsed.error()));
    Config& file = r;
    if (auto read = json::ReadValue(*parsed, file); !read) {
      return base::Fail(base::Errorf("parsing %s: %w", r.ConfigPath, read.error()));
    }
    if (r.PelloraVoice.empty()) r.PelloraVoice = r.BraskVoice;
    // Present but empty (or null) turns the app listener off; absent means
    // the default address.
    r.listenAddrWasSet = parsed->is_object() && parsed->contains("listen_addr");
  } else if (text.error().Errno() != ENOENT) {
    // A missing file means defaults, but any other read error stops the load, so existing settings
    // are not silently replaced by defaults.
    return base::Fail(base::Errorf("reading %s: %w", r.ConfigPath, text.error()));
  }

  const auto home = base::HomeDir();
  // Remembered now because the next line may fill the list, and the Codex and Antigravity roots
  // can only be added once CodexHome is known. Roots listed in config.json suppress all three
  // defaults.
  const bool default_roots = r.TranscriptRoots.empty();
  if (default_roots && home) r.TranscriptRoots = {base::Join(*home, ".claude", "projects")};
  if (!r.Hub.empty() && r.HostName.empty()) r.HostName = DefaultHostName();
  if (r.MinSpokenChars == 0) r.MinSpokenChars = kDefaultMinSpokenChars;
  if (r.SeenWindowSeconds == 0) r.SeenWindowSeconds = kDefaultSeenWindowSeconds;
  r.LiveWindow = Hours(r.LiveWindowHours, std::chrono::hours(24));

  r.BacklogPath = base::Join(r.StateDir, "backlog.json");
  r.ScorecardPath = base::Join(r.StateDir, "scorecard.jsonl");
  r.AudioPath = base::Join(r.StateDir, "audio");
  r.BacklogMaxAge = Hours(r.BacklogMaxAgeHours, std::chrono::hours(12));
  // The qualified name is the number from config.json; the unqualified one is Resolved's own
  // member that hides it. Either 0 or -5 in the file gives 50.
  r.BacklogMaxItems = r.Config::BacklogMaxItems > 0 ? r.Config::BacklogMaxItems : kDefaultBacklogMaxItems;
  r.BacklogDigestThreshold = r.Config::BacklogDigestThreshold > 0 ? r.Config::BacklogDigestThreshold
                                                                  : kDefaultBacklogDigestThreshold;
  if (r.ListenAddr.empty() && !r.listenAddrWasSet) r.ListenAddr = kDefaultListenAddr;
  r.WarmSpeech = r.LocalTTSWarm.value_or(true);
  r.BriefingScenesEnabled = r.BriefingScenes.value_or(true);

  // A file named in config.json wins over the key file in the state directory, and that one over
  // the environment.
  r.ElevenLabsKey = secretIn(r.ElevenLabsKeyFile, base::Join(r.StateDir, "elevenlabs.key"), {"ELEVENLABS_API_KEY"});
  r.OpenAIKey = secretIn(r.OpenAIKeyFile, base::Join(r.StateDir, "openai.key"), {"OPENAI_API_KEY"});
  r.GeminiKey =
      secretIn(r.GeminiKeyFile, base::Join(r.StateDir, "gemini.key"), {"GEMINI_API_KEY", "GOOGLE_API_KEY"});
  r.LocalTTSKey = secretIn(r.LocalTTSKeyFile, base::Join(r.StateDir, "local-tts.key"), {"LOCAL_TTS_API_KEY"});
  // An unusable link credential does not fail the load; the key stays empty and the reason travels
  // beside it.
  std::tie(r.LinkKey, r.LinkKeyProblem) = readLinkKey(base::Join(r.StateDir, "link.key"));
  r.OpenAIBaseURL = base::TrimSpace(Getenv("PELLORA_OPENAI_BASE_URL"));
  r.GeminiBaseURL = base::TrimSpace(Getenv("PELLORA_GEMINI_BASE_URL"));
  r.ElevenLabsBaseURL = base::TrimSpace(envEither("PELLORA_ELEVENLABS_BASE_URL", "BRASK_ELEVENLABS_BASE_URL"));
  r.WorkersAIBaseURL = base::TrimSpace(Getenv("PELLORA_WORKERS_AI_BASE_URL"));

  r.DevicesPath = base::Join(r.StateDir, "devices.json");
  r.RelayPath = base::Join(r.StateDir, "relay.json");
  r.PairedPath = base::Join(r.StateDir, "paired.json");
  r.PairingRequired = PairingFrom(r.Pairing);

  r.ShapesPath = base::Join(r.StateDir, "shapes");
  r.resolveCloudflare();
  if (!r.FFmpegPath.empty()) {
    if (auto expanded = ExpandHome(r.FFmpegPath)) r.FFmpegPath = *expanded;
  }
  r.resolveAPNS();

  r.CardMergeWindow = Seconds(r.CardMergeSeconds, std::chrono::seconds(3));
  r.CardReplaceAfter = Seconds(r.CardReplaceSeconds, std::chrono::minutes(450));
  r.CardEndAfter = Seconds(r.CardEndSeconds, std::chrono::minutes(30));
  r.CardSweepInterval = std::chrono::seconds(30);
  if (base::TrimSpace(r.RouteModel).empty()) r.RouteModel = kDefaultRouteModel;

  // Has to run before the roots are extended, since it sets the CodexHome used there.
  r.resolveCodex();
  r.resolveAntigravity();
  if (default_roots) {
    if (!r.CodexHome.empty()) r.TranscriptRoots.push_back(base::Join(r.CodexHome, "sessions"));
    if (home) r.TranscriptRoots.push_back(base::Join(*home, ".gemini", "antigravity-cli", "brain"));
  }

  // No lock is taken because r is still local to this call. From here on edits change live_, so
  // the Config members of these names hold only what was loaded.
  r.live_.style = r.Config::AnswerStyle;
  r.live_.conversation_mode = r.Config::ConversationMode;
  return r;
}

}  // namespace pellora::config
