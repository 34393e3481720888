// Turning a found file, definition or line range into a bounded view with
// highlights, and choosing among several matches without asking.
#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "walk/gather.h"
#include "walk/lookup.h"
#include "walk/roles.h"

namespace pellora::walk {
namespace {

// Most rows a view may hold. Each view here is built by showSpan, which applies it.
constexpr int kViewLines = 90;
constexpr int kCommentClimb = 12;
constexpr std::size_t kOutlineNames = 24;
constexpr std::size_t kShowCandidates = 6;

// Rows are cut from the file, so a line that exists may still lie outside the view. Ask this
// before highlighting a line.
bool viewShows(const std::vector<Row>& rows, int line) {
  return std::any_of(rows.begin(), rows.end(), [line](const Row& r) { return r.New == line; });
}

// Identifies a definition by place and leaves out the name, so two names found at the same path
// and line count as one.
std::string defKey(const Def& d) { return d.Path + ":" + std::to_string(d.Line); }

CodeCandidate candidateOf(const Def& d) { return CodeCandidate{d.Name, d.Path, d.Line}; }

}  // namespace

bool notTestPath(std::string_view path) { return roleOf(path) != "test"; }
bool notTestDef(const Def& def) { return notTestPath(def.Path); }

// Lines are numbered from 1 and both ends are included. A start past the end still returns a Stop,
// but one without rows: 120 to 130 of 100 lines gives From and To of 120.
CodeFound showSpan(const std::string& path, const std::vector<std::string>& lines, int from, int to) {
  const int n = static_cast<int>(lines.size());
  from = std::max(from, 1);
  // The order matters: a missing or smaller end first becomes the start, then the file's length
  // limits it, and last the row limit. For 1 to 500 that gives 1 to 90.
  to = std::max(to, from);
  to = std::min(to, n);
  if (to - from + 1 > kViewLines) to = from + kViewLines - 1;
  auto st = std::make_shared<walk::Stop>();
  st->Kind = "code";
  st->Title = base::Base(path);
  st->Path = path;
  st->Lang = languageOf(path);
  st->From = from;
  st->To = std::max(to, from);  // a start past the end shows no rows
  if (from <= to) {
    st->Rows = plainRows(std::vector<std::string>(lines.begin() + (from - 1), lines.begin() + to), from);
  }
  CodeFound f;
  f.Stop = std::move(st);
  return f;
}

CodeFound showLines(const std::string& path, const std::vector<std::string>& lines, int from, int to) {
  const int n = static_cast<int>(lines.size());
  // Without a Stop the caller can tell that the line does not exist.
  if (from > n) return CodeFound{};
  const int end = std::max(from, to);
  CodeFound f = showSpan(path, lines, std::max(1, from - 12), std::min(n, end + 20));
  f.What = "lines";
  f.Name = to > from ? base::Sprintf("lines %d to %d", from, to) : base::Sprintf("line %d", from);
  f.Stop->Highlights = {lineHighlight("h1", from, to)};
  return f;
}

CodeFound showDef(const Def& def, const std::vector<std::string>& lines, int from, int to) {
  const int n = static_cast<int>(lines.size());
  int start = def.Line;
  // The comment right above the definition joins the view.
  for (int i = def.Line - 1; i >= std::max(1, def.Line - kCommentClimb); --i) {
    // The definition may sit past the end of the text, so skip such lines before indexing.
    if (i > n) continue;
    const std::string t = base::TrimSpace(lines[static_cast<std::size_t>(i - 1)]);
    // The first blank or other line ends the climb, so a comment set apart from the definition is
    // not taken.
    if (t.empty() || !isComment(t)) break;
    start = i;
  }
  int end = std::max(def.End, def.Line);
  if (from > 0 && from > end && from - def.Line < kViewLines) end = std::max(from, to);
  CodeFound f = showSpan(def.Path, lines, start, end);
  f.Name = def.Name;
  f.What = "definition";
  f.Stop->Title = def.Name;
  Highlight h1;
  h1.ID = "h1";
  h1.Line = def.Line;
  h1.Word = def.Name;
  f.Stop->Highlights = {std::move(h1)};
  if (from > 0 && from != def.Line && viewShows(f.Stop->Rows, from)) {
    f.Stop->Highlights.push_back(lineHighlight("h2", from, to));
  }
  return f;
}

CodeFound showFile(const base::Context& ctx, codeRepo& source, const std::string& path, int from, int to) {
  const std::vector<std::string> lines = source.lines(ctx, path);
  // An unreadable file and an empty one look the same here.
  if (lines.empty()) return CodeFound{};
  if (from > 0) {
    CodeFound f = showLines(path, lines, from, to);
    // Set even when showLines found nothing, so the answer can still name the line that was asked
    // for.
    f.Name = base::Sprintf("line %d of %s", from, base::Base(path));
    return f;
  }
  CodeFound f = showSpan(path, lines, 1, static_cast<int>(lines.size()));
  f.Name = base::Base(path);
  f.What = "file";
  bool lit = false;
  // The loop runs on after the first highlight because the outline also names definitions below
  // the visible rows, up to its own limit.
  for (const Def& d : topLevel(outline(path, lines))) {
    if (f.Outline.size() < kOutlineNames) f.Outline.push_back(d.Name);
    if (!lit && viewShows(f.Stop->Rows, d.Line)) {
      Highlight h;
      h.ID = "h1";
      h.Line = d.Line;
      h.Word = d.Name;
      f.Stop->Highlights = {std::move(h)};
      lit = true;
    }
  }
  return f;
}

// A lone path wins even if it is a test. Otherwise a rule decides when it keeps exactly one path:
// first the preferred ones, then those that are not tests. Two preferred paths settle nothing and
// fall through. Paths should be distinct, as a repeat counts twice.
std::optional<std::string> onePath(const std::vector<std::string>& paths, const std::set<std::string>& prefer) {
  if (paths.size() == 1) return paths[0];
  auto only = [&](auto keep) -> std::optional<std::string> {
    std::optional<std::string> one;
    int count = 0;
    for (const std::string& p : paths) {
      if (!keep(p)) continue;
      ++count;
      one = p;
    }
    return count == 1 ? one : std::nullopt;
  };
  if (auto p = only([&](const std::string& p) { return prefer.contains(p); })) return p;
  return only([](const std::string& p) { return notTestPath(p); });
}

// Drops repeats of the same place, then tries the rules in turn: a lone definition, one in a
// preferred path, one outside tests, and last the topmost when all share a file. Without a choice,
// others holds the whole list.
oneDefResult oneDef(const std::vector<Def>& defs, const std::set<std::string>& prefer) {
  std::vector<Def> list;
  std::set<std::string> seen;
  for (const Def& d : defs) {
    if (seen.insert(defKey(d)).second) list.push_back(d);
  }
  oneDefResult out;
  if (list.size() == 1) {
    out.chosen = list[0];
    return out;
  }
  auto settle = [&](auto keep) {
    int count = 0;
    // Points into list, which must not be reordered until the choice has been copied out; the sort
    // comes after both calls.
    const Def* one = nullptr;
    for (const Def& d : list) {
      if (!keep(d)) continue;
      ++count;
      one = &d;
    }
    if (count != 1) return false;
    out.chosen = *one;
    const std::string key = defKey(*one);
    for (const Def& d : list) {
      if (defKey(d) != key) out.others.push_back(d);
    }
    return true;
  };
  if (settle([&](const Def& d) { return prefer.contains(d.Path); })) return out;
  if (settle([](const Def& d) { return notTestDef(d); })) return out;
  if (!list.empty() && std::all_of(list.begin(), list.end(), [&](const Def& d) { return d.Path == list[0].Path; })) {
    std::stable_sort(list.begin(), list.end(), [](const Def& a, const Def& b) { return a.Line < b.Line; });
    out.chosen = list[0];
    out.others.assign(list.begin() + 1, list.end());
    return out;
  }
  out.others = std::move(list);
  return out;
}

// No value means this attempt found nothing usable. A value without a Stop means several places
// match and the caller gets candidates instead.
std::optional<CodeFound> defAttempt(const base::Context& ctx, codeRepo& source, const std::vector<std::string>& names,
                                    const std::string& hint, const std::set<std::string>& prefer, int from, int to,
                                    const CodeFound& empty) {
  if (names.empty()) return std::nullopt;
  const std::map<std::string, std::vector<Def>> found = source.definitions(ctx, names, prefer);
  std::vector<Def> defs;
  // Walks the names in the caller's order, not the map's, so candidates follow that order.
  for (const std::string& n : names) {
    if (auto it = found.find(n); it != found.end()) defs.insert(defs.end(), it->second.begin(), it->second.end());
  }
  if (!hint.empty()) {
    std::erase_if(defs, [&](const Def& d) { return !pathIs(d.Path, hint) && base::Base(d.Path) != hint; });
  }
  if (defs.empty()) return std::nullopt;
  oneDefResult one = oneDef(defs, prefer);
  if (!one.chosen) {
    // Starts from the caller's empty answer to keep what it already says, such as where the search
    // went.
    CodeFound f = empty;
    for (const Def& d : one.others) {
      if (f.Candidates.size() >= kShowCandidates) break;
      f.Candidates.push_back(candidateOf(d));
    }
    return f;
  }
  const std::vector<std::string> lines = source.lines(ctx, one.chosen->Path);
  if (lines.empty()) return std::nullopt;
  CodeFound f = showDef(*one.chosen, lines, from, to);
  for (const Def& d : one.others) f.Also.push_back(candidateOf(d));
  return f;
}

}  // namespace pellora::walk
