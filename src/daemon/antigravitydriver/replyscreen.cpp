// agy's screen as the reply road reads it: its input box (a prompt row
// right under a rule, continuation rows indented by two blanks, a closing
// rule, no menu row under it), what the prompt holds, whether a turn is at
// work, whether messages wait queued; and the text helpers that type a
// reply as one bracketed paste and compare it with what the screen shows.
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/panes/screen.h"

namespace pellora::daemon {

namespace {

// With bracketed paste on, a terminal program takes what comes between these two sequences as
// pasted text, so an LF inside a reply is not read as Enter.
constexpr std::string_view kPasteOpen = "\x1b[200~";
constexpr std::string_view kPasteClose = "\x1b[201~";

bool agyBlankRow(std::string_view row) { return base::TrimSpace(row).empty(); }

// The C0 and C1 ranges and DEL. ESC is among them, so a reply that itself holds the closing paste
// sequence loses its ESC and can't end the paste early.
bool agyControlRune(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

// Each rune of the text with LF and TAB mapped by `keepLF`, other control
// characters dropped.
std::string mapControls(std::string_view text, bool keepLF) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (d.rune == '\n') {
      out += keepLF ? '\n' : ' ';
    } else if (d.rune == '\t') {
      out += ' ';
    } else if (!agyControlRune(d.rune) || (d.rune == base::kRuneError && d.size != 1)) {
      out += raw;
    }
  }
  return out;
}

std::string crlfToLF(std::string_view text) {
  std::string out(text);
  // Erasing the CR leaves the LF at `at`, and the search goes on from there. A CR with no LF after
  // it stays; mapControls drops it later.
  for (std::size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) out.erase(at, 1);
  return out;
}

}  // namespace

agyReplyScreen agyReplyScreen::parse(std::string_view styled) {
  claudeScreen parsed = parseClaudeScreen(styled);
  return agyReplyScreen{std::move(parsed.lines), std::move(parsed.undimmed)};
}

// Trailing blanks are cut first, so ">   " counts as an empty prompt, while ">hi" is no prompt
// row.
bool agyReplyPromptStart(std::string_view row) {
  while (!row.empty() && row.back() == ' ') row.remove_suffix(1);
  return row == ">" || row.starts_with("> ");
}

std::pair<int, int> agyReplyScreen::box() const {
  const int n = static_cast<int>(lines.size());
  int prompt = -1;
  // Searched from the bottom, so older prompts in the history lose to the lowest one. Only that
  // candidate is tried: if a check below fails, there is no box, even with a complete one higher
  // up.
  for (int i = n - 1; i >= 1; --i) {
    if (agyReplyPromptStart(lines[i]) && isRule(lines[i - 1])) {
      prompt = i;
      break;
    }
  }
  if (prompt < 0) return {-1, -1};
  int close = -1;
  for (int i = prompt + 1; i < n; ++i) {
    if (isRule(lines[i])) {
      close = i;
      break;
    }
    if (!agyBlankRow(lines[i]) && !lines[i].starts_with("  ")) return {-1, -1};
  }
  if (close < 0) return {-1, -1};
  // A row starting with ">" under the closing rule is a menu's selected entry, and then the box is
  // reported as absent.
  for (int i = close + 1; i < n; ++i) {
    if (base::TrimSpace(lines[i]).starts_with(">")) return {-1, -1};
  }
  return {prompt, close};
}

// The flag tells an empty prompt ("", true) from a screen without a box ("", false). Row numbers
// found in `lines` index `solid`, so both lists need the same rows.
std::pair<std::string, bool> agyReplyScreen::promptInput() const {
  auto [prompt, close] = box();
  if (prompt < 0) return {"", false};
  std::vector<std::string> parts;
  std::string first = base::TrimSpace(solid[prompt]);
  if (first.starts_with(">")) first.erase(0, 1);
  first = base::TrimSpace(first);
  if (!first.empty()) parts.push_back(first);
  for (int i = prompt + 1; i < close; ++i) {
    std::string row = base::TrimSpace(solid[i]);
    if (!row.empty()) parts.push_back(row);
  }
  return {base::TrimSpace(base::Join(parts, " ")), true};
}

std::string agyReplyScreen::footer() const {
  auto [prompt, close] = box();
  if (prompt < 0) return "";
  // A closing rule on the last row makes this range empty, and the footer is "".
  std::vector<std::string> rows(lines.begin() + close + 1, lines.end());
  return base::Join(rows, "\n");
}

bool agyReplyScreen::queuedShown() const { return footer().find("edit queued messages") != std::string::npos; }

bool agyReplyScreen::working() const {
  auto [prompt, close] = box();
  if (prompt < 0) return false;
  const std::string under = footer();
  if (under.find("esc to cancel") != std::string::npos) return true;
  if (under.find("edit queued messages") != std::string::npos) return true;
  // Row prompt - 1 is the rule, so this looks at the three rows above it: with the prompt on row
  // 10, rows 8, 7 and 6. Blank rows use up the count. A first character from the Braille block is
  // taken as a spinner.
  for (int i = prompt - 2; i >= 0 && i >= prompt - 4; --i) {
    std::string row = base::TrimSpace(lines[i]);
    if (row.empty()) continue;
    base::DecodedRune d = base::DecodeRune(row);
    if (d.rune >= 0x2800 && d.rune <= 0x28FF) return true;
  }
  return false;
}

// Also answers when box() finds nothing, for instance with a menu open: the last three non-blank
// rows are then searched for the cancel hint.
bool agyReplyScreen::turnRunning() const {
  if (working()) return true;
  int seen = 0;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0 && seen < 3; --i) {
    if (agyBlankRow(lines[i])) continue;
    ++seen;
    if (lines[i].find("esc to cancel") != std::string::npos) return true;
  }
  return false;
}

std::string agyStripControls(std::string_view text) { return mapControls(text, false); }

// Returns the reason for refusing the reply, or an empty text when it can be typed. White space
// before the "/" doesn't help: "  /model" is refused too.
std::string agyTypeable(std::string_view text) {
  if (!base::ValidUTF8(text)) return "That reply is not valid text, so it can't be typed into the session";
  if (base::TrimSpace(text).starts_with("/")) {
    return "A reply typed at the prompt can't start with /, which Antigravity would run as a command. Send it as a "
           "slash command instead, or reword it";
  }
  return "";
}

std::string agyPasteText(std::string_view text) {
  // The markers go on last, since mapControls would strip their ESC.
  return std::string(kPasteOpen) + mapControls(crlfToLF(text), true) + std::string(kPasteClose);
}

bool agyShowsTyped(std::string_view prompt, std::string_view reply) {
  const std::string a = squash(prompt);
  const std::string b = squash(agyStripControls(reply));
  if (a == b) return true;
  // A prompt holding just the end of a reply counts too, but only from 40 bytes on; otherwise a
  // prompt of "ok" would pass for any reply ending in "ok".
  return a.size() >= 40 && b.ends_with(a);
}

base::Error errAgyWorking() {
  static const base::Error err = base::Error("the session is working");
  return err;
}

// Compared by message text, so a copy of the error is recognised, and so is any other error with
// the same words.
bool isAgyWorking(const base::Error& err) { return err.Message() == errAgyWorking().Message(); }

}  // namespace pellora::daemon
