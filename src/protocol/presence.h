// Presence, attention, desk, call and scorecard records: whether an app's
// user attends, the daemon's call for the user's attention and its outcome,
// what the desk looks like (here or on a satellite), the voice calls that the
// phone carries, and the apps' scorecard events. Plain values: a record is
// safe to copy between threads; one object is not for concurrent writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/envelope.h"

namespace pellora::protocol {

// App to daemon, "presence": whether the app's user is attending.
struct Presence {
  std::string type{kTypePresence};
  bool attending = false;
  std::string device;
  std::string reason;
  // The session whose view the app shows: "" when it shows none, nullopt
  // when the app does not say.
  std::optional<std::string> viewing;
};

// One thing that needs the user.
struct AttentionItem {
  std::string session_id;
  std::string session;  // its display name
  std::string what;
  std::string headline;
};

// Daemon to app, "attention": call the user's attention.
struct Attention {
  std::string type{kTypeAttention};
  std::string attention_id;
  std::string line;
  std::vector<AttentionItem> items;  // written as [] when empty
  double silence_seconds = 0;        // the silence the app waits for before calling
};

// App to daemon, "attention_result".
struct AttentionResult {
  std::string type{kTypeAttentionResult};
  std::string attention_id;
  std::string outcome;  // the daemon acts on "call" and "declined"
  std::string reason;
};

// One terminal and its input idleness.
struct DeskTTY {
  std::string tty;
  double input_seconds = 0;
};

// One remote login into the machine.
struct DeskRemote {
  int pid = 0;
  std::string kind;  // "ssh" or "mosh-client"
  std::string tty;
  bool terminal = false;
  std::string remote_ip;
  int remote_port = 0;
  int local_port = 0;
};

// A client attached to a zellij session.
struct ZellijClient {
  int id = 0;
  std::string pane;  // the pane it is focused on
};

// A zellij client process.
struct ZellijProc {
  int pid = 0;
  std::string tty;
  bool terminal = false;
  std::string via;  // the remote login it came through
  std::string peer_ip;
  int peer_port = 0;
  int mosh_port = 0;
  std::string note;  // how it was matched
};

// One zellij session with its clients.
struct DeskZellij {
  std::string session;
  std::vector<ZellijClient> clients;
  std::vector<ZellijProc> procs;
  std::string error;  // why it could not be asked
};

// What the desk looks like.
struct Desk {
  bool gui = false;
  std::string front;  // the frontmost application's bundle identifier
  std::string front_name;
  bool locked = false;
  double idle_seconds = 0;  // since the last keyboard or mouse input
  std::vector<std::string> addrs;
  std::vector<DeskTTY> terminal_ttys;
  std::vector<DeskRemote> remotes;
  std::vector<DeskZellij> zellij;
  std::int64_t took_ms = 0;
  std::vector<std::string> errors;  // one sentence each
};

// Facts about an agent process on a satellite.
struct ProcFacts {
  int parent_pid = 0;
  bool nested = false;  // it runs inside another agent session
};

// App to daemon, "live_call": a voice call on the phone opened or ended.
struct LiveCall {
  std::string type{kTypeLiveCall};
  std::string conversation_id;
  std::string provider;
  std::string state;  // "open" or "ended"
  std::string reason;
};

// Daemon to app, "live_relay": something for the call to say.
struct LiveRelay {
  std::string type{kTypeLiveRelay};
  std::string conversation_id;
  std::string relay_id;
  std::string session_id;
  std::string session;  // its display name
  std::string mode;     // such as "brief", "answer" or "heads_up"
  std::string kind;     // the briefing's kind, or "walkthrough"
  std::string text;
  int ttl = 0;  // seconds after which it is stale
};

// App to daemon, "live_relayed": the call conveyed a relay.
struct LiveRelayed {
  std::string type{kTypeLiveRelayed};
  std::string conversation_id;
  std::string relay_id;
};

// App to daemon, "scorecard_event": an event for the scorecard's log.
struct ScorecardEvent {
  std::string type{kTypeScorecardEvent};
  std::string kind;
  std::string via;
  std::string detail;
  std::int64_t ms = 0;  // a duration it measured
  base::Time at;
};

void to_json(json::Value& j, const Presence& v);
void from_json(json::Reader& r, Presence& v);
void to_json(json::Value& j, const AttentionItem& v);
void from_json(json::Reader& r, AttentionItem& v);
void to_json(json::Value& j, const Attention& v);
void from_json(json::Reader& r, Attention& v);
void to_json(json::Value& j, const AttentionResult& v);
void from_json(json::Reader& r, AttentionResult& v);
void to_json(json::Value& j, const DeskTTY& v);
void from_json(json::Reader& r, DeskTTY& v);
void to_json(json::Value& j, const DeskRemote& v);
void from_json(json::Reader& r, DeskRemote& v);
void to_json(json::Value& j, const ZellijClient& v);
void from_json(json::Reader& r, ZellijClient& v);
void to_json(json::Value& j, const ZellijProc& v);
void from_json(json::Reader& r, ZellijProc& v);
void to_json(json::Value& j, const DeskZellij& v);
void from_json(json::Reader& r, DeskZellij& v);
void to_json(json::Value& j, const Desk& v);
void from_json(json::Reader& r, Desk& v);
void to_json(json::Value& j, const ProcFacts& v);
void from_json(json::Reader& r, ProcFacts& v);
void to_json(json::Value& j, const LiveCall& v);
void from_json(json::Reader& r, LiveCall& v);
void to_json(json::Value& j, const LiveRelay& v);
void from_json(json::Reader& r, LiveRelay& v);
void to_json(json::Value& j, const LiveRelayed& v);
void from_json(json::Reader& r, LiveRelayed& v);
void to_json(json::Value& j, const ScorecardEvent& v);
void from_json(json::Reader& r, ScorecardEvent& v);

}  // namespace pellora::protocol
