/*
 * Turns plugin manifests to and from JSON, answers what a manifest's capabilities permit, and
 * checks a plugin directory as a whole. CheckDir carries the text of manifest.json through the
 * embedded schema and into a Manifest, then checks the run command and binds sample.data into the
 * scene template; a Plugin comes out only when no problem was collected. Preview repeats that
 * binding later from the values kept in the Plugin. The compiled schema is the one piece of shared
 * state, built on first use and then only read.
 */
#include "plugin/manifest.h"

#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "json/record.h"
#include "plugin/embedded.h"
#include "scene/bind.h"
#include "scene/scene.h"
#include "scene/schema.h"

namespace pellora::plugin {

void to_json(json::Value& j, const Param& v) {
  json::Writer w(j);
  w.OmitEmpty("type", v.type);
  w.Always("description", v.description);
  w.OmitEmpty("default", v.default_value);
}
void from_json(json::Reader& r, Param& v) {
  r.Read("type", v.type);
  r.Read("description", v.description);
  r.Read("default", v.default_value);
}

// CapabilityHash digests exactly this output: renaming a key, or writing an empty list that is now
// left out, gives other hashes for unchanged capabilities. With all three lists empty the text is
// {}.
void to_json(json::Value& j, const Capabilities& v) {
  json::Writer w(j);
  w.OmitEmpty("apis", v.apis);
  w.OmitEmpty("read", v.read);
  w.OmitEmpty("network", v.network);
}
void from_json(json::Reader& r, Capabilities& v) {
  r.Read("apis", v.apis);
  r.Read("read", v.read);
  r.Read("network", v.network);
}

void to_json(json::Value& j, const Shows& v) {
  json::Writer w(j);
  w.Always("data_kinds", v.data_kinds);
  w.Always("intents", v.intents);
  w.Always("examples", v.examples);
}
void from_json(json::Reader& r, Shows& v) {
  r.Read("data_kinds", v.data_kinds);
  r.Read("intents", v.intents);
  r.Read("examples", v.examples);
}

void to_json(json::Value& j, const Run& v) {
  json::Writer w(j);
  w.Always("command", v.command);
  w.OmitEmpty("timeout_ms", v.timeout_ms);
  w.OmitEmpty("memory_mb", v.memory_mb);
}
void from_json(json::Reader& r, Run& v) {
  r.Read("command", v.command);
  r.Read("timeout_ms", v.timeout_ms);
  r.Read("memory_mb", v.memory_mb);
}

void to_json(json::Value& j, const Sample& v) {
  json::Writer w(j);
  w.OmitEmpty("params", v.params);
  w.OmitEmpty("say", v.say);
  w.Always("data", v.data);
}
void from_json(json::Reader& r, Sample& v) {
  r.Read("params", v.params);
  r.Read("say", v.say);
  r.Read("data", v.data);
}

void to_json(json::Value& j, const Manifest& v) {
  json::Writer w(j);
  w.Always("manifest", v.manifest);
  w.Always("id", v.id);
  w.Always("name", v.name);
  w.Always("version", v.version);
  w.Always("description", v.description);
  w.Always("shows", v.shows);
  w.OmitEmpty("params", v.params);
  w.Always("capabilities", v.capabilities);
  w.Always("run", v.run);
  w.Always("scene", v.scene);
  w.Always("sample", v.sample);
}
void from_json(json::Reader& r, Manifest& v) {
  r.Read("manifest", v.manifest);
  r.Read("id", v.id);
  r.Read("name", v.name);
  r.Read("version", v.version);
  r.Read("description", v.description);
  r.Read("shows", v.shows);
  r.Read("params", v.params);
  r.Read("capabilities", v.capabilities);
  r.Read("run", v.run);
  r.Read("scene", v.scene);
  r.Read("sample", v.sample);
}

std::string Capabilities::Summary() const {
  std::vector<std::string> parts;
  if (!apis.empty()) parts.push_back("data: " + base::Join(apis, ", "));
  if (!read.empty()) parts.push_back("reads: " + base::Join(read, ", "));
  parts.push_back(network.empty() ? "no network" : "network: " + base::Join(network, ", "));
  return base::Join(parts, "; ");
}

bool Capabilities::Allows(std::string_view call) const {
  for (const auto& a : apis)
    if (a == call) return true;
  return false;
}

std::vector<std::string> Capabilities::ReadRoots() const {
  std::string home = base::HomeDir().value_or("");
  std::vector<std::string> roots;
  roots.reserve(read.size());
  for (const auto& entry : read) {
    // Only the ~ itself is cut off and the rest is joined to this user's home, so with the home
    // /home/u both ~/Code and ~Code become /home/u/Code; ~name does not mean another user's home.
    if (!entry.empty() && entry[0] == '~') roots.push_back(base::Clean(base::Join(home, entry.substr(1))));
    else roots.push_back(base::Clean(entry));
  }
  return roots;
}

bool PathWithin(std::string_view path, std::string_view root) {
  // The root / needs a case of its own: the test below looks for a slash right after the root, and
  // in /etc the character at index 1 is e.
  if (root == "/") return !path.empty() && path[0] == '/';
  // The size comparison comes first so that path[root.size()] exists. The slash keeps siblings
  // apart: /srv/database begins with /srv/data, but its next character is b.
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/');
}

bool Capabilities::CanRead(std::string_view path) const {
  // Cleaning comes before the comparison, since /srv/data/../secret would otherwise match the root
  // /srv/data as a prefix; it becomes /srv/secret.
  const std::string clean = base::Clean(path);
  for (const auto& root : ReadRoots())
    if (PathWithin(clean, root)) return true;
  return false;
}

std::string CapabilityHash(const Capabilities& caps) {
  json::Value j = caps;
  std::string text = json::Marshal(j).value_or("{}");
  return base::HexEncode(base::Sha256(text).substr(0, 8));
}

}  // namespace pellora::plugin

