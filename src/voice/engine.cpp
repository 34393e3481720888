/*
 * Gives a failed synthesis its recognisable shape and finds it again by walking the cause chain
 * for an error whose text equals its cause's.
 */
#include "voice/engine.h"

namespace pellora::voice {

base::Error ErrNoAudio() { return base::Error("the speech engine returned no audio"); }

SynthesisError::operator base::Error() const { return base::Error::Wrapping(Err.Message(), Err); }

std::optional<SynthesisError> AsSynthesisError(const base::Error& err) {
  for (const base::Error* e = &err; e->Cause() != nullptr; e = e->Cause()) {
    if (e->Message() == e->Cause()->Message()) return SynthesisError{*e->Cause()};
  }
  return std::nullopt;
}

}  // namespace pellora::voice
