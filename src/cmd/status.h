// The status report's pieces, shared with its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellora::protocol {
struct StatusResponse;
struct SpeechStatus;
}  // namespace pellora::protocol

namespace pellora::cmd {

// The text before the first newline, trimmed; longer than `max` bytes, its
// first max-1 bytes (cut where a character begins) and "…".
std::string firstLine(std::string_view s, std::size_t max);
// The speech line, or "".
std::string renderSpeech(const std::optional<protocol::SpeechStatus>& speech);
// The whole report.
std::string render(const protocol::StatusResponse& st);

}  // namespace pellora::cmd
