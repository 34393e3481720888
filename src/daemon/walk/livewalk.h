// Live walkthroughs held inside a voice call: the daemon's registry of them
// (`liveWalkState`), the record of one walk (`liveWalk`), and the
// operations that the walk tools of the call run on them: starting
// (live_start.cpp), background planning and the notes relayed into the
// call (live_plan.cpp), the status (live_status.cpp), showing a stop
// (live_show.cpp), moving through the tour (live_move.cpp), going deeper
// (live_deeper.cpp), drafts about the code on screen (live_draft.cpp),
// notes and the place an action points at (live_note.cpp), posting and
// dropping drafts (live_post.cpp) and the phone's heard reports with their
// nudges (live_heard.cpp). The subject's wording is live_subject.cpp.
//
// Locks: the registry's `mu` and each walk's `mu` are never held together;
// a walk's lock may be held while its host's lock is taken (walk, then
// host), never the reverse. No lock is held across a model call, an outside
// command, a wait or the sending of a frame.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/fwd.h"
#include "walk/records.h"
#include "walk/subject.h"

namespace pellora::walk {
class Brain;
class Planner;
}

namespace pellora::daemon {

class Daemon;
struct walkHost;   // walk/walk.h
struct walkDraft;  // walk/drafts.h
struct walkPlace;  // walk/drafts.h

// A place in the tour as the phone heard it.
struct liveWalkPlace {
  int stop = 0;
  int word = -1;  // where the user cut in; -1 when the report was no interruption
  int of = 0;     // the words of the stop's line as the phone counted them
  base::Time at;
};

// One scene sent for a walk.
struct liveWalkScene {
  int stop = 0;
  bool detour = false;  // sent while going deeper
  std::string say;      // the line spoken with it
};

// One walkthrough inside a voice call. The fields up to `host` are set
// before the walk is published and never change; `mu` guards the rest.
struct liveWalk {
  std::string id;     // "w%d"
  std::string asked;  // the request text
  std::string norm;   // its request key
  base::Time started;
  std::shared_ptr<walkHost> host;

  mutable std::mutex mu;
  // The change signal: planning raises `generation` and wakes every waiter.
  std::condition_variable changed;
  std::uint64_t generation = 0;

  std::string conv;                             // the conversation it belongs to
  std::optional<walk::Subject> subject;         // none until resolved
  std::shared_ptr<const walk::Material> mat;    // none until gathered
  walk::Progress prog;
  walk::Beat gist;
  walk::Beat mapBeat;
  std::map<int, walk::Beat> stops;  // stop number -> its beat; a numbered closing beat too
  std::string close;
  std::vector<walk::Chapter> chapters;
  std::shared_ptr<const walk::Tour> tour;  // the finished tour; none while planning
  bool planned = false;
  std::optional<base::Error> failed;
  bool noted = false;  // readiness announced
  bool stopped = false;
  int cur = -1;  // the stop on screen
  int covered = 0;
  std::optional<liveWalkPlace> bookmark;
  std::map<std::string, liveWalkScene, std::less<>> scenes;
  std::optional<liveWalkPlace> lastHeard;
  std::vector<walk::Exchange> detour;
  bool slow = false;
  int resumeAt = -1;
  // The unsaid-stop guard.
  std::string unsaid;
  base::Time unsaidAt;
  int unsaidN = 0;
  std::string lastShownBy;
  int lastShownN = 0;
  base::Time moved;
  // Timings since `started`.
  base::Duration gistAt{0};
  base::Duration mapAt{0};
  base::Duration firstStopAt{0};
  base::Duration readyAt{0};
  base::Duration plannedAt{0};

  // Waits at most `d` for `cond` (called with `mu` held; it must not take
  // it) to hold; true when it did. The condition is tested once more when
  // the time is up.
  bool waitFor(base::Duration d, const std::function<bool()>& cond);
  // With `mu` held: wakes every waiter.
  void bumpLocked();
  // Whether the gist beat has no words yet.
  bool gistMissing() const;
  // With `mu` held: the bookmark's stop, else `cur`, not below 0.
  int placeLocked() const;
  // With `mu` held: the stops known so far, in stop order.
  std::vector<walk::Stop> knownStopsLocked() const;

