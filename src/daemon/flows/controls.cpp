// The flow controls: one control (by touch, from the local API or by voice)
// dispatched by its action word; the jumps between parts, stopping, the
// speech rate in steps, and the replan that replaces the rest of a plan.
// Holding, carrying on and detour questions are in holds.cpp.
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "json/marshal.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon {

namespace {

// "slower" multiplies the rate by this step, "faster" divides by it, within
// the bounds.
constexpr double kRateStep = 0.85;
// From a rate of 1, three "slower" steps reach 0.614125; the fourth would give about 0.52 and
// stops at this bound.
constexpr double kSlowest = 0.6;
// From a rate of 1, two "faster" steps reach about 1.38; the third would give about 1.63 and stops
// here.
constexpr double kFastest = 1.6;
// The most of an outside word a log line keeps.
constexpr std::size_t kLoggedCut = 64;

// Words match exactly, case included, so "Next" is not "next".
bool actionIn(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// Works on indices alone and changes nothing. It answers -1 for nowhere to go, and may answer an
// index outside the parts when the control names one, so the caller checks the range.
std::int64_t jumpTarget(const std::vector<flowPart>& parts, std::int64_t cur, const protocol::FlowControl& c) {
  const auto n = static_cast<std::int64_t>(parts.size());
  const bool valid = cur >= 0 && cur < n;
  // The last part, as long as the listener is not already on it.
  const std::int64_t lastOrNowhere = cur + 1 <= n - 1 ? n - 1 : -1;
  if (c.action == "next") {
    // The next part with a stop number: with stops 1, 0, 2, going on from part 0 lands on part 2.
    // The max keeps a negative place from giving a negative index.
    for (std::int64_t i = std::max<std::int64_t>(cur + 1, 0); i < n; ++i) {
      if (parts[i].Stop > 0) return i;
    }
    // No stop lies ahead: three parts without stops go from part 0 to part 2, and from part 2
    // nowhere.
    return lastOrNowhere;
  }
  if (c.action == "back") {
    // On a part with a stop, the search passes over earlier parts of that same stop: with stops 1,
    // 2, 2, going back from part 2 lands on part 0. On a part without one, the nearest earlier
    // stop will do.
    const bool stopped = valid && parts[cur].Stop > 0;
    for (std::int64_t i = std::min(cur - 1, n - 1); i >= 0; --i) {
      if (parts[i].Stop > 0 && (!stopped || parts[i].Stop != parts[cur].Stop)) return i;
    }
    // With no earlier stop the current part is said again, so "back" goes nowhere only in a flow
    // without parts.
    return n == 0 ? -1 : std::clamp<std::int64_t>(cur, 0, n - 1);
  }
  if (c.action == "skip") {
    // A place outside the parts counts as the empty group, so the first part ahead with a named
    // group is taken.
    const std::string group = valid ? parts[cur].Group : "";
    for (std::int64_t i = std::max<std::int64_t>(cur + 1, 0); i < n; ++i) {
      if (parts[i].Group != group) return i;
    }
    return lastOrNowhere;
  }
  if (c.action == "jump") {
    // A group name wins over a part number; the number is used when no part has that group.
    if (!c.target.empty()) {
      for (std::int64_t i = 0; i < n; ++i) {
        if (parts[i].Group == c.target) return i;
      }
    }
    if (c.part) return *c.part;
  }
  return -1;
}

// Returns the words for the caller to say or show, empty for the controls that only move the flow.
// Rollup and draft actions are handed on before the open flow is looked up, so they work without
// one.
std::string flowRegistry::flowControl(const protocol::FlowControl& c, const std::string& origin) {
  const std::string& action = c.action;
  // All four words are also in the list below: an open rollup has to be asked first, or the
  // walkthrough would take its answers.
  if (actionIn(action, {"edit", "keep", "post", "discard"}) && d.openRollup()) return d.rollupAnswerAction(c, origin);
  if (actionIn(action, {"edit", "flag", "keep", "post", "issue", "approve", "discard", "post_all", "remember",
                     "ask_session"})) {
    return d.walkAction(c, origin);
  }
  // The control's words come from an app or the command line: each stays
  // within its one log line.
  auto logged = [](const std::string& s) { return s.empty() ? std::string("-") : base::OutsideText(s, kLoggedCut); };
  const flowRef f = currentFlow();
  // A control without a flow id means whichever flow is open; one with an id must match, so a late
  // touch on an old flow cannot move its successor.
  if (!f || (!c.flow_id.empty() && c.flow_id != f->id)) {
    d.logf("flow: %s by %s, but no flow %s is open", logged(action), origin, logged(c.flow_id));
    return "";
  }
  d.logf("flow: %s: %s by %s (audio %s, word %d, target %q)", f->id, logged(action), origin, logged(c.audio_id), c.word,
         c.target);
  if (actionIn(action, {"next", "back", "skip", "jump"})) return jumpFlow(f, c);
  if (action == "pause" || action == "interrupt") {
    stopFlowAt(f, c, action == "pause" ? kFlowPaused : kFlowHeld);
    return "";
  }
  if (action == "resume") return resumeFlow(f, c.local);
  if (action == "stop") {
    endFlow(f, kFlowStopped, "stopped by " + origin);
    return "";
  }
  if (action == "slower" || action == "faster") {
    double rate = 0;
    {
      std::lock_guard lock(mu);
      // Only the rate changes: the generation stays, so lines already made are not outdated by it.
      f->rate = action == "slower" ? std::max(f->rate * kRateStep, kSlowest) : std::min(f->rate / kRateStep, kFastest);
      rate = f->rate;
    }
    d.logf("flow: %s: rate now %.2f", f->id, rate);
    broadcastFlow(f);
    return "";
  }
  if (actionIn(action, {"ask", "define", "explain"})) {
    flowQuestion q;
    q.Text = c.text;
    q.Stop = c.stop;
    q.Line = c.line;
    q.Symbol = c.symbol;
    return askFlow(f, std::move(q), c);
  }
  d.logf("flow: %s: unknown action %q", f->id, action);
  return "";
}

std::string flowRegistry::jumpFlow(const flowRef& f, const protocol::FlowControl& c) {
  std::int64_t cur = 0;
  std::int64_t target = -1;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu);
    // A flow that ended since the control found it stays ended.
    if (f->ended()) return "";
    // A held flow is counted from its bookmark, not from the place reached since.
    cur = f->bookmark ? f->bookmark->part : placeNowLocked(*f).part;
    count = f->parts.size();
    target = jumpTarget(f->parts, cur, c);
    // This one range check covers both the -1 and a part number taken straight from the control.
    if (target >= 0 && target < static_cast<std::int64_t>(count)) {
      // Lines made for the earlier generation become stale with this step, so the old place is not
      // heard after the jump.
      ++f->gen;
      f->state = kFlowPlaying;
      f->next = target;
      f->frontier = target - 1;
      f->passHold = target + 1;
      f->resume.reset();
      // What belonged to the place left behind is cleared with it; a bookmark kept here would be
      // the start of the next jump.
      f->bookmark.reset();
      f->detour.clear();
      f->showing = 0;
      f->at = markLocked(*f, target, 0);
      f->speaking = false;
    }
  }
  if (target < 0 || target >= static_cast<std::int64_t>(count)) {
    d.logf("flow: %s: %s from part %d goes nowhere (%d parts)", f->id, c.action, cur, count);
    return "";
  }
  d.logf("flow: %s: %s from part %d to part %d", f->id, c.action, cur, target);
  dropQueuedFlow(f);
  broadcastFlow(f);
  pumpFlow(f);
  return "";
}

