// The briefings worker: finished turns wait in a queue of 16 and a model
// writes the spoken briefing of each, one at a time on one task. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signal.h"
#include "convo/turn.h"
#include "protocol/session.h"
#include "registry/registry.h"

namespace pellora::brief {
class Summarizer;
}

namespace pellora::daemon {

// One finished turn waiting for its briefing.
struct briefing {
  registry::Session session;
  std::shared_ptr<const protocol::Answer> answer;
  std::string label;
  convo::Turn turn;
  std::string spoken;  // the agent's own closing text, prepared for speech: the fallback
};

inline constexpr std::size_t kBriefingQueue = 16;

class briefings {
 public:
  using Deliver = std::function<void(const briefing& job, const std::string& text)>;

  // Starts the worker's task with a context of its own.
  static std::unique_ptr<briefings> New(std::shared_ptr<brief::Summarizer> summarizer, Deliver deliver,
                                        base::LogFunc logf, bool fallback);
  // Ends the worker's task (the daemon's lives until the process exits).
  ~briefings();

  // Queues a job without waiting; false when 16 already wait, or once the
  // worker has stopped.
  bool submit(briefing job);
  // Cancels the worker's model calls and closes its queue without waiting:
  // the turn in the model's hands and those still queued go to the kept hook
  // (when set; else they end as a failed briefing would).
  void stopWork();
  // Waits at most `bound` for the worker to finish the queued jobs and
  // end, after stopWork; false when it is still running.
  bool waitEnded(base::Duration bound);

  // Sets what runs when a turn ends with no briefing and no fallback; call
  // it once, right after New, before any job is submitted.
  void setSilenced(std::function<void(const briefing& job)> hook) { state->silenced = std::move(hook); }
  // Sets what runs for a turn left unbriefed because the worker stopped;
  // the same rules as setSilenced.
  void setKept(std::function<void(const briefing& job)> hook) { state->kept = std::move(hook); }

 private:
  // What the worker's task shares with the object; the task holds it too.
  struct shared {
    base::Chan<briefing> in{kBriefingQueue};
    base::Context work = base::Context::Background().WithCancel();
    std::function<void(const briefing& job)> silenced;
    std::function<void(const briefing& job)> kept;
    // Set when the object goes: the task may outlive its owner, whose
    // callbacks it must then no longer run.
    std::atomic<bool> abandoned{false};
    base::Signal ended;  // closed by the worker's task as it returns
  };
  briefings() = default;
  static void run(std::shared_ptr<shared> state, std::shared_ptr<brief::Summarizer> summarizer, Deliver deliver,
                  base::LogFunc logf, bool fallback);

  std::shared_ptr<shared> state = std::make_shared<shared>();
};

class Daemon;

// A turn that got no briefing and is not spoken by its sign-off: kept in
// the backlog with the sign-off, its summary recorded as unavailable.
void keepWithoutBriefing(Daemon& d, const registry::Session& s, const protocol::Answer& answer,
                         const std::string& label, const std::string& spoken);

// The text on one line, cut after `bytes` bytes with "…" when longer.
std::string firstLine(std::string_view text, std::size_t bytes);

}  // namespace pellora::daemon
