// The plan between routing and delivery: whether it is read back, the
// sentence that tells it back, the plan held for a yes with its 120 s wait
// (counted from the end of its read-back), and the plan's log lines and
// persona-feed sentences.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "brief/route.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/routing/routing.h"
#include "json/record.h"
#include "protocol/actions.h"
#include "walk/text.h"

namespace pellora::daemon {

namespace {

// Decides whether a plan needs a spoken yes and keeps the one plan that waits for it. readBack
// builds the question, holdPlan stores the plan with the ID of that speech, planWasHeard restarts
// its clock by that ID, and takePendingPlan empties the slot for the next utterance, which runs,
// drops, keeps or supersedes what it took. The slot, the member `plan`, is read and written here
// with `mu` held; stillQueued locks `mu` itself, so takePendingPlan releases it before that call.
std::string planShortID(const std::string& id) { return id.substr(0, 8); }

bool clearAndDeliverable(const brief::Intent& in) { return !in.Ambiguous && in.Undeliverable.empty(); }

}  // namespace

// If an ID occurs twice, the later candidate replaces the earlier one.
std::map<std::string, brief::RouteCandidate> candidatesByID(const std::vector<brief::RouteCandidate>& candidates) {
  std::map<std::string, brief::RouteCandidate> byID;
  for (const auto& c : candidates) byID[c.SessionID] = c;
  return byID;
}

std::string intentCount(std::size_t n) { return n == 1 ? "1 intent" : base::Sprintf("%d %ss", n, "intent"); }

// Only clear, deliverable sends can call for a yes; a plan of questions and starts goes ahead
// without one. `obvious` is the session the user has just been briefed on, or empty.
bool readBackNeeded(const std::vector<brief::Intent>& intents, const std::string& obvious) {
  auto clearSend = [](const brief::Intent& in) { return in.Kind == "send" && clearAndDeliverable(in); };
  if (std::none_of(intents.begin(), intents.end(), clearSend)) return false;
  std::vector<const brief::Intent*> sends;
  for (const auto& in : intents) {
    if (in.Kind == "send") sends.push_back(&in);
  }
  // Unclear sends are counted in `sends` too, so a named send skips the question only when it is
  // the sole send in the plan.
  if (sends.size() == 1 && sends[0]->Named && clearSend(*sends[0])) return false;
  if (obvious.empty()) return true;
  // With "A" as the obvious session, a send to A goes straight out, while sends to A and B are
  // read back because of B.
  return std::any_of(intents.begin(), intents.end(),
                     [&](const brief::Intent& in) { return clearSend(in) && in.SessionID != obvious; });
}

std::vector<std::string> droppedNotes(const brief::Plan& plan,
                                      const std::map<std::string, brief::RouteCandidate>& byID) {
  return plan.Dropped([&](const std::string& id) {
    auto it = byID.find(id);
    return nameOf(it == byID.end() ? brief::RouteCandidate{} : it->second);
  });
}

// Tells the usable intents first and the left-out ones after. The model's own wording is
// preferred; without it, a start names its project and other kinds give the kind and the session,
// such as "send" plus its name.
std::string readBack(const std::vector<brief::Intent>& intents, const std::vector<brief::RouteCandidate>& candidates) {
  const auto byID = candidatesByID(candidates);
  std::vector<std::string> phrases;
  for (const auto& in : intents) {
    if (!clearAndDeliverable(in)) continue;
    if (std::string say = base::TrimSpace(in.Say); !say.empty()) {
      phrases.push_back(say);
    } else if (in.Kind == "start") {
      phrases.push_back(base::Sprintf("starting a new %s session", in.Project));
    } else {
      auto it = byID.find(in.SessionID);
      phrases.push_back(in.Kind + " " + nameOf(it == byID.end() ? brief::RouteCandidate{} : it->second));
    }
  }
  std::string text;
  // The question is asked only when something is left to send; a plan with nothing usable yields
  // just the notes.
  if (!phrases.empty()) text = capitalise(walk::joinWords(phrases, "and")) + ". Send it?";
  for (const auto& note : droppedNotes(brief::Plan{intents}, byID)) {
    if (!text.empty()) text += " ";
    text += capitalise(note) + ", so I have left that part out.";
  }
  return text;
}

// The left-out cases are tested before the kind, so an unclear send is not described as if it were
// going out.
std::string describeIntent(const std::map<std::string, brief::RouteCandidate>& byID, const brief::Intent& in) {
  auto name = [&](const std::string& id) {
    auto it = byID.find(id);
    return nameOf(it == byID.end() ? brief::RouteCandidate{} : it->second);
  };
  if (in.Ambiguous) {
    std::vector<std::string> names;
    for (const auto& id : in.Options) names.push_back(name(id));
    return base::Sprintf("Left out, could not tell whether you meant %s: %s", walk::joinWords(names, "or"), in.Text);
  }
  if (!in.Undeliverable.empty()) return base::Sprintf("Left out, %s: %s", in.Undeliverable, in.Text);
  // "pellora" stands for the persona itself and is no candidate, so it is not looked up by ID.
  if (in.Kind == "show") return "Show " + (in.SessionID == "pellora" ? std::string("Pellora") : name(in.SessionID));
  if (in.Kind == "reply") return "For Pellora, answered directly";
  if (in.Kind == "ask") return base::Sprintf("Ask %s: %s", name(in.SessionID), in.Text);
  if (in.Kind == "start") return base::Sprintf("Start a new %s session: %s", in.Project, in.Text);
  if (in.Kind == "catchup") {
    if (in.Item > 0) return base::Sprintf("Catch-up, more on suggestion %d", in.Item);
    if (in.Project.empty()) return "Catch-up across every project";
    return "Catch-up on " + in.Project;
  }
  return base::Sprintf("Send to %s: %s", name(in.SessionID), in.Text);
}

// Writes each intent twice: a sentence for the persona's feed and a numbered line for the log.
void Daemon::logPlan(const brief::Plan& plan, const std::vector<brief::RouteCandidate>& candidates) {
  const auto byID = candidatesByID(candidates);
  auto name = [&](const std::string& id) {
    auto it = byID.find(id);
    return nameOf(it == byID.end() ? brief::RouteCandidate{} : it->second);
  };
  int n = 0;
  for (const auto& in : plan.Intents) {
    ++n;
    recordPellora("tool_call", "route", describeIntent(byID, in), false);
    // Replies, catch-ups and starts are handled first because their log lines name no session.
    if (in.Kind == "reply") {
      logf("routing:   %d. reply as Pellora: %q", n, in.Text);
    } else if (in.Kind == "catchup") {
      logf("routing:   %d. catch up on %q, item %d", n, in.Project.empty() ? "-" : in.Project, in.Item);
    } else if (in.Kind == "start") {
      logf("routing:   %d. start a new session in %q (%s): %q", n, in.Project,
           in.Undeliverable.empty() ? "-" : in.Undeliverable, in.Text);
    } else if (in.Ambiguous) {
      std::vector<std::string> options;
      for (const auto& id : in.Options) options.push_back(base::Sprintf("%s(%s)", name(id), planShortID(id)));
      logf("routing:   %d. %s, ambiguous between %s: %q", n, in.Kind, base::Join(options, ", "), in.Text);
    } else if (!in.Undeliverable.empty()) {
      logf("routing:   %d. %s to %s(%s), undeliverable (%s): %q", n, in.Kind, name(in.SessionID),
           planShortID(in.SessionID), in.Undeliverable, in.Text);
    } else {
      logf("routing:   %d. %s to %s(%s)%s: %q", n, in.Kind, name(in.SessionID), planShortID(in.SessionID),
           in.Named ? ", named" : "", in.Text);
    }
  }
}

// An injected clock, when set, replaces the real one for plan ages and the obvious target alike.
base::Time Daemon::routingNow() { return routingClock ? routingClock() : base::Time::Now(); }

// Gives a session only if the last thing spoken was a briefing on exactly one session, at a known
// time and no longer than kObviousTargetFor ago. With two sessions covered it would be a guess, so
// the result is empty.
std::string Daemon::obviousTarget() {
  auto spoken = spokenAbout();
  if (!spoken || spoken->Kind != "briefing" || spoken->Covered.size() != 1 || spoken->At.IsZero()) return "";
  if (routingNow().Sub(spoken->At) > kObviousTargetFor) return "";
  return spoken->Covered[0].SessionID;
}

bool Daemon::needsReadBack(const brief::Plan& plan) { return readBackNeeded(plan.Intents, obviousTarget()); }

bool Daemon::stillQueued(const std::string& id) {
  std::lock_guard lock(mu);
  return pending.count(id) > 0;
}

std::shared_ptr<pendingPlan> Daemon::takePendingPlan() {
  std::shared_ptr<pendingPlan> held;
  {
    std::lock_guard lock(mu);
    held = std::move(plan);
    plan.reset();
  }
  if (!held) return nullptr;
  // While the read-back still waits to be spoken, the plan cannot expire, however old it is; the
  // user has not heard the question yet.
  if (!held->utteranceID.empty() && stillQueued(held->utteranceID)) return held;
  const base::Duration age = routingNow().Sub(held->at);
  // The limit itself still counts: at a hold of 120 s, a plan aged exactly 120 s is returned and
  // one of 121 s is dropped. An expired plan is recorded and the apps are told.
  if (age <= kPlanHold) return held;
  logf("routing: a plan from %s ago expired before it was confirmed",
       std::chrono::duration_cast<base::Duration>(std::chrono::round<std::chrono::seconds>(age)));
  recordPellora("tool_call", "confirm", base::Sprintf("Not sent: nobody said yes within %s", kPlanHold), false);
  noPlanWaiting();
  return nullptr;
}

void Daemon::planWasHeard(const std::string& id) {
  std::lock_guard lock(mu);
  // The ID must match, so the end of some other speech, or of an older plan's read-back, does not
  // extend this plan. Empty IDs match nothing.
  if (plan && !id.empty() && plan->utteranceID == id) plan->at = routingNow();
}

// Broadcasts a status with nothing but its time filled in, so it belongs to no particular
// utterance and reaches the connected apps, not just the one that spoke.
void Daemon::noPlanWaiting() {
  protocol::UtteranceStatus st;
  st.ts = base::Time::Now();
  hub->broadcast(json::ToValue(st));
}

void Daemon::keepPlanWaiting(std::shared_ptr<pendingPlan> held) {
  std::lock_guard lock(mu);
  // A plan stored in the meantime is newer and stays; the older one is then let go.
  if (!plan) plan = std::move(held);
}

// Only reports the loss. The plan has already left the slot in takePendingPlan, so there is
// nothing to clear here.
void Daemon::supersedePlan(const std::shared_ptr<pendingPlan>& held) {
  if (!held) return;
  logf("routing: %s dropped, a new utterance arrived instead", intentCount(held->plan.Intents.size()));
  recordPellora("tool_call", "confirm", "Not sent: something new was said instead", false);
  noPlanWaiting();
}

void Daemon::holdPlan(pendingPlan held) {
  auto stored = std::make_shared<pendingPlan>(std::move(held));
  std::lock_guard lock(mu);
  // Replaces whatever is in the slot without a word, so a held plan has to be superseded before
  // this is called.
  plan = std::move(stored);
}

}  // namespace pellora::daemon
