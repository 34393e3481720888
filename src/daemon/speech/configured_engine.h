// The speech engine the daemon would speak with for a configuration, for
// the command line's voice commands: the daemon's own engine selection,
// run without a running daemon. Include this header, not daemon.h.
#pragma once

#include <memory>

namespace pellora::base {
class Logger;
}
namespace pellora::config {
class Resolved;
}
namespace pellora::voice {
class Engine;
}

namespace pellora::daemon {

// The engine that selectEngine chooses for `cfg`, made on a bare daemon
// object that holds only the settings, the logger and the speech
// compressor; the choice's diagnostics go to `logger`. May be a
// voice::Unavailable (a cloud engine without its key) or a voice::Fallback
// around the chosen engine when the speech fallback is on.
std::shared_ptr<voice::Engine> ConfiguredEngine(const config::Resolved& cfg, base::Logger& logger);

}  // namespace pellora::daemon
