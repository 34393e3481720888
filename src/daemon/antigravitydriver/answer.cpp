// The app's verdicts on Antigravity permission prompts and its answers to
// agy's questions, checked against the session's wait and the live step,
// made into the answer record agy's language server takes and sent through
// its API (5 s), to the conversation that holds the step. The wait stays,
// shown as answered, until agy reports the step resolved.
#include "antigravity/lsapi/service.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "codex/appserver/appserver.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "json/marshal.h"
#include "json/parse.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kAnswerLimit = std::chrono::seconds(5);
// These sentences go back to the app in the status, while the log gets a more exact reason. A
// changed id, a repeated answer and a step that is gone therefore share one sentence.
constexpr const char* kAlreadyPrompt = "That prompt has already been answered";
constexpr const char* kAlreadyQuestion = "That question has already been answered";
constexpr const char* kInTerminal = "Answer this one in the terminal";

std::string agyOrDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

// Turns a behavior into the record for the kind of approval the step asks for. Any behavior other
// than "deny" counts as allow, so the caller has to reject unknown words first, as
// answerAgyPermission does.
base::Result<lsapi::InteractionAnswer> agyPermissionAnswer(const lsapi::WaitingStep& step,
                                                           const std::string& behavior) {
  lsapi::InteractionAnswer a;
  a.trajectoryId = step.TrajectoryID;
  a.stepIndex = step.StepIndex;
  const bool allow = behavior != "deny";
  const bool session = behavior == "allow_session";
  if (!step.Step || !step.Step->RequestedInteraction) return base::Fail("the step asks nothing");
  const lsapi::Interaction& in = *step.Step->RequestedInteraction;
  if (in.Permission) {
    lsapi::PermissionAnswer p;
    p.allow = allow;
    if (session) {
      // Allowing for the conversation needs a rule to store. Without one the call fails instead of
      // falling back to a single allow, which would grant something else than was chosen.
      auto rule = lsapi::PersistRule(&*in.Permission);
      if (!rule) return base::Fail("this approval can't be allowed for the conversation");
      p.scope = "PERMISSION_SCOPE_CONVERSATION";
      p.persistGrants = lsapi::PermissionGrants{{*rule}};
    }
    a.permission = std::move(p);
  } else if (in.FilePermission) {
    if (session) return base::Fail("a file approval can't be allowed for the conversation");
    // The path is repeated from agy's own request, so the answer names the file that was asked
    // about.
    a.filePermission = lsapi::FilePermissionAnswer{allow, in.FilePermission->absolutePathUri};
  } else if (in.MCP) {
    if (session) return base::Fail("this approval can't be allowed for the conversation");
    a.mcp = lsapi::ConfirmAnswer{allow};
  } else {
    return base::Fail("not an approval");
  }
  return a;
}

// Returns the reason for the log and the sentence for the app, both empty on success. Callers
// decide by the sentence, so every failure path must fill it.
std::pair<std::string, std::string> Daemon::agyAnswer(const std::string& session_id,
                                                      const lsapi::InteractionAnswer& answer) {
  constexpr const char* kUnreachable = "Couldn't reach that session. Answer it in the terminal";
  lsapi::Service* service = AntigravityAPI();
  if (service == nullptr) return {"Antigravity is off", kUnreachable};
  // The client is found by session, but the record goes to the conversation that holds the
  // trajectory, which need not be the session's own.
  const std::string conversation = agyStepConversation(session_id, answer.trajectoryId);
  auto client = service->ClientFor(session_id);
  if (!client) return {"its agy process is not followed", kUnreachable};
  base::Context ctx = base::Context::Background().WithTimeout(kAnswerLimit);
  auto sent = client->AnswerInteraction(ctx, conversation, answer);
  ctx.Cancel();
  if (sent) return {"", ""};
  // Agy no longer waits at this step, so the stored wait is out of date. The sync runs in the
  // background to let the refusal return at once, and the id is captured by copy because the task
  // can outlive the caller's string.
  if (lsapi::Is(sent.error(), lsapi::ErrNotPending())) {
    (void)background->Go([this, session_id] { syncAgyWait(session_id); });
    return {"no longer waiting: " + sent.error().Message(), "That has already been answered"};
  }
  // Token errors get their own sentence with "yet", since the session may become reachable later.
  // Other errors fall through to the general one.
  if (lsapi::Is(sent.error(), lsapi::ErrNoToken()) || lsapi::Is(sent.error(), lsapi::ErrTokenRefused())) {
    return {sent.error().Message(), "Couldn't reach that session yet. Answer it in the terminal"};
  }
  return {sent.error().Message(), kUnreachable};
}

