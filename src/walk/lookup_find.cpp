// The code search in a project: by a said path, a definition's name, a
// file's name, one identifier in the code, and last by described words.
#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "walk/gather.h"
#include "walk/lookup.h"
#include "walk/resolve.h"
#include "walk/roles.h"
#include "walk/tables.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

// The candidate lists built in this file stop at six entries, whatever the number of matches.
constexpr std::size_t kFindCandidates = 6;
constexpr std::size_t kWordsAlso = 3;
// Counts only the files that are read because of their paths. Files that already have word hits
// don't use up this allowance.
constexpr std::size_t kPathReads = 6;
// Lines taken on each side of a hit, so a window spans at most 25 lines and is cut at the file's
// edges.
constexpr int kWindowAround = 12;
// Lines on each side of a hit where words standing together on one line count towards density, at
// most seven lines in all.
constexpr int kDenseAround = 3;
// Compared with End minus Line, so a definition of 90 lines is still shown whole and one of 91 is
// not.
constexpr int kWholeDefinition = 90;
// Measured on the normalized name. A shorter name would be held by chance inside many longer
// identifiers.
constexpr std::size_t kIdentifierMin = 5;

CodeCandidate fileCandidate(const std::string& path) { return CodeCandidate{base::Base(path), path, 0}; }

// The words the lower-cased path holds.
std::set<std::string> wordsInPath(const std::string& path, const std::vector<std::string>& wanted) {
  // Only the path is lower-cased here, so the wanted words must come in lower case. A word counts
  // wherever it occurs, also inside a longer one, and the set counts it once.
  const std::string lower = base::ToLower(path);
  std::set<std::string> out;
  for (const std::string& w : wanted) {
    if (lower.find(w) != std::string::npos) out.insert(w);
  }
  return out;
}

// The paths that match the file the user named, or all of them when none does.
std::vector<std::string> hintFilter(const std::vector<std::string>& paths, const std::string& hint) {
  // The hint only narrows a choice. A list of fewer than two paths comes back as it is, and a hint
  // that fits no path is ignored instead of emptying the list.
  if (hint.empty() || paths.size() < 2) return paths;
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    if (pathIs(p, hint) || base::Base(p) == hint) kept.push_back(p);
  }
  return kept.empty() ? paths : kept;
}

std::string stemOfFile(std::string_view path) {
  std::string b = base::Base(path);
  // Cuts at the last dot only: "a.test.ts" gives "a.test", and a name without a dot stays whole.
  if (auto dot = b.rfind('.'); dot != std::string::npos) b.resize(dot);
  return b;
}

}  // namespace

// Compares words first, then being outside the tests, then density. Three words in a test file
// beat two elsewhere, but with equal words the file outside the tests wins whatever the density.
// When neither window is better than the other they are tied, and findByWords relies on that to
// offer a choice.
bool betterWindow(const window& a, const window& b) {
  if (a.words != b.words) return a.words > b.words;
  if (a.notTest != b.notTest) return a.notTest;
  return a.dense > b.dense;
}

