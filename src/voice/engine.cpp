#include "voice/engine.h"

namespace pellora::voice {

SynthesisError::operator base::Error() const { return base::Error::Wrapping(Err.Message(), Err); }

std::optional<SynthesisError> AsSynthesisError(const base::Error& err) {
  for (const base::Error* e = &err; e->Cause() != nullptr; e = e->Cause()) {
    if (e->Message() == e->Cause()->Message()) return SynthesisError{*e->Cause()};
  }
  return std::nullopt;
}

}  // namespace pellora::voice
