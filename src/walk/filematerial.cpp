// The material of a file (its pieces at top-level definitions and its
// recent commits) or of a folder (its code files and their longest
// definitions), read from the working tree.
#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "walk/gather.h"
#include "walk/roles.h"
#include "walk/source.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

constexpr int kPieceLines = 90;
constexpr std::size_t kFileSnippets = 40;
constexpr std::size_t kFolderSnippets = 36;

int codeLinesOf(const std::vector<Row>& rows) {
  // Counts with isCodeLine, so a result of 0 marks a piece with nothing worth keeping.
  return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return isCodeLine(r.Text); }));
}

// Lines `from` to `to` (from 1) of the file, at most 90 of them.
std::vector<Row> pieceRows(const std::vector<std::string>& lines, int from, int to) {
  to = std::min({to, from + kPieceLines - 1, static_cast<int>(lines.size())});
  if (to < from || from < 1) return {};
  return plainRows(std::vector<std::string>(lines.begin() + (from - 1), lines.begin() + to), from);
}

}  // namespace

std::vector<Def> topLevel(const std::vector<Def>& defs) {
  std::vector<Def> kept;
  for (const Def& d : defs) {
    if (kept.empty() || d.Line > kept.back().End) kept.push_back(d);
  }
  return kept;
}

std::vector<Row> plainRows(const std::vector<std::string>& lines, int first) {
  std::vector<Row> rows;
  rows.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int n = first + static_cast<int>(i);
    // Unchanged text has the same number on both sides, and the blank kind marks it as neither
    // added nor removed.
    rows.push_back(Row{' ', n, n, lines[i]});
  }
  return rows;
}

void Gatherer::codePieces(Material& m, const std::string& path, const std::vector<std::string>& lines,
                          const std::vector<Def>& defs, const std::string& note) const {
  const std::string lang = languageOf(path);
  // Adds one unit and one snippet as a pair, sharing path, name and note. A piece without code
  // returns before either is made, so the ids stay consecutive.
  auto add = [&](int from, int to, const std::string& name, const std::string& pieceNote) {
    if (to < from) return;
    std::vector<Row> rows = pieceRows(lines, from, to);
    const int code = codeLinesOf(rows);
    if (code == 0) return;
    auto u = std::make_shared<Unit>();
    u->ID = "u" + std::to_string(m.Units.size() + 1);
    u->Path = path;
    u->Role = "source";
    u->Lang = lang;
    u->Lines = static_cast<int>(rows.size());
    if (!name.empty()) u->Defs = {name};
    u->Note = pieceNote;
    auto s = std::make_shared<Snippet>();
    s->ID = "x" + std::to_string(m.Snippets.size() + 1);
    s->Unit = u->ID;
    s->Path = path;
    s->Lang = lang;
    s->Rows = std::move(rows);
    s->Def = name;
    s->Note = pieceNote;
    s->code = code;
    m.Units.push_back(std::move(u));
    m.Snippets.push_back(std::move(s));
  };
  const int topEnd = defs.empty() ? static_cast<int>(lines.size()) : defs.front().Line - 1;
  if (topEnd >= 1) add(1, topEnd, "", base::TrimSpace(note).empty() ? "the top of the file" : note);
  for (const Def& d : defs) {
    add(d.Line, d.End, d.Name, note);
    // Checked after adding, so the loop stops at exactly 40 snippets. The top piece counts too:
    // with one, at most 39 definitions fit.
    if (m.Snippets.size() >= kFileSnippets) break;
  }
}

