// Grounding model lines against the evidence they may cite.
#include <set>

#include "base/strings.h"
#include "catchup/answer.h"
#include "catchup/patterns.h"

namespace pellora::catchup {

namespace {

// The offsets are bytes into the searched text and hold only for that text; id is a copy of its
// own.
struct FoundMarker {
  std::size_t start, end;  // of the whole marker
  std::string id;          // trimmed
};

// Returns the markers from left to right without overlap, an order groundSentence relies on to cut
// the text into segments. Brackets that the pattern does not match are not reported and stay
// ordinary text.
std::vector<FoundMarker> findMarkers(std::string_view text) {
  std::vector<FoundMarker> out;
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos <= text.size() && patterns().markerRe.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                                          RE2::UNANCHORED, groups, 2)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    out.push_back({start, start + groups[0].size(),
                   base::TrimSpace(std::string_view(groups[1].data(), groups[1].size()))});
    pos = start + groups[0].size();
  }
  return out;
}

}  // namespace

// Pieces are trimmed and blank ones dropped, so the spacing between sentences is lost. Text after
// the last sentence end is kept as a piece of its own.
std::vector<std::string> splitSentences(std::string_view text) {
  std::vector<std::string> out;
  const auto keep = [&out](std::string_view piece) {
    std::string t = base::TrimSpace(piece);
    if (!t.empty()) out.push_back(std::move(t));
  };
  re2::StringPiece match;
  std::size_t from = 0, pos = 0;
  while (pos <= text.size() && patterns().sentenceEndRe.Match(re2::StringPiece(text.data(), text.size()), pos,
                                                               text.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t end = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    keep(text.substr(from, end - from));
    from = end;
    // An empty match can only be at the end; step past it.
    pos = match.empty() ? end + 1 : end;
  }
  if (from < text.size()) keep(text.substr(from));
  return out;
}

// Strips trailing separators and dangling words in turn until neither is left: "the build, and
// then" loses "then", "and" and finally the comma. A closing bracket stops it, so a marker at the
// end stays whole.
std::string trimDangling(std::string_view text) {
  std::string t(text);
  for (;;) {
    while (!t.empty() && (t.back() == ' ' || t.back() == ',' || t.back() == ';' || t.back() == ':')) t.pop_back();
    if (t.empty() || t.back() == ']') return t;
    const std::size_t cut = t.find_last_of(" ]");
    // A word also starts right after a marker's bracket. With no break at all, the whole text is
    // one word, so "AND" becomes empty.
    const std::size_t word_at = cut == std::string::npos ? 0 : cut + 1;
    const std::string word = base::ToLower(std::string_view(t).substr(word_at));
    if (patterns().danglingWords.count(word) == 0) return t;
    t.resize(word_at);
  }
}

// Each marker owns the text from its start to the next marker, and text before the first marker
// always belongs to the sentence. In "We fixed [[pr:3]]the build and [[x:1]]the moon." the last
// segment goes, the loose "and" is trimmed and the full stop returns. With no failing marker the
// sentence comes back unchanged; with only failing ones it is empty.
std::string groundSentence(std::string_view sentence, const std::function<bool(std::string_view)>& known) {
  const std::vector<FoundMarker> markers = findMarkers(sentence);
  std::vector<bool> passes;
  int good = 0, bad = 0;
  for (const FoundMarker& m : markers) {
    const bool ok = known(m.id);
    passes.push_back(ok);
    ok ? ++good : ++bad;
  }
  if (bad == 0) return std::string(sentence);
  if (good == 0) return "";
  std::string_view body = sentence;
  while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
  // The closing punctuation is set aside first, since it would otherwise vanish with a dropped
  // last segment.
  std::size_t punct = body.size();
  while (punct > 0 && (body[punct - 1] == '.' || body[punct - 1] == '!' || body[punct - 1] == '?')) --punct;
  const std::string end_punct(body.substr(punct));
  body = body.substr(0, punct);
  std::string out(body.substr(0, std::min(markers.front().start, body.size())));
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (markers[i].start >= body.size()) break;
    const std::size_t seg_end = i + 1 < markers.size() ? std::min(markers[i + 1].start, body.size()) : body.size();
    if (passes[i]) out.append(body.substr(markers[i].start, seg_end - markers[i].start));
  }
  return trimDangling(out) + end_punct;
}

// Returns the repaired line and the unknown ids, each once in order of first appearance. known is
// asked again for each marker in groundSentence, so it must give the same answer both times.
std::pair<std::string, std::vector<std::string>> groundLine(std::string_view line,
                                                            const std::function<bool(std::string_view)>& known) {
  std::vector<std::string> failed;
  std::set<std::string, std::less<>> seen;
  for (const FoundMarker& m : findMarkers(line)) {
    if (!known(m.id) && seen.insert(m.id).second) failed.push_back(m.id);
  }
  // Returning early keeps the spacing and line breaks of a good line; only repaired lines are
  // split and joined with single spaces.
  if (failed.empty()) return {std::string(line), {}};
  std::vector<std::string> kept;
  for (const std::string& sentence : splitSentences(line)) {
    std::string grounded = groundSentence(sentence, known);
    if (!grounded.empty()) kept.push_back(std::move(grounded));
  }
  return {base::Join(kept, " "), std::move(failed)};
}

}  // namespace pellora::catchup
