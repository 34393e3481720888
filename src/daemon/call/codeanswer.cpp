// The answers for code found in a call: the candidates to ask about, or the
// found code put on the call's app as a scene, remembered, and given to the
// model as numbered lines.
#include <algorithm>
#include <cmath>
#include <cstdlib>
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

namespace pellora::daemon {

namespace {

constexpr std::size_t kCodeRows = 30;   // rows of code given to the model
constexpr std::size_t kRowsBefore = 8;  // rows shown above the first lit one

// Keeps an empty field visible in the log lines, such as "scene -" when nothing was shown.
std::string codeOrDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string sinceRun(std::chrono::steady_clock::time_point began) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
}

// A line number of zero or below means the line is not given, so the key is left out instead of
// sending the model a 0.
json::Value candidateList(const std::vector<walk::CodeCandidate>& list) {
  json::Value out = json::Value::array();
  for (const walk::CodeCandidate& c : list) {
    json::Value one{{"name", c.Name}, {"file", c.Path}};
    if (c.Line > 0) one["line"] = c.Line;
    out.push_back(std::move(one));
  }
  return out;
}

// Whether the walkthrough is planned to its end and has reached its last
// stop.
bool tourEnded(liveWalk& live) {
  // The plan state, the current stop and the stops are read under one lock, so the verdict belongs
  // to a single moment.
  std::lock_guard lock(live.mu);
  // The highest stop number, or 0 without stops; a fully planned walkthrough with no stops
  // therefore counts as ended even at stop 0.
  const int last = live.stops.empty() ? 0 : live.stops.rbegin()->first;
  return live.planned && live.cur >= last;
}

// Puts the scene on the call's app only. Gives the scene id when it got
// there, else "" and why not ("" when no reason is told).
std::pair<std::string, std::string> showOnCall(Daemon& d, const std::string& conversationID, const json::Value& doc) {
  // Each way to fail returns an empty id, which liveCodeAnswer reads as not shown; the second text
  // goes to the model as "why".
  std::shared_ptr<hubClient> client = liveCallClient(d, conversationID);
  if (client == nullptr) {
    return {"", "The phone is not on the call, so nothing is on his screen; explain from the code."};
  }
  base::Result<std::string> text = json::Marshal(doc);
  if (!text) return {"", ""};
  // Checked before sending, so a scene with problems never reaches the app. The problems
  // themselves go to the log, and the model gets only a general reason.
  scene::Checked checked = scene::ValidateJSON(*text);
  if (!checked.problems.empty() || !checked.doc) {
    d.logf("voice-openai: %s show_code: the scene does not validate: %s", codeOrDash(conversationID),
           base::Join(checked.problems, "; "));
    return {"", "It could not be drawn; explain from the code."};
  }
  protocol::Scene ev;
  // The id is drawn after the check, so a refused scene uses none up. It is also what the caller
  // gets back as proof of showing.
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = "live-call";
  // The list holds this call's client alone. A count below one is treated as a failure too, since
  // then no app received the scene.
  auto [count, sent] = sendScene(d, std::vector<std::shared_ptr<hubClient>>{client}, *checked.doc, ev);
  if (!sent || count < 1) return {"", "It could not be sent to his screen; explain from the code."};
  return {ev.scene_id, ""};
}

// The line the model may speak once the code is on screen. Only a definition is named aloud; an
// unlisted or empty What falls through to the neutral last line.
std::string sayFor(const walk::CodeFound& found) {
  if (found.What == "file") return "Here's that file.";
  if (found.What == "lines") return "Here are those lines.";
  if (found.What == "definition") return "Here's " + found.Name + ".";
  return "Here it is.";
}

}  // namespace

