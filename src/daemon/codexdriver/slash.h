// What the Codex slash-command roads share: reading Codex's screen in a
// pane, waiting on it, and the state a typed command's follow-up reads
// the result back from.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "daemon/panes/paneread.h"
#include "daemon/panes/screen.h"
#include "registry/registry.h"

namespace pellora::mux {
class Multiplexer;
class Typist;
}  // namespace pellora::mux

namespace pellora::daemon {

// The last screen a wait read, its composer text, whether the composer
// was there, and whether any read succeeded.
using codexRead = paneRead<codexScreen>;

// One parsed reading of the pane: with `full`, its whole scrollback when
// the multiplexer keeps one; else the visible screen with its styling.
base::Result<codexScreen> codexScreenRead(const base::Context& ctx, const mux::Multiplexer& mux,
                                          const mux::Typist& typist, const std::string& session,
                                          const std::string& pane, bool full);
// Reads the visible screen every 150 ms for at most 2 s until `done` holds
// of (screen, composer text, composer found); the last good reading.
codexRead waitCodexScreen(const base::Context& ctx, const mux::Multiplexer& mux, const mux::Typist& typist,
                          const std::string& session, const std::string& pane,
                          const std::function<bool(const codexScreen&, const std::string&, bool)>& done);
// The error row Codex printed since `before` (history rows), or "".
std::string codexErrorSince(const base::Context& ctx, const mux::Multiplexer& mux, const mux::Typist& typist,
                            const std::string& session, const std::string& pane,
                            const std::vector<std::string>& before);

// A command typed and entered into a Codex pane, as its read-back sees it.
struct codexTyped {
  const mux::Typist* typist = nullptr;
  registry::Session session;
  std::string requestedID;
  std::string muxSession;
  std::string pane;
  std::string typed;    // trimmed
  std::string command;  // the name, with its "/"
  base::Time enteredAt;
  base::SteadyTime enteredSteady;
  std::vector<std::string> historyBefore;
  bool workingBefore = false;
};

}  // namespace pellora::daemon
