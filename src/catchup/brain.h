// The catch-up brain: the one object through which the daemon answers where
// a project was left off, what to work on next (on one project or across
// all of them) and more about one suggestion. In front of the slow work it
// keeps a short-lived snapshot cache (one gather per directory at a time,
// reused 45 s), the glance slot (one pass per project list, reused 2 min)
// and the answer flights: one composition per question and fingerprint,
// which every asker follows beat by beat however late it joins, reused for
// 30 minutes unless it was a fallback.
//
// Thread-safe. Lock order: the brain's lock before an answer flight's own;
// no lock is held while gathering, looking, composing or calling a beat
// function. Background work (compositions, speculations, prefetches) runs
// on tasks of its own that keep the brain's state alive until they end, so
// the Brain object may go before them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "catchup/answer.h"
#include "catchup/compose.h"
#include "catchup/glance.h"
#include "catchup/model.h"
#include "catchup/snapshot.h"

namespace pellora::catchup {

// How long each piece is kept or may take.
inline constexpr base::Duration kSnapshotReuse = std::chrono::seconds(45);
inline constexpr base::Duration kGatherLimit = std::chrono::seconds(20);
inline constexpr base::Duration kAnswerReuse = std::chrono::minutes(30);
inline constexpr base::Duration kGlanceReuse = std::chrono::minutes(2);
inline constexpr base::Duration kGlanceLimit = std::chrono::seconds(30);
inline constexpr base::Duration kExcerptLimit = std::chrono::seconds(5);
inline constexpr base::Duration kLookLimit = std::chrono::seconds(15);
inline constexpr base::Duration kComposeLimit = std::chrono::seconds(90);
// An overview takes the projects that moved within this window.
inline constexpr base::Duration kRecentWindow = std::chrono::hours(24 * 14);

class Brain {
 public:
  struct State;

  // `model` may be null (no model: every answer comes from the evidence
  // alone); `logf` unset logs nothing.
  Brain(std::shared_ptr<const Gatherer> gatherer, std::shared_ptr<catchup::Model> model,
        std::optional<base::LogFunc> logf);
  ~Brain();
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;

  // Replaces the wall clock behind the caches' ages and the overview's
  // window; set before first use.
  void SetClock(std::function<base::Time()> now);

  // The project's snapshot, shared with every asker of the same directory
  // within 45 s. Never fails: a caller whose `ctx` ends while another's
  // gather runs gets a placeholder that misses "anything, in time".
  std::shared_ptr<const catchup::Snapshot> Snapshot(const base::Context& ctx, const ProjectRef& ref);
  void Prefetch(const ProjectRef& ref);

  // Beat functions (BeatFunc, may be empty) are called on the asker's task,
  // once per beat, in order, with no lock held.

  // Where the project was left off and what to do next.
  Answer Project(const base::Context& ctx, const ProjectRef& ref, const BeatFunc& beat);
  void SpeculateProject(const ProjectRef& ref);

  // More about suggestion `n` (from 1) of a project answer.
  Answer Detail(const base::Context& ctx, const ProjectRef& ref, const Item& item, int n, const BeatFunc& beat);
  void SpeculateDetail(const ProjectRef& ref, const Item& item, int n);

  // The glances of the projects, shared with every asker of the same list
  // within 2 minutes, and how long their pass took; empty for a caller whose
  // `ctx` ends while another's pass runs.
  std::pair<std::vector<Glance>, base::Duration> Glances(const base::Context& ctx,
                                                         const std::vector<ProjectRef>& projects);
  void PrefetchAll(const std::vector<ProjectRef>& projects);

  // What to work on next across the projects.
  Answer Overview(const base::Context& ctx, const std::vector<ProjectRef>& projects, const BeatFunc& beat);
  void SpeculateOverview(const std::vector<ProjectRef>& projects);

  // How many answer flights the brain holds (for checks).
  std::size_t answerFlights() const;

 private:
  // A handle on the same caches, for the background forms.
  // A handle on the state for the brain's own tasks; it waits for nothing.
  explicit Brain(std::shared_ptr<State> state) : state_(std::move(state)), owner_(false) {}

  std::shared_ptr<State> state_;
  bool owner_ = true;
};

// The gather step times for the log: "git 120ms, wip 45ms, gh prs 1.2s".
std::string steps(const std::map<std::string, base::Duration>& table);
// The glances whose last activity is set and at most `window` before `now`
// (the future included), in their order.
std::vector<Glance> Recent(const std::vector<Glance>& glances, base::Time now, base::Duration window);
// The fingerprint of an overview: one line per glance of its name, last
// activity and counts.
std::string glanceKey(const std::vector<Glance>& glances);

}  // namespace pellora::catchup
