// What the voice-call broker shares with the attention moments: a session's
// share of what waits (catchupGroup), its headline, and the catch-up's
// memory of when the last live call ended (callCatchup, one leaf lock).
// The headline functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "protocol/backlog.h"
#include "protocol/session.h"

namespace pellora::daemon {

// One session's share of what waits.
struct catchupGroup {
  std::string sessionID;
  std::string name;
  std::vector<protocol::BacklogItem> items;
  std::optional<protocol::Waiting> waiting;
};

// The catch-up's settings, members of voice-openai.json (defaults filled
// by Daemon::openaiRealtimeConfig).
struct catchupConfig {
  std::int64_t NeedsMax = 3;        // catchup_needs_max
  std::int64_t FinishedMax = 2;     // catchup_finished_max
  std::int64_t NameAllUpto = 5;     // catchup_name_all_upto; negative turns the rule off
  std::int64_t HeadlineWords = 14;  // catchup_headline_words
  std::int64_t SinceHours = 8;      // catchup_since_hours
  bool OnOpen = false;              // catchup_on_open
  std::string Style;                // catchup_style
};

// The voice call's settings, voice-openai.json in the state directory, read
// afresh on every use; the catch-up's members sit in the same object.
struct openaiRealtimeConfig : catchupConfig {
  std::string KeyFile;             // key_file; default openai.key in the state directory
  std::string Model;               // model
  std::string Voice;               // voice
  std::string Eagerness;           // eagerness
  std::string ReasoningEffort;     // reasoning_effort
  std::string TranscriptionModel;  // transcription_model; "off" leaves transcription out
  std::string NoiseReduction;      // noise_reduction; empty leaves it out
  double Speed = 1.0;              // speed
  std::int64_t SecretSeconds = 120;  // secret_seconds
};

// The settings of `text` (voice-openai.json's content; nullopt: no file)
// with every default filled in; `bad` gets the decoder's error of a file
// that does not decode, whose members are then all dropped.
openaiRealtimeConfig openaiRealtimeConfigFrom(const std::optional<std::string>& text, const std::string& stateDir,
                                              std::string* bad);

// `text` trimmed with each run of white space made one space; past `n`
// bytes cut at the last whole character within them and followed by "…".
std::string openaiClip(std::string_view text, std::size_t n);

// The one line that names a session in a catch-up.
struct catchupHeadline {
  std::string Session;   // the group's name, "a session" when empty
  std::string Headline;  // clipped to the headline word limit
  int tier = 9;
  base::Time at;
};

// The catch-up state of live calls: when the last one ended (zero before any).
struct callCatchup {
  std::mutex mu;
  base::Time lastCallEnded;
};

// What the broker puts into a mint's reply for a call opened for an
// attention moment (the key "attention").
struct openaiAttentionOpen {
  std::string ID;
  std::string Line;          // omitted when empty
  std::string Instructions;  // omitted when empty
  std::string Note;
  double SilenceSeconds = 0;
};

// n bytes from the cryptographic random source as 2n lower-case hex digits.
std::string randomHex(std::size_t n);

// The text with its words joined by single spaces, up to and including its
// first ".", "!" or "?" unless that is its first or last character.
std::string firstSentence(std::string_view text);
// At most `n` words, with trailing ",;:" cut and "…" after a clipped text.
std::string clipWords(std::string_view text, int n);

}  // namespace pellora::daemon
