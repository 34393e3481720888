// The opening scene, the map of chapters, the rail above each stop and the
// renumbering of stored scenes as stops become known.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "walk/roles.h"
#include "walk/scenes.h"
#include "walk/text.h"

namespace pellora::walk {

namespace {

// A title made of white space alone counts as blank, so headlineOf falls back to the subject's
// name.
bool blankHeadline(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string headlineOf(const Material& m) { return blankHeadline(m.Title) ? m.Subject.Name : m.Title; }

json::Value textNode(const char* role, std::string text, const char* color = nullptr) {
  json::Value n = json::Value::object();
  n["type"] = "text";
  n["role"] = role;
  if (color != nullptr) n["color"] = color;
  n["text"] = std::move(text);
  return n;
}

// Starts from Covers, but a chapter that isn't toured in full uses its Why instead when it has
// one. Note follows as a second sentence. The result is empty when none of these is set and Paths
// is empty too, and chapterStops then leaves "detail" out.
std::string chapterDetail(const Chapter& c) {
  std::string text = c.Covers;
  if (c.Treatment != "tour" && !c.Why.empty()) text = upperFirst(c.Why);
  // A note the text already contains isn't repeated: Covers "covers the note" with Note "the note"
  // stays as it is. The comparison is case-sensitive.
  if (!c.Note.empty() && text.find(c.Note) == std::string::npos) {
    // Closing full stops go before the joiner is added, so "Planning..." and "two files moved"
    // give "Planning. Two files moved".
    if (!text.empty()) {
      while (!text.empty() && text.back() == '.') text.pop_back();
      text += ". ";
    }
    text += upperFirst(c.Note);
  }
  if (text.empty() && !c.Paths.empty()) text = c.Paths.front();
  return text;
}

// The change counts win over the line count: 3 files with 120 added and 4 deleted show the change,
// while 1 file with no change text and 80 lines gives "1 file, 80 lines".
std::string chapterSize(const Chapter& c) {
  const std::string files = plural(c.Files, "file");
  if (std::string change = changeText(c.Add, c.Del); !change.empty()) return files + "  " + change;
  if (c.Lines > 0) return files + ", " + plural(c.Lines, "line");
  return files;
}

std::string trimLabelWord(std::string_view w) { return upperFirst(base::Trim(w, ",:;")); }

json::Value cueOf(int word, const char* what, const std::string& target) {
  json::Value c = json::Value::object();
  c["word"] = word;
  c["do"] = what;
  c["target"] = target;
  return c;
}

// Walks the whole tree in place. A node's entries change when it is a "tour" node whose "numbers"
// is "stops"; an entry whose chapter isn't in the map keeps the numbers it already has.
void renumber(json::Value& v, const std::map<std::string, std::vector<int>, std::less<>>& numbers) {
  if (v.is_object()) {
    auto type = v.find("type");
    auto nums = v.find("numbers");
    auto stops = v.find("stops");
    if (type != v.end() && *type == "tour" && nums != v.end() && *nums == "stops" && stops != v.end() &&
        stops->is_array()) {
      for (json::Value& e : *stops) {
        if (!e.is_object()) continue;
        auto id = e.find("id");
        if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
        auto found = numbers.find(id->get_ref<const std::string&>());
        if (found == numbers.end() || found->second.empty()) continue;
        e["first_stop"] = found->second.front();
        if (found->second.back() > found->second.front()) {
          e["last_stop"] = found->second.back();
        } else {
          // The entry may hold a longer range from an earlier numbering. Without the erase, a
          // range 1 to 2 renumbered to stop 3 would read 3 to 2.
          e.erase("last_stop");
        }
      }
    }
    // The descent goes on below tour nodes as well, so a rail nested in a stack's children is
    // reached.
    for (auto& [key, member] : v.items()) renumber(member, numbers);
  } else if (v.is_array()) {
    for (json::Value& e : v) renumber(e, numbers);
  }
}

}  // namespace

// Decodes the first character as a whole, so a letter of several bytes is raised correctly: "état"
// becomes "État". Text that doesn't start with a decodable character comes back unchanged.
std::string upperFirst(std::string_view text) {
  if (text.empty()) return "";
  base::DecodedRune r = base::DecodeRune(text);
  if (r.rune == base::kRuneError) return std::string(text);
  std::string out;
  base::EncodeRune(out, base::ToUpperRune(r.rune));
  out.append(text.substr(r.size));
  return out;
}

// The eyebrow and headline are present in any case, while the caption and file tree depend on the
// material, so the root has two to four children. The summary uses the unclipped headline and
// stats.
json::Value openingScene(const Material& m) {
  const std::string eyebrow = eyebrowOf(m.Subject);
  const std::string headline = headlineOf(m);
  json::Value children = json::Value::array();
  children.push_back(textNode("eyebrow", clip(eyebrow, 200)));
  children.push_back(textNode("headline", clip(headline, 300)));
  if (!m.Stats.empty()) children.push_back(textNode("caption", clip(m.Stats, 300), "dim"));
  if (std::optional<json::Value> tree = fileTree(m)) children.push_back(std::move(*tree));
  json::Value root = json::Value::object();
  root["type"] = "stack";
  root["id"] = "opening";
  root["spacing"] = 10;
  root["children"] = std::move(children);
  return newScene(eyebrow, headline + ". " + m.Stats, std::move(root), json::Value::array());
}

// Maps a chapter to its stop numbers in ascending order, so front() is its first stop and back()
// its last. Closing stops, stops without a chapter and numbers below 1 are left out; a chapter
// with no other stops has no key.
std::map<std::string, std::vector<int>, std::less<>> stopNumbers(const std::vector<Stop>& stops) {
  std::map<std::string, std::vector<int>, std::less<>> out;
  for (const Stop& s : stops) {
    if (s.Kind == "close" || s.Chapter.empty() || s.N <= 0) continue;
    out[s.Chapter].push_back(s.N);
  }
  for (auto& [id, list] : out) std::sort(list.begin(), list.end());
  return out;
}

// Drops one leading filler word, then keeps the first word if it has at least four bytes, or else
// the first two. "The walk planner" gives "Walk", "UI layout" stays whole, and "How it works"
// gives "It works".
std::string shortLabel(std::string_view title) {
  std::vector<std::string> words = base::Fields(title);
  if (!words.empty()) {
    const std::string first = base::ToLower(words.front());
    if (first == "the" || first == "a" || first == "an" || first == "its" || first == "how") words.erase(words.begin());
  }
  // A title that was nothing but a filler word, such as "the", is returned as written rather than
  // as an empty label.
  if (words.empty()) return std::string(title);
  if (words.size() == 1 || words[0].size() >= 4) return trimLabelWord(words[0]);
  static const std::set<std::string, std::less<>> joiners{"in", "of", "on", "to", "and", "for", "the"};
  // A joiner as second word would leave the label hanging, so "API for tours" gives "API".
  if (joiners.contains(base::ToLower(words[1]))) return upperFirst(words[0]);
  return upperFirst(words[0] + " " + base::Trim(words[1], ",:;"));
}

// Builds the entries for both the map and the rail. With onCue they wait for a "build" cue, so the
// caller must supply one for each chapter, as mapScene does.
json::Value chapterStops(const Tour& t, bool onCue) {
  const auto numbers = stopNumbers(t.Stops);
  json::Value entries = json::Value::array();
  for (const Chapter& c : t.Chapters) {
    json::Value e = json::Value::object();
    e["id"] = c.ID;
    e["title"] = clipFit(c.Title, 120);
    e["label"] = clipFit(shortLabel(c.Title), 24);
    if (auto found = numbers.find(c.ID); found != numbers.end() && !found->second.empty()) {
      e["first_stop"] = found->second.front();
      if (found->second.back() > found->second.front()) e["last_stop"] = found->second.back();
    }
    if (std::string detail = chapterDetail(c); !detail.empty()) e["detail"] = clip(detail, 290);
    e["change"] = clip(chapterSize(c), 38);
    if (c.Treatment != "tour") e["skim"] = c.Treatment;
    if (onCue) e["enter"] = "cue";
    entries.push_back(std::move(e));
  }
  return entries;
}

// Turns the marks into cues in their given order. For c1 at word 3 and c2 at word 9, c1 is built
// and lit at 3; at 9 c2 is built, c1 unlit and c2 lit. One chapter at most is lit at a time.
json::Value mapScene(const Material& m, const Tour& t, const std::vector<catchup::Mark>& marks) {
  std::set<std::string, std::less<>> ids;
  for (const Chapter& c : t.Chapters) ids.insert(c.ID);
  json::Value cues = json::Value::array();
  std::set<std::string, std::less<>> built;
  std::string lit;
  for (const catchup::Mark& mk : marks) {
    // A mark may name an id that isn't a chapter of this tour; a cue for it would have no entry to
    // act on.
    if (!ids.contains(mk.ID)) continue;
    if (built.insert(mk.ID).second) cues.push_back(cueOf(mk.Word, "build", mk.ID));
    if (!lit.empty() && lit != mk.ID) cues.push_back(cueOf(mk.Word, "unlight", lit));
    cues.push_back(cueOf(mk.Word, "light", mk.ID));
    lit = mk.ID;
  }
  // Chapters without a mark would stay hidden, since their entries also enter on cue. They are
  // built at the first mark's word, even if that mark's own id was skipped, and these cues come
  // last, so the list isn't sorted by word.
  if (!marks.empty()) {
    for (const Chapter& c : t.Chapters) {
      if (built.insert(c.ID).second) cues.push_back(cueOf(marks.front().Word, "build", c.ID));
    }
  }

  const std::string eyebrow = eyebrowOf(m.Subject);
  json::Value node = json::Value::object();
  node["type"] = "tour";
  node["id"] = "tour";
  node["layout"] = "map";
  node["eyebrow"] = clipFit(eyebrow, 80);
  node["title"] = clip(headlineOf(m), 190);
  node["stops"] = chapterStops(t, !marks.empty());
  // renumber looks for this value; without it NumberStops would pass the node by.
  node["numbers"] = "stops";
  if (!m.Stats.empty()) node["meta"] = clip(m.Stats, 158);
  std::vector<std::string> skipped, titles;
  for (const Chapter& c : t.Chapters) {
    titles.push_back(c.Title);
    if (c.Treatment == "skip") skipped.push_back(base::ToLower(c.Title));
  }
  if (!skipped.empty()) node["note"] = clip("Left out: " + joinAnd(skipped) + ".", 290);
  return newScene(eyebrow, "The tour's map: " + base::Join(titles, "; ") + ".", std::move(node), std::move(cues));
}

json::Value rail(const Tour& t, std::string_view chapter) {
  json::Value node = json::Value::object();
  node["type"] = "tour";
  node["id"] = "rail";
  node["layout"] = "rail";
  node["stops"] = chapterStops(t, false);
  node["numbers"] = "stops";
  // "current" is set for a chapter of the tour and otherwise left out, so it can't point at an
  // entry the rail lacks.
  const bool known =
      std::any_of(t.Chapters.begin(), t.Chapters.end(), [&](const Chapter& c) { return c.ID == chapter; });
  if (known) node["current"] = std::string(chapter);
  return node;
}

json::Value copyJSON(const json::Value& v) { return v; }

// Works on a copy, so the caller's scene keeps its old numbers. With no usable stop numbers the
// copy is returned unchanged, and renumbering covers what lies under "root".
std::optional<json::Value> NumberStops(const std::optional<json::Value>& scene, const std::vector<Stop>& stops) {
  if (!scene) return std::nullopt;
  const auto numbers = stopNumbers(stops);
  json::Value copy = copyJSON(*scene);
  if (numbers.empty()) return copy;
  if (auto root = copy.find("root"); root != copy.end()) renumber(*root, numbers);
  return copy;
}

}  // namespace pellora::walk
