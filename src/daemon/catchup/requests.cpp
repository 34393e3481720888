// Catch-up requests: answering one (from a routed plan or POST /catchup),
// the last list kept for follow-ups and shown to the routing model, and the
// guess ahead of routing that starts the brain early.
#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "brief/roles.h"
#include "daemon/call/code.h"
#include "daemon/catchup/catchup.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "json/parse.h"
#include "json/record.h"
#include "net/server.h"
#include "protocol/scene.h"
#include "voice/report.h"

namespace pellora::daemon {

namespace {

// The reply of POST /catchup.
struct catchUpReply {
  std::optional<catchup::Answer> answer;
  std::int64_t elapsedMS = 0;
  std::string spoken;
};
// The answer key is left out when there is none, as after a refusal, so a client tells a refusal
// by its absence; the elapsed time and the spoken text are written either way.
void to_json(json::Value& j, const catchUpReply& v) {
  json::Writer w(j);
  if (v.answer) w.Always("answer", *v.answer);
  w.Always("elapsed_ms", v.elapsedMS);
  w.Always("spoken", v.spoken);
}

// A refusal is both said aloud and returned, so POST /catchup carries the same sentence the user
// hears. The empty answer marks it as a refusal, and the list kept from before stays as it was.
std::pair<std::string, std::optional<catchup::Answer>> refuse(Daemon& d, const std::string& sentence) {
  d.sayAsPellora(sentence);
  return {sentence, std::nullopt};
}

std::string suggestionCount(std::size_t n) {
  return n == 1 ? std::string("1 suggestion") : base::Sprintf("%d %ss", n, "suggestion");
}

}  // namespace

// Returns the last list while it is fresh, or null when there is none, it has no suggestions or it
// is too old. The limit itself counts as fresh unless strictly is set: at exactly 15 minutes a
// routed follow-up is still served, but a guess ahead of routing is not, since the request it
// prepares for would arrive past the limit.
std::shared_ptr<const lastCatchUp> keptCatchUp(Daemon& d, base::Time now, bool strictly) {
  std::shared_ptr<const lastCatchUp> last;
  {
    // The lock covers only the copy of the pointer. A kept list is replaced as a whole and not
    // edited, so the checks below and the callers can read this one without the lock even while a
    // newer list takes its place.
    std::lock_guard lock(d.catchups->mu);
    last = d.catchups->last;
  }
  if (!last || !last->answer || last->answer->Suggestions.empty()) return nullptr;
  const base::Duration age = now.Sub(last->at);
  if (strictly ? age >= kCatchUpListKept : age > kCatchUpListKept) return nullptr;
  return last;
}

// Picks one of three ways to answer: an item number above 0 follows up on the kept list, a blank
// project asks for the overview, and a named project asks for that project. The item number wins
// if both are given. Beats are spoken while the brain works; the returned text is those beats
// joined, for the caller's reply.
std::pair<std::string, std::optional<catchup::Answer>> answerCatchUp(Daemon& d, const base::Context& ctx,
                                                                    const brief::Intent& intent, base::Time heard) {
  catchup::Brain* brain = catchupBrain(d);
  if (brain == nullptr) return refuse(d, "I cannot look into projects with model calls turned off.");

  // Shared ownership, because speakBeat hands the timing to a callback that runs once the scene
  // goes out, which can be after this function has returned.
  auto timing = std::make_shared<catchUpTiming>();
  timing->asked = heard;
  std::mutex spokenMu;
  std::vector<std::string> spoken;
  // Captures this frame's locals by reference, so the brain must be done with it when its call
  // returns. The first beat's time is taken before speaking, so it measures when the beat was
  // ready and not when it was heard.
  catchup::BeatFunc onBeat = [&](const catchup::Beat& beat) {
    timing->markFirstBeat(d.routingNow());
    speakBeat(d, beat, timing);
    std::lock_guard lock(spokenMu);
    spoken.push_back(beat.Say);
  };
  // Has to run before the brain is called: beats can be on their way while it still works, and
  // their log lines read the project name from the timing.
  auto about = [&](const std::string& project) {
    std::lock_guard lock(timing->mu);
    timing->project = project;
  };

  catchup::Answer answer;
  std::string project, dir;
  if (intent.Item > 0) {
    std::shared_ptr<const lastCatchUp> last = keptCatchUp(d, d.routingNow(), false);
    if (!last) {
      return refuse(d, "I do not have a list from just now to pick from. Ask me where you left off on a project first.");
    }
    const std::vector<catchup::Item>& items = last->answer->Suggestions;
    // Item numbers count from 1, so with 2 suggestions item 2 reads index 1 and item 3 is refused.
    // The cast cannot meet a negative number, as the branch needs an item above 0.
    if (static_cast<std::size_t>(intent.Item) > items.size()) {
      return refuse(d, base::Sprintf("There were only %s.", suggestionCount(items.size())));
    }
    const catchup::Item& chosen = items[intent.Item - 1];
    // Items of an overview are projects, so picking one runs a full project catch-up, and its
    // answer then becomes the kept list. The project is looked up again by name because it may no
    // longer be known since the overview was made.
    if (last->answer->Kind == "overview") {
      std::optional<catchup::ProjectRef> ref = catchUpProject(d, chosen.Project);
      if (!ref) return refuse(d, "I lost track of where " + chosen.Project + " lives.");
      about(ref->Name);
      project = ref->Name;
      dir = ref->Dir;
      answer = brain->Project(ctx, *ref, onBeat);
    } else {
      about(last->project);
      project = last->project;
      dir = last->dir;
      answer = brain->Detail(ctx, catchup::ProjectRef{last->project, last->dir}, chosen, intent.Item, onBeat);
    }
  } else if (base::TrimSpace(intent.Project).empty()) {
    about("every project");
    answer = brain->Overview(ctx, catchUpProjects(d), onBeat);
  } else {
    std::optional<catchup::ProjectRef> ref = catchUpProject(d, intent.Project);
    if (!ref) return refuse(d, base::Sprintf("I do not know a project called %s.", intent.Project));
    about(ref->Name);
    project = ref->Name;
    dir = ref->Dir;
    answer = brain->Project(ctx, *ref, onBeat);
  }

  // A detail answer does not replace the list, so after hearing about suggestion 1 the user can
  // still ask for suggestion 2 of the same list. For an overview, project and dir are stored
  // empty.
  if (answer.Kind != "detail") {
    auto kept = std::make_shared<lastCatchUp>();
    kept->answer = std::make_shared<const catchup::Answer>(answer);
    kept->project = project;
    kept->dir = dir;
    kept->at = d.routingNow();
    std::lock_guard lock(d.catchups->mu);
    d.catchups->last = std::move(kept);
  }
  std::string name;
  base::Duration first;
  {
    std::lock_guard lock(timing->mu);
    name = timing->project;
    first = timing->firstBeat;
  }
  d.logf("catchup: %s answered (%s): gather %s, compose %s, first beat ready %s after the request, cached %v, "
         "fallback %v",
         name, answer.Kind, voice::roundToMillisecond(answer.Gather), voice::roundToMillisecond(answer.Compose),
         voice::roundToMillisecond(first), answer.Cached, answer.Fallback);
  std::lock_guard lock(spokenMu);
  return {base::Join(spoken, " "), std::move(answer)};
}

std::string Daemon::runCatchUp(const base::Context& ctx, const brief::Intent& intent, base::Time heard) {
  return answerCatchUp(*this, ctx, intent, heard).first;
}

// The numbers written here are the ones the routing model can hand back as the item, so they must
// start at 1 and follow the order of Suggestions. An item without a label shows its evidence
// title, as in "2. Issue 2". The text is empty when no fresh list is kept.
std::string Daemon::catchUpContext() {
  std::shared_ptr<const lastCatchUp> last = keptCatchUp(*this, routingNow(), false);
  if (!last) return "";
  std::string text = last->answer->Kind == "overview" ? std::string("Across all projects; each item is a project:\n")
                                                     : base::Sprintf("On project %s:\n", last->project);
  int n = 0;
  for (const catchup::Item& item : last->answer->Suggestions) {
    text += base::Sprintf("%d. %s", ++n, item.Label.empty() ? item.Evidence.Title : item.Label);
    if (!item.Why.empty()) text += base::Sprintf(" (%s)", item.Why);
    text += "\n";
  }
  return text;
}

// Nothing is spoken or kept here; it only starts brain work that the routed request may use. The
// tests run from the narrowest guess to the widest, and the first that fits ends the search.
void Daemon::prefetchCatchUp(const std::string& text) {
  catchup::Brain* brain = catchupBrain(*this);
  if (brain == nullptr) return;
  const Tables& t = tables();
  std::string verb, ordinal;
  if (RE2::PartialMatch(text, *t.catchUpMoreRe, &verb, &ordinal)) {
    std::shared_ptr<const lastCatchUp> last = keptCatchUp(*this, routingNow(), true);
    if (last && last->answer->Kind == "project") {
      const std::vector<catchup::Item>& items = last->answer->Suggestions;
      const std::string word = base::ToLower(ordinal);
      // Stays 0 for a word the table does not know, and the range check below then drops the
      // guess. With 3 suggestions "last" gives 3; a position past the end is dropped too, and the
      // text goes on to the request patterns.
      int n = 0;
      if (word == "last") {
        n = static_cast<int>(items.size());
      } else if (auto it = t.catchUpOrdinals.find(word); it != t.catchUpOrdinals.end()) {
        n = it->second;
      }
      if (n >= 1 && static_cast<std::size_t>(n) <= items.size()) {
        logf("catchup: starting on suggestion %d ahead of routing", n);
        brain->SpeculateDetail(catchup::ProjectRef{last->project, last->dir}, items[n - 1], n);
        return;
      }
    }
  }
  if (!RE2::PartialMatch(text, *t.catchUpRequestRe)) return;
  if (std::optional<catchup::ProjectRef> named = namedProjectIn(*this, text)) {
    logf("catchup: starting on %s ahead of routing", named->Name);
    brain->SpeculateProject(*named);
    return;
  }
  if (RE2::PartialMatch(text, *t.catchUpNextRe)) {
    logf("catchup: starting on every project ahead of routing");
    brain->SpeculateOverview(catchUpProjects(*this));
    return;
  }
  // The text looks like a catch-up request but names no known project and does not ask what is
  // next, so no single answer can be guessed and the brain prefetches for the whole project list.
  brain->PrefetchAll(catchUpProjects(*this));
}

void Daemon::handleCatchUpHTTP(net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = json::DecodeFirst<protocol::CatchUpRequest>(r.body);
  if (!req) return net::HttpError(w, "bad request", 400);
  // Both times are taken before the routing lock, so the reported milliseconds include the wait
  // for whoever holds it. The steady clock keeps them right if the wall clock is set meanwhile.
  const base::SteadyTime began = base::SteadyNow();
  const base::Time heard = routingNow();
  brief::Intent intent;
  intent.Kind = "catchup";
  intent.Project = req->project;
  intent.Item = req->item;
  catchUpReply reply;
  {
    std::lock_guard lock(routing);
    auto [spoken, answer] = answerCatchUp(*this, r.ctx, intent, heard);
    reply.spoken = std::move(spoken);
    reply.answer = std::move(answer);
  }
  reply.elapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyNow() - began).count();
  writeJSON(w, json::Encode(reply));
}

}  // namespace pellora::daemon
