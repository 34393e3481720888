/*
 * Picks short pieces of code out of recent commits. Gatherer::Excerpts runs git show on one commit
 * after another and gives the output to bestHunk, which gathers the lines of a hunk into parallel
 * lists of text, line number and added flag. window cuts those lists to the stretch with the most
 * added code, codeLines scores the cut, and the best score of the diff wins. isSource and
 * languageOf decide from the path alone which files take part, and isCode decides which lines
 * count.
 */
#include "catchup/excerpt.h"

#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/patterns.h"

namespace pellora::catchup {

namespace {

constexpr std::size_t kWindowLines = 34;

}  // namespace

std::string languageOf(std::string_view path) {
  // Built on the first call and deliberately not freed, so no destructor runs at exit while
  // another thread may still look something up.
  static const std::map<std::string, std::string, std::less<>>* const table = new std::map<std::string, std::string, std::less<>>{
      {".go", "go"},          {".py", "python"},     {".rb", "ruby"},       {".rs", "rust"},
      {".c", "c"},            {".h", "c"},           {".m", "c"},           {".cc", "c"},
      {".mm", "c"},           {".cpp", "c"},         {".hpp", "c"},         {".kt", "kotlin"},
      {".kts", "kotlin"},     {".js", "javascript"}, {".cjs", "javascript"}, {".mjs", "javascript"},
      {".jsx", "javascript"}, {".ts", "typescript"}, {".mts", "typescript"}, {".tsx", "typescript"},
      {".sh", "shell"},       {".zsh", "shell"},     {".bash", "shell"},    {".sql", "sql"},
      {".nix", "nix"},        {".lua", "lua"},       {".css", "css"},       {".scss", "css"},
      {".html", "html"},      {".erb", "html"},      {".vue", "html"},      {".svelte", "html"},
      {".java", "java"},      {".swift", "swift"}};
  // The extension is taken from the last path component, so the dot in "dir.go/file" does not
  // count and the result is empty.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto it = table->find(base::ToLower(name.substr(dot)));
  return it == table->end() ? "" : it->second;
}

bool isSource(std::string_view path) {
  const std::string lower = base::ToLower(path);
  // These match anywhere in the lower-cased path, not just as whole names: "src/latest.go" is
  // refused because "latest" contains "test".
  for (const char* part : {"test", "spec", "__snapshots__", "fixtures", "vendor/", "node_modules/", "dist/", "generated",
                           ".min.", "migrations/"}) {
    if (base::Contains(lower, part)) return false;
  }
  return !languageOf(path).empty();
}

bool isCode(std::string_view line) {
  // Works on the trimmed line, so "  })" has 2 bytes and is refused as trivial. The comment check
  // looks at the start alone; code with a trailing comment still counts.
  const std::string t = base::TrimSpace(line);
  if (t.size() < 3) return false;
  for (const char* start : {"//", "/*", "*", "#", "--", "<!--", "\"\"\"", "'''"}) {
    if (base::HasPrefix(t, start)) return false;
  }
  return true;
}

int codeLines(const Excerpt& e) {
  int n = 0;
  const std::vector<std::string> lines = base::Split(e.Source, "\n");
  // Source lines and flags match by index. The second bound covers an empty excerpt, which has no
  // flags and scores 0.
  for (std::size_t i = 0; i < lines.size() && i < e.added.size(); ++i) {
    if (e.added[i] && isCode(lines[i])) ++n;
  }
  return n;
}

// The three lists must be equally long, since one index is used for all of them.
Excerpt window(const std::string& path, const std::vector<std::string>& lines, const std::vector<int>& numbers,
               const std::vector<bool>& added) {
  std::size_t from = 0, to = lines.size();
  if (lines.size() > kWindowLines) {
    int best = -1;
    for (std::size_t start = 0; start + kWindowLines <= lines.size(); ++start) {
      int count = 0;
      for (std::size_t i = start; i < start + kWindowLines; ++i) {
        if (added[i] && isCode(lines[i])) ++count;
      }
      if (count > best) {
        best = count;
        from = start;
      }
    }
    to = from + kWindowLines;
  }
  // Drops blank lines and the tail of a block comment from the top, so the excerpt opens on
  // something readable. This comes after the choice of window, so the result can be shorter than
  // 34 lines.
  while (from < to) {
    const std::string t = base::TrimSpace(lines[from]);
    if (!t.empty() && !base::HasPrefix(t, "*")) break;
    ++from;
  }
  while (to > from && base::TrimSpace(lines[to - 1]).empty()) --to;
  Excerpt e{.Path = path, .Language = languageOf(path)};
  // Nothing survived the trimming: First stays 0 and the lists stay empty, and numbers[from] is
  // not read.
  if (from == to) return e;
  e.First = numbers[from];
  std::vector<std::string> kept(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                lines.begin() + static_cast<std::ptrdiff_t>(to));
  e.Source = base::Join(kept, "\n");
  e.added.assign(added.begin() + static_cast<std::ptrdiff_t>(from), added.begin() + static_cast<std::ptrdiff_t>(to));
  for (std::size_t i = from; i < to; ++i) {
    if (!added[i]) continue;
    if (i > from && added[i - 1] && !e.Added.empty()) {
      e.Added.back().second = numbers[i];
    } else {
      e.Added.emplace_back(numbers[i], numbers[i]);
    }
  }
  return e;
}

std::pair<Excerpt, bool> bestHunk(std::string_view diff) {
  std::string path;
  bool skipped = false, header = false;
  int next = 0;
  std::vector<std::string> texts;
  std::vector<int> numbers;
  std::vector<bool> flags;
  Excerpt best;
  int best_score = 0;
  // Ends the current hunk. It runs at a new file, at a new hunk header and after the last line;
  // with empty lists it does nothing. The score is taken after the cut to a window, and a later
  // hunk must beat the best, not equal it.
  const auto close = [&] {
    if (!skipped && !texts.empty()) {
      Excerpt e = window(path, texts, numbers, flags);
      const int score = codeLines(e);
      if (score >= 3 && score > best_score) {
        best = std::move(e);
        best_score = score;
      }
    }
    texts.clear();
    numbers.clear();
    flags.clear();
  };
  const auto collect = [&](std::string_view text, bool is_added) {
    texts.emplace_back(text);
    // Numbers advance for kept lines alone, which keeps them those of the new version.
    numbers.push_back(next++);
    flags.push_back(is_added);
  };
  for (const std::string& line : base::Split(diff, "\n")) {
    if (base::HasPrefix(line, "diff --git ")) {
      close();
      path.clear();
      skipped = false;
      header = true;
    } else if (header && base::HasPrefix(line, "+++ ")) {
      path = base::TrimPrefix(std::string_view(line).substr(4), "b/");
      skipped = path == "/dev/null" || !isSource(path);
    } else if (header && !base::HasPrefix(line, "@@")) {
      continue;
    } else if (base::HasPrefix(line, "@@")) {
      close();
      std::string start;
      if (RE2::PartialMatch(line, patterns().hunkHeaderRe, &start)) next = std::atoi(start.c_str());
      header = false;
    } else if (base::HasPrefix(line, "+")) {
      collect(std::string_view(line).substr(1), true);
    } else if (base::HasPrefix(line, "-")) {
      continue;
    } else if (line.empty() || line[0] == ' ') {
      if (!path.empty() && next > 0) collect(line.empty() ? "" : std::string_view(line).substr(1), false);
    }
  }
  close();
  return {std::move(best), best_score >= 3};
}

std::vector<Excerpt> Gatherer::Excerpts(const base::Context& ctx, const Snapshot& s, int n) const {
  std::vector<Excerpt> out;
  int tried = 0;
  for (const Commit& c : s.Commits) {
    // Bounds the number of git processes: at most 6 commits are tried. Merges are skipped without
    // using up a try, while failed or unsuitable diffs do use one.
    if (static_cast<int>(out.size()) >= n || tried >= 6) break;
    if (c.Merge) continue;
    // The empty format leaves out the commit message, so the output is just the diff. The colour
    // and external diff switches keep a user's git settings from changing the text bestHunk
    // parses.
    Output diff = Run(ctx, s.Dir, "git", {"show", "--format=", "--no-color", "--no-ext-diff", "-U4", c.Short});
    ++tried;
    if (!diff.ok()) continue;
    auto [e, found] = bestHunk(diff.out);
    if (!found) continue;
    // Numbered by place in the result, so the IDs have no gaps when commits yield nothing.
    e.ID = base::Sprintf("x%d", static_cast<int>(out.size()) + 1);
    e.Commit = c.Short;
    e.Subject = c.Subject;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace pellora::catchup
