#include "daemon/antigravitydriver/screenmodel.h"

#include <cstring>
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

// Go's white space among the ASCII characters.
bool agyAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the row is white space only, as an empty base::TrimSpace says.
bool agyBlank(std::string_view row) {
  for (std::size_t i = 0; i < row.size();) {
    const auto c = static_cast<unsigned char>(row[i]);
    if (c < 0x80) {
      if (!agyAsciiSpace(c)) return false;
      ++i;
      continue;
    }
    const auto d = base::DecodeRune(row.substr(i));
    if (!base::IsSpace(d.rune)) return false;  // an invalid byte is U+FFFD
    i += d.size;
  }
  return true;
}

// Whether `text` holds `what` (a character or two) at `at`, compared byte
// by byte in place.
bool agyHas(std::string_view text, std::size_t at, std::string_view what) {
  if (text.size() - at < what.size()) return false;
  for (std::size_t k = 0; k < what.size(); ++k) {
    if (text[at + k] != what[k]) return false;
  }
  return true;
}

// The row without trailing blanks and tabs.
std::string_view agyRightTrimmedView(std::string_view row) {
  while (!row.empty() && (row.back() == ' ' || row.back() == '\t')) row.remove_suffix(1);
  return row;
}

std::string agyRightTrimmed(std::string_view row) { return std::string(agyRightTrimmedView(row)); }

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
  const std::string_view cut = agyRightTrimmedView(row);
  return cut == ">" || cut.starts_with("> ");
}

// The grey state after one parameter of an SGR sequence: the basic
// bright-black foreground (90) sets it, a reset, any other foreground and
// the default foreground clear it.
bool agyGreyAfter(std::string_view p, bool grey) {
  switch (p.size()) {
    case 0:
      return false;
    case 1:
      return p[0] == '0' ? false : grey;
    case 2:
      if (p == "90") return true;
      if (p == "38" || p == "39" || ((p[0] == '3' || p[0] == '9') && p[1] >= '0' && p[1] <= '7')) return false;
      return grey;
    default:
      return grey;
  }
}

// The most bytes of text one byte of a styled row turns into: a bad byte
// is written as the three of U+FFFD.
constexpr std::size_t kAgyGrowth = 3;

// Copies `text` to `at` and moves `at` past it.
void agyCopy(char*& at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  at += text.size();
}

