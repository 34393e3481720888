// The two code sources of the code search: a clone on this machine read
// with git, and a repository on GitHub read through gh. Every failure reads
// as nothing found.
#include <algorithm>
#include <cstdio>

#include "base/path.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "json/parse.h"
#include "walk/lookup.h"
#include "walk/repos.h"
#include "walk/resolve.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

constexpr std::size_t kLocalWordHits = 3000;
// Further hits in the same file are dropped, so a file full of matches adds at most this many
// windows to score.
constexpr std::size_t kLocalLinesPerFile = 200;
// Every file scanned costs a request to GitHub, unless it is cached already.
constexpr std::size_t kGithubScanFiles = 8;
constexpr int kGithubDefSearch = 10;
constexpr int kGithubWordSearch = 8;
constexpr std::size_t kGithubWordFiles = 4;

// Go's shouldEscape for a path segment (`segment`) or a query value.
bool urlKeeps(unsigned char c, bool segment) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      // These may stand as they are in a path segment but have a meaning in a query, where "+" is
      // a space and "&" parts two values. The slash isn't among them, so a path must be escaped
      // segment by segment.
      return segment;
    default:
      return false;
  }
}

std::string urlEscape(std::string_view s, bool segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned because a negative char would give a negative index into kHex.
  // A "#", 0x23, becomes "%23", and a byte outside ASCII is escaped by itself.
  for (unsigned char c : s) {
    if (urlKeeps(c, segment)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && !segment) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string urlPathEscape(std::string_view s) { return urlEscape(s, true); }
std::string urlQueryEscape(std::string_view s) { return urlEscape(s, false); }

// ---- A local clone -----------------------------------------------------------

localCode::localCode(Resolver* resolver, std::string clone, std::string revision, std::string label)
    : r(resolver), dir(std::move(clone)), rev(std::move(revision)), name(std::move(label)) {
  // Without a resolver the runner is empty, and files() then has nothing to list.
  src.Run = r != nullptr ? r->Run : catchup::Runner();
  src.Dir = dir;
  src.Rev = rev;
}

std::string localCode::where() {
  // A blank label falls back to the folder's own name.
  std::string label = base::TrimSpace(name).empty() ? base::Base(dir) : name;
  if (rev.empty()) return label + " (local clone)";
  return label + " (local clone, at " + rev.substr(0, 7) + ")";
}

std::string localCode::ref() { return ""; }

std::vector<std::string> localCode::files(const base::Context& ctx) {
  // Without a revision the list comes from the resolver's tracked files; with one it must come
  // from that revision's tree, which may hold other files.
  if (rev.empty()) return r != nullptr ? r->trackedFiles(ctx, dir) : std::vector<std::string>{};
  // A revision that begins with "-" would reach git as an option.
  if (!safeRevision(rev) || !src.Run) return {};
  catchup::Output o = src.Run(ctx, dir, "git", {"ls-tree", "-r", "--name-only", rev});
  if (!o.ok()) return {};
  return walk::lines(o.out);
}

std::vector<std::string> localCode::lines(const base::Context& ctx, const std::string& path) {
  return src.Lines(ctx, path);
}

std::map<std::string, std::vector<Def>> localCode::definitions(const base::Context& ctx,
                                                               const std::vector<std::string>& names,
                                                               const std::set<std::string>& prefer) {
  return src.Definitions(ctx, names, prefer);
}

std::map<std::string, std::vector<int>> localCode::words(const base::Context& ctx,
                                                         const std::vector<std::string>& wanted) {
  std::map<std::string, std::vector<int>> out;
  if (wanted.empty()) return out;
  std::string pattern;
  // Joins the words into one alternation, so a single grep finds lines with any of them. Each word
  // is quoted first, so a dot or a bracket in it matches only itself.
  for (const std::string& w : wanted) {
    if (!pattern.empty()) pattern += "|";
    pattern += quoteERE(w);
  }
  for (const hit& h : src.grep(ctx, pattern, true, kLocalWordHits)) {
    std::vector<int>& at = out[h.Path];
    if (at.size() < kLocalLinesPerFile) at.push_back(h.Line);
  }
  return out;
}

// ---- A repository on GitHub ----------------------------------------------------

githubCode::githubCode(catchup::Runner runner, std::string repository, std::string revision, std::string label)
    : run(std::move(runner)), repo(std::move(repository)), name(std::move(label)), rev(std::move(revision)) {}

catchup::Output githubCode::gh(const base::Context& ctx, const std::vector<std::string>& args) const {
  // A missing runner becomes a failed output, so callers need only the one check for ok().
  if (!run) return {"", base::Error("no command runner")};
  return run(ctx, ghDir(), "gh", args);
}

std::string githubCode::where() {
  std::string label = base::TrimSpace(name).empty() ? repo : name;
  // Names the repository too when the label differs from it: label "x" for acme/x gives "x
  // (acme/x) on GitHub". Letter case alone doesn't count as a difference.
  if (!base::EqualFold(label, repo)) label += " (" + repo + ")";
  return label + " on GitHub";
}

std::string githubCode::ref() {
  // Before the first read this may still be empty; resolve() fills it in.
  std::lock_guard lock(mu);
  return rev;
}

std::string githubCode::resolve(const base::Context& ctx) {
  // Held across the lookup: concurrent callers wait for the one answer.
  std::lock_guard lock(mu);
  if (resolved) return rev;
  // Set before the lookup, so a failed one isn't tried again: the revision becomes HEAD and stays
  // so for the life of this source.
  resolved = true;
  if (rev.empty()) {
    catchup::Output o = gh(ctx, {"api", "repos/" + repo, "--jq", ".default_branch"});
    if (o.ok()) rev = base::TrimSpace(o.out);
  }
  if (rev.empty()) rev = "HEAD";
  return rev;
}

std::vector<std::string> githubCode::files(const base::Context& ctx) {
  // resolve() takes mu itself, so it has to finish before mu is locked below. The lock isn't held
  // during the request either, so other readers can go on meanwhile.
  const std::string at = resolve(ctx);
  {
    std::lock_guard lock(mu);
    if (tree) return *tree;
  }
  std::vector<std::string> paths;
  catchup::Output o = gh(ctx, {"api", "repos/" + repo + "/git/trees/" + urlPathEscape(at) + "?recursive=1"});
  if (o.ok()) {
    if (auto parsed = json::Parse(o.out); parsed && parsed->is_object()) {
      if (auto t = parsed->find("tree"); t != parsed->end() && t->is_array()) {
        for (const auto& entry : *t) {
          if (!entry.is_object()) continue;
          auto type = entry.find("type");
          auto path = entry.find("path");
          if (type == entry.end() || path == entry.end() || !type->is_string() || !path->is_string()) continue;
          // A recursive tree lists folders as well; only blobs are files that can be read.
          if (type->get_ref<const std::string&>() == "blob") paths.push_back(path->get<std::string>());
        }
      }
    }
  }
  std::lock_guard lock(mu);
  // A failed or unreadable answer is stored too, as an empty list, so this source doesn't ask
  // again.
  tree = paths;
  return paths;
}

std::vector<std::string> githubCode::lines(const base::Context& ctx, const std::string& path) {
  const std::string at = resolve(ctx);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(path); it != cache.end()) return it->second;
  }
  // The path is escaped piece by piece, so its slashes stay separators while a "#" or a space
  // inside a name is encoded.
  std::string escaped;
  const std::vector<std::string> segments = base::Split(path, "/");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) escaped += "/";
    escaped += urlPathEscape(segments[i]);
  }
  std::vector<std::string> got;
  catchup::Output o = gh(ctx, {"api", "-H", "Accept: application/vnd.github.raw",
                               "repos/" + repo + "/contents/" + escaped + "?ref=" + urlQueryEscape(at)});
  // A file of kMaxSourceFile bytes or more is treated like a failed read and gives no lines.
  if (o.ok() && o.out.size() < kMaxSourceFile) {
    std::string text = std::move(o.out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    got = base::Split(text, "\n");
  }
  std::lock_guard lock(mu);
  // Failures are cached as no lines, so a missing file costs one request however often it is asked
  // for.
  cache[path] = got;
  return got;
}

