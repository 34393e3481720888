// Fuzz target of scene validation: the bytes as a scene document, cut to
// the 4 MiB that the daemon reads of a scene from a plugin or the local
// API, validated as the daemon validates every scene before it is sent,
// and written back as it goes to the apps when it passes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fuzz_testing.h"
#include "json/marshal.h"
#include "scene/scene.h"

namespace pellora::scene::fuzz_validate {

constexpr std::size_t kMaxScene = 4 << 20;

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size < kMaxScene ? size : kMaxScene);
  Checked c = ValidateJSON(text);
  if (c.doc && c.problems.empty()) (void)json::Marshal(*c.doc);
  return 0;
}

PELLORA_FUZZ_TARGET({.name = "scene_validate",
                     .one = fuzzOne,
                     .package = "src/scene",
                     .seeds = {"src/scene/testdata"},
                     .words = {"\"type\"", "\"children\"", "\"fallback\"", "\"id\"", "\"cues\"", "\"target\"",
                               "\"source\"", "\"folds\"", "\"stops\"", "\"groups\"", "\"collapse\"", "\"rows\"",
                               "\"diff\"", "\"tour\"", "\"rollup\"", "\"first_line\"", "2.0", "1e400", "-0"},
                     .growers = {fuzzing::grow::LongString, fuzzing::grow::JsonArray},
                     .grow_seed = "src/scene/testdata/walkthrough.json"});

}  // namespace pellora::scene::fuzz_validate
