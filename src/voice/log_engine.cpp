/*
 * Turns each utterance into one log line and, if a rate is set, waits out its speaking time.
 */
#include "voice/log_engine.h"

#include "base/strings.h"

namespace pellora::voice {

std::string Log::Name() const { return "log"; }

base::Status Log::Speak(const base::Context& ctx, const std::string& text, const std::string& voice) {
  // Pairs go first, so that "\r\n" becomes one space and not two.
  std::string line = base::ReplaceAll(text, "\r\n", " ");
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  Logf("[%s would say] %s", voice, line);
  if (Rate <= base::Duration::zero()) return {};

  // The added one makes even empty text take one word's time.
  const auto words = static_cast<base::Duration::rep>(text.size() / 6 + 1);
  // WaitFor returns true when the context ended before the time was up.
  if (ctx.WaitFor(Rate * words)) return base::Fail(*ctx.Err());
  return {};
}

base::Result<std::vector<std::string>> Log::Voices(const base::Context&) {
  return std::vector<std::string>{"voice-1", "voice-2", "voice-3", "voice-4", "voice-5", "voice-6"};
}

}  // namespace pellora::voice
