// Plugins: the manifest "pellora.plugin/0", the capabilities a plugin asks
// for with the one-line summary the user approves, the paths it may read,
// and the whole-directory check that every draft and installed plugin must
// pass. Values and pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::scene {
class Schema;
}

namespace pellora::plugin {

// One parameter the program accepts.
struct Param {
  std::string type;         // "string", "integer", "boolean" or empty
  std::string description;
  json::Value default_value = nullptr;  // "default"; null: none
};

// What a plugin may use: data calls, read paths, network hosts.
struct Capabilities {
  std::vector<std::string> apis;
  std::vector<std::string> read;
  std::vector<std::string> network;

  // "data: git.log; reads: ~/Code; no network".
  std::string Summary() const;
  // Whether `call` is one of the data calls in `apis`.
  bool Allows(std::string_view call) const;
  // The read paths, absolute and cleaned, ~ standing for the home directory.
  std::vector<std::string> ReadRoots() const;
  // Whether `path` lies within one of the read roots, by its text alone.
  bool CanRead(std::string_view path) const;
};

struct Shows {
  std::vector<std::string> data_kinds;
  std::vector<std::string> intents;
  std::vector<std::string> examples;
};

struct Run {
  std::vector<std::string> command;
  std::int64_t timeout_ms = 0;
  std::int64_t memory_mb = 0;
};

struct Sample {
  json::Value params = nullptr;
  std::string say;
  json::Value data = nullptr;
};

struct Manifest {
  std::string manifest;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  Shows shows;
  std::map<std::string, Param> params;
  Capabilities capabilities;
  Run run;
  std::string scene;
  Sample sample;
};

void to_json(json::Value& j, const Param& v);
void from_json(json::Reader& r, Param& v);
void to_json(json::Value& j, const Capabilities& v);
void from_json(json::Reader& r, Capabilities& v);
void to_json(json::Value& j, const Shows& v);
void from_json(json::Reader& r, Shows& v);
void to_json(json::Value& j, const Run& v);
void from_json(json::Reader& r, Run& v);
void to_json(json::Value& j, const Sample& v);
void from_json(json::Reader& r, Sample& v);
void to_json(json::Value& j, const Manifest& v);
void from_json(json::Reader& r, Manifest& v);

// A plugin directory that passed the whole check at the moment it was made;
// only CheckDir makes one.
struct Plugin {
  Manifest manifest;
  std::string dir;
  // The scene template, numbers kept as their exact text, not yet bound.
  json::Value templ = nullptr;

  // The template with sample.data bound into it, or the binding error. Runs
  // no code and validates nothing.
  base::Result<json::Value> Preview() const;
};

// A checked plugin, or the problems that stopped it (never empty).
using Checked = std::expected<Plugin, std::vector<std::string>>;

// Checks a plugin directory: the manifest against the embedded schema, the
// run command, the template and the sample data bound into it.
Checked CheckDir(const std::string& dir);

// The embedded manifest schema, as JSON text (shown to the model that writes
// plugins).
std::string_view ManifestSchemaText();
// The embedded manifest schema, compiled once; the program stops with a
// message when it does not compile (the daemon compiles it at start).
const scene::Schema& ManifestSchema();

// The capability hash: the first 8 bytes of the SHA-256 of the compact JSON
// of the capabilities, in hexadecimal. Approvals on disk keep verifying, so
// the encoding never changes.
std::string CapabilityHash(const Capabilities& caps);

// A path lies within a root: it is the root or below it ("/" holds every
// absolute path). Both are taken as they are written.
bool PathWithin(std::string_view path, std::string_view root);

}  // namespace pellora::plugin
