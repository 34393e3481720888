// `pellora hook tool`: the tool events of Claude Code and Codex, the turn a
// user stopped from the app, and the question tool answered on the phone.
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/context.h"
#include "hook/common.h"
#include "hook/hook.h"
#include "json/record.h"
#include "protocol/hook.h"

namespace pellora::hook {

namespace {

using std::chrono::milliseconds;

// The bound handed to readInput for the whole event: 4 << 20 = 4194304 bytes. It is far above
// kRawInputLimit, because an event with a long tool input must still be read even when that input
// is not forwarded.
constexpr std::size_t kToolInputLimit = 4 << 20;
// Measured on the marshalled tool_input, not on the event. A larger one is left out of the
// request, and a question with a larger one is not taken to the phone.
constexpr std::size_t kRawInputLimit = 65536;
constexpr base::Duration kToolLimit = milliseconds(400);
// One budget for a question from the first call to the last. answerQuestion turns it into a
// deadline once, so retries do not renew it.
constexpr base::Duration kQuestionWait = std::chrono::hours(24) + std::chrono::minutes(1);
constexpr base::Duration kRetryPause = std::chrono::seconds(2);
// A first call that loses its connection sooner than this is taken to mean no daemon is running.
constexpr base::Duration kAbsentDaemon = std::chrono::seconds(3);
constexpr const char* kStoppedReason = "Stopped from Pellora";
constexpr const char* kSendUserFileDenial =
    "SendUserFile delivers to the Claude app, which the user does not use, so it is blocked here. Send files with "
    "Pellora's send_file tool (mcp__pellora__send_file) instead: it puts them in this session's conversation in the "
    "user's Pellora app. If send_file is not available in this session, tell the user this session's Pellora tools "
    "are out of date and ask them to reconnect Pellora's MCP server with /mcp, or restart the session.";

// The one typed field taken from tool_input. The whole value is decoded apart, through
// rawToolInput, and just for the events that forward it.
struct toolInput {
  bool run_in_background = false;
};
void from_json(json::Reader& r, toolInput& v) { r.Read("run_in_background", v.run_in_background); }

struct toolPayload {
  std::string session_id, transcript_path, cwd, hook_event_name, tool_name, tool_use_id, agent_id;
  toolInput tool_input;
};
void from_json(json::Reader& r, toolPayload& v) {
  r.Read("session_id", v.session_id);
  r.Read("transcript_path", v.transcript_path);
  r.Read("cwd", v.cwd);
  r.Read("hook_event_name", v.hook_event_name);
  r.Read("tool_name", v.tool_name);
  r.Read("tool_use_id", v.tool_use_id);
  r.Read("agent_id", v.agent_id);
  r.Read("tool_input", v.tool_input);
}

struct rawToolInput {
  json::Value tool_input;
};
void from_json(json::Reader& r, rawToolInput& v) { r.Read("tool_input", v.tool_input); }

struct denySpecific {
  std::string hookEventName, permissionDecision, permissionDecisionReason;
};
void to_json(json::Value& j, const denySpecific& v) {
  json::Writer w(j);
  w.Always("hookEventName", v.hookEventName);
  w.Always("permissionDecision", v.permissionDecision);
  w.Always("permissionDecisionReason", v.permissionDecisionReason);
}
struct preToolDeny {
  denySpecific hookSpecificOutput;
};
void to_json(json::Value& j, const preToolDeny& v) {
  json::Writer w(j);
  w.Always("hookSpecificOutput", v.hookSpecificOutput);
}
// `continue` is a C++ keyword, hence the field name `cont`. to_json writes it even when false,
// since false is the value that ends the turn.
struct stopOutput {
  bool cont = false;
  std::string stopReason;
  std::optional<denySpecific> hookSpecificOutput;
};
void to_json(json::Value& j, const stopOutput& v) {
  json::Writer w(j);
  w.Always("continue", v.cont);
  w.OmitEmpty("stopReason", v.stopReason);
  w.OmitEmpty("hookSpecificOutput", v.hookSpecificOutput);
}
// updatedInput replaces the tool's input as a whole, so it must carry the original members as well
// as the new ones.
struct permissionDecision {
  std::string behavior;
  json::Value updatedInput;
};
void to_json(json::Value& j, const permissionDecision& v) {
  json::Writer w(j);
  w.Always("behavior", v.behavior);
  w.Always("updatedInput", v.updatedInput);
}
struct permissionAllowSpecific {
  std::string hookEventName;
  permissionDecision decision;
};
void to_json(json::Value& j, const permissionAllowSpecific& v) {
  json::Writer w(j);
  w.Always("hookEventName", v.hookEventName);
  w.Always("decision", v.decision);
}
struct permissionAllow {
  permissionAllowSpecific hookSpecificOutput;
};
void to_json(json::Value& j, const permissionAllow& v) {
  json::Writer w(j);
  w.Always("hookSpecificOutput", v.hookSpecificOutput);
}

// A value that cannot be encoded prints nothing, which leaves the agent to carry on as if the hook
// had no opinion.
template <class T>
void print(std::FILE* out, const T& v) {
  if (auto encoded = json::Encode(v)) emit(out, *encoded, true);
}

}  // namespace

// Whether a failed daemon call lost its connection (a daemon restarting),
// as against an answer the daemon meant.
bool connectionLost(const client::Failure& failure) {
  // With a status the daemon's side did reply, so 503 alone counts as a loss and any other status
  // is final.
  if (failure.status) return failure.status->Code == 503;
  if (failure.error.Is(base::ErrorKind::kInvalid)) return false;  // an unreadable answer
  // The client's limit is the wait's deadline: its passing is not a loss.
  return !failure.TimedOut();
}

// The answers of a question asked on the phone; nullopt when there are none
// to give (the daemon stays away, says no, or the deadline passes).
std::optional<protocol::QuestionAnswers> waitForQuestion(const std::string& socket_path,
                                                         protocol::QuestionWaitRequest req,
                                                         base::SteadyTime deadline) {
  // A pass makes one blocking call with the time still left. Answers, a refusal or the deadline
  // end the loop; a retry answer or a lost connection leads to another pass.
  for (bool first = true;; first = false) {
    base::Duration left = deadline - base::SteadyNow();
    if (left <= base::Duration::zero()) return std::nullopt;
    auto began = base::SteadyNow();
    protocol::QuestionWaitResponse answer;
    auto st = client::Call(client::Client::New(socket_path, left), base::Context::Background(), "POST",
                           "/hook/question", req, &answer);
    if (st) {
      // The answers may be empty here; answerQuestion treats that like nullopt.
      if (!answer.retry) return answer.answers;
    } else {
      if (!connectionLost(st.error())) return std::nullopt;
      // Tells an absent daemon from one that went away. A first call lost after 50 ms gives up at
      // once, so the terminal is not held up; one lost after ten minutes is tried again. Later
      // calls are retried however fast they fail, which gives a restarting daemon time to come
      // back.
      if (first && base::SteadyNow() - began < kAbsentDaemon) return std::nullopt;
    }
    // From the second call on, the request says that it continues an earlier wait, whether the
    // daemon asked for the retry or the connection broke.
    req.resume = true;
    // Cut to the time left: with 500 ms to go it sleeps 500 ms, not 2 s, and the next pass then
    // returns nullopt.
    base::Duration pause = std::min(kRetryPause, deadline - base::SteadyNow());
    if (pause > base::Duration::zero()) std::this_thread::sleep_for(pause);
  }
}

namespace {

// Holds the hook process until the phone answers or the wait ends. Returning without output leaves
// the question to the agent's own prompt.
void answerQuestion(const std::string& socket_path, const toolPayload& p, const json::Value& raw, std::FILE* out) {
  if (!raw.is_object()) return;
  if (raw.contains("answers")) return;  // answered already
  protocol::QuestionWaitRequest req{.session_id = p.session_id,
                                    .claude_pid = static_cast<int>(agentPID(p.cwd, p.session_id)),
                                    .tool_input = raw};
  auto answers = waitForQuestion(socket_path, req, base::SteadyNow() + kQuestionWait);
  if (!answers || answers->empty()) return;  // the question stays with the terminal
  // The original members are copied first and "answers" is added to them, because the output
  // replaces the tool's input.
  std::map<std::string, json::Value> input;
  for (auto it = raw.begin(); it != raw.end(); ++it) input[it.key()] = it.value();
  input["answers"] = json::ToValue(*answers);
  print(out, permissionAllow{{"PermissionRequest", {"allow", json::ToValue(input)}}});
}

}  // namespace

// Settles what it can locally, reports the event to the daemon, then turns the reply into hook
// output. The early returns print nothing, so a failure here does not block the agent's tool.
void Tool(std::FILE* in, std::FILE* out) {
  std::string input;
  if (!readInput(in, kToolInputLimit, input)) return;
  if (internalSession()) return;
  auto decoded = json::Decode<toolPayload>(input);
  if (!decoded || decoded->session_id.empty()) return;
  // A reference into `decoded`, as `event` is in turn; both rely on `decoded` staying alive and
  // unmoved to the end.
  const toolPayload& p = *decoded;
  const std::string& event = p.hook_event_name;
  // Decided before the configuration is loaded and the daemon called, so the denial holds with the
  // daemon down. The daemon gets no report of this event.
  if (event == "PreToolUse" && p.tool_name == "SendUserFile") {
    print(out, preToolDeny{{"PreToolUse", "deny", kSendUserFileDenial}});
    return;
  }
  bool question = p.tool_name == "AskUserQuestion";
  json::Value raw;
  // Kept apart from `raw` because a null `raw` could also be a tool_input that was itself null.
  bool kept = false;
  if (event == "PermissionRequest" || (event == "PreToolUse" && question)) {
    if (auto again = json::Decode<rawToolInput>(input)) {
      // The size is taken before the move below empties the value. At exactly 65536 bytes the
      // input is still kept.
      auto size = json::Marshal(again->tool_input);
      if (size && size->size() <= kRawInputLimit) {
        raw = std::move(again->tool_input);
        kept = true;
      }
    }
  }
  auto cfg = config::Load();
  if (!cfg) return;
  protocol::ToolHookRequest req{.claude_pid = static_cast<int>(agentPID(p.cwd, p.session_id)),
                                .session_id = p.session_id,
                                .transcript_path = p.transcript_path,
                                .cwd = p.cwd,
                                .event = event,
                                .tool_name = p.tool_name,
                                .tool_use_id = p.tool_use_id,
                                .background = p.tool_input.run_in_background,
                                .agent_id = p.agent_id,
                                .tool_input = kept ? raw : json::Value(),
                                .at = base::Time::Now()};
  protocol::ToolHookResponse answer;
  // A question needs this short call to succeed too: if it fails, the long wait is not begun.
  if (!client::Call(daemonClient(*cfg, kToolLimit), base::Context::Background(), "POST", "/hook/tool", req, &answer))
    return;
  // The question is answered on PermissionRequest, whose output can carry a changed input. On
  // PreToolUse its input is just reported.
  if (event == "PermissionRequest" && question && kept) {
    answerQuestion(cfg->SocketPath, p, raw, out);
    return;
  }
  // For these two events the daemon's stop and context are not acted on.
  if (event == "PermissionRequest" || event == "PermissionDenied") return;
  if (!answer.stop) {
    if (!answer.context.empty()) emitContext(out, event, answer.context, true);
    return;
  }
  std::string reason = answer.reason.empty() ? kStoppedReason : answer.reason;
  // For codex a stop takes effect at PreToolUse, as a denial of that tool; at other events nothing
  // is printed.
  if (Harness == "codex") {
    if (event == "PreToolUse") print(out, preToolDeny{{"PreToolUse", "deny", reason}});
    return;
  }
  stopOutput stop{.cont = false, .stopReason = reason};
  // Before a tool runs, the stop also carries a denial, so the pending call is refused along with
  // the turn.
  if (event == "PreToolUse") stop.hookSpecificOutput = denySpecific{"PreToolUse", "deny", reason};
  print(out, stop);
}

}  // namespace pellora::hook