void githubCode::prefetch(const base::Context& ctx, const std::vector<std::string>& paths) {
  // Settles the revision once up front; otherwise every task would start by waiting for the same
  // lookup.
  resolve(ctx);
  base::TaskGroup group;
  for (const std::string& path : paths) {
    // Each task has its own copy of the path and leaves its result in the cache, where later calls
    // to lines() find it. If Go doesn't take the task, the file is read right here instead.
    if (!group.Go([this, ctx, path] { lines(ctx, path); })) lines(ctx, path);
  }
  // The tasks use this object, so they must be done before the function returns.
  group.Wait();
}

std::vector<std::string> githubCode::search(const base::Context& ctx, const std::string& query, int limit) {
  catchup::Output o =
      gh(ctx, {"search", "code", "--repo", repo, "--json", "path", "--limit", std::to_string(limit), "--", query});
  std::vector<std::string> out;
  if (!o.ok()) return out;
  auto parsed = json::Parse(o.out);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) continue;
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    std::string p = path->get<std::string>();
    // A file may come up for several matches; it is kept once, at its first and best-placed
    // position.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

void githubCode::scanForDefs(const base::Context& ctx, const std::vector<std::string>& paths,
                             const std::set<std::string>& wanted, std::map<std::string, std::vector<Def>>& out) {
  std::vector<std::string> taken;
  for (const std::string& p : paths) {
    // Skipped paths don't count towards the limit, so vendored files at the front don't crowd out
    // the project's own.
    if (taken.size() >= kGithubScanFiles) break;
    if (!isVendored(p) && !languageOf(p).empty()) taken.push_back(p);
  }
  prefetch(ctx, taken);
  for (const std::string& p : taken) {
    for (const Def& d : outline(p, lines(ctx, p))) {
      // Collects every wanted name, not just the one searched for, so one scan may answer several
      // names.
      if (!wanted.contains(d.Name)) continue;
      std::vector<Def>& defs = out[d.Name];
      // Two definitions are enough to show that a name is ambiguous; further ones are dropped.
      if (defs.size() < 2) defs.push_back(d);
    }
  }
}

