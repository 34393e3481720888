/*
 * Draws call pictures from snippets by matching text row by row, without parsing the language.
 * buildVisuals first maps each defined name to its snippet; sequenceOf then follows one
 * definition's calls in order, and callGraph looks for every mapped name in the bodies of the
 * others. Both read rows through bodyRows, so removed rows, comments and string contents count in
 * neither. The working records hold plain pointers into the material, which must stay alive and
 * unchanged during the call.
 */
#include "walk/visuals.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "walk/code.h"
#include "walk/tables.h"

namespace pellora::walk {
namespace {

constexpr std::size_t kSequenceMessages = 8;
// Counts the definition's own lane, so at most four others can join it.
constexpr std::size_t kSequenceLanes = 5;
constexpr std::size_t kGraphEdges = 14;

std::string lastPathElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The rows after the defining one that hold code, with strings blanked.
std::vector<std::pair<const Row*, std::string>> bodyRows(const Snippet& s, int def) {
  std::vector<std::pair<const Row*, std::string>> out;
  // Starting after the defining row keeps "function save(" from reading as a call of save. Callers
  // pass an index of zero or more.
  for (std::size_t i = static_cast<std::size_t>(def) + 1; i < s.Rows.size(); ++i) {
    const Row& r = s.Rows[i];
    if (r.Kind == '-' || isComment(r.Text)) continue;
    out.emplace_back(&r, stripStrings(r.Text));
  }
  return out;
}

int firstNewLine(const Snippet& s) { return s.Span().first; }

// The first lane is the definition itself, so a message whose target is 0 stays within it.
struct seqCand {
  const Snippet* snippet;
  std::vector<std::string> lanes;
  std::vector<Message> messages;
};

// Gives nothing when the snippet has no name or no row defining it. Otherwise it may return few
// messages or none; buildVisuals applies the minimum.
std::optional<seqCand> sequenceOf(const Snippet& s, const std::map<std::string, const Snippet*, std::less<>>& defs) {
  const int def = defRow(s);
  if (s.Def.empty() || def < 0) return std::nullopt;
  seqCand c{&s, {s.Def}, {}};
  std::set<std::string> seen;
  const auto& keywords = words().codeKeywords;
  for (const auto& [row, code] : bodyRows(s, def)) {
    for (const auto& match : allSubmatches(*patterns().callRe, code)) {
      const std::string name(match[2].data(), match[2].size());
      // A call of the definition's own name is recursion and is not drawn.
      if (keywords.contains(name) || ignoredCalls().contains(name) || name.size() < 3 || name == s.Def) continue;
      std::string receiver;
      // White space and question marks go first and trailing dots after, so "db?." ends as "db".
      for (char ch : std::string_view(match[1].data(), match[1].size())) {
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != '?') receiver += ch;
      }
      while (!receiver.empty() && receiver.back() == '.') receiver.pop_back();

      std::string lane, label = name + "()";
      const auto defined = defs.find(name);
      // A bare call gets a lane for another file only when a snippet from that file defines the
      // name. Other bare calls stay in lane 0.
      if (receiver.empty() && defined != defs.end() && defined->second->Path != s.Path) {
        lane = lastPathElement(defined->second->Path);
      } else if (!(receiver.empty() || receiver == "this" || receiver == "self" || receiver == "s" || receiver == "d")) {
        // Only the last part of a dotted receiver names the lane: "this.db" calling insert gives
        // lane "db" and label "db.insert()". Receivers that end alike therefore share a lane.
        const std::size_t dot = receiver.rfind('.');
        lane = dot == std::string::npos ? receiver : receiver.substr(dot + 1);
        label = lane + "." + name + "()";
      }
      int to = 0;
      if (!lane.empty()) {
        const auto at = std::find(c.lanes.begin(), c.lanes.end(), lane);
        if (at != c.lanes.end()) {
          to = static_cast<int>(at - c.lanes.begin());
        } else if (c.lanes.size() < kSequenceLanes) {
          to = static_cast<int>(c.lanes.size());
          c.lanes.push_back(lane);
        } else {
          // A call that would need a sixth lane is skipped, but the scan goes on, since later
          // calls may fit lanes already there.
          continue;
        }
      }
      // Repeats are found by label, so a call made twice appears once, at its first line.
      if (!seen.insert(label).second) continue;
      c.messages.push_back(Message{"m" + std::to_string(c.messages.size() + 1), 0, to, label, row->New});
      if (c.messages.size() >= kSequenceMessages) return c;
    }
  }
  return c;
}

// Returns null with fewer than three definitions or fewer than two edges.
std::shared_ptr<Visual> callGraph(const std::map<std::string, const Snippet*, std::less<>>& defs) {
  if (defs.size() < 3) return nullptr;
  std::map<std::string, std::unique_ptr<re2::RE2>> callOf;
  for (const auto& [name, snippet] : defs) {
    // The character before the name may not be a word character or "$", so "reload(" is no call of
    // load, while "db.load(" is one. Quoting keeps a "$" in a name literal.
    callOf[name] = std::make_unique<re2::RE2>(R"((^|[^\w$]))" + re2::RE2::QuoteMeta(name) + R"(\s*\()");
  }
  auto v = std::make_shared<Visual>();
  std::map<std::string, std::string> nodeOf;  // name -> node id
  std::set<std::pair<std::string, std::string>> linked;
  // Makes a node on first use, so ids follow the order in which edges are found.
  auto nodeFor = [&](const std::string& name) {
    if (auto found = nodeOf.find(name); found != nodeOf.end()) return found->second;
    const Snippet& s = *defs.at(name);
    Node n{"n" + std::to_string(v->Nodes.size() + 1), name, s.Path, firstNewLine(s)};
    v->Nodes.push_back(n);
    nodeOf[name] = n.ID;
    return n.ID;
  };
  // The map goes by name, so the edge limit favours callers early in that order, not early in the
  // material.
  for (const auto& [caller, snippet] : defs) {
    for (const auto& [row, code] : bodyRows(*snippet, defRow(*snippet))) {
      for (const auto& [callee, re] : callOf) {
        if (callee == caller || v->Edges.size() >= kGraphEdges) continue;
        if (!re2::RE2::PartialMatch(code, *re)) continue;
        // Nodes come only with an edge, and no edge may need a node past
        // the most a picture can show.
        const std::size_t missing = (nodeOf.contains(caller) ? 0 : 1) + (nodeOf.contains(callee) ? 0 : 1);
        if (v->Nodes.size() + missing > kMaxGraphNodes) continue;
        const std::string from = nodeFor(caller), to = nodeFor(callee);
        // A pair already linked has both its nodes, so leaving here strands none. The edge keeps
        // the line of the first call found.
        if (!linked.insert({from, to}).second) continue;
        v->Edges.push_back(Edge{"e" + std::to_string(v->Edges.size() + 1), from, to, row->New});
      }
    }
  }
  if (v->Edges.size() < 2) return nullptr;
  v->Kind = "calls";
  v->Title = "Which of these calls which";
  return v;
}

}  // namespace

