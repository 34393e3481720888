/*
 * Turns styled terminal dumps into rows and reads two kinds of screen from them: where the prompt
 * is, what has been typed, which command is suggested, and whether a panel or view is open.
 * Parsing yields two parallel row lists, `lines` with all visible text and `undimmed` without
 * faint text; positions are found in the first and typed text is taken from the second at the same
 * index. Codex dumps first pass through splitJoinedRows, so that a prompt sign in the middle of a
 * row starts a row of its own. waitScreen polls a pane and parses each dump until the caller's
 * condition holds.
 */
#include "daemon/panes/screen.h"

#include <re2/re2.h>

#include "base/clock.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

constexpr std::string_view kPromptSign = "\u276F";  // ❯
constexpr std::string_view kCodexSign = "\u203A";   // ›
constexpr char32_t kCodexSignRune = 0x203A;
constexpr int kCodexWorkingReach = 6;   // rows above the composer
constexpr int kCodexViewReach = 40;     // rows at the bottom
constexpr std::string_view kRuleStart = "\u2500\u2500";
constexpr std::string_view kBorderStart = "\u2594\u2594\u2594";  // ▔▔▔
constexpr std::string_view kDownArrow = "\u2193";
constexpr char32_t kNoBreakSpace = 0x00A0;
constexpr std::size_t kShortenedRunes = 60;
constexpr auto kScreenWaitLimit = std::chrono::seconds(2);
constexpr auto kScreenPoll = std::chrono::milliseconds(150);

