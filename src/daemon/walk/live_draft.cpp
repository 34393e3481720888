// Drafts about the code on screen in a live walk: comments, issues,
// requests to the owning session, approvals and reviews, each written and
// read back to the user but never posted here (walk_post does that), and
// their edits. Notes are written at once (live_note.cpp).
//
// The walk's lock is held only to take the tour and find the place; the
// model, `gh` and `git` run with no lock held.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/readback.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

namespace {

json::Value draftRefusal(const char* why) { return json::Value{{"error", why}}; }

bool onPR(const walk::Subject& s) { return s.Kind.value == "pr" && !s.Repo.empty(); }

// What the subject cannot take, in the order the kinds are checked; empty
// when it can.
std::string subjectRefusal(std::string_view kind, const walk::Subject& s) {
  if (kind == "ask" && base::TrimSpace(s.Project).empty() && s.Dir.empty()) {
    return "I don't know which project this is, so I can't tell which session to ask.";
  }
  if (kind == "issue" && s.Repo.empty()) {
    return "This code isn't on GitHub, so there's nowhere to file an issue. Offer to remember it instead.";
  }
  if (kind == "comment" && !onPR(s)) {
    return "There's no pull request here to comment on. Offer to make an issue of it instead.";
  }
  if ((kind == "approve" || kind == "review") && !onPR(s)) {
    return "There's no pull request here to approve or review.";
  }
  return "";
}

// The answer of a draft made or changed, from a copy of it.
json::Value draftAnswer(const walkDraft& draft, const std::string& readBack) {
  json::Value out{{"draft_id", draft.id},
                  {"kind", draft.kind},
                  {"goes_to", draft.target},
                  {"text", draft.text},
                  {"read_back", readBack},
                  {"posted", false},
                  {"next", "Read this back to Tavi, close to read_back's words, and wait. Only on a clear yes to it "
                           "call walk_post with this draft_id; on no, walk_drop; if he changes the words, walk_edit."}};
  if (!draft.title.empty()) out["title"] = draft.title;
  if (draft.line > 0) out["line"] = draft.line;
  return out;
}

json::Value draftAtPlace(Daemon& d, const std::string& conv, liveWalk& w, const walk::Tour& tour,
                         const std::string& kind, const std::string& text, int line) {
  const walk::Subject& subject = tour.Subject;
  std::optional<walkPlace> place;
  {
    std::lock_guard lock(w.mu);
    place = w.liveWalkActionPlaceLocked(tour, line);
  }
  if (!place) return draftRefusal("There's no code on screen to point at yet.");
  auto [draft, fallback] = writeDraftAt(d, *w.host, kind, text, subject, *place);
  // Not listed until asked about: no other task sees it yet, and an edit
  // may change it once it is, so what is said of it is taken before.
  const std::string readBack = draftReadBack(d, *draft, subject, "A comment on");
  const walkDraft made = *draft;
  actsOf(*w.host).ask(draft, false);
  d.logf("voice-openai: %s walkthrough %s: draft %s (%s) at %s:%d for %s, in diff %v, fallback %v: %q",
         walkOrDash(conv), w.id, made.id, kind, made.path, made.line, made.target, made.inDiff, fallback, made.text);
  d.recordPellora("tool_call", "walk_action",
                  base::Sprintf("Drafted a %s for %s (not posted, live call)", draftNoun(kind), made.target), false);
  return draftAnswer(made, readBack);
}

json::Value draftOfPR(Daemon& d, const std::string& conv, liveWalk& w, const walk::Subject& subject,
                      const std::string& kind, const std::string& text) {
  walkActs& acts = actsOf(*w.host);
  std::vector<std::string> kept = keptComments(acts);
  if (kind == "review" && kept.empty()) return draftRefusal("There are no comments kept to post as a review.");
  const int n = static_cast<int>(kept.size());
  std::shared_ptr<walkDraft> draft = prDraft(d, acts, subject, kind, std::move(kept));
  std::string readBack;
  if (kind == "approve") {
    draft->text = text.empty() ? "Approve" + approvalWith(n) + "." : text;
    readBack = base::Sprintf("Approve pull request %d%s?", subject.Number, approvalWith(n));
  } else {
    draft->text = base::Sprintf("A review with %s.", countWord(n, "comment"));
    readBack = base::Sprintf("Post %s to pull request %d as one review?", reviewOf(n), subject.Number);
  }
  json::Value answer = draftAnswer(*draft, readBack);
  acts.ask(draft, false);
  // The id and target never change once made.
  d.logf("voice-openai: %s walkthrough %s: draft %s (%s) for %s, %d comments", walkOrDash(conv), w.id, draft->id,
         kind, draft->target, n);
  d.recordPellora("tool_call", "walk_action",
                  "Asked about a " + std::string(kind == "approve" ? "approval" : "review") + " for " + draft->target +
                      " (live call)",
                  false);
  return answer;
}

}  // namespace

