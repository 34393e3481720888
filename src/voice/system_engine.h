// voice::System: the engine over the macOS `say` command, with the English
// system voices; no network and no key. It speaks itself and hands back no
// audio (it is no Synthesizer). Thread-safe: the voice list is kept under a
// lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "voice/engine.h"

namespace pellora::voice {

class System : public Engine {
 public:
  // The engine over the `say` program at `command` (a full path).
  explicit System(std::string command) : command(std::move(command)) {}

  // "system".
  std::string Name() const override;
  // Runs `say [-v voice] -- text`; a blank text runs nothing. Fails with
  // "say: <why>".
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  // The English voices of `say -v ?`, sorted; kept once a listing found
  // any. Fails with "listing voices: <why>".
  base::Result<std::vector<std::string>> Voices(const base::Context& ctx) override;

 private:
  const std::string command;
  std::mutex mu;                    // guards voices
  std::vector<std::string> voices;  // sorted; served only when not empty
};

// The `say` engine when `say` is on the search path, or null.
std::shared_ptr<System> FindSystem();

}  // namespace pellora::voice
