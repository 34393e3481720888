// What one app draws (sceneCaps), read from its connection's query once and
// fixed for the life of the connection. Plain values and pure functions:
// thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace pellora::daemon {

// The scene format apps announce, optionally followed by "." and a minor.
inline constexpr std::string_view kSceneFormat = "pellora.scene/0";

struct sceneCaps {
  bool ok = false;         // the app draws scenes at all
  std::int64_t minor = 0;  // the announced minor version; for the log only
  std::set<std::string> types;  // node types it draws; empty when !ok

  // "no scenes" or "draws pellora.scene/0.4, 3 node types".
  std::string String() const;
};

// From the query members `scenes` (comma-separated format names) and
// `scene_types` (comma-separated node types; the twelve base types when it
// names none).
sceneCaps sceneCapsFromQuery(std::string_view scenes, std::string_view sceneTypes);

}  // namespace pellora::daemon
