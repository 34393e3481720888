// Drafts about the code on screen in a live walk: comments, issues,
// requests to the owning session, approvals and reviews, each written and
// read back to the user but never posted here (walk_post does that), and
// their edits. Notes are written at once (live_note.cpp).
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

std::shared_ptr<walkDraft> liveWalkDraftFor(liveWalk& w, std::string_view draftID) {
  const std::string id = base::TrimSpace(draftID);
  if (id.empty() || w.host == nullptr) return nullptr;
  walkActs& acts = actsOf(*w.host);
  std::shared_ptr<walkDraft> draft = acts.draft(id);
  if (draft == nullptr) return nullptr;
  std::lock_guard lock(acts.mu);
  return draft->state == kDraftOpen ? draft : nullptr;
}

}  // namespace pellora::daemon
