// The phone's verdicts on Codex's approvals and its answers to Codex's
// questions: checked, in order, against the session's waiting state and
// the request the app-server still holds, made into the result Codex takes,
// and sent back as the reply to that request within 5 s. A refusal is a
// status with a sentence for the user and one log line.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "codex/appserver/appserver.h"
#include "codex/appserver/requests.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "registry/registry.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kCodexAnswerWait = base::seconds(5);
constexpr const char* kAnswerInTerminal = "Answer this one in the terminal";
constexpr const char* kPromptAnswered = "That prompt has already been answered";
constexpr const char* kQuestionAnswered = "That question has already been answered";

// Takes an id shorter than 8 characters whole, so ids sent by a client can be logged before they
// are checked.
std::string answerShort(const std::string& id) { return id.substr(0, 8); }
std::string answerDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

// Tells whether Codex accepts this decision for the command. Missing or unreadable params and an
// empty list count as no restriction. Entries that are not plain strings are skipped, so a list
// holding only such entries takes nothing.
bool commandTakes(const appserver::ServerRequest& r, const std::string& decision) {
  appserver::CommandApproval a;
  if (!r.Params || !json::ReadValue(*r.Params, a) || a.AvailableDecisions.empty()) return true;
  for (const auto& d : a.AvailableDecisions) {
    if (d.is_string() && d.get<std::string>() == decision) return true;
  }
  return false;
}

// Turns a verdict into the reply shape of the request's method. The caller must have checked the
// behavior first: the command and file branch treats an unknown word as a denial, but the two
// below treat anything except "deny" as consent.
base::Result<json::Value> codexApprovalResult(const std::string& behavior, const appserver::ServerRequest& r) {
  if (r.Method == "item/commandExecution/requestApproval" || r.Method == "item/fileChange/requestApproval") {
    appserver::DecisionResponse out;
    if (behavior == "allow") {
      out.Decision = "accept";
    } else if (behavior == "allow_session") {
      // A denial prefers "decline" and falls back to "cancel" when the command does not offer it.
      // With the decisions "accept" and "cancel", a deny is sent as "cancel". File changes are not
      // asked for their list.
      out.Decision = "acceptForSession";
    } else if (r.Method == "item/fileChange/requestApproval" || commandTakes(r, "decline")) {
      out.Decision = "decline";
    } else {
      out.Decision = "cancel";
    }
    return json::ToValue(out);
  }
  if (r.Method == "item/permissions/requestApproval") {
    appserver::PermissionsApproval a;
    static const json::Value kNull;
    if (auto st = json::ReadValue(r.Params ? *r.Params : kNull, a); !st) {
      return base::Fail(base::Errorf("unreadable permissions request: %w", st.error()));
    }
    appserver::PermissionsResponse out;
    const bool none = a.Permissions.is_null() || (a.Permissions.is_object() && a.Permissions.empty());
    // A denial has no word of its own here: it is a grant of nothing, an empty object. A request
    // that names no permissions gets the same, so null is not sent back.
    out.Permissions = behavior == "deny" || none ? json::Value::object() : a.Permissions;
    out.Scope = behavior == "allow_session" ? "session" : "turn";
    return json::ToValue(out);
  }
  if (r.Method == "mcpServer/elicitation/request") {
    // Other elicitations need the user's own input, which a verdict cannot supply, so they fail
    // here.
    if (!isToolApproval(r)) return base::Fail("an elicitation that is not a tool approval is a question");
    appserver::ElicitationResponse out;
    out.Action = behavior == "deny" ? "decline" : "accept";
    if (behavior == "allow_session") out.Meta = {{"persist", "session"}};
    return json::ToValue(out);
  }
  return base::Fail(base::Sprintf("%s is not an approval", r.Method));
}

