// A read-back inside a flow: the flow held at the listener's place as a
// detour, the read-back said there (or on its own once the flow has moved
// on), a routing plan that waited for a yes given up, and the text helpers
// the read-backs share.
#include "daemon/walk/readback.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/routing/routing.h"

namespace pellora::daemon {

std::string actionText(std::string_view text) {
  std::string s = base::ReplaceAll(base::ReplaceAll(text, "\xe2\x80\x99", "'"), "\xe2\x80\x98", "'");
  s = base::TrimSpace(s);
  const auto& fillers = tables().actionFillerRe;
  for (int i = 0; i < 3 && fillers; ++i) {
    re2::StringPiece rest(s);
    if (!RE2::Consume(&rest, *fillers)) break;
    s = base::TrimSpace(std::string(rest));
  }
  s = base::TrimRight(s, " .!?");
  if (base::HasSuffix(s, " please")) s.resize(s.size() - 7);
  return base::TrimRight(base::TrimSpace(s), " .!?,");
}

std::string capitaliseProse(std::string_view text) {
  const std::string_view first = text.substr(0, std::min(text.find(' '), text.size()));
  // A text that opens with a space has no first letter to capitalise.
  if (first.empty() || base::ToLower(first) != first) return std::string(text);
  if (first.find_first_of("_.()") != std::string_view::npos) return std::string(text);
  return capitalise(text);
}

std::string endSentence(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (s.empty()) return s;
  const char last = s.back();
  if (last == '.' || last == '?' || last == '!') return s;
  return s + ".";
}

std::pair<bool, std::int64_t> Daemon::holdForAction(const std::shared_ptr<flow>& f, const protocol::FlowControl& c) {
  std::string state;
  {
    std::lock_guard lock(flows->mu);
    state = f->state;
  }
  const bool wasPlaying = state == kFlowPlaying || state == kFlowPlanning;
  if (wasPlaying || state == kFlowPaused) {
    protocol::FlowControl at;
    at.audio_id = c.audio_id;
    at.word = c.word;
    flows->stopFlowAt(f, at, kFlowHeld);
  }
  bool changed = false;
  std::int64_t gen = 0;
  {
    std::lock_guard lock(flows->mu);
    if (f->state == kFlowHeld || f->state == kFlowDetour) {
      if (!f->bookmark) f->bookmark = flows->placeNowLocked(*f);
      f->state = kFlowDetour;
      ++f->gen;
      changed = true;
    }
    gen = f->gen;
  }
  if (changed) {
    flows->dropQueuedFlow(f);
    flows->broadcastFlow(f);
  }
  return {wasPlaying, gen};
}

void Daemon::sayAboutDraft(const std::shared_ptr<flow>& f, std::int64_t gen, const std::string& text,
                           const json::Value& scene) {
  bool inFlow = false;
  if (f) {
    std::lock_guard lock(flows->mu);
    inFlow = flows->cur == f && f->gen == gen && f->state != kFlowStopped;
  }
  if (inFlow) {
    flows->sayFlowLine(f, gen, text, scene);
  } else {
    speakSceneLineIn(text, scene, "walkthrough", nullptr, nullptr);
  }
}

void Daemon::dropHeldPlan() {
  std::shared_ptr<pendingPlan> held;
  {
    std::lock_guard lock(mu);
    held = std::move(plan);
    plan.reset();
  }
  if (!held) return;
  logf("routing: a held plan was dropped, a walkthrough draft is being asked about instead");
  recordPellora("tool_call", "confirm", "Not sent: a draft was read back instead", false);
  noPlanWaiting();
}

}  // namespace pellora::daemon
