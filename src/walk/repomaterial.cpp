// The material of a whole repository: its modules, README and agent
// instructions, entry points, and one file of each source module.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "walk/gather.h"
#include "walk/layout.h"
#include "walk/roles.h"
#include "walk/source.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

// The first of the candidates the source can read, with its lines.
std::pair<std::string, std::vector<std::string>> firstReadable(const base::Context& ctx, Source& source,
                                                               std::initializer_list<const char*> names) {
  // The order of the names is the order of preference. A file without lines counts as unreadable,
  // and the next name is tried.
  for (const char* name : names) {
    const auto& lines = source.Lines(ctx, name);
    if (!lines.empty()) return {name, lines};
  }
  return {};
}

}  // namespace

void Gatherer::repo(const base::Context& ctx, Material& m) const {
  const Subject& s = m.Subject;
  auto source = std::make_shared<walk::Source>();
  source->Run = Run;
  source->Dir = s.Dir;
  // Attached before the listing runs, so the material has its source even when the method returns
  // early.
  m.Source = source;
  const auto listing = git(ctx, s.Dir, {"ls-files"});
  if (!listing.ok()) {
    m.Missing.push_back("the list of files");
    return;
  }
  const std::vector<std::string> files = lines(listing.out);
  if (!base::TrimSpace(s.Project).empty()) {
    m.Title = s.Project;
  } else {
    // Takes the last part of the path: "/src/widgets/" loses its final slash, then everything up
    // to the last remaining one, giving "widgets".
    std::string_view dir = s.Dir;
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    const std::size_t slash = dir.rfind('/');
    m.Title = std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
  }
  const std::vector<walk::module> modules = moduleDirs(files);
  const long long code = std::count_if(files.begin(), files.end(), [](const std::string& p) {
    return !languageOf(p).empty() && roleOf(p) == "source";
  });
  m.Stats = base::Sprintf("%s, %d of them code \u00b7 %s", plural(static_cast<long long>(files.size()), "file"), code,
                          plural(static_cast<long long>(modules.size()), "main part"));
  m.Lines = 0;

  if (auto [name, text] = firstReadable(ctx, *source, {"README.md", "readme.md", "README", "README.rst"});
      !name.empty()) {
    m.Facts.push_back(Fact{"readme", "The README begins: " + clip(firstParagraphs(text, 1400), 1400)});
  }
  if (auto [name, text] = firstReadable(ctx, *source, {"AGENTS.md", "CLAUDE.md"}); !name.empty()) {
    // Cuts three characters for ".md", so "AGENTS.md" gives the ID "agents". Any name added to the
    // candidates above must end the same way.
    m.Facts.push_back(Fact{base::ToLower(name.substr(0, name.size() - 3)),
                           name + " begins: " + clip(firstParagraphs(text, 900), 900)});
  }
  std::vector<std::string> entries;
  for (const std::string& p : files) {
    if (isEntryPoint(p) && !isVendored(p)) entries.push_back(p);
  }
  // Fewer slashes come first, and equal depths keep the order of the listing. Sorting has to
  // precede the cut to eight, so that the deepest paths are the ones dropped.
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  if (entries.size() > 8) entries.resize(8);
  if (!entries.empty()) m.Facts.push_back(Fact{"entries", "Entry points by name: " + base::Join(entries, ", ")});

  for (const walk::module& mod : modules) {
    auto u = std::make_shared<Unit>();
    u->ID = "m" + std::to_string(m.Units.size() + 1);
    u->Path = mod.path;
    u->Role = mod.role;
    u->Files = mod.files;
    u->Lines = mod.code;
    m.Units.push_back(u);
    // Other modules keep their unit with its counts but get no definitions and no snippet.
    if (mod.role != "source") continue;
    std::string shown;
    for (const std::string& e : entries) {
      // The added slash stops module "cmd" from claiming "cmdline/main.go"; the equality covers a
      // module that is itself a file. The first match is the shallowest, as entries are sorted.
      if (e.starts_with(mod.path + "/") || e == mod.path) {
        shown = e;
        break;
      }
    }
    if (shown.empty()) shown = richestFile(ctx, *source, mod.members);
    if (shown.empty()) continue;
    const std::vector<std::string>& text = source->Lines(ctx, shown);
    std::vector<Def> defs = text.empty() ? std::vector<Def>{} : topLevel(outline(shown, text));
    // Names are taken before the sort by size below, so they stay in outline order.
    for (std::size_t i = 0; i < defs.size() && i < 10; ++i) u->Defs.push_back(defs[i].Name);
    // The window for a file without definitions: 50 lines show 1 to 40. An empty file gives to =
    // 0, which the range check further down rejects.
    int from = 1, to = std::min(40, static_cast<int>(text.size()));
    std::string name;
    if (!defs.empty()) {
      std::stable_sort(defs.begin(), defs.end(),
                       [](const Def& a, const Def& b) { return a.End - a.Line > b.End - b.Line; });
      // The longest definition is the default. In an entry file a main or run replaces it, and
      // since the loop does not stop, the last match in size order wins.
      Def pick = defs.front();
      if (isEntryPoint(shown)) {
        for (const Def& d : defs) {
          if (d.Name == "main" || d.Name == "Main" || d.Name == "run") pick = d;
        }
      }
      from = pick.Line;
      to = std::min({pick.End, pick.Line + 60, static_cast<int>(text.size())});
      name = pick.Name;
    }
    // Guards the slice below, which needs 1 <= from <= to; the minimums above already keep to
    // within the file.
    if (text.empty() || from < 1 || to < from) continue;
    auto sn = std::make_shared<Snippet>();
    sn->ID = "x" + std::to_string(m.Snippets.size() + 1);
    sn->Unit = u->ID;
    sn->Path = shown;
    sn->Lang = languageOf(shown);
    // Turns the 1-based inclusive range into iterators: from 3 to 5 takes indexes 2, 3 and 4.
    sn->Rows = plainRows(std::vector<std::string>(text.begin() + (from - 1), text.begin() + to), from);
    sn->Def = name;
    sn->Note = "from " + mod.path;
    sn->code = static_cast<int>(sn->Rows.size());
    // Adds up the rows shown, not the size of the repository.
    m.Lines += sn->code;
    m.Snippets.push_back(std::move(sn));
  }
}

}  // namespace pellora::walk
