// Reading a spoken request to see code, and answering it from the
// walkthrough's own stops and snippets, in memory.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "json/record.h"
#include "walk/lookup.h"
#include "walk/roles.h"
#include "walk/tables.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

constexpr int kMaxLineSpan = 200;
constexpr std::size_t kMaxDescribedWords = 5;
constexpr std::size_t kMaxTourCandidates = 6;
constexpr const char* kTourSearched = "the walkthrough's code";

bool tourRowsShow(const std::vector<Row>& rows, int line) {
  return std::any_of(rows.begin(), rows.end(), [line](const Row& r) { return r.New == line; });
}

// First and last new-side line of the rows. Rows with New 0 have no such line and are skipped, and
// lo == 0 doubles as "nothing seen yet". Rows without any numbered line, or no rows at all, give
// {0, 0}.
std::pair<int, int> tourRowSpan(const std::vector<Row>& rows) {
  int lo = 0, hi = 0;
  for (const Row& r : rows) {
    if (r.New == 0) continue;
    if (lo == 0 || r.New < lo) lo = r.New;
    hi = std::max(hi, r.New);
  }
  return {lo, hi};
}

// Digits to int without throwing. from_chars leaves n untouched when there are no digits or the
// value overflows int, so both cases give 0, which the callers read as no line.
int tourNumber(re2::StringPiece s) {
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// The file's name without its last extension.
std::string stemOfBase(std::string_view path) {
  std::string b = base::Base(path);
  // The dot > 0 check keeps a name such as ".env" whole instead of cutting it to nothing. Only the
  // last extension goes: "main.test.ts" becomes "main.test".
  if (auto dot = b.rfind('.'); dot != std::string::npos && dot > 0) b.resize(dot);
  return b;
}

std::string titleOrPath(const walk::Stop& s) { return base::TrimSpace(s.Title).empty() ? s.Path : s.Title; }

std::vector<Highlight> ownOrFirstChange(const walk::Stop& s) {
  if (!s.Highlights.empty()) return s.Highlights;
  return {firstChange(s)};
}

// A definition found on the tour's rows or attached to its stops.
struct defHit {
  // A full copy, because hits built from attached definitions have no stop in the tour to point
  // at.
  walk::Stop st;
  int line = 0;
  std::string name;
};

CodeFound tourNotFound(const std::string& phrase) {
  CodeFound f;
  f.Searched = kTourSearched;
  f.Phrase = phrase;
  return f;
}

}  // namespace

void to_json(json::Value& j, const CodeCandidate& v) {
  json::Writer w(j);
  w.Always("name", v.Name);
  w.Always("path", v.Path);
  w.OmitEmpty("line", v.Line);
}

bool CodeFound::Found() const { return Stop != nullptr && !Stop->Rows.empty(); }

codePhraseParts codePhrase(std::string_view text) {
  static const re2::RE2 rangeJoinRe(R"re((?i)^(?:of|in|from)\s+|\s+(?:of|in|from)$)re");
  static const re2::RE2 articleRe(R"re((?i)^(?:the|a|an|that|this)\s+)re");
  static const std::set<std::string, std::less<>> kNamesNothing = {"it",    "code",    "here",    "that",   "this",
                                                                   "of it", "there",   "of that", "of this"};
  const Patterns& p = patterns();
  codePhraseParts out;
  std::string s = base::TrimSpace(text);
  re2::StringPiece sub[3];
  if (p.spokenLineRangeRe->Match(s, 0, s.size(), re2::RE2::UNANCHORED, sub, 3)) {
    out.from = tourNumber(sub[1]);
    // An unmatched optional group has null data. A single line therefore gets to = 0, meaning no
    // range end.
    out.to = sub[2].data() != nullptr ? tourNumber(sub[2]) : 0;
    // The submatches point into s, so the numbers and the offset must be read before s is assigned
    // again.
    const std::size_t at = static_cast<std::size_t>(sub[0].data() - s.data());
    s = base::TrimSpace(s.substr(0, at) + " " + s.substr(at + sub[0].size()));
    re2::RE2::GlobalReplace(&s, rangeJoinRe, "");
  }
  s = base::TrimRight(s, "?.! ");
  // Replace removes one match per call, so repeated passes let several request openers in a row be
  // peeled off.
  for (int i = 0; i < 3; ++i) {
    re2::RE2::Replace(&s, *p.showMeRe, "");
    s = base::TrimSpace(s);
  }
  s = subjectPhrase(s, "");
  for (int i = 0; i < 3; ++i) {
    re2::RE2::GlobalReplace(&s, *p.codeWordsRe, "");
    s = base::TrimSpace(s);
  }
  re2::RE2::Replace(&s, articleRe, "");
  // Pronouns and bare "code" leave the phrase empty, which FindCodeInTour takes as a request for
  // the stop on screen.
  if (!kNamesNothing.contains(base::ToLower(base::TrimSpace(s)))) out.phrase = base::TrimSpace(s);
  return out;
}