// Keeps the parts before `from` and puts the given ones after them. If the listener has already
// reached a replaced part the flow is cut over to the new one; otherwise what is playing goes on
// and only lines made ahead are taken back.
void flowRegistry::replanFlow(const flowRef& f, std::int64_t from, std::vector<flowPart> parts, const std::string& why) {
  const auto given = static_cast<std::int64_t>(parts.size());
  bool cut = false;
  int takenBack = 0;
  std::vector<std::string> dropped;
  std::size_t count = 0;
  protocol::FlowEvent ev;
  {
    std::lock_guard lock(mu);
    if (cur != f || f->ended()) return;
    // Clamping means the resize below can only shrink the plan: `from` 9 in a plan of three parts
    // appends at 3.
    from = std::clamp<std::int64_t>(from, 0, static_cast<std::int64_t>(f->parts.size()));
    const std::int64_t frontier = f->frontier;
    f->parts.resize(static_cast<std::size_t>(from));
    std::move(parts.begin(), parts.end(), std::back_inserter(f->parts));
    f->planned = true;
    // With the frontier at part 0, replacing from part 1 cuts nothing; with it at part 1, it does.
    cut = frontier >= from;
    if (cut) {
      ++f->gen;
      f->state = kFlowPlaying;
      f->next = from;
      f->frontier = from - 1;
      f->resume.reset();
      f->bookmark.reset();
      f->detour.clear();
      f->showing = 0;
      f->at = markLocked(*f, from, 0);
      f->speaking = false;
    } else {
      // The generation must stay, or the line being heard would go stale too. So the lines ahead
      // are cancelled one by one; extra lines outside the parts have part -1 and are passed over.
      for (auto& [uid, u] : utter) {
        if (u->f != f || u->gen != f->gen || u->part < from || u->cancelled) continue;
        u->cancelled = true;
        ++takenBack;
        // Only lines whose audio has gone out are named to the apps, by their audio id.
        if (!u->sent.IsZero()) dropped.push_back("a" + uid);
      }
      // Moves the next part back only if it was already past the change: 3 becomes 1 for `from` 1,
      // while 1 stays for `from` 2.
      f->next = std::min(f->next, from);
    }
    count = f->parts.size();
    ev = flowEventLocked(*f);
    ev.dropped = dropped;
  }
  if (takenBack > 0) d.logf("flow: %s: %d lines queued ahead of part %d taken back", f->id, takenBack, from);
  d.logf("flow: %s planned again from part %d (%s): %d parts now, cut %v, %d already sent taken back", f->id, from, why,
         from + given, cut, dropped.size());
  dropQueuedFlow(f);
  // Only a replan from part 0 with no parts gets here; the flow ends and the event built above is
  // not sent.
  if (count == 0) {
    endFlow(f, kFlowDone, "nothing left to say");
    return;
  }
  d.hub->broadcast(json::ToValue(ev));
  pumpFlow(f);
}

void flowRegistry::handleFlowControl(net::ResponseWriter& w, net::ServerRequest& r) {
  std::optional<protocol::FlowControl> c;
  if (auto parsed = json::Parse(r.body)) {
    if (auto decoded = json::DecodeValue<protocol::FlowControl>(*parsed)) c = std::move(*decoded);
  }
  // A body that does not parse, does not decode or has no action gets the same 400, and no control
  // runs.
  if (!c || c->action.empty()) {
    net::HttpError(w, "bad request", 400);
    return;
  }
  json::Value answer = json::Value::object();
  // The control runs to its end first, so the state below is the one it left behind.
  answer["spoken"] = flowControl(*c, "terminal");
  answer["state"] = flowState();
  writeJSON(w, json::Marshal(answer));
}

void Daemon::handleFlowControl(net::ResponseWriter& w, net::ServerRequest& r) { flows->handleFlowControl(w, r); }

}  // namespace pellora::daemon
