// The material of one definition: the definition, up to four places that
// use it (each as the definition around it) and up to four definitions it
// calls, with how often the name is used elsewhere.
#include <algorithm>
#include <cctype>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "walk/gather.h"
#include "walk/roles.h"
#include "walk/source.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

// Applies twice: once to the places that use the symbol and once to the definitions it calls.
constexpr std::size_t kSymbolPieces = 4;

// Adds one piece of a symbol's material: a unit and its snippet.
void addSymbolPiece(Material& m, const std::string& path, const std::vector<std::string>& lines, int from, int to,
                    const std::string& name, const std::string& label, const std::string& role) {
  to = std::min({to, from + 89, static_cast<int>(lines.size())});
  if (from < 1 || from > to) return;
  auto u = std::make_shared<Unit>();
  // IDs come from the current list sizes, so they must be formed before the new unit and snippet
  // are appended.
  u->ID = "u" + std::to_string(m.Units.size() + 1);
  u->Path = path;
  u->Role = roleOf(path);
  u->Lang = languageOf(path);
  u->Lines = to - from + 1;
  u->Defs = {name};
  u->Note = role;
  auto s = std::make_shared<Snippet>();
  s->ID = "x" + std::to_string(m.Snippets.size() + 1);
  s->Unit = u->ID;
  s->Path = path;
  s->Lang = u->Lang;
  s->Rows = plainRows(std::vector<std::string>(lines.begin() + (from - 1), lines.begin() + to), from);
  s->Def = name;
  s->Note = label;
  s->code = static_cast<int>(s->Rows.size());
  m.Units.push_back(std::move(u));
  m.Snippets.push_back(std::move(s));
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for non-ASCII text.
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Whether `name` stands in the text as a whole identifier right before "(".
bool callsName(std::string_view text, const std::string& name) {
  const std::string call = name + "(";
  // Goes on after a rejected match, since a real call may follow: in "doother() other()" the first
  // find lies inside a longer name, the second counts.
  for (std::size_t at = text.find(call); at != std::string_view::npos; at = text.find(call, at + 1)) {
    if (at == 0 || !identChar(text[at - 1])) return true;
  }
  return false;
}

}  // namespace

std::optional<Def> enclosing(const std::vector<Def>& defs, int line) {
  std::optional<Def> best;
  for (const Def& d : defs) {
    if (d.Line > line || d.End < line) continue;
    // The strict comparison keeps the first of two definitions of equal size.
    if (!best || d.End - d.Line < best->End - best->Line) best = d;
  }
  return best;
}

int countOutside(const std::vector<hit>& hits, const std::string& path, int first, int last) {
  return static_cast<int>(std::count_if(hits.begin(), hits.end(), [&](const hit& h) {
    return !(h.Path == path && h.Line >= first && h.Line <= last);
  }));
}

// Adds the definition first, then its users, then what it calls. The source is attached to the
// material before anything can fail, so it is there even when the symbol is reported missing.
void Gatherer::symbol(const base::Context& ctx, Material& m) const {
  const Subject& s = m.Subject;
  auto source = std::make_shared<walk::Source>();
  source->Run = Run;
  source->Dir = s.Dir;
  m.Source = source;
  const std::vector<std::string> lines = source->Lines(ctx, s.Path);
  if (lines.empty() || s.Line <= 0 || static_cast<int>(lines.size()) < s.Line) {
    m.Missing.push_back(s.Symbol);
    return;
  }
  const int first = s.Line;
  // blockEnd works with indexes from 0, hence the -1 going in and the +1 coming out.
  const int last =
      static_cast<int>(blockEnd(lines, static_cast<std::size_t>(first - 1), languageOf(s.Path), 300)) + 1;
  m.Title = s.Symbol;
  m.Stats = base::Sprintf("%s, lines %d to %d", s.Path, first, last);
  addSymbolPiece(m, s.Path, lines, first, last, s.Symbol, "the definition", "the definition");
  // Counts the whole definition, even where its snippet was cut at 90 lines.
  m.Lines = last - first + 1;

  // The classes on both sides let the name match only as a whole identifier, at the start or end
  // of a line too.
  const std::string word = "([^A-Za-z0-9_$]|$)";
  const auto hits = source->grep(ctx, "(^|[^A-Za-z0-9_$])" + quoteERE(s.Symbol) + word, false, 400);
  std::set<std::string> keys;
  for (const hit& h : hits) {
    if (keys.size() >= kSymbolPieces) break;
    // Uses inside the definition, in vendored code or in comments give no piece, but the last two
    // still count in the "refs" fact below.
    if ((h.Path == s.Path && h.Line >= first && h.Line <= last) || isVendored(h.Path) || isComment(h.Text)) continue;
    const std::vector<std::string> fileLines = source->Lines(ctx, h.Path);
    if (fileLines.empty()) continue;
    int from = h.Line - 6, to = h.Line + 6;
    std::string name = "line " + std::to_string(h.Line);
    if (auto around = enclosing(outline(h.Path, fileLines), h.Line)) {
      // A definition of up to 70 lines is shown whole. A longer one lends only its name, and the
      // window of six lines either side of the use stays.
      if (around->End - around->Line < 70) {
        from = around->Line;
        to = around->End;
      }
      name = around->Name;
    }
    // Several uses in one definition give one piece. Outside a definition the name holds the line
    // number, so each such line counts by itself.
    if (!keys.insert(h.Path + ":" + name).second) continue;
    const std::string role = roleOf(h.Path) == "test" ? "a test" : "a caller";
    addSymbolPiece(m, h.Path, fileLines, std::max(from, 1), to, name, role + ": " + name, role);
  }
  m.Facts.push_back(Fact{"refs", base::Sprintf("%s is used on %s outside its definition.", s.Symbol,
                                               plural(countOutside(hits, s.Path, first, last), "line"))});

  std::string body;
  for (int i = first; i <= last; ++i) {
    if (i > first) body += '\n';
    body += lines[static_cast<std::size_t>(i - 1)];
  }
  std::vector<std::string> called;
  for (const std::string& id : identifiers(body)) {
    if (called.size() >= 30) break;
    // Leaves out recursion and names that are never directly followed by a parenthesis.
    if (id == s.Symbol || !callsName(body, id)) continue;
    called.push_back(id);
  }
  const auto defs = source->Definitions(ctx, called, {s.Path});
  std::size_t added = 0;
  for (const std::string& name : called) {
    const auto found = defs.find(name);
    // Names with no definition, or whose file has no lines, don't use up one of the four places.
    if (found == defs.end() || found->second.empty() || added >= kSymbolPieces) continue;
    const Def& d = found->second.front();
    const std::vector<std::string> defLines = source->Lines(ctx, d.Path);
    if (defLines.empty()) continue;
    ++added;
    addSymbolPiece(m, d.Path, defLines, d.Line, d.End, name, "what it calls: " + name, "what it calls");
  }
}

}  // namespace pellora::walk
