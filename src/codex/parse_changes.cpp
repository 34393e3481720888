// File changes: the changes of a patch, keyed by path, as Write, Edit and
// MultiEdit tool uses with one result each.
#include <map>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "codex/convert.h"
#include "codex/fields.h"
#include "codex/parse.h"

namespace pellora::codex {
namespace {

// Closes the hunk being collected and empties both sides for the next one. Two empty sides add
// nothing, so diffHunks can call this at a boundary that no change came before. Lines get their
// newlines back: a and b give "a\nb\n", while an empty side stays "", as in a pure insertion or
// removal.
void endHunk(std::vector<std::string>& old_side, std::vector<std::string>& new_side, std::vector<hunk>& hunks) {
  if (old_side.empty() && new_side.empty()) return;
  auto text = [](const std::vector<std::string>& side) { return side.empty() ? "" : base::Join(side, "\n") + "\n"; };
  hunks.push_back({text(old_side), text(new_side)});
  old_side.clear();
  new_side.clear();
}

}  // namespace

// Walks the diff once, gathering removed and added lines until the next "@@", the next "diff "
// line or the end. Context lines match no branch and are dropped: " x", "-a", "+b" give old text
// "a\n" and new text "b\n".
std::vector<hunk> diffHunks(std::string_view diff) {
  std::vector<hunk> hunks;
  std::vector<std::string> old_side;
  std::vector<std::string> new_side;
  // "---" and "+++" name the files only in a file section's header, before
  // its first "@@"; inside a hunk they are a removed line beginning "--"
  // or an added one beginning "++".
  bool in_hunk = false;
  for (const std::string& line : base::Split(diff, "\n")) {
    if (base::HasPrefix(line, "@@")) {
      endHunk(old_side, new_side, hunks);
      in_hunk = true;
    } else if (base::HasPrefix(line, "diff ")) {
      endHunk(old_side, new_side, hunks);
      in_hunk = false;
    } else if (!in_hunk && (base::HasPrefix(line, "---") || base::HasPrefix(line, "+++"))) {
      continue;
    } else if (base::HasPrefix(line, "-")) {
      old_side.push_back(line.substr(1));
    } else if (base::HasPrefix(line, "+")) {
      new_side.push_back(line.substr(1));
    }
  }
  // The last hunk has no boundary line after it, so it is closed here.
  endHunk(old_side, new_side, hunks);
  return hunks;
}

EntryOrNone fileChange(const std::string& id, const json::Value* changes, bool failed, const std::string& status,
                       const std::string& stderr_text, base::Time t) {
  if (changes == nullptr || !changes->is_object() || changes->empty()) return std::nullopt;
  // Sorting by path fixes the index that each change gets in its use id. The pointers reach into
  // changes, which outlives the map.
  std::map<std::string, const json::Value*> sorted;
  for (const auto& [path, change] : changes->get_ref<const json::Value::object_t&>()) sorted[path] = &change;
  const std::string failure =
      joinNonEmpty(base::TrimSpace(stderr_text), "The patch was " + (status.empty() ? "not applied" : status), "\n");

  convo::Entry e = assistantEntry(id, t);
  int index = -1;
  for (const auto& [path, change] : sorted) {
    // Counted before a change can be skipped, so an unreadable second change of three leaves the
    // ids id:0 and id:2.
    ++index;
    Fields f(*change);
    const std::string type = f.Str("type");
    const std::string content = f.Str("content");
    const std::string unified_diff = f.Str("unified_diff");
    const std::string move_path = f.Str("move_path");
    if (!f.ok()) continue;
    const std::string use_id = base::Sprintf("%s:%d", id, index);
    json::Value input;
    std::string name;
    std::string done;
    if (type == "add") {
      name = "Write";
      input = {{"file_path", path}, {"content", content}};
      done = "File created successfully at: " + path;
    } else if (type == "delete") {
      name = "Edit";
      input = {{"file_path", path}, {"old_string", content}, {"new_string", ""}};
      done = "Deleted " + path;
    } else {
      name = "MultiEdit";
      // Every type but add and delete is taken as an update. After a move the edit names the new
      // path, and the old one is not kept.
      const std::string target = move_path.empty() ? path : move_path;
      json::Value edits = json::Value::array();
      for (const hunk& h : diffHunks(unified_diff)) {
        edits.push_back(json::Value{{"old_string", h.old_text}, {"new_string", h.new_text}});
      }
      input = {{"file_path", target}, {"edits", std::move(edits)}};
      done = "Updated " + target;
    }
    e.ToolUses.push_back({use_id, std::move(name), inputOf(std::move(input))});
    // The failed flag is the whole patch's, so on failure each change reports the same text.
    e.ToolResults.push_back({use_id, failed ? failure : done, failed, false});
  }
  if (e.ToolUses.empty()) return std::nullopt;
  return e;
}

}  // namespace pellora::codex
