// mcp::Server: the MCP end of `pellora mcp`, JSON-RPC 2.0 with the agent
// over two file descriptors, one message a line. It answers the agent's
// requests, offers the tools send_file, show_table and show_chart, pushes
// the user's replies and verdicts into the session as notifications, and
// hands the agent's permission requests to its owner. It knows nothing of
// the daemon: the role (relay.h) fills its callbacks.
//
// Thread-safety: the callbacks are set before Serve and not changed after.
// Serve runs on one thread; Channel, Permission and Ready may be called from
// any thread while it runs. Every line is written whole under one lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "json/fwd.h"

namespace pellora::mcp {

// A permission request as the agent sends it.
struct PermissionPrompt {
  std::string request_id;
  std::string tool_name;
  std::string description;
  std::string input_preview;
};

// What a tool answers the agent: one text, and whether it is a failure.
struct ToolResult {
  std::string text;
  bool isError = false;
};

// The longest input line; a longer one ends the session as the input's end
// does.
inline constexpr std::size_t kMaxLine = std::size_t{4} << 20;

class Server {
 public:
  // Reads requests from `in`, writes to `out`; `logf` is the role's log.
  Server(int in, int out, base::LogFunc logf);

  // Reads and answers until the input ends, then waits for the tool calls
  // still running.
  void Serve();

  // Pushes a user's reply into the session; `meta` gains "source":
  // "pellora". Fails until the agent has finished its handshake
  // (notifications/initialized), so nothing is pushed that it may drop.
  base::Status Channel(const std::string& content, json::Value meta);
  // Pushes a permission verdict into the session; the same handshake rule.
  base::Status Permission(const std::string& request_id, const std::string& behavior);
  // Waits until the agent has finished its handshake or `ctx` ends.
  base::Status Ready(const base::Context& ctx) const { return ready.Wait(ctx); }
  // How many call threads wait for a call now. A thread answers its call
  // before it waits again, so a test that wants the next call to reuse it
  // waits for this first.
  std::size_t IdleCallThreads() {
    std::lock_guard lock(callsMu);
    return idleCallThreads;
  }

  // Set by the owner before Serve.
  std::function<ToolResult(const std::string& path, const std::string& caption)> SendFile;
  std::function<ToolResult(const std::string& kind, const json::Value& spec, const std::string& title,
                           const std::string& summary)>
      ShowVisual;
  std::function<ToolResult(const std::string& thread, const std::string& path, const std::string& caption)>
      SendFileFor;
  std::function<ToolResult(const std::string& thread, const std::string& kind, const json::Value& spec,
                           const std::string& title, const std::string& summary)>
      ShowVisualFor;
  std::function<void(const PermissionPrompt& prompt)> OnPermission;

 private:
  // Writes one message (its members sorted, as the agent's own servers
  // write them) and a line feed.
  base::Status send(const json::Value& message);
  // Writes `line` whole under outMu.
  base::Status write(std::string_view line);
  // Answers the request whose id is `raw_id`, byte for byte as it came.
  void respond(std::string_view raw_id, const json::Value& result);
  void dispatch(std::string_view line);
  json::Value initializeResult(const json::Value& params);
  void noteClient(const json::Value& params);
  json::Value tools() const;
  json::Value callTool(const json::Value& params);
  ToolResult runTool(const std::string& name, const json::Value* arguments, const std::string& thread);
  void takePermissionRequest(const json::Value& params);
  // Runs `call` beside the reading loop: on a thread of an earlier call now
  // waiting for work, or on a new one when each is busy, so calls never wait
  // for each other and a session of many calls starts few threads.
  void startCall(std::function<void()> call);
  // A call thread's loop: the next call until Serve ends.
  void runCalls();

  const int in;
  const int out;
  base::LogFunc logf;
  std::mutex outMu;
  base::TaskGroup calls;  // the call threads
  std::mutex callsMu;
  std::condition_variable callsWake;
  std::deque<std::function<void()>> waitingCalls;  // under callsMu
  std::size_t idleCallThreads = 0;                 // under callsMu
  bool inputEnded = false;                         // under callsMu
  std::atomic<bool> callsNameThread{false};
  base::Signal ready;  // the agent sent notifications/initialized
};

// The members of every object in `v`, recursively, in byte order of their
// keys.
json::Value Sorted(const json::Value& v);

// The role's log file, "<state>/mcp.log", opened for appending with mode
// 0600; -1 when it cannot be opened.
int openLogFile(const std::string& stateDir);
// A log function writing "HH:MM:SS.mmm message" lines to `fd`, whole under
// a lock of its own; one that does nothing for -1.
base::LogFunc logTo(int fd);
// Keeps the process alive on SIGQUIT and logs the threads' stacks instead;
// a fatal signal's report goes to the log file as well as standard error.
void captureCrashes(int fd, base::LogFunc logf);
// What can be told of the running threads, at most 8 MiB.
std::string allStacks();

}  // namespace pellora::mcp
