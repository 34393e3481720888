// walk::Brain is the one entry point for walkthroughs: it resolves a
// request into a subject (shared by identical requests for 120 s), runs at
// most one plan (a flight) per subject and budget, lets every caller follow
// that flight from its first event, and hands a finished tour out again for
// 30 minutes while its code is unchanged. Built once and shared; Walk may be
// called from many threads at once. Its destructor waits for the flights,
// speculative starts and definitions lookups it started.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "walk/gather.h"
#include "walk/plan.h"
#include "walk/records.h"
#include "walk/resolve.h"

namespace pellora::walk {

// Receives one event of a plan; `more` tells that further events are
// already waiting.
using EventFunc = std::function<void(const Event& ev, bool more)>;

class Brain {
 public:
  std::shared_ptr<walk::Resolver> Resolver;
  std::shared_ptr<const walk::Gatherer> Gatherer;
  std::shared_ptr<const walk::Planner> Planner;
  std::optional<base::LogFunc> Logf;
  // The wall clock of the tables' ages; empty: the system's.
  std::function<base::Time()> Clock;

  Brain() = default;
  ~Brain();
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;

  // Runs or joins the flight for the request and returns its tour; `fn`
  // (may be empty) gets every event on this task, in order.
  base::Result<std::shared_ptr<Tour>> Walk(const base::Context& ctx, const Request& req, const EventFunc& fn);
  // Starts Walk for the request in the background and returns at once.
  void Speculate(const Request& req);
  // The shared, cached resolution of a request.
  base::Result<Subject> Resolve(const base::Context& ctx, const Request& req);

  // How many flights and resolutions the tables hold (for tests).
  std::pair<std::size_t, std::size_t> tableSizes();

 private:
  struct flight {
    std::mutex mu;
    std::condition_variable cond;
    std::vector<Event> events;
    bool done = false;
    std::shared_ptr<Tour> tour;
    std::string fp;
    base::Time at;

    void add(Event ev);
    void finish(std::shared_ptr<Tour> t, base::Time now);
    std::shared_ptr<Tour> follow(const EventFunc& fn);
  };
  struct resolution {
    std::mutex mu;  // guards subject, err and done
    std::condition_variable cond;
    Subject subject;
    std::optional<base::Error> err;
    bool done = false;
    base::Time at;
  };

  base::Time now() const;
  // Drops what can serve nobody any more; `mu_` held.
  void pruneLocked(base::Time now);
  std::shared_ptr<Tour> plan(const Subject& subject, const Budget& budget, base::Duration resolved,
                             const std::shared_ptr<flight>& f);
  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (Logf) (*Logf)(format, args...);
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<flight>> flights_;
  std::map<std::string, std::shared_ptr<resolution>> resolved_;
  base::TaskGroup tasks_;  // last: joined before the tables go
};

}  // namespace pellora::walk
