// Answers drafted inside the rollup and the hold while a question it asked
// waits for an answer: the hold armed when an asking briefing is queued,
// its 7 s window once it was heard, the gate the pump asks, the drafts
// listed for the flow event, and the two steps that close an answered
// briefing (off the backlog, and the rollup going on).
#include "backlog/store.h"
#include "base/format.h"
#include "base/taskgroup.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/turn/backlog.h"

namespace pellora::daemon {

namespace {

// The pump runs this long after a hold lapses, so that the gate it asks
// finds the hold over.
constexpr base::Duration kHoldLapseSlack = std::chrono::milliseconds(50);

}  // namespace

void rollupHost::askedQueued(const flowLine& line, const protocol::BacklogItem& item) {
  if (item.options.empty() || !line.f || answeredWith(item.id)) return;
  base::Duration atMost{};
  {
    std::lock_guard lock(answers.mu);
    answers.holdItem = item.id;
    answers.holdGen = line.gen;
    answers.holdSince = base::SteadyNow();
    answers.holdUntil = base::SteadyTime{};
    atMost = answers.cardAtMost;
  }
  // A question never reported heard stops holding at the longest wait;
  // nothing else would wake the pump then.
  d.flows->pumpFlowAfter(line.f, atMost + kHoldLapseSlack);
}

void rollupHost::askedHeard(const std::string& id) {
  base::Duration stays{};
  {
    std::lock_guard lock(answers.mu);
    if (answers.holdItem != id) return;
    stays = answers.cardStays;
    answers.holdUntil = base::SteadyNow() + stays;
  }
  d.logf("rollup: %s asks; its card stays up %s for an answer", id, stays);
  if (auto f = flow.lock()) d.flows->pumpFlowAfter(f, stays + kHoldLapseSlack);
}

void rollupHost::releaseHold(const std::string& id) {
  {
    std::lock_guard lock(answers.mu);
    if (answers.holdItem != id) return;
    answers.holdItem.clear();
  }
  if (auto f = flow.lock()) (void)d.background->Go([this, f] { d.flows->pumpFlow(f); });
}

bool rollupHost::holdBefore(std::int64_t next, const std::vector<flowPart>& parts, std::int64_t gen) {
  std::lock_guard lock(answers.mu);
  if (answers.holdItem.empty() || answers.holdGen != gen) return false;
  if (next < 1 || next - 1 >= static_cast<std::int64_t>(parts.size())) return false;
  if (parts[static_cast<std::size_t>(next - 1)].Item != answers.holdItem) return false;
  if (d.hub->flowClients() == 0) return false;
  const base::SteadyTime now = base::SteadyNow();
  if (answers.holdUntil == base::SteadyTime{}) return now - answers.holdSince < answers.cardAtMost;
  return now < answers.holdUntil;
}

std::pair<std::vector<protocol::FlowDraft>, std::vector<std::string>> rollupHost::draftsInfo() {
  std::vector<protocol::FlowDraft> out;
  std::lock_guard lock(answers.mu);
  const bool asking = !answers.asking.empty() && base::SteadyNow() - answers.askedAt < kRollupReadBackFor;
  for (const auto& a : answers.list) {
    if (a->state == "discarded") continue;
    protocol::FlowDraft row = *a;
    row.asking = asking && a->id == answers.asking;
    out.push_back(std::move(row));
  }
  return {std::move(out), {}};
}

std::shared_ptr<rollupAnswer> rollupHost::answeredWith(const std::string& briefingID) {
  std::lock_guard lock(answers.mu);
  for (const auto& a : answers.list) {
    if (a->briefing_id == briefingID && a->state == "posted") return a;
  }
  return nullptr;
}

std::shared_ptr<rollupAnswer> rollupHost::answerDraft(const std::string& draftID) {
  std::lock_guard lock(answers.mu);
  const std::string& id = draftID.empty() ? answers.asking : draftID;
  if (id.empty()) return nullptr;
  for (const auto& a : answers.list) {
    if (a->id == id) return a;
  }
  return nullptr;
}

std::pair<protocol::BacklogItem, bool> rollupHost::itemAny(const std::string& id) {
  if (auto [b, waiting] = d.waitingItem(id); waiting) return {std::move(b), true};
  std::lock_guard lock(mu);
  if (auto it = items.find(id); it != items.end()) return {it->second, true};
  return {protocol::BacklogItem{}, false};
}

void rollupHost::takeOff(const std::string& id, const std::string& how) {
  {
    std::lock_guard lock(mu);
    heard.insert(id);
    later.erase(id);
  }
  std::optional<protocol::BacklogItem> b = d.backlog->PopID(id);
  if (!b) {
    d.logf("rollup: %s %s; it was already off the backlog", id, how);
    return;
  }
  if (!b->id.empty()) d.scoreBriefingHeard(b->id, b->session_id, "rollup " + how);
  d.logf("rollup: %s from %s %s, taken off the backlog; %d still waiting", id, itemLabel(*b), how,
         d.backlog->Count());
  {
    std::lock_guard lock(d.mu);
    d.kept->cachedDigest.reset();
  }
  d.forgetAudioFor();
  d.backlogChanged();
}

void rollupHost::carryOn(const std::string& item, bool resume, const std::string& via) {
  if (!item.empty()) {
    replanAround([&item](const std::string& id) { return id == item; }, "", nullptr, "answered");
    return;
  }
  auto f = flow.lock();
  if (!f) return;
  const std::string state = d.flowMarkOf(f).second;
  if (state == kFlowHeld || (state == kFlowDetour && resume)) {
    d.logf("rollup: answer settled; carrying on with %s", f->id);
    protocol::FlowControl c;
    c.action = "resume";
    d.flows->flowControl(c, via);
  } else if (state == kFlowPlaying) {
    (void)d.background->Go([this, f] { d.flows->pumpFlow(f); });
  }
}

}  // namespace pellora::daemon
