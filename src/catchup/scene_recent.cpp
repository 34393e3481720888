// The scene of a catch-up's "recent" beat: the evidence the line names, row
// by row as it names it, and a closing note of what is open.
#include <algorithm>
#include <chrono>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/scenes.h"
#include "catchup/text.h"

namespace pellora::catchup {

namespace {

// The limit is tested before the closing note is appended, so a scene can hold six evidence rows
// and the note.
constexpr std::size_t kMaxRows = 6;

// A kind that none of the branches names still gets a row, only without a detail; the date is
// likewise left out when the evidence has no time.
json::Value recentRow(const std::string& id, const std::string& title, std::string_view enter, const Evidence& e) {
  json::Value row = {{"id", id}, {"title", title}, {"enter", std::string(enter)}, {"ref", refJSON(e)}};
  if (!e.When.IsZero()) row["date"] = shortDate(e.When);
  if (e.Kind == "pr") {
    row["detail"] = base::Sprintf("PR #%d", e.Number);
    // The tag rests on the wording of the evidence's Detail, so that text and this search have to
    // change together.
    if (e.Detail.find("merged") != std::string::npos) row["tags"] = tagsJSON({Tag{"merged", "green"}});
  } else if (e.Kind == "issue") {
    row["detail"] = base::Sprintf("issue #%d", e.Number);
  } else if (e.Kind == "branch") {
    row["detail"] = "branch, not merged";
  } else if (e.Kind == "commit") {
    row["detail"] = e.Detail;
  } else if (e.Kind == "session") {
    row["detail"] = "a session";
  }
  return row;
}

// Below 48 hours the project counts as active. From there on the age from Ago is used without its
// final " ago", so that it reads "quiet for 2 days".
std::string recentEyebrow(const Snapshot& s) {
  const base::Duration quiet = s.Dormant();
  if (quiet < std::chrono::hours(48)) return clip(s.Project + " · recent work", 80);
  return clip(base::Sprintf("%s · quiet for %s", s.Project, base::TrimSuffix(Ago(quiet), " ago")), 80);
}

}  // namespace

json::Value recentScene(const Snapshot& s, std::string_view say, const std::vector<Mark>& marks,
                        const std::vector<Item>& items) {
  // Rows that wait for a cue would stay hidden if no mark could give one, so without marks they
  // are shown at once.
  const std::string_view enter = marks.empty() ? "now" : "cue";
  json::Value rows = json::Value::array();
  std::map<std::string, std::string> row_of;  // evidence id -> row id
  std::vector<std::string> titles;
  for (const Item& item : items) {
    // Stopping before row_of is filled keeps later evidence out of the map, so a mark on it finds
    // no row.
    if (rows.size() == kMaxRows) break;
    const std::string id = base::Sprintf("r%d", static_cast<int>(rows.size()) + 1);
    row_of[item.Evidence.ID] = id;
    std::string title = cleanTitle(item.Evidence.Title);
    rows.push_back(recentRow(id, title, enter, item.Evidence));
    titles.push_back(std::move(title));
  }
  json::Value cues = cuesFor(marks, [&row_of](const std::string& evidence) {
    // cuesFor skips a mark whose target is empty, which is how evidence without a row stays
    // silent.
    const auto found = row_of.find(evidence);
    return found == row_of.end() ? std::string() : found->second;
  });
  if (std::string note = footer(s); !note.empty()) {
    json::Value row = {{"id", "rfoot"}, {"note", std::move(note)}};
    if (!marks.empty()) {
      row["enter"] = "cue";
      // Shown four words after the last marker, or at the line's last word.
      const int last_word = std::max(0, static_cast<int>(base::Fields(say).size()) - 1);
      cues.push_back({{"word", std::min(marks.back().Word + 4, last_word)}, {"do", "build"}, {"target", "rfoot"}});
    }
    rows.push_back(std::move(row));
  }
  std::string summary = "Recent work on " + s.Project;
  if (!titles.empty()) summary += ": " + base::Join(titles, "; ");
  summary += ".";
  json::Value root = {{"type", "list"}, {"id", "recent"}, {"eyebrow", recentEyebrow(s)}, {"items", std::move(rows)}};
  return newScene(s.Project + ": where you left off", summary, std::move(root), std::move(cues));
}

}  // namespace pellora::catchup
