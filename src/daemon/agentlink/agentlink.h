// The daemon's side of the agents' links: the reply router that holds each
// attached session's MCP link, the confirmations that wait for a reply to
// show up in its transcript, the hooks waiting for a question's answers and
// the book of stops asked for. All are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/time.h"
#include "protocol/permission.h"
#include "protocol/question.h"
#include "protocol/session.h"
#include "registry/registry.h"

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

// A session or server id as log lines write it: its first 8 bytes.
std::string shortSession(const std::string& id);
// The text, or "-" when it is empty.
std::string dashIfEmpty(const std::string& text);

// A wait that belongs to the session's main thread, not to a subagent.
bool mainThreadWait(const protocol::Waiting& w);

// A permission prompt that came through the agent's channel and has not
// met its hook yet: a request id and no hook input. Such a prompt cannot
// tell which agent of the session asked.
bool channelPromptOnly(const std::optional<protocol::PermissionPrompt>& prompt);

// Whether a request forwarded from satellite `host` may act on `record`:
// a request made on this machine (empty host) may act on any record, a
// forwarded one only on its own satellite's.
bool hostMayAct(const std::string& host, const registry::Session& record);

// A question hook waiting for the app's answers.
struct questionWaiter {
  std::string session;                            // the session the question belongs to
  base::Chan<protocol::QuestionAnswers> answer{1};  // carries the app's one answer
  bool taken = false;                             // the answer was handed over; never reset
};

// The question hooks waiting now, by question id.
class questionWaiters {
 public:
  void add(const std::string& id, questionWaiter waiter);
  void remove(const std::string& id);
  // Hands `answers` to the hook waiting under `id`; empty on success, else
  // why not: "no hook is waiting for it" (none, or one of another session)
  // or "already answered from the app".
  std::string give(const std::string& id, const std::string& session_id, protocol::QuestionAnswers answers);

 private:
  std::mutex mu;
  std::map<std::string, questionWaiter> waiting;
};

// A session's running foreground shell command, from its PreToolUse.
struct foregroundCall {
  std::string toolUseID;
  std::int64_t claudePID = 0;  // the agent process the hook found; 0 when unknown
  base::Time at;               // when the PreToolUse hook ran
};

// The book of stops: per session, the stop asked for and not yet applied,
// the foreground command running and when the current turn began. `mu` is
// taken before the registry's lock, never after it.
struct interrupts {
  std::mutex mu;
  std::map<std::string, base::Time> pending;
  std::map<std::string, foregroundCall> running;
  std::map<std::string, base::Time> turns;
};

}  // namespace pellora::daemon