// The checks go from the verdict itself through the stored wait and the host to the live step, and
// the record is sent last. The wait is marked as answered once agy has taken the record, so a
// refused verdict leaves the prompt open for another try.
protocol::PermissionStatus Daemon::answerAgyPermission(const protocol::PermissionVerdict& v) {
  protocol::PermissionStatus st;
  st.session_id = v.session_id;
  st.request_id = v.request_id;
  auto refuse = [&](const std::string& reason, const std::string& sentence) {
    logf("permission: verdict %s on %s for Antigravity session %s dropped: %s", agyOrDash(v.behavior),
         agyOrDash(v.request_id), base::FirstRunes(v.session_id, 8), reason);
    st.ok = false;
    st.error = sentence;
    return st;
  };
  if (v.behavior != "allow" && v.behavior != "allow_session" && v.behavior != "deny") {
    return refuse("not allow, allow_session or deny", "That isn't an answer Antigravity takes");
  }
  auto s = reg->Get(v.session_id);
  if (!s) return refuse("unknown session", "Pellora doesn't know that session");
  // This must come before the comparison below: a stored prompt may have an empty request id too,
  // and an empty verdict id would then match it.
  if (v.request_id.empty()) return refuse("no request id", kInTerminal);
  const auto& prompt = s->Waiting.prompt;
  if (!prompt || prompt->request_id != v.request_id) {
    return refuse("not the prompt the session is waiting at", kAlreadyPrompt);
  }
  // The wait stays in place after a successful answer until agy reports the step resolved, so a
  // second verdict in that gap has to be stopped here.
  if (!prompt->answered.empty()) return refuse("already answered " + prompt->answered + " from the app", kAlreadyPrompt);
  // A prompt without a list of behaviors takes "allow" and "deny". "allow_session" passes just
  // when the prompt lists it, so with an empty list it is refused.
  const bool offered = prompt->behaviors.empty()
                           ? v.behavior == "allow" || v.behavior == "deny"
                           : std::find(prompt->behaviors.begin(), prompt->behaviors.end(), v.behavior) !=
                                 prompt->behaviors.end();
  if (!offered) return refuse("not offered by this prompt", "That prompt can't be answered that way");
  if (std::string host = offlineHost({v.session_id}); !host.empty()) {
    return refuse(host + " is not linked", "The " + host + " isn't connected right now");
  }
  if (!base::HasPrefix(v.request_id, "ag:")) return refuse("not an Antigravity step", kInTerminal);
  // The stored wait can lag behind agy, so the step is looked up again, and the answer is built
  // from this live step. When it is gone, a sync in the background brings the stored wait up to
  // date.
  auto step = agyWaitingStep(v.session_id, v.request_id);
  if (!step) {
    const std::string id = v.session_id;
    (void)background->Go([this, id] { syncAgyWait(id); });
    return refuse("no longer waiting", kAlreadyPrompt);
  }
  auto answer = agyPermissionAnswer(*step, v.behavior);
  if (!answer) return refuse(answer.error().Message(), "That prompt can't be answered from here");
  if (auto [reason, refusal] = agyAnswer(v.session_id, *answer); !refusal.empty()) return refuse(reason, refusal);
  logf("permission: verdict %s on step %d for Antigravity session %s sent to agy", v.behavior, step->StepIndex,
       base::FirstRunes(v.session_id, 8));
  registry::Session updated = reg->Update(v.session_id, [&](registry::Session& r) {
    // Sending can take seconds, and the session may have moved on to another prompt meanwhile.
    // Comparing the id again inside the update keeps that new prompt from being marked as
    // answered.
    if (r.Waiting.prompt && r.Waiting.prompt->request_id == v.request_id) r.Waiting.prompt->answered = v.behavior;
  });
  announceSession(updated);
  st.ok = true;
  return st;
}

