// The review drafts of a walkthrough: the draft record and the one list of
// drafts per walkthrough (walkActs) with the one state machine of drafts,
// the draft rows and actions of the `flow` event, the place an action
// points at, comment cards on the stop's scene, writing a draft at the line,
// the runner of `gh`, and the small prose helpers the drafts' sentences use.
//
// Thread-safety: walkActs::mu guards a walkActs and every change to a listed
// draft; it is the innermost lock of the walk area (the flow lock, then a
// walk host's lock, then the draft lock) and is never held while anything
// else is locked or called. The free functions take the locks they need and
// must be called with none of them held; the prose helpers are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catchup/runner.h"
#include "json/fwd.h"
#include "protocol/flow.h"
#include "walk/records.h"
#include "walk/subject.h"

namespace pellora::brief {
struct RouteCandidate;
}

namespace pellora::daemon {

class Daemon;
struct flow;
struct walkHost;

// ----- drafts and their states: drafts.cpp

// The states of a draft. Only an open draft ("draft") can be kept, edited,
// discarded or posted; "failed" lasts only while a failed post is recorded.
inline constexpr const char* kDraftOpen = "draft";
inline constexpr const char* kDraftPosted = "posted";
inline constexpr const char* kDraftDiscarded = "discarded";
inline constexpr const char* kDraftFailed = "failed";

// A read-back can be answered for this long after it was asked.
inline constexpr base::Duration kDraftAnswerWindow = std::chrono::seconds(180);

// One draft: the row the apps see, and what posting it needs.
struct walkDraft : protocol::FlowDraft {
  std::string said;       // the user's words that raised it, trimmed
  std::string repo;       // "owner/name" of the walked subject
  int pr = 0;             // the subject's pull request; 0 for none
  bool inDiff = false;    // the line is part of the pull request's change
  std::string commit;     // the commit the line refers to
  std::string permalink;  // a web link to the line at that commit
  std::vector<walk::Row> rows;  // the code rows around the line
  std::string project, dir;     // the subject's project and directory
  std::string session, sessionName;  // for a request: the owning session
  std::vector<std::string> comments;  // for a review or approval: its comment drafts' ids
  base::Time created;
};

// The drafts of one walkthrough, numbered from 1.
struct walkActs {
  std::mutex mu;
  int seq = 0;  // the number of the last draft made
  // The drafts asked about, in the order each was first asked about.
  std::vector<std::shared_ptr<walkDraft>> drafts;
  std::string asking;  // the id of the draft read back now; empty for none
  base::Time askedAt;  // when `asking` was last set
  bool resume = false;  // a draft was raised while the tour played
  std::set<std::string, std::less<>> posting;  // ids of drafts being posted now
  // The clock of `created`, `askedAt` and the answer window; tests set it.
  std::function<base::Time()> now = [] { return base::Time::Now(); };

