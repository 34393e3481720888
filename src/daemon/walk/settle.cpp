// Settling a walkthrough's drafts: new words, keeping, dropping and posting
// a draft read back, the approval and review drafts that settle a pull
// request as a whole, and the review offered when a pull-request tour ends.
// The tour carries on once nothing is asked about any more, when a draft
// held it while it was being narrated.
#include "base/format.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/routing/routing.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/readback.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kLocateTimeout = std::chrono::seconds(20);

constexpr const char* kNoDraftToChange = "There's no draft to change.";
constexpr const char* kNoDraftWaiting = "There's no draft waiting.";
constexpr const char* kNothingToPost = "There's nothing waiting to post.";

std::string say(Daemon& d, const std::string& sentence) {
  d.sayAsPellora(sentence);
  return sentence;
}

void broadcast(Daemon& d, const std::shared_ptr<flow>& f) {
  if (f) d.flows->broadcastFlow(f);
}

// With the drafts' lock held: the draft is no longer asked about, and
// whether the tour is to carry on now (the resume flag, taken).
bool settleLocked(walkActs& acts, const walkDraft& draft) {
  if (acts.asking == draft.id) acts.asking.clear();
  if (acts.resume && acts.asking.empty()) {
    acts.resume = false;
    return true;
  }
  return false;
}

// A copy of the draft's fields, read under the drafts' lock.
walkDraft copyOf(walkActs& acts, const walkDraft& draft) {
  std::lock_guard lock(acts.mu);
  return draft;
}

}  // namespace

std::string draftQuestion(std::string_view kind) {
  if (kind == "ask") return "Send it?";
  if (kind == "issue") return "File it?";
  if (kind == "comment") return "Post it now, or keep it for the review?";
  return "Post it?";
}

std::shared_ptr<walkDraft> prDraft(Daemon& d, walkActs& acts, const walk::Subject& subject, const std::string& kind,
                                   std::vector<std::string> comments) {
  std::shared_ptr<walkDraft> draft = acts.newDraft(kind);
  // Not listed yet: no one else sees it until it is asked about.
  draft->repo = subject.Repo;
  draft->pr = subject.Number;
  draft->target = base::Sprintf("PR #%d on %s", subject.Number, subject.Repo);
  draft->comments = std::move(comments);
  base::Context ctx = base::Context::Background().WithTimeout(kLocateTimeout);
  locateDraft(d, ctx, *draft, subject);
  return draft;
}

std::string approvalWith(int comments) { return comments == 0 ? "" : ", with your " + countWord(comments, "comment"); }

std::string reviewOf(int comments) {
  return comments == 1 ? "the comment" : comments == 2 ? "both comments" : "all " + countWord(comments, "comment");
}

std::string draftWords(std::string_view text) {
  return base::TrimSpace(base::Trim(base::TrimSpace(text), "\"'\xe2\x80\x9c\xe2\x80\x9d"));
}

std::vector<std::string> keptComments(walkActs& acts) {
  std::lock_guard lock(acts.mu);
  std::vector<std::string> ids;
  for (const auto& draft : acts.drafts) {
    if (draft->kind == "comment" && draft->state == kDraftOpen) ids.push_back(draft->id);
  }
  return ids;
}

std::string draftApproval(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                          const walk::Tour& tour, const protocol::FlowControl& c) {
  const walk::Subject& subject = tour.Subject;
  if (subject.Kind != walk::Kind("pr") || subject.Repo.empty()) {
    return say(d, "There's no pull request here to approve.");
  }
  walkActs& acts = *h->acts;
  const auto [wasPlaying, gen] = d.holdForAction(f, c);
  std::shared_ptr<walkDraft> draft = prDraft(d, acts, subject, "approve", keptComments(acts));
  const std::string words = base::TrimSpace(c.text);
  const std::string tail = approvalWith(static_cast<int>(draft->comments.size()));
  // Without words of the user's the text begins "Approve": no review body.
  draft->text = words.empty() ? "Approve" + tail + "." : words;
  acts.ask(draft, wasPlaying);
  d.dropHeldPlan();
  const std::string said = base::Sprintf("Approve pull request %d%s?", subject.Number, tail);
  d.recordPellora("tool_call", "walk_action", "Asked whether to approve " + draft->target, false);
  broadcast(d, f);
  d.sayAboutDraft(f, gen, said, nullptr);
  return said;
}

std::string draftReview(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                        const walk::Tour& tour, const std::string&) {
  walkActs& acts = *h->acts;
  std::vector<std::string> kept = keptComments(acts);
  if (kept.empty()) return say(d, "There are no comments waiting to post.");
  const std::int64_t gen = d.holdForAction(f, protocol::FlowControl{}).second;
  const int n = static_cast<int>(kept.size());
  std::shared_ptr<walkDraft> draft = prDraft(d, acts, tour.Subject, "review", std::move(kept));
  draft->text = base::Sprintf("A review with %s.", countWord(n, "comment"));
  acts.ask(draft, false);
  d.dropHeldPlan();
  const std::string said = base::Sprintf("Post %s to pull request %d as one review?", reviewOf(n), tour.Subject.Number);
  broadcast(d, f);
  d.sayAboutDraft(f, gen, said, nullptr);
  return said;
}

