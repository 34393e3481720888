#include "plugin/manifest.h"

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "json/record.h"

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
    if (!entry.empty() && entry[0] == '~') roots.push_back(base::Clean(base::Join(home, entry.substr(1))));
    else roots.push_back(base::Clean(entry));
  }
  return roots;
}

bool PathWithin(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/');
}

bool Capabilities::CanRead(std::string_view path) const {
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
