// The texts compiled into the program from src/plugin/: the manifest
// schema, the helper module, the worked example plugin and the builder's
// system prompt. Read-only.
#pragma once

#include <string_view>

namespace pellora::plugin::embedded {

extern const std::string_view manifest_schema;
extern const std::string_view helper_module;
extern const std::string_view example_manifest;
extern const std::string_view example_main;
extern const std::string_view example_scene;
extern const std::string_view builder_system;

}  // namespace pellora::plugin::embedded
