// `pellora mcp`: the MCP server of one agent session. For a Claude Code
// session it also runs the relay to the daemon; Codex names its session in
// each tool call; an internal session gets neither the link nor the tools.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "mcp/relay.h"
#include "mcp/tools.h"
#include "proc/proc.h"

namespace pellora::mcp {

namespace {

std::string roleEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The Antigravity conversation of an agent process; none is looked up.
std::string agySessionOf(std::int64_t) { return ""; }

}  // namespace

base::Status Run(const std::string& socket, const std::string& stateDir) {
  int logFD = openLogFile(stateDir);
  base::LogFunc logf = logTo(logFD);
  captureCrashes(logFD, logf);

  std::string session = roleEnv("CLAUDE_CODE_SESSION_ID");
  std::int64_t parent = ::getppid();
  bool underAgy = proc::IsAgy(parent);
  if (!session.empty() && underAgy) {
    logf("run by agy (pid %d), so the inherited CLAUDE_CODE_SESSION_ID %s is not this server's session", parent,
         session);
    session.clear();
  }
  if (session.empty()) {
    logf("no CLAUDE_CODE_SESSION_ID in the environment, replies cannot be routed here; a Codex client names its "
         "session in each tool call instead");
  }
  // The server, the book and the relay are never freed: tasks that may
  // still run when Run returns (a relay blocked in a push, a permission
  // relay) use them, and the process ends right after.
  Server& server = *new Server(STDIN_FILENO, STDOUT_FILENO, logf);
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "";
  logf("pellora mcp starting: session=%s pid=%d cwd=%s", session, ::getpid(), cwd);

  base::Context ctx = base::Context::Background().WithCancel();
  bool internal = false;
  for (const char* name : {"PELLORA_INTERNAL", "BRASK_INTERNAL", "CLAUDE_MEM_INTERNAL"}) {
    if (!roleEnv(name).empty()) {
      internal = true;
      break;
    }
  }
  if (internal) logf("internal session, not attaching to the daemon");

  promptBook* book = new promptBook;
  relay* link = nullptr;
  base::TaskGroup supervisor;
  if (!session.empty() && !internal) {
    link = new relay(socket, session, cwd, server, logf, *book);
    (void)supervisor.Go([link, ctx] { link->Supervise(ctx); });
    server.OnPermission = [book, link](const PermissionPrompt& p) {
      book->add(p);
      link->RelayPermission(p, false);
    };
    server.SendFile = [=](const std::string& path, const std::string& caption) {
      auto r = SendFile(socket, session, cwd, path, caption);
      logf("send_file %s: error=%v", path, r.isError);
      return r;
    };
    server.ShowVisual = [=](const std::string& kind, const json::Value& spec, const std::string& title,
                            const std::string& summary) {
      auto r = ShowVisual(socket, session, kind, spec, title, summary);
      logf("show %s (%s): error=%v", kind, summary, r.isError);
      return r;
    };
  }
  if (session.empty() && !internal) {
    server.SendFileFor = [=](const std::string& thread, const std::string& path, const std::string& caption) {
      auto r = SendFile(socket, thread, cwd, path, caption);
      logf("send_file %s for %s: error=%v", path, thread, r.isError);
      return r;
    };
    server.ShowVisualFor = [=](const std::string& thread, const std::string& kind, const json::Value& spec,
                               const std::string& title, const std::string& summary) {
      auto r = ShowVisual(socket, thread, kind, spec, title, summary);
      logf("show %s (%s) for %s: error=%v", kind, summary, thread, r.isError);
      return r;
    };
  }
  if (underAgy && !internal) {
    constexpr const char* kUnknown = "Pellora cannot tell which session this call came from, so there is nowhere to show it.";
    server.SendFile = [=](const std::string& path, const std::string& caption) {
      std::string agy = agySessionOf(parent);
      ToolResult r = agy.empty() ? ToolResult{kUnknown, true} : SendFile(socket, agy, cwd, path, caption);
      logf("send_file %s for antigravity %s: error=%v", path, agy, r.isError);
      return r;
    };
    server.ShowVisual = [=](const std::string& kind, const json::Value& spec, const std::string& title,
                            const std::string& summary) {
      std::string agy = agySessionOf(parent);
      ToolResult r = agy.empty() ? ToolResult{kUnknown, true} : ShowVisual(socket, agy, kind, spec, title, summary);
      logf("show %s (%s) for antigravity %s: error=%v", kind, summary, agy, r.isError);
      return r;
    };
  }

  server.Serve();
  ctx.Cancel();
  supervisor.Wait();
  if (link) link->Detach();
  return {};
}

}  // namespace pellora::mcp
