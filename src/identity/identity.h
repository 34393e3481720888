// Session colours and voices derived from the display name alone, so that the
// same name looks and sounds the same on every machine and after every
// restart without being stored. Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/session.h"

namespace pellora::identity {

// The identity of a session named `name`: the name as given, its colour, and
// a voice from `voices` (the voice named like the session, else one picked by
// the name's hash; empty when `voices` is empty). Shape and ShapeID stay
// empty: pictograms are drawn elsewhere.
protocol::Identity Derive(std::string_view name, std::span<const std::string> voices);

// The first voice whose normalised name equals the normalised `name`, as it
// is spelled in `voices`; empty when none does or `name` normalises to
// nothing.
std::string MatchByName(std::string_view name, std::span<const std::string> voices);

// `text` lower-cased (Unicode) with everything but a-z and 0-9 dropped.
std::string normalise(std::string_view text);

// 64-bit FNV-1a of `salt`, one zero byte and `name`. The salts "colour" and
// "voice" keep a name's colour and voice independent.
std::uint64_t bucket(std::string_view name, std::string_view salt);

// "#rrggbb": a hue from the name's hash at saturation 0.72 and full value.
std::string colour(std::string_view name);

struct RGB {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// HSV to RGB, hue in degrees [0, 360), saturation and value in [0, 1]; each
// channel is truncated (not rounded) to a byte.
RGB hsvToRGB(double hue, double saturation, double value);

}  // namespace pellora::identity