// Finds agy's entry for the n-th question shown, counting from 0 and passing over entries with
// blank text, which are not shown. With the entries "", "A", "B" and n = 1, the first is skipped,
// "A" raises seen to 1, and "B" gives index 2.
std::size_t agyEntryIndex(const lsapi::WaitingStep& step, std::size_t n, const std::string& label) {
  if (!step.Step || !step.Step->RequestedInteraction || !step.Step->RequestedInteraction->AskQuestion) return 0;
  const auto& entries = step.Step->RequestedInteraction->AskQuestion->questions;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (base::TrimSpace(entries[i].question).empty()) continue;
    if (seen++ == n) return i;
  }
  // Reached when there are not enough entries with text for n; an exact match of the label is the
  // next best choice. The final 0 can also mean an empty list, so the caller checks the index
  // against the size.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].question == label) return i;
  }
  return 0;
}

base::Result<lsapi::InteractionAnswer> agyQuestionAnswer(const lsapi::WaitingStep& step, const agyQuestions& q,
                                                         const std::vector<protocol::QuestionChoice>& choices) {
  lsapi::InteractionAnswer a;
  a.trajectoryId = step.TrajectoryID;
  a.stepIndex = step.StepIndex;
  // Elicitations reuse the Codex conversion. It expects a server request, so one is made up here
  // with the method and the mode as its parameters.
  if (q.codex) {
    // The mode goes in as a JSON string, so that no quote or backslash in it
    // can change the parameters.
    appserver::ServerRequest r;
    r.Method = "mcpServer/elicitation/request";
    auto params = json::Parse("{\"mode\":" + json::Quote(q.mode) + "}");
    if (!params) return base::Fail("That question can't be answered from here");
    r.Params = std::make_shared<const json::Value>(std::move(*params));
    auto result = codexQuestionResult(choices, r, *q.codex);
    if (!result) return base::Fail(result.error());
    const json::Value& response = *result;
    if (!response.is_object() || !response.contains("action") || !response["action"].is_string()) {
      return base::Fail("That question can't be answered from here");
    }
    lsapi::ElicitationAnswer e;
    e.action = response["action"].get<std::string>();
    // Content is optional: when it is absent or null, contentJson keeps its default and the action
    // alone is sent.
    if (auto content = response.find("content"); content != response.end() && !content->is_null()) {
      e.contentJson = json::Marshal(*content).value_or("");
    }
    a.elicitation = std::move(e);
    return a;
  }
  if (!step.Step || !step.Step->RequestedInteraction || !step.Step->RequestedInteraction->AskQuestion) {
    return base::Fail("That question can't be answered from here");
  }
  const auto& entries = step.Step->RequestedInteraction->AskQuestion->questions;
  std::map<std::string, const protocol::QuestionChoice*> byText;
  // The map points into choices, which outlives it. If two choices carry the same question text,
  // the later one wins.
  for (const auto& c : choices) byText[c.question] = &c;
  lsapi::AskQuestionAnswer answer;
  // Agy gets one response for each question shown, in the order shown. A question without a choice
  // still gets its entry, with no option ids and an empty write-in.
  for (std::size_t n = 0; n < q.fields.size(); ++n) {
    const agyField& f = q.fields[n];
    static const protocol::QuestionChoice kNoChoice;
    auto found = byText.find(f.text);
    const protocol::QuestionChoice& c = found == byText.end() ? kNoChoice : *found->second;
    const std::size_t j = agyEntryIndex(step, n, f.text);
    lsapi::AskQuestionEntry entry;
    // The text comes from agy's entry and not from the app's label, so the response repeats the
    // question as agy wrote it.
    if (j < entries.size()) entry.question = entries[j].question;
    for (const auto& label : c.selected) {
      // The app answers with labels and agy takes option ids. A label that has no id adds nothing
      // to the selection.
      if (auto id = f.ids.find(label); id != f.ids.end()) entry.selectedOptionIds.push_back(id->second);
    }
    entry.writeInResponse = base::TrimSpace(c.other);
    answer.responses.push_back(std::move(entry));
  }
  a.askQuestion = std::move(answer);
  return a;
}

