/*
 * Gives the hook verbs their common steps: read the event within a limit, tell an internal
 * session, find the agent's process and write the answer. Environment variables are read afresh at
 * each call and the configuration is passed in. Harness is the one mutable global here; agentPID
 * reads it, so it has to be set before that call.
 */
#include "hook/common.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "hook/hook.h"
#include "json/record.h"
#include "proc/proc.h"

namespace pellora::hook {

namespace {

struct contextSpecific {
  std::string hookEventName, additionalContext;
};
void to_json(json::Value& j, const contextSpecific& v) {
  json::Writer w(j);
  w.Always("hookEventName", v.hookEventName);
  w.Always("additionalContext", v.additionalContext);
}
struct contextOutput {
  contextSpecific hookSpecificOutput;
};
void to_json(json::Value& j, const contextOutput& v) {
  json::Writer w(j);
  w.Always("hookSpecificOutput", v.hookSpecificOutput);
}

}  // namespace

void emitContext(std::FILE* out, std::string_view event, std::string_view context, bool newline) {
  auto encoded = json::Encode(contextOutput{{std::string(event), std::string(context)}});
  // A failed encoding prints nothing, so the agent never receives half an answer.
  if (encoded) emit(out, *encoded, newline);
}

std::string Harness;

std::string HarnessFromArgs(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A trailing --harness has no value after it; the bounds test skips it and the result stays
    // empty.
    if (args[i] == "--harness" && i + 1 < args.size()) return args[i + 1];
    // The prefix is 10 characters long, so substr(10) is the value. An empty value is returned too
    // and ends the search.
    if (base::HasPrefix(args[i], "--harness=")) return args[i].substr(10);
  }
  return "";
}

bool readInput(std::FILE* in, std::size_t limit, std::string& out) {
  out.clear();
  char buf[65536];
  while (out.size() < limit) {
    // Asks for no more than the room left: a limit of 100000 leads to reads of 65536 and then
    // 34464 bytes.
    std::size_t want = std::min(sizeof buf, limit - out.size());
    std::size_t got = std::fread(buf, 1, want, in);
    out.append(buf, got);
    // A short read means the end or an error, and ferror tells which. Bytes read before an error
    // stay in out.
    if (got < want) return !std::ferror(in);
  }
  return true;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool internalSession() {
  for (const char* name : {"PELLORA_INTERNAL", "BRASK_INTERNAL", "CLAUDE_MEM_INTERNAL"})
    if (!env(name).empty()) return true;
  return false;
}

base::Duration limitOf(const config::Resolved& cfg, base::Duration limit) {
  return cfg.HookTimeout > base::Duration::zero() && cfg.HookTimeout < limit ? cfg.HookTimeout : limit;
}

client::Client daemonClient(const config::Resolved& cfg, base::Duration limit) {
  return client::Client::New(cfg.SocketPath, limit);
}

void emit(std::FILE* out, std::string_view text, bool newline) {
  std::fwrite(text.data(), 1, text.size(), out);
  if (newline) std::fputc('\n', out);
  // Flushed at once so that the answer is out before any daemon call that follows.
  std::fflush(out);
}

std::int64_t claudePID() {
  std::string text = env("CLAUDE_PID");
  if (text.empty()) return 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // Rejects text without digits and text with a tail: "42" gives 42, "42x" and "abc" give 0.
  if (end == text.c_str() || *end != '\0') return 0;
  return v;
}

agentProcess findProcess(const std::string& kind, const std::string& cwd, const std::string& session_id,
                         bool fresh) {
  agentProcess found;
  if (kind == "codex") {
    auto codex = proc::FindCodexSession(::getppid(), cwd, env("CODEX_HOME"), session_id, fresh);
    std::int64_t pid = codex.pid;
    found.PID = pid;
    if (codex.shared) {
      // The hook runs under Codex's shared app-server, whose environment is
      // not the session's: the pane comes from the session's own process.
      found.AppServer = "shared";
      if (pid != 0) {
        auto vars = proc::Environ(pid, {"ZELLIJ_SESSION_NAME", "ZELLIJ_PANE_ID"});
        found.MuxSession = vars["ZELLIJ_SESSION_NAME"];
        found.MuxPane = vars["ZELLIJ_PANE_ID"];
      }
      // Returning here keeps the hook's own pane variables out of the result. With pid 0 the pane
      // stays empty.
      return found;
    }
    // When no process is found AppServer stays empty, neither shared nor private.
    if (pid != 0) found.AppServer = "private";
  } else {
    found.PID = claudePID();
  }
  found.MuxSession = env("ZELLIJ_SESSION_NAME");
  found.MuxPane = env("ZELLIJ_PANE_ID");
  return found;
}

std::int64_t agentPID(const std::string& cwd, const std::string& session_id) {
  // An empty Harness means claude, whose pid comes from CLAUDE_PID; cwd and session_id then play
  // no part.
  return findProcess(Harness.empty() ? "claude" : Harness, cwd, session_id, false).PID;
}

}  // namespace pellora::hook
