// The app-server client's inner parts, shared by the package's files and
// tests: the connection with its JSON-RPC framing, the per-thread state with
// its seen-sets, the event queue, and small readers of Codex's records.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "codex/appserver/appserver.h"
#include "json/fwd.h"

namespace pellora::net {
class WebSocket;
}

namespace pellora::appserver {

// One message in either direction as the reader decodes it. The document
// is parsed once; the members point into it.
struct rpcMessage {
  Raw doc;
  bool hasID = false;
  const json::Value* id = nullptr;
  std::string method;
  const json::Value* params = nullptr;  // nullptr when absent
  const json::Value* result = nullptr;
  const json::Value* error = nullptr;  // an object when present
};

// Decodes one frame; "unreadable message: %w" when it is no message object.
base::Result<rpcMessage> decodeMessage(std::string_view bytes);

// The text an id is matched by: the decimal text of an integer id; empty
// (matching nothing) for any other form.
std::string replyKey(const json::Value& id);

// One open connection: numbers requests, matches replies to the requests
// that wait for them, and hands every other message to its single reader.
class conn {
 public:
  // Dials the control socket; with `check_owner` only when its folder is
  // ours and not writable by others, and the peer runs as our user.
  static base::Result<std::shared_ptr<conn>> dial(const base::Context& ctx, const std::string& path,
                                                  bool check_owner);
  explicit conn(std::unique_ptr<net::WebSocket> ws);
  ~conn();

  base::Status call(const base::Context& ctx, const std::string& method, const json::Value& params,
                    json::Value* result);
  base::Status send(const base::Context& ctx, const json::Value& message);
  base::Status sendText(const base::Context& ctx, const std::string& text);

  struct incoming {
    rpcMessage msg;
    std::string raw;                 // set with an unreadable message
    std::optional<base::Error> err;  // with no raw bytes: the connection is gone
  };
  incoming read(const base::Context& ctx);

  void fail(base::Error err);
  void close();
  // Ends when the connection failed or was closed.
  const base::Context& closed() const { return closedCtx; }

 private:
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<rpcMessage> reply;
  };

  std::unique_ptr<net::WebSocket> ws;
  std::atomic<std::int64_t> nextID{0};
  std::mutex mu;  // guards pending and err
  std::map<std::string, std::shared_ptr<slot>> pending;
  base::Context closedCtx;
  std::optional<base::Error> err;
};

// A bounded set of ids that remembers their order, oldest dropped first.
struct seenSet {
  static constexpr std::size_t kLimit = 4096;
  std::set<std::string> m;
  std::deque<std::string> order;

  bool add(const std::string& id);
  bool has(const std::string& id) const { return m.count(id) > 0; }
};

struct threadState {
  Thread t;
  ThreadStatus status;
  // Counts the status notifications handled, so a follow can tell that its
  // resume reply's status is older than one Codex sent since.
  std::uint64_t statusNotes = 0;
  ThreadStatus lastEmittedStatus;
  std::string activeTurn;
  std::optional<Turn> lastTurn;
  std::optional<TokenUsage> usage;
  bool followed = false;
  bool following = false;
  int resumeTries = 0;
  base::Time quietSince;
  bool released = false;
  bool announced = false;
  bool baseline = false;
  base::Time watchSince;
  seenSet turns, turnsEnd, items, itemsEnd;
  std::map<std::string, ServerRequest> pending;
  std::vector<std::string> pendingOrder;
  std::set<std::string> unconfirmed;
  seenSet resolved;

  void apply(const json::Value& wire);
  bool newSinceWatching(const Turn& turn) const;
  bool turnStarted(const std::string& id) { return turns.add(id); }
  bool itemStarted(const std::string& id) { return items.add(id); }
  // True when the completion had been recorded before.
  bool turnCompleted(const std::string& id);
  bool itemCompleted(const std::string& id);
  void addPending(const ServerRequest& r);
  std::optional<ServerRequest> removePending(const std::string& key);
  void noteQuiet(base::Time now);
  Thread snapshot() const;
};

// Events from any producer to the one delivery task.
struct eventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  bool woken = false;

  void push(Event ev);
  void drain(const base::Context& ctx, const std::function<void(const Event&)>& deliver);
};

// A turn as Codex sends it, converted; "" id when it has none.
Turn wireTurn(const json::Value& v);
ThreadStatus wireStatus(const json::Value& v);
std::optional<TokenUsage> wireUsage(const json::Value& v);

// The Codex version in the user agent of an "initialize" answer; "" when
// it names none.
std::string versionOfUserAgent(const std::string& agent);

// Go-decoder style readers of one member: a wrong type fails.
base::Result<std::string> strMember(const json::Value& obj, std::string_view key);
const json::Value* member(const json::Value& obj, std::string_view key);
std::string strOf(const json::Value* v);

// What the tests reach inside a client.
struct Client::Internal {
  static std::mutex& mu(Client& c) { return c.mu; }
  static std::map<std::string, std::unique_ptr<threadState>>& threads(Client& c) { return c.threads; }
  // One frame through the reader's decoding and the dispatcher, as if it
  // came on a connection (none: nothing is followed).
  static void dispatch(Client& c, std::string_view frame) {
    auto m = decodeMessage(frame);
    if (m) c.handle(base::Context::Background(), nullptr, *m);
  }
  // Hands the queued events to the Observer on this thread.
  static std::size_t deliverQueued(Client& c) {
    std::vector<Event> batch;
    {
      std::lock_guard lock(c.queue->mu);
      batch.swap(c.queue->events);
    }
    for (const Event& ev : batch) c.deliver(ev);
    return batch.size();
  }
};

}  // namespace pellora::appserver
