// Replies from the apps: the one road from a checked reply to its session's
// driver and the wait for it to arrive, shared by POST /reply and the app's
// WebSocket `reply` message; and the optional queueing slot of a driver.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/time.h"
#include "protocol/actions.h"
#include "registry/registry.h"

namespace pellora::daemon {

// The one wait for a reply to show up in its session's transcript, shared by
// every reply road.
inline constexpr base::Duration replyArrivalWait = std::chrono::seconds(6);
inline constexpr std::size_t kReplyTextBytes = 8000;
// Pictures a reply may carry: alone, and as the stills of a clip.
inline constexpr int kReplyImages = 4;
inline constexpr int kReplyImagesWithClip = 12;

// A reply checked and addressed, ready to be handed to its session's driver.
struct replyHandOver {
  std::string road;       // "over http", "from a client": names the road in log lines
  base::SteadyTime began; // when the request was decoded
  std::string replyID;    // the sender's id: answers and log lines carry it
  std::string addressed;  // the session id the sender named (may be empty)
  std::string target;     // the session it goes to
  std::string text;       // trimmed
  std::vector<std::vector<std::uint8_t>> images;
  int imageLimit = kReplyImages;
  const protocol::ReplyVideo* clip = nullptr;  // with clipPath, the checked clip
  std::string clipPath;
};

// How a hand-over ended. `httpStatus` is set for a failure before the
// reply reached the driver that POST /reply answers as an HTTP error.
struct replyOutcome {
  protocol::ReplyState state = protocol::ReplyState::kFailed;
  std::string detail;
  int httpStatus = 0;
};

// What choosing a reply's session looks at: the registry's records and the
// reply router's live links. The daemon answers from its own; tests give
// theirs.
class replyReach {
 public:
  virtual ~replyReach() = default;
  virtual std::optional<registry::Session> session(const std::string& id) = 0;
  // Every record, most recently seen first.
  virtual std::vector<registry::Session> sessions() = 0;
  virtual std::vector<std::string> attachedSessions() = 0;
  virtual std::string attachedForProcess(std::int64_t pid) = 0;
  virtual std::string mostRecentlyAttached() = 0;
  // The session's own driver has a route for replies (Codex, Antigravity).
  virtual bool driverTakesReplies(const registry::Session& s) = 0;
  virtual std::string kindOf(const registry::Session& s) = 0;
};

// The newest session of the chain of continuations from `id`, at most 8
// links along; `id` itself when it was not continued or is unknown.
std::string continuedTargetIn(replyReach& reach, const std::string& id);
// The session that can take input addressed to `id`: its newest
// continuation, or another session attached by the same Claude Code
// process when that one is not attached itself. Empty for an empty id.
std::string resolveTargetIn(replyReach& reach, const std::string& id, const base::LogFunc& logf);
// The session a reply that names none goes to, or none and a sentence why.
std::pair<std::string, std::string> replyTargetIn(replyReach& reach);

// The optional slot of a driver that may queue a reply instead of starting
// it: (queued, a sentence for the user).
class replyQueuer {
 public:
  virtual ~replyQueuer() = default;
  virtual std::pair<bool, std::string> ReplyQueued(const std::string& session_id, const std::string& reply_id) = 0;
};

}  // namespace pellora::daemon
