// Replacing a file whole, so readers see the old content or the new, never
// a part. Kept apart from files.h so that only its few writers include it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora::base {

// Writes `data` to a new temporary file beside `path` (named by
// `tempPattern`, as CreateTemp takes it: the last "*" becomes random),
// flushes it to disk, gives it mode `perm` and renames it over `path`, so
// a crash cannot leave an empty or partial file in the old one's place. A
// link at `path` is followed: the file it names is replaced and the link
// stays. On failure the old file is whole and the temporary one is gone.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm, std::string_view tempPattern);

}  // namespace pellora::base
