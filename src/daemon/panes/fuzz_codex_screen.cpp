// Fuzz target of the Codex screen reader: the bytes as a dump of a pane's
// screen with its styles, parsed (joined rows split again) and read the
// ways the daemon reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_testing.h"
#include "daemon/panes/screen.h"

namespace pellora::daemon::fuzz_codex_screen {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  codexScreen s = parseCodexScreen(std::string_view(reinterpret_cast<const char*>(data), size));
  int prompt = s.promptLine();
  (void)s.inputEnd(prompt);
  (void)s.promptInput();
  (void)s.firstSuggestion();
  (void)s.mentionPopup();
  (void)s.working();
  (void)s.viewOpen();
  (void)s.history();
  return 0;
}

PELLORA_FUZZ_TARGET({.name = "panes_codex_screen",
                     .one = fuzzOne,
                     .package = "src/daemon/panes",
                     .seeds = {"test/testdata/screens/codex"},
                     .words = {"\xe2\x80\xba ", "\x1b[2m", "\x1b[22m", "\x1b[0m", "\x1b[1m", "esc to interrupt",
                               "\xe2\x94\x80", "\xe2\x80\xa2 Working", "1.", "\xe2\x86\xb5"},
                     .growers = {fuzzing::grow::Lines, fuzzing::grow::Repeat},
                     .grow_seed = "test/testdata/screens/codex/working.ansi"});

}  // namespace pellora::daemon::fuzz_codex_screen
