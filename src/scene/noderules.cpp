// The node rules of the walkthrough blocks (code views, diffs, tours,
// sequence diagrams, call graphs) and of the rollup, which a schema cannot
// say, and the numbering of tour stops.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "scene/rules.h"
#include "scene/schema.h"

namespace pellora::scene {

namespace {

// Null means either that `v` is no object or that it lacks the member, and the rules treat both
// alike. The pointer leads into `v` itself and lasts only as long as `v` is left unchanged.
const json::Value* ruleMember(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// Empty both for a missing member and for one that intOf does not take as an integer, so callers
// cannot tell the two apart.
std::optional<long long> ruleInt(const json::Value& v, std::string_view name) {
  const json::Value* m = ruleMember(v, name);
  return m ? intOf(*m) : std::nullopt;
}

// Points at the string inside the document, without a copy; null when the member is missing or of
// another type.
const std::string* ruleString(const json::Value& v, std::string_view name) {
  const json::Value* m = ruleMember(v, name);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Only a JSON true counts: a missing member, the number 1 or the string "true" all read as false.
bool ruleTrue(const json::Value& v, std::string_view name) {
  const json::Value* m = ruleMember(v, name);
  return m && m->is_boolean() && m->get<bool>();
}

// The entries of an array member, or none.
const json::Value::array_t& ruleEntries(const json::Value& v, std::string_view name) {
  // The result is a reference, so the empty case needs an array that outlives the call. Loops over
  // a missing member then simply run zero times.
  static const json::Value::array_t kNone;
  const json::Value* m = ruleMember(v, name);
  return m && m->is_array() ? m->get_ref<const json::Value::array_t&>() : kNone;
}

// The string ids of the entries of an array member.
std::set<std::string> ruleIds(const json::Value& v, std::string_view name) {
  // Repeated ids fold into one, and the set's sorted order is the order in which checkRollup lists
  // a group's rows.
  std::set<std::string> ids;
  for (const auto& e : ruleEntries(v, name))
    if (const std::string* id = ruleString(e, "id")) ids.insert(*id);
  return ids;
}

// A byte quoted as a message quotes one: ASCII as itself, the first byte
// of a longer character as "\x" and two hex digits.
std::string ruleQuotedByte(unsigned char b) {
  // Part of a multi-byte character is not valid UTF-8 alone, so it is spelled out: a line starting
  // with "é" is quoted as "\xc3".
  if (b < 0x80) return base::Sprintf("%q", std::string(1, static_cast<char>(b)));
  return base::Sprintf("\"\\x%02x\"", b);
}

// One `place` string is shared by the whole walk: each level appends its step, recurses, then cuts
// back to the length it had, so every call leaves `place` as it found it. A node's own problems
// come before those of its members.
void walkRules(const json::Value& v, std::string& place, Problems& out) {
  if (v.is_array()) {
    const std::size_t keep = place.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
      place += '/';
      place += std::to_string(i);
      walkRules(v[i], place, out);
      place.resize(keep);
    }
    return;
  }
  if (!v.is_object()) return;
  // The checks below may rely on "type" being a string; checkCode dereferences it without testing.
  if (const std::string* type = ruleString(v, "type")) {
    Problems found;
    if (*type == "code" || *type == "diff") found = checkCode(v, place);
    else if (*type == "tour") found = checkTour(v, place);
    else if (*type == "sequence") found = checkSequence(v, place);
    else if (*type == "callgraph") found = checkGraph(v, place);
    else if (*type == "rollup") found = checkRollup(v, place);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // Every member is walked, not just "children", so a node is checked wherever it sits in the
  // document.
  const std::size_t keep = place.size();
  for (const auto& [name, member] : membersByName(v)) {
    place += '/';
    place += *name;
    walkRules(*member, place, out);
    place.resize(keep);
  }
}

}  // namespace

// The place starts empty, so the document's "root" member becomes "/root".
Problems checkWalkthrough(const json::Value& doc) {
  Problems out;
  std::string place;
  walkRules(doc, place, out);
  return out;
}

// Two counters run down the source. A "+" line advances the new side, a "-" line the old side, and
// any other line of a diff both. With first_line 10, old_first_line 8 and the lines " a", "-b",
// "+c", the new side is {10, 11} and the old side {8, 9}. A code node fills only the new side, and
// there a leading "+" or "-" is plain text.
std::pair<std::set<long long>, std::set<long long>> codeLines(const json::Value& node) {
  std::set<long long> fresh, old;
  const bool diff = ruleString(node, "type") && *ruleString(node, "type") == "diff";
  const long long first = ruleInt(node, "first_line").value_or(1);
  // A diff without its own old_first_line starts both sides at the same number.
  long long next = first, nextOld = diff ? ruleInt(node, "old_first_line").value_or(first) : first;
  const std::string* source = ruleString(node, "source");
  std::string_view text = source ? std::string_view(*source) : std::string_view();
  // The text after the last newline counts as a line even when empty: "a\n" has two lines, and an
  // empty or missing source has one.
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (diff && line.starts_with('+')) {
      fresh.insert(next++);
    } else if (diff && line.starts_with('-')) {
      old.insert(nextOld++);
    } else {
      fresh.insert(next++);
      if (diff) old.insert(nextOld++);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {fresh, old};
}

// The two ends describe the whole set only because codeLines numbers each side without gaps.
std::string span(const std::set<long long>& lines) {
  if (lines.empty()) return "none";
  return base::Sprintf("%d to %d", *lines.begin(), *lines.rbegin());
}

// Needs a node whose "type" is a string, which walkRules has made sure of. Lines are checked
// against the numbers codeLines gives, not against positions in the source.
Problems checkCode(const json::Value& node, const std::string& place) {
  Problems out;
  const bool diff = *ruleString(node, "type") == "diff";
  if (diff) {
    const std::string* source = ruleString(node, "source");
    std::string_view text = source ? std::string_view(*source) : std::string_view();
    long long number = 1;
    for (std::size_t start = 0;; ++number) {
      std::size_t end = text.find('\n', start);
      std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // An empty line passes and is counted by codeLines as an unchanged line, on both sides.
      if (!line.empty() && line[0] != '+' && line[0] != '-' && line[0] != ' ') {
        out.push_back(base::Sprintf(
            "%s/source: line %d of the hunk starts with %s; every line of a diff starts with \"+\", \"-\" or a space",
            place, number, ruleQuotedByte(static_cast<unsigned char>(line[0]))));
        // Only the first bad line is reported; the checks below still run, with codeLines taking
        // such lines as unchanged ones.
        break;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  const auto [fresh, old] = codeLines(node);
  if (diff) {
    const auto& highlights = ruleEntries(node, "highlights");
    for (std::size_t i = 0; i < highlights.size(); ++i) {
      std::optional<long long> line = ruleInt(highlights[i], "line");
      if (!line || *line < 1) continue;
      // The same number can mean different lines on the two sides, so "old" picks the set to look
      // in and also the range quoted in the message.
      const auto& side = ruleTrue(highlights[i], "old") ? old : fresh;
      if (!side.contains(*line))
        out.push_back(base::Sprintf("%s/highlights/%d: line %d is not shown (lines %s)", place, i, *line, span(side)));
    }
  }
  // Folds and comments use new-side numbers even in a diff, so a removed line cannot be named by
  // either.
  const auto& folds = ruleEntries(node, "folds");
  for (std::size_t i = 0; i < folds.size(); ++i) {
    std::optional<long long> from = ruleInt(folds[i], "from"), through = ruleInt(folds[i], "through");
    if (!from || !through) continue;
    if (*through < *from) {
      out.push_back(base::Sprintf("%s/folds/%d: through (%d) is before from (%d)", place, i, *through, *from));
    } else if (!fresh.contains(*from) || !fresh.contains(*through)) {
      out.push_back(base::Sprintf("%s/folds/%d: lines %d to %d are not all shown (lines %s)", place, i, *from,
                                  *through, span(fresh)));
    }
  }
  const auto& comments = ruleEntries(node, "comments");
  for (std::size_t i = 0; i < comments.size(); ++i) {
    std::optional<long long> line = ruleInt(comments[i], "line");
    // Unlike a highlight or a fold, which is passed over when its numbers are missing, a comment
    // without a line is itself a problem.
    if (!line) {
      out.push_back(base::Sprintf("%s/comments/%d: a comment in code needs the line it goes under", place, i));
    } else if (!fresh.contains(*line)) {
      out.push_back(base::Sprintf("%s/comments/%d: line %d is not shown (lines %s)", place, i, *line, span(fresh)));
    }
  }
  return out;
}

// Both "current" and "bookmark" must name a stop of this same tour; when absent they are skipped,
// except that a held tour must have a bookmark.
Problems checkTour(const json::Value& node, const std::string& place) {
  Problems out;
  const std::set<std::string> ids = ruleIds(node, "stops");
  for (std::string_view member : {"current", "bookmark"}) {
    const std::string* id = ruleString(node, member);
    if (id && !ids.contains(*id))
      out.push_back(base::Sprintf("%s/%s: %q is not the id of one of this tour's stops", place, member, *id));
  }
  if (ruleTrue(node, "held") && !ruleMember(node, "bookmark"))
    out.push_back(base::Sprintf("%s/held: a held tour needs a bookmark, the stop being held", place));
  const auto& stops = ruleEntries(node, "stops");
  for (std::size_t i = 0; i < stops.size(); ++i) {
    std::optional<long long> last = ruleInt(stops[i], "last_stop");
    // A first_stop alone is fine, so only entries with a last_stop are looked at. Equal numbers
    // pass: 4 to 4 is accepted, 4 to 3 is reported.
    if (!last) continue;
    std::optional<long long> first = ruleInt(stops[i], "first_stop");
    if (!first) {
      out.push_back(base::Sprintf("%s/stops/%d/last_stop: a last stop needs a first_stop", place, i));
    } else if (*first > *last) {
      out.push_back(base::Sprintf("%s/stops/%d/last_stop: %d is before its first_stop, %d", place, i, *last, *first));
    }
  }
  return out;
}

Problems checkSequence(const json::Value& node, const std::string& place) {
  Problems out;
  // Made signed so that it compares with the lane numbers without conversion. With 3 lanes the
  // highest valid number is 2, and 3 is reported.
  const long long lanes = static_cast<long long>(ruleEntries(node, "lanes").size());
  const auto& messages = ruleEntries(node, "messages");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (std::string_view member : {"from", "to"}) {
      std::optional<long long> lane = ruleInt(messages[i], member);
      if (lane && *lane >= lanes)
        out.push_back(base::Sprintf("%s/messages/%d/%s: lane %d does not exist; lanes are counted from 0 and there are %d",
                                    place, i, member, *lane, lanes));
    }
  }
  return out;
}

Problems checkGraph(const json::Value& node, const std::string& place) {
  Problems out;
  const std::set<std::string> ids = ruleIds(node, "nodes");
  const auto& edges = ruleEntries(node, "edges");
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // Each end is checked separately, so an edge with two unknown ids gives two problems. An edge
    // from a node to itself passes.
    for (std::string_view member : {"from", "to"}) {
      const std::string* id = ruleString(edges[i], member);
      if (id && !ids.contains(*id))
        out.push_back(
            base::Sprintf("%s/edges/%d/%s: %q is not the id of one of this graph's nodes", place, i, member, *id));
    }
  }
  return out;
}

Problems checkRollup(const json::Value& node, const std::string& place) {
  Problems out;
  // Maps each collapsed row to the place that first named it. It lives across all groups, so an id
  // named again in a later group is caught as well.
  std::map<std::string, std::string> collapsed;
  const auto& groups = ruleEntries(node, "groups");
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const json::Value* collapse = ruleMember(groups[g], "collapse");
    if (!collapse || !collapse->is_object()) continue;
    const std::set<std::string> rows = ruleIds(groups[g], "rows");
    std::string listed;
    for (const auto& id : rows) listed += (listed.empty() ? "" : ", ") + id;
    const auto& named = ruleEntries(*collapse, "rows");
    for (std::size_t c = 0; c < named.size(); ++c) {
      const std::string entry = named[c].is_string() ? named[c].get<std::string>() : std::string();
      const std::string at = base::Sprintf("%s/groups/%d/collapse/rows/%d", place, g, c);
      // Membership comes first, so only ids that are rows of their group are ever recorded. With
      // rows a and b and the collapse list [a, a], the second entry is reported as already
      // collapsed at ".../collapse/rows/0".
      if (!rows.contains(entry)) {
        out.push_back(base::Sprintf("%s: %q is not one of this group's rows (%s)", at, entry, listed));
      } else if (auto first = collapsed.find(entry); first != collapsed.end()) {
        out.push_back(base::Sprintf("%s: %q is already collapsed at %s", at, entry, first->second));
      } else {
        collapsed.emplace(entry, at);
      }
    }
  }
  return out;
}

// An entry's own numbers win over its position: first_stop 4 with last_stop 6 gives "4–6", and 4
// with no last_stop, or one not above 4, gives "4". Otherwise the position is used, unless the
// tour rules it out; an empty string means that no number is shown.
std::string TourStopNumber(const json::Value& tour, const json::Value& entry, std::size_t index) {
  if (ruleMember(entry, "first_stop")) {
    std::optional<long long> first = ruleInt(entry, "first_stop");
    std::optional<long long> last = ruleInt(entry, "last_stop");
    // The member is there but is no usable integer; the entry gets no number rather than falling
    // back to its position.
    if (!first) return "";
    if (last && *last > *first) return base::Sprintf("%d\u2013%d", *first, *last);
    return std::to_string(*first);
  }
  if (const std::string* numbers = ruleString(tour, "numbers"); numbers && *numbers == "stops") return "";
  // One entry with its own first_stop turns off position numbers for all the others, so the two
  // ways of counting never mix in a tour.
  for (const auto& e : ruleEntries(tour, "stops"))
    if (e.is_object() && e.contains("first_stop")) return "";
  // `index` counts from 0 and the shown numbers from 1.
  return std::to_string(index + 1);
}

}  // namespace pellora::scene
