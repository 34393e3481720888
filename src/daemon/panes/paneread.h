// Reading an agent's pane through one driver's screen parser: one parsed
// reading (the visible screen with its styling, or the whole scrollback
// when asked and the multiplexer keeps one), and a wait that reads again
// every 150 ms for at most 2 s until a condition on the reading holds. The
// Codex and Antigravity drivers share these over their own parsers. They
// run on the caller's thread and take no lock; the caller that types into
// the pane holds slashMu.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "mux/mux.h"

namespace pellora::daemon {

// The last screen a wait read, the text at its prompt, whether the prompt
// was there, and whether any read succeeded.
template <class Screen>
struct paneRead {
  Screen screen;
  std::string input;
  bool found = false;
  bool read = false;
};

inline constexpr auto kPaneWaitLimit = std::chrono::seconds(2);
inline constexpr auto kPaneWaitPoll = std::chrono::milliseconds(150);

// One reading of the pane, parsed by `parse`; with `full`, the pane's
// whole scrollback (plain text) when `mux` offers it.
template <class Screen>
base::Result<Screen> readPaneScreen(const base::Context& ctx, const mux::Multiplexer& mux, const mux::Typist& typist,
                                    const std::string& session, const std::string& pane, bool full,
                                    Screen (*parse)(std::string_view)) {
  const auto* scrollback = full ? dynamic_cast<const mux::Scrollback*>(&mux) : nullptr;
  auto dump =
      scrollback != nullptr ? scrollback->FullScreen(ctx, session, pane) : typist.StyledScreen(ctx, session, pane);
  if (!dump) return base::Fail(dump.error());
  return parse(*dump);
}

// Reads the visible screen until `done` holds of (screen, prompt text,
// prompt found), the 2 s pass or the context ends; the pane is read at
// least once, a failed reading is skipped, and the last good one is
// returned. Never an error.
template <class Screen>
paneRead<Screen> waitPaneScreen(const base::Context& ctx, const mux::Multiplexer& mux, const mux::Typist& typist,
                                const std::string& session, const std::string& pane,
                                Screen (*parse)(std::string_view),
                                const std::function<bool(const Screen&, const std::string&, bool)>& done) {
  const auto deadline = base::SteadyNow() + kPaneWaitLimit;
  paneRead<Screen> last;
  for (;;) {
    if (auto screen = readPaneScreen(ctx, mux, typist, session, pane, false, parse)) {
      last.screen = std::move(*screen);
      std::tie(last.input, last.found) = last.screen.promptInput();
      last.read = true;
      if (done(last.screen, last.input, last.found)) return last;
    }
    if (base::SteadyNow() >= deadline || ctx.Done()) return last;
    if (ctx.WaitFor(kPaneWaitPoll)) return last;
  }
}

}  // namespace pellora::daemon