  // A new open draft "d<n>" of `kind`, not listed until asked about.
  std::shared_ptr<walkDraft> newDraft(const std::string& kind);
  // Lists the draft (once) and makes it the one asked about; sets `resume`
  // when `resumeAfter`, never clears it.
  void ask(const std::shared_ptr<walkDraft>& d, bool resumeAfter);
  // The first listed draft with this id; an empty id is the one asked
  // about. Null for none; the state is not looked at.
  std::shared_ptr<walkDraft> draft(std::string_view id);
  // The draft asked about less than 180 s ago, or null.
  std::shared_ptr<walkDraft> answerable();
  // The rows of the `flow` event, oldest first: every open draft, and the
  // three newest settled ones made in the last 30 minutes, not discarded.
  std::vector<protocol::FlowDraft> rows();
};

// The drafts of the host's walkthrough (made with the host).
walkActs& actsOf(walkHost& h);
// The draft actions offered for a subject (none: no tour yet).
std::vector<std::string> draftActions(const walk::Subject* subject);
// Whether the host's tour is of a pull request with a repository.
bool isPR(walkHost& h);
// (The host's part of the `flow` event, walkHost::draftsInfo, is in
// drafts.cpp: it takes the host's lock, then the draft lock, one after the
// other.)

// The last walkthrough's host and flow while that flow is the current
// flow (ended or not); both null otherwise.
std::pair<std::shared_ptr<walkHost>, std::shared_ptr<flow>> lastWalk(Daemon& d);

// The stop on screen and the line an action points at, or none when no
// stop of the tour is on screen.
struct walkPlace {
  walk::Stop stop;
  int line = 0;
};
std::optional<walkPlace> placeFor(Daemon& d, const std::shared_ptr<flow>& f, const walk::Tour& tour,
                                  const protocol::FlowControl& c);

// ----- prose: drafts.cpp (actionText, capitaliseProse, endSentence: readback.h)

// "no comments", "one comment", "twenty comments", "21 comments".
std::string countWord(int n, std::string_view noun);
// The first `n` words of the text, joined by single spaces.
std::string titleWords(std::string_view text, int n);
// The spoken noun of a draft's kind: "request", "approval", "review
// comment", else the kind.
std::string draftNoun(std::string_view kind);

// ----- the GitHub command line: gh.cpp

// Runs `gh` (or the stand-in walkState::gh when set) with `args` and `input` on standard input (none: empty),
// bounded by `ctx`, with prompts, update notices and colour turned off. A
// failure's error names the arguments (masked) and what GitHub answered.
catchup::Output ghRun(Daemon& d, const base::Context& ctx, const std::optional<std::string>& input,
                      const std::vector<std::string>& args);
// The arguments fit for logs: "body=..." and "title=..." masked.
std::vector<std::string> ghArgsForLog(const std::vector<std::string>& args);
// A short reason to speak from a failed run's error.
std::string ghReason(const base::Error& err);

// ----- comment cards: cards.cpp

// The card's footer line for the draft's state and kind.
std::string cardFooter(const walkDraft& d);
// Puts the draft's card into the scenes of its stop; the scene to show
// with the read-back, or null. `enter`: the card enters on a cue.
json::Value cardOnStop(Daemon& d, const std::shared_ptr<flow>& f, const walkDraft& draft, bool enter);
// Takes the draft's card out of the scenes of its stop.
void cardOff(Daemon& d, const std::shared_ptr<flow>& f, const walkDraft& draft);
// A copy of the scene with the card in the first code or diff node that
// shows the line and has room; whether it was placed.
std::pair<json::Value, bool> sceneWithCard(const json::Value& scene, const json::Value& card, int line);
// Whether a code or diff node shows the line of the new file.
bool nodeShowsLine(const json::Value& node, int line);
// The id of the whole-line highlight of the line in `scene`, adding one
// with `id` when the first node showing the line has none.
std::string highlightAt(json::Value& scene, int line, const std::string& id);
// The value as a list; an empty list when it is none.
json::Value asSlice(const json::Value& v);

// ----- writing a draft at the line: drafting.cpp

// The draft of a "flag", "issue" or "ask_session" action, read back and
// waiting for an answer; the sentence said (or the refusal).
std::string draftAtLine(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                        const walk::Tour& tour, const protocol::FlowControl& c);
// A new draft of `kind` at the place with the user's words, written by the
// host's planner (the builder's plain draft without one) while it is
// located, both within one limit of 40 s of their own; not listed until
// asked about. The flag: the words are the plain fallback.
std::pair<std::shared_ptr<walkDraft>, bool> writeDraftAt(Daemon& d, walkHost& h, const std::string& kind,
                                                         const std::string& said, const walk::Subject& subject,
                                                         const walkPlace& place);
// Sets where a written comment, issue or request goes (for a request the
// owning session, or the project a new one would start in) and gives its
// read-back; a comment's begins with `commentLead` ("A comment on").
std::string draftReadBack(Daemon& d, walkDraft& draft, const walk::Subject& s, std::string_view commentLead);
// Fills the draft's commit, inDiff and permalink as far as `ctx` allows.
void locateDraft(Daemon& d, const base::Context& ctx, walkDraft& draft, const walk::Subject& subject);
// The live local session that owns the subject's code, or none.
std::optional<brief::RouteCandidate> ownerSession(Daemon& d, const walk::Subject& subject);
// The owner among routing candidates: live, on this machine, in the
// subject's directory (or under it) or else of its project, the most
// recently active first.
std::optional<brief::RouteCandidate> ownerAmong(const std::vector<brief::RouteCandidate>& candidates,
                                                const walk::Subject& subject);
// The rows around `line`: up to 8 before and 8 after its row, else the
// first 17.
std::vector<walk::Row> rowsWindow(const std::vector<walk::Row>& rows, int line);

}  // namespace pellora::daemon
