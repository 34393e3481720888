// The daemon's side of the agents' MCP links: the reply router that holds
// each attached session's link, and the confirmations that wait for a reply
// to show up in its transcript. Both are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/signal.h"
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

// Replies waiting to be seen in a transcript, one signal per reply id.
class confirmations {
 public:
  // A signal that fires when the reply shows up in its session's transcript.
  base::Signal expect(const std::string& reply_id);
  // Forgets the reply; nothing happens when it is not waited for.
  void forget(const std::string& reply_id);
  // Fires the reply's signal and forgets it.
  void saw(const std::string& reply_id);

 private:
  std::mutex mu;
  std::map<std::string, base::Signal> waiting;
};

}  // namespace pellora::daemon
