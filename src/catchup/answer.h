// A catch-up answer and what goes between spoken text and evidence: the
// answer's records with their JSON, the [[id]] markers a model writes and the
// marks cut out of them, tags of an item, and marks placed by words. Pure
// functions of their arguments: thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "catchup/snapshot.h"
#include "json/fwd.h"

namespace pellora::catchup {

// A small label shown with an item; Tone is "red", "amber", "accent" or "".
struct Tag {
  std::string Text;
  std::string Tone;

  friend bool operator==(const Tag&, const Tag&) = default;
};
void to_json(json::Value& j, const Tag& v);
void from_json(json::Reader& r, Tag& v);

// One thing named in a beat.
struct Item {
  int Rank = 0;  // its number among the suggestions, from 1; 0 when not numbered
  catchup::Evidence Evidence;
  std::string Label;
  std::string Why;
  bool NeedsYou = false;
  std::string Project;
  std::vector<Tag> Tags;
};
void to_json(json::Value& j, const Item& v);
void from_json(json::Reader& r, Item& v);

// One spoken part of an answer.
struct Beat {
  std::string Kind;  // "recent", "code", "next", "overview" or "detail"
  std::string Say;   // markers removed
  json::Value Scene; // the phone scene; null when it has none
  std::vector<Item> Items;
};
void to_json(json::Value& j, const Beat& v);
void from_json(json::Reader& r, Beat& v);

// One catch-up answer.
struct Answer {
  std::string Kind;  // "project", "overview" or "detail"
  std::string Project;
  std::optional<std::vector<Beat>> Beats;  // null in JSON when never given a list
  std::vector<Item> Suggestions;
  base::Duration Gather{};
  base::Duration Compose{};
  bool Cached = false;
  bool Fallback = false;
  int Dropped = 0;

  // Everything the answer says, beat after beat, joined by single blanks.
  std::string Spoken() const;
};
void to_json(json::Value& j, const Answer& v);
void from_json(json::Reader& r, Answer& v);

// One marker cut out of a spoken line: its id, and the index (from 0) of the
// spoken word it stands before.
struct Mark {
  std::string ID;
  int Word = 0;

  friend bool operator==(const Mark&, const Mark&) = default;
};

// One beat object of a model's reply.
struct ModelBeatItem {
  std::string ID;
  std::string Label;
  std::string Why;
  bool NeedsYou = false;
};
struct modelBeat {
  std::string Kind;
  std::string Say;
  std::string Excerpt;
  std::vector<ModelBeatItem> Items;
};
void from_json(json::Reader& r, ModelBeatItem& v);
void from_json(json::Reader& r, modelBeat& v);

// The spoken text of a model line (markers cut out, tidied) and its marks.
std::pair<std::string, std::vector<Mark>> SplitMarkers(std::string_view text);
// White space runs made single blanks, the ends trimmed, and no blank left
// before , . ; : ! ?
std::string cleanSpoken(std::string_view text);
// The tags of an item: its kind's, "bug" for a red issue, "needs you".
std::vector<Tag> itemTags(const Evidence& evidence, bool needs_you, std::string_view tone);
// Marks that place each item at a spoken word naming it, in item order.
std::vector<Mark> wordMarks(std::string_view spoken, const std::vector<Item>& items);

// Keeping model lines honest: a line whose markers all pass `known` comes
// back as it is; otherwise each sentence is repaired alone (one that rests
// only on unknown ids is dropped; a mixed one loses the unknown markers with
// the words they stand before). Also gives the unknown ids, each once.
std::pair<std::string, std::vector<std::string>> groundLine(std::string_view line,
                                                            const std::function<bool(std::string_view)>& known);
// The sentences of a text, trimmed, none empty.
std::vector<std::string> splitSentences(std::string_view text);
// One sentence grounded; empty when it is to be dropped.
std::string groundSentence(std::string_view sentence, const std::function<bool(std::string_view)>& known);
// A text without trailing separators and dangling words ("and", "then"...).
std::string trimDangling(std::string_view text);

// The exact texts of the complete top-level objects of the array after the
// first quoted "beats" in a reply that may still be growing.
std::vector<std::string> completeBeats(std::string_view reply);
// The same for the array after the first quoted `key`.
std::vector<std::string> CompleteObjects(std::string_view reply, std::string_view key);

// CompleteObjects for a reply that grows while it streams: each Feed is
// given the whole reply so far and scans only what was added since the
// last one. A text shorter than the last starts the scan afresh. Used by
// one task at a time.
class ObjectScanner {
 public:
  explicit ObjectScanner(std::string_view key) : quoted_("\"" + std::string(key) + "\"") {}
  const std::vector<std::string>& Feed(std::string_view so_far);

 private:
  std::string quoted_;
  std::vector<std::string> found_;
  std::size_t seen_ = 0;   // bytes of the reply looked at
  std::size_t key_ = std::string::npos;
  bool open_ = false;      // the array's "[" has been read
  bool closed_ = false;    // its "]" has been read
  bool in_string_ = false, escaped_ = false;
  int depth_ = 0;
  std::size_t start_ = std::string::npos;
};

}  // namespace pellora::catchup
