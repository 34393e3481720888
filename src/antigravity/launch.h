// What agy's terminal screen says, read from the pane's plain text: the
// start screen it may show (the folder trust question), whether its prompt
// is ready, whether a turn is at work, whether it sits at its idle prompt.
// Pure functions: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace pellora::antigravity {

// "env AGY_CLI_DISABLE_AUTO_UPDATE=true agy".
std::vector<std::string> defaultCommand();
// Empty when the command can start a session, else why not.
std::string launchProblem(const std::vector<std::string>& command);
harness::StartScreen folderTrustScreen();
bool Ready(std::string_view screen);
// The pane shows a turn at work ("esc to cancel").
bool TurnRunning(std::string_view screen);
// agy sits at its idle input line, no turn running.
bool AtPrompt(std::string_view screen);

}  // namespace pellora::antigravity
