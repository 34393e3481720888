// The walkthrough's two local routes: POST /walk runs a typed request and
// answers once planning ends; GET /walk/state tells where the current
// walkthrough is.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/walk/walk.h"
#include "json/marshal.h"
#include "json/record.h"
#include "net/server.h"
#include "protocol/scene.h"

namespace pellora::daemon {

// Holds `routing` for the whole run, so a second walkthrough request waits here until the first
// has finished planning. The reply is built after the lock is released. Text that is blank once
// trimmed is answered with 400, before any prefetch or lock.
void Daemon::handleWalkHTTP(net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = json::DecodeFirst<protocol::WalkRequest>(r.body);
  if (!req || base::TrimSpace(req->text).empty()) {
    net::HttpError(w, "bad request", 400);
    return;
  }
  // Taken before the wait for `routing`, so both `elapsed_ms` and the marks in `timing` include
  // the time spent queueing.
  const base::Time arrived = base::Time::Now();
  const int seconds = req->seconds > 0 ? req->seconds : walk::DefaultBudget;
  // Called before the lock is taken, so it need not wait for a run in progress. A request that
  // names its directory skips it.
  if (req->dir.empty()) prefetchWalk(req->text);
  brief::Intent intent;
  intent.Kind = "walk";
  intent.Project = req->project;
  intent.Text = req->text;
  walkRun run;
  {
    std::lock_guard lock(routing);
    run = runWalk(r.ctx, req->text, req->dir, seconds, intent, arrived);
  }
  json::Value body = json::Value::object();
  body["spoken"] = run.spoken;
  body["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(base::Time::Now().Sub(arrived)).count();
  body["timing"] = run.timing->json();
  // A refused or failed run has no tour. The field is then absent, and `spoken` holds the reason.
  if (run.tour) body["tour"] = json::ToValue(run.tour->Snapshot());
  writeJSON(w, json::Marshal(body));
}

json::Value Daemon::walkPosition() {
  json::Value state = json::Value::object();
  flowRef f;
  {
    std::lock_guard lock(flows->mu);
    f = flows->cur;
    if (!f || f->kind != "walk") {
      state["playing"] = false;
      return state;
    }
    const protocol::FlowEvent ev = flows->flowEventLocked(*f);
    const protocol::FlowMark& at = ev.at;
    int utter = 0;
    // The part number is reported only when the utterance still exists, belongs to the part at the
    // mark and starts at or before the marked word; otherwise it stays 0.
    if (auto u = f->atUtter.lock(); u && u->part == at.part && at.word >= u->firstWord) utter = wireInt(u->utter);
    std::string line;
    if (at.part >= 0 && at.part < static_cast<std::int64_t>(f->parts.size())) line = f->parts[at.part].Say;
    state["playing"] = !f->ended();
    state["state"] = f->state;
    state["beat"] = at.part;
    state["stop"] = at.stop;
    state["part"] = utter;
    state["word"] = at.word;
    state["sentence"] = at.sentence;
    state["speaking"] = f->speaking;
    state["started"] = f->started.FormatRFC3339Nano();
    state["flow"] = json::ToValue(ev);
    if (!line.empty()) state["line"] = line;
  }
  std::shared_ptr<walkHost> host;
  {
    std::lock_guard lock(walks->mu);
    host = walks->host;
  }
  // The flow lock was released above, so the host may by now belong to another flow. The tour is
  // added only when the host's flow is the one described here.
  if (!host || host->flow.lock() != f) return state;
  std::shared_ptr<walk::Tour> tour;
  {
    std::lock_guard lock(host->mu);
    tour = host->tour;
  }
  if (tour) state["tour"] = json::ToValue(tour->Snapshot());
  return state;
}

void Daemon::handleWalkState(net::ResponseWriter& w, net::ServerRequest&) { writeJSON(w, json::Marshal(walkPosition())); }

}  // namespace pellora::daemon
