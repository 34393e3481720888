// Turn reading: what one turn of a transcript said, read from the end of
// its file with a byte budget, for any harness's parser. Stateless: the
// functions may run on any thread at once, also while the agent appends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convo/entry.h"

namespace pellora::convo {

// One turn read back from a transcript.
struct Turn {
  std::string Ask;               // the prompt that opened it
  std::vector<std::string> Did;  // a line per tool call and subagent report
  std::string Answer;            // the last assistant text
  bool Failed = false;           // a tool result carried the error flag
};

// The turn read from a file, and whether there was one.
struct TurnRead {
  convo::Turn turn;
  bool found = false;
};

// The turn that ends with the last entry of the file's last `maxBytes`
// bytes. Not found when the file cannot be read or the turn has neither an
// answer nor a Did line.
//
// The budget counts the lines the parser keeps: lines it drops (current
// Claude Code writes a prompt snapshot of about 60 KB for every model
// request) widen the window by their size, up to 64 MiB more, so that a long
// turn is read with its prompt. A transcript without dropped lines is read
// from exactly its last `maxBytes` bytes.
TurnRead ReadTurn(const Parser& parse, const std::string& path, std::int64_t maxBytes);

// The turn that ends with the first entry whose UUID is `uuid`; not found
// also when no prompt precedes that entry in the part read.
TurnRead ReadTurnAt(const Parser& parse, const std::string& path, const std::string& uuid, std::int64_t maxBytes);

// The trimmed, non-blank texts of the assistant entries with that UUID,
// joined by a blank line; empty when nothing matches.
std::string ReadEntryText(const Parser& parse, const std::string& path, const std::string& uuid,
                          std::int64_t maxBytes);

// `s` with white-space runs made single spaces; past `max` bytes its first
// `max` bytes and "…". Counts bytes, not characters.
std::string clipLine(std::string_view s, std::size_t max);

}  // namespace pellora::convo
