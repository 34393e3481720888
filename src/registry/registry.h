// The session registry: the daemon's one table of the agent sessions it
// knows, kept in memory and saved to state.json. Thread-safe: one
// reader-writer lock guards the table, every read hands out copies, and
// every change goes through Update under the write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "json/fwd.h"
#include "protocol/session.h"

namespace pellora::registry {

// One agent session (a Claude Code session, a Codex thread or an
// Antigravity conversation) and what the daemon has learnt about it. Saved
// under the keys given beside each member; Subagents is never saved.
struct Session {
  std::string SessionID;                  // session_id
  std::string Cwd;                        // cwd
  std::string Project;                    // project
  std::string TranscriptPath;             // transcript_path
  std::string GitBranch;                  // git_branch, omitted when empty
  protocol::Identity Identity;            // identity
  protocol::Activity Activity;            // activity
  std::optional<protocol::Answer> LastAnswer;  // last_answer, omitted when absent
  bool Nested = false;                    // nested, omitted when false
  std::int64_t Ordinal = 0;               // ordinal, omitted when 0
  std::string CustomName;                 // custom_name, omitted when empty
  std::string ContinuedIn;                // continued_in, omitted when empty
  base::Time ResumedAt;                   // resumed_at, omitted when zero
  std::string Harness;                    // harness (a harness kind), omitted when empty: Claude Code
  std::string AppServer;                  // app_server, omitted when empty
  std::int64_t ClaudePID = 0;             // claude_pid: the agent's process, whatever the product
  base::Time StoppedAt;                   // stopped_at, omitted when zero
  std::string Host;                       // host, omitted when empty (this machine)
  protocol::Waiting Waiting;              // waiting, omitted when all its members are empty
  std::string MuxSession;                 // mux_session, omitted when empty
  std::string MuxPane;                    // mux_pane, omitted when empty
  std::vector<protocol::Subagent> Subagents;  // in memory only
  base::Time FirstSeen;                   // first_seen
  base::Time LastSeen;                    // last_seen
};

void to_json(json::Value& j, const Session& v);
void from_json(json::Reader& r, Session& v);

// Records older than this are pruned, with the exceptions Prune names.
inline constexpr base::Duration kPruneAge = base::hours(72);

class Registry {
 public:
  // A registry loaded from `path`: empty when the file does not exist; any
  // other read failure or malformed content is returned as it is.
  static base::Result<std::unique_ptr<Registry>> New(const std::string& path);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Applies `change` to the stored record of `id` under the write lock,
  // creating the record first (FirstSeen = LastSeen = now) when it is
  // unknown, and returns a copy of the result. Marks the table changed
  // even when `change` changes nothing. Times of an existing record are
  // left alone: callers set LastSeen when the change is activity. `change`
  // must not call the registry.
  Session Update(const std::string& id, const std::function<void(Session&)>& change);

  // A copy of the record of `id`, or nullopt when it is unknown.
  std::optional<Session> Get(const std::string& id) const;
  // Copies of every record, newest LastSeen first.
  std::vector<Session> All() const;
  // Copies of the records last seen strictly after now minus `window`,
  // newest first.
  std::vector<Session> Live(base::Duration window) const;
  // Copies of the records with a non-zero ClaudePID for which `alive`
  // answers true, newest first. `alive` runs with no lock held and may call
  // the registry.
  std::vector<Session> LiveBy(const std::function<bool(const Session&)>& alive) const;
  // LiveBy asking `alive` about each record's ClaudePID.
  std::vector<Session> LiveByProcess(const std::function<bool(std::int64_t pid)>& alive) const;

  // Writes state.json when the table changed since the last successful
  // save; a failed save leaves it marked changed, so the next one retries.
  // The old file stays whole on failure: the new content replaces it by
  // rename only.
  base::Status Save();

  // Removes the records that are kPruneAge old or older, except the newest
  // record of each (project, voice) pair and those `keep` (when given)
  // holds; returns how many went. `keep` runs with no lock held. A record
  // refreshed while keep runs survives.
  int Prune(base::Time now, const std::function<bool(const Session&)>& keep = nullptr);

 private:
  explicit Registry(std::string path) : path(std::move(path)) {}

  // Copies of the records Prune may remove; takes the write lock itself.
  std::vector<Session> pruneCandidatesLocked(base::Time now);
  base::Status write(const std::string& data) const;

  // Held for the whole of Save, taken before mu: two saves at once would
  // otherwise race their renames and could leave the older snapshot on disk.
  std::mutex saving;
  mutable std::shared_mutex mu;  // guards the fields below
  std::map<std::string, Session> sessions;  // keyed by SessionID
  const std::string path;  // set once, read without the lock
  bool dirty = false;
};

}  // namespace pellora::registry
