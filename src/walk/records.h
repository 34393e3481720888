// The records of a walkthrough: the material gathered for a subject, the
// planned tour, what the brain streams while it works, and the inputs and
// results of detours, bridges and drafts. Plain values built by one task and
// then only read, except Tour, whose lists change under its own lock while
// it is shared: read a shared tour through Tour::Snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "json/fwd.h"
#include "walk/code.h"
#include "walk/subject.h"

namespace pellora::base {
class Context;
}

namespace pellora::walk {

struct Source;

// A numbered sentence the tour may cite.
struct Fact {
  std::string ID;
  std::string Text;
};
void to_json(json::Value& j, const Fact& v);

// One file or module of the material.
struct Unit {
  std::string ID;
  std::string Path;
  std::string Status;
  std::string Role;
  std::string Lang;
  int Add = 0;
  int Del = 0;
  int Lines = 0;
  int Files = 0;
  int Comments = 0;
  std::vector<std::string> Defs;
  std::string Note;
};
void to_json(json::Value& j, const Unit& v);

// One line of code or diff: Kind '+' added, '-' removed, ' ' context or
// plain code (then Old equals New).
struct Row {
  char Kind = 0;
  int Old = 0;
  int New = 0;
  std::string Text;
  friend bool operator==(const Row&, const Row&) = default;
};
void to_json(json::Value& j, const Row& v);

// One numbered piece of code or diff the tour may stop on.
struct Snippet {
  std::string ID;
  std::string Unit;
  std::string Path;
  std::string Lang;
  std::string Status;
  bool Diff = false;
  std::vector<Row> Rows;
  std::string Def;
  std::string Note;
  int code = 0;  // weight of code it carries, for trimming; not serialised

  // The smallest and largest non-zero New of its rows; {0, 0} when none.
  std::pair<int, int> Span() const;
  // Whether some row's New is `line`.
  bool Has(int line) const;
};
void to_json(json::Value& j, const Snippet& v);

// A suggested chapter.
struct Group {
  std::string ID;
  std::string Name;
  std::string Role;
  std::vector<std::string> Units;
  std::string Treatment;
  std::string Why;
};
void to_json(json::Value& j, const Group& v);

struct Message {
  std::string ID;
  int From = 0;
  int To = 0;
  std::string Label;
  int Line = 0;
};
struct Node {
  std::string ID;
  std::string Name;
  std::string Path;
  int Line = 0;
};
struct Edge {
  std::string ID;
  std::string From;
  std::string To;
  int Line = 0;
};
void to_json(json::Value& j, const Message& v);
void to_json(json::Value& j, const Node& v);
void to_json(json::Value& j, const Edge& v);

// A picture of structure: a "sequence" of what one definition does, or the
// "calls" between definitions.
struct Visual {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Path;
  std::string Snippet;
  std::vector<std::string> Lanes;
  std::vector<Message> Messages;
  std::vector<Node> Nodes;
  std::vector<Edge> Edges;
};
void to_json(json::Value& j, const Visual& v);

// What was gathered for one subject; the planner builds the tour from it
// alone.
struct Material {
  walk::Subject Subject;
  std::string Title;
  std::string Stats;
  std::string URL;
  std::vector<Fact> Facts;
  std::vector<std::shared_ptr<Unit>> Units;
  std::vector<std::shared_ptr<Snippet>> Snippets;
  std::vector<std::shared_ptr<Visual>> Visuals;
  std::vector<std::shared_ptr<Group>> Groups;
  int Lines = 0;
  std::vector<std::string> Missing;
  base::Duration Elapsed{0};
  std::shared_ptr<walk::Source> Source;  // not serialised; none without local code
  std::string Picked;
};
void to_json(json::Value& j, const Material& v);

struct Chapter {
  std::string ID;
  std::string Title;
  std::string Covers;
  std::string Treatment;
  std::string Why;
  std::vector<std::string> Units;
  std::vector<std::string> Paths;
  int Add = 0;
  int Del = 0;
  int Lines = 0;
  int Files = 0;
  std::string Note;
  std::vector<int> Stops;
};
void to_json(json::Value& j, const Chapter& v);

struct Highlight {
  std::string ID;
  int Line = 0;
  int Span = 0;
  std::string Word;
};
struct Phrase {
  int Word = 0;
  std::string Target;
};
void to_json(json::Value& j, const Highlight& v);
void to_json(json::Value& j, const Phrase& v);

// The deeper note of a stop.
struct Drill {
  std::string Say;
  std::vector<Phrase> Phrases;
  std::string Path;
  std::vector<Row> Rows;
  std::vector<Highlight> Highlights;
  std::vector<Def> Callers;
};
void to_json(json::Value& j, const Drill& v);

// A definition that can be opened from a stop.
struct Definition {
  std::string Symbol;
  std::string Path;
  int Line = 0;
  int End = 0;
  std::vector<Row> Rows;
};
void to_json(json::Value& j, const Definition& v);

struct Stop {
  int N = 0;
  std::string Kind;
  std::string Chapter;
  std::string Title;
  std::string Snippet;
  std::string Path;
  std::string Lang;
  std::string Status;
  int From = 0;
  int To = 0;
  std::vector<Row> Rows;
  std::string Say;
  std::vector<Highlight> Highlights;
  std::vector<Phrase> Phrases;
  std::shared_ptr<const walk::Visual> Visual;
  std::vector<std::string> Evidence;
  std::optional<Drill> Deeper;
  std::vector<Definition> Definitions;
  std::vector<std::string> Dropped;
};
void to_json(json::Value& j, const Stop& v);

// One spoken unit of a tour: "gist", "map", "stop" or "close".
struct Beat {
  std::string Kind;
  std::string Say;
  int Stop = 0;
  std::string Chapter;
  json::Value Scene;                      // null when none
  std::shared_ptr<walk::Stop> Detail;     // not serialised
  std::vector<walk::Chapter> Chapters;    // not serialised; the map beat only
};
void to_json(json::Value& j, const Beat& v);

struct Timing {
  base::Duration Resolve{0};
  base::Duration Gather{0};
  base::Duration Outline{0};
  base::Duration FirstGist{0};
  base::Duration Stops{0};
  base::Duration FirstStop{0};
  base::Duration Total{0};
};
void to_json(json::Value& j, const Timing& v);

// A planned walkthrough. The planner, the definitions lookup and the brain
// change it under `mu` once it is shared; everyone else reads a Snapshot.
struct Tour {
  walk::Subject Subject;
  std::string Title;
  std::string Stats;
  std::string URL;
  std::string Gist;
  std::string Map;
  std::vector<Chapter> Chapters;
  std::vector<Stop> Stops;
  std::string Close;
  std::vector<Beat> Beats;
  walk::Budget Budget;
  int Lines = 0;
  bool Big = false;
  bool Fallback = false;
  int Dropped = 0;
  bool Cached = false;
  walk::Timing Timing;
  std::vector<std::string> Missing;

