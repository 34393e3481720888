// The verbs stop, notification, session-end and session-start, and the
// dispatch of `pellora hook <verb>`.
#include <chrono>

#include "base/context.h"
#include "base/strings.h"
#include "hook/common.h"
#include "hook/hook.h"
#include "json/record.h"
#include "protocol/hook.h"
#include "style/style.h"

namespace pellora::hook {

namespace {

using std::chrono::milliseconds;

// A stop event may lack session_id if transcript_path is there; Stop gives up when both are empty.
// stop_hook_active is what keeps Stop from blocking twice in a row.
struct stopPayload {
  std::string session_id, transcript_path, cwd, hook_event_name;
  bool stop_hook_active = false;
  std::string turn_id, last_assistant_message;
};
void from_json(json::Reader& r, stopPayload& v) {
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("hook_event_name", v.hook_event_name);
  r.Read("stop_hook_active", v.stop_hook_active);
  r.Read("turn_id", v.turn_id);
  r.Read("last_assistant_message", v.last_assistant_message);
}

// notification_type may be empty, in which case Notification judges by the text of `message`.
struct notificationPayload {
  std::string session_id, transcript_path, cwd, hook_event_name, message, notification_type;
};
void from_json(json::Reader& r, notificationPayload& v) {
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("hook_event_name", v.hook_event_name);
  r.Read("message", v.message);
  r.Read("notification_type", v.notification_type);
}

struct sessionEndPayload {
  std::string session_id, transcript_path, cwd, hook_event_name, reason;
};
void from_json(json::Reader& r, sessionEndPayload& v) {
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("hook_event_name", v.hook_event_name);
  r.Read("reason", v.reason);
}

// `source` tells a new session from a continued one; empty is read as new.
struct sessionStartPayload {
  std::string session_id, transcript_path, cwd, hook_event_name, source;
};
void from_json(json::Reader& r, sessionStartPayload& v) {
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("hook_event_name", v.hook_event_name);
  r.Read("source", v.source);
}

// A member may share its struct's name only while the struct declares no constructor. Stop's brace
// initialisation needs it to stay an aggregate as well.
struct decision {
  std::string decision, reason;
};
void to_json(json::Value& j, const decision& v) {
  json::Writer w(j);
  w.OmitEmpty("decision", v.decision);
  w.OmitEmpty("reason", v.reason);
}


// The common start of stop, notification and session-end: the input read
// and decoded, the session not internal. False ends the verb.
template <class Payload>
bool begin(std::FILE* in, Payload& payload) {
  // The session id is not checked here, since the verbs differ in what they accept: Stop can do
  // with a transcript path, the other two cannot. `payload` is left untouched when this returns
  // false.
  std::string input;
  if (!readInput(in, kInputLimit, input)) return false;
  if (internalSession()) return false;
  auto decoded = json::Decode<Payload>(input);
  if (!decoded) return false;
  payload = std::move(*decoded);
  return true;
}

// The session-end and Antigravity limit: HookTimeout under 500 ms, else 500 ms.
constexpr base::Duration kShortLimit = milliseconds(500);

// Runs for internal sessions too, as the check for those sits in reportSessionStart. Without a cwd
// there is no folder to resolve a style for.
void injectStyle(const config::Resolved& cfg, std::FILE* out, const sessionStartPayload& p) {
  if (p.cwd.empty()) return;
  auto [text, enabled] = style::Resolve(cfg, p.cwd);
  if (!enabled) return;
  // The event name is fixed here rather than taken from the payload's hook_event_name.
  emitContext(out, "SessionStart", text, false);
}

// Tells the daemon which process and which multiplexer pane the session runs in. The result of the
// call is dropped: the session starts the same with or without a daemon.
void reportSessionStart(const config::Resolved& cfg, const sessionStartPayload& p) {
  if (internalSession() || p.session_id.empty()) return;
  base::Duration limit = limitOf(cfg, kShortLimit);
  // "startup" or an empty source gives true; another source, such as "resume", gives false.
  bool fresh = p.source.empty() || p.source == "startup";
  // An empty Harness stands for claude in the process search, while the request below sends it on
  // as it is, empty.
  agentProcess found = findProcess(Harness.empty() ? "claude" : Harness, p.cwd, p.session_id, fresh);
  protocol::SessionStartRequest req{.claude_pid = static_cast<int>(found.PID),
                                    .session_id = p.session_id,
                                    .transcript_path = p.transcript_path,
                                    .cwd = p.cwd,
                                    .source = p.source,
                                    .mux_session = found.MuxSession,
                                    .mux_pane = found.MuxPane,
                                    .harness = Harness,
                                    .app_server = found.AppServer};
  (void)client::Call(daemonClient(cfg, limit), base::Context::Background(), "POST", "/hook/session-start", req);
}

}  // namespace

// Reports the end of a turn and, if the daemon has a follow-up waiting, prints a block decision
// whose reason is that follow-up, which keeps the agent working on it.
void Stop(std::FILE* in, std::FILE* out) {
  stopPayload p;
  if (!begin(in, p)) return;
  if (p.session_id.empty() && p.transcript_path.empty()) return;
  auto cfg = config::Load();
  if (!cfg) return;
  protocol::StopRequest req{.claude_pid = static_cast<int>(agentPID(p.cwd, p.session_id)),
                            .session_id = p.session_id,
                            .transcript_path = p.transcript_path,
                            .cwd = p.cwd,
                            .stop_hook_active = p.stop_hook_active,
                            .harness = Harness,
                            .turn_id = p.turn_id,
                            .last_assistant_message = p.last_assistant_message};
  protocol::StopResponse answer;
  // Uses the full HookTimeout, unlike session-end and session-start, which are held to
  // kShortLimit.
  auto c = daemonClient(*cfg, cfg->HookTimeout);
  // A failed call prints nothing, so the agent stops as usual.
  if (!client::Call(c, base::Context::Background(), "POST", "/hook/stop", req, &answer)) return;
  // A second block while the agent already goes on because of one would loop.
  if (answer.followup.empty() || p.stop_hook_active) return;
  if (auto encoded = json::Encode(decision{"block", answer.followup})) emit(out, *encoded, false);
}

// Forwards permission prompts and drops other notifications. It has no output stream, so it cannot
// influence the agent.
void Notification(std::FILE* in) {
  notificationPayload p;
  if (!begin(in, p) || p.session_id.empty()) return;
  // The type decides when there is one; the message prefix counts only if the type is empty. With
  // type "idle_prompt", a message starting "Claude needs your permission" is still dropped.
  bool prompt = p.notification_type == "permission_prompt" ||
                (p.notification_type.empty() && base::HasPrefix(p.message, "Claude needs your permission"));
  if (!prompt) return;
  auto cfg = config::Load();
  if (!cfg) return;
  // `kind` is a constant, so the daemon sees the same value whether the prompt was known by its
  // type or by its message.
  protocol::NotificationRequest req{.claude_pid = static_cast<int>(agentPID(p.cwd, p.session_id)),
                                    .session_id = p.session_id,
                                    .transcript_path = p.transcript_path,
                                    .cwd = p.cwd,
                                    .kind = "permission_prompt",
                                    .message = p.message};
  (void)client::Call(daemonClient(*cfg, cfg->HookTimeout), base::Context::Background(), "POST",
                     "/hook/notification", req);
}

// Reports the end of a session under the short limit, so that a slow daemon does not hold up the
// agent's exit for the whole HookTimeout. The outcome of the call is ignored.
void SessionEnd(std::FILE* in) {
  sessionEndPayload p;
  if (!begin(in, p) || p.session_id.empty()) return;
  auto cfg = config::Load();
  if (!cfg) return;
  protocol::SessionEndRequest req{.claude_pid = static_cast<int>(agentPID(p.cwd, p.session_id)),
                                  .session_id = p.session_id,
                                  .transcript_path = p.transcript_path,
                                  .cwd = p.cwd,
                                  .reason = p.reason};
  (void)client::Call(daemonClient(*cfg, limitOf(*cfg, kShortLimit)), base::Context::Background(), "POST",
                     "/hook/session-end", req);
}

// Reads its input itself instead of through `begin`, because `begin` ends the verb for internal
// sessions and those still get the style. An empty session_id likewise stops the report but not
// the style.
void SessionStart(std::FILE* in, std::FILE* out) {
  std::string input;
  if (!readInput(in, kInputLimit, input)) return;
  auto p = json::Decode<sessionStartPayload>(input);
  if (!p) return;
  auto cfg = config::Load();
  if (!cfg) return;
  // The style goes out before the daemon is asked, so the agent has it even
  // when the daemon is down.
  injectStyle(*cfg, out, *p);
  reportSessionStart(*cfg, *p);
}

// Without a verb, or with an unknown one, this returns silently and prints nothing.
void Run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out) {
  if (args.empty()) return;
  const std::string& verb = args[0];
  // Must come before the dispatch: Stop, Tool and reportSessionStart read this shared variable.
  // Skipping the first argument is valid because `args` is known not to be empty here.
  Harness = HarnessFromArgs(std::vector<std::string>(args.begin() + 1, args.end()));
  // Antigravity takes over whatever the verb is, so a "stop" with this harness does not reach Stop
  // below.
  if (Harness == "antigravity") {
    Antigravity(verb, in, out);
    return;
  }
  if (verb == "stop") {
    Stop(in, out);
  } else if (verb == "notification") {
    Notification(in);
  } else if (verb == "session-end") {
    SessionEnd(in);
  } else if (verb == "session-start") {
    SessionStart(in, out);
  } else if (verb == "tool") {
    Tool(in, out);
  }
}

}  // namespace pellora::hook
