// What the voice-call broker shares with the attention moments: a session's
// share of what waits (catchupGroup), its headline, and the catch-up's
// memory of when the last live call ended (callCatchup, one leaf lock).
// The headline functions are pure and thread-safe.
#pragma once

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

// The catch-up settings the headline reads.
struct catchupConfig {
  int HeadlineWords = 14;
};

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