bool asciiOnly(std::string_view run) {
  for (char c : run) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Where an escape sequence that starts at `i` ends (one past its last
// byte), the way splitRowInto reads it; `sgr` is set to its parameters
// when it is an SGR sequence, and `isSGR` set. A sequence without its end
// runs to the end of the row.
std::size_t sgrEscapeEnd(std::string_view row, std::size_t i, std::string_view* sgr, bool* isSGR) {
  const std::size_t n = row.size();
  if (i + 1 >= n) return n;
  const char next = row[i + 1];
  if (next == '[') {
    // A control sequence ends at its first byte from 0x40 to 0x7E. For "\x1b[2mab" the scan stops
    // at the "m" at index 3, the parameters are "2" and the result is 4, the index of "a".
    std::size_t j = i + 2;
    while (j < n && !(row[j] >= 0x40 && row[j] <= 0x7E)) ++j;
    if (j >= n) return n;
    if (row[j] == 'm') {
      *sgr = row.substr(i + 2, j - i - 2);
      *isSGR = true;
    }
    return j + 1;
  }
  // An operating system command ends with BEL or with ESC and a backslash. Its payload must be
  // skipped whole, or it would show up as visible text.
  if (next == ']') {
    for (std::size_t j = i + 2; j < n; ++j) {
      if (row[j] == '\x07') return j + 1;
      if (row[j] == '\x1b' && j + 1 < n && row[j + 1] == '\\') return j + 2;
    }
    return n;
  }
  // Any other escape is taken as two bytes long.
  return i + 2;
}

// Appends one styled row's visible text to `all` and its text without
// faint characters to `plain`; with `blankNBSP` a U+00A0 is written as a
// blank. Faintness starts off on every row.
void splitRowInto(std::string_view row, bool blankNBSP, std::string& all, std::string& plain) {
  bool faint = false;
  std::size_t i = 0;
  const std::size_t n = row.size();
  while (i < n) {
    const char c = row[i];
    if (c == '\x1b') {
      std::string_view sgr;
      bool isSGR = false;
      i = sgrEscapeEnd(row, i, &sgr, &isSGR);
      // Other sequences are dropped from the output without touching the faint state.
      if (isSGR) faint = applySGR(sgr, faint);
      continue;
    }
    // A run of plain text up to the next escape goes over whole when it is
    // valid UTF-8 without a no-break space; otherwise one character a time.
    std::size_t end = row.find('\x1b', i);
    if (end == std::string_view::npos) end = n;
    const std::string_view run = row.substr(i, end - i);
    if (asciiOnly(run) ||
        (base::ValidUTF8(run) && !(blankNBSP && run.find("\xc2\xa0") != std::string_view::npos))) {
      all.append(run);
      if (!faint) plain.append(run);
      i = end;
      continue;
    }
    for (std::size_t at = i; at < end;) {
      auto decoded = base::DecodeRune(row.substr(at, end - at));
      // A decoded size of 0 still advances by one byte, so the loop ends.
      const std::size_t width = decoded.size == 0 ? 1 : decoded.size;
      std::string_view bytes = row.substr(at, width);
      // An error rune of width 1 marks a broken byte, while a real U+FFFD in the text is three
      // bytes wide and is copied unchanged. Each broken byte becomes one U+FFFD, which keeps the
      // output valid UTF-8.
      if (decoded.rune == base::kRuneError && width == 1) {
        bytes = "\uFFFD";
      } else if (blankNBSP && decoded.rune == kNoBreakSpace) {
        bytes = " ";
      }
      all.append(bytes);
      if (!faint) plain.append(bytes);
      at += width;
    }
    i = end;
  }
}

bool blankRow(std::string_view row) { return base::TrimSpace(row).empty(); }

std::string trimBlanksRight(std::string_view row) { return base::TrimRight(row, " \t"); }

// Counts blanks only, not tabs, so the result is also a byte offset into the row.
int leadingBlanks(std::string_view row) {
  int count = 0;
  while (static_cast<std::size_t>(count) < row.size() && row[count] == ' ') ++count;
  return count;
}

// Where the leftmost scroll indicator of `row` starts and what its first
// group kept; false when the row has none.
bool findIndicator(std::string_view row, std::size_t* start, std::string_view* kept) {
  re2::StringPiece groups[2];
  if (!tables().panelScrollArrowRe->Match(re2::StringPiece(row.data(), row.size()), 0, row.size(),
                                          RE2::UNANCHORED, groups, 2)) {
    return false;
  }
  *start = static_cast<std::size_t>(groups[0].data() - row.data());
  *kept = std::string_view(groups[1].data(), groups[1].size());
  return true;
}

// One suggestion row of either form: the name and the raw alias group.
bool matchSuggestion(std::string_view row, std::string* name, std::string* aliases) {
  const re2::StringPiece text(row.data(), row.size());
  // The nullptr discards the third group, but the pattern still has to have one.
  if (RE2::PartialMatch(text, *tables().claudeSuggestionRe, name, aliases, nullptr)) return true;
  return RE2::PartialMatch(text, *tables().claudeListedSuggestionRe, name, aliases, nullptr);
}

}  // namespace

bool applySGR(std::string_view params, bool faint) {
  // Each parameter starts from the state the one before it left, so a sequence that switches
  // faintness twice ends with the later setting.
  forEachSGR(params, [&](std::string_view p) { faint = faintAfter(p, faint); });
  return faint;
}

std::pair<std::string, std::string> splitDimmed(std::string_view row) {
  std::pair<std::string, std::string> out;
  // No-break spaces are kept here, whereas parseClaudeScreen writes them as blanks.
  splitRowInto(row, false, out.first, out.second);
  return out;
}

claudeScreen parseClaudeScreen(std::string_view dump) {
  // One row more than there are newlines: an empty dump gives one empty row, and a trailing
  // newline gives an empty last row.
  std::size_t rows = 1;
  for (char c : dump) rows += c == '\n' ? 1 : 0;
  claudeScreen s;
  s.lines.resize(rows);
  s.undimmed.resize(rows);
  std::size_t at = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t end = dump.find('\n', at);
    if (end == std::string_view::npos) end = dump.size();
    std::string_view row = dump.substr(at, end - at);
    s.lines[r].reserve(row.size());
    s.undimmed[r].reserve(row.size());
    splitRowInto(row, true, s.lines[r], s.undimmed[r]);
    // After the last row this lies one past the end of the dump; the loop stops before it is used.
    at = end + 1;
  }
  return s;
}

bool isRule(std::string_view row) {
  const std::string trimmed = base::TrimSpace(row);
  // The sign U+2500 takes 3 bytes in UTF-8, so two of them already reach the 6. What follows them
  // is not examined, so a rule with a title in it counts too.
  return trimmed.size() >= 6 && base::HasPrefix(trimmed, kRuleStart);
}

int claudeScreen::promptLine() const {
  // Searches upwards, so the lowest prompt wins. The sign alone is not enough: a row that starts
  // with it but has no rule directly above is passed over. Row 0 is left out because it has no row
  // above.
  for (int i = static_cast<int>(lines.size()) - 1; i >= 1; --i) {
    if (base::HasPrefix(lines[i], kPromptSign) && isRule(lines[i - 1])) return i;
  }
  return -1;
}

