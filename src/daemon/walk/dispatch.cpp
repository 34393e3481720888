// The one entry of a draft action into the open walkthrough: from the
// apps ("touch"), the local API ("terminal") and the spoken answers
// ("voice"). It finds the last walkthrough and hands the action to the
// operation that carries it out; it holds no lock while that runs.
#include "base/format.h"
#include "daemon/daemon.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

std::string Daemon::walkAction(const protocol::FlowControl& c, const std::string& origin) {
  auto [h, f] = lastWalk(*this);
  if (!h || !f) {
    logf("walk: %s by %s, but no walkthrough is the last flow", c.action, origin);
    const std::string said = "There's no walkthrough open to do that in.";
    sayAsPellora(said);
    return said;
  }
  bool planned = false;
  {
    std::lock_guard lock(h->mu);
    planned = h->tour != nullptr;
  }
  if (!planned) {
    const std::string said = "I'm still putting the tour together. Try again in a moment.";
    sayAsPellora(said);
    return said;
  }
  logf("walk: %s by %s (draft %s, stop %d, line %d, %d chars)", c.action, origin, c.draft.empty() ? "-" : c.draft,
       c.stop, c.line, c.text.size());
  const std::string& a = c.action;
  // Actions at the line or on the pull request work on a snapshot, so that
  // planning may go on changing the tour meanwhile.
  if (a == "flag" || a == "issue" || a == "ask_session") return draftAtLine(*this, h, f, h->tourSnapshot(), c);
  if (a == "remember") return rememberAtLine(*this, h, f, h->tourSnapshot(), origin, c);
  if (a == "approve") return draftApproval(*this, h, f, h->tourSnapshot(), c);
  if (a == "post_all") return draftReview(*this, h, f, h->tourSnapshot(), origin);
  if (a == "edit") return editDraft(*this, h, f, c.draft, c.text, origin);
  if (a == "keep") return settleDraft(*this, h, f, c.draft, "kept", origin);
  if (a == "discard") return settleDraft(*this, h, f, c.draft, kDraftDiscarded, origin);
  if (a == "post") return postDraft(*this, h, f, c.draft, origin);
  return "";
}

}  // namespace pellora::daemon