std::map<std::string, std::vector<Def>> githubCode::definitions(const base::Context& ctx,
                                                                const std::vector<std::string>& names,
                                                                const std::set<std::string>& prefer) {
  std::map<std::string, std::vector<Def>> out;
  const std::set<std::string> wanted(names.begin(), names.end());
  for (const std::string& n : names) {
    std::vector<std::string> paths = search(ctx, n, kGithubDefSearch);
    // Preferred files move to the front before scanForDefs cuts the list; the others keep the
    // order of the search.
    std::stable_partition(paths.begin(), paths.end(), [&](const std::string& p) { return prefer.contains(p); });
    scanForDefs(ctx, paths, wanted, out);
    // The names are tried in order and the first with a definition ends the search, which saves
    // the requests for the rest.
    if (auto it = out.find(n); it != out.end() && !it->second.empty()) return out;
  }
  if (names.empty()) return out;
  // Search found no definition: files whose paths hold the name's words.
  std::vector<std::string> stems;
  // Only the first name is used here. Parts under three letters are left out because they would
  // fit almost any path.
  for (const std::string& part : splitName(names[0])) {
    if (part.size() >= 3) stems.push_back(stemWord(part));
  }
  std::vector<std::pair<std::string, int>> scoredPaths;
  for (const std::string& p : files(ctx)) {
    if (languageOf(p).empty()) continue;
    const std::string lower = base::ToLower(p);
    int n = 0;
    for (const std::string& s : stems) n += lower.find(s) != std::string::npos ? 1 : 0;
    if (n >= 1) scoredPaths.emplace_back(p, n);
  }
  // Paths that hold more of the stems come first, as only the first few get scanned; equal ones
  // keep the order of the tree.
  std::stable_sort(scoredPaths.begin(), scoredPaths.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> paths;
  for (auto& [p, n] : scoredPaths) paths.push_back(std::move(p));
  scanForDefs(ctx, paths, wanted, out);
  return out;
}

std::map<std::string, std::vector<int>> githubCode::words(const base::Context& ctx,
                                                          const std::vector<std::string>& wanted) {
  std::map<std::string, std::vector<int>> out;
  std::vector<std::string> kept;
  // Search gives only paths, so the files kept are read in full below to find the line numbers.
  for (const std::string& p : search(ctx, base::Join(wanted, " "), kGithubWordSearch)) {
    if (kept.size() >= kGithubWordFiles) break;
    if (!isVendored(p) && searchable(p)) kept.push_back(p);
  }
  prefetch(ctx, kept);
  for (const std::string& p : kept) {
    const std::vector<std::string> text = lines(ctx, p);
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::string lower = base::ToLower(text[i]);
      // One word is enough for a line to count. The line is lower-cased and the words are not, so
      // they must come in lower case.
      if (std::any_of(wanted.begin(), wanted.end(),
                      [&](const std::string& w) { return lower.find(w) != std::string::npos; })) {
        out[p].push_back(static_cast<int>(i) + 1);
      }
    }
  }
  return out;
}

void prefetch(const base::Context& ctx, codeRepo& source, const std::vector<std::string>& paths) {
  // Only the GitHub source gains from reading ahead, as each file there is a request of its own.
  // For another source this does nothing, and the caller's later calls to lines() work the same
  // either way.
  if (auto* gh = dynamic_cast<githubCode*>(&source)) gh->prefetch(ctx, paths);
}

}  // namespace pellora::walk
