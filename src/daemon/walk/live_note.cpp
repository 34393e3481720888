// The place an action of a live walk points at (the stop on screen, or the
// one before when the user cut in ahead of its first cue, and the line lit
// by what he heard), and notes said during the walk: one line appended at
// once to the project's notes file, with nothing drafted or read back.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "daemon/daemon.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {

namespace {

const walk::Stop* tourStop(const walk::Tour& tour, int n) {
  for (const walk::Stop& st : tour.Stops) {
    if (st.N == n) return &st;
  }
  return nullptr;
}

// The line of the last highlight lit by a cue heard so far (every cue when
// nothing was heard); 0 when none is.
int litLine(const walk::Stop& st, int heard) {
  int line = 0;
  for (const walk::Phrase& cue : st.Phrases) {
    if (heard >= 0 && cue.Word > heard) break;
    // Of several highlights with one id, the last counts.
    auto h = std::find_if(st.Highlights.rbegin(), st.Highlights.rend(),
                          [&](const walk::Highlight& hl) { return hl.ID == cue.Target; });
    if (h != st.Highlights.rend() && h->Line > 0) line = h->Line;
  }
  return line;
}

}  // namespace

std::optional<walkPlace> liveWalk::liveWalkActionPlaceLocked(const walk::Tour& tour, int line) const {
  line = std::max(line, 0);  // a negative line names none
  int stop = std::max(cur, 0);
  int heard = lastHeard && lastHeard->stop == cur ? lastHeard->word : -1;
  if (bookmark) {
    stop = bookmark->stop;
    heard = bookmark->word;
  }
  const walk::Stop* at = tourStop(tour, stop);
  if (at == nullptr) return std::nullopt;
  // Cut in before this stop's first cue: he meant the stop before (never
  // the overview).
  if (line == 0 && heard >= 0 && !at->Phrases.empty() && at->Phrases.front().Word > heard && stop >= 2) {
    at = tourStop(tour, stop - 1);
    if (at == nullptr) return std::nullopt;
    heard = -1;
  }
  if (line == 0) line = litLine(*at, heard);
  if (line == 0 && !at->Highlights.empty()) line = at->Highlights.front().Line;
  if (line == 0) line = at->From;
  if (line <= 0) return std::nullopt;
  return walkPlace{*at, line};
}

json::Value liveWalkNoteAt(Daemon& d, liveWalk& w, const walk::Tour& tour, const std::string& text, int line) {
  const walk::Subject subject = tour.Subject;
  std::optional<walkPlace> place;
  {
    std::lock_guard lock(w.mu);
    place = w.liveWalkActionPlaceLocked(tour, line);
  }
  const std::string project = noteProject(subject);
  const std::string words = noteWords(text, place ? &place->stop : nullptr, subject);
  const std::string where = place ? base::Sprintf(" (%s line %d)", place->stop.Path, place->line) : "";

  const std::string note = base::Sprintf("- %s: %s%s [walkthrough of %s, live call]\n",
                                         base::Time::Now().Local().Format("2006-01-02 15:04"), words, where,
                                         subject.Name);
  const std::string path = notesPath(d, project);
  if (base::Status s = appendNote(path, note); !s) {
    d.logf("voice-openai: walkthrough %s: note for %s: %v", w.id, project, s.error());
    return json::Value{{"error", "The note could not be saved."}};
  }
  d.logf("voice-openai: walkthrough %s: noted for %s in %s: %q", w.id, project, path, base::TrimSpace(note));
  d.recordPellora("tool_result", "walk_action", "Noted for " + project + ": " + words, false);
  return json::Value{{"noted", true}, {"for", project}, {"next", "Say \"noted\" or the like, in a word or two."}};
}

}  // namespace pellora::daemon