void Gatherer::file(const base::Context& ctx, Material& m) const {
  const Subject& s = m.Subject;
  auto source = std::make_shared<walk::Source>();
  source->Run = Run;
  source->Dir = s.Dir;
  // Set before the branches below, so a folder and a missing file also leave with a source.
  m.Source = source;
  std::error_code ec;
  // With an error code the check does not throw; a path that cannot be examined counts as no
  // folder and goes on to be read as a file.
  if (std::filesystem::is_directory(std::filesystem::path(s.Dir) / s.Path, ec)) {
    module(ctx, m, *source);
    return;
  }
  const std::vector<std::string>& lines = source->Lines(ctx, s.Path);
  if (lines.empty()) {
    m.Missing.push_back(s.Path);
    return;
  }
  m.Title = s.Path;
  m.Lines = static_cast<int>(lines.size());
  const std::vector<Def> defs = topLevel(outline(s.Path, lines));
  m.Stats = base::Sprintf("%s \u00b7 %s", plural(m.Lines, "line"), plural(static_cast<long long>(defs.size()),
                                                                           "definition"));
  codePieces(m, s.Path, lines, defs, "");
  auto log = git(ctx, s.Dir, {"log", "-5", "--format=%h%x09%cI%x09%s", "--", s.Path});
  // The pieces are already in place, so a folder outside any repository only lacks the commit
  // facts.
  if (!log.ok()) return;
  for (const std::string& line : walk::lines(log.out)) {
    const auto parts = base::SplitN(line, "\t", 3);
    if (parts.size() != 3) continue;
    const auto when = base::ParseRFC3339(parts[1]);
    // The "c:" prefix is what countCommits looks for. A date that cannot be parsed falls back to a
    // default time rather than dropping the commit.
    m.Facts.push_back(Fact{"c:" + parts[0], base::Sprintf("Commit %s touching it, %s: %s", parts[0],
                                                             day(when ? *when : base::Time{}), parts[2])});
  }
}

void Gatherer::module(const base::Context& ctx, Material& m, Source& source) const {
  const Subject& s = m.Subject;
  // "--" keeps a path shaped like an option a path.
  auto listing = git(ctx, s.Dir, {"ls-files", "--", s.Path});
  // A failed listing is treated as an empty folder: title and totals are still written, with zero
  // files.
  const std::vector<std::string> files = listing.ok() ? lines(listing.out) : std::vector<std::string>{};
  m.Title = s.Path + "/";
  int total = 0;
  for (const std::string& path : files) {
    // Skipped files add no unit and no lines, yet the file count in Stats comes from the full
    // listing and includes them.
    if (languageOf(path).empty() || roleOf(path) != "source") continue;
    const std::vector<std::string>& text = source.Lines(ctx, path);
    total += static_cast<int>(text.size());
    std::vector<Def> defs = text.empty() ? std::vector<Def>{} : topLevel(outline(path, text));
    auto u = std::make_shared<Unit>();
    u->ID = "u" + std::to_string(m.Units.size() + 1);
    u->Path = path;
    u->Role = "source";
    u->Lang = languageOf(path);
    u->Lines = static_cast<int>(text.size());
    // Must run before the sort below, so that the unit names its definitions in file order.
    for (std::size_t i = 0; i < defs.size() && i < 12; ++i) u->Defs.push_back(defs[i].Name);
    m.Units.push_back(u);
    // Longest first, and the stable sort keeps file order between definitions of equal length.
    std::stable_sort(defs.begin(), defs.end(),
                     [](const Def& a, const Def& b) { return a.End - a.Line > b.End - b.Line; });
    for (std::size_t i = 0; i < defs.size() && i < 3; ++i) {
      // Leaves only the inner loop: later files still get their units and still add to the line
      // total.
      if (m.Snippets.size() >= kFolderSnippets) break;
      auto sn = std::make_shared<Snippet>();
      sn->ID = "x" + std::to_string(m.Snippets.size() + 1);
      sn->Unit = u->ID;
      sn->Path = path;
      sn->Lang = u->Lang;
      sn->Rows = pieceRows(text, defs[i].Line, defs[i].End);
      sn->Def = defs[i].Name;
      // Takes every row as code, blank and comment rows included, unlike codePieces.
      sn->code = static_cast<int>(sn->Rows.size());
      m.Snippets.push_back(std::move(sn));
    }
  }
  m.Lines = total;
  m.Stats = base::Sprintf("%s \u00b7 %s of code", plural(static_cast<long long>(files.size()), "file"),
                          plural(total, "line"));
}

}  // namespace pellora::walk
