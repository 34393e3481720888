// The first proposal of chapters for a material: its units grouped by role
// and folder (a change), by module (a repository) or by file, note or
// definition (the rest). Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "walk/records.h"

namespace pellora::walk {

// One folder-sized part of the code of a change.
struct folderPart {
  std::string name;
  std::vector<std::shared_ptr<Unit>> units;
};

// The material's default chapters, "g1" on; none when no unit qualifies.
std::vector<std::shared_ptr<Group>> defaultGroups(const Material& m);
// At most `max` parts of the units by the folder under their common one,
// heaviest first, the lightest merged into "Other code".
std::vector<folderPart> splitByFolder(const std::vector<std::shared_ptr<Unit>>& units, std::size_t max);

}  // namespace pellora::walk
