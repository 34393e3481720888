/*
 * Tells new pane rows from old ones by comparing their text, since a row's position changes once
 * the pane scrolls. The last few non-blank rows of the earlier reading serve as an anchor;
 * codexNewHistory looks for it first in place, then further up, and returns what stands below it.
 * The rows it yields can go to codexCommandErrorIn and codexOutputText, which reduce them to a
 * message or a text. For paged views, scrolled drops the shared top of a page and stitch then
 * drops the rows already collected.
 */
#include "daemon/panes/history.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "daemon/core/tables.h"

namespace pellora::daemon {

namespace {

// The anchor must be found whole, so a larger number makes a chance match rarer but fails sooner
// when rows scroll out.
constexpr std::size_t kAnchorRows = 6;

bool blankHistoryRow(std::string_view row) { return base::TrimSpace(row).empty(); }

// The positions of the last up to kAnchorRows non-blank rows among the
// first `count` rows, in order.
std::vector<std::size_t> historyAnchor(std::span<const std::string> rows, std::size_t count) {
  // Collected from the bottom up and then reversed: {"a", "", "b"} with count 3 gives 2, 0 and
  // returns {0, 2}.
  std::vector<std::size_t> at;
  for (std::size_t i = count; i > 0 && at.size() < kAnchorRows; --i) {
    if (!blankHistoryRow(rows[i - 1])) at.push_back(i - 1);
  }
  std::reverse(at.begin(), at.end());
  return at;
}

std::vector<std::string> historyAfter(std::span<const std::string> rows, std::size_t from) {
  auto kept = trimBlankLines(rows.subspan(from));
  return {kept.begin(), kept.end()};
}

// A glyph that may lead an error row: "•", "◦", "■", "⚠" or a blank.
std::size_t errorGlyphWidth(std::string_view s) {
  // The blank is listed so that the caller's loop also eats the spaces between glyphs. Widths are
  // in bytes, three for each symbol in UTF-8.
  for (std::string_view g : {" ", "\u2022", "\u25E6", "\u25A0", "\u26A0"}) {
    if (base::HasPrefix(s, g)) return g.size();
  }
  return 0;
}

}  // namespace

std::span<const std::string> trimBlankLines(std::span<const std::string> rows) {
  std::size_t first = 0;
  std::size_t last = rows.size();
  while (first < last && blankHistoryRow(rows[first])) ++first;
  while (last > first && blankHistoryRow(rows[last - 1])) --last;
  return rows.subspan(first, last - first);
}

std::pair<std::vector<std::string>, bool> codexNewHistory(std::span<const std::string> earlier,
                                                          std::span<const std::string> later) {
  const std::vector<std::size_t> anchorAt = historyAnchor(earlier, earlier.size());
  // Nothing to look for, so every later row counts as new.
  if (anchorAt.empty()) return {historyAfter(later, 0), true};
  auto sameAnchor = [&](std::span<const std::string> rows, const std::vector<std::size_t>& at) {
    if (at.size() != anchorAt.size()) return false;
    for (std::size_t k = 0; k < at.size(); ++k) {
      // Only texts are compared, not positions, so blank rows may have moved between anchor rows.
      if (rows[at[k]] != earlier[anchorAt[k]]) return false;
    }
    return true;
  };
  // The screen grew below: the rows in place are the earlier ones.
  if (later.size() >= earlier.size() && sameAnchor(later, historyAnchor(later, earlier.size()))) {
    // Tried before the search below because output may repeat the anchor: {"a", "b"} then {"a",
    // "b", "a", "b"} yields the second pair here, whereas the lowest match would yield nothing.
    return {historyAfter(later, earlier.size()), true};
  }
  // Scrolled: the lowest place where the anchor stands among the non-blank rows.
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < later.size(); ++i) {
    if (!blankHistoryRow(later[i])) listed.push_back(i);
  }
  const std::size_t n = anchorAt.size();
  // `place` is the candidate's index plus one, so the unsigned counter can stop at 0. Seven listed
  // rows and an anchor of two try indexes 5 down to 0; fewer rows than the anchor try none.
  for (std::size_t place = listed.size() >= n ? listed.size() - n + 1 : 0; place > 0; --place) {
    const std::size_t from = place - 1;
    bool equal = true;
    for (std::size_t k = 0; k < n && equal; ++k) equal = later[listed[from + k]] == earlier[anchorAt[k]];
    if (equal) return {historyAfter(later, listed[from + n - 1] + 1), true};
  }
  return {{}, false};
}

std::string codexCommandErrorIn(std::span<const std::string> rows) {
  for (const auto& row : rows) {
    const std::string trimmed = base::TrimSpace(row);
    if (!RE2::PartialMatch(trimmed, *tables().codexCommandErrorRe)) continue;
    std::string_view rest = trimmed;
    while (std::size_t g = errorGlyphWidth(rest)) rest.remove_prefix(g);
    return base::TrimSpace(rest);
  }
  return "";
}

std::string codexOutputText(std::span<const std::string> rows, std::string_view echo, std::string_view other_echo) {
  rows = trimBlankLines(rows);
  if (!rows.empty()) {
    const std::string first = base::TrimSpace(rows.front());
    // Only one leading row is dropped, and only when it equals an echo in full.
    if (first == echo || first == other_echo) rows = trimBlankLines(rows.subspan(1));
  }
  // Stays npos only if no row has text, and then no row reaches the substr below, which would
  // throw for it.
  std::size_t indent = std::string::npos;
  for (const auto& row : rows) {
    if (blankHistoryRow(row)) continue;
    const std::size_t blanks = std::min(row.find_first_not_of(' '), row.size());
    indent = std::min(indent, blanks);
  }
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (blankHistoryRow(row)) {
      if (!out.empty() && !out.back().empty()) out.emplace_back();
      continue;
    }
    out.push_back(base::TrimRight(std::string_view(row).substr(indent), " \t"));
  }
  return base::Join(out, "\n");
}

std::vector<std::string> scrolled(std::span<const std::string> previous, std::span<const std::string> next) {
  std::size_t shared = 0;
  while (shared < previous.size() && shared < next.size() && previous[shared] == next[shared]) ++shared;
  return {next.begin() + static_cast<std::ptrdiff_t>(shared), next.end()};
}

std::vector<std::string> stitch(std::vector<std::string> collected, std::span<const std::string> fresh) {
  std::size_t overlap = 0;
  // Longest first, so repeated rows are not added twice; with no match, or either side empty,
  // overlap stays 0.
  for (std::size_t k = std::min(collected.size(), fresh.size()); k >= 1; --k) {
    if (std::equal(collected.end() - static_cast<std::ptrdiff_t>(k), collected.end(), fresh.begin())) {
      overlap = k;
      break;
    }
  }
  collected.insert(collected.end(), fresh.begin() + static_cast<std::ptrdiff_t>(overlap), fresh.end());
  return collected;
}

std::size_t panelLineCount(std::string_view text) {
  // An empty text counts as one row, and a trailing newline adds one: "a\n" gives 2.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace pellora::daemon
