// appserver: one JSON-RPC session with Codex's shared app-server, over a
// WebSocket on the unix socket "app-server-control/app-server-control.sock"
// of the Codex home. The client follows every thread the server has loaded,
// catches up on what it missed while away, and turns the server's
// notifications and requests into Events for one Observer, delivered one at
// a time in the order they were made. Client is thread-safe: its lock (`mu`)
// guards every thread state and is held at every emission; the Observer runs
// on the delivery task with no lock held, so it may call back into the
// client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "json/fwd.h"

namespace pellora::base {
class TaskGroup;
}

namespace pellora::appserver {

// The Codex release the client (and its embedded schema) was checked against.
inline constexpr std::string_view kCodexVersion = "0.155.1";

// A JSON value as received, shared and never changed once made.
using Raw = std::shared_ptr<const json::Value>;

// The Codex home: $CODEX_HOME made absolute when set, else ~/.codex.
base::Result<std::string> CodexHome();
// The control socket of a Codex home.
std::string SocketPathOf(const std::string& codex_home);
// Whether a unix-socket connection to `path` opens within 1 s.
bool Listening(const std::string& path);

// The package's errors; test for them with the Is functions, which look
// through wrapping.
base::Error ErrNotConnected();   // "not connected to the Codex app-server"
base::Error ErrNoActiveTurn();   // "no active turn to interrupt"
base::Error ErrRequestGone();    // "that request is no longer waiting"
bool IsNotConnected(const base::Error& err);
bool IsErrNoActiveTurn(const base::Error& err);
bool IsRequestGone(const base::Error& err);
// Whether the error is, or wraps, Codex's refusal because no turn runs.
bool IsNoActiveTurn(const base::Error& err);

// Codex's error answer to a request: the error's text is its message alone.
struct RPCError {
  std::int64_t Code = 0;
  std::string Message;
};
// The RPCError an error is or wraps.
std::optional<RPCError> AsRPCError(const base::Error& err);

// A thread's status as Codex sends it.
struct ThreadStatus {
  std::string Type;                      // "idle", "active", "notLoaded", ...
  std::vector<std::string> ActiveFlags;  // "waitingOnApproval", "waitingOnUserInput"

  bool Active() const { return Type == "active"; }
  bool WaitingOnApproval() const;
  bool WaitingOnUserInput() const;
  // Same type and the same flags in any order.
  bool Equal(const ThreadStatus& other) const;
  // "active" or "active (waitingOnApproval, waitingOnUserInput)".
  std::string String() const;
};

struct Turn {
  std::string ID;
  std::string Status;  // "inProgress", "completed", "interrupted", "failed"
  Raw Error;           // none when absent or null
  base::Time StartedAt;
  base::Time CompletedAt;
  base::Duration Duration{0};
};

struct Item {
  std::string ID;
  std::string Type;
  std::string Text;  // for "agentMessage" items only
  Raw Raw_;          // the whole item object as received

