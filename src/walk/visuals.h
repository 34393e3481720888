// Pictures of structure drawn from a material's snippets without a model:
// the calls one definition makes, in order, and which definitions call
// which. Pure functions: thread-safe.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "walk/records.h"

namespace pellora::walk {

// A call graph is never drawn with more than this many nodes.
inline constexpr std::size_t kMaxGraphNodes = 24;

// Everyday library and built-in calls that are never drawn.
const std::set<std::string, std::less<>>& ignoredCalls();

// Up to three "sequence" pictures, most calls first, then one "calls"
// graph; none for a repository.
std::vector<std::shared_ptr<Visual>> buildVisuals(const Material& m);
// The index of the row that defines the snippet's Def (removed rows
// aside), or -1.
int defRow(const Snippet& s);

}  // namespace pellora::walk