json::Value liveWalkDraft(Daemon& d, const std::string& conv, liveWalk& w, const std::string& kind,
                          const std::string& text, int line) {
  const std::string k = base::ToLower(base::TrimSpace(kind));
  const std::string words = base::TrimSpace(text);
  std::shared_ptr<const walk::Tour> tour;
  {
    std::lock_guard lock(w.mu);
    tour = w.liveTourLocked().tour;
  }
  if (tour == nullptr || w.host == nullptr) {
    return draftRefusal("The tour is still being planned; there is nothing on screen to act on yet.");
  }
  if (k == "note") return liveWalkNoteAt(d, w, *tour, words, line);
  if (k != "comment" && k != "issue" && k != "ask" && k != "approve" && k != "review") {
    return draftRefusal("kind must be comment, issue, ask, approve, review or note.");
  }
  if (std::string no = subjectRefusal(k, tour->Subject); !no.empty()) return json::Value{{"error", no}};
  if (k == "approve" || k == "review") return draftOfPR(d, conv, w, tour->Subject, k, words);
  return draftAtPlace(d, conv, w, *tour, k, words, line);
}

std::shared_ptr<walkDraft> liveWalkDraftFor(liveWalk& w, std::string_view draftID) {
  const std::string id = base::TrimSpace(draftID);
  if (id.empty() || w.host == nullptr) return nullptr;
  walkActs& acts = actsOf(*w.host);
  std::shared_ptr<walkDraft> draft = acts.draft(id);
  if (draft == nullptr) return nullptr;
  std::lock_guard lock(acts.mu);
  return draft->state == kDraftOpen ? draft : nullptr;
}

json::Value liveWalkEdit(Daemon& d, liveWalk& w, const std::string& draftID, const std::string& text) {
  constexpr const char* kNoDraft = "There is no draft with that id waiting. Draft it again.";
  std::shared_ptr<walkDraft> draft = liveWalkDraftFor(w, draftID);
  std::string words = draftWords(text);
  if (draft == nullptr) return draftRefusal(kNoDraft);
  if (words.empty()) return draftRefusal("The new words are empty.");
  words = endSentence(capitaliseProse(words));
  walkActs& acts = actsOf(*w.host);
  walkDraft now;
  {
    // Checked again with the change: a draft posted or dropped meanwhile
    // keeps its words.
    std::lock_guard lock(acts.mu);
    if (!waitingLocked(acts, *draft)) return draftRefusal(kNoDraft);
    draft->text = words;
    if (draft->kind == "issue") draft->title = base::TrimRight(titleWords(words, 10), ".?!");
    now = *draft;
  }
  acts.ask(draft, false);
  d.logf("voice-openai: walkthrough %s: draft %s changed: %q", w.id, now.id, words);
  return draftAnswer(now, base::Sprintf("Now it says: %s %s", words, draftQuestion(now.kind)));
}

}  // namespace pellora::daemon