// Cuts the first listed suffix that leaves at least four characters. "caches" loses "es" and gives
// "cach"; "boxes" would keep only three that way, so it falls through to "s" and gives "boxe";
// "uses" stays whole. The result need not be a word, since it is only used for substring search.
std::string stemWord(std::string_view word) {
  for (std::string_view suffix : {"ing", "ed", "es", "s"}) {
    if (word.ends_with(suffix) && word.size() - suffix.size() >= 4) {
      return std::string(word.substr(0, word.size() - suffix.size()));
    }
  }
  return std::string(word);
}

std::vector<std::string> describedWords(std::string_view text) {
  const auto& vague = words().vagueNouns;
  std::vector<std::string> out;
  for (const std::string& w : contentWords(text, "")) {
    if (vague.contains(w)) continue;
    std::string stem = stemWord(w);
    // Duplicates are checked after stemming, so "file" and "files" count once. Otherwise the
    // repeated word would raise both the score and the number that wordsNeeded asks for.
    if (stem.size() < 3 || std::find(out.begin(), out.end(), stem) != out.end()) continue;
    out.push_back(std::move(stem));
    if (out.size() >= kMaxDescribedWords) break;
  }
  return out;
}

// Returns the first piece that looks like a path, or "". A slash is enough by itself; without one,
// the piece must have the path shape and a known language, so "docs/README.md" counts and
// "README.md" does not.
std::string saidPath(std::string_view text) {
  for (const std::string& field : base::Fields(text)) {
    // A piece ending in "()" is a call, not a path.
    if (base::Trim(field, "`'\",;:").ends_with("()")) continue;
    // This trim strips parentheses too, so the call check has to come before it: "main.go()" would
    // otherwise pass as "main.go".
    const std::string piece = base::Trim(field, "`'\",;:()");
    if (piece.empty()) continue;
    const bool isPath = piece.find('/') != std::string::npos ||
                        (re2::RE2::FullMatch(piece, *patterns().pathShapeRe) && !languageOf(piece).empty());
    if (isPath) return base::TrimPrefix(piece, "./");
  }
  return "";
}

// True for the whole path or a tail of it that starts right after a slash. "main.ts" matches
// "src/main.ts" but not "cmd/xmain.ts".
bool pathIs(std::string_view path, std::string_view said) {
  if (path == said) return true;
  return path.size() > said.size() && path.ends_with(said) && path[path.size() - said.size() - 1] == '/';
}

// Both ends count: 42 to 45 is a Span of 4. When to is 0, equal to line or before it, Span keeps
// its default and the highlight covers the one line.
Highlight lineHighlight(std::string id, int line, int to) {
  Highlight h;
  h.ID = std::move(id);
  h.Line = line;
  if (to > line) h.Span = std::min(to - line + 1, kMaxLineSpan);
  return h;
}

