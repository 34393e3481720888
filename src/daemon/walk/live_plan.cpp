// Planning a live walk in the background: the brain's events taken into
// the walk as they come, the planning checklist on the phone until a stop
// is shown, an earlier walk's place adopted, and the ready and failure
// notes relayed into the call.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/call/call.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenes.h"
#include "daemon/walk/livewalk.h"
#include "json/marshal.h"
#include "json/record.h"
#include "protocol/presence.h"
#include "protocol/scene.h"
#include "scene/scene.h"
#include "walk/brain.h"
#include "walk/scenes.h"

namespace pellora::daemon {

namespace {

// The limit on the context that brain.Walk gets, five minutes on top of whatever ends the daemon's
// own running context.
constexpr base::Duration kPlanLimit = std::chrono::seconds(300);
// Opens the notes relayed into the call, so the model doesn't take them for Tavi's own words. The
// space at the end matters: the text is appended straight after it.
constexpr const char* kNote = "[Note from Pellora's daemon, not Tavi speaking.] ";

// The caller holds w.mu. Until a subject has been found, the words the walk was asked for stand in
// for its name.
std::string nameLocked(const liveWalk& w) { return w.subject ? w.subject->Name : w.asked; }

}  // namespace

// Zero means the moment was never reached and prints as "-"; otherwise 12300 ms prints as "12.3s".
std::string walkSecs(base::Duration d) {
  if (d == base::Duration::zero()) return "-";
  return base::Sprintf("%.1fs", std::chrono::duration<double>(d).count());
}

// Runs one plan from start to end on the calling thread: each event goes through liveWalkTake as
// it comes, and the result, good or bad, through liveWalkPlanned. The shared pointer keeps the
// walk alive meanwhile. `shown` holds the last checklist step drawn and outlives the single event,
// which is how a repeated step is recognised. The callback refers to it by reference, so it must
// not be called after brain.Walk has returned.
void liveWalkPlan(Daemon& d, walk::Brain& brain, const std::shared_ptr<liveWalk>& w, const walk::Request& req) {
  base::Context ctx = d.runningContext().WithTimeout(kPlanLimit);
  std::string shown;
  auto result = brain.Walk(ctx, req, [&](const walk::Event& ev, bool more) { liveWalkTake(d, w, ev, more, shown); });
  liveWalkPlanned(d, w, req, result);
  ctx.Cancel();
}

// Stores one event under the walk's lock and only notes what has to follow from it. The follow-ups
// run after the lock is released, because liveWalkAdopt and liveWalkReadyNote take w->mu
// themselves and would otherwise lock it twice.
void liveWalkTake(Daemon& d, const std::shared_ptr<liveWalk>& w, const walk::Event& ev, bool more,
                  std::string& shown) {
  bool adopt = false, checklist = false, ready = false;
  std::string conv;
  std::shared_ptr<const walk::Material> mat;
  walk::Progress prog;
  {
    std::lock_guard lock(w->mu);
    const base::Duration at = base::Time::Now().Sub(w->started);
    if (ev.Material != nullptr) {
      w->mat = ev.Material;
      if (w->host != nullptr) walkHostTake(*w->host, ev.Material, nullptr);
    }
    if (ev.Progress != nullptr) {
      w->prog = *ev.Progress;
      // Only the first subject is kept and looked up among earlier walks; later progress events
      // don't replace it.
      if (ev.Progress->Subject != nullptr && !w->subject) {
        w->subject = *ev.Progress->Subject;
        adopt = true;
      }
      // The checklist is drawn for a step that differs from the last one drawn, and only while
      // nothing has been shown: the overview is stop 0, so it ends the checklist too. An event
      // with `more` set leaves `shown` alone, so its step can still be drawn by a later event.
      if (!more && ev.Progress->Step != shown && w->cur < 0) {
        checklist = true;
        shown = ev.Progress->Step;
        prog = *ev.Progress;
      }
    }
    if (ev.Beat != nullptr) {
      const walk::Beat& beat = *ev.Beat;
      if (beat.Kind == "gist") {
        w->gist = beat;
        w->gistAt = at;
      } else if (beat.Kind == "map") {
        w->mapBeat = beat;
        w->chapters = beat.Chapters;
        w->mapAt = at;
      } else if (beat.Kind == "stop") {
        w->stops[beat.Stop] = beat;
        if (beat.Stop == 1) w->firstStopAt = at;
      } else if (beat.Kind == "close") {
        // The closing beat gives the tour's last line and, when it has a number, is a stop of its
        // own as well.
        w->close = beat.Say;
        if (beat.Stop > 0) w->stops[beat.Stop] = beat;
      }
    }
    // The walk can start once the map's line and any one stop are in; the gist isn't needed. With
    // the map at 6 s and the first stop at 9 s, readyAt is 9 s. `noted` is shared with
    // liveWalkPlanned, so the ready note goes out once.
    if (!w->noted && !w->mapBeat.Say.empty() && !w->stops.empty()) {
      w->noted = true;
      w->readyAt = at;
      ready = true;
    }
    conv = w->conv;
    mat = w->mat;
    w->bumpLocked();
  }
  // Adopting comes before the ready note, which reads the resumeAt that adopting sets.
  if (adopt) liveWalkAdopt(d, *w);
  if (checklist) liveWalkProgressScene(d, conv, *w, mat.get(), prog);
  if (ready) liveWalkReadyNote(d, *w);
}

// Ends the plan: records the tour or the failure, then tells the call about a failure, or that the
// walk is ready if no event has done so yet.
void liveWalkPlanned(Daemon& d, const std::shared_ptr<liveWalk>& w, const walk::Request& req,
                     const base::Result<std::shared_ptr<walk::Tour>>& result) {
  bool ready = false;
  std::string name, conv, timing;
  std::size_t stops = 0;
  {
    std::lock_guard lock(w->mu);
    w->plannedAt = base::Time::Now().Sub(w->started);
    // A result without an error but with a null tour counts as a failure too. The order of the
    // test matters, as *result may only be read when there is one.
    if (!result || *result == nullptr) {
      w->failed = result ? base::Error("the plan ended without a tour") : result.error();
    } else {
      w->tour = *result;
      if (w->host != nullptr) walkHostTake(*w->host, nullptr, *result);
      walk::Tour snap = (*result)->Snapshot();
      w->chapters = snap.Chapters;
      // A closing line that already came with a beat wins over the tour's.
      if (w->close.empty()) w->close = snap.Close;
    }
    // Set after a failure as well, because liveWalkShow's wait for a stop ends on it.
    w->planned = true;
    // A plan can end without a map line or without stops, so liveWalkTake never called it ready.
    // Its end is then the ready moment, and readyAt equals plannedAt.
    if (!w->noted && !w->failed) {
      w->noted = true;
      w->readyAt = w->plannedAt;
      ready = true;
    }
    name = nameLocked(*w);
    stops = w->stops.size();
    conv = w->conv;
    timing = base::Sprintf("gist %s, map %s, first stop %s, ready %s, planned %s", walkSecs(w->gistAt),
                           walkSecs(w->mapAt), walkSecs(w->firstStopAt), walkSecs(w->readyAt),
                           walkSecs(w->plannedAt));
    w->bumpLocked();
  }
  if (!result || *result == nullptr) {
    const std::string why = result ? std::string("the plan ended without a tour") : result.error().Message();
    d.logf("voice-openai: %s walkthrough %s of %q failed: %v", walkOrDash(conv), w->id, req.Text, why);
    // The reason loses its full stops because the sentence around it adds its own.
    liveWalkNoteTTL(d, *w,
                    std::string(kNote) + "The walkthrough Tavi asked for could not be planned: " +
                        withoutFullStops(why) + ". Tell him in one short sentence.",
                    "failed", 0);
    return;
  }
  d.logf("voice-openai: %s walkthrough %s of %s planned: %d stops; %s", walkOrDash(conv), w->id, name, stops, timing);
  if (ready) liveWalkReadyNote(d, *w);
}

// Looks for an earlier walk of the same subject and takes over the stop it got to. The list is
// copied under the registry's lock and the walks are then locked one at a time, so no two of these
// locks are held together.
void liveWalkAdopt(Daemon& d, liveWalk& w) {
  std::string key;
  {
    std::lock_guard lock(w.mu);
    if (!w.subject) return;
    key = w.subject->Key();
  }
  std::vector<std::shared_ptr<liveWalk>> kept;
  {
    liveWalkState& reg = liveWalks(d);
    std::lock_guard lock(reg.mu);
    kept = reg.walks;
  }
  // Goes from the back of the list and stops at the first match that got anywhere. If w1 reached
  // stop 4 and w2 only its overview, a new w3 of the same subject skips w2 and resumes at 4.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    liveWalk& other = **it;
    if (&other == &w) continue;
    int reached = 0;
    {
      std::lock_guard lock(other.mu);
      if (!other.subject || other.subject->Key() != key) continue;
      // A bookmark, where there is one, counts before the current stop.
      reached = other.bookmark ? other.bookmark->stop : other.cur;
    }
    if (reached <= 0) continue;
    {
      std::lock_guard lock(w.mu);
      w.resumeAt = reached;
    }
    d.logf("voice-openai: walkthrough %s is %s again, which got to stop %d", w.id, other.id, reached);
    return;
  }
}

