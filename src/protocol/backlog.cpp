/*
 * Ranks waiting backlog items and converts the backlog records to and from JSON. Ranking sorts
 * undigested items by the tier of their kind and then by age, and stores each one's place in the
 * item itself, from where it is written out with the other traits. In the JSON half each to_json
 * has a from_json using the same keys, so a key has to be changed in both. The functions keep no
 * state between calls.
 */
#include "protocol/backlog.h"

#include <algorithm>

#include "json/record.h"

namespace pellora::protocol {
namespace {

// The traits' members, written and read at the level of the record that
// embeds them.
void WriteTraits(json::Writer& w, const BriefingTraits& v) {
  // The order of these calls is the order handed to the writer, between the embedding record's own
  // members. The trailing underscore of short_ avoids the C++ keyword; the key is plain "short".
  w.OmitEmpty("kind", v.kind);
  w.OmitEmpty("kind_from", v.kind_from);
  w.OmitEmpty("kind_evidence", v.kind_evidence);
  w.OmitEmpty("urgency", v.urgency);
  w.OmitEmpty("rank", v.rank);
  w.OmitEmpty("gist", v.gist);
  w.OmitEmpty("spoken_seconds", v.spoken_seconds);
  w.OmitEmpty("short", v.short_);
  w.OmitEmpty("short_seconds", v.short_seconds);
  w.OmitEmpty("refined", v.refined);
}

// Keys must match those in WriteTraits. They share one JSON object with the embedding record's
// members, so a new trait must not reuse a name such as "id" or "text".
void ReadTraits(json::Reader& r, BriefingTraits& v) {
  r.Read("kind", v.kind);
  r.Read("kind_from", v.kind_from);
  r.Read("kind_evidence", v.kind_evidence);
  r.Read("urgency", v.urgency);
  r.Read("rank", v.rank);
  r.Read("gist", v.gist);
  r.Read("spoken_seconds", v.spoken_seconds);
  r.Read("short", v.short_);
  r.Read("short_seconds", v.short_seconds);
  r.Read("refined", v.refined);
}

}  // namespace

// Gives the same numbers as BacklogTier for the five named kinds, but 0 for anything else, so a
// caller can tell an unknown kind from "progress". Matching is exact and case-sensitive.
int KindUrgency(std::string_view kind) {
  if (kind == "decision" || kind == "question") return 1;
  if (kind == "snag") return 2;
  if (kind == "progress") return 3;
  if (kind == "done") return 4;
  return 0;
}

// Lower tiers rank first. An unknown or empty kind shares tier 3 with "progress" and so goes ahead
// of "done" rather than last.
int BacklogTier(std::string_view kind) {
  if (kind == "question" || kind == "decision") return 1;
  if (kind == "snag") return 2;
  if (kind == "done") return 4;
  return 3;  // "progress", and any other kind or none
}

// Returns a copy in the input order with only rank changed. For example, done at time 1, question
// at 5, a digested snag, progress at 3 and question at 2 get ranks 4, 2, 0, 3 and 1. Empty input
// gives an empty result.
std::vector<BacklogItem> RankBacklog(std::span<const BacklogItem> items) {
  std::vector<BacklogItem> ranked(items.begin(), items.end());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    // Clears any rank the input carried. Digested items keep this 0, while ranked places start at
    // 1.
    ranked[i].rank = 0;
    if (!ranked[i].digested) order.push_back(i);
  }
  // Sorts indices rather than items, which keeps the returned list in place. Within a tier the
  // older item comes first, and the stable sort leaves items with equal times in input order, so
  // the same input yields the same ranks.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int tier_a = BacklogTier(ranked[a].kind);
    int tier_b = BacklogTier(ranked[b].kind);
    if (tier_a != tier_b) return tier_a < tier_b;
    return ranked[a].ts.Before(ranked[b].ts);
  });
  for (std::size_t place = 0; place < order.size(); ++place) {
    // order[place] is the item's index in the list, and place + 1 its rank, so ranks run from 1
    // without gaps or ties.
    ranked[order[place]].rank = static_cast<int>(place + 1);
  }
  return ranked;
}