  // The "clientId" of a "userMessage" item; "" otherwise.
  std::string ClientID() const;
};
// The Item of a raw item object; one that does not decode has no id.
Item parseItem(const Raw& raw);

struct TokenBreakdown {
  std::int64_t TotalTokens = 0;
  std::int64_t InputTokens = 0;
  std::int64_t CachedInputTokens = 0;
  std::int64_t CacheWriteInputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t ReasoningOutputTokens = 0;
  bool operator==(const TokenBreakdown&) const = default;
};

struct TokenUsage {
  TokenBreakdown Total;
  TokenBreakdown Last;
  std::optional<std::int64_t> ModelContextWindow;
  bool operator==(const TokenUsage&) const = default;
};

// A request Codex waits on, with its key: the request key (thread id, "#",
// the canonical JSON-RPC id), "#", the item id, "#", the approval id.
struct ServerRequest {
  std::string Key;
  Raw ID;
  std::string Method;
  std::string ThreadID;
  std::string TurnID;
  std::string ItemID;
  Raw Params;
  base::Time At;
};

// A snapshot of one thread, owned by whoever received it.
struct Thread {
  std::string ID;
  std::string SessionID;
  std::string ParentThreadID;
  std::string ForkedFromID;
  std::string Name;
  std::string Preview;
  std::string Cwd;
  std::string Model;
  std::string ModelProvider;
  std::string CLIVersion;
  std::string Path;
  Raw Source;
  std::string AgentNickname;
  std::string AgentRole;
  bool Ephemeral = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  ThreadStatus Status;
  std::string ActiveTurnID;
  std::optional<Turn> LastTurn;
  std::optional<TokenUsage> TokenUsage_;
  std::vector<ServerRequest> PendingRequests;
  bool Followed = false;
};

using Kind = std::string;
inline const Kind kConnected = "connected";
inline const Kind kDisconnected = "disconnected";
inline const Kind kThreadAppeared = "thread_appeared";
inline const Kind kThreadName = "thread_name";
inline const Kind kThreadStatus = "thread_status";
inline const Kind kThreadClosed = "thread_closed";
inline const Kind kTurnStarted = "turn_started";
inline const Kind kTurnCompleted = "turn_completed";
inline const Kind kItemStarted = "item_started";
inline const Kind kItemCompleted = "item_completed";
inline const Kind kAgentMessageDelta = "agent_message_delta";
inline const Kind kTokenUsage = "token_usage";
inline const Kind kServerRequest = "server_request";
inline const Kind kServerRequestResolved = "server_request_resolved";

struct Event {
  Kind Kind_;
  std::string ThreadID;
  std::string TurnID;
  std::string ItemID;
  std::shared_ptr<const Thread> Thread_;
  ThreadStatus Status;
  std::shared_ptr<const Turn> Turn_;
  std::shared_ptr<const Item> Item_;
  std::string Delta;
  std::shared_ptr<const TokenUsage> Usage;
  std::shared_ptr<const ServerRequest> Request;
  std::string Version;
  std::optional<base::Error> Err;
  bool Replayed = false;
  base::Time At;
};

using Observer = std::function<void(const Event&)>;

// The short form of an id in log lines: whole up to 13 characters, else
// its last 12.
std::string shortID(std::string_view id);

// The request key of a thread id and a JSON-RPC id: the id decoded and
// written again in its canonical form (7, 7.0 and 7e0 give 7).
std::string requestKey(std::string_view thread_id, const json::Value& id);

// One piece of user input: a picture when ImagePath is set, else text.
struct Input {
  std::string Text;
  std::string ImagePath;
};

struct Skill {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Scope;
  bool Enabled = false;
  std::string PluginID;
};

// The embedded digest of Codex 0.155.1's protocol: method and record names
// with their members (none: known, members not checked).
struct Schema {
  using Table = std::map<std::string, std::optional<std::vector<std::string>>>;
  std::string CodexVersion;
  Table ClientRequests;
  Table Notifications;
  Table ServerRequests;
  Table Types;

  // Every name of `used` the schema does not have, as "client request x",
  // "notification x", "server request x" or "type x", sorted.
  struct Used {
    std::vector<std::string> ClientRequests, Notifications, ServerRequests, Types;
  };
  std::vector<std::string> Missing(const Used& used) const;
};
// The built-in "schema.json", parsed anew on each call.
Schema EmbeddedSchema();
// The built-in document's bytes.
std::string_view EmbeddedSchemaText();

struct ClientOptions {
  std::string SocketPath;
  Observer Observer_;
  base::LogFunc Logf = base::LogFunc(base::LogFunc::Sink());
  std::string ClientName;     // "pellora"
  std::string ClientVersion;  // "dev"
  base::Duration MinBackoff{0};      // 250 ms
  base::Duration MaxBackoff{0};      // 5 s
  base::Duration RescanInterval{0};  // 15 s
  base::Duration CallTimeout{0};     // 30 s
  base::Duration IdleRelease{0};     // 2 min when zero; negative: never
  // Checks the socket's directory and the peer's user before connecting
  // (on by default; tests of a stub in a shared folder may turn it off).
  bool CheckOwner = true;
};

class conn;
struct threadState;
struct eventQueue;
struct rpcMessage;

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& Options() const { return opts; }

