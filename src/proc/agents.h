// More process facts for the daemon: the lists of running agents, whether
// an agent runs nested inside another, `ps`'s elapsed times, and ending the
// commands of an interrupted Codex turn.
// Read from /proc, with `ps` for the lists; nothing fails loudly. Stateless
// and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "proc/proc.h"

namespace pellora::proc {

// The running agents in `ps` order; nullopt when `ps` cannot list them.
std::optional<std::vector<std::int64_t>> ClaudePIDs();
std::optional<std::vector<std::int64_t>> CodexPIDs();
std::optional<std::vector<std::int64_t>> AgyPIDs();
// Reads `ps -axo pid=,comm=` output for the three lists above.
enum class Agent { kClaude, kCodex, kAgy };
std::vector<std::int64_t> AgentPIDsIn(std::string_view ps_output, Agent agent);

// An agent process nested inside another agent session (up to 64 ancestors).
bool InsideAnotherClaude(std::int64_t pid, std::string_view root = kProcRoot);
bool InsideAnotherSession(std::int64_t pid, std::string_view root = kProcRoot);  // Codex
bool InsideAnotherAgy(std::int64_t pid, std::string_view root = kProcRoot);

// `ps`'s elapsed time, [[days-]hours:]minutes:seconds; nullopt when unreadable.
std::optional<base::Duration> ParseElapsed(std::string_view text);

// The commands that the Codex thread started since `turn_start`: group
// leaders whose environment holds CODEX_THREAD_ID=<thread>, the agent's own
// programs left out. Read from `ps axeww -o pid=,pgid=,etime=,command=`
// output taken at `now`, with the precise starts read under `root`.
std::vector<std::int64_t> CodexTurnGroups(std::string_view ps_output, std::string_view thread, base::Time turn_start,
                                          base::Time now, std::string_view root = kProcRoot);
// Sends those groups SIGTERM and returns them; 1.5 s later SIGKILL goes to
// each group whose leader is still the process that got the SIGTERM.
std::optional<std::vector<std::int64_t>> EndCodexTurnCommands(std::string_view thread, base::Time turn_start,
                                                              std::string_view root = kProcRoot);

// The Antigravity conversation and step that started a command, from its
// environment block (NUL-separated): ANTIGRAVITY_CONVERSATION_ID and the
// tool's conversationId and stepIndex in ANTIGRAVITY_SOURCE_METADATA.
// Nullopt when either is missing, the metadata does not read, it has no
// step, or it names another conversation.
struct AgyCommand {
  std::string conversation;
  std::int64_t step = 0;
};
std::optional<AgyCommand> AgyCommandOf(std::string_view environ);
// The groups of the conversation's commands from step `first_step` on:
// processes under `root` that lead their group and are neither agy nor
// pellora.
std::vector<std::int64_t> AgyTurnGroups(std::string_view conversation, std::int64_t first_step,
                                        std::string_view root = kProcRoot);
// Ends those groups as EndGroups does and returns their number; 0 for an
// empty conversation, a negative first step or no /proc.
int EndAgyTurnCommands(std::string_view conversation, std::int64_t first_step, std::string_view root = kProcRoot);

// SIGTERM to each group now, SIGKILL 1.5 s later to those whose leader is
// still the same process (same start in <root>/PID/stat), so an id taken
// by a new process in between is left alone.
void EndGroups(const std::vector<std::int64_t>& groups, std::string_view root = kProcRoot);

}  // namespace pellora::proc
