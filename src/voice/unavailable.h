// voice::Unavailable: stands in for an engine that cannot be built because
// its key is missing. The daemon still starts; every attempt to speak fails
// with Reason, the sentence that says how to fix it, and sessions can still
// be given voices from Pool. Immutable once made: thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "voice/engine.h"

namespace pellora::voice {

class Unavailable : public Engine, public Synthesizer {
 public:
  std::string Engine;             // the name of the engine it stands for ("gemini")
  std::vector<std::string> Pool;  // the voices that engine would offer; may be empty
  std::string Reason;             // why it is unavailable and how to fix it

  // The name of the engine it stands for.
  std::string Name() const override;
  // Each fails with exactly Reason.
  base::Status PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) override;
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  base::Result<Clip> Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  // A copy of Pool; never fails.
  base::Result<std::vector<std::string>> Voices(const base::Context& ctx) override;
  // Reason.
  std::string Why() const;
};

}  // namespace pellora::voice
