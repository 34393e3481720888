// The brain's inner records, shared by brain.cpp (snapshots, answer
// flights, the project answer and the drill-down) and brain_overview.cpp
// (the glance slot and the overview). Not for other users.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "catchup/brain.h"

namespace pellora::catchup {

// One gather of one project's snapshot; `done` is closed when it ends.
struct snapFlight {
  base::Chan<bool> done{0};
  std::shared_ptr<const catchup::Snapshot> snap;  // null while gathering
  base::Time at;
};

// One composition of one answer, followed by every asker of it.
struct answerFlight {
  std::mutex mu;
  std::condition_variable cond;
  std::vector<Beat> beats;
  bool done = false;
  std::shared_ptr<const Answer> answer;  // may stay null
  std::string key;                       // the fingerprint it was composed for
  base::Time at;

  void add(const Beat& beat);
  void finish(std::shared_ptr<const Answer> a, base::Time now);
  // Hands every beat to `beat` in order, waiting for new ones, until the
  // composer has returned; then its answer.
  std::shared_ptr<const Answer> follow(const BeatFunc& beat);
};

// One glance pass over one project list; `done` is closed when it ends.
struct glanceFlight {
  base::Chan<bool> done{0};
  std::vector<Glance> glances;
  bool finished = false;
  base::Time at;
  std::string key;
  base::Duration elapsed{};
};

// Makes one answer from a beat function, or none.
using Composer = std::function<std::shared_ptr<const Answer>(const BeatFunc& add)>;

struct Brain::State {
  std::shared_ptr<const Gatherer> gatherer;
  std::shared_ptr<catchup::Model> model;
  std::optional<base::LogFunc> logf;
  std::function<base::Time()> clock;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<snapFlight>> snaps;
  std::shared_ptr<glanceFlight> glances;
  std::map<std::string, std::shared_ptr<answerFlight>> flights;

  // The brain's own background tasks still running; the brain made with
  // the gatherer and model waits for them before it goes, as they use both
  // and the log.
  std::mutex tasksMu;
  std::condition_variable tasksDone;
  int tasks = 0;

  base::Time now() const { return clock ? clock() : base::Time::Now(); }
  // The log for the composers: a discarding one when there is none.
  base::LogFunc logFunc() const { return logf ? *logf : base::LogFunc(base::LogFunc::Sink{}); }
  template <class... Args>
  void log(std::string_view format, const Args&... args) const {
    if (logf) (*logf)(format, args...);
  }
};

// The answer of the flight under `key` for `fingerprint`, joined, reused or
// composed anew by running `composer` on a task of its own.
Answer composeAnswer(const std::shared_ptr<Brain::State>& st, const std::string& key, const std::string& fingerprint,
                     const BeatFunc& beat, Composer composer);
// The answer of a composer that does not stream, its beats passed to `add`
// first.
std::shared_ptr<const Answer> handOver(Answer a, const BeatFunc& add);
// Runs `fn` on a task of its own (inline when none can be started).
void background(const std::shared_ptr<Brain::State>& st, std::function<void()> fn);
// `d` rounded to the millisecond, halves away from zero.
base::Duration roundMS(base::Duration d);

}  // namespace pellora::catchup
