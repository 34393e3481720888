// voice::Fallback: wraps a primary engine (the local speech server) and gives
// it a time budget per text; when the primary fails, returns no audio or
// overruns the budget, a secondary synthesizer (Workers AI) says the same
// text at once in a substitute voice. It is a complete engine itself and
// keeps the health of both sides for the speech-health report. Thread-safe:
// the voice pool and the health record are kept under a lock that is never
// held while an engine is called.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "voice/engine.h"

namespace pellora::voice {

// How both sides fared last; a healthy side is all zero.
struct FallbackHealth {
  bool PrimaryFailing = false;
  std::string PrimaryErr;   // at most 200 bytes and "…"
  base::Time PrimarySince;  // the start of the current run of failures
  bool SecondaryFailing = false;
  std::string SecondaryErr;
  base::Time SecondarySince;
};

class Fallback : public Engine, public Synthesizer, public Aligner, public Warmer {
 public:
  std::shared_ptr<Engine> Primary;         // required
  std::shared_ptr<Synthesizer> Secondary;  // required
  // How long the primary may take for one text; zero or less: 45 s.
  base::Duration Budget{0};
  // Where stand-ins are reported; discards by default.
  base::LogFunc Logf{base::LogFunc::Sink()};

  // The primary's name, so that status texts name the local engine.
  std::string Name() const override;
  // Synthesize, then PlayAudio through the primary.
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  // The primary's voices, unchanged; a non-empty list is kept as the pool
  // that substitute voices are drawn by.
  base::Result<std::vector<std::string>> Voices(const base::Context& ctx) override;
  // The primary's PlayAudio; fails "<primary> cannot play audio" when it
  // cannot play.
  base::Status PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) override;
  // The primary's audio when it comes within the budget; otherwise the
  // secondary's in the voice's substitute. Fails "<primary> cannot
  // synthesize" for a primary that cannot, with the caller's context error
  // when the caller gave up, and with "<primary>: <reason>; fallback: <err>"
  // when both failed.
  base::Result<Clip> Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) override;
  // The primary's word timings, else the secondary's.
  std::optional<std::vector<Word>> Alignment(const std::string& text, const Bytes& audio) override;
  // The primary's Warm; nothing for a primary that cannot warm.
  base::Status Warm(const base::Context& ctx, const std::string& voice) override;

  // A copy of the health record.
  FallbackHealth Health() const;

 private:
  // Records an attempt of one side: failed with `err`, or healthy.
  void note(bool primary, const std::optional<std::string>& err);
  // The substitute voice of `voice`.
  std::string speakerFor(const std::string& voice);

  mutable std::mutex mu;          // guards pool and health
  std::vector<std::string> pool;  // the primary's voices, sorted
  FallbackHealth health;
};

}  // namespace pellora::voice
