// The `pellora mcp` role: its main, the book of the permission requests
// still open in this process, and the relay that joins a Claude Code
// session to the daemon's reply channel (attach, long poll, push, ack),
// replaced by a supervisor when it stops making progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "client/client.h"
#include "json/fwd.h"
#include "mcp/server.h"
#include "protocol/hook.h"

namespace pellora::mcp {

// Runs `pellora mcp` on standard input and output until the agent closes
// it. Never fails once it runs.
base::Status Run(const std::string& socket, const std::string& stateDir);

// The permission requests still open, oldest first: at most 16, each id
// once. Thread-safe.
class promptBook {
 public:
  static constexpr std::size_t kMax = 16;
  static constexpr base::Duration kMaxAge = std::chrono::hours(24);

  void add(const PermissionPrompt& p) { addAt(p, base::Time::Now()); }
  // Records the request, or refreshes the one with its id in place.
  void addAt(const PermissionPrompt& p, base::Time at);
  void remove(const std::string& request_id);
  // Copies of the requests at most 24 hours old; older ones are forgotten.
  std::vector<PermissionPrompt> pending(base::Time now);

 private:
  struct openPrompt {
    PermissionPrompt prompt;
    base::Time at;
  };
  std::mutex mu;
  std::vector<openPrompt> prompts;
};

// The relay's fixed numbers.
struct relayTiming {
  base::Duration check = std::chrono::seconds(5);     // supervisor's interval
  base::Duration stall = std::chrono::seconds(90);    // no progress for this long
  base::Duration request = std::chrono::seconds(65);  // one attach, poll or ack
  base::Duration firstRetry = std::chrono::seconds(1);
  base::Duration maxRetry = std::chrono::seconds(30);
  base::Duration quickPoll = std::chrono::seconds(1);  // an empty answer sooner than this is paused after
};

// One role process's link to the daemon. Thread-safe; Supervise runs on a
// task of its own.
class relay {
 public:
  relay(std::string socket, std::string session, std::string cwd, Server& server, base::LogFunc logf,
        promptBook& book, relayTiming timing = {});

  // Runs relays one after another, replacing a stalled one, until `ctx`
  // ends.
  void Supervise(const base::Context& ctx);
  // One relay until `ctx` ends.
  void Run(const base::Context& ctx, int number);
  // Forwards one permission request to the daemon, at most three times.
  void RelayPermission(const PermissionPrompt& p, bool resend);
  // Tells the daemon the session's server is gone; silent, at most 2 s.
  void Detach();

 private:
  void noteProgress() { progress.store(base::Time::Now().UnixNano()); }
  void deliver(const client::Client& c, const protocol::Deliver& d);

  const std::string socket, session, cwd;
  Server& server;
  base::LogFunc logf;
  promptBook& book;
  const relayTiming timing;
  std::atomic<std::int64_t> progress{0};  // wall-clock nanoseconds of the last progress; 0: cleared
};

// CLAUDE_PID as a number; 0 when missing or not a number.
std::int64_t claudePID();
// The Claude Code process this server belongs to: CLAUDE_PID, else the
// parent process when it is Claude Code; 0 when neither.
std::int64_t agentPID();
// The meta of a reply pushed into the session, without "source".
json::Value channelMeta(const protocol::Deliver& d);
// Waits for `d` or until `ctx` ends.
void sleepFor(const base::Context& ctx, base::Duration d);

}  // namespace pellora::mcp