// Scores a window of lines around each hit and shows the best one, widened to its definition. A
// tie for the best gives candidates, and too few words give back the caller's empty result.
CodeFound findByWords(const base::Context& ctx, const std::string& phrase, bool symbolLike,
                      const std::vector<std::string>& files, codeRepo& source, const std::set<std::string>& prefer,
                      const CodeFound& empty, const std::string& hint, int from, int to,
                      const std::vector<std::string>& tried) {
  std::vector<std::string> wanted = describedWords(phrase);
  if (symbolLike && wanted.empty()) wanted = describedWords(base::Join(splitName(phrase), " "));
  if (wanted.empty()) return empty;

  // Two to four words may be a name said in pieces, so they are tried as a definition first. The
  // tried list spares a second search for the same names. Only a found definition is taken here; a
  // mere list of choices is dropped and the word search goes on.
  if (wanted.size() >= 2 && wanted.size() <= 4) {
    if (const std::vector<std::string> names = symbolCandidates(base::Join(wanted, " ")); names != tried) {
      if (auto r = defAttempt(ctx, source, names, hint, prefer, from, to, empty); r && r->Found()) return *r;
    }
  }

  std::map<std::string, std::vector<int>> hits = source.words(ctx, wanted);

  // Files whose paths hold the most words are read too.
  std::vector<std::pair<std::string, std::size_t>> ranked;
  for (const std::string& f : files) {
    if (isVendored(f) || !searchable(f)) continue;
    if (const std::size_t n = wordsInPath(f, wanted).size(); n >= 1) ranked.emplace_back(f, n);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> taken;
  // Only paths that share the top count are read. With counts 3, 3 and 2, the first two are read
  // and the third ends the loop.
  for (const auto& [path, n] : ranked) {
    if (taken.size() >= kPathReads || n != ranked.front().second) break;
    if (hits.contains(path)) continue;
    taken.push_back(path);
  }
  prefetch(ctx, source, taken);
  for (const std::string& path : taken) {
    const std::vector<std::string> lines = source.lines(ctx, path);
    std::vector<int> at;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string lower = base::ToLower(lines[i]);
      if (std::any_of(wanted.begin(), wanted.end(),
                      [&](const std::string& w) { return lower.find(w) != std::string::npos; })) {
        at.push_back(static_cast<int>(i) + 1);
      }
    }
    if (!lines.empty() && at.empty()) at.push_back(1);
    if (!at.empty()) hits[path] = std::move(at);
  }

  // Each path's best place.
  std::vector<window> places;
  for (const auto& [path, lineNumbers] : hits) {
    if (isVendored(path) || !searchable(path)) continue;
    const std::vector<std::string> lines = source.lines(ctx, path);
    if (lines.empty()) continue;
    const int count = static_cast<int>(lines.size());
    std::optional<window> best;
    const std::set<std::string> inPath = wordsInPath(path, wanted);
    for (int n : lineNumbers) {
      // Line numbers are 1-based and must fall inside the text just read, as they index it below.
      if (n < 1 || n > count) continue;
      // Each window starts with the words of its path. With "retry" and "backoff" wanted, a window
      // in src/retry/x.ts that holds only "backoff" still scores two.
      std::set<std::string> got = inPath;
      int dense = 0;
      for (int i = std::max(1, n - kWindowAround); i <= std::min(count, n + kWindowAround); ++i) {
        const std::string lower = base::ToLower(lines[static_cast<std::size_t>(i - 1)]);
        int k = 0;
        for (const std::string& w : wanted) {
          if (lower.find(w) == std::string::npos) continue;
          got.insert(w);
          ++k;
        }
        // Density is the largest number of wanted words on a single line near the hit, not their
        // sum over the lines.
        if (i >= n - kDenseAround && i <= n + kDenseAround) dense = std::max(dense, k);
      }
      window w{path, n, static_cast<int>(got.size()), dense, notTestPath(path)};
      // Being preferred is worth one word: a preferred file with two words draws level with
      // another that has three.
      if (prefer.contains(path)) w.words += 1;
      // A tie keeps the window met first, so a later line must be strictly better to replace it.
      if (!best || betterWindow(w, *best)) best = w;
    }
    if (best) places.push_back(*best);
  }
  // Each path has one place here, so the path settles every tie and the order is the same on each
  // run.
  std::sort(places.begin(), places.end(), [](const window& a, const window& b) {
    if (betterWindow(a, b)) return true;
    if (betterWindow(b, a)) return false;
    return a.path < b.path;
  });

  const int need = wordsNeeded(static_cast<int>(wanted.size()));
  if (places.empty() || places.front().words < need) return empty;
  // The list is sorted, so if the first is not better than the second they are tied. Nothing is
  // shown then; the places level with the first become the candidates.
  if (places.size() >= 2 && !betterWindow(places[0], places[1])) {
    CodeFound f = empty;
    for (const window& w : places) {
      if (betterWindow(places[0], w) || f.Candidates.size() >= kFindCandidates) break;
      f.Candidates.push_back(CodeCandidate{base::Base(w.path), w.path, w.line});
    }
    return f;
  }

  const window& win = places.front();
  const std::vector<std::string> lines = source.lines(ctx, win.path);
  int first = std::max(1, win.line - kWindowAround);
  int last = std::min(static_cast<int>(lines.size()), win.line + 20);
  if (auto around = enclosing(outline(win.path, lines), win.line); around && around->End - around->Line < kWholeDefinition) {
    first = around->Line;
    last = around->End;
  }
  CodeFound f = showSpan(win.path, lines, first, last);
  f.Name = phrase;
  f.What = "words";
  f.Stop->Highlights = wordHighlights(f.Stop->Rows, wanted);
  // The places are sorted by words first, so the first one below the needed count ends the list.
  for (std::size_t i = 1; i < places.size() && f.Also.size() < kWordsAlso; ++i) {
    if (places[i].words < need) break;
    f.Also.push_back(CodeCandidate{base::Base(places[i].path), places[i].path, places[i].line});
  }
  return f;
}

