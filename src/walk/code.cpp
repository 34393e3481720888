/*
 * Finds definitions and names in source text with regular expressions, indentation and bracket
 * counting. For a whole file, outline gets the language from the path, asks definedName about
 * every line and lets blockEnd find where each hit stops. For a piece of code, identifiers skips
 * comment lines, blanks string contents with stripStrings and collects what is left. The patterns
 * and word lists come from shared tables; apart from them the functions keep no state between
 * calls.
 */
#include "walk/code.h"

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "json/record.h"
#include "walk/tables.h"

namespace pellora::walk {

void to_json(json::Value& j, const Def& v) {
  json::Writer w(j);
  w.Always("name", v.Name);
  w.Always("path", v.Path);
  w.Always("line", v.Line);
  w.Always("end", v.End);
}

void from_json(json::Reader& r, Def& v) {
  r.Read("name", v.Name);
  r.Read("path", v.Path);
  r.Read("line", v.Line);
  r.Read("end", v.End);
}

namespace {

// Changes only A to Z, so the result does not depend on the locale and bytes of UTF-8 text pass
// through.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Indentation of a line: a tab counts 4, a space 1, up to the first other byte.
int codeIndentOf(std::string_view line) {
  int n = 0;
  for (char c : line) {
    if (c == '\t') {
      n += 4;
    } else if (c == ' ') {
      n += 1;
    } else {
      break;
    }
  }
  return n;
}

// The space or dot after the word is required, so "end.compact" closes a block but "endpoint = 1"
// does not.
bool closesWithEnd(std::string_view trimmed) {
  return trimmed == "end" || trimmed.starts_with("end ") || trimmed.starts_with("end.");
}

}  // namespace

std::string languageOf(std::string_view path) {
  std::string_view base = path;
  // The directory is cut off first; otherwise the dot in "dir.go/README" would be taken for the
  // start of an extension.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  struct Entry {
    std::string_view ext;
    std::string_view lang;
  };
  static constexpr Entry kByExtension[] = {
      {".c", "c"},          {".h", "c"},           {".m", "c"},          {".cc", "c"},
      {".cpp", "c"},        {".hpp", "c"},         {".mm", "c"},         {".go", "go"},
      {".js", "javascript"}, {".cjs", "javascript"}, {".mjs", "javascript"}, {".jsx", "javascript"},
      {".ts", "typescript"}, {".cts", "typescript"}, {".mts", "typescript"}, {".tsx", "typescript"},
      {".kt", "kotlin"},    {".kts", "kotlin"},    {".py", "python"},    {".rb", "ruby"},
      {".rake", "ruby"},    {".rs", "rust"},       {".sh", "shell"},     {".bash", "shell"},
      {".zsh", "shell"},    {".java", "java"},     {".swift", "swift"},  {".css", "css"},
      {".scss", "css"},     {".html", "html"},     {".erb", "html"},     {".vue", "html"},
      {".svelte", "html"},  {".sql", "sql"},       {".lua", "lua"},      {".nix", "nix"},
  };
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) {
    const std::string ext = asciiLower(base.substr(dot));
    for (const Entry& e : kByExtension) {
      if (e.ext == ext) return std::string(e.lang);
    }
  }
  // Reached when the extension is absent or not in the table. Unlike extensions, these names must
  // match in case.
  if (base == "Gemfile" || base == "Rakefile") return "ruby";
  if (base == "Makefile") return "shell";
  return "";
}

// Judges each line by itself; a leading "*" stands for the inner lines of a block comment.
bool isComment(std::string_view line) {
  const std::string t = base::TrimSpace(line);
  if (t.empty()) return true;
  static constexpr std::string_view kPrefixes[] = {"//", "/*", "*", "#", "--", "<!--", "\"\"\"", "'''", ";;"};
  for (std::string_view p : kPrefixes) {
    if (!t.starts_with(p)) continue;
    // C directives and Ruby interpolation start with the same "#" as a comment but are code.
    if (p == "#" && (t.starts_with("#{") || t.starts_with("#include") || t.starts_with("#define"))) return false;
    return true;
  }
  return false;
}

bool isCodeLine(std::string_view line) { return base::TrimSpace(line).size() >= 3 && !isComment(line); }

// The first pattern whose capture is not a control word wins, so the order of the patterns
// matters.
std::string definedName(std::string_view line) {
  if (line.size() > 400) return "";
  const Words& w = words();
  const re2::StringPiece text(line.data(), line.size());
  for (const re2::RE2* re : patterns().definitionPatterns) {
    re2::StringPiece name;
    if (!re2::RE2::PartialMatch(text, *re, &name)) continue;
    // Goes on to the next pattern instead of giving up, since a later one may still capture a real
    // name.
    if (w.controlWords.contains(std::string_view(name.data(), name.size()))) continue;
    return std::string(name.data(), name.size());
  }
  return "";
}

