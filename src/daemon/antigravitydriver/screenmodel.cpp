#include "daemon/antigravitydriver/screenmodel.h"

#include <span>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/core/tables.h"
#include "daemon/panes/history.h"
#include "daemon/panes/screen.h"

namespace pellora::daemon {

namespace {

constexpr std::string_view kAgyRule = "\u2500";           // ─
constexpr std::string_view kAgyResultSign = "\u23BF";        // ⎿
constexpr std::string_view kAgyTaskDone = "\u25CF";          // ●
constexpr std::string_view kAgyTaskOpen = "\u25CB";          // ○
constexpr std::string_view kAgyNoBreakSpace = "\xc2\xa0";

bool agyBlank(std::string_view row) { return base::TrimSpace(row).empty(); }

std::string agyRightTrimmed(std::string_view row) { return base::TrimRight(row, " \t"); }

bool agyMatches(const Pattern& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

bool agySpinnerRow(std::string_view row) { return agyMatches(tables().agySpinnerRe, base::TrimSpace(row)); }

// The rows without the blank ones at either end, as a list of their own.
std::vector<std::string> agyWithoutBlankEnds(std::span<const std::string> rows) {
  const auto kept = trimBlankLines(rows);
  return {kept.begin(), kept.end()};
}

// A prompt row: ">" alone or "> " and text, once trailing blanks are cut.
bool agyPromptRow(std::string_view row) {
  const std::string cut = agyRightTrimmed(row);
  return cut == ">" || base::HasPrefix(cut, "> ");
}

// The parameter of an SGR list that starts at `from`; `from` moves past
// it and its ";" (to npos after the last one).
std::string_view agyNextParam(std::string_view params, std::size_t& from) {
  const std::size_t semi = params.find(';', from);
  const std::string_view p = params.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
  from = semi == std::string_view::npos ? std::string_view::npos : semi + 1;
  return p;
}

}  // namespace

bool agyGrey(std::string_view params, bool grey) {
  // One pass over the parameters, with no list of them: an extended colour
  // (38, 48, 58) takes "5" and an index, or "2" and three components.
  std::size_t from = 0;
  while (from != std::string_view::npos) {
    const std::string_view p = agyNextParam(params, from);
    if (p.empty() || p == "0" || p == "39") {
      grey = false;
    } else if (p == "90") {
      grey = true;
    } else if (p == "38" || p == "48" || p == "58") {
      if (p == "38") grey = false;
      if (from == std::string_view::npos) continue;
      std::size_t peek = from;
      const std::string_view kind = agyNextParam(params, peek);
      const int arguments = kind == "5" ? 2 : kind == "2" ? 4 : 0;
      for (int k = 0; k < arguments && from != std::string_view::npos; ++k) agyNextParam(params, from);
    } else if (p.size() == 2 && (p[0] == '3' || p[0] == '9') && p[1] >= '0' && p[1] <= '7') {
      grey = false;
    }
  }
  return grey;
}

std::pair<std::string, std::string> splitAgyGhost(std::string_view row) {
  std::string full;
  std::string solid;
  bool dim = false;
  bool grey = false;
  std::size_t i = 0;
  const std::size_t n = row.size();
  while (i < n) {
    if (row[i] != '\x1b') {
      // A run of text up to the next escape goes whole when it is valid
      // UTF-8; else character by character, each bad byte as U+FFFD.
      const std::size_t end = std::min(row.find('\x1b', i), n);
      if (const std::string_view run = row.substr(i, end - i); base::ValidUTF8(run)) {
        full.append(run);
        if (!dim && !grey) solid.append(run);
        i = end;
        continue;
      }
      auto decoded = base::DecodeRune(row.substr(i));
      const std::size_t width = decoded.size == 0 ? 1 : decoded.size;
      std::string_view bytes = row.substr(i, width);
      if (decoded.rune == base::kRuneError && width == 1) bytes = "\uFFFD";
      full.append(bytes);
      if (!dim && !grey) solid.append(bytes);
      i += width;
      continue;
    }
    if (i + 1 < n && row[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < n && !(row[j] >= 0x40 && row[j] <= 0x7E)) ++j;
      if (j >= n) break;  // no final byte: the rest of the row goes
      if (row[j] == 'm') {
        const std::string_view params = row.substr(i + 2, j - i - 2);
        dim = applySGR(params, dim);
        grey = agyGrey(params, grey);
      }
      i = j + 1;
      continue;
    }
    // Any other escape: the shared splitter reads the rest of the row,
    // knowing nothing of grey.
    auto [rest, undimmed] = splitDimmed(row.substr(i));
    full += rest;
    if (!grey) solid += undimmed;
    break;
  }
  return {std::move(full), std::move(solid)};
}

agyScreen parseAgyScreen(std::string_view dump) {
  agyScreen screen;
  auto plain = [](std::string text) {
    return base::Contains(text, kAgyNoBreakSpace) ? base::ReplaceAll(text, kAgyNoBreakSpace, " ") : text;
  };
  for (std::size_t from = 0;;) {
    const std::size_t end = dump.find('\n', from);
    auto [full, solid] = splitAgyGhost(dump.substr(from, end == std::string_view::npos ? std::string_view::npos
                                                                                       : end - from));
    screen.lines.push_back(plain(std::move(full)));
    screen.solid.push_back(plain(std::move(solid)));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return screen;
}

int agyRuleWidth(std::string_view row) {
  std::string_view rest = row;
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.empty()) return 0;
  std::size_t runes = 0;
  while (base::HasPrefix(rest, kAgyRule)) {
    rest.remove_prefix(kAgyRule.size());
    ++runes;
  }
  return rest.empty() ? static_cast<int>(runes) : 0;
}

agyBox agyScreen::box() const {
  std::vector<int> rules;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (agyRuleWidth(lines[i]) > 0) rules.push_back(static_cast<int>(i));
  }
  for (std::size_t k = rules.size(); k >= 2; --k) {
    const int upper = rules[k - 2];
    const int lower = rules[k - 1];
    if (lower <= upper + 1) continue;
    if (agyRuleWidth(lines[upper]) != agyRuleWidth(lines[lower])) continue;
    if (!agyPromptRow(lines[upper + 1])) continue;
    return {upper, lower, true};
  }
  return {};
}

std::pair<std::string, bool> agyScreen::promptInput() const {
  const agyBox b = box();
  if (!b.ok) return {"", false};
  std::string first = base::TrimSpace(solid[b.upper + 1]);
  if (base::HasPrefix(first, ">")) first.erase(0, 1);
  std::vector<std::string> parts{base::TrimSpace(first)};
  for (int i = b.upper + 2; i < b.lower; ++i) {
    std::string row = base::TrimSpace(solid[i]);
    if (!row.empty()) parts.push_back(std::move(row));
  }
  return {base::TrimSpace(base::Join(parts, " ")), true};
}

std::vector<std::string> agyScreen::below() const {
  const agyBox b = box();
  std::vector<std::string> rows;
  for (std::size_t i = b.ok ? b.lower + 1 : 0; i < lines.size(); ++i) rows.push_back(agyRightTrimmed(lines[i]));
  rows = agyWithoutBlankEnds(rows);
  if (!rows.empty() && agyMatches(tables().agyFooterRe, rows.back())) {
    rows.pop_back();
    rows = agyWithoutBlankEnds(rows);
  }
  return rows;
}

agyPopup agyScreen::popup() const {
  if (!box().ok) return {};
  const std::vector<std::string> rows = below();
  std::size_t hint = 0;
  while (hint < rows.size() && !agyMatches(tables().agyPopupHintRe, rows[hint])) ++hint;
  if (hint == rows.size()) return {};
  agyPopup popup;
  popup.open = true;
  for (std::size_t i = 0; i < hint; ++i) {
    if (agyMatches(tables().agyNoMatchesRe, rows[i])) {
      popup.noMatches = true;
      return popup;
    }
    std::string sign;
    std::string name;
    if (!RE2::PartialMatch(rows[i], *tables().agyPopupRowRe, &sign, &name) || sign != ">") continue;
    name = base::TrimSpace(name);
    const auto open = name.find(" (");
    if (base::HasPrefix(name, "/") && open != std::string::npos && name.size() >= open + 3 &&
        name.back() == ')') {
      for (const std::string& item : base::Split(name.substr(open + 2, name.size() - open - 3), ",")) {
        std::string alias = base::TrimSpace(item);
        if (alias.empty()) continue;
        if (alias.front() == '/') alias.erase(0, 1);
        popup.aliases.push_back("/" + alias);
      }
      name.resize(open);
    }
    popup.name = std::move(name);
    return popup;
  }
  return popup;
}

std::pair<std::vector<std::string>, bool> agyScreen::view() const {
  std::vector<std::string> rows = below();
  if (rows.empty()) return {{}, false};
  if (box().ok) {
    if (popup().open || agyTasksBlock(rows) || queued()) return {{}, false};
    return {std::move(rows), true};
  }
  for (std::size_t i = rows.size() > 3 ? rows.size() - 3 : 0; i < rows.size(); ++i) {
    if (agyMatches(tables().agyKeyHintRe, rows[i])) return {std::move(rows), true};
  }
  return {{}, false};
}

bool agyScreen::working() const {
  const agyBox b = box();
  if (!b.ok) return false;
  int seen = 0;
  for (int i = b.upper - 1; i >= 0 && seen < 4; --i) {
    if (agyBlank(lines[i])) continue;
    ++seen;
    if (agySpinnerRow(lines[i])) return true;
  }
  if (queued()) return true;
  if (popup().open) return false;
  return agyMatches(tables().agyCancelHintRe, footer());
}

std::string agyScreen::footer() const {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!agyBlank(*it)) return agyRightTrimmed(*it);
  }
  return "";
}

