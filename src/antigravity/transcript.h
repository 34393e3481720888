// Where Antigravity keeps a conversation's transcript: in the conversation's
// directory, named by its id (a UUID), at
// ".system_generated/logs/transcript_full.jsonl". Pure functions of the path,
// never the file: thread-safe.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace pellora::antigravity
