#include "scene/adapt.h"

#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "json/marshal.h"
#include "scene/scene.h"
#include "scene/schema.h"

namespace pellora::scene {
namespace {

using json::Value;

const Value& nullValue() {
  static const Value v;
  return v;
}

// The member `key` of `v`, or null when `v` is no object or lacks it.
const Value& nodeMember(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullValue();
  auto it = v.find(key);
  return it == v.end() ? nullValue() : *it;
}

bool hasMember(const Value& v, std::string_view key) { return v.is_object() && v.find(key) != v.end(); }

// A string member, or "" when it is absent or not a string.
std::string textOf(const Value& v, std::string_view key) {
  const Value& m = nodeMember(v, key);
  return m.is_string() ? m.get<std::string>() : "";
}

bool flagSet(const Value& v, std::string_view key) {
  const Value& m = nodeMember(v, key);
  return m.is_boolean() && m.get<bool>();
}

// Copies `key` from `from` to `to` when `from` has it, whatever its value.
void copyIfPresent(Value& to, const Value& from, std::string_view key) {
  if (!from.is_object()) return;
  if (auto it = from.find(key); it != from.end()) to[std::string(key)] = *it;
}

void copyEach(Value& to, const Value& from, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) copyIfPresent(to, from, k);
}

bool draws(const NodeTypes& types, std::string_view type) { return types.find(std::string(type)) != types.end(); }

// The array member `key`, or an empty array.
const Value& listOf(const Value& v, std::string_view key) {
  static const Value empty = Value::array();
  const Value& m = nodeMember(v, key);
  return m.is_array() ? m : empty;
}

// A list node of `items`, with `eyebrow` when it is not empty and the
// source node's `id`, `style` and `enter`.
Value listNode(Value items, const std::string& eyebrow, const Value& from) {
  Value list = Value::object();
  list["type"] = "list";
  list["items"] = std::move(items);
  if (!eyebrow.empty()) list["eyebrow"] = eyebrow;
  copyEach(list, from, {"id", "style", "enter"});
  return list;
}

Value textNode(Value text) {
  Value t = Value::object();
  t["type"] = "text";
  t["text"] = std::move(text);
  return t;
}

// --- stop numbers ----------------------------------------------------------

bool numberedByPlace(const Value& tour) {
  if (textOf(tour, "numbers") == "stops") return false;
  for (const Value& e : listOf(tour, "stops"))
    if (hasMember(e, "first_stop")) return false;
  return true;
}

// --- the walkthrough blocks --------------------------------------------------

Value diffAsCode(const Value& diff) {
  std::vector<std::string> kept;
  for (const std::string& line : base::Split(textOf(diff, "source"), "\n")) {
    if (base::HasPrefix(line, "-")) continue;
    kept.push_back(line.empty() ? line : line.substr(1));
  }
  Value code = Value::object();
  code["type"] = "code";
  code["source"] = base::Join(kept, "\n");
  copyEach(code, diff, {"id", "style", "enter", "eyebrow", "path", "first_line", "language", "comments"});
  Value highlights = Value::array();
  for (const Value& h : listOf(diff, "highlights"))
    if (h.is_object() && !flagSet(h, "old")) highlights.push_back(h);
  if (!highlights.empty()) code["highlights"] = std::move(highlights);
  return code;
}

Value railLine(const Value& tour) {
  const Value& stops = listOf(tour, "stops");
  const bool byPlace = numberedByPlace(tour);
  const Value& current = nodeMember(tour, "current");
  std::optional<std::string> line;
  for (std::size_t i = 0; i < stops.size() && current.is_string(); ++i) {
    const Value& entry = stops[i];
    const std::string id = textOf(entry, "id");
    if (id.empty() || id != current.get_ref<const std::string&>()) continue;
    const std::string title = textOf(entry, "title");
    const std::string number = TourStopNumber(tour, entry, i);
    if (base::Contains(number, "\u2013")) {
      line = base::Sprintf("Stops %s: %s", number, title);
    } else if (number.empty()) {
      line = title;
    } else if (byPlace) {
      line = base::Sprintf("Stop %s of %d: %s", number, stops.size(), title);
    } else {
      line = base::Sprintf("Stop %s: %s", number, title);
    }
  }
  if (!line) line = base::Sprintf(byPlace ? "A tour of %d stops" : "A tour in %d chapters", stops.size());
  Value t = Value::object();
  t["type"] = "text";
  t["role"] = "eyebrow";
  t["text"] = *line;
  return t;
}

Value tourList(const Value& tour) {
  const std::string bookmark = textOf(tour, "bookmark"), current = textOf(tour, "current");
  Value items = Value::array();
  const Value& stops = listOf(tour, "stops");
  for (std::size_t i = 0; i < stops.size(); ++i) {
    const Value& entry = stops[i].is_object() ? stops[i] : nullValue();
    Value item = Value::object();
    copyIfPresent(item, entry, "title");
    std::string number = TourStopNumber(tour, entry, i);
    if (!number.empty()) {
      number = number.substr(0, number.find("\u2013"));
      item["rank"] = std::stoll(number);
    }
    copyEach(item, entry, {"id", "detail", "enter"});
    if (hasMember(entry, "skim")) {
      item["tag"] = entry["skim"];
      item["muted"] = true;
    }
    const std::string id = textOf(entry, "id");
    if (!id.empty() && id == bookmark) {
      item["tag"] = "bookmark";
      item["tone"] = "amber";
    } else if (!id.empty() && id == current) {
      item["tag"] = "now";
      item["tone"] = "accent";
    }
    items.push_back(std::move(item));
  }
  std::string eyebrow = textOf(tour, "title");
  if (eyebrow.empty()) eyebrow = textOf(tour, "eyebrow");
  return listNode(std::move(items), eyebrow, tour);
}

Value sequenceList(const Value& seq) {
  const Value& lanes = listOf(seq, "lanes");
  auto end = [&](const Value& m) -> std::string {
    auto n = intOf(m);
    if (!n || *n < 0 || static_cast<std::size_t>(*n) >= lanes.size()) return "?";
    const Value& lane = lanes[static_cast<std::size_t>(*n)];
    return lane.is_string() ? lane.get<std::string>() : "";
  };
  Value items = Value::array();
  const Value& messages = listOf(seq, "messages");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Value& m = messages[i];
    std::string detail = end(nodeMember(m, "from")) + " to " + end(nodeMember(m, "to"));
    if (const std::string note = textOf(m, "note"); !note.empty()) detail += ": " + note;
    Value item = Value::object();
    item["rank"] = i + 1;
    if (hasMember(m, "label")) item["title"] = m["label"];
    item["detail"] = detail;
    copyEach(item, m, {"id", "enter"});
    if (flagSet(m, "alt")) {
      item["tone"] = "red";
      item["tag"] = "should not happen";
    }
    items.push_back(std::move(item));
  }
  return listNode(std::move(items), textOf(seq, "eyebrow"), seq);
}