bool agyScreen::queued() const {
  if (!box().ok) return false;
  for (const std::string& row : below()) {
    if (agyMatches(tables().agyQueuedHintRe, row)) return true;
  }
  return false;
}

std::vector<std::string> agyScreen::history() const {
  const agyBox b = box();
  if (!b.ok) return {};
  std::vector<std::string> rows;
  for (int i = 0; i < b.upper; ++i) rows.push_back(agyRightTrimmed(lines[i]));
  while (!rows.empty() && (agyBlank(rows.back()) || agySpinnerRow(rows.back()))) rows.pop_back();
  return rows;
}

bool agyTasksBlock(const std::vector<std::string>& rows) {
  if (rows.empty() || agyRuleWidth(rows.back()) == 0) return false;
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    const std::string row = base::TrimSpace(rows[i]);
    if (row.empty()) continue;
    if (!base::HasPrefix(row, kAgyTaskDone) && !base::HasPrefix(row, kAgyTaskOpen)) return false;
  }
  return true;
}

std::string agyCommandErrorIn(const std::vector<std::string>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string row = base::TrimSpace(rows[i]);
    if (!agyMatches(tables().agyCommandErrorRe, row)) continue;
    std::string error = base::TrimSpace(row.substr(kAgyResultSign.size()));
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const std::string next = base::TrimSpace(rows[j]);
      if (next.empty() || base::HasPrefix(next, kAgyResultSign) || base::HasPrefix(next, ">") ||
          !base::HasPrefix(rows[j], "  ")) {
        break;
      }
      error += " " + next;
    }
    return error;
  }
  return "";
}

std::string agyOutputText(const std::vector<std::string>& rows, std::string_view command) {
  std::vector<std::string> kept = agyWithoutBlankEnds(rows);
  if (!kept.empty()) {
    const std::string first = base::TrimSpace(kept.front());
    const std::string echo = "> " + std::string(command);
    if (first == echo || base::HasPrefix(first, echo + " ")) {
      kept = agyWithoutBlankEnds(std::span<const std::string>(kept).subspan(1));
    }
  }
  for (std::string& row : kept) {
    const std::size_t at = row.find_first_not_of(' ');
    if (at != std::string::npos && row.compare(at, kAgyResultSign.size(), kAgyResultSign) == 0) {
      row.replace(at, kAgyResultSign.size(), " ");
    }
  }
  return codexOutputText(kept, "", "");
}

}  // namespace pellora::daemon
