// What happens to a walkthrough's drafts once they are written: posting one
// to GitHub or to the session that owns the code (post.cpp), the record of
// every post attempt (postlog.cpp), notes remembered at the line
// (notes.cpp), the answers that settle a draft and the approval and review
// drafts of a pull request (settle.cpp). The dispatcher of draft actions and
// the spoken answers are Daemon::walkAction (dispatch.cpp) and
// Daemon::walkActionUtterance (answers.cpp).
//
// Thread-safety: every function may be called from any task, with none of
// the flow lock, a walk host's lock or its drafts' lock held; each takes
// those it needs briefly, never across `gh`, `git`, a delivery, speech or
// the flow engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/walk/drafts.h"
#include "protocol/flow.h"
#include "walk/records.h"

namespace pellora::daemon {

class Daemon;
struct flow;
struct walkHost;

// ----- posting: post.cpp

// What a post made: the address GitHub gave (empty for a request to a
// session, or when the answer names none) and the sentence to say.
struct walkPosted {
  std::string url;
  std::string said;
};

// Posts the draft by its kind: a comment on the pull request, an issue, a
// review or approval, or a request to the owning session (or a new one).
// Changes nothing on the draft except the place found when a comment must
// be located first. The error's text is the reason it failed.
base::Result<walkPosted> post(Daemon& d, const base::Context& ctx, walkHost& h, walkDraft& draft);

// The draft `id` (empty: the one asked about) marked as being posted, when
// it is open and not being posted already; null otherwise. Every post of a
// walkthrough draft takes it so, so that two answers at once post once.
std::shared_ptr<walkDraft> takeForPosting(walkActs& acts, std::string_view id);
// Clears the mark of takeForPosting, once the draft's state says how the
// post went.
void donePosting(walkActs& acts, const walkDraft& draft);
// With the drafts' lock held: whether the draft still waits for an answer,
// open and not being posted, so that it can be kept or dropped.
bool waitingLocked(const walkActs& acts, const walkDraft& draft);

// How the post of a marked draft went: what post returned, the draft as it
// was left, and the comment drafts a review or approval took along.
struct walkPostDone {
  base::Result<walkPosted> posted;
  walkDraft draft;
  std::vector<walkDraft> carried;
};
// Posts a draft marked by takeForPosting under a fresh 90 s limit, sets its
// state from the result (posted with its URL, and so are the open comment
// drafts it lists; or open again with its Error), logs the attempt as asked
// for by `via` and clears the mark.
walkPostDone postMarked(Daemon& d, walkHost& h, const std::shared_ptr<walkDraft>& draft, const std::string& via);
// Whether the draft may be posted from a walkthrough of `repo`: a request
// to a session always, anything else only to that repository, letter case
// aside.
bool postsToRepo(const walkDraft& draft, const std::string& repo);
// The sentence that tells why a post failed: GitHub's reason, or for a
// request to a session the error itself.
std::string postFailure(const walkDraft& draft, const base::Error& err);

// ----- the post log: postlog.cpp

// Records one post attempt in the log, the persona's feed and posts.jsonl
// of the state directory (appended, 0600). `err`: none on success. Never
// fails.
void logPost(Daemon& d, const walkDraft& draft, const std::string& via, const std::string& url,
             const std::optional<base::Error>& err);

// ----- notes: notes.cpp

// The notes file of a project: notes/<name>.md in the state directory, the
// name's "/", "\", ":" and control characters made "-".
std::string notesPath(Daemon& d, const std::string& project);
// The project a note about the subject is filed under: its project, else
// its repository ("owner/name"), else "unsorted".
std::string noteProject(const walk::Subject& subject);
// The words of a note: the user's, trimmed, else the title of the stop on
// screen (none: null), else the subject's name; capitalised as prose.
std::string noteWords(std::string_view said, const walk::Stop* onScreen, const walk::Subject& subject);
// Appends the line to the file in one write, making the folder (0755) and
// the file (0644) when missing.
base::Status appendNote(const std::string& path, const std::string& line);

// Appends a dated note about the line on screen to the project's notes
// file; the sentence said.
std::string rememberAtLine(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                           const walk::Tour& tour, const std::string& by, const protocol::FlowControl& c);

// ----- settling a draft: settle.cpp
// Each returns the sentence it said; an empty draft id is the draft asked
// about; `by` is who asked ("voice", "touch", ...).

// An approval of the pull request, read back; `c.text` the user's words.
std::string draftApproval(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                          const walk::Tour& tour, const protocol::FlowControl& c);
// One review of the kept comments, read back.
std::string draftReview(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                        const walk::Tour& tour, const std::string& by);
// New words for an open draft, read back again.
std::string editDraft(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                      const std::string& id, const std::string& text, const std::string& by);
// Keeps (`outcome` "kept") or drops ("discarded") an open draft.
std::string settleDraft(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                        const std::string& id, const std::string& outcome, const std::string& by);
// Posts an open draft of the walked repository.
std::string postDraft(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                      const std::string& id, const std::string& by);
// Resumes `f` when it is still current and held for a draft.
void resumeAfterDraft(Daemon& d, const std::shared_ptr<flow>& f, const std::string& by);
// The ids of the open comment drafts, in the order of the draft list.
std::vector<std::string> keptComments(walkActs& acts);
// A new approval or review draft of the subject's pull request, taking the
// comment drafts along, located within 20 s; not listed until asked about.
std::shared_ptr<walkDraft> prDraft(Daemon& d, walkActs& acts, const walk::Subject& subject, const std::string& kind,
                                   std::vector<std::string> comments);
// What an approval takes along: ", with your two comments"; empty for none.
std::string approvalWith(int comments);
// What a review posts: "the comment", "both comments", "all three comments".
std::string reviewOf(int comments);
// The question that ends a draft's read-back, by its kind: "Send it?",
// "File it?", "Post it now, or keep it for the review?", else "Post it?".
std::string draftQuestion(std::string_view kind);
// New words for a draft as spoken, trimmed of blanks and of the quotation
// marks ", ', “ and ” around them; empty when nothing else is left.
std::string draftWords(std::string_view text);

}  // namespace pellora::daemon
