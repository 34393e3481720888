// The brain's glance slot and the overview across projects.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/brain.h"
#include "catchup/brain_state.h"
#include "catchup/overview.h"

namespace pellora::catchup {

namespace {

// Name, directory and order all count, so the same projects listed in another order make a
// different key and cause a new pass.
std::string listKey(const std::vector<ProjectRef>& projects) {
  std::vector<std::string> pieces;
  pieces.reserve(projects.size());
  for (const ProjectRef& p : projects) pieces.push_back(p.Name + "=" + p.Dir);
  return base::Join(pieces, "\n");
}

}  // namespace

std::vector<Glance> Recent(const std::vector<Glance>& glances, base::Time now, base::Duration window) {
  std::vector<Glance> out;
  for (const Glance& g : glances) {
    // An activity exactly 14 days old still passes a window of 14 days. One in the future gives a
    // negative age and passes too.
    if (!g.LastActivity.IsZero() && now.Sub(g.LastActivity) <= window) out.push_back(g);
  }
  return out;
}

// A change in any of these values starts a new overview composition, as the text is compared
// whole. The order of the glances matters as well.
std::string glanceKey(const std::vector<Glance>& glances) {
  std::string key;
  for (const Glance& g : glances) {
    key += base::Sprintf("%s|%s|%d|%d|%d|%d|%d|%d\n", g.Name, g.LastActivity.FormatRFC3339(), g.OpenPRs, g.FailingPRs,
                         g.Unmerged, g.WIP, g.Issues, g.QAOpen);
  }
  return key;
}

std::pair<std::vector<Glance>, base::Duration> Brain::Glances(const base::Context& ctx,
                                                              const std::vector<ProjectRef>& projects) {
  State& st = *state_;
  const std::string key = listKey(projects);
  std::shared_ptr<glanceFlight> f;
  bool reuse = false;
  {
    std::lock_guard lock(st.mu);
    const std::shared_ptr<glanceFlight>& slot = st.glances;
    // There is a single slot, so asking for another list replaces it even while its pass is
    // running; those already waiting keep their own pointer to the old one.
    if (slot && slot->key == key && (!slot->finished || st.now().Sub(slot->at) < kGlanceReuse)) {
      f = slot;
      reuse = true;
    } else {
      f = std::make_shared<glanceFlight>();
      f->key = key;
      st.glances = f;
    }
  }
  if (reuse) {
    (void)f->done.Receive(ctx);
    std::lock_guard lock(st.mu);
    if (f->finished) return {f->glances, f->elapsed};
    return {{}, base::Duration::zero()};
  }

  base::Context limited = base::Context::Background().WithTimeout(kGlanceLimit);
  // The length of the pass is measured on the steady clock, which SetClock does not replace. The
  // age of the slot uses the state's clock.
  const base::SteadyTime began = base::SteadyNow();
  std::vector<Glance> glances = st.gatherer->Glances(limited, projects);
  const base::Duration elapsed = base::SteadyNow() - began;
  limited.Cancel();
  {
    std::lock_guard lock(st.mu);
    // Copied rather than moved, because the same list is still logged and returned below.
    f->glances = glances;
    f->finished = true;
    f->at = st.now();
    f->elapsed = elapsed;
  }
  // Everything the waiters read is stored by now; closing any earlier could send them away with an
  // empty list.
  f->done.Close();
  st.log("catchup: glanced at %d projects in %s", glances.size(), roundMS(elapsed));
  return {std::move(glances), elapsed};
}

void Brain::PrefetchAll(const std::vector<ProjectRef>& projects) {
  auto st = state_;
  background(st, [st, projects] {
    Brain b(st);
    (void)b.Glances(base::Context::Background(), projects);
  });
}

Answer Brain::Overview(const base::Context& ctx, const std::vector<ProjectRef>& projects, const BeatFunc& beat) {
  auto [glances, elapsed] = Glances(ctx, projects);
  std::shared_ptr<State> st = state_;
  // Filtered before the fingerprint is made, so a change in a project outside the window does not
  // cause a new composition.
  std::vector<Glance> recent = Recent(glances, st->now(), kRecentWindow);
  if (recent.size() < glances.size()) {
    st->log("catchup: overview leaves out %d of %d projects with nothing in the last %s",
            glances.size() - recent.size(), glances.size(), kRecentWindow);
  }
  // Answered on the spot, without the model or a flight, so nothing is stored for reuse. The beat
  // function is called here because no flight will do it.
  if (recent.empty()) {
    Beat quiet{.Kind = "overview", .Say = "Nothing has moved in any project in the last two weeks."};
    if (beat) beat(quiet);
    return Answer{.Kind = "overview", .Beats = std::vector<Beat>{quiet}, .Gather = elapsed};
  }
  const base::Duration pass = elapsed;
  // Owns copies of the recent glances and the pass time, since the composition may outlast this
  // call.
  Composer composer = [st, recent, pass](const BeatFunc& add) {
    base::Context composeCtx = base::Context::Background().WithTimeout(kComposeLimit);
    Answer a = ComposeOverview(composeCtx, st->model.get(), st->now(), pass, st->logFunc(), recent);
    composeCtx.Cancel();
    st->log("catchup: overview composed in %s (%d suggestions, fallback %v)", roundMS(a.Compose),
            a.Suggestions.size(), a.Fallback);
    return handOver(std::move(a), add);
  };
  // All overviews share one key, so a different set of recent glances replaces the previous flight
  // instead of standing beside it.
  Answer out = composeAnswer(st, "overview", glanceKey(recent), beat, std::move(composer));
  out.Gather = elapsed;
  return out;
}

void Brain::SpeculateOverview(const std::vector<ProjectRef>& projects) {
  auto st = state_;
  // Fills both the glance slot and the overview's flight. A later Overview call with unchanged
  // glances then joins the running composition or takes its finished answer.
  background(st, [st, projects] {
    Brain b(st);
    (void)b.Overview(base::Context::Background(), projects, nullptr);
  });
}

}  // namespace pellora::catchup