  struct tourSoFar {
    std::shared_ptr<const walk::Material> mat;
    std::shared_ptr<const walk::Tour> tour;  // none while the subject is unresolved
  };
  // With `mu` held: the material and the finished tour, or one made of
  // what is written so far.
  tourSoFar liveTourLocked() const;
  // With `mu` held: the overview's line and scene (null when none).
  std::pair<std::string, json::Value> introLocked() const;
  // With `mu` held: the stop of `tour` and the line that an action (a draft
  // or a note) points at, `line` being the one the user named (0 or less:
  // none); none when no stop with a line is on screen.
  std::optional<walkPlace> liveWalkActionPlaceLocked(const walk::Tour& tour, int line) const;

  // The unsaid-stop guard: the refusal of the moving tool `tool`, or none.
  std::optional<json::Value> refuseUnsaid(std::string_view tool) const;
  int unsaidStop() const;
  // When a walk tool call that passed the guard returns.
  void noteShown(std::string_view callID);
};

// The daemon's live walks, made on first use and kept for the process's
// life. `mu` guards every field.
class liveWalkState {
 public:
  static constexpr std::size_t kKept = 8;

  std::mutex mu;
  int seq = 0;
  std::vector<std::shared_ptr<liveWalk>> walks;  // the kept walks, oldest first
  std::map<std::string, std::shared_ptr<liveWalk>, std::less<>> active;  // conversation id -> its walk
  std::map<std::string, bool, std::less<>> stageTaken;  // conversation id -> another tool holds the screen
  std::map<std::string, bool, std::less<>> relays;      // relay ids of notes not yet confirmed said
};

// The daemon's registry, made by the first caller.
liveWalkState& liveWalks(Daemon& d);
// The walk the conversation is on, or none.
std::shared_ptr<liveWalk> liveWalkFor(Daemon& d, const std::string& conversationID);
// Makes a walk for the conversation and publishes it: kept, active for the
// conversation, the screen not taken. Walks that are no longer kept and
// that no open call is on are let go, with their notes' relay ids.
std::shared_ptr<liveWalk> liveWalkMake(Daemon& d, const std::string& conv, const std::string& asked,
                                       std::shared_ptr<walkHost> host);

// ----- the walk's host: live_host.cpp

std::shared_ptr<walkHost> newWalkHost(Daemon& d, const std::shared_ptr<walk::Brain>& brain);
// Hands the host the material or the tour (each when not none), under its lock.
void walkHostTake(walkHost& host, std::shared_ptr<const walk::Material> mat, std::shared_ptr<walk::Tour> tour);
std::shared_ptr<const walk::Planner> walkHostPlanner(walkHost& host);
// Whether a draft read back less than 180 s ago awaits the user's answer.
bool walkHostAwaitsAnswer(walkHost& host);

// ----- naming the subject: live_subject.cpp

// A repository named with a number rewritten as "owner/repo #N"; else the
// text unchanged.
std::string liveWalkSubject(const std::string& text);
// The request key of a text.
std::string liveWalkNorm(std::string_view text);

// ----- the status: live_status.cpp

json::Value liveWalkStatusWith(Daemon& d, liveWalk& w, bool pickingUp);
// "3 files, about 1,200 lines".
std::string liveWalkSize(int files, int lines);

// ----- starting: live_start.cpp

json::Value liveWalkStart(Daemon& d, const std::string& conv, const std::string& subject, const std::string& project);

// ----- planning and notes: live_plan.cpp

// Plans the walk's tour on the calling task.
void liveWalkPlan(Daemon& d, walk::Brain& brain, const std::shared_ptr<liveWalk>& w, const walk::Request& req);
// Takes one event of the plan into the walk. `shown` is the last step
// shown as a checklist, kept by the planning task.
void liveWalkTake(Daemon& d, const std::shared_ptr<liveWalk>& w, const walk::Event& ev, bool more,
                  std::string& shown);
// Records the end of planning and sends its notes.
void liveWalkPlanned(Daemon& d, const std::shared_ptr<liveWalk>& w, const walk::Request& req,
                     const base::Result<std::shared_ptr<walk::Tour>>& result);
void liveWalkAdopt(Daemon& d, liveWalk& w);
void liveWalkReadyNote(Daemon& d, liveWalk& w);
void liveWalkNoteTTL(Daemon& d, liveWalk& w, const std::string& text, const std::string& kind, int ttl);
void liveWalkProgressScene(Daemon& d, const std::string& conv, liveWalk& w, const walk::Material* mat,
                           const walk::Progress& prog);
// "-" for zero, else "12.0s".
std::string walkSecs(base::Duration d);

// ----- showing a stop: live_show.cpp

json::Value liveWalkShow(Daemon& d, const std::string& conv, liveWalk& w, int n, std::string_view by);
// The document with its word cues moved by `shift`; never changed itself.
json::Value sceneShifted(const json::Value& doc, std::int64_t shift);
struct liveWalkSent {
  bool shown = false;
  std::string sceneID;
};
liveWalkSent liveWalkSendScene(Daemon& d, const std::string& conv, liveWalk& w, const json::Value& doc,
                               const std::string& say, int stop, bool detour);
json::Value liveWalkNotYet(liveWalk& w, int n);
json::Value liveWalkDone(Daemon& d, const std::string& conv, liveWalk& w, const std::string& closing);

// ----- moving: live_move.cpp

// The content words of a text.
std::vector<std::string> liveWalkWords(std::string_view text);
// How well `words` name the beat; with `w.mu` held.
double liveWalkScore(const liveWalk& w, std::string_view words, const walk::Beat& beat);
json::Value liveWalkNext(Daemon& d, const std::string& conv, liveWalk& w, const std::string& skip);
json::Value liveWalkBack(Daemon& d, const std::string& conv, liveWalk& w);
json::Value liveWalkJump(Daemon& d, const std::string& conv, liveWalk& w, const std::string& to);
json::Value liveWalkResume(Daemon& d, const std::string& conv, liveWalk& w);
json::Value liveWalkStop(Daemon& d, const std::string& conv, liveWalk& w);

// ----- going deeper: live_deeper.cpp

json::Value liveWalkDeeper(Daemon& d, const std::string& conv, liveWalk& w, const std::string& question);

// ----- drafts: live_draft.cpp

// Drafts a comment, issue, request, approval or review about the code on
// screen and answers with its read-back (nothing is posted); a note is
// written at once. `line` is the line the user named, 0 for none.
json::Value liveWalkDraft(Daemon& d, const std::string& conv, liveWalk& w, const std::string& kind,
                          const std::string& text, int line);
// New words for an open draft of the walk, read back again.
json::Value liveWalkEdit(Daemon& d, liveWalk& w, const std::string& draftID, const std::string& text);
// The walk's open draft of that id (trimmed); none for an empty id or a
// draft posted or dropped. Takes the host's draft lock; no walk lock held.
std::shared_ptr<walkDraft> liveWalkDraftFor(liveWalk& w, std::string_view draftID);

// ----- notes: live_note.cpp

// Appends a note about the place on screen to the project's notes file;
// {noted, for, next} or {error}. Takes the walk's lock to find the place.
json::Value liveWalkNoteAt(Daemon& d, liveWalk& w, const walk::Tour& tour, const std::string& text, int line);

// ----- posting and dropping drafts: live_post.cpp

// Posts the walk's open draft `draftID` on the call model's yes: read back
// less than 180 s ago or made at most 180 s ago, and for the walked
// repository. Blocks while the post runs.
json::Value liveWalkPost(Daemon& d, liveWalk& w, const std::string& draftID);
// Throws the walk's open draft `draftID` away.
json::Value liveWalkDrop(Daemon& d, liveWalk& w, const std::string& draftID);

// ----- heard reports: live_heard.cpp

void liveWalkHeard(Daemon& d, const std::string& conv, const std::string& sceneID, int word, int of,
                   bool interrupted, bool began);

// The text with its trailing full stops cut off.
std::string withoutFullStops(std::string text);
// The conversation id as log lines write it.
inline std::string walkOrDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace pellora::daemon
