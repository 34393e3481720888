// Where Antigravity keeps its files, and what is read off them without
// parsing a conversation: a conversation's directory under the brain
// directory is named by its id (a UUID) and holds the transcript at
// ".system_generated/logs/transcript_full.jsonl"; the app-data directory
// above the brain directory holds agy's prompt history, history.jsonl, the
// only place that records a conversation's working directory. Nothing here
// writes agy's files or reports an error: what cannot be read is "not
// known". The remembered working directories are package state under one
// lock held only for table reads and writes; every function is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace pellora::antigravity {

// The transcript's place inside a conversation directory.
inline constexpr std::string_view kTranscriptSuffix = "/.system_generated/logs/transcript_full.jsonl";
// Where transcripts lie under a transcript root (the brain directory).
inline constexpr std::string_view kTranscriptGlob = "*/.system_generated/logs/transcript_full.jsonl";

// The conversation id of a transcript path (cleaned first), or empty when
// the path is not a conversation's transcript. The file need not exist.
std::string ConversationOfTranscript(std::string_view path);

// Whether `text` is a UUID's text form: 36 bytes, "-" at positions 8, 13,
// 18 and 23 (from 0), hexadecimal digits of either case elsewhere.
bool isUUID(std::string_view text);

// The app-data directory of a transcript path: the cleaned path's fifth
// parent (above logs, .system_generated, the conversation and the brain).
std::string appDataOfTranscript(std::string_view path);
// The brain directory: the app-data directory joined with "brain".
std::string BrainOfTranscript(std::string_view path);
// brain/<id>/.system_generated/logs/transcript_full.jsonl.
std::string transcriptOf(std::string_view brain, std::string_view id);

// The prompt inside agy's "<USER_REQUEST>" wrapper, trimmed; the whole text
// trimmed when there is no opening tag.
std::string UserRequest(std::string_view text);

// The first user prompt in the first 1 MiB of a transcript and when it was
// given; empty text and the zero time when there is none.
struct Prompt {
  std::string text;
  base::Time at;
};
Prompt FirstPrompt(const std::string& path);

// One record of history.jsonl.
struct historyEntry {
  std::string display;
  std::int64_t timestamp = 0;  // milliseconds since the epoch
  std::string workspace;
  std::string conversationId;
  std::string type;
};

// One reading of history.jsonl: the workspace of each conversation named
// (the last line wins) and the records that name none, in file order.
struct history {
  std::map<std::string, std::string> byConversation;
  std::vector<historyEntry> loose;

  // The conversation's workspace; else that of the first loose record
  // whose trimmed display is the first prompt, typed within 120 s of it;
  // else empty.
  std::string workspace(const std::string& conversation, const std::string& first_prompt,
                        base::Time first_at) const;
};
history readHistory(const std::string& app_data);

// The remembered working directory of a conversation.
std::optional<std::string> knownCwd(const std::string& conversation);
// Remembers a found directory for good, or (empty) the time of a miss.
void rememberCwd(const std::string& conversation, const std::string& dir, base::Time now);

// The working directory of the conversation writing `path`: remembered once
// found; a miss is looked up again only after 30 s (`now` is the time of
// the call).
std::string CwdOfTranscript(const std::string& path, base::Time now);
std::string CwdOfTranscript(const std::string& path);

}  // namespace pellora::antigravity
