// Fuzz target of the plugin line reader: what a plugin's program prints is
// cut into lines and each line classified, as a run reads it (the limit of a
// line made small, so that long lines are met often).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/fuzz_testing.h"
#include "plugin/runtime.h"

namespace pellora::plugin::fuzz_lines {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  // Reads of up to 7 bytes, so lines cross every buffer boundary.
  LineReader lines(
      [&](char* p, std::size_t n) -> long {
        std::size_t k = std::min<std::size_t>({n, 7, input.size() - at});
        std::memcpy(p, input.data() + at, k);
        at += k;
        return static_cast<long>(k);
      },
      4096);
  while (auto line = lines.Next()) {
    auto m = classifyLine(*line);
    if (m && m->kind == Message::Kind::kData) break;
  }
  return 0;
}

PELLORA_FUZZ_TARGET({.name = "plugin_lines",
                     .one = fuzzOne,
                     .package = "src/plugin",
                     .seeds = {"src/plugin/examples/recent-commits"},
                     .samples = {"{\"call\": \"git.log\", \"args\": {\"repo\": \"~/Code\", \"limit\": 6}}\n"
                                 "{\"log\": \"x\"}\n{\"data\": {\"n\": 1.50}}\n"},
                     .lines = true,
                     .words = {"\"call\"", "\"args\"", "\"log\"", "\"data\"", "\n", "1e5"},
                     .growers = {fuzzing::grow::Lines, fuzzing::grow::LongString}});

}  // namespace pellora::plugin::fuzz_lines
