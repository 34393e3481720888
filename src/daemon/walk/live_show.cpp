// Showing a stop of a live walk: the wait for it, the place moved, its
// scene renumbered and put on the call's phone, and the answer the model
// speaks from.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/call/code.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenes.h"
#include "daemon/walk/livewalk.h"
#include "json/marshal.h"
#include "protocol/scene.h"
#include "scene/scene.h"
#include "walk/scenes.h"

namespace pellora::daemon {

namespace {

// The longest a show call holds back its answer. After that the model is told the part isn't
// ready, so it can say so instead of staying silent.
constexpr base::Duration kStopWait = std::chrono::seconds(8);

// This and the two texts below are the answer's "next": go on alone after the line, wait for Tavi
// after it, or end the tour.
constexpr const char* kSayNow =
    "On the screen now, lighting up as you say it. Say the line now, in your own voice and close to its words, never "
    "reading out code, paths or line numbers. Only after saying it, and unless Tavi has said something, call "
    "walk_next with no words before it.";
constexpr const char* kSaySlowly =
    "On the screen now. Say the line, slowly and close to its words, then stop and wait for Tavi to say go on before "
    "calling walk_next.";
constexpr const char* kSayLast =
    "This is the last stop. Say its line, close to its words, and then stop: the tour is over. He can ask to go back "
    "to any stop, ask about the code (walk_deeper) or see any of it (show_code); all still work.";

// The caller holds w.mu. Gives the highest stop number, not how many there are: with stops 1, 2
// and 4 it is 4, and with none 0.
int highestLocked(const liveWalk& w) { return w.stops.empty() ? 0 : w.stops.rbegin()->first; }

// Whole seconds, cut and not rounded: 9.8 s gives 9.
int secondsSince(base::Time t) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(base::Time::Now().Sub(t)).count());
}

}  // namespace

// Waits for the stop, moves the walk's place to it, sends its scene and builds the answer to speak
// from. Stop 0 is the overview, and a negative number is taken as 0. The walk's lock is taken in
// short stretches and is free while the scene is sent.
json::Value liveWalkShow(Daemon& d, const std::string& conv, liveWalk& w, int n, std::string_view by) {
  n = std::max(n, 0);
  // The overview waits for the gist or a failure. A stop waits for itself or for the end of
  // planning, after which no more stops come.
  const bool arrived = w.waitFor(kStopWait, [&] {
    if (n == 0) return !w.gist.Say.empty() || w.failed.has_value();
    return w.stops.contains(n) || w.planned;
  });
  if (n == 0 && (!arrived || w.gistMissing())) return liveWalkNotYet(w, 0);
  if (n > 0) {
    bool known = false, planned = false;
    int highest = 0;
    std::string closing;
    {
      std::lock_guard lock(w.mu);
      known = w.stops.contains(n);
      highest = highestLocked(w);
      closing = w.close;
      planned = w.planned;
    }
    if (!known) {
      // While planning goes on, a missing stop may still come. After it, with stops up to 5,
      // asking for 6 means the tour is over, while a gap such as a missing 3 is an error.
      if (!arrived || !planned) return liveWalkNotYet(w, n);
      if (highest < n) return liveWalkDone(d, conv, w, closing);
      return json::Value{{"error", base::Sprintf("There is no stop %d; the stops are 1 to %d.", n, highest)}};
    }
  }

  std::string say, title, chapter;
  json::Value doc;
  std::shared_ptr<const walk::Stop> detail;
  bool last = false, planned = false, slow = false;
  int highest = 0;
  {
    std::lock_guard lock(w.mu);
    highest = highestLocked(w);
    planned = w.planned;
    slow = w.slow;
    if (n == 0) {
      std::tie(say, doc) = w.introLocked();
    } else {
      // Everything needed is copied out before the lock is released, since liveWalkTake may
      // replace a beat that comes again.
      const walk::Beat& beat = w.stops.at(n);
      say = beat.Say;
      doc = beat.Scene;
      detail = beat.Detail;
      if (detail != nullptr) title = detail->Title;
      for (const auto& c : w.chapters) {
        if (c.ID == beat.Chapter) chapter = c.Title;
      }
      // A closing beat counts as the last stop only once planning has ended.
      last = planned && n == highest && beat.Kind == "close";
    }
    // The place moves before the scene is sent and stays moved if sending fails; the answer then
    // says "shown" is false. `covered` only grows, so going back from 5 to 2 leaves it at 5.
    w.cur = n;
    w.covered = std::max(w.covered, n);
    w.bookmark.reset();
    w.detour.clear();
    w.stopped = false;
  }

  const liveWalkSent sent = liveWalkSendScene(d, conv, w, doc, say, n, false);
  json::Value answer{{"stop", n}, {"say", say}, {"shown", sent.shown}};
  if (!sent.sceneID.empty()) answer["narrate"] = json::Value{{"scene_id", sent.sceneID}};
  if (!title.empty()) answer["title"] = title;
  if (!chapter.empty()) answer["chapter"] = chapter;
  // Until the plan has ended the highest stop isn't the total, so it is given as the stops so far.
  if (planned) {
    answer["of"] = highest;
  } else {
    answer["stops_so_far"] = highest;
    answer["more_being_written"] = true;
  }
  if (detail != nullptr) {
    if (auto code = liveWalkCode(*detail); !code.empty()) answer["code"] = std::move(code);
    if (detail->Deeper && !detail->Deeper->Say.empty()) answer["deeper"] = detail->Deeper->Say;
  }
  if (last) answer["last"] = true;
  // The last stop's text wins over the slow one.
  answer["next"] = last ? kSayLast : slow ? kSaySlowly : kSayNow;
  d.logf("voice-openai: %s walkthrough %s: %s stop %d (%s), scene %s, %d words", walkOrDash(conv), w.id,
         std::string(by), n, walkOrDash(title), walkOrDash(sent.sceneID), base::Fields(say).size());
  return answer;
}

