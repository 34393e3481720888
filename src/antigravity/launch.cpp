/*
 * Decides whether an agy command can start a session, and reads the agent's state from the plain
 * text of its terminal screen. The screen checks build on each other: AtPrompt needs TurnRunning
 * to be false and Ready to be true, and Ready in turn needs the folder trust question to be gone.
 * No state is kept between calls, so each answer depends on the given text alone.
 */
#include "antigravity/launch.h"

#include "base/spaces.h"
#include "base/strings.h"

namespace pellora::antigravity {
namespace {

constexpr std::string_view kShortcuts = "? for shortcuts";
constexpr std::string_view kNoUpdate = "AGY_CLI_DISABLE_AUTO_UPDATE=true";

// Blanks are collapsed on both sides, so a phrase the terminal wrapped still matches: "esc
// to\ncancel" shows "esc to cancel".
bool shows(std::string_view screen, std::string_view phrase) {
  return base::Contains(base::CollapseSpace(screen), base::CollapseSpace(phrase));
}

bool printFlag(std::string_view flag) {
  return flag == "-p" || flag == "-print" || flag == "--print" || flag == "-prompt" || flag == "--prompt";
}

}  // namespace

std::vector<std::string> defaultCommand() { return {"env", std::string(kNoUpdate), "agy"}; }

std::string launchProblem(const std::vector<std::string>& command) {
  for (const std::string& word : command) {
    // Without '=' find gives npos and the whole word is kept; "--prompt=hello" is cut to
    // "--prompt".
    const std::string_view flag = std::string_view(word).substr(0, word.find('='));
    if (printFlag(flag)) {
      return "has " + std::string(flag) + ", which runs one prompt and exits rather than starting a session";
    }
  }
  for (const std::string& word : command) {
    // Only the exact word counts, so a value of 1 instead of true is still reported.
    if (word == kNoUpdate) return "";
  }
  return "does not set AGY_CLI_DISABLE_AUTO_UPDATE=true, so agy can update itself to a version Pellora was not "
         "checked against; start it with env AGY_CLI_DISABLE_AUTO_UPDATE=true";
}

harness::StartScreen folderTrustScreen() {
  return {"the folder trust question",
          {"Do you trust the contents of this project?", "> Yes, I trust this folder"},
          {"Enter"},
          "I told Antigravity to trust its folder"};
}

bool Ready(std::string_view screen) {
  // The trust question can be on screen together with the shortcuts footer, so it is ruled out
  // first.
  if (folderTrustScreen().Shows(screen)) return false;
  return shows(screen, kShortcuts);
}

bool TurnRunning(std::string_view screen) { return shows(screen, "esc to cancel"); }

bool AtPrompt(std::string_view screen) {
  if (TurnRunning(screen) || !Ready(screen)) return false;
  const std::vector<std::string> lines = base::Split(screen, "\n");
  std::size_t footer = lines.size();
  // Searched from the bottom, because earlier output may hold the same footer text.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (base::Contains(lines[i], kShortcuts)) {
      footer = i;
      break;
    }
  }
  // Ready matches across line breaks, this search does not: a footer wrapped over two lines ends
  // here.
  if (footer == lines.size()) return false;
  for (std::size_t i = footer; i-- > 0;) {
    const std::string line = base::TrimSpace(lines[i]);
    if (line.empty()) continue;
    // A line made up of rule characters alone is the input box's border, not its content.
    if (base::TrimFunc(line, [](char32_t c) { return c == U'─' || c == U'━' || c == U'-'; }).empty()) continue;
    // The nearest line with content decides; "> typed" counts as well as a bare ">".
    return line.front() == '>';
  }
  return false;
}

}  // namespace pellora::antigravity
