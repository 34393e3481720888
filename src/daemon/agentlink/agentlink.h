// The daemon's side of the agents' links: the reply router that holds each
// attached session's MCP link, the permission prompts relayed over those
// links, the hooks waiting for a question's answers and the book of stops
// asked for. All are thread-safe, each behind one leaf lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/time.h"
#include "protocol/hook.h"
#include "protocol/permission.h"
#include "protocol/question.h"
#include "protocol/session.h"
#include "registry/registry.h"

namespace pellora::daemon {

class Daemon;

// An attachment that has not polled for this long is no longer live, and
// the next reap gives it up.
inline constexpr base::Duration kLinkSilence = std::chrono::seconds(165);
// How long one poll is held when nothing comes.
inline constexpr base::Duration kPollHold = std::chrono::seconds(55);
// The fewest deliveries an attachment's queue holds.
inline constexpr std::size_t kMinPending = 8;
// The most deliveries handed out and waiting for their acknowledgement.
inline constexpr std::size_t kMaxInFlight = 64;
// Body limit of the MCP link's routes, but the file upload.
inline constexpr std::size_t kLinkBodyLimit = std::size_t{4} << 20;
// The largest file an agent may send, and the upload route's body limit
// (one byte more, so that a file one byte too long is recognised).
inline constexpr std::size_t kSentFileLimit = std::size_t{40} << 20;

// The first 8 bytes of an id, the whole id when shorter.
inline std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

// One attached MCP server of a session. Every mutable member is guarded by
// the router's lock.
struct attachedSession {
  std::string sessionID;
  std::string cwd;
  std::string host;  // the satellite it attached through; "" on this machine
  std::int64_t pid = 0;
  std::int64_t claudePID = 0;
  base::Time attachedAt;
  base::Time lastPoll;
  std::size_t capacity = kMinPending;
  std::deque<protocol::Deliver> pending;   // not handed out yet
  std::deque<protocol::Deliver> inFlight;  // handed out, not acknowledged; oldest first
  bool done = false;                       // replaced, detached or given up
  std::condition_variable wake;            // a delivery came, or done
  bool channelsWork = false;
  int channelMisses = 0;
  base::Time lastMiss;
};

// What one poll found.
struct pollResult {
  bool attached = false;  // the session had an attachment from the poll's host
  std::optional<protocol::Deliver> delivery;
};

// Per-session reply queues of the agents' MCP links: one attachment per
// session id. Deliveries handed to a poll stay in flight until the server
// acknowledges them, and go to the next attachment when the server attaches
// again. Requests forwarded by a satellite act only on attachments made
// through the same satellite.
class replyRouter {
 public:
  explicit replyRouter(base::LogFunc logf) : logf(std::move(logf)) {}

  // Starts or replaces the session's attachment, carrying over what the
  // older one had in flight and pending, in that order. A satellite's
  // server (a.Host set) never replaces another machine's attachment: false,
  // and nothing changes.
  bool attach(const protocol::Attach& a);
  // One long poll: the first delivery within the hold, taken off the queue
  // and put in flight in one step; nothing when the hold passes, the
  // attachment ends or `ctx` ends.
  pollResult waitFor(const base::Context& ctx, const std::string& session_id, const std::string& host);
  // The server has pushed that delivery into its session.
  void ack(const std::string& session_id, const std::string& reply_id, const std::string& host);
  // Ends the attachment; its deliveries are dropped.
  void detach(const std::string& session_id, const std::string& host);
  // Queues one reply for the session's server; the error is a sentence for
  // whoever sent the reply.
  base::Status deliver(const std::string& session_id, const std::string& reply_id, const std::string& text,
                       const std::vector<std::string>& images);
  // Queues a permission verdict for the server attached under `server_id`.
  base::Status deliverPermission(const std::string& server_id, const std::string& request_id,
                                 const std::string& behavior);
  // Gives up the attachments silent for kLinkSilence; returns how many.
  int reapStale();

  // Live attachments: polled within kLinkSilence.
  std::string mostRecentlyAttached();
  std::vector<std::string> attachedSessions();
  // A live attachment of that agent process; "" when none (also for 0).
  std::string attachedForProcess(std::int64_t pid);

  // The channel's track record, for the Claude Code driver.
  void recordChannelOutcome(const std::string& session_id, bool arrived);
  bool channelsKnownDead(const std::string& session_id);

  // Stall flags, set by the stalled-link watch.
  base::Time lastPollFor(const std::string& session_id, std::int64_t pid);
  bool setStalled(const std::string& session_id, std::int64_t pid, bool stalled);
  bool isStalled(const std::string& session_id);

  // The clock and the poll's hold; tests replace them before use.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  base::Duration hold = kPollHold;

 private:
  using attachment = std::shared_ptr<attachedSession>;
  // The session's attachment when the request's host may act on it.
  attachment find(const std::string& session_id, const std::string& host);
  bool live(const attachedSession& a, base::Time at) const { return at.Sub(a.lastPoll) < kLinkSilence; }
  int reap(base::Time at);  // mu held
  void clearStalled(const std::string& session_id, std::int64_t pid);  // mu held
  void end(attachedSession& a);  // mu held: fires done, wakes the poll

  std::mutex mu;
  base::LogFunc logf;
  std::map<std::string, attachment> sessions;
  std::map<std::string, std::int64_t> stalled;  // session id -> agent process at the flag
};

// One permission prompt relayed by a session's MCP server.
struct relayedPrompt {
  std::string session;  // the registry session it was matched to
  std::string server;   // the session id the MCP server attached under
  protocol::PermissionPrompt prompt;
  base::Time at;
  bool shown = false;  // in the session's wait, or handed to its hook
};

// Relayed permission prompts by request id. A record older than 30 minutes
// is never handed to a hook and goes at the next add.
class relayedPrompts {
 public:
  // Stores the record under its request id, after dropping records more
  // than 30 minutes older than it.
  void add(const relayedPrompt& record);
  std::optional<relayedPrompt> get(const std::string& request_id);
  // The oldest held record of the session and tool within 30 minutes of
  // `now`, marked shown.
  std::optional<protocol::PermissionPrompt> claim(const std::string& session_id, const std::string& tool,
                                                  base::Time now);
  // Makes a record that could not be shown claimable by its hook.
  void hold(const std::string& request_id);
  // Forgets the session's held records; shown ones stay.
  void dropSession(const std::string& session_id);

 private:
  std::mutex mu;
  std::map<std::string, relayedPrompt> records;
};

// The kind of the file an agent sends: the stored extension and the media
// type, from the name it gave and the file's first bytes.
std::string sentExtension(std::string_view name);
std::string sentMediaType(std::string_view ext, std::string_view head);
// The media type of bytes by their content, as the MIME Sniffing Standard
// finds it, without parameters.
std::string sniffed(std::string_view head);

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

// Whether a request from `host` (empty: this machine) may act on session
// `session_id`: one made on this machine may act on any session, one
// forwarded from a satellite only on a session of that satellite (by
// Daemon::hostOf) or on one the hub knows nothing of yet.
bool hostMayAct(Daemon& d, const std::string& host, const std::string& session_id);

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
