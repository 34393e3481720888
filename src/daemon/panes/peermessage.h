// Messages one agent session holds for another: Claude Code's dialog
// "Held message from another session" as read off the pane (the sender's
// claimed name, the quoted message, the deliver and deny options and which
// one is selected). Pure functions: no state, no lock; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::daemon {

// One option line of the dialog.
struct peerOption {
  bool Deliver = false;  // the option that delivers the message; else it denies it
  std::string Label;     // without the selection sign and its number
  bool Selected = false;
};

// What one screen shows of a held-message dialog.
struct peerDialog {
  bool found = false;  // a complete, current dialog is on screen
  std::string from;
  std::string preview;
  std::vector<peerOption> options;

  // Whether the app can answer it, and else the reason, worded to follow
  // a name and "'s screen".
  std::pair<bool, std::string> answerable() const;
  // The index of the one selected option; -1 when none or several are.
  int selected() const;
};

// Whether a permission-prompt notification is about a held message.
bool isPeerMessageNotice(std::string_view message);
// "deliver", "deny" or "" for one trimmed screen line.
std::string peerOptionKind(std::string_view line);
// The dialog on a screen's plain-text lines.
peerDialog parsePeerDialog(const std::vector<std::string>& lines);
// An option's name in sentences: "Deliver" or "Deny".
inline std::string peerOptionName(bool deliver) { return deliver ? "Deliver" : "Deny"; }

}  // namespace pellora::daemon
