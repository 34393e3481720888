// lsapi::Service: the daemon's one view of the agy language servers on
// this machine. It scans for agy processes (every ScanInterval and on
// Wake), learns each one's CSRF token (looking every HarvestPoll), follows
// the state stream of every conversation a process with a token hosts, and
// reports what happens to one observer. Tokens and follow positions are
// kept in the token store `antigravity-api.json`.
//
// Thread-safety: every method may be called from any thread, also from
// inside the observer. Locks: the service lock (the process table) before
// a process entry's lock; a follower's lock is taken alone; the observer
// is called with none of them held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "antigravity/lsapi/client.h"
#include "antigravity/lsapi/stream.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/time.h"

namespace pellora::base {
class Context;
}

namespace pellora::lsapi {

// One agy language-server process.
struct Process {
  std::int64_t PID = 0;
  std::uint64_t StartTime = 0;  // as /proc reports it; names one process instance with the PID
  std::string AppDataDir;
  std::string LogPath;
  int Port = 0;         // on the loopback interface; 0 when none was found
  std::string EnvAddr;  // an address given in the process's environment; wins over Port
  std::string Version;
  std::vector<std::string> Conversations;

  // "PID:StartTime"
  std::string Key() const;
  // EnvAddr, else "127.0.0.1:" and the port, else "".
  std::string Addr() const;
};

struct ProcessInfo {
  lsapi::Process Process;
  bool Ready = false;  // its token is known
};

// One step waiting on the user.
struct WaitingStep {
  std::string ConversationID;
  std::string TrajectoryID;
  std::int64_t StepIndex = 0;
  std::shared_ptr<const lsapi::Step> Step;  // never none
  base::Time Since;                         // when the wait was first seen
};

using Kind = std::string;
inline constexpr const char* kProcessAppeared = "process_appeared";
inline constexpr const char* kProcessReady = "process_ready";
inline constexpr const char* kProcessGone = "process_gone";
inline constexpr const char* kConversation = "conversation";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kStepStarted = "step_started";
inline constexpr const char* kStepFinished = "step_finished";
inline constexpr const char* kWaiting = "waiting";
inline constexpr const char* kWaitingResolved = "waiting_resolved";

inline constexpr const char* kRunning = "CASCADE_RUN_STATUS_RUNNING";
inline constexpr const char* kIdle = "CASCADE_RUN_STATUS_IDLE";
inline constexpr const char* kCanceling = "CASCADE_RUN_STATUS_CANCELING";

struct Event {
  lsapi::Kind Kind;
  lsapi::Process Process;
  std::string ConversationID;
  bool Ready = false;
  std::string Status;
  std::string TerminationReason;
  std::shared_ptr<const lsapi::Step> Step;  // may be none
  std::int64_t StepIndex = 0;
  std::string Summary;
  std::optional<base::Error> Err;
  bool Replayed = false;  // state found on attaching, not a change seen live
  base::Time At;
};

using Observer = std::function<void(const Event&)>;

// What the commands of an agy process tell: its token and the
// conversations they ran for.
struct Harvest {
  std::string Token;
  std::vector<std::string> Conversations;
};

// Where agy processes, their language servers and their tokens are found.
// This is the one place that knows it (see docs/architecture.md); tests
// give the service a double of their own.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // Called from the service's Run task alone.
  // False where there is no process table (no /proc).
  virtual bool Available() = 0;
  // The agy processes running now that belong to this user, each with at
  // least PID, StartTime and Port or EnvAddr, in one pass over the table.
  virtual std::vector<lsapi::Process> Scan() = 0;
  // The token the process's commands carry, with the conversations they
  // name; nullopt while the process has run none.
  virtual std::optional<lsapi::Harvest> Harvest(const lsapi::Process& p) = 0;
};

// The process table under `proc` (normally "/proc"); `root` is the
// Antigravity root, whose app-data directory the processes get.
std::shared_ptr<ProcessSource> procSource(std::string proc, std::string root);

struct Options {
  std::string Root;
  std::string StatePath;  // the store is StatePath/antigravity-api.json; empty: memory only
  std::string SubscriberID;
  lsapi::Observer Observer;
  base::LogFunc Logf{base::LogFunc::Sink()};
  std::shared_ptr<const net::Client> HTTP;
  base::Duration ScanInterval{0};
  base::Duration HarvestPoll{0};
  std::function<base::Time()> Now;
  std::shared_ptr<ProcessSource> Source;  // none: the process table under /proc
};

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> New(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs until the context ends.
  void Run(const base::Context& ctx);
  // The next scan happens at once.
  void Wake();

  std::map<std::string, ProcessInfo> Processes();
  std::optional<lsapi::Client> Client(const std::string& key);
  std::optional<lsapi::Client> ClientFor(const std::string& conversation);
  std::optional<RawJSON> CascadeConfigFor(const std::string& conversation);
  RawJSON AgentSpec(const std::string& conversation);
  std::vector<WaitingStep> Waiting(const std::string& conversation);
  bool Following(const std::string& conversation);

  struct state;

 private:
  explicit Service(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace pellora::lsapi
