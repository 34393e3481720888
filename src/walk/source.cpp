/*
 * Finds code in one repository in three steps that build on each other: Definitions folds the
 * wanted names into one regular expression, grep runs it through git or rg and parses the output
 * into hits, and Lines loads the file behind a kept hit so that blockEnd can find where the
 * definition stops. An empty Rev makes Lines read the disk, any other goes through git. The cache
 * in `files` is keyed by path alone, so Dir and Rev must stay the same once Lines has run.
 */
#include "walk/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace pellora::walk {

namespace {

// Dropping the trailing newlines first means "a\nb\n\n" gives two lines, not four; the numbers of
// the remaining lines do not shift. The size is tested here again because `git show` output
// arrives without an earlier check.
std::vector<std::string> splitSourceContent(std::string content) {
  if (content.size() >= kMaxSourceFile) return {};
  while (!content.empty() && content.back() == '\n') content.pop_back();
  return base::Split(content, "\n");
}

}  // namespace

bool isRepo(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a .git symlink counts even when its target is gone.
  return ::lstat((dir + "/.git").c_str(), &st) == 0;
}

bool isVendored(std::string_view path) {
  const std::string p = base::ToLower(path);
  for (std::string_view part : {"node_modules/", "vendor/", "dist/", "build/", ".min.", "generated", "third_party/"}) {
    if (p.find(part) != std::string::npos) return true;
  }
  return false;
}

bool safeRevision(std::string_view rev) { return !rev.starts_with("-"); }

std::string quoteERE(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const std::vector<std::string>& Source::Lines(const base::Context& ctx, const std::string& path) {
  // The reference returned points into `files`; std::map keeps it valid while later calls add
  // other paths.
  if (auto it = files.find(path); it != files.end()) return it->second;
  std::vector<std::string> got;
  if (Rev.empty()) {
    const std::string full = base::Join(Dir, path);
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) < kMaxSourceFile) {
      if (auto content = base::ReadFile(full)) got = splitSourceContent(std::move(*content));
    }
  } else if (safeRevision(Rev) && Run) {
    catchup::Output o = Run(ctx, Dir, "git", {"show", Rev + ":" + path});
    if (o.ok()) got = splitSourceContent(std::move(o.out));
  }
  return files.emplace(path, std::move(got)).first->second;
}

std::vector<hit> Source::grep(const base::Context& ctx, const std::string& pattern, bool ignoreCase,
                              std::size_t max) {
  if (!Run || !safeRevision(Rev)) return {};
  std::vector<std::string> args = {"grep", "-n", "-I", "-E", "--no-color"};
  if (ignoreCase) args.push_back("-i");
  // After -e the next word is taken as the pattern even when it begins with a dash.
  args.push_back("-e");
  args.push_back(pattern);
  if (!Rev.empty()) args.push_back(Rev);
  catchup::Output o = Run(ctx, Dir, "git", args);
  // git grep also fails without output when nothing matches, so the .git test is what keeps a
  // plain miss in a repository from starting a second search.
  if (!o.ok() && o.out.empty() && !isRepo(Dir)) {
    std::vector<std::string> rg = {"-n", "--no-heading", "--color", "never", "-e", pattern};
    if (ignoreCase) rg.push_back("-i");
    rg.push_back(".");
    o = Run(ctx, Dir, "rg", rg);
  }
  std::vector<hit> hits;
  // At a revision git puts it before each path: "HEAD:src/a.go:2:nothing" must lose "HEAD:" before
  // the colons are counted.
  const std::string revPrefix = Rev.empty() ? std::string() : Rev + ":";
  for (std::string_view line : base::Split(o.out, "\n")) {
    if (hits.size() >= max) break;
    if (line.empty()) continue;
    if (!revPrefix.empty() && line.starts_with(revPrefix)) line.remove_prefix(revPrefix.size());
    if (line.starts_with("./")) line.remove_prefix(2);
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view number = line.substr(first + 1, second - first - 1);
    int n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // from_chars stops quietly at the first non-digit, so "12x" would pass as 12 without the end
    // check.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) continue;
    hits.push_back(hit{std::string(line.substr(0, first)), n, std::string(line.substr(second + 1))});
  }
  return hits;
}

std::map<std::string, std::vector<Def>> Source::Definitions(const base::Context& ctx,
                                                            const std::vector<std::string>& names,
                                                            const std::set<std::string>& preferred) {
  std::map<std::string, std::vector<Def>> out;
  if (names.empty()) return out;
  std::string group = "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) group += "|";
    group += quoteERE(names[i]);
  }
  group += ")";
  // Three forms: a keyword before the name, the name opening a line before ":", "(" or "=", and
  // the name with its parameters closing a line, which catches `func (c *C) load() {`. This is a
  // coarse sieve: the call `  parseConfig(1)` fits the second form, so definedName has the last
  // word on each hit.
  const std::string pattern =
      "(func|function|def|fn|fun|class|module|struct|interface|type|enum|trait|protocol|const|let|var)[[:space:]]+"
      "([^[:space:]]*[[:space:]]+)?(self\\.)?" +
      group + "([^A-Za-z0-9_$]|$)|^[[:space:]]*" + group + "[[:space:]]*(:|\\(|=)|[[:space:]]" + group +
      "[[:space:]]*\\([^;]*\\)?[[:space:]]*(\\{|throws|:)?[[:space:]]*$";
  std::vector<hit> hits = grep(ctx, pattern, false, 4000);
  // A stable sort keeps the search order within the preferred hits and within the rest.
  std::stable_sort(hits.begin(), hits.end(), [&](const hit& a, const hit& b) {
    return preferred.contains(a.Path) && !preferred.contains(b.Path);
  });
  const std::set<std::string, std::less<>> wanted(names.begin(), names.end());
  for (const hit& h : hits) {
    if (isVendored(h.Path)) continue;
    const std::string name = definedName(h.Text);
    if (name.empty() || !wanted.contains(name)) continue;
    std::vector<Def>& defs = out[name];
    // Leaving before Lines spares reading files for names that already have their two places.
    if (defs.size() >= 2) continue;
    const std::vector<std::string>& fileLines = Lines(ctx, h.Path);
    int end = h.Line;
    if (h.Line >= 1 && static_cast<std::size_t>(h.Line) <= fileLines.size()) {
      end = static_cast<int>(blockEnd(fileLines, static_cast<std::size_t>(h.Line - 1), languageOf(h.Path), 200)) + 1;
    }
    defs.push_back(Def{name, h.Path, h.Line, end});
  }
  return out;
}

}  // namespace pellora::walk