// The flag tells an empty prompt (true) from a screen without one (false). Faint text such as a
// placeholder does not count as input, because the text comes from `undimmed`.
std::pair<std::string, bool> claudeScreen::promptInput() const {
  const int p = promptLine();
  if (p < 0) return {"", false};
  std::string input = base::TrimSpace(base::TrimPrefix(base::TrimSpace(undimmed[p]), kPromptSign));
  for (std::size_t i = p + 1; i < lines.size(); ++i) {
    // The rule below the prompt closes the input; without one, everything down to the last row is
    // taken.
    if (isRule(lines[i])) break;
    std::string part = base::TrimSpace(undimmed[i]);
    if (part.empty()) continue;
    // Continuation rows are joined by a single blank: "❯ fix" followed by "  the test" gives "fix
    // the test". A line break in the input can therefore not be told from wrapping.
    if (!input.empty()) input += ' ';
    input += part;
  }
  return {base::TrimSpace(input), true};
}

slashSuggestion claudeScreen::firstSuggestion() const {
  slashSuggestion found;
  const int p = promptLine();
  if (p < 0) return found;
  // Starts above the rule at p - 1 and walks upwards. Each match replaces the one before, so the
  // topmost suggestion of the block remains; the first row that is neither a suggestion nor a
  // continuation ends the block.
  for (int i = p - 2; i >= 0; --i) {
    std::string name, aliases;
    if (matchSuggestion(lines[i], &name, &aliases)) {
      found.name = name;
      found.aliases.clear();
      for (const auto& piece : base::Split(aliases, ",")) {
        std::string alias = base::TrimSpace(piece);
        if (alias.empty()) continue;
        // Aliases are given a leading slash where they lack it, so "a, /b" becomes "/a" and "/b".
        if (!base::HasPrefix(alias, "/")) alias.insert(0, "/");
        found.aliases.push_back(std::move(alias));
      }
      continue;
    }
    if (RE2::PartialMatch(lines[i], *tables().claudeContinuationRe)) continue;
    break;
  }
  return found;
}

// Removes all white space and keeps everything else, broken bytes included: "a b\n c" becomes
// "abc".
std::string squash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto decoded = base::DecodeRune(text.substr(i));
    const std::size_t width = decoded.size == 0 ? 1 : decoded.size;
    const bool invalid = decoded.rune == base::kRuneError && width == 1;
    if (invalid || !base::IsSpace(decoded.rune)) out.append(text.substr(i, width));
    i += width;
  }
  return out;
}

// Blind to wrapping and spacing, which also means that "ab" and "a b" are the same text.
bool sameText(std::string_view a, std::string_view b) { return squash(a) == squash(b); }

bool isPanelBorder(std::string_view row) { return base::HasPrefix(base::TrimSpace(row), kBorderStart); }

std::pair<std::vector<std::string>, bool> claudeScreen::panel() const {
  // A screen with a prompt has no panel, even if a border row is still visible on it.
  if (promptLine() >= 0) return {{}, false};
  int border = -1;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i) {
    if (isPanelBorder(lines[i])) {
      border = i;
      break;
    }
  }
  if (border < 0) return {{}, false};
  std::vector<std::string> rows;
  // Only rows below the lowest border belong to the panel. Trailing blank rows are dropped, and if
  // nothing remains the panel counts as not shown.
  for (std::size_t i = border + 1; i < lines.size(); ++i) rows.push_back(trimBlanksRight(lines[i]));
  while (!rows.empty() && blankRow(rows.back())) rows.pop_back();
  const bool shown = !rows.empty();
  return {std::move(rows), shown};
}

bool moreBelow(const std::vector<std::string>& panel) {
  // The arrow must be the very last character, which relies on panel() having trimmed the row. Ask
  // this before withoutIndicators has removed the arrow.
  if (panel.empty() || !base::HasSuffix(panel.back(), kDownArrow)) return false;
  return RE2::PartialMatch(panel.back(), *tables().panelScrollArrowRe);
}

std::vector<std::string> withoutIndicators(const std::vector<std::string>& panel) {
  std::vector<std::string> out;
  out.reserve(panel.size());
  for (const auto& row : panel) {
    std::size_t start = 0;
    std::string_view kept;
    if (findIndicator(row, &start, &kept)) {
      // Keeps the text before the indicator and the pattern's first group; whatever follows in the
      // row is dropped. The number of rows does not change.
      std::string cut = row.substr(0, start);
      cut.append(kept);
      out.push_back(trimBlanksRight(cut));
    } else {
      out.push_back(trimBlanksRight(row));
    }
  }
  return out;
}

