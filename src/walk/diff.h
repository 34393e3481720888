// Reading unified diffs (as `git diff` and `gh pr diff` print them) into one
// record per changed file, and turning those records into the material's
// units and numbered snippets. Pure functions over their arguments:
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "walk/records.h"

namespace pellora::walk {

// One changed file of a diff.
struct fileDiff {
  std::string Path;     // after the change
  std::string OldPath;  // before the change; empty for a new file
  std::string Status = "modified";  // or "new file", "deleted", "renamed"
  int Add = 0;
  int Del = 0;
  bool Binary = false;
  std::vector<std::vector<Row>> Hunks;  // no empty hunk is kept
};

// The changed files of a diff, in order. Never fails: unknown lines are
// passed over.
std::vector<fileDiff> parseDiff(std::string_view text);

// Windows of at most 90 rows, ending where possible just before a
// definition (with the comment above it) or at a blank row.
std::vector<std::vector<Row>> cutHunk(const std::vector<Row>& rows);
// Whether row `i` continues a block comment: its text, trimmed, begins "*".
bool startsInsideComment(const std::vector<Row>& rows, std::size_t i);
// Whether some removed row is a line of code.
bool hasRemovedCode(const std::vector<Row>& rows);

// Adds one changed file to the material: its unit ("f" and a number) and
// the windows of its hunks that add or remove code as snippets ("x" and a
// number). Generated and documentation files get no snippets; a file
// without a path is passed over.
void addFileDiff(Material& m, const fileDiff& f);

// Totals over units and the number of commit facts ("c:" ids).
int sumAdd(const std::vector<std::shared_ptr<Unit>>& units);
int sumDel(const std::vector<std::shared_ptr<Unit>>& units);
int countCommits(const std::vector<Fact>& facts);

}  // namespace pellora::walk
