// What every catch-up scene shares: the document's top level, cues from
// marks, tags, titles, dates and the recent-work scene's closing note.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "catchup/patterns.h"
#include "catchup/scenes.h"
#include "catchup/text.h"

namespace pellora::catchup {

json::Value newScene(std::string_view title, std::string_view summary, json::Value root, json::Value cues) {
  json::Value doc = json::Value::object();
  doc["format"] = "pellora.scene/0";
  doc["minor"] = 3;
  doc["title"] = clip(title, 200);
  // Trimming serves only to test for blankness; a summary with words is clipped with its outer
  // spaces in place.
  doc["summary"] = clip(base::TrimSpace(summary).empty() ? title : summary, 600);
  doc["root"] = std::move(root);
  // Callers can pass whatever array they gathered: an empty one leaves the key out, so a scene
  // without cues has no "cues" at all.
  if (cues.is_array() && !cues.empty()) doc["cues"] = std::move(cues);
  return doc;
}

namespace {

json::Value cue(int word, std::string_view what, const std::string& target) {
  return json::Value{{"word", word}, {"do", what}, {"target", target}};
}

}  // namespace

// Two pieces of state drive the cues: the set of elements already built, and the one now lit.
// Marks must come in spoken order, since the words are copied into the cues without sorting.
json::Value cuesFor(const std::vector<Mark>& marks, const SceneTarget& target) {
  json::Value cues = json::Value::array();
  std::set<std::string> built;
  std::string previous;
  for (const Mark& m : marks) {
    const std::string t = target(m.ID);
    // A mark without a target leaves the current element lit until another one is named.
    if (t.empty()) continue;
    // The insert succeeds only at an element's first mention, so returning to it later lights it
    // again without a second build. The build comes first so that an element exists before it is
    // lit.
    if (built.insert(t).second) cues.push_back(cue(m.Word, "build", t));
    if (!previous.empty() && previous != t) cues.push_back(cue(m.Word, "unlight", previous));
    if (previous != t) cues.push_back(cue(m.Word, "light", t));
    previous = t;
  }
  return cues;
}

json::Value cardCues(const std::vector<Mark>& marks, const std::map<std::string, std::string>& card_of,
                     const std::vector<std::string>& cards) {
  // Filled by the lookup below while cuesFor runs, so the cues must be computed before the loop
  // over the cards reads it.
  std::set<std::string> named;
  json::Value cues = cuesFor(marks, [&](const std::string& id) {
    const auto found = card_of.find(id);
    if (found == card_of.end()) return std::string();
    named.insert(found->second);
    return found->second;
  });
  // Without marks there is no last mark to take a word from, and calling back() on an empty vector
  // is undefined.
  if (marks.empty()) return cues;
  // A card the line never names is shown when its last name is spoken.
  for (const std::string& card : cards) {
    // Such a card is built but never lit, as the line does not talk about it.
    if (!named.contains(card)) cues.push_back(cue(marks.back().Word, "build", card));
  }
  return cues;
}

json::Value tagsJSON(const std::vector<Tag>& tags) {
  json::Value out = json::Value::array();
  for (std::size_t i = 0; i < tags.size() && i < 4; ++i) {
    json::Value tag = {{"text", clip(tags[i].Text, 40)}};
    if (!tags[i].Tone.empty()) tag["tone"] = tags[i].Tone;
    out.push_back(std::move(tag));
  }
  return out;
}

json::Value refJSON(const Evidence& e) {
  json::Value ref = {{"kind", e.Kind}, {"id", e.ID}};
  if (!e.URL.empty()) ref["url"] = e.URL;
  return ref;
}

std::string titleLine(std::string_view text) {
  // Line breaks are folded first, so the suffix is looked for at the end of the finished line.
  std::string title = oneLine(text);
  RE2::GlobalReplace(&title, patterns().prSuffixRe, "");
  return title;
}

// The suffix goes before the clipping; the other way round, a long title could be cut in the
// middle of "(#123)" and keep part of it.
std::string cleanTitle(std::string_view text) { return clip(titleLine(text), 90); }

std::string shortDate(base::Time t) { return t.IsZero() ? "" : t.Local().Format("Jan 2"); }

std::string footer(const Snapshot& s) {
  std::vector<std::string> sentences;
  if (!s.MergedPRs.empty()) {
    // The last entry is taken as the oldest merge, so MergedPRs has to be ordered from newest to
    // oldest.
    sentences.push_back(plural(static_cast<long long>(s.MergedPRs.size()), "pull request") + " merged since " +
                        shortDate(s.MergedPRs.back().MergedAt) + ".");
  }
  // "Nothing open" may be said only when GitHub was read. With no repository, or with GitHub among
  // the missing sources, the whole sentence is left out.
  if (!s.Repo.empty() && std::ranges::find(s.Missing, "GitHub") == s.Missing.end()) {
    // A branch that is no commits ahead has nothing to merge and is not counted.
    const auto unmerged = std::ranges::count_if(s.Branches, [](const Branch& b) { return !b.Merged && b.Ahead >= 1; });
    std::vector<std::string> pieces;
    if (!s.OpenPRs.empty()) pieces.push_back(plural(static_cast<long long>(s.OpenPRs.size()), "pull request") + " open");
    if (unmerged > 0) pieces.push_back(plural(unmerged, "branch") + " not merged");
    sentences.push_back(pieces.empty() ? "Nothing open, nothing left unmerged." : base::Join(pieces, ", ") + ".");
  }
  if (!s.WIP.empty()) {
    sentences.push_back("Uncommitted changes in " + plural(static_cast<long long>(s.WIP.size()), "checkout") + ".");
  }
  return base::Join(sentences, " ");
}

}  // namespace pellora::catchup