// Reduces a panel to its text: indicators go first, then outer blank rows, a leading table row and
// a closing key hint, and last the common indent.
std::string panelText(const std::vector<std::string>& panel) {
  std::vector<std::string> rows = withoutIndicators(panel);
  auto trimEnds = [&rows] {
    std::size_t first = 0;
    while (first < rows.size() && blankRow(rows[first])) ++first;
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first));
    while (!rows.empty() && blankRow(rows.back())) rows.pop_back();
  };
  // Blank rows have to go first so that front() and back() are real text for the two checks below;
  // the second call removes blank rows those checks expose.
  trimEnds();
  if (!rows.empty() && RE2::PartialMatch(base::TrimSpace(rows.front()), *tables().panelTableRowRe)) {
    rows.erase(rows.begin());
  }
  if (!rows.empty() && RE2::PartialMatch(base::TrimSpace(rows.back()), *tables().panelKeyHintRe)) rows.pop_back();
  trimEnds();
  // The smallest indent of the rows that are not blank. Indents of 4 and 2 give 2, so the first
  // row keeps 2 blanks. It stays -1 only when there is no such row, and then the substr below is
  // not reached.
  int indent = -1;
  for (const auto& row : rows) {
    if (blankRow(row)) continue;
    const int blanks = leadingBlanks(row);
    if (indent < 0 || blanks < indent) indent = blanks;
  }
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (blankRow(row)) {
      // Several blank rows in succession shrink to one empty line, and none is put at the start.
      if (!out.empty() && !out.back().empty()) out.emplace_back();
      continue;
    }
    out.push_back(row.substr(static_cast<std::size_t>(indent)));
  }
  return base::Join(out, "\n");
}

bool panelLoading(const std::vector<std::string>& panel) {
  return RE2::PartialMatch(base::Join(panel, "\n"), *tables().progressLineRe);
}

std::string shortened(std::string_view text) {
  // The limit includes the ellipsis: 60 code points pass unchanged, while 61 become the first 59
  // and "…".
  if (base::RuneCount(text) <= kShortenedRunes) return std::string(text);
  return base::FirstRunes(text, kShortenedRunes - 1) + "…";
}

namespace {

bool codexRowMatches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

// Finds where a visible row has to be broken, in code points rather than bytes. In "foo› bar" the
// sign is at index 3 and "foo" is not blank, which gives a cut at 3. A piece that starts with the
// sign can get a further cut, marked blank, where the joined-row pattern's group begins.
std::vector<rowCut> joinCuts(std::string_view plain) {
  // The byte offset of every code point, and one past the last.
  std::vector<std::size_t> at;
  std::vector<bool> sign;
  at.reserve(plain.size() + 1);
  for (std::size_t i = 0; i < plain.size();) {
    auto r = base::DecodeRune(plain.substr(i));
    const std::size_t width = r.size == 0 ? 1 : r.size;
    at.push_back(i);
    sign.push_back(r.rune == kCodexSignRune);
    i += width;
  }
  const std::size_t len = at.size();
  // The extra entry lets at[i] mark the end of the last piece as well.
  at.push_back(plain.size());
  std::vector<rowCut> cuts;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= len; ++i) {
    const bool end = i == len;
    if (!end && !sign[i]) continue;
    const std::string_view piece = plain.substr(at[start], at[i] - at[start]);
    // Blanks alone before a sign are no row of their own. `start` stays put, so they remain part
    // of the next piece.
    if (!end && blankRow(piece)) continue;
    if (base::HasPrefix(piece, kCodexSign)) {
      re2::StringPiece groups[2];
      const re2::StringPiece text(piece.data(), piece.size());
      if (tables().codexJoinedRowRe->Match(text, 0, text.size(), RE2::ANCHOR_BOTH, groups, 2)) {
        const auto before = static_cast<std::size_t>(groups[1].data() - piece.data());
        // The group's byte offset becomes a code point count and is added to the start of the
        // piece. It is pushed before the cut at i, which keeps the list ascending as cutStyled
        // needs it.
        cuts.push_back({start + base::RuneCount(piece.substr(0, before)), true});
      }
    }
    if (!end) {
      cuts.push_back({i, false});
      start = i;
    }
  }
  return cuts;
}

