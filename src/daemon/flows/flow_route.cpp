// What the user says while a flow is open: a short command is applied to
// the flow at once, anything else holds the flow and goes on to the routing
// model, which is shown the open flow and may return one flow intent; that
// intent is then carried out on the flow.
#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/steering.h"
#include "daemon/routing/routing.h"
#include "daemon/turn/backlog.h"

namespace pellora::daemon {

namespace {

// Turns the user's words into flow controls in two stages. Before routing, flowUtterance tries the
// rollup's own handling, then the phrase table, and otherwise interrupts the flow and reports the
// text as not taken. Around routing, flowContext describes the open flow, takeFlows picks one flow
// intent out of those returned, and runFlowIntent maps its text to a control. Controls from both
// stages go through flowControl with the origin "voice".
constexpr std::array<std::string_view, 8> kFlowCommandNames = {"resume", "next",   "back", "skip",
                                                               "slower", "faster", "stop", "pause"};
// Compared with lowercased text, so the entries must be lowercase. The bare words "more" and
// "enough" are matched separately in isFlowSteer.
constexpr std::array<std::string_view, 5> kSteerPrefixes = {"jump:", "later:", "only:", "more:", "answer:"};

bool isFlowCommandName(std::string_view word) {
  return std::find(kFlowCommandNames.begin(), kFlowCommandNames.end(), word) != kFlowCommandNames.end();
}

protocol::FlowControl voiceControl(std::string action) {
  protocol::FlowControl c;
  c.action = std::move(action);
  return c;
}

std::string flowKindWords(const std::string& kind) {
  if (kind == "walk") return "walkthrough of some code";
  if (kind == "rollup") return "rollup of waiting briefings";
  return kind;
}

}  // namespace

std::optional<std::string> flowCommand(std::string_view text) {
  const std::string form = plainCommand(text);
  if (form.empty()) return std::nullopt;
  for (const FlowPhrase& row : tables().flowCommands) {
    // The whole phrase has to match, so a command inside a longer sentence is not taken; the first
    // matching row wins, and rows without a pattern are skipped.
    if (row.pattern && RE2::FullMatch(form, *row.pattern)) return row.action;
  }
  return std::nullopt;
}

bool isFlowSteer(std::string_view text) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  for (std::string_view prefix : kSteerPrefixes) {
    if (base::HasPrefix(t, prefix)) return true;
  }
  return t == "more" || t == "enough" || isFlowCommandName(t);
}

// Keeps the first flow intent, except that a free-text one replaces a steering one. From "next",
// "why a lock here?" and "stop" the question is kept and the other two are dropped; intents of
// other kinds keep their order in the second list.
std::pair<std::optional<brief::Intent>, std::vector<brief::Intent>> takeFlows(std::vector<brief::Intent> intents) {
  std::optional<brief::Intent> kept;
  std::vector<brief::Intent> rest;
  for (brief::Intent& intent : intents) {
    if (intent.Kind != "flow") {
      rest.push_back(std::move(intent));
    } else if (!kept || (isFlowSteer(kept->Text) && !isFlowSteer(intent.Text))) {
      kept = std::move(intent);
    }
  }
  return {std::move(kept), std::move(rest)};
}

std::pair<utteranceResult, bool> Daemon::flowUtterance(const std::string& text) {
  if (!flows->currentFlow()) return {utteranceResult{}, false};
  // Asked before the general commands, so a phrase the rollup takes never reaches the phrase
  // table.
  if (auto [r, taken] = rollupUtterance556(text); taken) return {r, true};
  if (auto name = flowCommand(text)) {
    recordPellora("user_text", text);
    std::string said = flows->flowControl(voiceControl(*name), "voice");
    return {utteranceResult{said, false, std::nullopt, ""}, true};
  }
  // Anything longer holds the flow where it is while it is routed.
  flows->flowControl(voiceControl("interrupt"), "voice");
  // False leaves the text to the caller, with the flow already interrupted.
  return {utteranceResult{}, false};
}

std::string Daemon::flowContext() {
  const flowRef f = flows->currentFlow();
  if (!f) return "";
  protocol::FlowEvent ev;
  {
    std::lock_guard lock(flows->mu);
    ev = flows->flowEventLocked(*f);
  }
  // A bookmark takes precedence over the listener's place. A held walk bookmarked at stop 3 reads
  // "A walkthrough of some code is held, at stop 3."
  const protocol::FlowMark& place = ev.bookmark ? *ev.bookmark : ev.at;
  std::string text = base::Sprintf("A %s is %s", flowKindWords(f->kind), ev.state);
  if (place.stop > 0) text += base::Sprintf(", at stop %d", place.stop);
  text += ".\n";
  if (f->host) {
    // Called after the flow lock is released, unlike the capabilities that the flow event reads.
    if (auto* about = As<flowDescribe>(*f->host)) text += about->describe();
  }
  if (!ev.groups.empty()) {
    text += "Chapters, by id:";
    for (const protocol::FlowGroup& g : ev.groups) text += base::Sprintf(" [%s] %s;", g.id, g.label);
    text += "\n";
  }
  return text;
}

std::string Daemon::runFlowIntent(const brief::Intent& intent) {
  // Checked again because the flow may have ended while the text was being routed.
  if (!flows->currentFlow()) {
    const std::string said = "There's nothing open to carry on with.";
    sayAsPellora(said);
    return said;
  }
  const std::string text = base::TrimSpace(intent.Text);
  const std::string lower = base::ToLower(text);
  if (auto [said, taken] = runRollupIntent(text); taken) return said;
  if (base::HasPrefix(lower, "jump:")) {
    protocol::FlowControl c = voiceControl("jump");
    // Drops the five characters of "jump:" from the lowercased text, so "Jump: Intro" gives the
    // target "intro".
    c.target = base::TrimSpace(lower.substr(5));
    return flows->flowControl(c, "voice");
  }
  if (isFlowCommandName(lower)) return flows->flowControl(voiceControl(lower), "voice");
  // Whatever is left is put as a question in its original case, including a prefixed text such as
  // "more:" that the rollup did not take.
  protocol::FlowControl c = voiceControl("ask");
  c.text = text;
  return flows->flowControl(c, "voice");
}

}  // namespace pellora::daemon
