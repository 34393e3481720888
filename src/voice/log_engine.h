// voice::Log: the engine that speaks nowhere. It writes what it would say to
// the log, one line per utterance, and hands back no audio (it is no
// Synthesizer). Thread-safe: it has no state of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "voice/engine.h"

namespace pellora::voice {

class Log : public Engine {
 public:
  explicit Log(base::LogFunc logf) : Logf(std::move(logf)) {}

  // "log".
  std::string Name() const override;
  // Logs "[voice would say] text", line breaks in the text written as
  // spaces so that the utterance stays one log line. With a positive Rate
  // it then takes as long as the text would to say, failing with the
  // context's error when that ends first.
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  // The six stand-in names "voice-1" to "voice-6"; never fails.
  base::Result<std::vector<std::string>> Voices(const base::Context& ctx) override;

  base::LogFunc Logf;
  // The time one word of about six bytes takes to say; zero or less: none.
  base::Duration Rate{0};
};

}  // namespace pellora::voice