std::string editDraft(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                      const std::string& id, const std::string& text, const std::string& by) {
  walkActs& acts = *h->acts;
  std::shared_ptr<walkDraft> draft = acts.draft(id);
  // Words made only of quotation marks are as empty as no words at all.
  std::string words = draftWords(text);
  if (!draft || words.empty()) return say(d, kNoDraftToChange);
  words = capitaliseProse(words);
  if (!base::HasSuffix(words, ".") && !base::HasSuffix(words, "?") && !base::HasSuffix(words, "!")) words += ".";
  walkDraft now;
  bool open = false;
  {
    // Checked and changed in one go: a draft on its way to GitHub keeps the
    // words being posted. Nothing is said under the lock: the flows take it
    // while the voice queue's lock is held.
    std::lock_guard lock(acts.mu);
    open = waitingLocked(acts, *draft);
    if (open) {
      draft->text = words;
      if (draft->kind == "issue" && by == "voice") draft->title = base::TrimRight(titleWords(words, 10), ".?!");
      now = *draft;
    }
  }
  if (!open) return say(d, kNoDraftToChange);
  acts.ask(draft, false);
  const std::int64_t gen = d.holdForAction(f, protocol::FlowControl{}).second;
  d.logf("walk: draft %s changed by %s: %q", now.id, by, words);
  json::Value scene = cardOnStop(d, f, now, true);
  broadcast(d, f);
  const std::string said = base::Sprintf("Now it says: %s %s", endSentence(words), draftQuestion(now.kind));
  d.sayAboutDraft(f, gen, said, scene);
  return said;
}

std::string settleDraft(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                        const std::string& id, const std::string& outcome, const std::string& by) {
  walkActs& acts = *h->acts;
  std::shared_ptr<walkDraft> draft = acts.draft(id);
  if (!draft) return say(d, kNoDraftWaiting);
  const bool drop = outcome == kDraftDiscarded;
  bool open = false, resume = false;
  walkDraft now;
  {
    // Checked and changed in one go: two answers at once settle it once,
    // and a draft on its way out is not called kept or dropped.
    std::lock_guard lock(acts.mu);
    open = waitingLocked(acts, *draft);
    if (open) {
      if (drop) draft->state = kDraftDiscarded;
      resume = settleLocked(acts, *draft);
      now = *draft;
    }
  }
  if (!open) return say(d, kNoDraftWaiting);
  std::string said;
  if (drop) {
    cardOff(d, f, now);
    d.recordPellora("tool_result", "walk_action",
                    base::Sprintf("Dropped the %s draft, nothing posted", draftNoun(now.kind)), false);
    said = "Dropped it.";
  } else if (now.kind == "comment") {
    const int kept = static_cast<int>(keptComments(acts).size());
    said = base::Sprintf("Kept. That's %s for the review.", countWord(kept, "comment"));
  } else {
    said = "Kept it as a draft.";
  }
  d.logf("walk: draft %s %s by %s", now.id, drop ? "discarded" : "kept", by);
  broadcast(d, f);
  d.sayAsPellora(said);
  if (resume) resumeAfterDraft(d, f, by);
  return said;
}

void resumeAfterDraft(Daemon& d, const std::shared_ptr<flow>& f, const std::string& by) {
  if (!f) return;
  bool held = false;
  {
    std::lock_guard lock(d.flows->mu);
    held = d.flows->cur == f && (f->state == kFlowDetour || f->state == kFlowHeld);
  }
  if (!held) return;
  d.logf("walk: the draft is settled; carrying on with %s", f->id);
  protocol::FlowControl resume;
  resume.action = "resume";
  d.flows->flowControl(resume, by);
}

std::string postDraft(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                      const std::string& id, const std::string& by) {
  walkActs& acts = *h->acts;
  // Marked as being posted: a second yes or tap meanwhile finds nothing.
  std::shared_ptr<walkDraft> draft = takeForPosting(acts, id);
  if (!draft) return say(d, kNothingToPost);
  const walk::Subject subject = h->subject();
  walkDraft sent = copyOf(acts, *draft);
  if (!postsToRepo(sent, subject.Repo)) {
    donePosting(acts, sent);
    d.logf("walk: refused to post draft %s to %q: the walkthrough is of %q", sent.id, sent.repo, subject.Repo);
    return say(d, "I won't post that: it isn't for the repository we're walking through.");
  }
  bool resume = false;
  {
    std::lock_guard lock(acts.mu);
    resume = settleLocked(acts, *draft);
  }

  const walkPostDone done = postMarked(d, *h, draft, by);
  std::string said;
  json::Value scene;
  if (!done.posted) {
    said = postFailure(done.draft, done.posted.error());
  } else {
    said = done.posted->said;
    if (done.draft.kind != "approve" && done.draft.kind != "review") scene = cardOnStop(d, f, done.draft, false);
    for (const walkDraft& c : done.carried) (void)cardOnStop(d, f, c, false);
  }
  broadcast(d, f);
  if (!scene.is_null()) {
    d.speakSceneLineIn(said, scene, "walkthrough", nullptr, nullptr);
  } else {
    d.sayAsPellora(said);
  }
  if (resume && done.posted) resumeAfterDraft(d, f, by);
  return said;
}

void walkTourEnded(walkHost& h, const std::string& state) {
  if (state != kFlowDone || !h.d || !isPR(h)) return;
  if (h.acts->answerable()) return;  // a draft question is still open
  if (keptComments(*h.acts).empty()) return;
  Daemon& d = *h.d;
  auto [host, f] = lastWalk(d);
  if (host.get() != &h) return;
  (void)draftReview(d, host, f, h.tourSnapshot(), "end of tour");
}

}  // namespace pellora::daemon