// Words the note by resumeAt: at zero or below the model is told to open with the overview, at 3
// to say it is picking up there and call walk_show with stop 3.
void liveWalkReadyNote(Daemon& d, liveWalk& w) {
  std::string name;
  double seconds = 0;
  int resumeAt = -1;
  {
    std::lock_guard lock(w.mu);
    name = nameLocked(w);
    seconds = std::chrono::duration<double>(w.readyAt).count();
    resumeAt = w.resumeAt;
  }
  const std::string start =
      resumeAt <= 0 ? std::string("call walk_show with stop 0 for the overview")
                    : base::Sprintf("it was walked through before and got to stop %d: tell him you're picking up "
                                    "there and call walk_show with stop %d",
                                    resumeAt, resumeAt);
  d.logf("voice-openai: walkthrough %s of %s ready %.1fs after it was asked for", w.id, name, seconds);
  liveWalkNoteTTL(d, w,
                  std::string(kNote) + "The walkthrough of " + name + " is ready. If Tavi is waiting for it, start it "
                      "now: " + start + ". If the two of you are in the middle of something else, finish that first, "
                      "then tell him in a few words that it's ready and start when he says.",
                  "ready", 0);
}

// Sends a note to the call's client. With no call open the note is logged and dropped, not kept
// for later. Takes both the walk's and the registry's lock, one after the other, so callers must
// hold neither.
void liveWalkNoteTTL(Daemon& d, liveWalk& w, const std::string& text, const std::string& kind, int ttl) {
  std::string conv;
  {
    std::lock_guard lock(w.mu);
    conv = w.conv;
  }
  std::shared_ptr<hubClient> client = conv.empty() ? nullptr : liveCallClient(d, conv);
  if (client == nullptr) {
    d.logf("voice-openai: walkthrough %s: no call open to tell it is %s", w.id, kind);
    return;
  }
  protocol::LiveRelay frame;
  frame.conversation_id = conv;
  // The random end keeps two notes of the same kind for one walk apart.
  frame.relay_id = "walk-" + w.id + "-" + kind + "-" + randomHex(2);
  frame.session = "walkthrough";
  frame.mode = "walk";
  frame.kind = kind;
  frame.text = text;
  frame.ttl = ttl;
  {
    liveWalkState& reg = liveWalks(d);
    std::lock_guard lock(reg.mu);
    // Entered before the frame is sent, so the id is already known should an answer come at once.
    reg.relays[frame.relay_id] = true;
  }
  d.sendTo(client, json::ToValue(frame));
}

