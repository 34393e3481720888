// Launching Codex in a pane: its default command, the flags that would move
// the session off the shared app-server, its start screen and its prompt.
#include <string_view>

#include "base/spaces.h"
#include "codex/harness.h"

namespace pellora::codex {
namespace {

// Flags with which Codex runs the session in a private server of its own.
bool isPrivateServerFlag(std::string_view word) {
  static constexpr std::string_view kFlags[] = {"-c",
                                                "--config",
                                                "-p",
                                                "--profile",
                                                "--strict-config",
                                                "--bypass-hook-trust",
                                                "--oss",
                                                "--worktree",
                                                "-s",
                                                "--sandbox",
                                                "-a",
                                                "--ask-for-approval",
                                                "--full-auto",
                                                "--dangerously-bypass-approvals-and-sandbox",
                                                "--yolo"};
  for (std::string_view flag : kFlags) {
    if (word == flag) return true;
  }
  return false;
}

harness::StartScreen folderTrustScreen() {
  return {"the folder trust question",
          {"Do you trust the contents of this directory?", "› 1. Yes, continue"},
          {"Enter"},
          "I told Codex to trust its folder"};
}

}  // namespace

std::vector<std::string> Harness::DefaultCommand() const { return {"codex"}; }

std::string Harness::LaunchProblem(const std::vector<std::string>& command) const {
  for (const std::string& word : command) {
    const std::string_view flag = std::string_view(word).substr(0, word.find('='));
    if (isPrivateServerFlag(flag)) {
      return "has " + std::string(flag) + ", which makes Codex run the session in a private server that " +
             "Pellora can only reach through codex queue; put the setting in config.toml instead";
    }
  }
  return "";
}

// Codex draws its composer while it still starts, its header reading
// "model: loading", and can put the folder trust question over it a few
// seconds later: a message typed then is lost. It is ready once the
// header names the model.
bool Harness::Ready(std::string_view screen) const {
  if (folderTrustScreen().Shows(screen)) return false;
  const std::string flat = base::CollapseSpace(screen);
  return flat.find("› Ask Codex") != std::string::npos && flat.find("model: loading") == std::string::npos;
}

bool Harness::ReportsBeforePrompt() const { return false; }

std::vector<harness::StartScreen> Harness::StartScreens() const { return {folderTrustScreen()}; }

}  // namespace pellora::codex
