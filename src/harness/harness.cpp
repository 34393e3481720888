/*
 * Prepares what is shown of a harness and its commands: display names, shortened descriptions,
 * frontmatter fields and rows for built-in commands. It also tells whether a screen's text is a
 * known start screen. Kind's two names fall back on capitalise for a harness without a fixed one.
 * No function keeps state between calls.
 */
#include "harness/harness.h"

#include "base/spaces.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pellora::harness {

std::string Kind::Product() const {
  if (name_.empty() || name_ == kClaude) return "Claude Code";
  if (name_ == kCodex) return "Codex";
  if (name_ == kAntigravity) return "Antigravity";
  return capitalise(name_);
}

// Differs from Product only for Claude and the empty name, which give "Claude" here and not
// "Claude Code".
std::string Kind::Spoken() const {
  if (name_.empty() || name_ == kClaude) return "Claude";
  if (name_ == kCodex) return "Codex";
  if (name_ == kAntigravity) return "Antigravity";
  return capitalise(name_);
}

std::string capitalise(std::string_view s) {
  const std::string trimmed = base::TrimSpace(s);
  if (trimmed.empty()) return "";
  const base::DecodedRune first = base::DecodeRune(trimmed);
  std::string out;
  base::EncodeRune(out, base::ToUpperRune(first.rune));
  // Appends from the byte after the first character to the end, so a two-byte "é" is replaced
  // whole.
  out.append(trimmed, first.size);
  return out;
}

std::string FirstLine(std::string_view text) {
  for (const std::string& piece : base::Split(text, "\n")) {
    std::string trimmed = base::TrimSpace(piece);
    if (trimmed.empty()) continue;
    // Counts characters, not bytes: 100 stay as they are, while 101 become 99 and the ellipsis.
    if (base::RuneCount(trimmed) > 100) return base::FirstRunes(trimmed, 99) + "…";
    return trimmed;
  }
  return "";
}

std::string OneLineDescription(std::string_view text) {
  const std::string collapsed = base::CollapseSpace(text);
  if (base::RuneCount(collapsed) <= 240) return collapsed;
  // Trims again because the cut may fall just after a space, which would leave a gap before the
  // ellipsis.
  return base::TrimFunc(base::FirstRunes(collapsed, 239), base::IsSpace) + "…";
}

std::map<std::string, std::string> FrontmatterFields(const std::vector<std::string>& lines, std::size_t from,
                                                     std::size_t to) {
  std::map<std::string, std::string> out;
  std::string current;
  for (std::size_t i = from; i < to && i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    // An indented line continues the current key, joined by one space. With no current key it is
    // skipped below.
    if (indented && !current.empty()) {
      const std::string piece = base::TrimSpace(line);
      if (piece.empty()) continue;
      std::string& value = out[current];
      if (!value.empty()) value += ' ';
      value += piece;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || indented) {
      current.clear();
      continue;
    }
    std::string key = base::TrimSpace(std::string_view(line).substr(0, colon));
    std::string value = base::TrimSpace(std::string_view(line).substr(colon + 1));
    // For a block marker the value comes from the indented lines: ">" followed by "one" and "two"
    // gives "one two", and "|" does the same.
    if (value == "|" || value == ">" || value == "|-" || value == ">-" || value == "|+" || value == ">+") {
      value.clear();
    } else if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Must come before the move below, which empties key. A repeated key replaces the earlier
    // value.
    out[key] = std::move(value);
    current = std::move(key);
  }
  return out;
}

protocol::CommandInfo BuiltinCommandInfo(const BuiltinCommand& b) {
  protocol::CommandInfo row;
  row.name = b.name;
  row.description = b.description;
  row.source = "builtin";
  row.argument_hint = b.hint;
  row.interactive = b.interactive;
  row.menu_only_without_args = b.menu_only;
  row.panel = b.panel;
  return row;
}

bool StartScreen::Shows(std::string_view screen) const {
  // Without this an empty list would pass the loop and match any screen.
  if (Match.empty()) return false;
  const std::string collapsed = base::CollapseSpace(screen);
  for (const std::string& phrase : Match) {
    // Both sides are collapsed, so a phrase that the screen wraps over two lines still matches.
    // One absent phrase is enough to refuse.
    if (!base::Contains(collapsed, base::CollapseSpace(phrase))) return false;
  }
  return true;
}

}  // namespace pellora::harness
