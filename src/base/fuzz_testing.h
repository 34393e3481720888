// Fuzz targets: each reader of outside input has one, a function
//   int fuzzOne(const std::uint8_t* data, std::size_t size)
// in its package's folder (fuzz_<reader>.cpp, in a namespace of its own) that
// hands the bytes to the reader the daemon calls, under the limits the daemon
// sets. The file registers the target with PELLORA_FUZZ_TARGET; the driver
// (test/fuzz/driver.cpp) links every such file and runs them by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::fuzzing {

// Builds an input of about `size` bytes from one seed, for timing a reader
// on growing inputs.
using Grower = std::string (*)(std::string_view seed, std::size_t size);

struct Target {
  std::string name;
  int (*one)(const std::uint8_t*, std::size_t) = nullptr;
  // The package folder, from the source root ("src/json"): its
  // testdata/fuzz/<name>/ holds the inputs that once failed.
  std::string package;
  // Seed files and folders, from the source root.
  std::vector<std::string> seeds;
  // Seeds written out here, where the package has no fixture of the kind.
  std::vector<std::string> samples;
  // Other targets whose seeds (their samples and failed inputs) are seeds
  // here too, each behind every one of `seed_prefixes` (as it is, when
  // there are none): a reader further down the same road.
  std::vector<std::string> seed_targets;
  std::vector<std::string> seed_prefixes;
  // Seed files are cut into their lines (at most a few lines to a seed) for
  // readers of one line or one message at a time.
  bool lines = false;
  // Words the mutations insert: the reader's keys and markers.
  std::vector<std::string> words;
  // The growers the cost check times; the first seed feeds them.
  std::vector<Grower> growers;
  // The seed the growers start from, when it is not the first seed: a file
  // from the source root, or the seed's text.
  std::string grow_seed;
  std::string grow_text;
};

int Register(Target target);
std::vector<Target>& Targets();

// A new folder for a target's files, removed when the driver exits: in
// memory (/dev/shm) where there is one, so that writing and syncing files
// costs little.
std::string TempDir(std::string_view name);

// Growers shared by the targets.
namespace grow {
// The seed's lines again and again.
std::string Lines(std::string_view seed, std::size_t size);
// The seed's last JSON string made that long.
std::string LongString(std::string_view seed, std::size_t size);
// A JSON array of the seed, again and again.
std::string JsonArray(std::string_view seed, std::size_t size);
// A JSON object of the seed again and again, each under a name of its own.
std::string JsonObject(std::string_view seed, std::size_t size);
// The seed as it is, again and again.
std::string Repeat(std::string_view seed, std::size_t size);
}  // namespace grow

}  // namespace pellora::fuzzing

// Registers a target: PELLORA_FUZZ_TARGET({.name = "json", .one = fuzzOne, ...})
#define PELLORA_FUZZ_TARGET(...) \
  [[maybe_unused]] static const int pellora_fuzz_registered = ::pellora::fuzzing::Register(__VA_ARGS__)