// Splits one styled row in one pass over its bytes, allocating nothing
// short of an escape other than a control sequence: every character is
// written to `full`, the ones neither dim nor grey to `solid` too (each
// with room for kAgyGrowth bytes per byte of the row), each bad byte as
// U+FFFD, and with `blankNBSP` each U+00A0 as a blank; SGR parameters are
// read in place. Dim and grey start off on every row. Returns where the
// two texts end.
std::pair<char*, char*> agySplitRow(std::string_view row, bool blankNBSP, char* full, char* solid) {
  bool dim = false;
  bool grey = false;
  bool shown = true;
  auto put = [&](std::string_view text) {
    agyCopy(full, text);
    if (shown) agyCopy(solid, text);
  };
  std::size_t i = 0;
  const std::size_t n = row.size();
  while (i < n) {
    const char c = row[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && c != '\x1b') {
      // A run of ASCII text, copied in a loop of its own on locals.
      char* f = full;
      char* s = solid;
      const std::size_t step = shown ? 1 : 0;
      std::size_t j = i;
      for (; j < n; ++j) {
        const char a = row[j];
        if (static_cast<unsigned char>(a) >= 0x80 || a == '\x1b') break;
        *f++ = a;
        *s = a;  // there is room: kept only while shown
        s += step;
      }
      full = f;
      solid = s;
      i = j;
      continue;
    }
    if (byte >= 0x80) {
      // A run of other characters, put in one piece up to an ASCII byte, a
      // bad byte or (with blankNBSP) a no-break space.
      std::size_t j = i;
      while (j < n && static_cast<unsigned char>(row[j]) >= 0x80) {
        if (blankNBSP && agyHas(row, j, kAgyNoBreakSpace)) break;
        const auto d = base::DecodeRune(row.substr(j));
        if (d.rune == base::kRuneError && d.size == 1) break;
        j += d.size;
      }
      if (j > i) {
        put(row.substr(i, j - i));
      } else if (blankNBSP && agyHas(row, j, kAgyNoBreakSpace)) {
        put(" ");
        j += kAgyNoBreakSpace.size();
      } else {
        put("\uFFFD");
        ++j;
      }
      i = j;
      continue;
    }
    if (i + 1 < n && row[i + 1] == '[') {
      // A control sequence, its parameters read on the way to its final
      // byte; they count once that byte is "m".
      sgrParams walk;
      bool dimAfter = dim;
      bool greyAfter = grey;
      auto take = [&](std::string_view p) {
        if (!walk.sets(p)) return;
        p = sgrAttribute(p);
        dimAfter = faintAfter(p, dimAfter);
        greyAfter = agyGreyAfter(p, greyAfter);
      };
      std::size_t from = i + 2;
      std::size_t j = from;
      for (; j < n; ++j) {
        const char b = row[j];
        if (b >= '0' && b <= '9') continue;  // most of the bytes
        if (b >= 0x40 && b <= 0x7E) break;
        if (b == ';') {
          take(row.substr(from, j - from));
          from = j + 1;
        }
      }
      if (j >= n) break;  // no final byte: the rest of the row goes
      if (row[j] == 'm') {
        take(row.substr(from, j - from));
        dim = dimAfter;
        grey = greyAfter;
        shown = !dim && !grey;
      }
      i = j + 1;
      continue;
    }
    // Any other escape: the shared splitter reads the rest of the row,
    // knowing nothing of grey.
    auto [rest, undimmed] = splitDimmed(row.substr(i));
    if (blankNBSP) {
      rest = base::ReplaceAll(rest, kAgyNoBreakSpace, " ");
      undimmed = base::ReplaceAll(undimmed, kAgyNoBreakSpace, " ");
    }
    agyCopy(full, rest);
    if (!grey) agyCopy(solid, undimmed);
    break;
  }
  return {full, solid};
}

// One styled row split into `full` and `solid`, written first into
// `scratch` (grown as needed, kept for the next row).
void agySplitInto(std::string_view row, bool blankNBSP, std::string& scratch, std::string& full, std::string& solid) {
  const std::size_t room = kAgyGrowth * row.size();
  if (scratch.size() < 2 * room) scratch.resize(2 * room);
  char* const fullAt = scratch.data();
  char* const solidAt = fullAt + room;
  const auto [fullEnd, solidEnd] = agySplitRow(row, blankNBSP, fullAt, solidAt);
  full.assign(fullAt, fullEnd);
  solid.assign(solidAt, solidEnd);
}

// The popup read off the rows under the box.
agyPopup agyPopupIn(std::span<const std::string> lines, std::size_t first, std::size_t end) {
  std::size_t hint = first;
  while (hint < end && !agyMatches(tables().agyPopupHintRe, agyRightTrimmedView(lines[hint]))) ++hint;
  if (hint == end) return {};
  agyPopup popup;
  popup.open = true;
  for (std::size_t i = first; i < hint; ++i) {
    const std::string_view row = agyRightTrimmedView(lines[i]);
    if (agyMatches(tables().agyNoMatchesRe, row)) {
      popup.noMatches = true;
      return popup;
    }
    std::string sign;
    std::string name;
    if (!RE2::PartialMatch(re2::StringPiece(row.data(), row.size()), *tables().agyPopupRowRe, &sign, &name) ||
        sign != ">") {
      continue;
    }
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

}  // namespace

bool agyGrey(std::string_view params, bool grey) {
  forEachSGR(params, [&](std::string_view p) { grey = agyGreyAfter(p, grey); });
  return grey;
}

std::pair<std::string, std::string> splitAgyGhost(std::string_view row) {
  std::pair<std::string, std::string> out;
  std::string scratch;
  agySplitInto(row, false, scratch, out.first, out.second);
  return out;
}

agyScreen parseAgyScreen(std::string_view dump) {
  agyScreen screen;
  std::size_t rows = 1;
  for (std::size_t at = dump.find('\n'); at != std::string_view::npos; at = dump.find('\n', at + 1)) ++rows;
  screen.lines.resize(rows);
  screen.solid.resize(rows);
  std::string scratch;
  std::size_t from = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t end = dump.find('\n', from);
    if (end == std::string_view::npos) end = dump.size();
    agySplitInto(dump.substr(from, end - from), true, scratch, screen.lines[r], screen.solid[r]);
    from = end + 1;
  }
  screen.read();
  return screen;
}

