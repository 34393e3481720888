/*
 * Decides whether the answer style applies to a directory and supplies its text. Resolve takes the
 * style from the settings once, asks EnabledFor, and reads the text only when the answer is yes.
 * Text and Source go through the same checks separately (path, home directory, reading, blanks),
 * so a change to one fallback must be made in both.
 */
#include "style/style.h"

#include "base/files.h"
#include "base/strings.h"
#include "naming/naming.h"

namespace pellora::style {
namespace {

constexpr std::string_view kShipped = "the default Pellora ships";

}  // namespace

bool EnabledFor(const config::AnswerStyle& style, std::string_view cwd) {
  // Naming the project reads the file system, so only when there is a
  // per-project switch to look up.
  if (!cwd.empty() && !style.Projects.empty()) {
    // An entry of false counts as much as one of true: finding the project settles it.
    if (auto it = style.Projects.find(naming::Project(cwd)); it != style.Projects.end()) return it->second;
  }
  return style.Enabled.value_or(true);
}

std::string Text(const config::AnswerStyle& style) {
  if (style.Path.empty()) return std::string(kDefault);
  auto path = config::ExpandHome(style.Path);
  if (!path) return std::string(kDefault);
  auto content = base::ReadFile(*path);
  // Trimming serves the test for blanks only; the text is returned with its own spaces and line
  // feeds.
  if (!content || base::TrimSpace(*content).empty()) return std::string(kDefault);
  return *content;
}

std::string Source(const config::AnswerStyle& style) {
  if (style.Path.empty()) return std::string(kShipped);
  auto path = config::ExpandHome(style.Path);
  // A path that cannot be expanded is turned into a failed read, so both end in the same
  // "unreadable" line.
  auto content = path ? base::ReadFile(*path) : base::Result<std::string>(base::Fail(path.error()));
  if (!content) return style.Path + " (unreadable, using " + std::string(kShipped) + ")";
  const std::string trimmed = base::TrimSpace(*content);
  if (trimmed.empty()) return style.Path + " (empty, using " + std::string(kShipped) + ")";
  // Compared without outer blanks, so a copy with an extra line feed still counts as the default.
  if (trimmed == base::TrimSpace(kDefault)) return style.Path + " (identical to the default)";
  return style.Path;
}

std::pair<std::string, bool> Resolve(const config::Resolved& settings, std::string_view cwd) {
  const config::AnswerStyle style = settings.LoadedAnswerStyle();
  if (!EnabledFor(style, cwd)) return {std::string(), false};
  return {Text(style), true};
}

}  // namespace pellora::style