std::size_t blockEnd(const std::vector<std::string>& lines, std::size_t start, std::string_view language,
                     std::size_t max) {
  if (lines.empty()) return 0;
  std::size_t last = lines.size() - 1;
  // Keeps start + max - 1 from wrapping below zero when both are 0. With start 0 and max 3, the
  // last index looked at is 2.
  if (max == 0) max = 1;
  if (start + max - 1 < last) last = start + max - 1;
  if (start >= last) return std::min(start, lines.size() - 1);

  if (language == "python" || language == "ruby" || language == "nix" || language == "lua") {
    const bool endWord = language == "ruby" || language == "lua";
    const int base = codeIndentOf(lines[start]);
    // Trailing blank lines stay out of the block, because only deeper, non-blank lines move this
    // forward.
    std::size_t lastNonBlank = start;
    for (std::size_t i = start + 1; i <= last; ++i) {
      const std::string trimmed = base::TrimSpace(lines[i]);
      if (trimmed.empty()) continue;
      if (codeIndentOf(lines[i]) > base) {
        lastNonBlank = i;
        continue;
      }
      // A closing "end" at the opening indentation or less belongs to the block; any other such
      // line begins something new, and the block stops before it.
      if (endWord && closesWithEnd(trimmed)) return i;
      return lastNonBlank;
    }
    return last;
  }

  int depth = 0;
  bool opened = false;
  for (std::size_t i = start; i <= last; ++i) {
    const std::string& l = lines[i];
    // Reset on every line, so a lone apostrophe cannot hide the brackets of the lines after it.
    char quote = 0;
    for (std::size_t k = 0; k < l.size(); ++k) {
      const char c = l[k];
      if (quote != 0) {
        if (c == '\\') {
          ++k;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '"' || c == '\'' || c == '`') {
        quote = c;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
        opened = true;
      } else if (c == ')' || c == ']' || c == '}') {
        --depth;
      } else if (c == '\\') {
        ++k;
      } else if (c == '/' && k + 1 < l.size() && l[k + 1] == '/') {
        break;
      }
    }
    // Tested after the whole line, so brackets that open and close within it cancel out: "f(a) {"
    // ends at depth 1 and the scan goes on.
    if (opened && depth <= 0) return i;
    // No bracket on the first three lines means a one-line definition, such as "extern int x;".
    if (!opened && i == start + 2) return start;
  }
  return last;
}

std::vector<Def> outline(std::string_view path, const std::vector<std::string>& lines) {
  const std::string language = languageOf(path);
  std::vector<Def> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string name = definedName(lines[i]);
    if (name.empty()) continue;
    // Indexes count from 0 and Def lines from 1, hence the + 1 below. The loop does not jump to
    // the end of a block, so definitions nested in it are found too.
    const std::size_t end = blockEnd(lines, i, language, 400);
    out.push_back(Def{std::move(name), std::string(path), static_cast<int>(i + 1), static_cast<int>(end + 1)});
  }
  return out;
}

std::vector<std::string> identifiers(std::string_view code) {
  const Words& w = words();
  const re2::RE2& ident = *patterns().identRe;
  std::vector<std::string> out;
  // The transparent comparator lets contains take a string_view without building a string. The set
  // holds copies, because the blanked line is gone after each pass.
  std::set<std::string, std::less<>> kept;
  for (const std::string& line : base::Split(code, "\n")) {
    if (isComment(line)) continue;
    const std::string blanked = stripStrings(line);
    for (std::string_view name : allMatches(ident, blanked)) {
      if (name.size() < 4 || w.codeKeywords.contains(name) || kept.contains(name)) continue;
      kept.emplace(name);
      out.emplace_back(name);
    }
  }
  return out;
}

// Keeps the quotes and the length, so positions in the result match those in the line. A literal
// left open is blanked to the end.
std::string stripStrings(std::string_view line) {
  std::string out(line);
  char quote = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = line[i];
    if (quote == 0) {
      if (c == '"' || c == '\'' || c == '`') quote = c;
      continue;
    }
    if (c == '\\') {
      out[i] = ' ';
      // A backslash can be the last byte of the line, with nothing after it to blank.
      if (i + 1 < out.size()) {
        out[i + 1] = ' ';
        ++i;
      }
    } else if (c == quote) {
      quote = 0;
    } else {
      out[i] = ' ';
    }
  }
  return out;
}

}  // namespace pellora::walk