void to_json(json::Value& j, const BriefingTraits& v) {
  json::Writer w(j);
  WriteTraits(w, v);
}

void from_json(json::Reader& r, BriefingTraits& v) { ReadTraits(r, v); }

void to_json(json::Value& j, const BriefingOption& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.Always("label", v.label);
  w.OmitEmpty("detail", v.detail);
  w.Always("reply", v.reply);
}

void from_json(json::Reader& r, BriefingOption& v) {
  r.Read("id", v.id);
  r.Read("label", v.label);
  r.Read("detail", v.detail);
  r.Read("reply", v.reply);
}

void to_json(json::Value& j, const BacklogItem& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.Always("session_id", v.session_id);
  w.Always("turn_id", v.turn_id);
  w.Always("project", v.project);
  w.OmitEmpty("cwd", v.cwd);
  w.Always("identity", v.identity);
  w.Always("text", v.text);
  w.Always("needs_input", v.needs_input);
  w.Always("ts", v.ts);
  w.Always("digested", v.digested);
  // The traits go in flat, as members of the item's own object and not as a nested one.
  WriteTraits(w, v.traits());
  w.OmitEmpty("scene", v.scene);
  w.OmitEmpty("options", v.options);
  w.OmitEmpty("muted", v.muted);
}

void from_json(json::Reader& r, BacklogItem& v) {
  r.Read("id", v.id);
  r.Read("session_id", v.session_id);
  r.Read("turn_id", v.turn_id);
  r.Read("project", v.project);
  r.Read("cwd", v.cwd);
  r.Read("identity", v.identity);
  r.Read("text", v.text);
  r.Read("needs_input", v.needs_input);
  r.Read("ts", v.ts);
  r.Read("digested", v.digested);
  // Fills the item's traits in place from the same reader, matching the flat form that to_json
  // writes.
  ReadTraits(r, v.traits());
  r.Read("scene", v.scene);
  r.Read("options", v.options);
  r.Read("muted", v.muted);
}

void to_json(json::Value& j, const Backlog& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("backlog", v.backlog);
}

void from_json(json::Reader& r, Backlog& v) {
  r.Read("type", v.type);
  r.Read("backlog", v.backlog);
}

void to_json(json::Value& j, const BacklogCleared& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  // The ids are written even when the list is empty, unlike in ClearRequest, where an empty list
  // leaves no key.
  w.Always("ids", v.ids);
  w.OmitEmpty("via", v.via);
}

void from_json(json::Reader& r, BacklogCleared& v) {
  r.Read("type", v.type);
  r.Read("ids", v.ids);
  r.Read("via", v.via);
}

void to_json(json::Value& j, const BacklogPlay& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.OmitEmpty("item_id", v.item_id);
}

void from_json(json::Reader& r, BacklogPlay& v) {
  r.Read("type", v.type);
  r.Read("item_id", v.item_id);
}

// Carries no type member, unlike the Backlog, BacklogCleared and BacklogPlay records.
void to_json(json::Value& j, const ClearRequest& v) {
  json::Writer w(j);
  w.OmitEmpty("ids", v.ids);
  w.OmitEmpty("via", v.via);
}

void from_json(json::Reader& r, ClearRequest& v) {
  r.Read("ids", v.ids);
  r.Read("via", v.via);
}

void to_json(json::Value& j, const ClearStatus& v) {
  json::Writer w(j);
  // The three Always members are written whatever their value, so a reader can count on finding
  // them; ids and said appear only when they hold something.
  w.Always("waiting", v.waiting);
  w.OmitEmpty("ids", v.ids);
  w.Always("cleared", v.cleared);
  w.Always("need_you", v.need_you);
  w.OmitEmpty("said", v.said);
}

void from_json(json::Reader& r, ClearStatus& v) {
  r.Read("waiting", v.waiting);
  r.Read("ids", v.ids);
  r.Read("cleared", v.cleared);
  r.Read("need_you", v.need_you);
  r.Read("said", v.said);
}

}  // namespace pellora::protocol
