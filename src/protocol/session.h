// Session views: how the apps, the command line and the registry's state file
// see an agent session (its identity, activity, last answer, waiting state,
// subagents and mute), the frames that announce sessions and satellite hosts,
// the pictogram frame and the local API's status answer. Plain values: a
// record is safe to copy between threads; one object is not for concurrent
// writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/actions.h"
#include "protocol/envelope.h"
#include "protocol/permission.h"
#include "protocol/question.h"

namespace pellora::protocol {

// How a session (or the persona) is shown and heard.
struct Identity {
  std::string name;
  std::string voice;
  std::string colour;    // "#%02x%02x%02x" of its red, green and blue
  std::string shape;     // the noun its pictogram depicts
  std::string shape_id;  // id of the pictogram image, as in Shape
};

// Daemon to app, "shape": a pictogram image.
struct Shape {
  std::string type{kTypeShape};
  std::string shape_id;
  std::string noun;
  std::vector<std::uint8_t> image;  // PNG
};

// What the agent is doing.
struct Activity {
  std::string tool;
  std::string tool_detail;
  std::vector<std::string> files_changed;  // in the current turn
  std::string last_test;
  base::Time last_event_at;
  base::Time turn_ended_at;               // zero until a turn has ended
  std::optional<bool> last_test_failed;   // nullopt when unknown
  bool blocked = false;
  std::int64_t turn_duration_ms = 0;
  std::int64_t context_tokens = 0;
  std::int64_t context_window = 0;
};

// The last answer of a session and its briefing.
struct Answer {
  std::string session_id;
  std::string project;
  std::string cwd;
  std::string turn_id;
  base::Time ts;
  std::string spoken;
  bool needs_input = false;
  std::string evidence;
};

// What a session waits on the user for.
struct Waiting {
  std::string kind;  // "permission", "question" or "peer_message"
  std::string tool;
  base::Time since;
  std::string agent_id;  // the asking subagent, empty for the main agent
  std::optional<PermissionPrompt> prompt;
  std::optional<QuestionPrompt> question;
  std::optional<PeerMessagePrompt> peer_message;
};

// A subagent running in a session.
struct Subagent {
  std::string id;
  std::string description;
  base::Time started;
  std::string activity;
};

// A session's mute.
struct Mute {
  base::Time until;         // zero for a mute without end
  bool everything = false;  // also questions and prompts, not only briefings
  base::Time since;
};

// One satellite host.
struct HostStatus {
  std::string name;
  bool connected = false;
  base::Time since;
};

// Daemon to app, "hosts": the hosts changed.
struct Hosts {
  std::string type{kTypeHosts};
  std::optional<std::vector<HostStatus>> hosts;
};

// One session as the apps and `pellora status` see it.
struct SessionView {
  std::string session_id;
  std::string project;
  std::string cwd;
  Identity identity;
  Activity activity;
  std::optional<Answer> last_answer;
  bool can_reply = false;
  std::string harness;  // empty is shown as "claude"
  bool reply_stalled = false;
  bool reply_by_queue = false;
  std::string reply_limit;
  bool reply_text_only = false;
  std::optional<Waiting> waiting;
  bool waiting_on_permission = false;
  base::Time first_seen;
  base::Time last_seen;
  std::vector<Subagent> subagents;
  std::string state;  // "idle", "working" or "blocked"
  std::string host;   // empty for sessions on this machine
  bool unreachable = false;
  std::optional<Mute> muted;
};

// Daemon to app, "session": a session appeared or changed.
struct Session {
  std::string type{kTypeSession};
  SessionView session;
};

// Daemon to app, "session_gone": a session is no longer live.
struct SessionGone {
  std::string type{kTypeSessionGone};
  std::string session_id;
};

// Whether speech can be heard.
struct SpeechStatus {
  std::string state;  // "ok", "fallback", "failing" or "silent"
  std::string detail;
  base::Time since;
};

// The answer of GET /status on the local API.
struct StatusResponse {
  std::optional<std::vector<SessionView>> sessions;
  std::string engine;
  std::string speaking;
  int queue_size = 0;
  int backlog_count = 0;
  base::Time started_at;
  std::optional<SpeechStatus> speech;
};

// One entry of the list that the app listener's Siri route returns.
struct SiriSession {
  std::string session_id;
  std::string name;
  std::string project;
};

void to_json(json::Value& j, const Identity& v);
void from_json(json::Reader& r, Identity& v);
void to_json(json::Value& j, const Shape& v);
void from_json(json::Reader& r, Shape& v);
void to_json(json::Value& j, const Activity& v);
void from_json(json::Reader& r, Activity& v);
void to_json(json::Value& j, const Answer& v);
void from_json(json::Reader& r, Answer& v);
void to_json(json::Value& j, const Waiting& v);
void from_json(json::Reader& r, Waiting& v);
void to_json(json::Value& j, const Subagent& v);
void from_json(json::Reader& r, Subagent& v);
void to_json(json::Value& j, const Mute& v);
void from_json(json::Reader& r, Mute& v);
void to_json(json::Value& j, const HostStatus& v);
void from_json(json::Reader& r, HostStatus& v);
void to_json(json::Value& j, const Hosts& v);
void from_json(json::Reader& r, Hosts& v);
void to_json(json::Value& j, const SessionView& v);
void from_json(json::Reader& r, SessionView& v);
void to_json(json::Value& j, const Session& v);
void from_json(json::Reader& r, Session& v);
void to_json(json::Value& j, const SessionGone& v);
void from_json(json::Reader& r, SessionGone& v);
void to_json(json::Value& j, const SpeechStatus& v);
void from_json(json::Reader& r, SpeechStatus& v);
void to_json(json::Value& j, const StatusResponse& v);
void from_json(json::Reader& r, StatusResponse& v);
void to_json(json::Value& j, const SiriSession& v);
void from_json(json::Reader& r, SiriSession& v);

}  // namespace pellora::protocol
