// hook: the `pellora hook <verb>` role. The agents (Claude Code, Codex,
// Antigravity) start one process per hook event; it reads the event's JSON
// on standard input, makes at most one request of the daemon's local API
// and prints what the agent expects back, if anything. Every verb ends
// quietly: nothing on standard error, exit status 0, no output when the
// daemon is away or the session is one of the system's own.
//
// Not thread-safe: `Harness` is written once by Run before any verb runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pellora::hook {

// The harness kind named on the command line: empty for Claude Code,
// "codex" or "antigravity".
extern std::string Harness;

// The harness kind named by the arguments after the verb: the argument
// after "--harness", or the text after "--harness="; empty when none.
std::string HarnessFromArgs(const std::vector<std::string>& args);

// The whole `pellora hook` command: `args` are the verb and what follows.
void Run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out);

// The verbs; each always succeeds and reads `in` once.
void Stop(std::FILE* in, std::FILE* out);
void Notification(std::FILE* in);
void SessionEnd(std::FILE* in);
void SessionStart(std::FILE* in, std::FILE* out);
void Tool(std::FILE* in, std::FILE* out);
// Every verb of an Antigravity hook.
void Antigravity(const std::string& verb, std::FILE* in, std::FILE* out);

// The agent process behind this hook and its zellij pane.
struct agentProcess {
  std::int64_t PID = 0;
  std::string MuxSession;
  std::string MuxPane;
  std::string AppServer;  // for Codex: "shared" or "private"
};
agentProcess findProcess(const std::string& kind, const std::string& cwd, const std::string& session_id,
                         bool fresh);
std::int64_t agentPID(const std::string& cwd, const std::string& session_id);
// CLAUDE_PID as a decimal number; 0 when absent or not a number.
std::int64_t claudePID();

}  // namespace pellora::hook