int agyRuleWidth(std::string_view row) {
  const std::string_view rest = agyRightTrimmedView(row);
  if (rest.empty() || rest.size() % kAgyRule.size() != 0) return 0;
  for (std::size_t i = 0; i < rest.size(); i += kAgyRule.size()) {
    if (!agyHas(rest, i, kAgyRule)) return 0;
  }
  return static_cast<int>(rest.size() / kAgyRule.size());
}

void agyScreen::read() {
  // The box: the lowest pair of rules, each the next one up from the other,
  // that qualifies.
  int lower = -1;
  int lowerWidth = 0;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i) {
    const int width = agyRuleWidth(lines[i]);
    if (width == 0) continue;
    if (lower > i + 1 && width == lowerWidth && agyPromptRow(lines[i + 1])) {
      box_ = {i, lower, true};
      break;
    }
    lower = i;
    lowerWidth = width;
  }
  // The rows under it without blank ends and a last footer hint.
  std::size_t first = box_.ok ? static_cast<std::size_t>(box_.lower) + 1 : 0;
  std::size_t end = lines.size();
  while (first < end && agyBlank(lines[first])) ++first;
  while (end > first && agyBlank(lines[end - 1])) --end;
  if (end > first && agyMatches(tables().agyFooterRe, agyRightTrimmedView(lines[end - 1]))) {
    --end;
    while (end > first && agyBlank(lines[end - 1])) --end;
  }
  belowFirst_ = first;
  belowEnd_ = end;
  if (!box_.ok) return;
  popup_ = agyPopupIn(lines, first, end);
  for (std::size_t i = first; i < end && !queued_; ++i) {
    queued_ = agyMatches(tables().agyQueuedHintRe, agyRightTrimmedView(lines[i]));
  }
}

agyBox agyScreen::box() const { return box_; }

std::pair<std::string, bool> agyScreen::promptInput() const {
  const agyBox& b = box_;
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
  std::vector<std::string> rows;
  rows.reserve(belowEnd_ - belowFirst_);
  for (std::size_t i = belowFirst_; i < belowEnd_; ++i) rows.emplace_back(agyRightTrimmedView(lines[i]));
  return rows;
}

agyPopup agyScreen::popup() const { return popup_; }

std::pair<std::vector<std::string>, bool> agyScreen::view() const {
  if (belowFirst_ == belowEnd_) return {{}, false};
  if (box_.ok) {
    if (popup_.open || queued_) return {{}, false};
    std::vector<std::string> rows = below();
    if (agyTasksBlock(rows)) return {{}, false};
    return {std::move(rows), true};
  }
  for (std::size_t i = belowEnd_ - belowFirst_ > 3 ? belowEnd_ - 3 : belowFirst_; i < belowEnd_; ++i) {
    if (agyMatches(tables().agyKeyHintRe, agyRightTrimmedView(lines[i]))) return {below(), true};
  }
  return {{}, false};
}

bool agyScreen::working() const {
  if (!box_.ok) return false;
  int seen = 0;
  for (int i = box_.upper - 1; i >= 0 && seen < 4; --i) {
    if (agyBlank(lines[i])) continue;
    ++seen;
    if (agySpinnerRow(lines[i])) return true;
  }
  if (queued_) return true;
  if (popup_.open) return false;
  return agyMatches(tables().agyCancelHintRe, footer());
}

std::string agyScreen::footer() const {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!agyBlank(*it)) return agyRightTrimmed(*it);
  }
  return "";
}

bool agyScreen::queued() const { return queued_; }

std::vector<std::string> agyScreen::history() const {
  if (!box_.ok) return {};
  std::vector<std::string> rows;
  rows.reserve(box_.upper);
  for (int i = 0; i < box_.upper; ++i) rows.push_back(agyRightTrimmed(lines[i]));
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
