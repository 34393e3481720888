// Test support for the catch-up scenes: the scene validator's verdict as one
// text, so a failing check shows every problem. Test-only.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "scene/scene.h"

namespace pellora::catchup::testing {

// Empty when the scene may be shown; else its problems, one a line.
inline std::string SceneProblems(const json::Value& doc) { return base::Join(scene::Validate(doc), "\n"); }

// A document without its key order, which carries no meaning.
inline nlohmann::json Plain(const json::Value& v) { return nlohmann::json::parse(v.dump()); }

// Noon (UTC) of a day of 2026, a time whose local date is that day in
// nearly every time zone.
inline base::Time Noon(int month, int day) {
  return *base::ParseRFC3339(base::Sprintf("2026-%02d-%02dT12:00:00Z", month, day));
}

}  // namespace pellora::catchup::testing
