/*
 * Answers every call from the three fields its maker fills in: the playing and speaking calls
 * ignore their arguments and turn Reason into an error, while Voices succeeds even with an empty
 * Pool.
 */
#include "voice/unavailable.h"

namespace pellora::voice {

std::string Unavailable::Name() const { return Engine; }

base::Status Unavailable::PlayAudio(const base::Context&, const Bytes&, const std::string&) {
  return base::Fail(Reason);
}

base::Status Unavailable::Speak(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(Reason);
}

base::Result<Clip> Unavailable::Synthesize(const base::Context&, const std::string&, const std::string&) {
  return base::Fail(Reason);
}

base::Result<std::vector<std::string>> Unavailable::Voices(const base::Context&) { return Pool; }

std::string Unavailable::Why() const { return Reason; }

}  // namespace pellora::voice