// Returns the reason for the log and the sentence for the user; an empty reason means the reply
// was sent. Callers must test the reason and not the sentence.
std::pair<std::string, std::string> Daemon::codexRespond(const appserver::ServerRequest& r, const json::Value& result) {
  constexpr const char* kUnreachable = "Couldn't reach that session. Answer it in the terminal";
  appserver::Service* s = CodexAppServer();
  if (s == nullptr || !s->Client_) return {"Codex is off", kUnreachable};
  auto st = s->Client_->Respond(base::Context::Background().WithTimeout(kCodexAnswerWait), r.ThreadID, r.Key, result);
  if (st) return {"", ""};
  // The request was settled elsewhere, so the daemon's waiting state is out of date. It is synced
  // in the background, with the thread id copied because the request may be gone by the time the
  // task runs.
  if (appserver::IsRequestGone(st.error())) {
    (void)background->Go([this, thread = r.ThreadID] { syncCodexThreadWait(thread); });
    return {"no longer open on the app-server", "That has already been answered"};
  }
  return {st.error().Message(), kUnreachable};
}

// The checks go from the verdict itself to the registry, the host and last the app-server, so a
// stale or malformed verdict is refused before anything is sent. The prompt is marked answered
// only after the reply went through; a failed send leaves it open for another try.
protocol::PermissionStatus Daemon::answerCodexPermission(const protocol::PermissionVerdict& v) {
  protocol::PermissionStatus status;
  status.session_id = v.session_id;
  status.request_id = v.request_id;
  auto refuse = [&](const std::string& reason, const std::string& error) {
    logf("permission: verdict %s on %s for Codex session %s dropped: %s", answerDash(v.behavior),
         answerDash(v.request_id), answerShort(v.session_id), reason);
    status.error = error;
    return status;
  };
  if (v.behavior != "allow" && v.behavior != "allow_session" && v.behavior != "deny") {
    return refuse("not allow, allow_session or deny", "That isn't an answer Codex takes");
  }
  auto s = reg->Get(v.session_id);
  if (!s) return refuse("unknown session", "Pellora doesn't know that session");
  if (v.request_id.empty()) return refuse("no request id", kAnswerInTerminal);
  const auto& prompt = s->Waiting.prompt;
  // The id must match too, not just the kind: a verdict given on an earlier prompt must not settle
  // the one that has since replaced it.
  if (s->Waiting.kind != "permission" || !prompt || prompt->request_id != v.request_id) {
    return refuse("not the prompt the session is waiting at", kPromptAnswered);
  }
  if (!prompt->answered.empty()) return refuse("already answered " + prompt->answered + " from the app", kPromptAnswered);
  // A prompt that lists no behaviors offers allow and deny, so allow_session is taken only where
  // the prompt names it.
  const std::vector<std::string> offered =
      prompt->behaviors.empty() ? std::vector<std::string>{"allow", "deny"} : prompt->behaviors;
  if (std::find(offered.begin(), offered.end(), v.behavior) == offered.end()) {
    return refuse("not offered by this prompt", "That prompt can't be answered that way");
  }
  if (std::string host = offlineHost({v.session_id}); !host.empty()) {
    return refuse(host + " is not linked", "The " + host + " isn't connected right now");
  }
  if (!base::HasPrefix(v.request_id, "cx:")) return refuse("not a request on the shared app-server", kAnswerInTerminal);
  auto request = codexRequest(v.session_id, v.request_id);
  // The registry still shows the prompt but the app-server no longer holds it, so a background
  // sync brings the session's waiting state up to date.
  if (!request) {
    (void)background->Go([this, id = v.session_id] { syncCodexWait(id); });
    return refuse("no longer open on the app-server", kPromptAnswered);
  }
  auto result = codexApprovalResult(v.behavior, *request);
  if (!result) return refuse(result.error().Message(), "That prompt can't be answered from here");
  if (auto [reason, message] = codexRespond(*request, *result); !reason.empty()) return refuse(reason, message);

