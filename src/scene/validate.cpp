// Whether a scene document may be shown: the schema, then distinct ids and
// cue targets, then the node rules.
#include <map>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "scene/rules.h"
#include "scene/schema.h"

namespace pellora::scene {

namespace {

// Registers every id below the top level with its place, in walk order:
// an object's own id before its members, members in byte order of names.
void collectOwners(const json::Value& v, std::string& place, bool top, std::map<std::string, std::string>& owners,
                   Problems& out) {
  if (v.is_object()) {
    // The document's own id is not registered, so a node may repeat it, and it is no cue target by
    // itself.
    if (auto id = v.find("id"); !top && id != v.end() && id->is_string()) {
      const std::string& name = id->get_ref<const std::string&>();
      if (auto owner = owners.find(name); owner != owners.end()) {
        out.push_back(base::Sprintf("%s: id %q is already used at %s", place, name, owner->second));
      } else {
        // The first place stays the owner, so a third use is reported against the first, not the
        // second.
        owners.emplace(name, place);
      }
    }
    // One string holds the place for the whole walk. Every step appends its part and cuts back to
    // this length, so "/root/children" is "/root" again before the next member.
    const std::size_t keep = place.size();
    for (const auto& [name, member] : membersByName(v)) {
      // Cues are left out, so an id inside one neither clashes with a node's nor becomes a target.
      if (top && *name == "cues") continue;
      place += '/';
      place += *name;
      collectOwners(*member, place, false, owners, out);
      place.resize(keep);
    }
  } else if (v.is_array()) {
    const std::size_t keep = place.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
      place += '/';
      place += std::to_string(i);
      collectOwners(v[i], place, false, owners, out);
      place.resize(keep);
    }
  }
}

}  // namespace

Problems checkReferences(const json::Value& doc) {
  Problems out;
  std::map<std::string, std::string> owners;
  std::string place;
  // The walk has to finish before the cues are read, since a target may sit anywhere in the
  // document.
  collectOwners(doc, place, true, owners, out);
  if (!doc.is_object()) return out;
  auto cues = doc.find("cues");
  if (cues == doc.end() || !cues->is_array()) return out;
  for (std::size_t i = 0; i < cues->size(); ++i) {
    const json::Value& cue = (*cues)[i];
    std::string target;
    if (cue.is_object())
      if (auto t = cue.find("target"); t != cue.end() && t->is_string()) target = t->get<std::string>();
    if (!owners.contains(target))
      out.push_back(base::Sprintf("/cues/%d: target %q is not the id of any node or item", i, target));
    if (!cue.is_object() || (!cue.contains("word") && !cue.contains("at")))
      out.push_back(base::Sprintf("/cues/%d: needs \"word\" or \"at\"", i));
  }
  return out;
}

Problems Validate(const json::Value& doc) {
  Problems out = SceneSchema().Validate(doc);
  // Schema problems are returned alone, so the later checks run only on documents that passed the
  // schema.
  if (!out.empty()) return out;
  out = checkReferences(doc);
  Problems rules = checkWalkthrough(doc);
  out.insert(out.end(), std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()));
  return out;
}

Checked ValidateJSON(std::string_view text) {
  Checked c;
  auto doc = decode(text);
  if (!doc) {
    c.problems.push_back("/: not JSON: " + doc.error().Message());
    return c;
  }
  // Validate has to read the document before the move below empties it. The document is handed
  // over even when problems were found; it stays unset only when the text does not decode.
  c.problems = Validate(*doc);
  c.doc = std::move(*doc);
  return c;
}

}  // namespace pellora::scene
