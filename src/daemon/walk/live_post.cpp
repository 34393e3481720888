// Posting and dropping a draft of a live walk, on the call model's yes or
// no (`walk_post`, `walk_drop`). The draft is one of the walk host's; the
// post is the walkthrough's own, under the same being-posted mark as a yes
// or a tap on the phone, so two posts of one draft at once post once.
// Each lock (the drafts', the walk's, the host's) is taken alone, and none
// is held while the post runs.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "daemon/daemon.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

namespace {

constexpr const char* kNoDraftToPost =
    "There is no draft with that id waiting to post. Draft it and read it back first.";
constexpr const char* kReadBackTooLongAgo =
    "That draft was read back too long ago. Read it back again (walk_edit with the same words) and ask before "
    "posting.";
constexpr const char* kOtherRepository = "That isn't for the repository being walked through, so it was not posted.";
constexpr const char* kNoDraftWaiting = "There is no draft with that id waiting.";

json::Value refusal(const char* why) { return json::Value{{"error", why}}; }

// The subject a post must be for: the host's, or the walk's own while the
// host's names no repository.
walk::Subject postSubject(liveWalk& w) {
  walk::Subject subject = w.host->subject();
  if (!subject.Repo.empty()) return subject;
  std::lock_guard lock(w.mu);
  return w.subject ? *w.subject : subject;
}

// Gives a host that has no tour yet the walk's tour so far, so that an
// issue's body can name the walkthrough.
void lendTour(liveWalk& w) {
  std::shared_ptr<const walk::Tour> sofar;
  {
    std::lock_guard lock(w.mu);
    sofar = w.liveTourLocked().tour;
  }
  if (sofar == nullptr) return;
  {
    std::lock_guard lock(w.host->mu);
    if (w.host->tour != nullptr) return;
  }
  auto copy = std::make_shared<walk::Tour>(*sofar);
  std::lock_guard lock(w.host->mu);
  if (w.host->tour == nullptr) w.host->tour = std::move(copy);
}

}  // namespace

json::Value liveWalkPost(Daemon& d, liveWalk& w, const std::string& draftID) {
  std::shared_ptr<walkDraft> found = liveWalkDraftFor(w, draftID);
  if (found == nullptr) return refusal(kNoDraftToPost);
  walkActs& acts = actsOf(*w.host);
  // Marked as being posted: a second walk_post meanwhile finds nothing.
  std::shared_ptr<walkDraft> draft = takeForPosting(acts, found->id);
  if (draft == nullptr) return refusal(kNoDraftToPost);

  const base::Time now = acts.now();
  walkDraft asked;
  bool fresh = false;
  {
    std::lock_guard lock(acts.mu);
    fresh = (acts.asking == draft->id && now.Sub(acts.askedAt) < kDraftAnswerWindow) ||
            now.Sub(draft->created) <= kDraftAnswerWindow;
    asked = *draft;
  }
  if (!fresh) {
    donePosting(acts, asked);
    return refusal(kReadBackTooLongAgo);
  }
  const walk::Subject subject = postSubject(w);
  if (!postsToRepo(asked, subject.Repo)) {
    donePosting(acts, asked);
    d.logf("voice-openai: walkthrough %s: refused to post draft %s to %q: the walkthrough is of %q", w.id, asked.id,
           asked.repo, subject.Repo);
    return refusal(kOtherRepository);
  }
  {
    std::lock_guard lock(acts.mu);
    if (acts.asking == draft->id) acts.asking.clear();
  }
  lendTour(w);

  const walkPostDone done = postMarked(d, *w.host, draft, "live call");
  if (!done.posted) {
    return json::Value{{"posted", false},
                       {"result", postFailure(done.draft, done.posted.error())},
                       {"next", "Tell Tavi that in a few words."}};
  }
  return json::Value{{"posted", true},
                     {"result", done.posted->said},
                     {"next", "Say that in a few words, then carry on with walk_resume if the tour was playing."}};
}

json::Value liveWalkDrop(Daemon& d, liveWalk& w, const std::string& draftID) {
  std::shared_ptr<walkDraft> draft = liveWalkDraftFor(w, draftID);
  if (draft == nullptr) return refusal(kNoDraftWaiting);
  walkActs& acts = actsOf(*w.host);
  walkDraft dropped;
  {
    // Checked and changed in one go: two drops at once drop it once, and a
    // draft on its way out is not called dropped.
    std::lock_guard lock(acts.mu);
    if (!waitingLocked(acts, *draft)) return refusal(kNoDraftWaiting);
    draft->state = kDraftDiscarded;
    if (acts.asking == draft->id) acts.asking.clear();
    dropped = *draft;
  }
  d.logf("voice-openai: walkthrough %s: draft %s dropped, nothing posted", w.id, dropped.id);
  d.recordPellora("tool_result", "walk_action",
                  base::Sprintf("Dropped the %s draft, nothing posted", draftNoun(dropped.kind)), false);
  return json::Value{
      {"dropped", true},
      {"posted", false},
      {"next", "Say \"dropped it\" or the like, then carry on with walk_resume if the tour was playing."}};
}

}  // namespace pellora::daemon
