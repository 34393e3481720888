/*
 * Puts together sentences, a marked map and code stops by rule, from titles, paths, counts and
 * diff rows, with no model call. Plan in plan.cpp turns to plainGist, plainMap and plainStops one
 * at a time, each when its own part of the model's work gives nothing usable, so they must not
 * depend on one another having run. The map and the stops share the chapters they are given, whose
 * ids go into the map markers and the stops.
 */
#include "walk/plain.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "catchup/text.h"
#include "walk/roles.h"
#include "walk/scenes.h"
#include "walk/stops.h"
#include "walk/text.h"

namespace pellora::walk {

namespace {

constexpr int kPlainWindow = 44;

// A title's own ending is cut so that the added full stop stands alone: "Retry uploads?! " becomes
// "Retry uploads".
std::string withoutEnd(std::string_view s) {
  std::string out(s);
  while (!out.empty() && std::string_view(".!? ").find(out.back()) != std::string_view::npos) out.pop_back();
  return out;
}

std::string capitalise(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

std::string plainGist(const Material& m) {
  const Subject& s = m.Subject;
  if (s.Kind == Kind("pr")) return "Pull request " + std::to_string(s.Number) + ": " + withoutEnd(m.Title) + ".";
  if (s.Kind == Kind("repo")) return "The lay of the land in " + s.Name + ".";
  return "Here is " + withoutEnd(catchup::orStr(m.Title, s.Name)) + ".";
}

std::string spokenCount(long long n, std::string_view noun) {
  static const char* const kWords[] = {"no",     "one",     "two",       "three",    "four",     "five",    "six",
                                       "seven",  "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
                                       "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
  std::string text = plural(n, noun);
  // The digits at the front of plural's text are swapped for a word: "3 files" loses one character
  // and becomes "three files". The table ends at twenty, so 21 keeps its digits.
  if (n >= 0 && n <= 20) text = kWords[n] + text.substr(std::to_string(n).size());
  return text;
}

std::string countSentence(const Material& m, const std::vector<Chapter>& chapters) {
  std::set<std::string, std::less<>> paths;
  for (const auto& u : m.Units) paths.insert(u->Path);
  const long long files = static_cast<long long>(paths.size());
  const std::string_view kind = m.Subject.Kind;
  long long count = files;
  std::string noun = "file";
  if (kind == "file" || kind == "flow" || kind == "symbol") {
    // With a single file, counting files says little, so the snippets are counted: one path with
    // three snippets gives "Three pieces".
    if (files <= 1) {
      count = static_cast<long long>(m.Snippets.size());
      noun = "piece";
    }
  } else if (kind == "repo") {
    // Units are counted here, not paths, so two units on the same path make two parts.
    count = static_cast<long long>(m.Units.size());
    noun = "part";
  }
  return capitalise(spokenCount(count, noun)) + ", in " +
         spokenCount(static_cast<long long>(chapters.size()), "chapter") + ".";
}

std::string plainMap(const std::vector<Chapter>& chapters) {
  std::vector<std::string> toured, skipped;
  for (const Chapter& c : chapters) {
    std::string item = "[[" + c.ID + "]]" + base::ToLower(c.Title);
    (c.Treatment == "skip" ? skipped : toured).push_back(std::move(item));
  }
  std::string text;
  if (!toured.empty()) text = "We'll look at " + joinAnd(toured) + ".";
  if (!skipped.empty()) text += " I'll skip " + joinAnd(skipped) + ".";
  return base::TrimSpace(text);
}

std::string pathWords(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Cuts at the first dot, so use-session.test.ts gives "use session"; a name that starts with a
  // dot is left whole, as with .env.
  if (std::size_t dot = base.find('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  std::replace(base.begin(), base.end(), '-', ' ');
  std::replace(base.begin(), base.end(), '_', ' ');
  return base;
}

std::vector<Stop> plainStops(const Material& m, const std::vector<Chapter>& chapters, const Budget& b) {
  std::vector<Stop> stops;
  for (const Chapter& c : chapters) {
    if (static_cast<int>(stops.size()) >= b.Stops()) break;
    if (c.Treatment == "skip") continue;
    const Snippet* best = nullptr;
    // The snippet with the highest code wins, and a tie keeps the earlier one. A chapter with no
    // snippet gives no stop and uses no number.
    for (const auto& sn : m.Snippets) {
      if (std::find(c.Units.begin(), c.Units.end(), sn->Unit) == c.Units.end()) continue;
      if (best == nullptr || sn->code > best->code) best = sn.get();
    }
    if (best == nullptr) continue;
    auto [from, to] = best->Span();
    // Both ends are included: a span from 100 to 180 is cut to 100 to 143, which is 44 lines.
    if (to > from + kPlainWindow - 1) to = from + kPlainWindow - 1;
    std::string ending;
    if (best->Status == "modified") ending = ", changed here";
    if (best->Status == "new file") ending = ", in a new file";
    Stop st;
    st.N = static_cast<int>(stops.size()) + 1;
    st.Kind = best->Diff ? "diff" : "code";
    st.Chapter = c.ID;
    st.Title = clip(c.Title, 40);
    st.Snippet = best->ID;
    st.Path = best->Path;
    st.Lang = best->Lang;
    st.Status = best->Status;
    st.From = from;
    st.To = to;
    st.Rows = rowsBetween(best->Rows, from, to);
    st.Say = "In " + pathWords(best->Path) + ", " + (best->Def.empty() ? std::string("this code") : best->Def) + ending + ".";
    // Zero means no added row seen yet. The light runs from the first added line to the last,
    // taking in unchanged lines between them; with none, it covers the whole window.
    int first = 0, last = 0;
    for (const Row& r : st.Rows) {
      if (r.Kind != '+') continue;
      if (first == 0) first = r.New;
      last = r.New;
    }
    st.Highlights = {first != 0 ? Highlight{"h1", first, last - first + 1, ""} : Highlight{"h1", from, to - from + 1, ""}};
    st.Phrases = {Phrase{0, "h1"}};
    st.Evidence = {best->ID, best->Unit, c.ID};
    Drill drill;
    drill.Path = best->Path;
    drill.Rows = best->Rows;
    st.Deeper = std::move(drill);
    stops.push_back(std::move(st));
  }
  return stops;
}

}  // namespace pellora::walk