// Follows the same order of checks as answerAgyPermission, but the answers are also checked
// against the questions before a record is made.
protocol::QuestionStatus Daemon::answerAgyQuestion(const protocol::QuestionAnswer& answer) {
  protocol::QuestionStatus st;
  st.session_id = answer.session_id;
  st.question_id = answer.question_id;
  auto refuse = [&](const std::string& reason, const std::string& sentence) {
    logf("question: answer to %s for Antigravity session %s dropped: %s", agyOrDash(answer.question_id),
         base::FirstRunes(answer.session_id, 8), reason);
    st.ok = false;
    st.error = sentence;
    return st;
  };
  auto s = reg->Get(answer.session_id);
  if (!s) return refuse("unknown session", "Pellora doesn't know that session");
  const auto& question = s->Waiting.question;
  if (s->Waiting.kind != "question" || !question) return refuse("not waiting at a question", kAlreadyQuestion);
  // An empty id is refused even if the stored one is empty as well. The stored id then picks the
  // sentence: without one the question can be answered just in the terminal, and with one, an
  // answer to "ag:t:3" while the session waits at "ag:t:4" counts as already answered.
  if (answer.question_id.empty() || answer.question_id != question->id) {
    if (question->id.empty()) return refuse("not answerable from the app", kInTerminal);
    return refuse("not the question the session is waiting at", kAlreadyQuestion);
  }
  if (question->answered) return refuse("already answered from the app", kAlreadyQuestion);
  if (std::string host = offlineHost({answer.session_id}); !host.empty()) {
    return refuse(host + " is not linked", "The " + host + " isn't connected right now");
  }
  auto step = agyWaitingStep(answer.session_id, answer.question_id);
  if (!step) {
    const std::string id = answer.session_id;
    (void)background->Go([this, id] { syncAgyWait(id); });
    return refuse("no longer waiting", kAlreadyQuestion);
  }
  if (!step->Step->RequestedInteraction) return refuse("the step asks nothing", kAlreadyQuestion);
  // The questions are built again from the live step, so the answers are checked and translated
  // against what agy is asking now, with the option ids of this step.
  auto built = agyQuestionsFor(*step->Step->RequestedInteraction);
  if (!built || !built->answerable) return refuse("not answerable from the app", kInTerminal);
  // Just the verdict of this check is used; the record below is made from the app's choices
  // themselves. Its message is fit for the app, so it serves as both reason and sentence.
  if (auto checked = protocol::BuildAnswers(built->prompt, answer.answers); !checked) {
    return refuse(checked.error().Message(), checked.error().Message());
  }
  auto record = agyQuestionAnswer(*step, *built, answer.answers);
  if (!record) return refuse(record.error().Message(), record.error().Message());
  if (auto [reason, refusal] = agyAnswer(answer.session_id, *record); !refusal.empty()) return refuse(reason, refusal);
  // The number counts the answers the app sent, which can be lower than the number of responses in
  // the record.
  logf("question: answer to step %d for Antigravity session %s sent to agy (%d answered)", step->StepIndex,
       base::FirstRunes(answer.session_id, 8), answer.answers.size());
  registry::Session updated = reg->Update(answer.session_id, [&](registry::Session& r) {
    // The id is compared again for the same reason as with permissions: the wait may have changed
    // while the record was being sent.
    if (r.Waiting.question && r.Waiting.question->id == answer.question_id) r.Waiting.question->answered = true;
  });
  announceSession(updated);
  st.ok = true;
  return st;
}

}  // namespace pellora::daemon
