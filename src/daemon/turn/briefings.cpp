// The briefings worker's loop: a briefing per finished turn, the sign-off
// when the model gives none and the fallback is on (and the sign-off says
// something), silence otherwise; at shut-down what is left is kept.
#include "daemon/turn/briefings.h"

#include <thread>

#include "base/spaces.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "brief/roles.h"
#include "brief/turn.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

std::string firstLine(std::string_view text, std::size_t bytes) {
  std::string line = base::CollapseSpace(text);
  if (line.size() <= bytes) return line;
  return line.substr(0, bytes) + "…";
}

std::unique_ptr<briefings> briefings::New(std::shared_ptr<brief::Summarizer> summarizer, Deliver deliver,
                                          base::LogFunc logf, bool fallback) {
  std::unique_ptr<briefings> b(new briefings());
  std::thread([state = b->state, summarizer, deliver, logf, fallback] {
    run(state, summarizer, deliver, logf, fallback);
    state->ended.Close();
  }).detach();
  return b;
}

briefings::~briefings() {
  state->abandoned = true;
  state->work.Cancel();
  state->in.Close();
}

bool briefings::submit(briefing job) { return state->in.TrySend(std::move(job)); }

void briefings::stopWork() {
  state->work.Cancel();
  state->in.Close();
}

bool briefings::waitEnded(base::Duration bound) { return state->ended.WaitFor(bound); }

void briefings::run(std::shared_ptr<shared> state, std::shared_ptr<brief::Summarizer> summarizer, Deliver deliver,
                    base::LogFunc logf, bool fallback) {
  for (;;) {
    auto next = state->in.Receive(base::Context::Background());
    if (!next) return;
    const briefing& job = *next;
    brief::Turn turn;
    turn.Project = job.answer->project;
    turn.Session = job.label;
    turn.Ask = job.turn.Ask;
    turn.Answer = job.turn.Answer;
    turn.Did = job.turn.Did;
    turn.Failed = job.turn.Failed;
    brief::RetryOutcome out = brief::SummarizeWithRetry(state->work, *summarizer, turn);
    base::Duration elapsed = std::chrono::round<std::chrono::milliseconds>(out.elapsed);
    if (state->abandoned) continue;
    if (!out.err) {
      logf("briefing %s outcome=ok attempts=%d elapsed=%s chars=%d from=%d: %s", job.label, out.attempts, elapsed,
           out.text.size(), job.spoken.size(), firstLine(out.text, 160));
      deliver(job, out.text);
    } else if (state->work.Done() && state->kept) {
      // The daemon is stopping: the turn was never briefed, so it waits in
      // the backlog with its sign-off rather than being lost.
      logf("briefing %s outcome=kept attempts=%d elapsed=%s err=%v", job.label, out.attempts, elapsed, *out.err);
      state->kept(job);
    } else if (fallback && !base::TrimSpace(job.spoken).empty()) {
      logf("briefing %s outcome=fallback attempts=%d elapsed=%s err=%v", job.label, out.attempts, elapsed, *out.err);
      deliver(job, job.spoken);
    } else {
      logf("briefing %s outcome=silent attempts=%d elapsed=%s err=%v", job.label, out.attempts, elapsed, *out.err);
      if (state->silenced) state->silenced(job);
    }
  }
}

void keepWithoutBriefing(Daemon& d, const registry::Session& s, const protocol::Answer& answer,
                         const std::string& label, const std::string& spoken) {
  // Without a briefing and without the fallback the turn would leave no
  // trace beyond the session's last answer: its text waits in the backlog.
  d.logf("answer from %s (%s) not spoken: no briefing could be produced and the sign-off fallback is off, so it is "
         "kept",
         label, answer.project);
  d.recordSummary(&answer, "");
  d.retainBacklogFor(s, answer, spoken, "no briefing could be produced");
}

void Daemon::keepUnbriefed(const briefing& job) {
  recordSummary(job.answer.get(), "");
  if (base::TrimSpace(job.spoken).empty()) return;
  retainBacklogFor(job.session, *job.answer, job.spoken, "the daemon stopped before it was briefed");
}

}  // namespace pellora::daemon
