// The status of a live walk: one answer that tells the model what the walk
// is about, how far planning has come, its chapters and stops, and what to
// do next. It only reads the walk.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/walk/livewalk.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

namespace {

}  // namespace

// Composes the JSON answer that tells the model where a walk stands and what to do next.
// liveWalkStatusWith reads the whole walk under its mu, so the parts of one answer agree with each
// other. A failure ends the answer early; otherwise stopped, cur and noted choose the status, and
// what is written so far is added. The closing advice depends on whether the walk is being picked
// up, and liveWalkSize words the size while the walk is not yet announced as ready.
std::string liveWalkSize(int files, int lines) {
  const std::string count = files == 1 ? std::string("1 file") : base::Sprintf("%d files", files);
  return base::Sprintf("%s, about %s", count, roughLines(lines));
}

// Takes w.mu itself, so the caller must not hold it.
json::Value liveWalkStatusWith(Daemon&, liveWalk& w, bool pickingUp) {
  std::lock_guard lock(w.mu);
  json::Value out = json::Value::object();
  out["seconds_since_asked"] =
      std::chrono::duration_cast<std::chrono::seconds>(base::Time::Now().Sub(w.started)).count();
  if (w.subject) {
    out["about"] = w.subject->Name;
    if (w.mat != nullptr && !w.mat->Title.empty()) out["title"] = w.mat->Title;
  }
  if (w.failed) {
    out["status"] = "failed";
    // The message's own full stops are cut, so that the sentence ends in exactly one.
    out["error"] = "It could not be planned: " + withoutFullStops(w.failed->Message()) + ".";
    return out;
  }
  // cur is -1 until something is shown; 0 is the overview and counts as shown.
  const bool shown = w.cur >= 0;
  if (w.stopped) {
    out["status"] = "stopped";
  } else if (shown) {
    out["status"] = "playing";
    out["current_stop"] = w.cur;
  } else {
    // Readiness follows noted, not planned, so a walk can be "ready" while later stops are still
    // being written; still_writing_stops tells the two apart.
    out["status"] = w.noted ? "ready" : "planning";
  }
  if (!w.noted) {
    out["reading"] = w.prog.Step;
    if (!w.prog.Done.empty()) out["done_so_far"] = w.prog.Done;
    if (w.prog.Files > 0) out["size"] = liveWalkSize(w.prog.Files, w.prog.Lines);
    if (w.prog.Big) out["big"] = true;
    out["usually_ready_after"] = "about 10 to 30 seconds, longer for a big one";
  }
  if (!w.gist.Say.empty()) out["gist"] = w.gist.Say;
  if (!w.chapters.empty()) {
    json::Value list = json::Value::array();
    for (const auto& c : w.chapters) {
      json::Value one{{"title", c.Title}, {"treatment", c.Treatment}};
      json::Value stops = json::Value::array();
      // The map is ordered by stop number, so each chapter lists its stops in ascending order. A
      // chapter with none written yet gets no "stops" key.
      for (const auto& [n, beat] : w.stops) {
        if (beat.Chapter == c.ID) stops.push_back(n);
      }
      if (!stops.empty()) one["stops"] = std::move(stops);
      list.push_back(std::move(one));
    }
    out["chapters"] = std::move(list);
  }
  if (!w.stops.empty()) {
    json::Value list = json::Value::array();
    for (const auto& [n, beat] : w.stops) {
      // A beat may have no Detail, as a numbered closing beat can; it is listed with an empty
      // title.
      list.push_back(json::Value{{"stop", n}, {"title", beat.Detail != nullptr ? beat.Detail->Title : ""}});
    }
    out["stops"] = std::move(list);
  }
  if (!w.planned) out["still_writing_stops"] = true;
  // Gives a stopped walk its place too, which the status branch above sets only for a playing one.
  if (w.cur > 0) out["current_stop"] = w.cur;

  if (pickingUp) {
    if (shown) {
      // The bookmark wins over the stop on screen: with cur 4 and a bookmark at stop 3, the answer
      // says 3.
      out["picking_up_at"] = w.bookmark ? w.bookmark->stop : w.cur;
      out["next"] = "Tell Tavi in a few words that you're picking it up where you left off, then call walk_resume.";
    } else if (w.noted) {
      out["next"] = "It is ready: start with walk_show, stop 0.";
    } else {
      out["next"] = "It is still being planned. Tell Tavi in a few words; a note will tell you when it is ready.";
    }
  } else if (w.noted && w.resumeAt > 0) {
    // resumeAt starts at -1, and 0 does not count either, since starting at stop 0 is the ordinary
    // beginning.
    out["resume_at"] = w.resumeAt;
    out["next"] = base::Sprintf(
        "Tell Tavi in a few words that you're picking it up where you left off, then call walk_show with stop %d.",
        w.resumeAt);
  } else if (w.noted && !shown) {
    out["next"] = "It is ready: start with walk_show, stop 0, unless Tavi is busy with something else.";
  } else if (!w.noted) {
    out["say"] = w.subject ? walkAck(*w.subject) : std::string("One moment, I'm getting the walkthrough ready.");
    out["next"] =
        "Say that in a few words, then carry on with whatever Tavi wants. A note will tell you when it is ready; "
        "call walk_status if he asks how it is going.";
  }
  return out;
}

}  // namespace pellora::daemon