  // Runs until ctx ends; returns ctx's error after the delivery task ended.
  base::Status Run(const base::Context& ctx);
  bool Connected();
  std::string Version();
  std::vector<Thread> Threads();
  std::optional<Thread> ThreadOf(const std::string& thread_id);
  base::Status Release(const base::Context& ctx, const std::string& thread_id);

  // Turn operations.
  base::Result<std::string> StartTurn(const base::Context& ctx, const std::string& thread_id,
                                      const std::string& client_message_id, const std::vector<Input>& input);
  base::Result<std::string> SteerTurn(const base::Context& ctx, const std::string& thread_id,
                                      const std::string& expected_turn_id, const std::string& client_message_id,
                                      const std::vector<Input>& input);
  base::Status InterruptTurn(const base::Context& ctx, const std::string& thread_id, const std::string& turn_id);

  // Answers a pending server request; the answer is any JSON value.
  base::Status Respond(const base::Context& ctx, const std::string& thread_id, const std::string& key,
                       const json::Value& result);
  std::optional<ServerRequest> Pending(const std::string& thread_id, const std::string& key);

  // Thread commands.
  base::Status CompactThread(const base::Context& ctx, const std::string& thread_id);
  base::Result<std::string> StartReview(const base::Context& ctx, const std::string& thread_id,
                                        const std::string& instructions);
  base::Status SetThreadName(const base::Context& ctx, const std::string& thread_id, const std::string& name);
  base::Result<std::vector<Skill>> Skills(const base::Context& ctx, const std::string& cwd);
  base::Result<std::string> StartSkillTurn(const base::Context& ctx, const std::string& thread_id,
                                           const std::string& args, const Skill& skill);

  // The package's parts (session, following, dispatch, requests) reach the
  // state through these; they are not for callers outside the package.
  struct Internal;

 private:
  friend struct Internal;
  using connRef = std::shared_ptr<conn>;

  // client.cpp: the session and its life.
  std::pair<bool, base::Error> session(const base::Context& ctx);
  void disconnected(std::uint64_t gen, const std::optional<base::Error>& err);
  void releaseIdle(const base::Context& ctx, const connRef& c, std::uint64_t gen);
  base::Status release(const base::Context& ctx, const connRef& c, std::uint64_t gen, const std::string& id);
  void emit(Event ev);
  template <class... Args>
  void logf(std::string_view format, const Args&... args) {
    opts.Logf(format, args...);
  }
  // Whether `key` is seen for the first time in the client's life.
  bool once(const std::string& key);
  void logOnce(const std::string& key, const std::string& line);
  std::string versionText();  // the version, or "of unknown version"
  connRef currentConn();
  void spawn(std::function<void()> fn);
  void deliver(const Event& ev);

  // follow.cpp: thread following and history.
  void rescan(const base::Context& ctx, const connRef& c, std::uint64_t gen, bool baseline);
  void follow(const base::Context& ctx, const connRef& c, std::uint64_t gen, const std::string& id);
  struct history;
  history recentHistory(const base::Context& ctx, const connRef& c, const std::string& id);
  void settleUnconfirmed(std::uint64_t gen, const std::string& id);
  void resolveMissed(threadState& st, const std::string& key);
  void closeThread(const std::string& id, bool replayed);

