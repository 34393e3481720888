/*
 * Cleans spoken text, ties its [[...]] markers to rows of code, and looks up definitions and
 * callers for a tour's stops. wordMarkers relies on replaceMarkers to find the markers and on
 * findInRows to match their phrases; unspoken and onPicture work on their arguments alone.
 * Tour::Resolve is the part that touches shared state: it copies the stops under the mutex, does
 * the slow lookups without it, and locks again to write the results back.
 */
#include "walk/markers.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/context.h"
#include "base/strings.h"
#include "walk/code.h"
#include "walk/roles.h"
#include "walk/source.h"

namespace pellora::walk {

namespace {

// Bounds how far from "[[" the closing pair may start. The inner text begins 2 bytes in, so 239
// bytes of it still close in time and 240 don't.
constexpr std::size_t kMarkerSearch = 241;
constexpr std::size_t kMaxNames = 120;
constexpr std::size_t kMaxDefinitions = 12;
constexpr int kDefinitionRows = 25;
constexpr std::size_t kMaxCallers = 5;
constexpr std::size_t kCallerHits = 60;

const RE2& lineRefRe() {
  static const RE2 re(
      R"((?i),?\s*\b(?:at|on|in|from)\s+lines?\s+\d+(?:\s*(?:to|through|and|-)\s*\d+)?\b|\blines?\s+\d+(?:\s*(?:to|through|and|-)\s*\d+)?\s*)");
  return re;
}

// Works byte by byte and so keeps the length, which lets findInRows use a position in the lowered
// text on the original row.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The rows' code, removed rows left out, one line each.
std::string liveCode(const std::vector<Row>& rows) {
  std::vector<std::string> texts;
  for (const Row& r : rows) {
    if (r.Kind != '-') texts.push_back(r.Text);
  }
  return base::Join(texts, "\n");
}

// The phrase as a row of the code writes it, or "".
std::string findInRows(std::string_view phrase, const std::vector<Row>& rows) {
  if (phrase.empty()) return "";
  // An exact match in any live row is preferred to a looser one in an earlier row, so the passes
  // run one after another.
  for (const Row& r : rows) {
    if (r.Kind != '-' && r.Text.find(phrase) != std::string::npos) return std::string(phrase);
  }
  const std::string lower = lowerASCII(phrase);
  for (const Row& r : rows) {
    if (r.Kind == '-') continue;
    std::size_t at = lowerASCII(r.Text).find(lower);
    // Returns the row's own spelling: "pending" found in "if Pending > 0 {" gives "Pending".
    if (at != std::string::npos) return r.Text.substr(at, phrase.size());
  }
  // Last resort for a call spoken without its arguments: "save()" isn't in "save(path)", but
  // "save" is. The size check keeps a bare "()" from becoming an empty phrase.
  if (phrase.size() > 2 && phrase.ends_with("()")) {
    std::string_view bare = phrase.substr(0, phrase.size() - 2);
    for (const Row& r : rows) {
      if (r.Kind != '-' && r.Text.find(bare) != std::string::npos) return std::string(bare);
    }
  }
  return "";
}

}  // namespace

std::string unspoken(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, lineRefRe(), "");
  s = base::Join(base::Fields(s), " ");
  s = base::ReplaceAll(s, " ,", ",");
  s = base::ReplaceAll(s, " .", ".");
  return s;
}

