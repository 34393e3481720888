/*
 * Words the lines a rollup speaks and places the cues that light and unlight briefing rows while
 * they are spoken. rollupSteps lays out the body of the script, while overviewLine, openingLine,
 * offerLine and endingLine word what goes around it. A cue names the word at which it fires,
 * counted from 0 in the finished line, so text added in front of a line must move its cues as
 * openingLine does. The functions keep no state, and the briefings are told in the order the
 * caller gives them.
 */
#include "daemon/flows/rollup_lines.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "catchup/text.h"
#include "daemon/flows/resumed.h"
#include "daemon/routing/routing.h"
#include "daemon/turn/backlog.h"
#include "walk/text.h"

namespace pellora::daemon {

namespace {

// The kinds as told, in the order every count by kind follows.
const char* const kToldKinds[] = {"decision", "question", "snag", "progress", "done"};

// Cue positions rest on this count, so it must be taken over exactly the text that is spoken ahead
// of the cue.
int rollupWords(std::string_view text) { return static_cast<int>(base::Fields(text).size()); }

// Makes one cue for each briefing, all firing at the same word; no briefings give an empty list.
json::Value rollupRowCues(std::span<const protocol::BacklogItem> items, int word, std::string_view act) {
  json::Value cues = json::Value::array();
  for (const protocol::BacklogItem& item : items) {
    json::Value cue = json::Value::object();
    cue["word"] = word;
    cue["do"] = act;
    cue["target"] = rollupRowID(item);
    cues.push_back(std::move(cue));
  }
  return cues;
}

// `more` is taken by value so that its cues can be moved out; they land behind those already in
// `to`.
void rollupAppendCues(json::Value& to, json::Value more) {
  for (json::Value& cue : more) to.push_back(std::move(cue));
}

// Tiers 1 and 2, the ones worded as wanting the user and as snags. A grouped rollup tells these in
// full and sums up the others.
bool rollupNeedsUser(const protocol::BacklogItem& item) { return tierOf(item) <= 2; }

// The sentence an overview of one briefing ends with.
std::string oneThingSentence(int tier) {
  switch (tier) {
    case 1: return "It wants you.";
    case 2: return "It hit a snag.";
    case 4: return "It's done.";
    default: return "It's a progress note.";
  }
}

// "two decisions, one snag and three progress notes".
std::string rollupKindList(std::span<const protocol::BacklogItem> items) {
  std::vector<std::string> parts;
  for (const auto& [kind, n] : kindCounts(items)) parts.push_back(numberWord(n) + " " + kindNoun(kind, n));
  return walk::joinAnd(parts);
}

}  // namespace

int tierOf(const protocol::BacklogItem& item) { return protocol::BacklogTier(item.kind); }

// A kind without a positive urgency is told as progress, so an unknown kind still gets counted and
// named.
std::string kindOf(const protocol::BacklogItem& item) {
  return protocol::KindUrgency(item.kind) > 0 ? item.kind : "progress";
}

std::string kindNoun(std::string_view kind, int n) {
  const bool one = n == 1;
  if (kind == "decision") return one ? "decision" : "decisions";
  if (kind == "question") return one ? "question" : "questions";
  if (kind == "snag") return one ? "snag" : "snags";
  if (kind == "done") return one ? "finished piece of work" : "finished pieces of work";
  return one ? "progress note" : "progress notes";
}

// Kinds with no briefing are left out. Progress, snag, decision, progress gives decision 1, snag
// 1, progress 2.
std::vector<std::pair<std::string, int>> kindCounts(std::span<const protocol::BacklogItem> items) {
  std::map<std::string, int> counts;
  for (const protocol::BacklogItem& item : items) ++counts[kindOf(item)];
  std::vector<std::pair<std::string, int>> out;
  // The map is sorted by name, so the order comes from walking kToldKinds. A kind that kindOf lets
  // through must be listed there or it drops out of the counts.
  for (const char* kind : kToldKinds) {
    if (auto it = counts.find(kind); it != counts.end()) out.emplace_back(kind, it->second);
  }
  return out;
}

// Runs of whitespace become single spaces even when nothing is cut. With n = 2, "one two three"
// gives "one two...".
std::string firstWords(std::string_view text, int n) {
  std::vector<std::string> words = base::Fields(text);
  if (static_cast<int>(words.size()) <= n) return base::Join(words, " ");
  // A negative n would turn into a huge size here without the lower bound of 0.
  words.resize(std::max(n, 0));
  return base::Join(words, " ") + "...";
}

// Fits a sentence in behind other words: "Tests pass" becomes "tests pass", while "API down" and a
// lone "I" keep their capitals.
std::string lowerFirst(std::string_view text) {
  const std::vector<std::string> words = base::Fields(text);
  if (words.empty()) return std::string(text);
  const std::string& first = words.front();
  if (base::RuneCount(first) == 1) return std::string(text);
  // Past the first character: a capital means an acronym or camel case.
  if (std::any_of(first.begin() + 1, first.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::string(text);
  }
  std::string out(text);
  // Only an ASCII capital in the very first byte is lowered, so text that opens with a space or an
  // accented letter comes back as it was.
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// `max` counts characters read, and each one gives exactly one ASCII byte, so the result never
// exceeds `max` bytes. "a/é b" becomes "a---b".
std::string sceneSafe(std::string_view s, int max) {
  std::string out;
  for (int kept = 0; !s.empty() && kept < max; ++kept) {
    const base::DecodedRune r = base::DecodeRune(s);
    const char32_t c = r.rune;
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == ':' || c == '-';
    out += safe ? static_cast<char>(c) : '-';
    s.remove_prefix(r.size);
  }
  return out;
}

// Returns the line with its announcement first and the bare text second. A short text of nothing
// but whitespace counts as missing, and the full text takes its place.
std::pair<std::string, std::string> briefingLine(const protocol::BacklogItem& item) {
  std::string text = base::TrimSpace(item.short_).empty() ? item.text : item.short_;
  return {announced(itemLabel(item), text), text};
}

// An empty result means that no connective is spoken; tier 1 gets none.
std::string connective(int tier, int n) {
  switch (tier) {
    case 2: return n == 1 ? "Next, the snag." : "Next, the snags.";
    case 3: return n == 1 ? "Then a progress note." : "Then the progress.";
    case 4: return "And what's done.";
    default: return "";
  }
}

// Groups by project, or by session where a briefing names no project, with the biggest group
// first.
std::vector<std::vector<protocol::BacklogItem>> quietGroups(std::span<const protocol::BacklogItem> items) {
  std::vector<std::vector<protocol::BacklogItem>> groups;
  std::map<std::string, std::size_t> byKey;
  for (const protocol::BacklogItem& item : items) {
    const std::string key = catchup::orStr(item.project, item.session_id);
    // The current size is the index a new group is about to get; for a known key try_emplace
    // leaves the stored index alone.
    auto [it, fresh] = byKey.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(item);
  }
  // The sort is stable, so groups of equal size stay in the order of their first briefing:
  // projects a, b, b, c come out as b, a, c. The indexes in `byKey` no longer hold after it.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return groups;
}

std::string groupLine(std::span<const protocol::BacklogItem> group) {
  if (group.empty()) return "";
  const int n = static_cast<int>(group.size());
  const int d = static_cast<int>(
      std::count_if(group.begin(), group.end(), [](const auto& item) { return kindOf(item) == "done"; }));
  const protocol::BacklogItem& first = group.front();
  const std::string place = catchup::orStr(catchup::orStr(first.project, itemLabel(first)), "a session");

  std::string head;
  // Five briefings with two done become "five notes from ..., two of them finished"; the other two
  // wordings are for groups with none done or all done.
  if (d == 0) {
    head = numberWord(n) + " " + kindNoun("progress", n) + " from " + place;
  } else if (d == n) {
    head = numberWord(n) + " " + kindNoun("done", n) + " from " + place;
  } else {
    head = numberWord(n) + " notes from " + place + ", " + numberWord(d) + " of them finished";
  }

  const protocol::BacklogItem* latest = &first;
  for (const protocol::BacklogItem& item : group) {
    // Only a strictly later time replaces the pick, so of two briefings with equal times the
    // earlier one in the list stays.
    if (latest->ts.Before(item.ts)) latest = &item;
  }
  std::string gist = base::TrimSpace(latest->gist).empty() ? firstWords(latest->text, 14) : latest->gist;
  // Takes off the full stop, or the "..." that firstWords adds, because each sentence below puts
  // its own stop at the end.
  gist = base::TrimSpace(base::TrimRight(gist, "."));

  if (gist.empty()) return capitalise(head) + ".";
  if (n == 1) return capitalise(head) + ": " + lowerFirst(gist) + ".";
  return capitalise(head) + ". Latest: " + lowerFirst(gist) + ".";
}

// `prevTier` is the tier told just before these briefings, or 0 for none. From 0, tiers 1, 2, 2, 4
// give a briefing, "Next, the snags.", two briefings, "And what's done." and a last briefing. When
// `grouped`, tiers 3 and 4 leave this sequence and follow it as one step per group.
std::vector<rollupStep> rollupSteps(std::span<const protocol::BacklogItem> items, int prevTier, bool grouped) {
  std::vector<protocol::BacklogItem> told, quiet;
  for (const protocol::BacklogItem& item : items) (grouped && !rollupNeedsUser(item) ? quiet : told).push_back(item);

  std::vector<rollupStep> steps;
  int prev = prevTier;
  for (std::size_t i = 0; i < told.size(); ++i) {
    const int t = tierOf(told[i]);
    // With nothing told before there is nothing to connect to, so the first briefing after a
    // `prevTier` of 0 has no connective.
    if (prev != 0 && t != prev && t > 1) {
      // The run is every told briefing of this tier from here on, not only
      // the adjacent ones.
      std::vector<protocol::BacklogItem> run;
      for (std::size_t j = i; j < told.size(); ++j) {
        if (tierOf(told[j]) == t) run.push_back(told[j]);
      }
      if (std::string say = connective(t, static_cast<int>(run.size())); !say.empty()) {
        steps.push_back({"connective", say, {}, std::move(run)});
      }
    }
    steps.push_back({"briefing", briefingLine(told[i]).first, told[i], {}});
    prev = t;
  }
  for (auto& group : quietGroups(quiet)) {
    // The line has to be made before the group is moved into its step.
    std::string say = groupLine(group);
    steps.push_back({"group", std::move(say), {}, std::move(group)});
  }
  return steps;
}

std::string tierPhrase(int tier, int count) {
  const bool one = count == 1;
  switch (tier) {
    case 1: return one ? "wants you" : "want you";
    case 2: return one ? "hit a snag" : "hit snags";
    case 4: return one ? "is done" : "are done";
    default: return one ? "is progress" : "are progress";
  }
}

rollupLine overviewLine(std::span<const protocol::BacklogItem> items) {
  if (items.empty()) return {"", json::Value::array()};
  const int n = static_cast<int>(items.size());
  if (n == 1) {
    return {"One thing, from " + itemLabel(items[0]) + ". " + oneThingSentence(tierOf(items[0])),
            lightRows(items, 0)};
  }

  std::set<std::string> sessions;
  // Counts by session id first and uses the project only where that is empty, the reverse of
  // quietGroups, because the sentence speaks of sessions.
  for (const protocol::BacklogItem& item : items) sessions.insert(catchup::orStr(item.session_id, item.project));
  std::string head = capitalise(numberWord(n)) + " things, ";
  head += sessions.size() == 1 ? "all from " + itemLabel(items[0]) + "."
                               : "from " + numberWord(static_cast<int>(sessions.size())) + " sessions.";
  // The index of the first word after the head, where the first rows light up: "Four things, from
  // three sessions." has five words, so `w` is 5.
  const int w = rollupWords(head);

  std::map<int, std::vector<protocol::BacklogItem>> tiers;
  // The map's order puts tier 1 first, whatever the order of the briefings.
  for (const protocol::BacklogItem& item : items) tiers[tierOf(item)].push_back(item);

  if (tiers.size() == 1) {
    const int t = tiers.begin()->first;
    std::string all = n == 2 ? "Both" : "All " + numberWord(n);
    return {head + " " + all + " " + tierPhrase(t, n) + ".", lightRows(items, w)};
  }

  std::vector<std::string> parts;
  json::Value cues = json::Value::array();
  int at = w;
  const std::vector<protocol::BacklogItem>* before = nullptr;
  // Each tier's rows light as its part begins, and those of the tier before go out at the same
  // word. After a five-word head, "Two want you, one hit a snag, and one is progress" lights its
  // tiers at 5, 8 and 12. The last tier stays lit.
  for (const auto& [t, rows] : tiers) {
    const int count = static_cast<int>(rows.size());
    std::string part = numberWord(count) + " " + tierPhrase(t, count);
    if (parts.empty()) part = capitalise(part);
    if (parts.size() + 1 == tiers.size()) part = "and " + part;
    rollupAppendCues(cues, lightRows(rows, at));
    if (before) rollupAppendCues(cues, unlightRows(*before, at));
    at += rollupWords(part);
    parts.push_back(std::move(part));
    // The pointer stays good because the map is not changed while the loop runs.
    before = &rows;
  }
  return {head + " " + base::Join(parts, ", ") + ".", std::move(cues)};
}

// A sentence added at the end leaves the cues where they are, but the backup notice comes first
// and is 11 words long, so a cue at word 5 moves to 16.
rollupLine openingLine(std::span<const protocol::BacklogItem> items, bool grouped, bool backup) {
  rollupLine line = overviewLine(items);
  if (grouped) {
    line.say += std::any_of(items.begin(), items.end(), rollupNeedsUser) ? " I'll play what needs you, and sum up the rest."
                                                                   : " I'll sum them up.";
  }
  if (backup) {
    const std::string notice = "My usual voices are down, so this is the backup voice.";
    line.say = notice + " " + line.say;
    line.cues = shiftCues(line.cues, rollupWords(notice));
  }
  return line;
}

// Only tier 1 counts as being for the user here; snags do not. Three waiting with one of tier 1
// gives "Three more are waiting, one of them for you."
std::string offerLine(std::span<const protocol::BacklogItem> items) {
  if (items.empty()) return "";
  const int n = static_cast<int>(items.size());
  const int m = static_cast<int>(
      std::count_if(items.begin(), items.end(), [](const auto& item) { return tierOf(item) == 1; }));
  std::string line = capitalise(numberWord(n)) + " more " + (n == 1 ? "is" : "are") + " waiting";
  if (n == m) {
    line += n == 1 ? ", and it wants you." : ", and they all want you.";
  } else if (m == 0) {
    line += ", nothing urgent.";
  } else {
    line += ", " + numberWord(m) + " of them for you.";
  }
  return line + " Carry on when you want them.";
}

// `neededYou` matters only when briefings are left and none of them needs the user; it then picks
// the opener. The rows light at the first word after the opener, word 4 behind "That's it for
// now."
rollupLine endingLine(std::span<const protocol::BacklogItem> items, bool neededYou) {
  if (items.empty()) return {"That's everything.", json::Value::array()};
  const std::string list = rollupKindList(items);
  if (std::any_of(items.begin(), items.end(), rollupNeedsUser)) {
    const std::string opener = "That's it for now.";
    return {opener + " Still waiting: " + list + ".", lightRows(items, rollupWords(opener))};
  }
  const std::string opener = neededYou ? "That's everything that needed you." : "That's it for now.";
  return {opener + " " + capitalise(list) + " left, nothing urgent. They'll keep.",
          lightRows(items, rollupWords(opener))};
}

// The turn id stands in for a missing briefing id. Lights and unlights both get their target here,
// so they meet on the same row.
std::string rollupRowID(const protocol::BacklogItem& item) {
  return "b-" + sceneSafe(item.id.empty() ? item.turn_id : item.id, 76);
}

json::Value lightRows(std::span<const protocol::BacklogItem> items, int word) { return rollupRowCues(items, word, "light"); }

json::Value unlightRows(std::span<const protocol::BacklogItem> items, int word) {
  return rollupRowCues(items, word, "unlight");
}

// Builds a new list and leaves `cues` as it was. Anything but a list gives an empty one, and
// elements that are not objects are dropped.
json::Value shiftCues(const json::Value& cues, std::int64_t shift) {
  json::Value out = json::Value::array();
  if (!cues.is_array()) return out;
  for (const json::Value& cue : cues) {
    if (!cue.is_object()) continue;
    json::Value copy = json::Value::object();
    for (const auto& [key, member] : cue.items()) {
      // A word that intValue cannot read is copied unchanged, like the other members; a readable
      // one is held at the integer limits by shiftWord.
      std::optional<std::int64_t> word = key == "word" ? intValue(member) : std::nullopt;
      copy[key] = word ? json::Value(shiftWord(*word, shift)) : deepCopy(member);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace pellora::daemon
