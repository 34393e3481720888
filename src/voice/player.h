// voice::Player: plays an audio file through the command-line audio player
// this machine has (afplay, ffplay, mpv, cvlc or sox's play). Every engine
// that makes audio plays it here when no app takes it. Immutable once made:
// thread-safe; each Play is a process of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellora::voice {

class Player {
 public:
  // No player: Available() is false and Play fails.
  Player() = default;
  // The player program at `command` (a full path), run with `args` before
  // the file name.
  Player(std::string command, std::vector<std::string> args)
      : command(std::move(command)), args(std::move(args)) {}

  // Whether there is a player to run.
  bool Available() const { return !command.empty(); }
  // The player's full path, or "none".
  std::string Name() const;
  const std::string& Command() const { return command; }
  const std::vector<std::string>& Args() const { return args; }

  // Plays the audio file at `path` and returns when the player exits; the
  // player is killed when `ctx` ends. Fails with "no audio player found:
  // install ffplay, mpv or sox" without a player, and with "<path>: <why>"
  // when the player cannot start, is killed or exits non-zero.
  base::Status Play(const base::Context& ctx, const std::string& path) const;

 private:
  std::string command;
  std::vector<std::string> args;
};

// The first player found on the search path, in the order afplay, ffplay,
// mpv, cvlc, play; an empty Player when none is there.
Player FindPlayer();

}  // namespace pellora::voice
