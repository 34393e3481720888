// The checks that come before a new agent session is started, in the order
// both start doors (POST /start-session and the app's start_session) make
// them: the harness, the project, the first message (its length, then
// what it holds) and the multiplexer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pellora::harness {
class Harness;
class Set;
}  // namespace pellora::harness
namespace pellora::protocol {
struct StartSession;
}

namespace pellora::daemon {

// The longest first message, in bytes.
inline constexpr std::size_t kMaxFirstMessageBytes = 8000;

// A harness can start sessions: it has a launcher, or it is the set's
// default (Claude Code, followed by its own rule).
bool canStart(const harness::Harness& h, const harness::Set& set);

struct StartCheck {
  std::string project;  // trimmed
  std::string prompt;   // trimmed; typed into a pane: line breaks and tabs made blanks
  std::string kind;     // trimmed, lower-cased; "claude" when empty
  harness::Harness* chosen = nullptr;  // set once the harness check passed
  std::string refusal;                 // the sentence; empty when all passed
};

// Runs the checks; `has_mux` and `mux_off` are the daemon's multiplexer and
// its spoken reason for having none.
StartCheck checkStart(const protocol::StartSession& req, const harness::Set& set, bool has_mux,
                      std::string_view mux_off);

}  // namespace pellora::daemon
