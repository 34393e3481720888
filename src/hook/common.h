// What the hook verbs share: reading the event, the internal-session test,
// the one request of the daemon and writing an answer. Internal to the
// package (and its tests).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "client/json.h"
#include "config/config.h"

namespace pellora::hook {

// The input limit of most verbs: 1 MiB.
inline constexpr std::size_t kInputLimit = 1 << 20;

// Up to `limit` bytes of `in`; false on a read error.
bool readInput(std::FILE* in, std::size_t limit, std::string& out);

// A session that a program started for its own purposes: PELLORA_INTERNAL,
// BRASK_INTERNAL or CLAUDE_MEM_INTERNAL is set to a non-empty value.
bool internalSession();

// HookTimeout when positive and shorter than `limit`, else `limit`.
base::Duration limitOf(const config::Resolved& cfg, base::Duration limit);

// A client of the daemon whose one time limit bounds the dial and the
// whole request.
client::Client daemonClient(const config::Resolved& cfg, base::Duration limit);

// Writes `text` to `out`, with a line feed when `newline`.
void emit(std::FILE* out, std::string_view text, bool newline);

// Writes the answer that hands the agent `context` for `event`:
// {"hookSpecificOutput":{"hookEventName":…,"additionalContext":…}}.
void emitContext(std::FILE* out, std::string_view event, std::string_view context, bool newline);

// The text of an environment variable; empty when unset.
std::string env(const char* name);

// Whether a failed daemon call lost its connection: a 503, or any failure
// but an unreadable answer, another status or the deadline passing.
bool connectionLost(const client::Failure& failure);

}  // namespace pellora::hook
