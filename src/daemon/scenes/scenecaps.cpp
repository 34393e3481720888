/*
 * Parses two comma-separated query strings into one sceneCaps. A piece that starts with
 * kSceneFormat sets `ok`, and a readable number after its dot sets `minor`. Node types are
 * collected only once `ok` is set, and the base set replaces a list that comes out empty.
 */
#include "daemon/scenes/scenecaps.h"

#include <charconv>
#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace pellora::daemon {
namespace {

// What an app draws when it names no node types.
const std::set<std::string>& baseNodeTypes() {
  static const std::set<std::string> types{"stack", "grid",  "text",      "tag",   "box",  "spacer",
                                           "list",  "cards", "checklist", "image", "clip", "code"};
  return types;
}

// `s` as Go's strconv.Atoi reads it, when that is 0 or more: an optional
// sign, then decimal digits ("+4" is 4, "-0" is 0).
std::optional<std::int64_t> nonNegative(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars reads a minus sign itself, so without the second check "+-4" would come back as -4.
  if (s.empty() || s.front() == '-') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative && v != 0) return std::nullopt;
  return v;
}

}  // namespace

sceneCaps sceneCapsFromQuery(std::string_view scenes, std::string_view sceneTypes) {
  sceneCaps caps;
  for (const std::string& raw : base::Split(scenes, ",")) {
    std::string piece = base::TrimSpace(raw);
    if (!base::HasPrefix(piece, kSceneFormat)) continue;
    caps.ok = true;
    std::string_view rest = std::string_view(piece).substr(kSceneFormat.size());
    if (rest.empty() || rest.front() != '.') continue;
    // An unreadable minor, as in "pellora.scene/0.x", leaves `minor` as it was, and the app still
    // counts as drawing scenes. Of several readable ones the last wins.
    if (auto minor = nonNegative(rest.substr(1))) caps.minor = *minor;
  }
  if (!caps.ok) return sceneCaps{};
  for (const std::string& raw : base::Split(sceneTypes, ",")) {
    std::string type = base::TrimSpace(raw);
    if (!type.empty()) caps.types.insert(std::move(type));
  }
  if (caps.types.empty()) caps.types = baseNodeTypes();
  return caps;
}

std::string sceneCaps::String() const {
  if (!ok) return "no scenes";
  return base::Sprintf("draws %s.%d, %d node types", kSceneFormat, minor, types.size());
}

}  // namespace pellora::daemon
