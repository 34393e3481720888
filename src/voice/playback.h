// Playing a clip of engine audio on this machine: written to a temporary
// file named for its type, handed to the local player, removed afterwards.
// Thread-safe: each clip gets a file of its own.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "voice/engine.h"
#include "voice/player.h"

namespace pellora::voice {

// Plays `audio` through `player` and returns when it has been played; the
// file is removed on every exit. Empty audio plays nothing and succeeds.
base::Status playBytes(const base::Context& ctx, const Player& player, const Bytes& audio,
                       const std::string& content_type);
// A new file "pellora-<random><extension>" in the temporary directory that
// holds `audio`; its path. Nothing is left behind when writing fails.
base::Result<std::string> writeTemp(const Bytes& audio, const std::string& content_type);
// The file extension of a media type, with its ".": ".mp3" for audio/mpeg;
// ".wav" for an empty or unknown type.
std::string extensionFor(const std::string& content_type);

}  // namespace pellora::voice