  // handlers.cpp: notification dispatch.
  base::Status readLoop(const base::Context& ctx, const connRef& c);
  void handle(const base::Context& ctx, const connRef& c, const rpcMessage& msg);
  threadState& thread(const std::string& id);
  void announce(threadState& st);
  void followSoon(const base::Context& ctx, const connRef& c, threadState& st, base::Duration delay);
  base::Status onThreadStarted(const base::Context& ctx, const connRef& c, const json::Value& params);
  base::Status onStatusChanged(const base::Context& ctx, const connRef& c, const json::Value& params);
  base::Status onThreadClosed(const json::Value& params);
  base::Status onNameUpdated(const json::Value& params);
  base::Status onTurn(const std::string& method, const json::Value& params);
  base::Status onItem(const std::string& method, const Raw& doc, const json::Value& params);
  base::Status onDelta(const json::Value& params);
  base::Status onTokenUsage(const json::Value& params);

  // respond.cpp: server requests.
  void serverRequest(const rpcMessage& msg);
  base::Status onResolved(const json::Value& params);

  // schema.cpp: the member check; never with `mu` held.
  void checkFields(std::string_view type_name, const std::string& where, const json::Value& params);

  // commands.cpp
  base::Status callCommand(const base::Context& ctx, const std::string& method, const json::Value& params,
                           json::Value* result);
  // A command whose reply carries the turn it started; that turn's id.
  base::Result<std::string> turnCall(const base::Context& ctx, const std::string& method, const json::Value& params);

  ClientOptions opts;
  const Schema& schema;  // the embedded one, parsed once for every client
  std::unique_ptr<eventQueue> queue;
  std::unique_ptr<base::TaskGroup> tasks;  // follows, ticks, settle waits

  std::mutex mu;  // guards every field below
  std::map<std::string, std::unique_ptr<threadState>> threads;
  connRef current;
  std::uint64_t gen = 0;
  std::string version;
  bool connected = false;
  bool synced = false;
  std::set<std::string> logged;
};

// The supervisor keeps one app-server listening on the control socket:
// it watches one that listens, or starts `codex app-server` and starts
// another with a growing delay whenever it ends.
struct SupervisorOptions {
  std::string Codex;
  std::string CodexHome;
  std::string LogPath;
  base::LogFunc Logf = base::LogFunc(base::LogFunc::Sink());
  bool Detach = false;
  base::Duration MinBackoff{0};     // 1 s
  base::Duration MaxBackoff{0};     // 60 s
  base::Duration ProbeInterval{0};  // 5 s
  base::Duration StartTimeout{0};   // 30 s
  std::vector<std::string> Command;
};

struct SupervisorStatus {
  bool Listening = false;
  bool Started = false;
  int PID = 0;
  int Starts = 0;
  std::string LastExit;
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions options);
  void Run(const base::Context& ctx);
  SupervisorStatus Status();
  const std::string& SocketPath() const { return socket; }
  const SupervisorOptions& Options() const { return opts; }

  // The command line and environment a start uses.
  std::vector<std::string> command();
  std::vector<std::string> environment();

 private:
  base::Status runOnce(const base::Context& ctx);
  bool supportsManagedDaemon();
  void rotate();
  template <class F>
  void change(F f) {
    std::lock_guard lock(mu);
    f(status);
  }

  SupervisorOptions opts;
  std::string socket;
  std::mutex mu;
  SupervisorStatus status;
};

struct Options {
  std::string Codex;
  std::string CodexHome;
  bool Supervise = false;
  bool Detach = false;
  std::string LogPath;
  base::LogFunc Logf = base::LogFunc(base::LogFunc::Sink());
  Observer Observer_;
  std::string ClientVersion;
  base::Duration IdleRelease{0};
};

struct Service {
  std::unique_ptr<appserver::Supervisor> Supervisor_;
  std::unique_ptr<appserver::Client> Client_;

  // Runs the supervisor and the client until ctx ends.
  void Run(const base::Context& ctx);
};

base::Result<std::unique_ptr<Service>> New(Options options);

}  // namespace pellora::appserver