// Has three outcomes. Candidates without rows become a question for the model; neither candidates
// nor rows gives none, with nothing logged or remembered, so the caller can try the next place;
// rows are shown, remembered and answered. `live` may be null, which only leaves out the closing
// sentence about the tour.
std::optional<json::Value> liveCodeAnswer(Daemon& d, const std::string& conversationID, const walk::CodePlace& place,
                                          const walk::CodeFound& found, std::chrono::steady_clock::time_point began,
                                          liveWalk* live, const walk::Material* material, std::string_view source) {
  // A stop without rows counts as no code, the same as a null stop. Rows win over candidates when
  // both are present.
  const bool hasRows = found.Stop != nullptr && !found.Stop->Rows.empty();
  if (!found.Candidates.empty() && !hasRows) {
    d.logf("voice-openai: %s show_code(%q): %d candidates in %s", codeOrDash(conversationID), found.Phrase,
           found.Candidates.size(), found.Searched);
    return json::Value{{"found", false},
                       {"candidates", candidateList(found.Candidates)},
                       {"where", found.Searched},
                       {"next",
                        "That could be any of these. Ask Tavi which he means, naming each briefly by what "
                        "it is or where it lives rather than reading paths, then call show_code again with "
                        "the same code and the file he picks."}};
  }
  if (!hasRows) return std::nullopt;
  const walk::Stop& stop = *found.Stop;
  const liveCodeHeading heading = liveCodeHeadingFor(place, found, source);
  // Comes before the answer is built, because its outcome decides the wording below. Failing to
  // show is not failing to answer: the model still gets the code to explain.
  auto [sceneID, why] = showOnCall(d, conversationID, walk::CodeScene(stop, material, heading.title, heading.label));
  const bool shown = !sceneID.empty();

  {
    // The memory and the time are both fetched before the lock is taken, as `mu` must not be held
    // while anything else is called. The finding replaces the call's previous one, and is kept
    // even when it could not be shown.
    liveCodeState& memory = liveCode(d);
    const base::Time now = callNow(d);
    std::lock_guard lock(memory.mu);
    memory.last[conversationID] = liveCodeShown{place, stop.Path, now};
  }

  json::Value answer{{"found", true},
                     {"shown", shown},
                     {"name", found.Name},
                     {"file", stop.Path},
                     {"lines", base::Sprintf("%d to %d", stop.From, stop.To)},
                     {"where", found.Searched},
                     {"code", liveWalkCode(stop)}};
  // Optional keys are added only when they hold something, so the model never sees a blank one.
  if (!found.What.empty()) answer["found_by"] = found.What;
  if (!found.Outline.empty()) answer["outline"] = found.Outline;
  if (!why.empty()) answer["why"] = why;
  if (shown) answer["say"] = sayFor(found);
  if (!found.Also.empty()) answer["also"] = candidateList(found.Also);
  std::string next = shown ? "On his screen now, the part he named lit. Say the say line or nothing, then explain it "
                             "in two or three sentences from the numbered lines (what it does and why, as he "
                             "asked), never reading out code, paths or line numbers. Then stop and let him ask more."
                           : "Explain it in two or three sentences from the numbered lines, never reading out code, "
                             "paths or line numbers, and say in a few words why it is not on his screen.";
  // Refers to the "also" key set above, so both must keep the same condition.
  if (!found.Also.empty()) {
    next += " Other code by that name or description is in also; mention it in a few words only if it matters.";
  }
  // tourEnded takes the walkthrough's lock, which is why this stands outside the block that holds
  // the memory's lock.
  if (live != nullptr) {
    next += tourEnded(*live) ? " The tour has ended; he can still ask for any stop again."
                             : " The walkthrough waits: when he wants to carry on with it, call walk_resume.";
  }
  answer["next"] = std::move(next);

  d.logf("voice-openai: %s show_code(%q): %s %s:%d-%d from %s, scene %s, in %s", codeOrDash(conversationID),
         found.Phrase, codeOrDash(found.What), stop.Path, stop.From, stop.To, found.Searched, codeOrDash(sceneID),
         sinceRun(began));
  return answer;
}

