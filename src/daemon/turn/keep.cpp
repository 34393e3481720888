// Keeping a briefing that was not heard live: a waiting-briefing record in
// the backlog, and the ranked backlog sent to every app.
#include "backlog/store.h"
#include "brief/kind.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "identity/identity.h"

namespace pellora::daemon {

protocol::BacklogItem Daemon::backlogItem(const std::string& id, const protocol::Answer& answer,
                                          const std::string& text, const registry::Session& s) {
  protocol::BacklogItem item;
  item.id = id;
  item.session_id = answer.session_id;
  item.turn_id = answer.turn_id;
  item.project = answer.project;
  item.cwd = answer.cwd;
  item.identity = s.Identity.voice.empty() ? ensureIdentity(s, answer.project) : s.Identity;
  item.text = text;
  item.needs_input = answer.needs_input;
  item.ts = answer.ts.IsZero() ? base::Time::Now() : answer.ts;
  return item;
}

void Daemon::retainBacklogFor(const registry::Session& s, const protocol::Answer& answer, const std::string& text,
                              const std::string&) {
  keepBriefing(backlogItem(nextUtteranceID(), answer, text, s), {}, "");
}

protocol::BacklogItem Daemon::traitsNow(protocol::BacklogItem item) {
  std::string waitKind, failedTest;
  if (auto s = reg->Get(item.session_id)) {
    waitKind = s->Waiting.kind;
    if (s->Activity.last_test_failed.value_or(false)) failedTest = s->Activity.last_test;
  }
  brief::KindGuess guess = brief::CheapKind(item.text, waitKind, item.needs_input, failedTest);
  item.kind = guess.Kind;
  item.kind_from = guess.From;
  item.kind_evidence = guess.Evidence;
  item.spoken_seconds = brief::SpokenSeconds(item.text);
  return item;
}

void Daemon::keepBriefing(protocol::BacklogItem item, const std::vector<std::uint8_t>&, const std::string&) {
  base::SteadyTime began = base::SteadyNow();
  item = traitsNow(std::move(item));
  base::Duration guessed = base::SteadyNow() - began;
  std::string id = item.id, name = item.identity.name, project = item.project, kind = item.kind,
              kindFrom = item.kind_from;
  int seconds = item.spoken_seconds;
  if (auto st = backlog->Enqueue(std::move(item)); !st) {
    logf("backlog: saving briefing: %v", st.error());
    return;
  }
  auto items = backlog->Items();
  logf("backlog: retained briefing %s from %s (%s), %d waiting; a %s (%s), %ds, first guess in %s", id, name, project,
       backlog->Count(), kind, kindFrom, seconds, guessed);
  cardChanged();
  protocol::Backlog frame;
  frame.backlog = protocol::RankBacklog(items);
  hub->broadcast(frame);
}

}  // namespace pellora::daemon