  // A lock that a copy does not share: every copy gets a fresh one.
  struct Lock {
    Lock() = default;
    Lock(const Lock&) {}
    Lock& operator=(const Lock&) { return *this; }
    std::mutex m;
  };
  mutable Lock mu;  // not serialised

  // A copy taken under the lock, with fresh lists and a fresh lock.
  Tour Snapshot() const;
  // Numbers the stop by its place and appends it to the tour and to its
  // chapter's list, under the lock.
  void addStop(Stop st);
  // Fills the stops' Definitions and their drills' Callers from the
  // material's code; searches without the lock and stores copies under it.
  void Resolve(const base::Context& ctx, const struct Material& m);
  // Every beat's words, trimmed, empty ones skipped, joined by spaces. Takes
  // no lock: call it on a snapshot.
  std::string Spoken() const;
};
void to_json(json::Value& j, const Tour& v);

struct Progress {
  std::string Step;
  std::vector<std::string> Done;
  std::shared_ptr<walk::Subject> Subject;
  int Files = 0;
  int Lines = 0;
  bool Big = false;
  base::Duration At{0};
};
void to_json(json::Value& j, const Progress& v);

// What Brain::Walk hands its caller: a progress step or a beat.
struct Event {
  std::shared_ptr<walk::Progress> Progress;
  std::shared_ptr<walk::Beat> Beat;
  std::shared_ptr<walk::Material> Material;  // not serialised
};
void to_json(json::Value& j, const Event& v);

// Mid-tour operations (no JSON form).
struct Exchange {
  std::string Q;
  std::string A;
};
struct Question {
  std::string Text;
  int Stop = 0;
  int Line = 0;
  std::string Symbol;
  int Covered = 0;
  std::string Bookmark;
  std::vector<Exchange> Before;
};
struct Answer {
  std::string Say;
  int Stop = 0;
  json::Value Scene;
  std::vector<std::string> Dropped;
  bool Fallback = false;
};
struct BridgeInput {
  std::string Title;
  std::string Chapter;
  std::string Line;
  int From = 0;
  std::vector<Exchange> Detour;
};
struct DraftInput {
  std::string Kind;
  std::string Said;
  std::string Subject;
  std::string Repo;
  std::string Path;
  int Line = 0;
  std::vector<Row> Rows;
  std::string Title;
  std::string Say;
  std::string Permalink;
};
struct Draft {
  std::string Title;
  std::string Text;
  bool Fallback = false;
};
void to_json(json::Value& j, const Draft& v);

}  // namespace pellora::walk
