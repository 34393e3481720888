// Whether the daemon gets a terminal multiplexer, decided once at start-up
// from the `new_sessions` settings, the state directory and whether zellij
// can be found; and the spoken reason when it gets none.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"

namespace pellora::config {
struct Resolved;
}
namespace pellora::mux {
class Zellij;
}

namespace pellora::daemon {

// The zellij executable can be found: `path` untrimmed, or "zellij" on the
// search path when it is blank. Nothing is run.
bool zellijInstalled(std::string_view path);

// The daemon's multiplexer, or nullptr after logging one line that says why
// not. Touches no zellij: the session starts on first use.
std::unique_ptr<mux::Zellij> newMultiplexer(const config::Resolved& cfg, const base::LogFunc& logf);

// Why there is no multiplexer, as a clause that follows "I can't start
// sessions here: ".
std::string muxOffReason(const config::Resolved& cfg);

}  // namespace pellora::daemon
