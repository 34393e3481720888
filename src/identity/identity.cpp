/*
 * Turns a session name into a colour and a voice with no stored state. Derive takes the colour
 * from a salted hash of the name and looks for a voice of the same normalised name before it falls
 * back to a second salted hash. A changed salt, hash or modulus would give existing sessions a new
 * look or voice.
 */
#include "identity/identity.h"

#include <cmath>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"

namespace pellora::identity {

protocol::Identity Derive(std::string_view name, std::span<const std::string> voices) {
  protocol::Identity id;
  id.name = std::string(name);
  id.colour = colour(name);
  if (voices.empty()) return id;
  if (std::string matched = MatchByName(name, voices); !matched.empty()) {
    id.voice = std::move(matched);
    return id;
  }
  // The modulus is safe from zero because an empty list has returned above.
  id.voice = voices[bucket(name, "voice") % voices.size()];
  return id;
}

std::string MatchByName(std::string_view name, std::span<const std::string> voices) {
  const std::string wanted = normalise(name);
  if (wanted.empty()) return "";
  for (const std::string& voice : voices) {
    if (normalise(voice) == wanted) return voice;
  }
  return "";
}

std::string normalise(std::string_view text) {
  // Lower-casing first lets runes outside ASCII that lower-case into it (the
  // Kelvin sign becomes 'k') count as the letter they become.
  const std::string lower = base::ToLower(text);
  std::string out;
  out.reserve(lower.size());
  for (const char c : lower) {
    // The bytes of a multi-byte UTF-8 character lie outside these ranges, so such a character
    // vanishes whole.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::uint64_t bucket(std::string_view name, std::string_view salt) {
  std::string data;
  data.reserve(salt.size() + 1 + name.size());
  data.append(salt);
  data.push_back('\0');
  data.append(name);
  return base::Fnv1a64(data);
}

std::string colour(std::string_view name) {
  // 3600 steps of a tenth of a degree, so the hue runs from 0 to 359.9.
  const std::uint64_t n = bucket(name, "colour") % 3600;
  const double hue = static_cast<double>(n) / 10;
  const RGB rgb = hsvToRGB(hue, 0.72, 1.0);
  return base::Sprintf("#%02x%02x%02x", rgb.red, rgb.green, rgb.blue);
}

RGB hsvToRGB(double hue, double saturation, double value) {
  // For hue 81.3 at 0.72 and 1.0: c = 0.72, x = 0.72 * (1 - 0.355) = 0.4644, m = 0.28. Red is
  // (0.4644 + 0.28) * 255 = 189.8, cut to 189.
  const double c = saturation * value;
  const double x = c * (1 - std::fabs(std::fmod(hue / 60, 2) - 1));
  const double m = value - c;
  double r = 0, g = 0, b = 0;
  if (hue < 60) {
    r = c, g = x;
  } else if (hue < 120) {
    r = x, g = c;
  } else if (hue < 180) {
    g = c, b = x;
  } else if (hue < 240) {
    g = x, b = c;
  } else if (hue < 300) {
    r = x, b = c;
  } else {
    r = c, b = x;
  }
  const auto channel = [m](double v) { return static_cast<std::uint8_t>(static_cast<int>((v + m) * 255)); };
  return RGB{channel(r), channel(g), channel(b)};
}

}  // namespace pellora::identity
