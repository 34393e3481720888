// Messages drafted in a voice call: draft_message keeps a draft for two
// minutes, send_message sends it once through the session's driver.
#include <nlohmann/json.hpp>

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/attendance/attention.h"
#include "daemon/call/realtime.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

namespace {

// Counted in bytes after trimming, not in characters: exactly 8000 passes, while 4001 two-byte
// letters make 8002 and are refused.
constexpr std::size_t kMessageBytes = 8000;
// A draft can be sent while no more than this has passed since it was made.
constexpr base::Duration kDraftLife = base::seconds(120);

json::Value messageError(const std::string& sentence) {
  json::Value out = json::Value::object();
  out["error"] = sentence;
  return out;
}

}  // namespace

// Nothing is stored until the text, the session and its running state have all passed, so a
// refusal leaves no draft behind.
json::Value openaiDraftMessage(Daemon& d, const std::string& session, const std::string& text) {
  const std::string message = base::TrimSpace(text);
  if (message.empty()) return messageError("The message is empty.");
  if (message.size() > kMessageBytes) return messageError("The message is too long.");
  const openaiFound found = openaiFind(d, session, true);
  if (!found.found) return openaiNotFound(session, found.labels);
  const std::string label = openaiLabel(found.candidate);
  if (!found.candidate.Live) return messageError(label + " is not running, so it cannot be sent anything.");

  // The draft carries the session found now, so sending does not look the name up again and goes
  // to the one read back.
  openaiDraft draft{"", found.candidate, message, callNow(d)};
  {
    openaiRealtimeState& rt = d.openaiRT();
    // One lock spans the sweep, the id check and the insert; released in between, two drafts could
    // pick the same id.
    std::lock_guard lock(rt.mu);
    std::erase_if(rt.drafts, [&](const auto& kept) { return draft.at.Sub(kept.second.at) > kDraftLife; });
    // A fresh id never replaces a draft still waiting for its yes.
    do {
      draft.id = "d" + randomHex(3);
    } while (rt.drafts.contains(draft.id));
    rt.drafts[draft.id] = draft;
  }
  d.logf("voice-openai: drafted %s for %s (%s): %q", draft.id, label, draft.candidate.SessionID.substr(0, 8),
         openaiClip(message, 120));
  json::Value out = json::Value::object();
  out["draft_id"] = draft.id;
  out["goes_to"] = label;
  out["text"] = message;
  out["next"] = "Read this back to Tavi, naming " + label + ", and ask before calling send_message.";
  return out;
}

// The draft is taken out under the lock and delivered after it is released, so a slow delivery
// does not block other drafts.
json::Value openaiSendMessageIn(Daemon& d, const std::string& conversationID, const std::string& draftID) {
  std::optional<openaiDraft> draft;
  {
    openaiRealtimeState& rt = d.openaiRT();
    std::lock_guard lock(rt.mu);
    if (auto it = rt.drafts.find(base::TrimSpace(draftID)); it != rt.drafts.end()) {
      draft = std::move(it->second);
      // Erased before its age is checked or it is delivered, so a second send finds nothing, and a
      // refused or failed one needs a new draft.
      rt.drafts.erase(it);
    }
  }
  if (!draft) return messageError("There is no draft with that id. Draft it again and read it back.");
  if (callNow(d).Sub(draft->at) > kDraftLife) {
    return messageError("That draft is more than two minutes old. Draft it again and read it back.");
  }
  // Recorded before delivery, so the feed shows the text even when the session could not take it.
  d.recordPellora("user_text", "(live conversation) " + draft->text);
  const std::string sentence = d.deliverIntent(draft->candidate, draft->text);
  d.logf("voice-openai: sent %s to %s: %s", draft->id, openaiLabel(draft->candidate), sentence);
  d.liveCallSent(conversationID, sentence, draft->candidate);
  json::Value result = json::Value::object();
  result["result"] = sentence;
  return liveSendResult(std::move(result), sentence);
}

}  // namespace pellora::daemon