const std::set<std::string, std::less<>>& ignoredCalls() {
  static const std::set<std::string, std::less<>> names = {
      "log", "error", "warn", "info", "debug", "push", "map", "filter", "forEach", "reduce", "join", "split", "trim",
      "toString", "length", "slice", "includes", "replace", "test", "match", "String", "Number", "Boolean",
      "parseInt", "Errorf", "Printf", "Sprintf", "Println", "Logf", "logf", "append", "len", "make", "Lock",
      "Unlock", "TrimSpace", "Contains", "HasPrefix", "puts", "p", "raise", "require", "new", "Error", "set", "get",
      "has", "keys", "values", "entries", "stringify", "parse", "then", "catch", "add", "equals", "isEmpty", "size",
      "min", "max", "print", "printf", "format", "exit", "flatMap", "find", "findIndex", "some", "every", "sort",
      "concat", "indexOf", "startsWith", "endsWith", "toLowerCase", "toUpperCase", "padStart", "exec", "call",
      "apply", "bind", "resolve", "reject", "Get", "Set", "delete", "clear", "lower", "upper", "strip", "each",
      "select", "tap", "dup", "isArray", "from", "assign", "freeze", "trimEnd", "trimStart", "Sprint", "Fprintf",
      "New", "Itoa", "Atoi", "Sort", "Strings", "Fields", "Join", "Split"};
  return names;
}

int defRow(const Snippet& s) {
  if (s.Def.empty()) return -1;
  for (std::size_t i = 0; i < s.Rows.size(); ++i) {
    if (s.Rows[i].Kind != '-' && definedName(s.Rows[i].Text) == s.Def) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::shared_ptr<Visual>> buildVisuals(const Material& m) {
  if (m.Subject.Kind == "repo") return {};
  std::map<std::string, const Snippet*, std::less<>> defs;
  for (const auto& s : m.Snippets) {
    // When two snippets define the same name, emplace keeps the first.
    if (!s->Def.empty() && defRow(*s) >= 0) defs.emplace(s->Def, s.get());
  }
  std::vector<seqCand> cands;
  for (const auto& s : m.Snippets) {
    // Fewer than three messages make no picture.
    if (auto c = sequenceOf(*s, defs); c && c->messages.size() >= 3) cands.push_back(std::move(*c));
  }
  // A stable sort leaves equal counts in the material's order. The counts are already capped at
  // eight, so longer bodies tie.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const seqCand& a, const seqCand& b) { return a.messages.size() > b.messages.size(); });
  std::vector<std::shared_ptr<Visual>> out;
  for (std::size_t i = 0; i < cands.size() && i < 3; ++i) {
    auto v = std::make_shared<Visual>();
    v->ID = "v" + std::to_string(out.size() + 1);
    v->Kind = "sequence";
    v->Title = "What " + cands[i].snippet->Def + " does, in order";
    v->Path = cands[i].snippet->Path;
    v->Snippet = cands[i].snippet->ID;
    v->Lanes = std::move(cands[i].lanes);
    v->Messages = std::move(cands[i].messages);
    out.push_back(std::move(v));
  }
  if (auto graph = callGraph(defs)) {
    // Numbering goes on from the sequences: after three of them the graph is "v4".
    graph->ID = "v" + std::to_string(out.size() + 1);
    out.push_back(std::move(graph));
  }
  return out;
}

}  // namespace pellora::walk