// Draws the checklist if it still has a place on the phone, and otherwise gives up without an
// error, since planning doesn't depend on it.
void liveWalkProgressScene(Daemon& d, const std::string& conv, liveWalk& w, const walk::Material* mat,
                           const walk::Progress& prog) {
  {
    liveWalkState& reg = liveWalks(d);
    std::lock_guard lock(reg.mu);
    // Something else may have taken the stage, or another walk may have become the conversation's
    // active one, since the event was taken; the checklist must not cover either.
    if (auto it = reg.stageTaken.find(conv); it != reg.stageTaken.end() && it->second) return;
    if (auto it = reg.active.find(conv); it == reg.active.end() || it->second.get() != &w) return;
  }
  std::shared_ptr<hubClient> client = liveCallClient(d, conv);
  if (client == nullptr) return;
  base::Result<std::string> text = json::Marshal(walk::ProgressScene(mat, prog));
  if (!text) return;
  scene::Checked checked = scene::ValidateJSON(*text);
  if (!checked.problems.empty() || !checked.doc) return;
  protocol::Scene ev;
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = "live-call";
  auto [count, st] = sendScene(d, std::vector<std::shared_ptr<hubClient>>{client}, *checked.doc, ev);
  if (!st) d.logf("voice-openai: walkthrough %s progress scene: %v", w.id, st.error());
}

}  // namespace pellora::daemon