Value graphList(const Value& graph) {
  std::map<std::string, std::string> labels;
  for (const Value& n : listOf(graph, "nodes")) labels[textOf(n, "id")] = textOf(n, "label");
  std::map<std::string, std::vector<std::string>> callees;
  for (const Value& e : listOf(graph, "edges")) {
    auto to = labels.find(textOf(e, "to"));
    callees[textOf(e, "from")].push_back(to == labels.end() ? "" : to->second);
  }
  Value items = Value::array();
  for (const Value& n : listOf(graph, "nodes")) {
    Value item = Value::object();
    if (hasMember(n, "label")) item["title"] = n["label"];
    copyEach(item, n, {"id", "tone", "enter"});
    std::string detail = textOf(n, "detail");
    if (auto calls = callees.find(textOf(n, "id")); calls != callees.end() && nodeMember(n, "id").is_string()) {
      if (!detail.empty()) detail += ". ";
      detail += "Calls " + base::Join(calls->second, ", ");
    }
    if (!detail.empty()) item["detail"] = detail;
    items.push_back(std::move(item));
  }
  return listNode(std::move(items), textOf(graph, "eyebrow"), graph);
}

std::string_view fileTone(std::string_view status) {
  if (status == "added") return "green";
  if (status == "modified") return "amber";
  if (status == "removed") return "red";
  if (status == "renamed") return "accent";
  return "";
}

Value fileList(const Value& tree) {
  Value items = Value::array();
  for (const Value& f : listOf(tree, "files")) {
    Value item = Value::object();
    if (hasMember(f, "path")) item["title"] = f["path"];
    copyEach(item, f, {"id", "muted", "enter"});
    if (const std::string status = textOf(f, "status"); !status.empty()) {
      item["tag"] = status;
      item["tone"] = fileTone(status);
    }
    std::vector<std::string> parts;
    for (std::string_view k : {"change", "note"})
      if (std::string s = textOf(f, k); !s.empty()) parts.push_back(std::move(s));
    if (!parts.empty()) item["detail"] = base::Join(parts, ". ");
    items.push_back(std::move(item));
  }
  std::string eyebrow = textOf(tree, "eyebrow");
  if (eyebrow.empty()) eyebrow = textOf(tree, "root");
  return listNode(std::move(items), eyebrow, tree);
}

// --- the rollup ----------------------------------------------------------------

struct kindLook {
  std::string_view tag, tone;
};