std::string replaceMarkers(std::string_view text,
                           const std::function<std::string(std::string_view, std::string_view)>& fn) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("[[", pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::size_t limit = std::min(text.size(), open + kMarkerSearch + 1);
    std::size_t close = std::string_view::npos;
    // Counts single brackets opened inside the marker, so the "]" of items[0] in "[[w:items[0]]]"
    // isn't taken for the end.
    int depth = 0;
    for (std::size_t i = open + 2; i < limit; ++i) {
      if (text[i] == '[') {
        ++depth;
      } else if (text[i] == ']') {
        if (depth > 0) {
          --depth;
        } else if (i + 1 < text.size() && text[i + 1] == ']') {
          close = i;
          break;
        }
      }
    }
    // Just the two opening brackets are dropped. The scan resumes right behind them, so the text
    // after them is kept and a later marker is still found.
    if (close == std::string_view::npos) {
      pos = open + 2;
      continue;
    }
    while (close + 2 < text.size() && text[close + 2] == ']') ++close;
    // Surplus closing brackets were counted into the marker, so "[[L3]]]" gives the inner text
    // "L3]" and leaves no stray bracket in the output.
    const std::string_view marker = text.substr(open, close + 2 - open);
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    out += fn(marker, inner);
    pos = close + 2;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

WordMarked wordMarkers(std::string_view text, const std::vector<Row>& rows) {
  WordMarked got;
  got.text = replaceMarkers(text, [&](std::string_view marker, std::string_view inner) -> std::string {
    const std::string id = base::TrimSpace(inner);
    if (!id.starts_with("w:")) {
      // Markers of other kinds pass through untouched unless a bracket or line break inside shows
      // them to be malformed; those are removed and recorded.
      if (id.find_first_of("[]\n") != std::string::npos) {
        got.taken_out.push_back(clip(id, 60));
        return "";
      }
      return std::string(marker);
    }
    const std::string match = findInRows(base::TrimSpace(std::string_view(id).substr(2)), rows);
    if (match.empty()) {
      got.taken_out.push_back(clip(id, 60));
      return "";
    }
    // A phrase with brackets, or longer than 110 bytes, is kept out of the marker. The text gets a
    // short key such as "wx:1" and long_words maps it to the phrase; keys count up from 1 in text
    // order.
    if (match.find_first_of("[]") != std::string::npos || match.size() > 110) {
      const std::string wx = "wx:" + std::to_string(got.long_words.size() + 1);
      got.long_words[wx] = match;
      return "[[" + wx + "]]";
    }
    return "[[w:" + match + "]]";
  });
  return got;
}

// A phrase aimed at a highlight becomes up to two phrases at the same word, one for the first
// message and one for the first edge within the highlighted lines. With neither, it is dropped.
// Other targets pass through unchanged.
std::vector<Phrase> onPicture(const std::vector<Phrase>& phrases, const std::vector<Highlight>& highlights,
                              const Visual& picture) {
  std::vector<Phrase> out;
  for (const Phrase& ph : phrases) {
    auto h = std::find_if(highlights.begin(), highlights.end(), [&](const Highlight& x) { return x.ID == ph.Target; });
    if (h == highlights.end()) {
      out.push_back(ph);
      continue;
    }
    const int first = h->Line;
    const int last = h->Line + std::max(h->Span, 1) - 1;
    auto in = [&](int line) { return line >= first && line <= last; };
    auto msg = std::find_if(picture.Messages.begin(), picture.Messages.end(), [&](const Message& x) { return in(x.Line); });
    if (msg != picture.Messages.end()) out.push_back({ph.Word, msg->ID});
    auto edge = std::find_if(picture.Edges.begin(), picture.Edges.end(), [&](const Edge& x) { return in(x.Line); });
    if (edge != picture.Edges.end()) out.push_back({ph.Word, edge->ID});
  }
  return out;
}

void Tour::Resolve(const base::Context& ctx, const Material& m) {
  if (!m.Source) return;
  // Work on copies: a snapshot a reader already holds never changes.
  std::vector<Stop> stops;
  {
    std::lock_guard lock(mu.m);
    stops = Stops;
  }
  std::set<std::string> preferred;
  for (const auto& u : m.Units) preferred.insert(u->Path);
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  std::vector<std::vector<std::string>> perStop;
  for (const Stop& st : stops) {
    perStop.push_back(identifiers(liveCode(st.Rows)));
    for (const std::string& name : perStop.back()) {
      // Caps the names looked up for the whole tour. The break leaves only the inner loop, so
      // perStop still gets an entry for each stop and keeps matching stops by index.
      if (names.size() >= kMaxNames) break;
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  Source& source = *m.Source;
  const std::map<std::string, std::vector<Def>> found = source.Definitions(ctx, names, preferred);

  for (std::size_t i = 0; i < stops.size(); ++i) {
    Stop& st = stops[i];
    for (const std::string& name : perStop[i]) {
      // Definitions the stop already had count towards the limit.
      if (st.Definitions.size() >= kMaxDefinitions) break;
      auto defs = found.find(name);
      if (defs == found.end() || defs->second.empty()) continue;
      const Def& d = defs->second.front();
      const std::vector<std::string>& lines = source.Lines(ctx, d.Path);
      if (static_cast<int>(lines.size()) < d.Line || d.Line < 1) continue;
      const int end = std::min({d.End, d.Line + kDefinitionRows - 1, static_cast<int>(lines.size())});
      Definition def{name, d.Path, d.Line, d.End, {}};
      for (int l = d.Line; l <= end; ++l) def.Rows.push_back(Row{' ', l, l, lines[l - 1]});
      st.Definitions.push_back(std::move(def));
    }
    auto sn = std::find_if(m.Snippets.begin(), m.Snippets.end(), [&](const auto& s) { return s->ID == st.Snippet; });
    if (sn == m.Snippets.end() || (*sn)->Def.empty() || !st.Deeper || ctx.Done()) continue;
    const std::string& def = (*sn)->Def;
    // The name must follow the line start or a character that can't be part of a name, so
    // "resave(" doesn't count as a call of "save".
    const std::string pattern = "(^|[^A-Za-z0-9_$])" + quoteERE(def) + "[[:space:]]*\\(";
    for (const hit& h : source.grep(ctx, pattern, false, kCallerHits)) {
      if (h.Path == (*sn)->Path && definedName(h.Text) == def) continue;
      // A vendored hit ends the search rather than being skipped, so the result depends on the
      // order in which grep returns hits.
      if (st.Deeper->Callers.size() >= kMaxCallers || isVendored(h.Path)) break;
      st.Deeper->Callers.push_back(Def{def, h.Path, h.Line, h.Line});
    }
  }

  std::lock_guard lock(mu.m);
  // Results go back by position. The mutex was free during the lookups, so both lengths are
  // checked, and just these two members are replaced so that other members of a stop keep their
  // current values.
  for (std::size_t i = 0; i < stops.size() && i < Stops.size(); ++i) {
    Stops[i].Definitions = std::move(stops[i].Definitions);
    Stops[i].Deeper = std::move(stops[i].Deeper);
  }
}

}  // namespace pellora::walk