// Returns an empty result whenever the scene can't be shown: no scene, no call open, stops that
// can't be numbered, a scene that doesn't validate, or no client reached. The caller still gets
// its line to say. Takes w.mu itself, so it must be called without it.
liveWalkSent liveWalkSendScene(Daemon& d, const std::string& conv, liveWalk& w, const json::Value& doc,
                               const std::string& say, int stop, bool detour) {
  if (doc.is_null()) return {};
  std::shared_ptr<hubClient> client = liveCallClient(d, conv);
  if (client == nullptr) return {};
  std::vector<walk::Stop> known;
  {
    std::lock_guard lock(w.mu);
    known = w.knownStopsLocked();
  }
  std::optional<json::Value> numbered = walk::NumberStops(doc, known);
  if (!numbered) return {};
  base::Result<std::string> text = json::Marshal(*numbered);
  if (!text) return {};
  scene::Checked checked = scene::ValidateJSON(*text);
  if (!checked.problems.empty() || !checked.doc) {
    d.logf("voice-openai: walkthrough %s: stop %d's scene does not validate: %s", w.id, stop,
           base::Join(checked.problems, "; "));
    return {};
  }
  protocol::Scene ev;
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = "live-call";
  ev.say = say;
  ev.await = true;
  auto [count, st] = sendScene(d, std::vector<std::shared_ptr<hubClient>>{client}, *checked.doc, ev);
  if (!st || count < 1) return {};
  {
    std::lock_guard lock(w.mu);
    // Noted only once the scene has gone out, so a failed send leaves no entry. A detour is
    // entered too but doesn't replace the last stop shown.
    w.scenes[ev.scene_id] = liveWalkScene{stop, detour, say};
    if (!detour) {
      w.lastShownBy = ev.scene_id;
      w.lastShownN = stop;
    }
  }
  return {true, ev.scene_id};
}

// A failed plan comes first, whichever stop was asked for, so the model isn't told to keep trying.
// Otherwise it is asked to call again.
json::Value liveWalkNotYet(liveWalk& w, int n) {
  std::lock_guard lock(w.mu);
  if (w.failed) return json::Value{{"error", "The walkthrough could not be planned: " + w.failed->Message()}};
  return json::Value{
      {"ready", false},
      {"status", n == 0 ? std::string("The walkthrough is still being planned.")
                        : base::Sprintf("Stop %d is still being written.", n)},
      {"seconds_since_asked", secondsSince(w.started)},
      {"next", "Tell Tavi in a few words that the next part is nearly ready, then call the same tool again in a "
               "moment."}};
}

// Only the bookmark is cleared and the current stop stays, so a later walk of the same subject is
// offered that stop by liveWalkAdopt.
json::Value liveWalkDone(Daemon& d, const std::string& conv, liveWalk& w, const std::string& closing) {
  {
    std::lock_guard lock(w.mu);
    w.bookmark.reset();
  }
  d.logf("voice-openai: %s walkthrough %s: said to its end", walkOrDash(conv), w.id);
  return json::Value{
      {"done", true},
      {"say", closing.empty() ? std::string("That's the tour.") : closing},
      {"next", "The tour is over. Say this closing line in a few words and stop. It stays open: he can ask to go "
               "back to any stop (walk_show, walk_jump), ask about the code (walk_deeper), or see any of it "
               "(show_code)."}};
}

}  // namespace pellora::daemon
