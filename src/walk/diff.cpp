/*
 * Turns unified diff text into per-file records, and those records into units and snippets.
 * parseDiff is a line-by-line state machine: a "diff --git" line opens a record, header lines fill
 * in its paths and status, and after a "@@" line rows gather in a hunk that is stored when the
 * next hunk, the next file or the end of the text arrives. addFileDiff appends one unit per record
 * and passes the hunks through cutHunk to get snippets. Ids come from the current list sizes, so
 * files are numbered in the order they are added.
 */
#include "walk/diff.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "walk/code.h"
#include "walk/roles.h"
#include "walk/tables.h"

namespace pellora::walk {
namespace {

// The caller must have checked that the line starts with the prefix; substr throws when the prefix
// is longer than the line.
std::string_view after(std::string_view line, std::string_view prefix) { return line.substr(prefix.size()); }

constexpr std::size_t kWindowRows = 90;

}  // namespace

std::vector<fileDiff> parseDiff(std::string_view text) {
  std::vector<fileDiff> files;
  std::vector<Row> hunk;
  int oldLine = 0, newLine = 0;
  // True between a "diff --git" line and the first "@@". It tells a "--- " path line from a
  // removed row whose text begins with "-- ".
  bool header = false;
  auto closeHunk = [&] {
    if (!files.empty() && !hunk.empty()) files.back().Hunks.push_back(std::move(hunk));
    // A moved-from vector has no specified content, so it is cleared before the next hunk uses it.
    hunk.clear();
  };

  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    if (line.starts_with("diff --git ")) {
      closeHunk();
      fileDiff f;
      // Mode-only and binary entries carry no "+++ " line, so the path is first taken from here;
      // later header lines may replace it.
      if (const std::size_t b = line.rfind(" b/"); b != std::string_view::npos) f.Path = line.substr(b + 3);
      files.push_back(std::move(f));
      header = true;
      continue;
    }
    if (files.empty()) continue;
    fileDiff& f = files.back();
    if (header) {
      if (line.starts_with("new file mode")) {
        f.Status = "new file";
        continue;
      }
      if (line.starts_with("deleted file mode")) {
        f.Status = "deleted";
        continue;
      }
      if (line.starts_with("rename from ")) {
        f.OldPath = after(line, "rename from ");
        f.Status = "renamed";
        continue;
      }
      if (line.starts_with("rename to ")) {
        f.Path = after(line, "rename to ");
        continue;
      }
      if (line.starts_with("Binary files")) {
        f.Binary = true;
        continue;
      }
      if (line.starts_with("--- ")) {
        std::string_view rest = after(line, "--- ");
        // For "/dev/null" the path on that side stays as it was: empty in OldPath for a new file,
        // and the "diff --git" path in Path for a deleted one.
        if (rest != "/dev/null") {
          if (rest.starts_with("a/")) rest.remove_prefix(2);
          f.OldPath = rest;
        }
        continue;
      }
      if (line.starts_with("+++ ")) {
        std::string_view rest = after(line, "+++ ");
        if (rest != "/dev/null") {
          if (rest.starts_with("b/")) rest.remove_prefix(2);
          f.Path = rest;
        }
        continue;
      }
    }
    if (line.starts_with("@@")) {
      closeHunk();
      int o = 0, n = 0;
      // When the header does not match, the counters simply run on from the previous hunk.
      if (re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *patterns().hunkHeaderRe, &o, &n)) {
        oldLine = o;
        newLine = n;
      }
      header = false;
      continue;
    }
    if (header || line.empty()) continue;
    const std::string rest(line.substr(1));
    switch (line.front()) {
      case '+':
        // The side a row does not exist on gets number 0, and only the counter of a side it does
        // exist on advances.
        hunk.push_back(Row{'+', 0, newLine++, rest});
        ++f.Add;
        break;
      case '-':
        hunk.push_back(Row{'-', oldLine++, 0, rest});
        ++f.Del;
        break;
      case ' ':
        hunk.push_back(Row{' ', oldLine++, newLine++, rest});
        break;
      default:
        break;
    }
  }
  closeHunk();
  return files;
}

bool startsInsideComment(const std::vector<Row>& rows, std::size_t i) {
  return base::TrimSpace(rows[i].Text).starts_with("*");
}

bool hasRemovedCode(const std::vector<Row>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.Kind == '-' && isCodeLine(r.Text); });
}