// The name is the place's own, else its repository, else the last element of its directory. Only
// the exact source "walkthrough" counts as the tour; "walkthrough's repository" is headed like any
// other place. A place with a directory is labelled by name even if it also has a repository.
liveCodeHeading liveCodeHeadingFor(const walk::CodePlace& place, const walk::CodeFound& found,
                                   std::string_view source) {
  const bool inTour = source == "walkthrough";
  const int n = found.Stop != nullptr ? found.Stop->N : 0;
  liveCodeHeading h;
  h.name = place.Name;
  if (h.name.empty()) h.name = !base::TrimSpace(place.Repo).empty() ? place.Repo : filepathBase(place.Dir);
  if (inTour) {
    h.label = n > 0 ? base::Sprintf("From the walkthrough · stop %d", n) : "From the walkthrough";
  } else if (place.Dir.empty() && !place.Repo.empty()) {
    h.label = "On GitHub · " + place.Repo;
  } else {
    // The name can be empty, as for the directory "/", or only blanks; the label then falls back
    // to "In the code".
    h.label = "In " + (base::TrimSpace(h.name).empty() ? std::string("the code") : h.name);
  }
  h.title = found.Name;
  if (!h.name.empty() && !inTour) h.title += " in " + h.name;
  return h;
}

// Gives short code whole and cuts longer code to thirty rows around the first highlight. With 40
// rows and row 12 lit, the lit index is 11, so the window starts at index 3 and covers rows 4 to
// 33.
std::vector<std::string> liveWalkCode(const walk::Stop& stop) {
  const std::vector<walk::Row>& rows = stop.Rows;
  std::size_t start = 0, end = rows.size();
  if (rows.size() > kCodeRows) {
    // Stays at the first row when there is no highlight or its line matches no row, which gives
    // the first thirty rows.
    std::size_t lit = 0;
    if (!stop.Highlights.empty()) {
      auto it = std::find_if(rows.begin(), rows.end(),
                             [&](const walk::Row& row) { return row.New == stop.Highlights.front().Line; });
      if (it != rows.end()) lit = static_cast<std::size_t>(it - rows.begin());
    }
    // The comparison comes before the subtraction because these are unsigned and would wrap below
    // zero. The upper bound keeps the window full: with 31 rows and the last lit, 22 is cut to 1,
    // giving rows 2 to 31.
    start = std::min(lit > kRowsBefore ? lit - kRowsBefore : 0, rows.size() - kCodeRows);
    end = start + kCodeRows;
  }
  std::vector<std::string> out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    const walk::Row& row = rows[i];
    const std::string text = base::ReplaceAll(row.Text, "\t", "  ");
    if (row.Kind == '+') {
      out.push_back(base::Sprintf("%4d + %s", row.New, text));
    } else if (row.Kind == '-') {
      // A removed row has no number on the new side. The five blanks stand for the number and its
      // space, so the text starts in the same column as in rows numbered with up to four digits.
      out.push_back("     - " + text);
    } else {
      out.push_back(base::Sprintf("%4d   %s", row.New, text));
    }
  }
  return out;
}

std::optional<std::int64_t> jsonInt(std::string_view raw) {
  // Outer blanks go first, then all quotes at both ends. Blanks inside the quotes remain and are
  // refused below, because strtod would skip leading ones by itself.
  std::string text = base::Trim(base::TrimSpace(raw), "\"");
  if (text.empty() || text == "null") return std::nullopt;
  // Read as a decimal floating-point number, the whole text of it.
  if (std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The number must reach the end of the text, so trailing characters, as in "3 " with its blank,
  // make it no number.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // A value past what 64 bits hold, or none at all, is no number.
  if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) {
    return std::nullopt;
  }
  // Drops the fraction toward zero: 40.9 gives 40 and -1.9 gives -1. The range check must stay
  // ahead of it, since converting a double that does not fit is undefined.
  return static_cast<std::int64_t>(value);
}

}  // namespace pellora::daemon
