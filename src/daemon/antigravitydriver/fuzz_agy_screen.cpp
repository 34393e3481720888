// Fuzz target of the agy screen readers: the bytes as a dump of a pane's
// screen with its styles, parsed by the screen model and by the reply
// screen, and read the ways the daemon reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_testing.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/antigravitydriver/screenmodel.h"

namespace pellora::daemon::fuzz_agy_screen {

// Returns zero on each path and discards what the readers return, so an input counts as bad only
// when a reader crashes, hangs or trips a check while it runs. No expected value is compared.
int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // The view takes its length from size, so zero bytes inside the input stay part of the dump, and
  // an empty input becomes an empty dump.
  std::string_view dump(reinterpret_cast<const char*>(data), size);
  agyScreen s = parseAgyScreen(dump);
  (void)s.box();
  (void)s.promptInput();
  // Kept in a variable because the three agy readers further down work on this part of the screen,
  // not on the whole dump.
  auto below = s.below();
  (void)s.popup();
  (void)s.view();
  (void)s.working();
  (void)s.footer();
  (void)s.queued();
  (void)s.history();
  (void)agyTasksBlock(below);
  (void)agyCommandErrorIn(below);
  (void)agyOutputText(below, "/model");
  // Parses the same bytes a second time and takes nothing from s, so both parsers meet each input.
  agyReplyScreen r = agyReplyScreen::parse(dump);
  (void)r.box();
  (void)r.promptInput();
  (void)r.footer();
  (void)r.working();
  (void)r.turnRunning();
  (void)r.queuedShown();
  return 0;
}

constexpr std::string_view kRule =
    "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
    "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80";

// Puts body between two rules, with history and a grey note above and a footer line below. A body
// may span lines, as in the sample where a menu follows "> /mo".
std::string screen(std::string_view body) {
  return "Some history\n\x1b[90mgrey note\x1b[0m\n" + std::string(kRule) + "\n" + std::string(body) + "\n" +
         std::string(kRule) + "\n\x1b[2m? for shortcuts\x1b[0m   Gemini 3 Pro\n";
}

// Two samples add text outside the frame that screen() builds: a task list before the history, and
// a working line after the footer.
PELLORA_FUZZ_TARGET({.name = "antigravitydriver_agy_screen",
                     .one = fuzzOne,
                     .package = "src/daemon/antigravitydriver",
                     .samples = {screen("> \x1b[2mType a message\x1b[0m"), screen("> fix the tests"),
                                 screen("> /mo\n  /model   choose a model\n  /mcp   servers"),
                                 "Tasks\n  \xe2\x9c\x93 one\n  \xe2\x97\x8b two\n" + screen("> "),
                                 screen("> queued text") + "\xe2\xa0\x8b Working (esc to cancel)\n"},
                     .words = {"> ", "\x1b[2m", "\x1b[90m", "\x1b[0m", "\x1b[38;5;244m", "esc to cancel", "Tasks",
                               std::string(kRule)},
                     .growers = {fuzzing::grow::Lines, fuzzing::grow::Repeat}});

}  // namespace pellora::daemon::fuzz_agy_screen
