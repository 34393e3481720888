// The rollup's wording: the briefing kinds in speech (tiers, kinds as told,
// nouns), the steps the script plays (briefings told, connectives where the
// kind changes, quiet groups summed up), the opening with its overview, the
// offer of the rest and the ending, and the cues that light and unlight the
// rollup scene's rows at words of a line. Pure functions of their
// arguments: thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/fwd.h"
#include "protocol/backlog.h"

namespace pellora::daemon {

// --- kinds in speech

// 1 for decisions and questions, 2 for snags, 3 for progress and any other
// kind, 4 for done: a lower tier comes first and matters more.
int tierOf(const protocol::BacklogItem& item);
// The briefing's kind, or "progress" for a kind that is not one of the five.
std::string kindOf(const protocol::BacklogItem& item);
// The spoken noun of `kind` for `n` briefings ("snag", "finished pieces of
// work"); any other kind is told as progress.
std::string kindNoun(std::string_view kind, int n);
// The kinds as told that occur among `items`, with their counts, in the
// fixed order decision, question, snag, progress, done.
std::vector<std::pair<std::string, int>> kindCounts(std::span<const protocol::BacklogItem> items);

// --- small text functions

// At most `n` words of `text` joined by single blanks, "..." right after
// them when the text had more.
std::string firstWords(std::string_view text, int n);
// The (trimmed) text with its first letter lowered, unless its first word
// is one character ("I", "A") or has a capital after its first ("API").
std::string lowerFirst(std::string_view text);
// `s` with every character but ASCII letters, digits and "_.:-" made "-",
// cut after `max` characters: fit for a scene id.
std::string sceneSafe(std::string_view s, int max);

// --- steps

struct rollupStep {
  std::string kind;  // "briefing", "connective" or "group"
  std::string say;
  protocol::BacklogItem it;               // a "briefing" step's briefing
  std::vector<protocol::BacklogItem> of;  // a connective's run, a group's members
};

// A briefing's own line (its label announced before its short form, or its
// text), and the text the line was made from.
std::pair<std::string, std::string> briefingLine(const protocol::BacklogItem& item);
// The sentence that introduces `n` briefings of `tier`, or "" (tier 1 and
// any tier without one).
std::string connective(int tier, int n);
// The briefings grouped by project (by session when the project is blank),
// the groups in first-seen order, then stably by size, largest first.
std::vector<std::vector<protocol::BacklogItem>> quietGroups(std::span<const protocol::BacklogItem> items);
// The line that sums up one quiet group with the gist of its latest
// briefing; "" for an empty group.
std::string groupLine(std::span<const protocol::BacklogItem> group);
// The steps for `items` in rank order, after a step of tier `prevTier` (0:
// none). With `grouped`, the briefings of tiers 3 and 4 are summed up in
// groups after every briefing told.
std::vector<rollupStep> rollupSteps(std::span<const protocol::BacklogItem> items, int prevTier, bool grouped);

// --- composed lines

// A line and the cues that light the rollup scene's rows as it is said.
struct rollupLine {
  std::string say;
  json::Value cues;  // an array of {"word", "do", "target"}
};

// The verb phrase for `count` briefings of `tier` ("wants you", "hit snags").
std::string tierPhrase(int tier, int count);
// The counts, sessions and kinds of `items` (at least one), each kind's rows
// lit while its part of the line is said.
rollupLine overviewLine(std::span<const protocol::BacklogItem> items);
// The overview, with what grouping does and the backup voice's notice.
rollupLine openingLine(std::span<const protocol::BacklogItem> items, bool grouped, bool backup);
// The offer of the briefings still waiting beside the one a rollup started
// at; "" when none wait.
std::string offerLine(std::span<const protocol::BacklogItem> items);
// What is left when the rollup ends; `neededYou`: a decision or question was
// played in it.
rollupLine endingLine(std::span<const protocol::BacklogItem> items, bool neededYou);

// --- cues

// "b-" and the briefing's id (its turn id when it has none), scene-safe.
std::string rollupRowID(const protocol::BacklogItem& item);
// One cue per briefing, in order, lighting (unlighting) its row at `word`.
json::Value lightRows(std::span<const protocol::BacklogItem> items, int word);
json::Value unlightRows(std::span<const protocol::BacklogItem> items, int word);
// A new list of the cue objects of `cues` with each numeric "word" moved by
// `shift`; entries that are not objects are dropped, `cues` is unchanged.
json::Value shiftCues(const json::Value& cues, std::int64_t shift);

}  // namespace pellora::daemon
