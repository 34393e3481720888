// The flow event, from which the apps draw a flow whole, its sending
// (always, or only when the place's part or the state changed), and the
// state object of GET /flow/state.
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "json/marshal.h"
#include "json/record.h"

namespace pellora::daemon {

// Turns the live state of a flow into one self-contained event and hands it out by two routes:
// broadcast through the hub, or embedded in the state object. The broadcasters build the event
// under the flow lock and send it after the lock is released, so the apps get a consistent
// snapshot. A bookmark, when set, decides the current part and the stop shown, while `at` still
// carries the listener's place. Optional host capabilities fill the remaining fields, and a host
// without one leaves its field at the default.
protocol::FlowEvent flowRegistry::flowEventLocked(const flow& f) {
  const protocol::FlowMark here = placeNowLocked(f);
  protocol::FlowEvent ev;
  ev.flow_id = f.id;
  ev.kind = f.kind;
  ev.title = f.title;
  ev.state = f.state;
  ev.gen = wireInt(f.gen);
  ev.at = here;
  ev.parts = wireInt(static_cast<std::int64_t>(f.parts.size()));
  ev.planned = f.planned;
  ev.groups = f.groups;
  ev.rate = f.rate;
  ev.heard_by = f.heardBy;
  if (f.bookmark) ev.bookmark = *f.bookmark;
  const std::int64_t current = f.bookmark ? f.bookmark->part : here.part;
  std::int64_t showing = f.bookmark ? f.bookmark->stop : here.stop;
  // A detour answer may show another stop than the bookmarked one; 0 means it names none, so the
  // bookmark's stop stays.
  if (f.state == kFlowDetour && f.showing > 0) showing = f.showing;
  ev.showing = wireInt(showing);
  ev.can_back = current > 0;
  // An unplanned flow can still grow, so its last part offers next too. The signed cast matters
  // for an empty plan: 0 < -1 is false, where an unsigned size would wrap.
  ev.can_next = current < static_cast<std::int64_t>(f.parts.size()) - 1 || !f.planned;
  if (f.host) {
    flowHost& host = *f.host;
    if (auto* s = As<flowSymbols>(host); s && showing > 0) ev.symbols = s->symbols(showing);
    if (auto* m = As<flowMore>(host)) ev.can_more = m->canMore(f.parts, current);
    if (auto* l = As<flowLater>(host)) ev.later = l->laterIDs();
    if (auto* dr = As<flowDrafts>(host)) std::tie(ev.drafts, ev.actions) = dr->draftsInfo();
  }
  return ev;
}

void flowRegistry::broadcastFlow(const flowRef& f) {
  protocol::FlowEvent ev;
  {
    std::lock_guard lock(mu);
    ev = flowEventLocked(*f);
  }
  d.hub->broadcast(json::ToValue(ev));
}

void flowRegistry::broadcastFlowIfChanged(const flowRef& f) {
  protocol::FlowEvent ev;
  bool changed = false;
  {
    std::lock_guard lock(mu);
    ev = flowEventLocked(*f);
    // Compared and stored under one lock, so two callers cannot both announce the same change.
    // `lastState` starts empty, which makes the first call send.
    changed = ev.at.part != f->lastPart || ev.state != f->lastState;
    f->lastPart = ev.at.part;
    f->lastState = ev.state;
  }
  if (changed) d.hub->broadcast(json::ToValue(ev));
}

json::Value flowRegistry::flowState() {
  std::lock_guard lock(mu);
  json::Value state = json::Value::object();
  if (!cur) {
    state["open"] = false;
    return state;
  }
  const protocol::FlowEvent ev = flowEventLocked(*cur);
  // An ended flow stays current until the next opens, so it is still described here with `open`
  // false.
  state["open"] = !cur->ended();
  state["flow"] = json::ToValue(ev);
  state["speaking"] = cur->speaking;
  state["next"] = cur->next;
  state["frontier"] = cur->frontier;
  // Part 0 of a flow without parts fails this test, and the state then has no `line`.
  if (ev.at.part >= 0 && ev.at.part < static_cast<std::int64_t>(cur->parts.size())) {
    state["line"] = cur->parts[ev.at.part].Say;
  }
  return state;
}

void flowRegistry::handleFlowState(net::ResponseWriter& w, net::ServerRequest&) {
  writeJSON(w, json::Marshal(flowState()));
}

}  // namespace pellora::daemon
