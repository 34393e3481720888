// The briefings worker: finished turns wait in a queue of 16 and a model
// writes the spoken briefing of each, one at a time on one task. Thread-safe.
#pragma once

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

  // Queues a job without waiting; false when 16 already wait.
  bool submit(briefing job);
  // Cancels the worker's model calls and takes no more jobs; the jobs
  // still queued fail at once (their fallback or silenced road runs).
  void stopWork();
  // Waits at most `bound` for the worker to finish the queued jobs and
  // end, after stopWork; false when it is still running.
  bool waitEnded(base::Duration bound);

  // Sets what runs when a turn ends with no briefing and no fallback; call
  // it once, right after New, before any job is submitted.
  void setSilenced(std::function<void(const briefing& job)> hook) { state->silenced = std::move(hook); }

 private:
  // What the worker's task shares with the object; the task holds it too.
  struct shared {
    base::Chan<briefing> in{kBriefingQueue};
    base::Context work = base::Context::Background().WithCancel();
    std::function<void(const briefing& job)> silenced;
    base::Signal ended;  // closed by the worker's task as it returns
  };
  briefings() = default;
  static void run(std::shared_ptr<shared> state, std::shared_ptr<brief::Summarizer> summarizer, Deliver deliver,
                  base::LogFunc logf, bool fallback);

  std::shared_ptr<shared> state = std::make_shared<shared>();
};

// The text on one line, cut after `bytes` bytes with "…" when longer.
std::string firstLine(std::string_view text, std::size_t bytes);

}  // namespace pellora::daemon
