// One beat object of the model's reply made a grounded beat of the answer:
// its spoken text, marks, items and scene.
#include <set>

#include "catchup/compose.h"
#include "catchup/patterns.h"
#include "catchup/scenes.h"
#include "catchup/text.h"

namespace pellora::catchup {

namespace {

// Items follow the order of the marks, each id once: marks pr:1, issue:2, pr:1 give two items.
// Excerpt evidence may be marked but makes no item.
Beat recentBeat(const Snapshot& s, const std::map<std::string, Evidence>& evidence, const std::string& say,
                const std::vector<Mark>& marks) {
  std::vector<Item> items;
  std::set<std::string, std::less<>> used;
  for (const Mark& m : marks) {
    auto found = evidence.find(m.ID);
    if (found == evidence.end() || found->second.Kind == "excerpt" || !used.insert(m.ID).second) continue;
    items.push_back(Item{.Evidence = found->second, .Project = s.Project});
  }
  json::Value scene = recentScene(s, say, marks, items);
  return Beat{"recent", say, std::move(scene), std::move(items)};
}

// An item must be both a loose end and known evidence; otherwise its id is added to the caller's
// dropped set. The model's reason and label are cut to length, and an empty reason falls back to
// the loose end's own.
Beat nextBeat(Answer& answer, const Snapshot& s, const std::map<std::string, Evidence>& evidence,
              const std::map<std::string, LooseEnd>& loose, const modelBeat& b, const std::string& say,
              std::vector<Mark> marks, std::set<std::string>& dropped) {
  std::vector<Item> items;
  std::set<std::string, std::less<>> used;
  for (const ModelBeatItem& mi : b.Items) {
    auto end = loose.find(mi.ID);
    auto found = evidence.find(mi.ID);
    if (end == loose.end() || found == evidence.end()) {
      dropped.insert(mi.ID);
      continue;
    }
    // A repeated id is skipped without being counted as dropped.
    if (!used.insert(mi.ID).second) continue;
    std::string why = clip(oneLine(mi.Why), 120);
    if (why.empty()) why = end->second.Why;
    const bool needs_you = mi.NeedsYou || end->second.NeedsYou;
    // Counting the items kept leaves no gaps in the ranks: an unknown id, pr:1, pr:1 again and
    // issue:2 give ranks 1 and 2.
    items.push_back(Item{.Rank = static_cast<int>(items.size()) + 1,
                         .Evidence = found->second,
                         .Label = clip(oneLine(mi.Label), 60),
                         .Why = std::move(why),
                         .NeedsYou = needs_you,
                         .Project = s.Project,
                         .Tags = itemTags(found->second, needs_you, end->second.Tone)});
    // Ids after the third kept item are not looked at, so they do not count as dropped either.
    if (items.size() == 3) break;
  }
  // Markers in the line win; matching by words needs the finished items, so it comes after the
  // loop.
  if (marks.empty()) marks = wordMarks(say, items);
  json::Value scene;
  if (!items.empty()) scene = cardsScene(s.Project, "Loose ends", marks, items);
  // This copy has to come before items is moved into the beat. It replaces the suggestions of an
  // earlier "next" beat, even with an empty list.
  answer.Suggestions = items;
  return Beat{"next", say, std::move(scene), std::move(items)};
}

}  // namespace

// Returns false, with no beat added to the answer, when nothing is left to say, the kind is
// unknown or a code beat's excerpt is not found. answer.Dropped may grow even then.
std::pair<Beat, bool> beat(Answer& answer, const Snapshot& s, const std::map<std::string, Evidence>& evidence,
                           const std::map<std::string, LooseEnd>& loose, const std::vector<Excerpt>& excerpts,
                           const modelBeat& b) {
  const bool code = b.Kind == "code";
  auto known = [&](std::string_view id) {
    if (evidence.find(std::string(id)) != evidence.end()) return true;
    // Line ranges such as "L92-99" are accepted as ids in code beats alone.
    return code && RE2::FullMatch(id, patterns().lineRangeRe);
  };
  auto [grounded, failed] = groundLine(b.Say, known);
  // A set counts an id once even if both the line and the item list name it.
  std::set<std::string> dropped(failed.begin(), failed.end());
  // Whatever the outcome, the ids dropped from this beat are counted.
  struct Count {
    Answer& a;
    const std::set<std::string>& d;
    // This runs at each return, after the branches below have added their ids. count is declared
    // after dropped and so is destroyed first, while the set still exists.
    ~Count() { a.Dropped += static_cast<int>(d.size()); }
  } count{answer, dropped};

  auto [say, marks] = SplitMarkers(grounded);
  if (say.empty()) return {Beat{}, false};

  Beat out;
  if (b.Kind == "recent") {
    out = recentBeat(s, evidence, say, marks);
  } else if (b.Kind == "next") {
    out = nextBeat(answer, s, evidence, loose, b, say, std::move(marks), dropped);
  } else if (code) {
    const Excerpt* x = nullptr;
    for (const Excerpt& e : excerpts) {
      // There is no break, so the last excerpt with a matching id is used.
      if (e.ID == b.Excerpt) x = &e;
    }
    if (x == nullptr) {
      dropped.insert("excerpt:" + b.Excerpt);
      return {Beat{}, false};
    }
    json::Value scene = codeScene(s, *x, say, marks);
    out = Beat{"code",
               say,
               std::move(scene),
               {Item{.Evidence = Evidence{.ID = "c:" + x->Commit, .Kind = "commit", .Title = x->Subject},
                     .Project = s.Project}}};
  } else {
    return {Beat{}, false};
  }
  if (!answer.Beats) answer.Beats = std::vector<Beat>{};
  // The answer gets a copy, because out is moved to the caller next.
  answer.Beats->push_back(out);
  return {std::move(out), true};
}

}  // namespace pellora::catchup
