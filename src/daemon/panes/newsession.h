// A new agent session on its way: the record that the starter and the
// session's one follower share, and the sentences that the start is
// answered with.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/time.h"
#include "mux/mux.h"

namespace pellora::harness {
class Launcher;
}

namespace pellora::daemon {

// One start, made just after its pane opened. The fields above `mu` are
// written before the follower starts and only read afterwards; those below
// it are written by the follower under `mu`. Thread-safe as described.
struct pendingStart {
  std::string project;
  std::string dir;
  std::string prompt;  // trimmed; empty: no first message
  mux::Opened opened;
  base::Time at;                // just before the pane was opened
  base::SteadyTime began;       // the same instant, for elapsed times
  const harness::Launcher* launcher = nullptr;  // none for Claude Code
  // The folder is a project the daemon knows, so its agent may be told to
  // trust it; elsewhere start screens are left to the user.
  bool knownFolder = false;

  std::mutex mu;
  std::string sessionID;
  std::string name;
  bool delivered = false;
  std::string note;
  bool ready = false;
  std::vector<std::string> told;
  bool exited = false;

  base::Signal settled;

  // Signals that the answer can be made; later calls do nothing.
  void settle() { settled.Close(); }
  struct outcome {
    std::string sessionID;
    std::string name;
    bool delivered = false;
    std::string note;
  };
  outcome result() {
    std::lock_guard lock(mu);
    return {sessionID, name, delivered, note};
  }
};

// The answer's sentence for a Codex or Antigravity start.
std::string launchedSentence(const std::string& label, const std::string& product, const std::string& name,
                             bool hasPrompt, bool hasSession, bool ready, const mux::Opened& opened, bool exited,
                             bool delivered, const std::vector<std::string>& told);
// The answer's sentence for a Claude Code start.
std::string startedSentence(const std::string& label, const std::string& name, bool hasPrompt, bool hasSession,
                            bool delivered, const std::string& note, const mux::Opened& opened);

// The development channels that a Claude Code command line loads (the
// values after --dangerously-load-development-channels); nullopt when it
// loads none.
std::optional<std::vector<std::string>> developmentChannels(const std::vector<std::string>& command);
// Only the daemon's own channel, "server:pellora", is loaded that way: the
// one case in which its warning is answered for the user.
bool onlyOwnDevelopmentChannel(const std::vector<std::string>& command);

// A session id as log lines show it: its first 8 characters.
std::string shortSessionID(std::string_view id);

}  // namespace pellora::daemon