  logf("permission: verdict %s on %s for Codex session %s sent to the app-server", v.behavior, request->Method,
       answerShort(v.session_id));
  registry::Session updated = reg->Update(v.session_id, [&](registry::Session& rec) {
    // Checked again because sending can take up to 5 s, and the session may have moved on to
    // another prompt meanwhile. Without this, the new prompt would be marked answered and later
    // verdicts on it refused.
    if (rec.Waiting.kind != "permission" || !rec.Waiting.prompt || rec.Waiting.prompt->request_id != v.request_id) {
      return;
    }
    protocol::PermissionPrompt copy = *rec.Waiting.prompt;
    copy.answered = v.behavior;
    rec.Waiting.prompt = std::move(copy);
  });
  announceSession(updated);
  status.ok = true;
  return status;
}

// Follows the same order as a verdict: registry, host, app-server, then the reply, and only then
// the mark in the registry. The answers are also checked against the questions read from the
// request itself, not against the registry's copy.
protocol::QuestionStatus Daemon::answerCodexQuestion(const protocol::QuestionAnswer& a) {
  protocol::QuestionStatus status;
  status.session_id = a.session_id;
  status.question_id = a.question_id;
  auto refuse = [&](const std::string& reason, const std::string& error) {
    logf("question: answer to %s for Codex session %s dropped: %s", answerDash(a.question_id),
         answerShort(a.session_id), reason);
    status.error = error;
    return status;
  };
  auto s = reg->Get(a.session_id);
  if (!s) return refuse("unknown session", "Pellora doesn't know that session");
  const auto& waiting = s->Waiting.question;
  if (s->Waiting.kind != "question" || !waiting) return refuse("not waiting at a question", kQuestionAnswered);
  // A waiting question without an id cannot be addressed from the app, so the user is sent to the
  // terminal. With an id that differs, the answer belongs to another question and is refused as
  // already answered.
  if (a.question_id.empty() || a.question_id != waiting->id) {
    if (waiting->id.empty()) return refuse("not answerable from the app", kAnswerInTerminal);
    return refuse("not the question the session is waiting at", kQuestionAnswered);
  }
  if (waiting->answered) return refuse("already answered from the app", kQuestionAnswered);
  if (std::string host = offlineHost({a.session_id}); !host.empty()) {
    return refuse(host + " is not linked", "The " + host + " isn't connected right now");
  }
  auto request = codexRequest(a.session_id, a.question_id);
  if (!request) {
    (void)background->Go([this, id = a.session_id] { syncCodexWait(id); });
    return refuse("no longer open on the app-server", kQuestionAnswered);
  }
  auto questions = codexQuestionsFor(*request);
  if (!questions || !questions->answerable) return refuse("not answerable from the app", kAnswerInTerminal);
  // The error text serves as both log reason and the sentence shown to the user, so messages from
  // this check and from building the result must read well to a user.
  if (auto checked = protocol::BuildAnswers(questions->prompt, a.answers); !checked) {
    return refuse(checked.error().Message(), checked.error().Message());
  }
  auto result = codexQuestionResult(a.answers, *request, *questions);
  if (!result) return refuse(result.error().Message(), result.error().Message());
  if (auto [reason, message] = codexRespond(*request, *result); !reason.empty()) return refuse(reason, message);

  logf("question: answer to %s for Codex session %s sent to the app-server (%d answered)", request->Method,
       answerShort(a.session_id), a.answers.size());
  registry::Session updated = reg->Update(a.session_id, [&](registry::Session& rec) {
    // The same second look as for a verdict: a question that came up while the reply was being
    // sent keeps its unanswered state.
    if (rec.Waiting.kind != "question" || !rec.Waiting.question || rec.Waiting.question->id != a.question_id) return;
    protocol::QuestionPrompt copy = *rec.Waiting.question;
    copy.answered = true;
    rec.Waiting.question = std::move(copy);
  });
  announceSession(updated);
  status.ok = true;
  return status;
}

}  // namespace pellora::daemon
