#include "scene/samples.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "json/parse.h"
#include "scene/samplefiles.h"

namespace pellora::scene {
namespace {

// One member of an object's JSON text: its decoded name and its value's
// text, as written.
struct rawMember {
  std::string name;
  std::string_view value;
};

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && jsonSpace(s[i])) ++i;
  return i;
}

// The end of the string token that starts at s[i] (a double quote).
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at s[i].
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !jsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The members of `text`, which holds one valid JSON object (checked by the
// caller), with each value's text as written.
std::vector<rawMember> membersOf(std::string_view text) {
  std::vector<rawMember> out;
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return out;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t keyEnd = skipString(text, i);
    auto key = json::Parse(text.substr(i, keyEnd - i));
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') break;
    const std::size_t start = skipSpace(text, i + 1);
    const std::size_t end = skipValue(text, start);
    out.push_back({key && key->is_string() ? key->get<std::string>() : "", text.substr(start, end - start)});
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return out;
}

// The `summary` of a document's text, when it is an object whose summary
// (its name matched as a record's member is) is a string.
std::string summaryOf(std::string_view doc) {
  auto v = json::Parse(doc);
  if (!v || !v->is_object()) return "";
  std::string summary;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!base::EqualFold(it.key(), "summary")) continue;
    if (it->is_string()) {
      summary = it->get<std::string>();
    } else if (!it->is_null()) {
      return "";
    }
  }
  return summary;
}

// The last element of a slash-separated path, as Go's path.Base gives it.
std::string lastElement(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

}  // namespace

base::Result<Event> ReadEvent(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return base::Fail(base::Errorf("not JSON: %w", v.error()));
  if (!v->is_object() && !v->is_null()) {
    const std::string kind = v->is_array() ? "array" : v->is_string() ? "string" : v->is_boolean() ? "bool" : "number";
    return base::Fail(base::Sprintf(
        "not JSON: json: cannot unmarshal %s into Go value of type map[string]json.RawMessage", kind));
  }
  Event ev;
  if (v->is_object() && v->contains("format")) {
    ev.Scene = std::string(text);
    ev.Summary = summaryOf(ev.Scene);
    return ev;
  }
  const base::Error neither(R"(neither a scene (no "format") nor a scene event (no "scene"))");
  std::optional<std::string_view> scene;
  for (const rawMember& m : membersOf(text)) {
    if (base::EqualFold(m.name, "scene")) {
      scene = m.value;
    } else if (base::EqualFold(m.name, "say")) {
      auto say = json::Parse(m.value);
      if (!say || (!say->is_string() && !say->is_null())) return base::Fail(neither);
      if (say->is_string()) ev.Say = say->get<std::string>();
    }
  }
  if (!scene || scene->empty()) return base::Fail(neither);
  ev.Scene = std::string(*scene);
  ev.Summary = summaryOf(ev.Scene);
  return ev;
}

std::vector<std::string> SampleNames() {
  std::vector<std::string> names;
  for (const sampleFile& f : sampleFiles()) names.push_back(base::TrimSuffix(f.name, ".json"));
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Event> Sample(std::string_view name) {
  const std::string file = lastElement(name) + ".json";
  for (const sampleFile& f : sampleFiles()) {
    if (f.name != file) continue;
    auto ev = ReadEvent(f.text);
    if (!ev) return std::nullopt;
    return std::move(*ev);
  }
  return std::nullopt;
}

}  // namespace pellora::scene