// Picks the line to light when nothing more exact is known: the first added row, else the first
// numbered row that isCodeLine accepts, else the stop's From.
Highlight firstChange(const walk::Stop& stop) {
  int line = 0;
  for (const Row& r : stop.Rows) {
    if (r.Kind == '+' && r.New > 0) {
      line = r.New;
      break;
    }
  }
  if (line == 0) {
    for (const Row& r : stop.Rows) {
      if (r.New > 0 && isCodeLine(r.Text)) {
        line = r.New;
        break;
      }
    }
  }
  if (line == 0) line = stop.From;
  Highlight h;
  h.ID = "h1";
  h.Line = line;
  return h;
}

// Scores each remaining row by how many wanted words it contains, then keeps at most three rows
// that share the top score. The text is lowercased and the words are not, so callers must pass
// lower case.
std::vector<Highlight> wordHighlights(const std::vector<Row>& rows, const std::vector<std::string>& wanted) {
  std::vector<std::pair<int, int>> scored;  // line, score
  for (const Row& r : rows) {
    if (r.Kind == '-' || r.New <= 0) continue;
    const std::string lower = base::ToLower(r.Text);
    int n = 0;
    for (const std::string& w : wanted) n += lower.find(w) != std::string::npos ? 1 : 0;
    if (n > 0) scored.emplace_back(r.New, n);
  }
  // The stable sort keeps rows with equal scores in their given order, so the cut at three takes
  // the earliest of them.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<int> lines;
  for (const auto& [line, n] : scored) {
    if (lines.size() >= 3 || n < scored.front().second) break;
    lines.push_back(line);
  }
  // Ids are handed out after this sort, so h1 is the topmost line.
  std::sort(lines.begin(), lines.end());
  std::vector<Highlight> out;
  for (int line : lines) {
    Highlight h;
    h.ID = "h" + std::to_string(out.size() + 1);
    h.Line = line;
    out.push_back(std::move(h));
  }
  return out;
}

// One or two words must all match; from three on, half rounded up and at least two. Five words
// need three, four need two.
int wordsNeeded(int n) { return n <= 2 ? n : std::max(2, (n + 1) / 2); }

// Turns a match into an answer. It edits a copy, so the tour's stop keeps its own highlights,
// phrases and picture.
CodeFound showPiece(const walk::Stop& stop, std::string name, std::string what, const std::vector<Highlight>& lights) {
  auto st = std::make_shared<walk::Stop>(stop);
  st->Highlights.clear();
  for (const Highlight& h : lights) {
    // A highlight on a line the stop does not show is dropped, so the answer may come back with
    // fewer lights than were passed in, or none.
    if (h.Line > 0 && tourRowsShow(st->Rows, h.Line)) st->Highlights.push_back(h);
  }
  st->Phrases.clear();
  st->Visual.reset();
  if (st->Kind == "visual" || st->Kind == "close" || st->Kind.empty()) {
    st->Kind = "code";
    // With the picture gone, the kind follows the rows: one added or removed row is enough to make
    // it a diff.
    if (std::any_of(st->Rows.begin(), st->Rows.end(), [](const Row& r) { return r.Kind == '+' || r.Kind == '-'; })) {
      st->Kind = "diff";
    }
  }
  if (st->From == 0) std::tie(st->From, st->To) = tourRowSpan(st->Rows);
  CodeFound f;
  f.Stop = std::move(st);
  f.Name = std::move(name);
  f.What = std::move(what);
  f.Searched = kTourSearched;
  return f;
}

bool searchable(std::string_view path) { return !languageOf(path).empty() || roleOf(path) == "config"; }

// A piece is a run of capitals followed by a run of lower case letters or digits, so an acronym
// sticks to the next word: "parseJSONBody" gives "parse" and "jsonbody". All other bytes,
// non-ASCII ones included, only separate.
std::vector<std::string> splitName(std::string_view text) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!upper(c) && !lowerOrDigit(c)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && upper(text[i])) ++i;
    while (i < text.size() && lowerOrDigit(text[i])) ++i;
    out.push_back(base::ToLower(text.substr(start, i - start)));
  }
  return out;
}

