#include "voice/player.h"

#include <array>
#include <string_view>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"

namespace pellora::voice {
namespace {

struct KnownPlayer {
  std::string_view name;
  std::vector<std::string> args;
};

const std::array<KnownPlayer, 5>& knownPlayers() {
  static const std::array<KnownPlayer, 5> players{{
      {"afplay", {}},
      {"ffplay", {"-autoexit", "-nodisp", "-loglevel", "quiet"}},
      {"mpv", {"--no-video", "--really-quiet"}},
      {"cvlc", {"--play-and-exit", "--intf", "dummy"}},
      {"play", {"-q"}},
  }};
  return players;
}

}  // namespace

std::string Player::Name() const { return Available() ? command : "none"; }

base::Status Player::Play(const base::Context& ctx, const std::string& path) const {
  if (!Available()) return base::Fail("no audio player found: install ffplay, mpv or sox");
  base::RunOptions run;
  run.args.push_back(command);
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.args.push_back(path);
  run.ctx = ctx;
  run.check_exit = true;
  if (auto ran = base::Run(run); !ran) return base::Fail(base::Errorf("%s: %w", command, ran.error()));
  return {};
}

Player FindPlayer() {
  for (const KnownPlayer& known : knownPlayers()) {
    if (auto found = base::LookPath(known.name)) return Player(*found, known.args);
  }
  return Player();
}

}  // namespace pellora::voice
