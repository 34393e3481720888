// Fuzz target of the Claude Code screen reader: the bytes as a dump of a
// pane's screen with its styles, parsed and read the ways the daemon reads
// it (prompt, typed text, suggestion, panel).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_testing.h"
#include "daemon/panes/screen.h"

namespace pellora::daemon::fuzz_claude_screen {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  claudeScreen s = parseClaudeScreen(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)s.promptLine();
  (void)s.promptInput();
  (void)s.firstSuggestion();
  auto [panel, found] = s.panel();
  (void)panelLoading(panel);
  (void)moreBelow(panel);
  (void)withoutIndicators(panel);
  return 0;
}

PELLORA_FUZZ_TARGET({.name = "panes_claude_screen",
                     .one = fuzzOne,
                     .package = "src/daemon/panes",
                     .seeds = {"test/testdata/screens/claude"},
                     .words = {"\xe2\x9d\xaf ", "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80", "\x1b[2m", "\x1b[22m", "\x1b[0m",
                               "\x1b[38;2;153;153;153m", "\xe2\x95\xad", "\xe2\x94\x82", "Loading\xe2\x80\xa6", "/cost"},
                     .growers = {fuzzing::grow::Lines, fuzzing::grow::Repeat},
                     .grow_seed = "test/testdata/screens/claude/status_panel.ansi"});

}  // namespace pellora::daemon::fuzz_claude_screen