const std::map<std::string, kindLook, std::less<>>& rollupKinds() {
  static const std::map<std::string, kindLook, std::less<>> kinds{
      {"decision", {"decision", "amber"}}, {"question", {"question", "amber"}}, {"snag", {"snag", "red"}},
      {"progress", {"progress", ""}},      {"done", {"done", "green"}},
  };
  return kinds;
}

// --- nodes -----------------------------------------------------------------------

std::optional<Value> adaptNode(const Value& v, const NodeTypes& types);

Value adaptedChildren(const Value& children, const NodeTypes& types) {
  Value out = Value::array();
  for (const Value& child : children)
    if (auto a = adaptNode(child, types)) out.push_back(std::move(*a));
  return out;
}

std::optional<Value> adaptNode(const Value& v, const NodeTypes& types) {
  if (!v.is_object()) return v;
  const std::string type = textOf(v, "type");
  if (draws(types, type)) {
    const bool drawsComments = draws(types, "comment");
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (key == "fallback" || (key == "comments" && !drawsComments)) continue;
      if (key == "children" && it->is_array()) {
        out[key] = adaptedChildren(*it, types);
      } else {
        out[key] = *it;
      }
    }
    if ((type == "code" || type == "diff") && !drawsComments && draws(types, "stack")) {
      std::vector<Value> lines = commentTexts(nodeMember(v, "comments"), types);
      if (!lines.empty()) {
        Value stack = Value::object();
        stack["type"] = "stack";
        Value children = Value::array();
        children.push_back(std::move(out));
        for (Value& line : lines) children.push_back(std::move(line));
        stack["children"] = std::move(children);
        return stack;
      }
    }
    return out;
  }
  if (auto fb = v.find("fallback"); fb != v.end()) return adaptNode(*fb, types);
  if (auto replacement = builtinFallback(v, types)) return adaptNode(*replacement, types);
  if (const Value& children = nodeMember(v, "children");
      children.is_array() && !children.empty() && draws(types, "stack")) {
    Value stack = Value::object();
    stack["type"] = "stack";
    stack["children"] = children;
    return adaptNode(stack, types);
  }
  if (draws(types, "text")) {
    for (std::string_view key : {"text", "title"}) {
      if (const std::string s = textOf(v, key); !s.empty()) return textNode(s);
    }
  }
  return std::nullopt;
}

// Every `id` string of `v`, leaving out what stands inside a `fallback`.
void collectIDs(const Value& v, std::unordered_set<std::string>& ids) {
  if (v.is_object()) {
    if (auto id = v.find("id"); id != v.end() && id->is_string()) ids.insert(id->get<std::string>());
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() != "fallback") collectIDs(*it, ids);
  } else if (v.is_array()) {
    for (const Value& e : v) collectIDs(e, ids);
  }
}

}  // namespace

std::string commentLine(const Value& comment) {
  std::vector<std::string> parts;
  if (std::string author = textOf(comment, "author"); !author.empty()) parts.push_back(std::move(author));
  if (auto line = intOf(nodeMember(comment, "line"))) parts.push_back(base::Sprintf("line %d", *line));
  const std::string text = textOf(comment, "text");
  if (parts.empty()) return text;
  return base::Join(parts, ", ") + ": " + text;
}

std::vector<Value> commentTexts(const Value& comments, const NodeTypes& types) {
  std::vector<Value> out;
  if (!draws(types, "text") || !comments.is_array()) return out;
  for (const Value& c : comments) {
    Value t = textNode(commentLine(c));
    t["color"] = "amber";
    copyEach(t, c, {"id", "enter"});
    out.push_back(std::move(t));
  }
  return out;
}

Value rollupItem(const Value& row) {
  Value item = Value::object();
  if (hasMember(row, "gist")) item["title"] = row["gist"];
  copyEach(item, row, {"id", "enter"});
  std::vector<std::string> detail;
  for (std::string_view k : {"session", "time"})
    if (std::string s = textOf(row, k); !s.empty()) detail.push_back(std::move(s));
  if (!detail.empty()) item["detail"] = base::Join(detail, " \u00b7 ");
  std::string label, tone;
  if (auto kind = rollupKinds().find(textOf(row, "kind")); kind != rollupKinds().end()) {
    label = kind->second.tag;
    tone = kind->second.tone;
  }
  if (std::string tag = textOf(row, "tag"); !tag.empty()) label = std::move(tag);
  if (std::string own = textOf(row, "tone"); !own.empty()) tone = std::move(own);
  const std::string state = textOf(row, "state");
  if (state == "heard") {
    item["done"] = true;
    label = textOf(row, "answered");
    if (label.empty()) label = "heard";
    tone = "green";
  } else if (state == "later") {
    item["muted"] = true;
    label = "later";
    tone.clear();
  }
  if (!label.empty()) item["tag"] = label;
  if (!tone.empty()) item["tone"] = tone;
  return item;
}

