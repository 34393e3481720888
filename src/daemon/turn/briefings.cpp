// The briefings worker's loop: a briefing per finished turn, the sign-off
// when the model gives none and the fallback is on, silence otherwise.
#include "daemon/turn/briefings.h"

#include <thread>

#include "base/spaces.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "brief/roles.h"
#include "brief/turn.h"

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
    if (!out.err) {
      logf("briefing %s outcome=ok attempts=%d elapsed=%s chars=%d from=%d: %s", job.label, out.attempts, elapsed,
           out.text.size(), job.spoken.size(), firstLine(out.text, 160));
      deliver(job, out.text);
    } else if (fallback) {
      logf("briefing %s outcome=fallback attempts=%d elapsed=%s err=%v", job.label, out.attempts, elapsed, *out.err);
      deliver(job, job.spoken);
    } else {
      logf("briefing %s outcome=silent attempts=%d elapsed=%s err=%v", job.label, out.attempts, elapsed, *out.err);
      if (state->silenced) state->silenced(job);
    }
  }
}

}  // namespace pellora::daemon
