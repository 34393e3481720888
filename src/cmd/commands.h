// The subcommands of the one executable, one entry each: its name and the
// function that runs it. Each command lives in a file of its own.
#pragma once

#include <string_view>

#include "base/error.h"

namespace pellora::cmd {

inline constexpr std::string_view kVersion = "0.1.0-beta.3";

// `pellora daemon`: runs the service in the foreground until SIGINT or
// SIGTERM.
base::Status runDaemon();

}  // namespace pellora::cmd
