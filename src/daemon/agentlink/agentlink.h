// The daemon's side of the agents' MCP links: the reply router that holds
// each attached session's link, and the permission prompts relayed through
// them. Both are thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "protocol/permission.h"

namespace pellora::daemon {

// Per-session reply queues of the agents' MCP links. Until agent links can
// attach, no session is attached and every question answers "none".
class replyRouter {
 public:
  explicit replyRouter(base::LogFunc logf) : logf(std::move(logf)) {}

  // Drops reply state that has gone stale; run by the persistence loop.
  void reapStale();
  // Sessions whose link is attached and polled within the last 165 s.
  std::vector<std::string> attachedSessions();
  // An attached session of that agent process whose link polled lately; ""
  // when none (also for process 0).
  std::string attachedForProcess(std::int64_t pid);
  // The attached link's channel never worked, missed twice, lately.
  bool channelsKnownDead(const std::string& session_id);
  // The stalled-link watcher lists the session's link as stalled.
  bool isStalled(const std::string& session_id);
  // Queues one reply for the session's MCP server; the error says why it
  // cannot take it (temporary body: router_least.cpp).
  base::Status deliver(const std::string& session_id, const std::string& reply_id, const std::string& text,
                       const std::vector<std::string>& image_paths);
  // Whether a reply sent over the session's link was seen arriving.
  void recordChannelOutcome(const std::string& session_id, bool arrived);
  // The live attachment that attached last; "" when none.
  std::string mostRecentlyAttached();

 private:
  std::mutex mu;
  base::LogFunc logf;
};

// Permission prompts relayed to the apps through a session's agent link,
// by request id. None is relayed until agent links can attach.
class relayedPrompts {
 public:
  // The prompt still waiting under that id, if any.
  std::optional<protocol::PermissionPrompt> get(const std::string& request_id);
  // Forgets the session's prompts that have not been answered.
  void dropSession(const std::string& session_id);

 private:
  std::mutex mu;
};

}  // namespace pellora::daemon