// Tries the exact readings before the loose ones: the stop on screen, a path, a defined name, a
// file name, then described words. The first step that settles the request returns, so changing
// the order changes answers. Either pointer may be null, which just leaves out its candidates.
CodeFound FindCodeInTour(const Material* material, const Tour* tour, int onScreen, const CodeQuery& query) {
  const codePhraseParts read = codePhrase(query.Text);
  const int line = query.Line > 0 ? query.Line : read.from;
  const int to = read.to;

  // The candidate stops: the one on screen, the tour's others, the snippets.
  std::vector<walk::Stop> cands;
  bool haveOnScreen = false;
  if (tour != nullptr && onScreen > 0) {
    for (const walk::Stop& s : tour->Stops) {
      if (s.N == onScreen && !s.Rows.empty()) {
        if (!haveOnScreen) cands.push_back(s);
        // The stop on screen must sit at index 0, where the branch for an empty key reads it. If
        // several stops with rows share the number, the last one replaces the earlier ones.
        cands[0] = s;
        haveOnScreen = true;
      }
    }
  }
  if (tour != nullptr) {
    for (const walk::Stop& s : tour->Stops) {
      if (s.Rows.empty() || (onScreen > 0 && s.N == onScreen)) continue;
      cands.push_back(s);
    }
  }
  if (material != nullptr) {
    for (const auto& sn : material->Snippets) {
      if (sn == nullptr || sn->Rows.empty()) continue;
      walk::Stop s;
      s.Kind = sn->Diff ? "diff" : "code";
      s.Title = base::TrimSpace(sn->Def).empty() ? sn->Path : sn->Def;
      s.Snippet = sn->ID;
      s.Path = sn->Path;
      s.Lang = sn->Lang;
      s.Status = sn->Status;
      s.Rows = sn->Rows;
      std::tie(s.From, s.To) = sn->Span();
      cands.push_back(std::move(s));
    }
  }

  std::string phrase = read.phrase;
  std::string key = normalize(stripKindWords(phrase));
  // The file stands in for the subject only when the words name nothing. notFound below still
  // carries the spoken phrase, not the file.
  if (key.empty() && !base::TrimSpace(query.File).empty()) {
    phrase = base::TrimSpace(query.File);
    key = normalize(phrase);
  }
  CodeFound notFound = tourNotFound(read.phrase);

  // Nothing named: the stop on screen, or a line of it.
  if (key.empty()) {
    if (!haveOnScreen) return notFound;
    const walk::Stop& s = cands[0];
    if (line <= 0) return showPiece(s, titleOrPath(s), "stop", s.Highlights);
    if (tourRowsShow(s.Rows, line)) {
      return showPiece(s, base::Sprintf("line %d", line), "lines", {lineHighlight("h1", line, to)});
    }
    return notFound;
  }

  // A path said aloud.
  if (const std::string said = saidPath(phrase); !said.empty()) {
    for (const walk::Stop& s : cands) {
      // A matching path whose stop lacks the asked line is passed over, since another stop may
      // show a different part of the same file.
      if (!pathIs(s.Path, said) || (line > 0 && !tourRowsShow(s.Rows, line))) continue;
      if (line > 0) {
        return showPiece(s, base::Sprintf("line %d of %s", line, base::Base(s.Path)), "lines",
                         {lineHighlight("h1", line, to)});
      }
      return showPiece(s, base::Base(s.Path), "file", ownOrFirstChange(s));
    }
    // A path with a known language ends the search here, so a missing file is not answered with a
    // loosely similar one. Other text containing a slash goes on to the steps below.
    if (!languageOf(said).empty()) return notFound;
  }

  // A name defined on the tour's lines or attached to its stops.
  const std::string stripped = stripKindWords(phrase);
  if (Finds(*patterns().identifierShapeRe, phrase) || base::Fields(phrase).size() <= 3) {
    const std::vector<std::string> wantedList = symbolCandidates(stripped);
    const std::set<std::string> wanted(wantedList.begin(), wantedList.end());
    std::vector<defHit> hits;
    std::set<std::pair<std::string, int>> seen;
    for (const walk::Stop& s : cands) {
      for (const Row& r : s.Rows) {
        if (r.Kind == '-' || r.New <= 0) continue;
        std::string name = definedName(r.Text);
        // The emplace comes last so that only wanted definitions are recorded. Keying on path and
        // line counts a line shown by two stops once, which keeps it from looking ambiguous.
        if (name.empty() || !wanted.contains(name) || !seen.emplace(s.Path, r.New).second) continue;
        hits.push_back(defHit{s, r.New, std::move(name)});
      }
    }
    if (tour != nullptr) {
      for (const walk::Stop& s : tour->Stops) {
        for (const Definition& d : s.Definitions) {
          if (!wanted.contains(d.Symbol) || d.Rows.empty() || !seen.emplace(d.Path, d.Line).second) continue;
          walk::Stop st;
          st.Kind = "code";
          st.Title = d.Symbol;
          st.Path = d.Path;
          st.Lang = languageOf(d.Path);
          st.Rows = d.Rows;
          std::tie(st.From, st.To) = tourRowSpan(d.Rows);
          hits.push_back(defHit{std::move(st), d.Line, d.Symbol});
        }
      }
    }
    // The file only breaks ties between several hits. If it matches none of them, hits ends up
    // empty and the search continues below.
    if (const std::string file = base::TrimSpace(query.File); !file.empty() && hits.size() > 1) {
      std::erase_if(hits, [&](const defHit& h) { return !pathIs(h.st.Path, file) && base::Base(h.st.Path) != file; });
    }
    if (hits.size() == 1) {
      const defHit& h = hits[0];
      std::vector<Highlight> lights;
      Highlight h1;
      h1.ID = "h1";
      h1.Line = h.line;
      h1.Word = h.name;
      lights.push_back(std::move(h1));
      if (line > 0 && line != h.line && tourRowsShow(h.st.Rows, line)) lights.push_back(lineHighlight("h2", line, to));
      return showPiece(h.st, h.name, "definition", lights);
    }
    if (hits.size() > 1) {
      for (const defHit& h : hits) {
        if (notFound.Candidates.size() >= kMaxTourCandidates) break;
        notFound.Candidates.push_back(CodeCandidate{h.name, h.st.Path, h.line});
      }
      return notFound;
    }
    // A snippet can be cut for a definition whose defining line is not among its rows. Its Def
    // then answers for it, with firstChange choosing the line.
    if (material != nullptr) {
      for (const walk::Stop& s : cands) {
        for (const auto& sn : material->Snippets) {
          if (sn == nullptr || sn->ID != s.Snippet || !wanted.contains(sn->Def)) continue;
          return showPiece(s, sn->Def, "definition", {firstChange(s)});
        }
      }
    }
  }

  // A file by name.
  for (const walk::Stop& s : cands) {
    if (normalize(stemOfBase(s.Path)) == key) return showPiece(s, base::Base(s.Path), "file", ownOrFirstChange(s));
  }

  // Described words.
  const std::vector<std::string> described = describedWords(phrase);
  if (described.empty()) return notFound;
  const walk::Stop* best = nullptr;
  int bestScore = 0;
  bool tie = false;
  for (const walk::Stop& s : cands) {
    std::string text = base::ToLower(s.Title + " " + s.Path);
    for (const Row& r : s.Rows) {
      if (r.Kind == '-') continue;
      text += "\n";
      text += base::ToLower(r.Text);
    }
    int score = 0;
    for (const std::string& w : described) score += text.find(w) != std::string::npos ? 1 : 0;
    if (score > bestScore) {
      best = &s;
      bestScore = score;
      tie = false;
    } else if (score == bestScore && score > 0 && best != nullptr && s.Path != best->Path) {
      tie = true;
    }
  }
  if (best != nullptr && !tie && bestScore >= wordsNeeded(static_cast<int>(described.size()))) {
    std::vector<Highlight> lights = wordHighlights(best->Rows, described);
    // The words may have matched only the title or path, leaving no row to light.
    if (lights.empty()) lights = best->Highlights;
    return showPiece(*best, phrase, "words", lights);
  }
  return notFound;
}

}  // namespace pellora::walk
