// Session adoption: a conversation that a followed agy process serves is
// bound to its registry session, with the process, its zellij pane and
// whether it runs inside another agent session. Adoption never creates a
// session; it runs first among the API observer's steps.
#include "antigravity/lsapi/service.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "proc/proc.h"

namespace pellora::daemon {

void Daemon::onAntigravitySession(const lsapi::Event& ev) {
  if (ev.Kind == lsapi::kProcessAppeared || ev.Kind == lsapi::kProcessReady) {
    for (const auto& id : ev.Process.Conversations) adoptAgyConversation(id, ev.Process);
  } else if (ev.Kind == lsapi::kConversation) {
    adoptAgyConversation(ev.ConversationID, ev.Process);
  } else if (ev.Kind == lsapi::kStatus) {
    cardChanged();
  } else if (ev.Kind == lsapi::kProcessGone) {
    if (announceDepartures()) cardChanged();
  }
}

void Daemon::adoptAgyConversation(const std::string& conversation, const lsapi::Process& process) {
  if (conversation.empty() || process.PID == 0) return;
  auto s = reg->Get(conversation);
  if (!s) return;
  if (kindOf(*s) != "antigravity") return;
  if (s->ClaudePID == process.PID) return;  // bound to this process already
  if (agySubagentTranscript(s->TranscriptPath)) return;
  if (!proc::IsAgy(process.PID)) return;
  auto env = proc::Environ(process.PID, {"ZELLIJ_SESSION_NAME", "ZELLIJ_PANE_ID"});
  const std::string muxSession = env["ZELLIJ_SESSION_NAME"];
  const std::string pane = env["ZELLIJ_PANE_ID"];
  const bool nested = isNestedProcess && isNestedProcess(process.PID);
  const std::int64_t was = s->ClaudePID;
  const base::Time now = base::Time::Now();
  registry::Session updated = reg->Update(conversation, [&](registry::Session& r) {
    r.ClaudePID = process.PID;
    r.ResumedAt = now;
    r.LastSeen = now;
    if (!pane.empty()) {
      r.MuxSession = muxSession;
      r.MuxPane = pane;
    }
    if (nested) r.Nested = true;
    if (!r.Waiting.kind.empty()) r.Waiting = protocol::Waiting{};
  });
  std::string place;
  if (!pane.empty()) place = base::Sprintf(", %s pane %s", muxSession.empty() ? "-" : muxSession, pane);
  if (nested) place += ", nested inside another session so not on the card";
  logf("session %s resumed (antigravity %s) in agy process %d, was %d%s", conversation.substr(0, 8), updated.Project,
       process.PID, was, place);
  announceSession(updated);
  cardChanged();
  syncPaneTitles();
}

}  // namespace pellora::daemon
