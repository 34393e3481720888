// Reading Claude Code transcripts: one JSON line into a convo::Entry, the
// session a transcript continues in, a cheap test whether a raw line can be
// conversation, and the package's two text patterns. Pure functions:
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convo/entry.h"
#include "harness/harness.h"

namespace re2 {
class RE2;
}

namespace pellora::claude {

// The record of one transcript line; nullopt for a blank line, a line that
// is not a JSON object, a member of the wrong JSON type, or a record kind
// the system does not use. Never fails: text that is not valid UTF-8 is
// carried with U+FFFD in place of each bad byte.
std::optional<convo::Entry> ParseLine(std::string_view line);

// The session that the transcript at `path` continues in, and when, from
// its last 64 KiB; an empty id when there is none or the file cannot be read.
harness::Continuation ContinuedInAt(const std::string& path);

// Whether a raw line contains "type":"assistant" or "type":"user" exactly
// so; false means the line cannot be a conversation message.
bool MaybeConversation(std::string_view line);

// A tool result's raw JSON content as text: a string decoded, the text
// blocks of a list joined by line feeds, anything else as its JSON text.
std::string extractContentString(std::string_view raw);

// Whether `text`, trimmed, starts with one of the local-command tags.
bool isLocalCommandText(std::string_view text);

// One opening or closing XML-like tag with optional attributes.
const re2::RE2& TagPattern();
// A finished background task's id and final status inside a task
// notification, across line breaks.
const re2::RE2& TaskStatusPattern();

}  // namespace pellora::claude