// ---- the whole-directory check ----

namespace pellora::plugin {

const scene::Schema& ManifestSchema() {
  // The initialiser of a function-local static runs once even when threads race to it. The schema
  // is allocated and never freed, so references to it stay good while the program exits.
  static const scene::Schema* schema = [] {
    auto s = scene::Compile(embedded::manifest_schema);
    if (!s) {
      std::fprintf(stderr, "plugin: the embedded manifest schema does not compile: %s\n", s.error().Message().c_str());
      std::abort();
    }
    return new scene::Schema(std::move(*s));
  }();
  return *schema;
}

namespace {

// sample.data as a real run's emitted data reaches the binding: written as
// JSON and read back with its numbers as text. Null when it is no object.
json::Value sampleData(const Manifest& m) {
  auto text = json::Marshal(m.sample.data);
  if (!text) return nullptr;
  auto v = scene::decode(*text);
  if (!v || !v->is_object()) return nullptr;
  return std::move(*v);
}

}  // namespace

std::string_view ManifestSchemaText() { return embedded::manifest_schema; }

// Collects problems where checking can go on and stops where the next step would lack its input.
// Unreadable files, bad JSON and schema problems end the check; problems of the command and of the
// bound scene are gathered and returned together.
Checked CheckDir(const std::string& dir) {
  std::vector<std::string> problems;
  // Adds a last problem and hands back everything collected so far, so a missing template is
  // reported after the command's problems. The vector is moved out, so each use must return at
  // once.
  auto fail = [&problems](std::string p) {
    problems.push_back(std::move(p));
    return std::unexpected(std::move(problems));
  };
  auto text = base::ReadFile(base::Join(dir, "manifest.json"));
  if (!text) return fail("manifest.json: " + text.error().Message());
  auto value = scene::decode(*text);
  if (!value) return fail("manifest.json: not JSON: " + value.error().Message());
  scene::Problems schema_problems = ManifestSchema().Validate(*value);
  if (!schema_problems.empty()) {
    for (auto& p : schema_problems) problems.push_back("manifest.json " + p);
    return std::unexpected(std::move(problems));
  }
  // The text is decoded a second time, now into the struct, and only after the schema passed, so
  // mistakes of shape are reported with their place in the document.
  auto manifest = json::DecodeFirst<Manifest>(*text);
  if (!manifest) return fail("manifest.json: " + manifest.error().Message());

  const auto& command = manifest->run.command;
  if (command.empty() || command[0] != "python3")
    problems.push_back("manifest.json /run/command/0: must be \"python3\" in v0");
  // Starts after the interpreter. Just the items ending in .py are looked up, so an option such as
  // -u passes.
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string& item = command[i];
    if (item.size() >= 3 && item.ends_with(".py") && !base::Stat(base::Join(dir, item)))
      problems.push_back(base::Sprintf("manifest.json /run/command: %s is not in the plugin", item));
  }

  const std::string& scene_file = manifest->scene;
  auto templ_text = base::ReadFile(base::Join(dir, scene_file));
  if (!templ_text) return fail(base::Sprintf("manifest.json /scene: %s: %v", scene_file, templ_text.error()));
  auto templ = scene::decode(*templ_text);
  if (!templ) return fail(scene_file + ": not JSON: " + templ.error().Message());

  auto bound = scene::Expand(*templ, sampleData(*manifest));
  if (!bound) {
    problems.push_back(scene_file + " bound to sample.data: " + bound.error().Message());
  } else {
    for (const auto& p : scene::Validate(*bound)) problems.push_back(scene_file + " bound to sample.data " + p);
  }
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return Plugin{.manifest = std::move(*manifest), .dir = dir, .templ = std::move(*templ)};
}

base::Result<json::Value> Plugin::Preview() const { return scene::Expand(templ, sampleData(manifest)); }

}  // namespace pellora::plugin
