#include "daemon/flows/rollup_scene.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catchup/text.h"
#include "daemon/flows/resumed.h"
#include "daemon/flows/rollup_lines.h"
#include "daemon/turn/backlog.h"
#include "walk/text.h"

namespace pellora::daemon {

namespace {

// "#" and exactly six hexadecimal digits; any other colour is left out.
bool sceneColour(const std::string& c) {
  return c.size() == 7 && c[0] == '#' &&
         std::all_of(c.begin() + 1, c.end(), [](char x) { return std::isxdigit(static_cast<unsigned char>(x)); });
}

json::Value rollupRow(const protocol::BacklogItem& item, const std::string& groupName) {
  json::Value row = json::Value::object();
  row["id"] = rollupRowID(item);
  std::string gist = base::TrimSpace(base::TrimSpace(item.gist).empty() ? firstWords(item.text, 12) : item.gist);
  row["gist"] = base::FirstRunes(gist.empty() ? "A briefing" : gist, 200);
  row["kind"] = kindOf(item);
  row["briefing_id"] = item.id;
  if (item.muted) row["muted"] = true;
  if (const std::string label = itemLabel(item); !label.empty() && label != groupName) {
    row["session"] = base::FirstRunes(label, 80);
  }
  if (sceneColour(item.identity.colour)) row["colour"] = item.identity.colour;
  return row;
}

// The scene format's limits: a rollup shows at most 40 groups of at most 100
// rows, and a document carries at most 200 cues. A bigger backlog is shown
// cut to them (the groups and rows come first in the order they need the
// user; the summary still counts them all), so the phone draws the scene
// rather than refusing it.
constexpr std::size_t kMaxGroups = 40, kMaxRows = 100, kMaxCues = 200;

json::Value rollupGroup(const std::string& key, const std::vector<const protocol::BacklogItem*>& members,
                        std::set<std::string>& shown) {
  const protocol::BacklogItem& first = *members.front();
  // Rows name their session when it differs from this name as made before
  // its fallback and its cut.
  const std::string name = catchup::orStr(first.project, itemLabel(first));
  json::Value rows = json::Value::array();
  for (std::size_t i = 0; i < members.size() && i < kMaxRows; ++i) {
    rows.push_back(rollupRow(*members[i], name));
    shown.insert(rows.back()["id"].get<std::string>());
  }

  json::Value group = json::Value::object();
  group["id"] = "g-" + sceneSafe(key, 76);
  group["name"] = base::FirstRunes(catchup::orStr(name, "A session"), 80);
  group["rows"] = std::move(rows);
  if (!first.session_id.empty()) group["session_id"] = base::FirstRunes(first.session_id, 120);
  if (sceneColour(first.identity.colour)) group["colour"] = first.identity.colour;
  return group;
}

}  // namespace

json::Value rollupScene(std::span<const protocol::BacklogItem> items, const json::Value& cues) {
  if (items.empty()) return nullptr;
  std::vector<std::string> keys;
  std::map<std::string, std::vector<const protocol::BacklogItem*>> members;
  for (const protocol::BacklogItem& item : items) {
    const std::string key = catchup::orStr(item.project, item.session_id);
    auto& list = members[key];
    if (list.empty()) keys.push_back(key);
    list.push_back(&item);
  }
  json::Value groups = json::Value::array();
  std::set<std::string> shown;  // the ids of the rows in the scene
  for (std::size_t i = 0; i < keys.size() && i < kMaxGroups; ++i) {
    groups.push_back(rollupGroup(keys[i], members[keys[i]], shown));
  }
  std::set<std::string> left;  // the ids of the rows cut
  for (const protocol::BacklogItem& item : items) {
    if (std::string id = rollupRowID(item); !shown.contains(id)) left.insert(std::move(id));
  }

  json::Value root = json::Value::object();
  root["type"] = "rollup";
  root["id"] = "rollup";
  root["eyebrow"] = "Waiting";
  root["groups"] = std::move(groups);

  json::Value scene = json::Value::object();
  scene["format"] = "pellora.scene/0";
  scene["minor"] = 3;
  scene["title"] = "Waiting briefings";
  scene["summary"] = rollupSummary(items);
  scene["root"] = std::move(root);
  if (cues.is_array() && !cues.empty()) {
    json::Value kept = json::Value::array();
    for (const json::Value& cue : cues) {
      if (kept.size() == kMaxCues) break;
      const json::Value* target = cue.is_object() && cue.contains("target") ? &cue["target"] : nullptr;
      if (target && target->is_string() && left.contains(target->get<std::string>())) continue;
      kept.push_back(deepCopy(cue));
    }
    if (!kept.empty()) scene["cues"] = std::move(kept);
  }
  return scene;
}

std::string rollupSummary(std::span<const protocol::BacklogItem> items) {
  std::vector<std::string> parts;
  for (const auto& [kind, n] : kindCounts(items)) parts.push_back(base::Sprintf("%d %s", n, kindNoun(kind, n)));
  return base::Sprintf("%d waiting: %s.", items.size(), walk::joinAnd(parts));
}

}  // namespace pellora::daemon
