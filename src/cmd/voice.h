// The voice check, shared by `pellora voice test` and the voice set-up.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/common.h"

namespace pellora::config {
class Resolved;
}

namespace pellora::cmd {

// Puts `prefix` before every write to `w`.
struct prefixWriter {
  std::FILE* w;
  std::string prefix;
  // Writes the prefix and the bytes in one write; returns the bytes' length.
  std::size_t Write(std::string_view bytes);
};

// ".mp3", ".ogg" or ".wav" for an audio format.
std::string extensionOf(std::string_view format);
base::Status listVoices(const config::Resolved& cfg);
// One utterance with the configuration's engine: made, then played or saved.
base::Status checkVoice(const config::Resolved& cfg, const std::string& text);

}  // namespace pellora::cmd
