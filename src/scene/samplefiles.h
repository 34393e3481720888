// The embedded sample files: the built-in "samples" directory, as file name
// ("callgraph.json") and text. Built once, read-only: thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace pellora::scene {

struct sampleFile {
  std::string_view name;
  std::string_view text;
};

// Every sample file, in byte order of their names.
const std::vector<sampleFile>& sampleFiles();

}  // namespace pellora::scene
