// What a command typed into an agent's pane printed, told from two
// readings of the pane's history rows (one text per row, top to bottom):
// the rows that came after the earlier reading, the error row Codex's
// interface prints for a command it refused, and the output as one text.
// Both drivers that type commands use them. Pure functions of their
// arguments: no state, no lock, no failure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::daemon {

// The rows of `later` after those of `earlier`, blank rows trimmed at both
// ends, and whether that could be told: false when the earlier reading's
// last rows stand nowhere in the later one (scrolled out or cleared).
std::pair<std::vector<std::string>, bool> codexNewHistory(std::span<const std::string> earlier,
                                                          std::span<const std::string> later);
// The rows without blank rows at the start and the end; a view of them.
std::span<const std::string> trimBlankLines(std::span<const std::string> rows);
// The first row reporting a refused command, trimmed and without its
// leading status glyphs; "" when there is none.
std::string codexCommandErrorIn(std::span<const std::string> rows);
// The printed rows as one text: the echo of the command line (either form)
// left out, the common indentation removed, runs of blank rows made one.
std::string codexOutputText(std::span<const std::string> rows, std::string_view echo, std::string_view other_echo);

// The rows of a panel text, as its read-back lines report them: one more
// than its newlines.
std::size_t panelLineCount(std::string_view text);

// Pages of a scrolled panel or view: the rows of `next` after those it
// shares with `previous` at the top, row by row from the first.
std::vector<std::string> scrolled(std::span<const std::string> previous, std::span<const std::string> next);
// The collected rows followed by `fresh` less the longest run that the
// collected rows already end with.
std::vector<std::string> stitch(std::vector<std::string> collected, std::span<const std::string> fresh);

}  // namespace pellora::daemon