// Applies the cuts to the row with its escapes still in it. Escapes do not advance `column` and a
// broken byte counts as one, so the columns agree with the text from splitDimmed that joinCuts
// measured.
std::string cutStyled(std::string_view styled, const std::vector<rowCut>& cuts) {
  std::string out;
  out.reserve(styled.size() + cuts.size() * 12);
  bool faint = false;
  std::size_t column = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < styled.size();) {
    if (styled[i] == '\x1b') {
      std::string_view sgr;
      bool isSGR = false;
      const std::size_t end = sgrEscapeEnd(styled, i, &sgr, &isSGR);
      if (isSGR) faint = applySGR(sgr, faint);
      out.append(styled.substr(i, end - i));
      i = end;
      continue;
    }
    while (next < cuts.size() && cuts[next].at < column) ++next;
    if (next < cuts.size() && cuts[next].at == column) {
      // Styles are reset before the break. Since the parser starts every row with faintness off,
      // faint text that crosses a cut needs its code again, or its remainder would pass for typed
      // input.
      out.append("\x1b[m\n");
      // The second newline leaves an empty row between the two parts.
      if (cuts[next].blank) out.push_back('\n');
      if (faint) out.append("\x1b[2m");
      ++next;
    }
    auto r = base::DecodeRune(styled.substr(i));
    const std::size_t width = r.size == 0 ? 1 : r.size;
    if (r.rune == base::kRuneError && width == 1) {
      out.append("\uFFFD");
    } else {
      out.append(styled.substr(i, width));
    }
    i += width;
    ++column;
  }
  return out;
}

// Breaks up rows holding several joined rows and leaves the others as they are. The result can
// have more rows than the dump, so row numbers of the two must not be mixed.
std::string splitJoinedRows(std::string_view dump) {
  if (dump.find(kCodexSign) == std::string_view::npos) return std::string(dump);
  std::string out;
  out.reserve(dump.size() + 64);
  std::size_t at = 0;
  for (;;) {
    std::size_t end = dump.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = dump.size();
    const std::string_view row = dump.substr(at, end - at);
    // A row without "›" has no cuts: it is copied without being read.
    std::vector<rowCut> cuts;
    if (row.find(kCodexSign) != std::string_view::npos) cuts = joinCuts(splitDimmed(row).first);
    if (cuts.empty()) {
      out.append(row);
    } else {
      out.append(cutStyled(row, cuts));
    }
    if (last) break;
    out.push_back('\n');
    at = end + 1;
  }
  return out;
}

codexScreen parseCodexScreen(std::string_view dump) {
  // The splitting must come first, because promptLine looks for the sign only at the start of a
  // row.
  claudeScreen parsed = parseClaudeScreen(splitJoinedRows(dump));
  codexScreen s;
  s.lines = std::move(parsed.lines);
  s.undimmed = std::move(parsed.undimmed);
  return s;
}

// Takes the lowest row that starts with the sign and then tests it; if it fails, no higher row is
// tried. It is no prompt when it reads as an option of a view, or when a row below is a
// confirmation or has text indented by fewer than two blanks.
int codexScreen::promptLine() const {
  int p = -1;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i) {
    if (base::HasPrefix(lines[i], kCodexSign)) {
      p = i;
      break;
    }
  }
  if (p < 0) return -1;
  if (codexRowMatches(*tables().codexOptionRe, trimBlanksRight(lines[p]))) return -1;
  for (std::size_t i = p + 1; i < lines.size(); ++i) {
    if (!blankRow(lines[i]) && !base::HasPrefix(lines[i], "  ")) return -1;
    if (codexRowMatches(*tables().codexConfirmRe, lines[i])) return -1;
  }
  return p;
}

// One past the last row of the input: the first blank, suggestion, footer or mention row below the
// prompt, or the number of rows if there is none. `prompt` must be a row that promptLine found,
// not -1.
int codexScreen::inputEnd(int prompt) const {
  const Tables& t = tables();
  for (std::size_t i = static_cast<std::size_t>(prompt) + 1; i < lines.size(); ++i) {
    const std::string row = trimBlanksRight(lines[i]);
    if (blankRow(row) || codexRowMatches(*t.codexSuggestionRe, row) || codexRowMatches(*t.codexFooterRe, row) ||
        codexRowMatches(*t.codexMentionRe, row)) {
      return static_cast<int>(i);
    }
  }
  return static_cast<int>(lines.size());
}

