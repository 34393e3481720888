// What the voice-call broker shares with the attention moments: a session's
// share of what waits (catchupGroup), its headline, and the catch-up's
// memory (callCatchup, one leaf lock): the looks at sessions, when the last
// live call ended, what each tool answer told until the phone says it, and
// the pictures a call may put on its stage. The headline functions are pure
// and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/backlog.h"
#include "protocol/session.h"

namespace pellora::daemon {

struct heldBriefing;  // attendance/attention.h

// One session's share of what waits.
struct catchupGroup {
  std::string sessionID;
  std::string name;
  std::vector<protocol::BacklogItem> items;
  std::vector<std::shared_ptr<heldBriefing>> held;  // held back for the live call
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

// The one line that names a session in a catch-up. Its JSON form has the
// first six members; the rest stay with the daemon.
struct catchupHeadline {
  std::string Session;   // the group's name, "a session" when empty
  std::string What;      // the tier's phrase
  std::string Headline;  // clipped to the headline word limit
  std::string Ago;       // omitted when empty
  int More = 0;          // further things beyond the one headlined; omitted when 0
  bool HasPicture = false;
  int tier = 9;
  base::Time at;
  std::vector<std::string> told;                     // backlog ids
  std::vector<std::shared_ptr<heldBriefing>> held;   // held back for the live call
  std::string sessID;
};
void to_json(json::Value& j, const catchupHeadline& v);

// One look at a session.
struct catchupSeen {
  base::Time at;
  std::string where;
};

// What one tool answer told, applied once the phone says it was said.
struct catchupMark {
  std::string tool;
  std::vector<std::string> told;                    // to mark digested
  std::vector<std::string> heard;                   // to take off the backlog
  std::vector<std::shared_ptr<heldBriefing>> held;  // out of the after-call path
  base::Time at;
};

// The catch-up memory of the voice calls, one per daemon, in memory only.
// `mu` guards every field but the clock and is never held while anything
// else is called or locked.
struct callCatchup {
  std::mutex mu;
  std::map<std::string, catchupSeen, std::less<>> seen;  // session id -> last look
  base::Time lastCallEnded;                              // zero before any
  // conversation id -> tool-call id -> mark
  std::map<std::string, std::map<std::string, std::shared_ptr<catchupMark>>, std::less<>> marks;
  // conversation id -> session id -> picture (a copy)
  std::map<std::string, std::map<std::string, protocol::BacklogItem>, std::less<>> pictures;

  // The voice call's clock; empty: the wall clock. Set before use (tests).
  std::function<base::Time()> clock;
  base::Time now() const { return clock ? clock() : base::Time::Now(); }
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
