// A project catch-up told from the evidence alone, and the small functions
// that turn evidence into speakable text.
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catchup/compose.h"
#include "catchup/patterns.h"
#include "catchup/scenes.h"
#include "catchup/text.h"

namespace pellora::catchup {

// Makes a title fit inside a sentence that brings its own punctuation. The end is trimmed last, so
// a blank left by the removed suffix goes too: "Ship it?!" becomes "Ship it", while marks inside
// the title stay.
std::string spokenTitle(std::string_view title) {
  std::string t = oneLine(title);
  RE2::Replace(&t, patterns().prSuffixRe, "");
  return base::TrimRight(t, ".!?;: ");
}

// Adds the kind only where the bare title would not tell the listener what is meant; pull
// requests, issues and the other kinds are named by title alone.
std::string spokenName(const Evidence& e) {
  const std::string title = spokenTitle(e.Title);
  if (e.Kind == "ci") return "the " + title + " run, which is failing";
  if (e.Kind == "stash") return "the stash " + title;
  if (e.Kind == "branch") return "the branch " + title;
  return title;
}

// One text is returned as it is, two give "A, then B", and three give "A, then B, and then C". No
// text gives an empty string.
std::string spokenList(const std::vector<std::string>& texts) {
  if (texts.empty()) return "";
  if (texts.size() == 1) return texts[0];
  if (texts.size() == 2) return texts[0] + ", then " + texts[1];
  std::vector<std::string> head(texts.begin(), texts.end() - 1);
  return base::Join(head, ", then ") + ", and then " + texts.back();
}

// Lets a text follow a comma: "Its checks fail" becomes "its checks fail". A first word of several
// characters that is all capitals, as in "QA is open", is left alone, but a lone "A" is lowered.
// The text should have no leading blank, because the decoding below starts at its very first
// character.
std::string lowerFirst(std::string_view text) {
  const std::vector<std::string> words = base::Fields(text);
  if (words.empty()) return std::string(text);
  const std::string& first = words.front();
  if (base::RuneCount(first) > 1 && first == base::ToUpper(first)) return std::string(text);
  const base::DecodedRune r = base::DecodeRune(text);
  std::string out;
  base::EncodeRune(out, base::ToLowerRune(r.rune));
  // The size is that of the decoded character in bytes, so a first letter of several bytes is
  // replaced whole.
  out.append(text.substr(r.size));
  return out;
}

namespace {

// A reason as the end of a sentence of its own: trimmed, with no full stops
// at its end.
std::string bareReason(std::string_view why) { return base::TrimRight(base::TrimSpace(why), "."); }

}  // namespace

// Fills the answer without a model's help: a "recent" beat if there is work to tell, then a "next"
// beat in either case. Suggestions are set only when loose ends were found.
void fallbackProject(const Snapshot& s, const std::vector<LooseEnd>& loose, Answer& answer) {
  answer.Fallback = true;
  answer.Beats = std::vector<Beat>{};

  std::vector<Item> recent;
  for (const PR& p : s.MergedPRs) {
    if (recent.size() == 3) break;
    recent.push_back(Item{.Evidence = prEvidence(p), .Project = s.Project});
  }
  // Commits stand in only when there is no merged pull request at all; they do not top up a list
  // of one or two. Merge commits are skipped, and do not count towards the three.
  if (s.MergedPRs.empty()) {
    for (const Commit& c : s.Commits) {
      if (recent.size() == 3) break;
      if (c.Merge) continue;
      recent.push_back(Item{.Evidence = Evidence{.ID = "c:" + c.Short,
                                                 .Kind = "commit",
                                                 .Title = c.Subject,
                                                 .Detail = "commit " + c.Short,
                                                 .When = c.When},
                            .Project = s.Project});
    }
  }
  if (!recent.empty()) {
    std::string say = base::Sprintf("I could not think %s through just now, so here are the plain facts.", s.Project);
    if (!s.LastActivity.IsZero()) {
      say += base::Sprintf(" The last activity was %s.", Ago(s.GatheredAt.Sub(s.LastActivity)));
    }
    std::vector<std::string> titles;
    // The lists run newest first, so walking them backwards tells the work in the order it
    // happened: C, B, A is spoken as "A, then B, and then C".
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) titles.push_back(spokenTitle(it->Evidence.Title));
    say += " The most recent work: " + spokenList(titles) + ".";
    // The marks are made from the finished text, so anything more to be said has to be added to
    // say above this line.
    const std::vector<Mark> marks = wordMarks(say, recent);
    answer.Beats->push_back(Beat{"recent", say, recentScene(s, say, marks, recent), recent});
  }

  const std::map<std::string, Evidence> evidence = s.Evidence();
  std::vector<Item> items;
  for (const LooseEnd& e : loose) {
    if (items.size() == 3) break;
    auto found = evidence.find(e.ID);
    // A loose end without evidence is passed over before a rank is given, so the ranks still run
    // 1, 2, 3 with no gap.
    if (found == evidence.end()) continue;
    items.push_back(Item{.Rank = static_cast<int>(items.size()) + 1,
                         .Evidence = found->second,
                         .Why = e.Why,
                         .NeedsYou = e.NeedsYou,
                         .Project = s.Project,
                         .Tags = itemTags(found->second, e.NeedsYou, e.Tone)});
  }
  if (items.empty()) {
    answer.Beats->push_back(
        Beat{"next", "I found no loose ends: nothing open, nothing unmerged and nothing uncommitted.", nullptr, {}});
    return;
  }
  std::vector<std::string> names;
  for (const Item& it : items) names.push_back(spokenName(it.Evidence));
  std::string say = "The loose ends, roughly most pressing first: " + spokenList(names) + ".";
  // Only the first item's reason is spoken. "Its checks fail." loses its full stop and capital and
  // gives " On the first, its checks fail."
  if (std::string why = bareReason(items.front().Why); !why.empty()) say += " On the first, " + lowerFirst(why) + ".";
  const std::vector<Mark> marks = wordMarks(say, items);
  answer.Beats->push_back(Beat{"next", say, cardsScene(s.Project, "Loose ends", marks, items), items});
  // Moved only now, because the beat above needs its own copy of the items.
  answer.Suggestions = std::move(items);
}

}  // namespace pellora::catchup