// Runs the searches from the most exact to the loosest and returns at the first one that has an
// answer or a list to offer. A step that falls through leaves nothing behind but the tried names.
CodeFound findCode(const base::Context& ctx, codeRepo& source, const CodeQuery& query, const CodePlace& place) {
  const codePhraseParts read = codePhrase(query.Text);
  std::string phrase = read.phrase;
  // A line given in the query wins over one said in the phrase. The end of the range can only come
  // from the phrase.
  const int from = query.Line > 0 ? query.Line : read.from;
  const int to = read.to;
  CodeFound empty;
  empty.Searched = source.where();
  empty.Phrase = phrase;

  const std::string hint = base::TrimSpace(query.File);
  std::string name = normalize(stripKindWords(phrase));
  // With nothing usable said but a file picked, the file's path takes the place of the phrase, and
  // the path search below finds it.
  if (name.empty() && !hint.empty()) {
    phrase = hint;
    name = normalize(stripKindWords(phrase));
  }
  // Holds phrase by reference, so it reports the picked file when that replaced the phrase. The
  // ref is read only now because a GitHub source settles its revision during its first read.
  auto complete = [&](CodeFound f) {
    f.Searched = source.where();
    f.Phrase = phrase;
    f.Ref = source.ref();
    return f;
  };

  // A bare line number only makes sense in the file being talked about; without one there is
  // nothing to search for.
  if (name.empty()) {
    if (from > 0 && !place.Current.empty()) {
      if (const std::vector<std::string> lines = source.lines(ctx, place.Current); !lines.empty()) {
        return complete(showLines(place.Current, lines, from, to));
      }
    }
    return empty;
  }
  const std::vector<std::string> files = source.files(ctx);

  // A path said aloud.
  if (const std::string said = saidPath(phrase); !said.empty()) {
    std::vector<std::string> hits;
    for (const std::string& f : files) {
      if (pathIs(f, said)) hits.push_back(f);
    }
    if (hits.empty() && said.find('/') != std::string::npos) {
      // A folder: offer its code files.
      const std::string prefix = base::TrimSuffix(said, "/") + "/";
      CodeFound folder = empty;
      for (const std::string& f : files) {
        if (folder.Candidates.size() >= kFindCandidates) break;
        if (f.starts_with(prefix) && !languageOf(f).empty()) folder.Candidates.push_back(fileCandidate(f));
      }
      if (!folder.Candidates.empty()) return complete(std::move(folder));
    }
    hits = hintFilter(hits, hint);
    if (auto one = onePath(hits, place.Prefer)) return complete(showFile(ctx, source, *one, from, to));
    CodeFound listed = empty;
    for (const std::string& f : hits) {
      if (listed.Candidates.size() >= kFindCandidates) break;
      listed.Candidates.push_back(fileCandidate(f));
    }
    // A said path that ends like a code file stops the search even when no file matches, so
    // "src/missing.ts" gives an empty list and not a guess from its words.
    if (!hits.empty() || !languageOf(said).empty()) return complete(std::move(listed));
  }

  const std::string stripped = stripKindWords(phrase);
  const bool symbolLike = Finds(*patterns().identifierShapeRe, phrase);
  const bool fileWorded = Finds(*patterns().fileWordRe, phrase);
  const std::size_t wordCount = base::Fields(stripped).size();
  const std::vector<std::string> names = symbolCandidates(stripped);

  // Definitions first, for a name that looks like code or is short.
  const bool defsFirst = symbolLike || (!fileWorded && wordCount <= 3);
  std::vector<std::string> tried;  // names looked for without an answer
  if (defsFirst) {
    // Any result counts here, also one that only lists choices, unlike the attempt inside
    // findByWords.
    if (auto r = defAttempt(ctx, source, names, hint, place.Prefer, from, to, empty)) return complete(std::move(*r));
    tried = names;
  }

  // File names.
  std::vector<std::string> matches;
  for (const std::string& f : files) {
    if (isVendored(f) || roleOf(f) == "generated") continue;
    // Without its extension a name matches only files in a known language; the full file name
    // matches any file.
    if ((normalize(stemOfFile(f)) == name && !languageOf(f).empty()) || normalize(base::Base(f)) == name) {
      matches.push_back(f);
    }
  }
  matches = hintFilter(matches, hint);
  if (auto one = onePath(matches, place.Prefer)) return complete(showFile(ctx, source, *one, from, to));
  if (!matches.empty()) {
    // Shortest paths come first, and paths of equal length keep the order of the file list.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    CodeFound listed = empty;
    for (const std::string& f : matches) {
      if (listed.Candidates.size() >= kFindCandidates) break;
      listed.Candidates.push_back(fileCandidate(f));
    }
    return complete(std::move(listed));
  }

  // Definitions after file names, unless they were already looked for with
  // the same names.
  if (!symbolLike && wordCount <= 3 && !defsFirst) {
    if (auto r = defAttempt(ctx, source, names, hint, place.Prefer, from, to, empty)) return complete(std::move(*r));
    tried = names;
  }

  // One identifier found anywhere in the code.
  if ((symbolLike || wordCount == 1) && name.size() >= kIdentifierMin) {
    std::vector<Def> defs;
    std::set<std::string> taken;
    for (const auto& [path, lineNumbers] : source.words(ctx, {name})) {
      const std::string lang = languageOf(path);
      if (isVendored(path) || lang.empty()) continue;
      const std::vector<std::string> lines = source.lines(ctx, path);
      for (int n : lineNumbers) {
        if (n < 1 || n > static_cast<int>(lines.size())) continue;
        const std::string defined = definedName(lines[static_cast<std::size_t>(n - 1)]);
        if (defined.empty() || normalize(defined).find(name) == std::string::npos) continue;
        // A name defined several times in one file is kept once, at the first of its lines to come
        // up.
        if (!taken.insert(path + ":" + defined).second) continue;
        const int end = 1 + static_cast<int>(blockEnd(lines, static_cast<std::size_t>(n - 1), lang, 200));
        defs.push_back(Def{defined, path, n, end});
      }
    }
    // The shorter the name, the less it adds to what was said, so the shortest come first.
    std::stable_sort(defs.begin(), defs.end(), [](const Def& a, const Def& b) {
      if (a.Name.size() != b.Name.size()) return a.Name.size() < b.Name.size();
      return a.Path + std::to_string(a.Line) < b.Path + std::to_string(b.Line);
    });
    if (!defs.empty()) {
      oneDefResult one = oneDef(defs, place.Prefer);
      if (!one.chosen) {
        CodeFound listed = empty;
        for (const Def& d : one.others) {
          if (listed.Candidates.size() >= kFindCandidates) break;
          listed.Candidates.push_back(CodeCandidate{d.Name, d.Path, d.Line});
        }
        return complete(std::move(listed));
      }
      // If the chosen file can't be read, control falls through to the described words.
      if (const std::vector<std::string> lines = source.lines(ctx, one.chosen->Path); !lines.empty()) {
        CodeFound f = showDef(*one.chosen, lines, from, to);
        for (const Def& d : one.others) f.Also.push_back(CodeCandidate{d.Name, d.Path, d.Line});
        return complete(std::move(f));
      }
    }
  }

  return complete(findByWords(ctx, phrase, symbolLike, files, source, place.Prefer, empty, hint, from, to, tried));
}

CodeFound Resolver::FindCode(const base::Context& ctx, const CodePlace& place, const CodeQuery& query) {
  // A local folder wins over a repository when both are given. The source lives for this one call,
  // so whatever it caches is gone by the next search.
  if (!place.Dir.empty()) {
    localCode source(this, place.Dir, place.Rev, place.Name);
    return findCode(ctx, source, query, place);
  }
  if (!place.Repo.empty()) {
    githubCode source(Run, place.Repo, place.Ref, place.Name);
    return findCode(ctx, source, query, place);
  }
  CodeFound f;
  f.Searched = "nowhere: no project was given";
  return f;
}

}  // namespace pellora::walk
