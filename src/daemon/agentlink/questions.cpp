// The question relay: the question hook's long poll at POST /hook/question
// holds a session's multiple-choice question open for the app, under a
// fresh question id stamped on the session's question wait, until the
// app's answers come, the question ends in the terminal, the hook goes
// away or the wait runs out. The app's answers are checked here and handed
// to the waiting hook.
#include <cstdlib>

#include "base/crypto.h"
#include "base/time.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kDefaultQuestionWait = base::hours(24);
// How often a waiting hook checks that its question is still asked.
constexpr base::Duration kQuestionCheckEvery = base::milliseconds(400);
// A hook of a session the registry does not know yet is asked to come back
// this long after the daemon started (its session start may follow).
constexpr base::Duration kUnknownSessionGrace = base::seconds(120);

std::string newQuestionID() {
  auto random = base::RandomBytes(6);
  return "q" + base::HexEncode(random ? *random : std::string(6, '\0'));
}

// The question set with its id (empty to close it) and not answered.
void stampQuestion(protocol::Waiting& w, const std::string& id) {
  w.question->id = id;
  w.question->answered = false;
}

struct questionRefusal {
  std::string log, error;
};

}  // namespace

void questionWaiters::add(const std::string& id, questionWaiter waiter) {
  std::lock_guard lock(mu);
  waiting.insert_or_assign(id, std::move(waiter));
}

void questionWaiters::remove(const std::string& id) {
  std::lock_guard lock(mu);
  waiting.erase(id);
}

std::string questionWaiters::give(const std::string& id, const std::string& session_id,
                                  protocol::QuestionAnswers answers) {
  std::lock_guard lock(mu);
  auto it = waiting.find(id);
  if (it == waiting.end() || it->second.session != session_id) return "no hook is waiting for it";
  if (it->second.taken) return "already answered from the app";
  it->second.taken = true;
  // Never blocks: the queue holds one answer and `taken` admits only one.
  (void)it->second.answer.TrySend(std::move(answers));
  return "";
}

base::Duration Daemon::questionWait() {
  const char* text = std::getenv("PELLORA_QUESTION_WAIT");
  if (!text) return kDefaultQuestionWait;
  auto parsed = base::ParseDuration(text);
  return parsed && *parsed > base::Duration::zero() ? *parsed : kDefaultQuestionWait;
}

void Daemon::handleQuestionWait(net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = json::DecodeFirst<protocol::QuestionWaitRequest>(r.body);
  if (!req || req->session_id.empty()) return writeJSON(w, json::Encode(protocol::QuestionWaitResponse{}));
  const std::string& session = req->session_id;
  std::string host = requestHost(r);
  std::string on = host.empty() ? "" : " on " + host;

  // The waiter is in place before the apps are shown the question's id,
  // so an answer that comes at once finds it.
  const std::string id = newQuestionID();
  questionWaiter waiter;
  waiter.session = session;
  base::Chan<protocol::QuestionAnswers> answer = waiter.answer;
  questions->add(id, std::move(waiter));
  auto opened = openQuestion(session, req->claude_pid, req->tool_input, req->resume, host, id);
  if (!opened.open) {
    questions->remove(id);
    protocol::QuestionWaitResponse response;
    response.retry = opened.retry;
    return writeJSON(w, json::Encode(response));
  }
  logf("question: %s for session %s%s answerable from the app, hook waiting%s", id, shortSession(session), on,
       req->resume ? ", resumed after its connection dropped" : "");

  base::Duration wait = questionWait();
  base::SteadyTime until = base::SteadyNow() + wait;
  std::optional<protocol::QuestionAnswers> answers;
  std::string reason;
  for (;;) {
    base::Duration slice = std::min(kQuestionCheckEvery, until - base::SteadyNow());
    if (slice > base::Duration::zero()) {
      if (auto got = answer.Receive(r.ctx.WithTimeout(slice))) {
        answers = std::move(*got);
        reason = "answered from the app";
        break;
      }
    }
    if (r.ctx.Done()) {
      reason = "hook went away";
      break;
    }
    if (base::SteadyNow() >= until) {
      reason = "waited " + base::FormatDuration(wait) + ", left to the terminal";
      break;
    }
    if (!questionOpen(session, id)) {
      reason = "no longer asked (answered in the terminal, or the session moved on)";
      break;
    }
  }
  questions->remove(id);
  if (!answers) {
    // An answer handed over between the wake-up and the removal is not lost.
    if (auto late = answer.TryReceive()) {
      answers = std::move(*late);
      reason += ", and an answer from the app arrived at the same moment";
    }
  }
  if (!answers) closeQuestion(session, id);
  logf("question: %s for session %s%s hook released: %s", id, shortSession(session), on, reason);
  protocol::QuestionWaitResponse response;
  if (answers) response.answers = std::move(*answers);
  writeJSON(w, json::Encode(response));
}

