// The catch-up memory of the voice calls: looks at sessions, what each tool
// answer told until the phone says it, the pictures a call can stage, and
// the dive into one session. The memory's lock is taken only around its own
// fields; applying a mark takes the backlog's, the live calls' and the
// daemon's locks one after another, never nested.
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "backlog/store.h"
#include "daemon/attendance/attention.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/turn/backlog.h"

namespace pellora::daemon {

namespace {

// A mark not said within this is dropped when its conversation's next
// mark is held.
constexpr base::Duration kMarkKept = std::chrono::hours(1);

std::string convoOrDash(const std::string& conversationID) { return conversationID.empty() ? "-" : conversationID; }

}  // namespace

// The call area's clock. A test seam as well: when the environment
// variable PELLORA_CALL_CLOCK_FILE names a file, the whole number of
// seconds it holds is added, read afresh on every call, so that the
// end-to-end tests can move a call's time (an absent or unreadable file
// adds nothing).
base::Time callNow(Daemon& d) {
  base::Time now = d.catchup->now();
  const char* file = std::getenv("PELLORA_CALL_CLOCK_FILE");
  if (file == nullptr || *file == '\0') return now;
  long long seconds = 0;
  if (std::ifstream in(file); !(in >> seconds)) return now;
  return now.Add(std::chrono::seconds(seconds));
}

void Daemon::catchupNoteSeen(const std::string& session_id, const std::string& where) {
  if (session_id.empty()) return;
  base::Time now = callNow(*this);
  std::lock_guard lock(catchup->mu);
  catchup->seen[session_id] = catchupSeen{now, where};
}

void catchupRemember(Daemon& d, const std::string& conversationID, const std::string& sessionID,
                     const catchupGroup* group) {
  if (group == nullptr) return;
  const protocol::BacklogItem* chosen = nullptr;
  for (const auto& it : group->items) {
    if (it.scene.is_null()) continue;
    if (chosen == nullptr || it.ts.After(chosen->ts)) chosen = &it;
  }
  if (chosen == nullptr) return;
  protocol::BacklogItem copy = *chosen;
  std::lock_guard lock(d.catchup->mu);
  d.catchup->pictures[conversationID][sessionID] = std::move(copy);
}

void catchupHold(Daemon& d, const std::string& conversationID, const std::string& callID,
                 std::shared_ptr<catchupMark> mark) {
  if (!mark || (mark->told.empty() && mark->heard.empty() && mark->held.empty())) return;
  if (callID.empty()) {
    catchupApply(d, conversationID, *mark);
    return;
  }
  base::Time now = callNow(d);
  std::lock_guard lock(d.catchup->mu);
  auto& marks = d.catchup->marks[conversationID];
  std::erase_if(marks, [&](const auto& kv) { return now.Sub(kv.second->at) > kMarkKept; });
  marks[callID] = std::move(mark);
}

void catchupSaid(Daemon& d, const std::string& conversationID, const std::vector<std::string>& callIDs) {
  std::vector<std::shared_ptr<catchupMark>> said;
  {
    std::lock_guard lock(d.catchup->mu);
    auto convo = d.catchup->marks.find(conversationID);
    if (convo == d.catchup->marks.end()) return;
    for (const auto& id : callIDs) {
      auto it = convo->second.find(id);
      if (it == convo->second.end()) continue;
      said.push_back(std::move(it->second));
      convo->second.erase(it);
    }
  }
  for (const auto& mark : said) catchupApply(d, conversationID, *mark);
}

void catchupApply(Daemon& d, const std::string& conversationID, const catchupMark& mark) {
  bool changed = false;
  if (d.backlog && !mark.told.empty()) {
    if (auto st = d.backlog->MarkDigested(mark.told); !st) {
      d.logf("voice-openai: %s marking told: %v", convoOrDash(conversationID), st.error());
    } else {
      d.scoreBriefingsHeard(mark.told, "told in a live call");
      changed = true;
    }
  }
  int heard = 0;
  if (d.backlog) {
    for (const auto& id : mark.heard) {
      auto popped = d.backlog->PopID(id);
      if (!popped) continue;
      ++heard;
      changed = true;
      if (!popped->id.empty()) d.scoreBriefingHeard(popped->id, popped->session_id, "live call");
    }
  }
  std::vector<std::shared_ptr<heldBriefing>> takenOut;
  if (!mark.held.empty()) {
    liveCallState& calls = d.liveCalls();
    std::lock_guard lock(calls.mu);
    std::erase_if(calls.deferred, [&](const std::shared_ptr<heldBriefing>& b) {
      if (std::find(mark.held.begin(), mark.held.end(), b) == mark.held.end()) return false;
      takenOut.push_back(b);
      return true;
    });
  }
  // Only a briefing this mark took out of the after-call path is scored
  // here: one that already left it was briefed, and scored, on that path.
  for (const auto& b : takenOut) {
    const std::string id = d.nextUtteranceID();
    d.scoreBriefingMade(id, b->answer.session_id);
    d.scoreBriefingHeard(id, b->answer.session_id, "told in a live call");
  }
  d.logf("voice-openai: %s %s said: %d told, %d heard, %d held answers said (no longer briefed after the call)",
         convoOrDash(conversationID), mark.tool, mark.told.size(), heard, takenOut.size());
  if (!changed) return;
  {
    std::lock_guard lock(d.mu);
    d.kept->cachedDigest.reset();
  }
  d.forgetAudioFor();
  d.backlogChanged();
}

std::vector<protocol::BacklogItem> catchupDive(Daemon& d, const std::string& conversationID,
                                               const std::string& callID, const std::string& tool,
                                               const std::string& sessionID) {
  catchupGroup group;
  group.sessionID = sessionID;
  if (d.backlog) {
    for (auto& it : d.backlog->Items()) {
      if (it.session_id == sessionID) group.items.push_back(std::move(it));
    }
  }
  auto mark = std::make_shared<catchupMark>();
  mark->tool = tool;
  mark->at = callNow(d);
  for (const auto& it : group.items) mark->heard.push_back(it.id);
  {
    liveCallState& calls = d.liveCalls();
    std::lock_guard lock(calls.mu);
    for (const auto& b : calls.deferred) {
      if (b->answer.session_id == sessionID) mark->held.push_back(b);
    }
  }
  catchupRemember(d, conversationID, sessionID, &group);
  liveCodeNoteSession(d, conversationID, sessionID);
  catchupHold(d, conversationID, callID, std::move(mark));
  return std::move(group.items);
}

// Records nothing until the call's code tools use it.
void liveCodeNoteSession(Daemon&, const std::string&, const std::string&) {}

}  // namespace pellora::daemon
