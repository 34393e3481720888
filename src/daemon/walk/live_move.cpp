// Moving through a live walk: next (past what the user asked to skip),
// back, a jump to the stop he named, resuming a cut stop from its
// sentence, and stopping with the place kept.
#include <array>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/flows/resumed.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {

namespace {

bool stopWord(std::string_view w) {
  static constexpr std::array<std::string_view, 28> kStop = {
      "a",    "an",   "go",   "in",   "is",   "it",   "me",   "of",   "on",   "to",    "we",    "and",    "bit",  "for",
      "how",  "the",  "back", "part", "show", "that", "this", "skip", "with", "jump",  "stop",  "about",  "where",
      "please"};
  return std::ranges::find(kStop, w) != kStop.end();
}

bool hasWord(const std::vector<std::string>& list, const std::string& w) {
  return std::ranges::find(list, w) != list.end();
}

}  // namespace

std::vector<std::string> liveWalkWords(std::string_view text) {
  const std::string lower = base::ToLower(text);
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!stopWord(word)) {
      if (word.back() == 's') word.pop_back();
      if (!word.empty()) out.push_back(word);
    }
    word.clear();
  };
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

double liveWalkScore(const liveWalk& w, std::string_view words, const walk::Beat& beat) {
  const std::vector<std::string> given = liveWalkWords(words);
  if (given.empty()) return 0;
  std::string naming;
  if (beat.Detail != nullptr) naming = beat.Detail->Title + " " + beat.Detail->Path;
  for (const auto& c : w.chapters) {
    if (c.ID == beat.Chapter) naming += " " + c.Title + " " + c.Covers;
  }
  const std::vector<std::string> strong = liveWalkWords(naming);
  const std::vector<std::string> weak = liveWalkWords(beat.Say);
  double score = 0;
  for (const auto& g : given) {
    if (hasWord(strong, g)) {
      score += 1;
    } else if (hasWord(weak, g)) {
      score += 0.5;
    }
  }
  return score;
}

json::Value liveWalkNext(Daemon& d, const std::string& conv, liveWalk& w, const std::string& skip) {
  const bool skipping = !base::TrimSpace(skip).empty();
  int base = 0, target = 0, skipped = 0;
  {
    std::lock_guard lock(w.mu);
    base = !w.bookmark && w.cur < 0 ? -1 : w.placeLocked();
    target = base + 1;
    if (skipping) {
      for (auto it = w.stops.find(target); it != w.stops.end() && liveWalkScore(w, skip, it->second) >= 1;
           it = w.stops.find(target)) {
        ++target;
        ++skipped;
      }
    }
  }
  if (skipping && skipped == 0) {
    // What he asked to skip may be the stop already on screen.
    std::lock_guard lock(w.mu);
    if (auto it = w.stops.find(base); it != w.stops.end() && liveWalkScore(w, skip, it->second) >= 1) skipped = 1;
  }
  json::Value answer = liveWalkShow(d, conv, w, target, "next");
  if (skipped > 0) answer["skipped"] = skipped;
  return answer;
}

json::Value liveWalkBack(Daemon& d, const std::string& conv, liveWalk& w) {
  int place = 0;
  {
    std::lock_guard lock(w.mu);
    place = w.placeLocked();
  }
  return liveWalkShow(d, conv, w, place > 0 ? place - 1 : 0, "back");
}

json::Value liveWalkJump(Daemon& d, const std::string& conv, liveWalk& w, const std::string& to) {
  int best = -1;
  double bestScore = 0;
  json::Value listed = json::Value::array();
  bool planned = false;
  {
    std::lock_guard lock(w.mu);
    for (const auto& [n, beat] : w.stops) {
      const double s = liveWalkScore(w, to, beat);
      if (s > bestScore) {
        best = n;
        bestScore = s;
      }
      if (beat.Detail != nullptr) listed.push_back(base::Sprintf("%d: %s", n, beat.Detail->Title));
    }
    planned = w.planned;
  }
  if (best >= 0) return liveWalkShow(d, conv, w, best, "jump");
  json::Value refusal{{"error", base::Sprintf("No stop is about %q.", to)},
                      {"stops", listed.empty() ? json::Value(nullptr) : listed}};
  if (!planned) refusal["more_being_written"] = true;
  return refusal;
}

json::Value liveWalkResume(Daemon& d, const std::string& conv, liveWalk& w) {
  std::optional<liveWalkPlace> mark;
  int cur = -1;
  std::string line;
  json::Value scene;
  bool inside = false;
  {
    std::lock_guard lock(w.mu);
    mark = w.bookmark;
    cur = w.cur;
    if (mark && mark->word >= 0) {
      if (mark->stop == 0) {
        std::tie(line, scene) = w.introLocked();
        inside = true;
      } else if (auto it = w.stops.find(mark->stop); it != w.stops.end()) {
        line = it->second.Say;
        scene = it->second.Scene;
        inside = true;
      }
    }
  }
  if (!inside) {
    if (cur < 0) return liveWalkShow(d, conv, w, 0, "resume");
    if (mark) return liveWalkShow(d, conv, w, mark->stop + 1, "resume");
    return liveWalkShow(d, conv, w, cur + 1, "resume");
  }
  const int start = sentenceStart(line, mark->word);
  const std::vector<std::string> words = base::Fields(line);
  if (start >= static_cast<int>(words.size())) return liveWalkShow(d, conv, w, mark->stop + 1, "resume");
  const std::string rest =
      base::Join(std::vector<std::string>(words.begin() + start, words.end()), " ");
  const json::Value resumed = resumedScene(scene, start, 0);
  {
    std::lock_guard lock(w.mu);
    w.cur = mark->stop;
    w.bookmark.reset();
    w.detour.clear();
  }
  const liveWalkSent sent = liveWalkSendScene(d, conv, w, resumed, rest, mark->stop, false);
  json::Value answer{
      {"stop", mark->stop},
      {"say", rest},
      {"shown", sent.shown},
      {"resumed_from_sentence", true},
      {"next", "Pick up where you were with a few words of your own (\"so, as I was saying\"), then say this rest of "
               "the stop's line close to its words. Then call walk_next with no words before it, unless Tavi has "
               "said something."}};
  if (!sent.sceneID.empty()) answer["narrate"] = json::Value{{"scene_id", sent.sceneID}};
  d.logf("voice-openai: %s walkthrough %s: resume stop %d from word %d (sentence at %d), scene %s", walkOrDash(conv),
         w.id, mark->stop, mark->word, start, walkOrDash(sent.sceneID));
  return answer;
}

json::Value liveWalkStop(Daemon& d, const std::string& conv, liveWalk& w) {
  int place = -1;
  {
    std::lock_guard lock(w.mu);
    w.stopped = true;
    place = w.bookmark ? w.bookmark->stop : w.cur;
  }
  d.logf("voice-openai: %s walkthrough %s stopped at stop %d", walkOrDash(conv), w.id, place);
  return json::Value{{"stopped", true},
                     {"stopped_at", place},
                     {"stage", "cleared"},
                     {"next", "Say in a few words that you've stopped; he can pick it up later where it stopped."}};
}

}  // namespace pellora::daemon
