// The one reader of an agent's styled screen dump: each row kept twice,
// once with every visible character and once without the faint ones
// (ghost text), and the questions the typing paths ask of Claude Code's
// screen (its input box, what is typed in it, the first suggestion, the
// panel under a "▔▔▔" border). Pure functions: no state, no lock, no
// failure; thread-safe. The drivers and the peer-message dialogs read
// screens with them too.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::daemon {

// A slash command offered by the suggestion list: its name as shown, with
// its "/", and its aliases, each with a leading "/".
struct slashSuggestion {
  std::string name;
  std::vector<std::string> aliases;
};

// A parsed dump: one entry per row in both lists, row 0 at the top.
struct claudeScreen {
  std::vector<std::string> lines;     // every visible character, U+00A0 as a blank
  std::vector<std::string> undimmed;  // the same without faint characters

  // The lowest row (never row 0) that begins with "❯" right under a rule; -1
  // when there is none.
  int promptLine() const;
  // The typed text (faint text left out, wrapped rows joined by one blank)
  // and whether a prompt row was found.
  std::pair<std::string, bool> promptInput() const;
  // The topmost suggestion of the block that ends right above the rule over
  // the prompt row; an empty name when there is none.
  slashSuggestion firstSuggestion() const;
  // The rows under the lowest panel border (trailing blanks and tabs cut,
  // blank rows at the end dropped), and whether a panel is shown; never
  // while a prompt row shows.
  std::pair<std::vector<std::string>, bool> panel() const;
};

// What a wait on a pane's screen ended with: the last screen read, its
// prompt input, whether it was at the prompt, and whether any read
// succeeded at all (all empty when none did).
struct screenRead {
  claudeScreen screen;
  std::string input;
  bool atPrompt = false;
  bool read = false;
};

claudeScreen parseClaudeScreen(std::string_view dump);
// One styled row as (all visible text, visible text without faint characters).
std::pair<std::string, std::string> splitDimmed(std::string_view row);
// The faint state after one SGR sequence whose parameter bytes are `params`.
bool applySGR(std::string_view params, bool faint);
// The faint state after one parameter of an SGR sequence.
inline bool faintAfter(std::string_view param, bool faint) {
  if (param.empty() || param == "0" || param == "22") return false;
  return param == "2" ? true : faint;
}
// The parameters of one SGR sequence (the bytes between "ESC[" and "m",
// cut at each ";"), taken one at a time in order: which of them set an
// attribute. The arguments of an extended colour ("5" and an index, or "2"
// and three components, after 38, 48 or 58) do not; the 38, 48 or 58
// itself does. A parameter with sub-parameters after ":" ("38:5:15",
// "38:2::255:0:0", "4:3") carries its own arguments: it sets the attribute
// its first part names (sgrAttribute). An empty list is one empty
// parameter.
class sgrParams {
 public:
  bool sets(std::string_view p) {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    if (p.find(':') != std::string_view::npos) {
      extended_ = false;
      return true;
    }
    if (extended_ && p.size() == 1 && (p[0] == '5' || p[0] == '2')) {
      extended_ = false;
      skip_ = p[0] == '5' ? 1 : 3;
      return false;
    }
    extended_ = p.size() == 2 && p[1] == '8' && (p[0] == '3' || p[0] == '4' || p[0] == '5');
    return true;
  }

 private:
  int skip_ = 0;
  bool extended_ = false;
};
// The attribute a parameter that sets one names: the part before its
// first ":" ("38" of "38:5:15").
inline std::string_view sgrAttribute(std::string_view p) { return p.substr(0, p.find(':')); }
// Calls `each` with the attribute of every parameter of one SGR sequence's
// `params` that sets one, in order, read in place.
template <class F>
void forEachSGR(std::string_view params, F&& each) {
  sgrParams walk;
  const std::size_t n = params.size();
  for (std::size_t from = 0;;) {
    std::size_t semi = from;
    while (semi < n && params[semi] != ';') ++semi;
    if (const std::string_view p = params.substr(from, semi - from); walk.sets(p)) each(sgrAttribute(p));
    if (semi == n) break;
    from = semi + 1;
  }
}
// Two U+2500 at the start of the trimmed row, at least 6 bytes long.
bool isRule(std::string_view row);
// The text with every white-space character removed.
std::string squash(std::string_view text);
// Whether the two texts are equal once squashed.
bool sameText(std::string_view a, std::string_view b);

// Panels: "▔▔▔" at the start of the trimmed row.
bool isPanelBorder(std::string_view row);
// The panel's last row ends in a "↓" scroll indicator.
bool moreBelow(const std::vector<std::string>& panel);
// The rows with their scroll indicators removed and trailing blanks cut.
std::vector<std::string> withoutIndicators(const std::vector<std::string>& panel);
// The panel cleaned into text: indicators, a leading tab bar and a closing
// key hint dropped, the common indentation removed, runs of blank rows made
// one, rows joined with line feeds.
std::string panelText(const std::vector<std::string>& panel);
// Whether the panel's rows say it is still loading ("Loading…").
bool panelLoading(const std::vector<std::string>& panel);

// A text of more than 60 code points cut to 59 and "…".
std::string shortened(std::string_view text);

// --- Codex's terminal interface

// A parsed Codex dump (joined rows split again first), read like Claude
// Code's: every reading is a pure function of the rows.
struct codexScreen {
  std::vector<std::string> lines;     // every visible character, U+00A0 as a blank
  std::vector<std::string> undimmed;  // the same without faint characters

  // The composer row: the lowest row beginning with "›" when it is not a
  // highlighted list entry and only blank, indented, non-dialog rows lie
  // under it; -1 when the composer is not shown.
  int promptLine() const;
  // The first row after the composer's text (its continuation rows lie
  // between): a blank, suggestion, footer or popup-hint row, or the end.
  int inputEnd(int prompt) const;
  // What is typed in the composer (faint placeholder left out), and whether
  // there is a composer.
  std::pair<std::string, bool> promptInput() const;
  // The command of the first suggestion row under the composer's text, or "".
  std::string firstSuggestion() const;
  // An insertion popup is open under the composer.
  bool mentionPopup() const;
  // A status row of a running turn within the 6 rows above the composer.
  bool working() const;
  // No composer, and a numbered list or a dialog hint among the last 40 rows.
  bool viewOpen() const;
  // The rows above the composer, trailing blanks cut, without the blank and
  // status rows at their end; empty without a composer.
  std::vector<std::string> history() const;
};

// One place to split a dumped row, in code points of its plain text; a
// blank cut puts an empty row in as well.
struct rowCut {
  std::size_t at = 0;
  bool blank = false;
};

codexScreen parseCodexScreen(std::string_view dump);
// The dump with rows that hold a second interface row run onto the composer
// split again; a dump without "›" comes back as it is.
std::string splitJoinedRows(std::string_view dump);
// Where one row's plain text is to be split, in increasing order.
std::vector<rowCut> joinCuts(std::string_view plain);
// The styled row split at the cuts, faintness carried onto the new rows.
std::string cutStyled(std::string_view styled, const std::vector<rowCut>& cuts);

}  // namespace pellora::daemon
