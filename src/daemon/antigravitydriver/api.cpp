// The daemon's end of agy's language-server API: the service started from
// the configuration at run time, and the one observer through which every
// event of it enters the daemon, in a fixed order of steps.
#include "antigravity/lsapi/service.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

// The configured reason is logged before the switch is looked at, so the log holds it even when
// the API is off and no service is made.
void Daemon::startAntigravityAPI(const base::Context& ctx) {
  logf("antigravity API: %s", cfg.AntigravityAPIWhy);
  if (!cfg.AntigravityAPI) return;
  lsapi::Options options;
  options.Root = cfg.AntigravityRoot;
  options.StatePath = cfg.StateDir;
  // Runs onAntigravityEvent for each event the service reports. The lambda captures the daemon
  // itself, so the daemon has to outlive the service's run.
  options.Observer = [this](const lsapi::Event& ev) { onAntigravityEvent(ev); };
  options.Logf = logf;
  auto service = lsapi::Service::New(std::move(options));
  if (!service) {
    logf("antigravity API: %v", service.error());
    return;
  }
  // A plain pointer is kept because ownership moves into agyAPI under the lock, while the
  // background task calls Run without holding mu. agyAPI must therefore not be reset while that
  // task runs.
  lsapi::Service* running = nullptr;
  {
    std::lock_guard lock(mu);
    // Leaving here destroys the service just built and starts neither background task, so a second
    // call changes nothing.
    if (agyAPI) return;  // never a second service
    agyAPI = std::move(*service);
    running = agyAPI.get();
  }
  (void)background->Go([running, ctx] { running->Run(ctx); });
  (void)background->Go([this, ctx] { watchAgyWaits(ctx); });
}

lsapi::Service* Daemon::AntigravityAPI() {
  std::lock_guard lock(mu);
  return agyAPI.get();
}

// Words for the log line of a wait. With no description and the target "git push origin main" the
// result is "approval to run git push origin main"; targets are clipped at 40. A step without a
// permission request, or no step, gives "an answer".
std::string waitingOn(const lsapi::Step* step) {
  if (step == nullptr || !step->RequestedInteraction || !step->RequestedInteraction->Permission) return "an answer";
  const lsapi::PermissionSpec& p = *step->RequestedInteraction->Permission;
  if (!p.actionDescription.empty()) return "approval: " + p.actionDescription;
  return "approval to run " + clipLine(p.resource.target, 40);
}

namespace {

std::string agyStepWords(const lsapi::Step* step) {
  if (step == nullptr) return "began";
  if (step->Type == "CORTEX_STEP_TYPE_PLANNER_RESPONSE") return "the model thinking";
  if (step->Type == "CORTEX_STEP_TYPE_RUN_COMMAND") return "a command";
  if (step->Type == "CORTEX_STEP_TYPE_USER_INPUT") return "a user message";
  return "a tool call";
}

}  // namespace

// The session, reply and feed handlers run before the log line and the ask handler after it. A
// reply's arrival is therefore logged ahead of the event that carried it.
void Daemon::onAntigravityEvent(const lsapi::Event& ev) {
  onAntigravitySession(ev);
  noteAgyReplyEvent(ev);
  onAntigravityFeed(ev);

  const std::string id = ev.ConversationID.substr(0, 12);
  const std::string suffix = ev.Replayed ? " (caught up)" : "";
  const lsapi::Step* step = ev.Step.get();
  if (ev.Kind == lsapi::kStatus) {
    logf("antigravity %s: %s%s", id, ev.Status, suffix);
  } else if (ev.Kind == lsapi::kWaiting) {
    logf("antigravity %s: waiting on %s%s", id, waitingOn(step), suffix);
  } else if (ev.Kind == lsapi::kConversation) {
    logf("antigravity %s: %q%s", id, clipLine(ev.Summary, 60), suffix);
  } else if (ev.Kind == lsapi::kProcessGone) {
    logf("antigravity: agy pid %d gone", ev.Process.PID);
  } else if (ev.Kind == lsapi::kStepStarted) {
    logf("antigravity %s: step %d %s%s", id, ev.StepIndex, agyStepWords(step), suffix);
  } else if (ev.Kind == lsapi::kProcessReady) {
    if (ev.Ready) {
      logf("antigravity: agy pid %d now has a token; its sessions are fully reachable", ev.Process.PID);
    } else {
      logf("antigravity: agy pid %d lost its token; its sessions fall back again", ev.Process.PID);
    }
  } else if (ev.Kind == lsapi::kStepFinished && step != nullptr) {
    // Other finished steps are not logged. A finished event without a step fails the test above
    // and matches no later kind, so it is passed over without touching the null pointer.
    if (step->Type == "CORTEX_STEP_TYPE_PLANNER_RESPONSE" && step->PlannerResponse &&
        !step->PlannerResponse->response.empty()) {
      logf("antigravity %s: said %q%s", id, clipLine(step->PlannerResponse->response, 80), suffix);
    } else if (step->Type == "CORTEX_STEP_TYPE_RUN_COMMAND") {
      logf("antigravity %s: ran a command%s", id, suffix);
    }
  } else if (ev.Kind == lsapi::kProcessAppeared) {
    if (ev.Ready) {
      logf("antigravity: agy pid %d appeared, token known%s", ev.Process.PID, suffix);
    } else {
      logf("antigravity: agy pid %d appeared, no token yet; its sessions fall back until the agent runs a command",
           ev.Process.PID);
    }
  } else if (ev.Kind == lsapi::kWaitingResolved) {
    logf("antigravity %s: a waiting step was answered%s", id, suffix);
  }

  // Stands outside the chain, so it runs for each kind of event, including those that log nothing.
  onAntigravityAsk(ev);
}

}  // namespace pellora::daemon