Daemon::openedQuestion Daemon::openQuestion(const std::string& session_id, std::int64_t pid,
                                            const json::Value& tool_input, bool resume, const std::string& host,
                                            const std::string& id) {
  auto known = reg->Get(session_id);
  if (!hostMayAct(*this, host, session_id)) {
    // A satellite asks only about its own sessions.
    logf("question: hook for session %s from %s, which runs elsewhere, left to the terminal",
         shortSession(session_id), host);
    return {};
  }
  if (!known) {
    if (base::Time::Now().Sub(startedAt) < kUnknownSessionGrace) {
      logf("question: hook for session %s, not known yet, asked to come back", shortSession(session_id));
      return {.retry = true};
    }
    logf("question: hook for unknown session %s, left to the terminal", shortSession(session_id));
    return {};
  }
  bool showable = known->Waiting.kind == "question" && known->Waiting.question;
  if (!showable) {
    if (resume) {
      logf("question: resumed hook for session %s, which is no longer waiting at a question",
           shortSession(session_id));
      return {};
    }
    setWaiting(session_id, "AskUserQuestion", base::Time::Now(), pid, "question hook", "", tool_input);
  }
  bool stamped = false;
  registry::Session updated = reg->Update(session_id, [&](registry::Session& rec) {
    if (rec.Waiting.kind != "question" || !rec.Waiting.question) return;
    stampQuestion(rec.Waiting, id);
    stamped = true;
  });
  if (!stamped) {
    logf("question: session %s is not waiting at a question it can show, left to the terminal",
         shortSession(session_id));
    return {};
  }
  announceSession(updated);
  return {.open = true};
}

bool Daemon::questionOpen(const std::string& session_id, const std::string& question_id) {
  auto s = reg->Get(session_id);
  return s && s->Waiting.kind == "question" && s->Waiting.question && s->Waiting.question->id == question_id;
}

void Daemon::closeQuestion(const std::string& session_id, const std::string& question_id) {
  if (!reg->Get(session_id)) return;
  bool closed = false;
  registry::Session updated = reg->Update(session_id, [&](registry::Session& rec) {
    if (!rec.Waiting.question || rec.Waiting.question->id != question_id) return;
    stampQuestion(rec.Waiting, "");
    closed = true;
  });
  // The wait stays: the apps still show the question, answerable only in
  // the terminal.
  if (closed) announceSession(updated);
}

void Daemon::dropStaleQuestionIDs() {
  // The hooks that waited on these questions belong to an earlier run.
  for (const auto& s : reg->All()) {
    if (!s.Waiting.question || s.Waiting.question->id.empty()) continue;
    reg->Update(s.SessionID, [](registry::Session& rec) {
      if (rec.Waiting.question) stampQuestion(rec.Waiting, "");
    });
  }
}

protocol::QuestionStatus Daemon::answerQuestion(const protocol::QuestionAnswer& answer) {
  protocol::QuestionStatus status;
  status.session_id = answer.session_id;
  status.question_id = answer.question_id;
  const std::string& session = answer.session_id;
  auto refuse = [&](const questionRefusal& why) {
    logf("question: answer to %s for session %s dropped: %s", dashIfEmpty(answer.question_id), shortSession(session),
         why.log);
    status.error = why.error;
    return status;
  };
  constexpr const char* kAlreadyAnswered = "That question has already been answered";

  auto known = reg->Get(session);
  if (!known) return refuse({"unknown session", "Pellora doesn't know that session"});
  const protocol::Waiting& w = known->Waiting;
  if (w.kind != "question" || !w.question) return refuse({"not waiting at a question", kAlreadyAnswered});
  const protocol::QuestionPrompt& asked = *w.question;
  if (answer.question_id.empty() || answer.question_id != asked.id) {
    if (asked.id.empty()) return refuse({"no hook is waiting for it", "Answer this one in the terminal"});
    return refuse({"not the question the session is waiting at", kAlreadyAnswered});
  }
  if (asked.answered) return refuse({"already answered from the app", kAlreadyAnswered});
  auto answers = protocol::BuildAnswers(asked, answer.answers);
  if (!answers) return refuse({answers.error().Message(), answers.error().Message()});
  if (std::string host = offlineHost({session}); !host.empty()) {
    return refuse({host + " is not linked", "The " + host + " isn't connected right now"});
  }
  std::size_t given = answers->size();
  if (std::string why = questions->give(asked.id, session, std::move(*answers)); !why.empty()) {
    return refuse({why, "Couldn't reach that session. Answer it in the terminal"});
  }
  logf("question: answer to %s for session %s handed to its hook (%d of %d answered)", asked.id,
       shortSession(session), given, asked.questions.size());
  registry::Session updated = reg->Update(session, [&](registry::Session& rec) {
    if (rec.Waiting.question && rec.Waiting.question->id == asked.id) rec.Waiting.question->answered = true;
  });
  announceSession(updated);
  status.ok = true;
  return status;
}

}  // namespace pellora::daemon