std::vector<std::vector<Row>> cutHunk(const std::vector<Row>& rows) {
  if (rows.size() <= kWindowRows) return {rows};
  std::vector<std::vector<Row>> windows;
  std::size_t start = 0;
  while (start < rows.size()) {
    const std::size_t limit = std::min(start + kWindowRows, rows.size());
    if (limit == rows.size()) {
      windows.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.end());
      break;
    }
    std::size_t cut = 0;  // the row that starts the next window; 0: none found
    // Searches backwards for the latest usable definition. Starting above start + 30 gives a
    // window at least 31 rows before comments are moved; removed rows are passed over because they
    // are not in the new text.
    for (std::size_t i = limit - 1; i > start + 30; --i) {
      if (rows[i].Kind != '-' && !definedName(rows[i].Text).empty() && !startsInsideComment(rows, i)) {
        cut = i;
        break;
      }
    }
    if (cut == 0) {
      // With no definition to cut at, a blank row will do, but only after at least 46 rows.
      for (std::size_t i = limit - 1; i > start + 45; --i) {
        if (base::TrimSpace(rows[i].Text).empty()) {
          cut = i;
          break;
        }
      }
    }
    if (cut != 0) {
      // Moves the comment directly above the cut into the next window. With a definition at index
      // 69 and comments at 67 and 68, the cut becomes 67. Stopping above start keeps the window
      // from being empty, so the outer loop advances.
      while (cut - 1 > start && rows[cut - 1].Kind != '-' && isComment(rows[cut - 1].Text) &&
             !base::TrimSpace(rows[cut - 1].Text).empty()) {
        --cut;
      }
    } else {
      cut = limit;
    }
    windows.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(start),
                         rows.begin() + static_cast<std::ptrdiff_t>(cut));
    start = cut;
  }
  return windows;
}

void addFileDiff(Material& m, const fileDiff& f) {
  // Returning before the unit is made means a nameless file uses up no number.
  if (f.Path.empty()) return;
  auto unit = std::make_shared<Unit>();
  unit->ID = "f" + std::to_string(m.Units.size() + 1);
  unit->Path = f.Path;
  unit->Status = f.Status;
  unit->Role = f.Binary ? "generated" : roleOf(f.Path);
  unit->Lang = languageOf(f.Path);
  unit->Add = f.Add;
  unit->Del = f.Del;
  for (const auto& hunk : f.Hunks) {
    for (const Row& r : hunk) {
      if (r.Kind != '+') continue;
      if (isComment(r.Text) && !base::TrimSpace(r.Text).empty()) ++unit->Comments;
      // Comes after the comment count, so comments are still counted once twelve names are listed.
      if (unit->Defs.size() >= 12) continue;
      std::string name = definedName(r.Text);
      if (!name.empty() && std::find(unit->Defs.begin(), unit->Defs.end(), name) == unit->Defs.end()) {
        unit->Defs.push_back(std::move(name));
      }
    }
  }
  m.Units.push_back(unit);
  if (unit->Role == "generated" || unit->Role == "docs") return;

  for (const auto& hunk : f.Hunks) {
    for (auto& window : cutHunk(hunk)) {
      auto s = std::make_shared<Snippet>();
      s->ID = "x" + std::to_string(m.Snippets.size() + 1);
      s->Unit = unit->ID;
      s->Path = unit->Path;
      s->Lang = unit->Lang;
      s->Status = unit->Status;
      s->Diff = true;
      for (const Row& r : window) {
        if (r.Kind == '+' && isCodeLine(r.Text)) ++s->code;
        if (s->Def.empty() && r.Kind != '-') s->Def = definedName(r.Text);
      }
      s->Rows = std::move(window);
      // A window without added or removed code is dropped before it enters the list, so the "x"
      // numbers have no gaps. The check reads s->Rows because window has been moved from.
      if (s->code > 0 || hasRemovedCode(s->Rows)) m.Snippets.push_back(std::move(s));
    }
  }
}

int sumAdd(const std::vector<std::shared_ptr<Unit>>& units) {
  int n = 0;
  for (const auto& u : units) n += u->Add;
  return n;
}

int sumDel(const std::vector<std::shared_ptr<Unit>>& units) {
  int n = 0;
  for (const auto& u : units) n += u->Del;
  return n;
}

int countCommits(const std::vector<Fact>& facts) {
  return static_cast<int>(
      std::count_if(facts.begin(), facts.end(), [](const Fact& f) { return f.ID.starts_with("c:"); }));
}

}  // namespace pellora::walk