std::pair<std::string, bool> codexScreen::promptInput() const {
  const int p = promptLine();
  if (p < 0) return {"", false};
  std::string input = base::TrimSpace(undimmed[p]);
  // `undimmed` lacks the sign when it was drawn faint, so it is removed only if present.
  if (base::HasPrefix(input, kCodexSign)) input = base::TrimSpace(std::string_view(input).substr(kCodexSign.size()));
  const int end = inputEnd(p);
  for (int i = p + 1; i < end; ++i) {
    std::string part = base::TrimSpace(undimmed[i]);
    if (part.empty()) continue;
    if (!input.empty()) input += ' ';
    input += part;
  }
  return {base::TrimSpace(input), true};
}

std::string codexScreen::firstSuggestion() const {
  const int p = promptLine();
  if (p < 0) return "";
  for (std::size_t i = static_cast<std::size_t>(inputEnd(p)); i < lines.size(); ++i) {
    const std::string row = trimBlanksRight(lines[i]);
    // Only the first row with text after the input is judged; if it is no suggestion, the answer
    // is empty even when one follows further down.
    if (blankRow(row)) continue;
    std::string command;
    if (RE2::PartialMatch(row, *tables().codexSuggestionRe, &command)) return command;
    return "";
  }
  return "";
}

bool codexScreen::mentionPopup() const {
  const int p = promptLine();
  if (p < 0) return false;
  // Looks at every row below the prompt, since inputEnd may already stop at a blank or footer row
  // above the popup.
  for (std::size_t i = static_cast<std::size_t>(p) + 1; i < lines.size(); ++i) {
    if (codexRowMatches(*tables().codexMentionRe, lines[i])) return true;
  }
  return false;
}

bool codexScreen::working() const {
  const int p = promptLine();
  const int from = p < 0 ? static_cast<int>(lines.size()) : p;
  // With the prompt at row 20 this checks rows 19 down to 14; without a prompt it checks the last
  // six rows of the screen.
  for (int i = from - 1; i >= 0 && i >= from - kCodexWorkingReach; --i) {
    if (codexRowMatches(*tables().codexWorkingRe, base::TrimSpace(lines[i]))) return true;
  }
  return false;
}

bool codexScreen::viewOpen() const {
  if (promptLine() >= 0) return false;
  const Tables& t = tables();
  const int n = static_cast<int>(lines.size());
  // On a screen of 100 rows this covers rows 60 to 99, so older options further up do not count as
  // an open view.
  for (int i = std::max(0, n - kCodexViewReach); i < n; ++i) {
    if (codexRowMatches(*t.codexOptionRe, lines[i]) || codexRowMatches(*t.codexConfirmRe, lines[i])) return true;
  }
  return false;
}

std::vector<std::string> codexScreen::history() const {
  const int p = promptLine();
  if (p < 0) return {};
  std::vector<std::string> rows;
  rows.reserve(static_cast<std::size_t>(p));
  for (int i = 0; i < p; ++i) rows.push_back(trimBlanksRight(lines[i]));
  // Blank and working rows are removed in any mixture from the end, so the list ends with the last
  // row of real output. Such rows further up stay.
  while (!rows.empty() &&
         (blankRow(rows.back()) || codexRowMatches(*tables().codexWorkingRe, base::TrimSpace(rows.back())))) {
    rows.pop_back();
  }
  return rows;
}

screenRead Daemon::waitScreen(const base::Context& ctx, const mux::Typist& typist, const std::string& session,
                              const std::string& pane,
                              const std::function<bool(const claudeScreen&, const std::string&, bool)>& done) {
  const auto deadline = base::SteadyNow() + kScreenWaitLimit;
  screenRead last;
  for (;;) {
    // A failed read keeps the screen of the last good one and polls on; `read` stays false if none
    // succeeded.
    if (auto dump = typist.StyledScreen(ctx, session, pane)) {
      last.screen = parseClaudeScreen(*dump);
      std::tie(last.input, last.atPrompt) = last.screen.promptInput();
      last.read = true;
      if (done(last.screen, last.input, last.atPrompt)) return last;
    }
    // Checked after the read, so the screen is tried at least once. On a timeout the last screen
    // is returned although `done` did not accept it, so callers have to check the result
    // themselves.
    if (base::SteadyNow() >= deadline || ctx.Done()) return last;
    if (ctx.WaitFor(kScreenPoll)) return last;
  }
}

}  // namespace pellora::daemon
