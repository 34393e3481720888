// agy's terminal interface as the pane shows it: a styled dump parsed into
// rows twice (every visible character, and without ghost text: what agy
// draws dim or bright-black grey as placeholders and suggestions), and the
// read-only questions the slash-command paths ask of it (the input box
// between two equal rules, the completion popup, a view opened by a
// command, the spinner of a running turn, the footer hint, a queued
// message, the history above the box). Pure functions: no lock, no
// failure; thread-safe. What several questions share (the box, the rows
// under it, the popup, the queued message) is read once, when the dump is
// parsed: a parsed screen is read, never changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellora::daemon {

// The completion popup under the input box: whether it is open, the
// selected entry's name and aliases (each with a leading "/"), and whether
// it says it has no matches.
struct agyPopup {
  bool open = false;
  std::string name;
  std::vector<std::string> aliases;
  bool noMatches = false;
};

// Where the input box is: the rows of its upper and lower rule.
struct agyBox {
  int upper = 0;
  int lower = 0;
  bool ok = false;
};

// A parsed dump: one entry per row in both lists, row 0 at the top.
struct agyScreen {
  std::vector<std::string> lines;  // every visible character, U+00A0 as a blank
  std::vector<std::string> solid;  // the same without ghost characters

  // The lowest pair of consecutive equal-width rules with a prompt row
  // (">" or "> …") right under the upper one.
  agyBox box() const;
  // The text typed in the box, ghost text left out, wrapped rows joined by
  // one blank; and whether there is a box.
  std::pair<std::string, bool> promptInput() const;
  // The rows under the box (the whole screen without one), right-trimmed,
  // blank rows at both ends and a last footer-hint row dropped.
  std::vector<std::string> below() const;
  agyPopup popup() const;
  // The rows of a view a command opened, and whether one is open.
  std::pair<std::vector<std::string>, bool> view() const;
  // Whether a turn is running: a spinner just above the box, a queued
  // message, or "esc to cancel" as the footer.
  bool working() const;
  // The last non-blank row, trimmed on its right only.
  std::string footer() const;
  // Whether a queued message is shown under the box.
  bool queued() const;
  // The rows above the box, right-trimmed, without the spinner and the
  // blank rows at their end.
  std::vector<std::string> history() const;

 private:
  friend agyScreen parseAgyScreen(std::string_view dump);
  // Reads what the questions share off the rows just parsed.
  void read();

  agyBox box_;
  std::size_t belowFirst_ = 0;  // below(): rows [belowFirst_, belowEnd_) of lines
  std::size_t belowEnd_ = 0;
  agyPopup popup_;
  bool queued_ = false;
};

agyScreen parseAgyScreen(std::string_view dump);
// One styled row as (all visible text, visible text without ghost text).
std::pair<std::string, std::string> splitAgyGhost(std::string_view row);
// The grey state after one SGR sequence whose parameter bytes are `params`:
// only the basic bright-black foreground (90) counts as grey.
bool agyGrey(std::string_view params, bool grey);
// The number of "─" of a rule row (nothing else from its first column but
// trailing blanks), 0 for any other row.
int agyRuleWidth(std::string_view row);
// Whether the rows are the task list block: "●" or "○" rows over a rule.
bool agyTasksBlock(const std::vector<std::string>& rows);
// The error a command printed ("⎿  Error: …" and its continuation rows),
// or an empty text.
std::string agyCommandErrorIn(const std::vector<std::string>& rows);
// What a command (such as "/help") printed, as one text: the echo of its
// command line left out, result signs made blanks so columns stay, the
// common indentation removed, runs of blank rows made one.
std::string agyOutputText(const std::vector<std::string>& rows, std::string_view command);

}  // namespace pellora::daemon