std::optional<Value> rollupFallback(const Value& node, const NodeTypes& types) {
  if (!draws(types, "list")) return std::nullopt;
  std::string heading = textOf(node, "eyebrow");
  if (heading.empty()) heading = "Waiting";
  long long waiting = 0;
  std::vector<Value> lists;
  for (const Value& group : listOf(node, "groups")) {
    const Value& collapse = nodeMember(group, "collapse");
    const bool folded = collapse.is_object() && !flagSet(collapse, "open");
    std::unordered_set<std::string> foldedIDs;
    if (folded) {
      for (const Value& id : listOf(collapse, "rows"))
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) foldedIDs.insert(id.get<std::string>());
    }
    Value items = Value::array();
    bool collapsedShown = false;
    for (const Value& row : listOf(group, "rows")) {
      const std::string state = textOf(row, "state");
      if (state == "gone") continue;
      if (state != "heard") ++waiting;
      if (folded && foldedIDs.count(textOf(row, "id")) > 0 && nodeMember(row, "id").is_string()) {
        if (!collapsedShown) {
          Value item = Value::object();
          copyIfPresent(item, collapse, "title");
          item["muted"] = true;
          copyIfPresent(item, collapse, "id");
          items.push_back(std::move(item));
          collapsedShown = true;
        }
        continue;
      }
      items.push_back(rollupItem(row));
    }
    if (items.empty()) continue;
    Value list = Value::object();
    list["type"] = "list";
    list["eyebrow"] = textOf(group, "name");
    list["items"] = std::move(items);
    copyIfPresent(list, group, "id");
    lists.push_back(std::move(list));
  }
  if (const Value& notes = listOf(node, "notes"); !notes.empty()) {
    Value items = Value::array();
    for (const Value& n : notes) {
      Value item = Value::object();
      if (hasMember(n, "text")) item["note"] = n["text"];
      copyEach(item, n, {"id", "enter"});
      items.push_back(std::move(item));
    }
    Value list = Value::object();
    list["type"] = "list";
    list["items"] = std::move(items);
    lists.push_back(std::move(list));
  }
  if (draws(types, "stack")) {
    Value stack = Value::object();
    stack["type"] = "stack";
    stack["spacing"] = 14;
    Value children = Value::array();
    if (draws(types, "text")) {
      Value header = Value::object();
      header["type"] = "text";
      header["role"] = "eyebrow";
      header["text"] = base::Sprintf("%s \u00b7 %d", heading, waiting);
      children.push_back(std::move(header));
    }
    for (Value& l : lists) children.push_back(std::move(l));
    stack["children"] = std::move(children);
    copyEach(stack, node, {"id", "style", "enter"});
    return stack;
  }
  if (lists.empty()) return std::nullopt;
  return std::move(lists.front());
}

std::optional<Value> builtinFallback(const Value& node, const NodeTypes& types) {
  const std::string type = textOf(node, "type");
  if (type == "rollup") return rollupFallback(node, types);
  if (type == "diff") {
    if (!draws(types, "code")) return std::nullopt;
    return diffAsCode(node);
  }
  if (type == "comment") {
    if (!draws(types, "text")) return std::nullopt;
    return textNode(commentLine(node));
  }
  if (type == "tour" && textOf(node, "layout") == "rail") {
    if (!draws(types, "text")) return std::nullopt;
    return railLine(node);
  }
  if (type != "tour" && type != "sequence" && type != "callgraph" && type != "filetree") return std::nullopt;
  if (!draws(types, "list")) return std::nullopt;
  if (type == "tour") return tourList(node);
  if (type == "sequence") return sequenceList(node);
  if (type == "callgraph") return graphList(node);
  return fileList(node);
}

Value Adapt(const Value& doc, const NodeTypes& types) {
  if (!doc.is_object() || types.empty()) return doc;
  Value out = Value::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "root") {
      auto root = adaptNode(*it, types);
      out["root"] = root ? std::move(*root) : textNode(nodeMember(doc, "summary"));
    } else {
      out[it.key()] = *it;
    }
  }
  if (auto cues = out.find("cues"); cues != out.end() && cues->is_array()) {
    std::unordered_set<std::string> ids;
    collectIDs(nodeMember(out, "root"), ids);
    Value kept = Value::array();
    for (const Value& cue : *cues) {
      const Value& target = nodeMember(cue, "target");
      if (target.is_string() && ids.count(target.get<std::string>()) > 0) kept.push_back(cue);
    }
    if (kept.size() != cues->size()) *cues = std::move(kept);
  }
  return out;
}

}  // namespace pellora::scene
