/*
 * Turns the walk records into JSON and holds the small read-only methods of Snippet and Tour. A
 * to_json function wraps its target in a json::Writer and adds keys in the order of its calls, so
 * moving a call changes the written text. Always writes a key even when the value is zero or
 * blank, while OmitEmpty leaves it out, and a reader must then take the missing key as zero, false
 * or empty. Lists of shared pointers go through pointedList first. Nothing here but Snapshot takes
 * the tour's lock.
 */
#include "walk/records.h"

#include <algorithm>

#include "base/strings.h"
#include "json/record.h"

namespace pellora::walk {
namespace {

// A list held through pointers, written as the list of the values.
template <class T>
json::Value pointedList(const std::vector<std::shared_ptr<T>>& list) {
  // Starting from an array makes an empty list come out as [] and not as null.
  json::Value out = json::Value::array();
  // A null pointer is written as a JSON null and not skipped, so each item keeps its index from
  // the list.
  for (const auto& item : list) out.push_back(item ? json::ToValue(*item) : json::Value(nullptr));
  return out;
}

}  // namespace

// Works on new-side numbers alone. Rows whose New is 0, 9, 10, 0, 12 give {9, 12}: the 9 sets both
// ends, then 10 and 12 raise hi.
std::pair<int, int> Snippet::Span() const {
  int lo = 0, hi = 0;
  for (const Row& r : Rows) {
    if (r.New == 0) continue;
    // Zero in lo means no line found yet. That is unambiguous because rows with New 0 were skipped
    // just above.
    if (lo == 0 || r.New < lo) lo = r.New;
    if (r.New > hi) hi = r.New;
  }
  return {lo, hi};
}

// Unlike Span this does not skip zeros, so Has(0) is true as soon as one row has no new-side
// number. Pass a real line number, from 1 up.
bool Snippet::Has(int line) const {
  return std::any_of(Rows.begin(), Rows.end(), [line](const Row& r) { return r.New == line; });
}

Tour Tour::Snapshot() const {
  // The mutex is not recursive, so a caller that already holds mu.m must not call this.
  std::lock_guard lock(mu.m);
  // The returned copy is built before the guard is destroyed, so all the lists are copied under
  // one hold of the lock. Objects behind shared pointers, such as a stop's Visual or a beat's
  // Detail, are still shared with the original.
  return Tour(*this);
}

std::string Tour::Spoken() const {
  std::string out;
  for (const Beat& b : Beats) {
    const std::string say = base::TrimSpace(b.Say);
    if (say.empty()) continue;
    // The space goes in only once there is text before it, so blank beats at the start, middle or
    // end leave no stray spaces.
    if (!out.empty()) out += ' ';
    out += say;
  }
  return out;
}

void to_json(json::Value& j, const Fact& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("text", v.Text);
}

void to_json(json::Value& j, const Unit& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("path", v.Path);
  w.OmitEmpty("status", v.Status);
  w.Always("role", v.Role);
  w.OmitEmpty("lang", v.Lang);
  w.OmitEmpty("add", v.Add);
  w.OmitEmpty("del", v.Del);
  w.OmitEmpty("lines", v.Lines);
  w.OmitEmpty("files", v.Files);
  w.OmitEmpty("comments", v.Comments);
  w.OmitEmpty("defs", v.Defs);
  w.OmitEmpty("note", v.Note);
}

void to_json(json::Value& j, const Row& v) {
  json::Writer w(j);
  // The cast to unsigned char keeps the number from going negative where char is signed, and int
  // makes it a number in the JSON: '+' becomes 43.
  w.Always("kind", static_cast<int>(static_cast<unsigned char>(v.Kind)));
  // A zero side is left out, which is how a reader sees that an added row has no old line and a
  // removed row no new one.
  w.OmitEmpty("old", v.Old);
  w.OmitEmpty("new", v.New);
  w.Always("text", v.Text);
}

void to_json(json::Value& j, const Snippet& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("unit", v.Unit);
  w.Always("path", v.Path);
  w.OmitEmpty("lang", v.Lang);
  w.OmitEmpty("status", v.Status);
  w.OmitEmpty("diff", v.Diff);
  w.Always("rows", v.Rows);
  w.OmitEmpty("def", v.Def);
  w.OmitEmpty("note", v.Note);
}

void to_json(json::Value& j, const Group& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("name", v.Name);
  w.Always("role", v.Role);
  w.Always("units", v.Units);
  w.Always("treatment", v.Treatment);
  w.OmitEmpty("why", v.Why);
}

void to_json(json::Value& j, const Message& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("from", v.From);
  w.Always("to", v.To);
  w.Always("label", v.Label);
  w.Always("line", v.Line);
}

void to_json(json::Value& j, const Node& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("name", v.Name);
  w.Always("path", v.Path);
  w.Always("line", v.Line);
}

void to_json(json::Value& j, const Edge& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("from", v.From);
  w.Always("to", v.To);
  w.Always("line", v.Line);
}

void to_json(json::Value& j, const Visual& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("kind", v.Kind);
  w.Always("title", v.Title);
  w.OmitEmpty("path", v.Path);
  w.OmitEmpty("snippet", v.Snippet);
  w.OmitEmpty("lanes", v.Lanes);
  w.OmitEmpty("messages", v.Messages);
  w.OmitEmpty("nodes", v.Nodes);
  w.OmitEmpty("edges", v.Edges);
}

void to_json(json::Value& j, const Material& v) {
  json::Writer w(j);
  w.Always("subject", v.Subject);
  w.Always("title", v.Title);
  w.Always("stats", v.Stats);
  w.OmitEmpty("url", v.URL);
  w.OmitEmpty("facts", v.Facts);
  w.Always("units", pointedList(v.Units));
  w.Always("snippets", pointedList(v.Snippets));
  // Emptiness is tested on the list itself, before it is converted. So the key vanishes when there
  // are no visuals, while units, snippets and groups are written as [] when empty.
  if (!v.Visuals.empty()) w.Always("visuals", pointedList(v.Visuals));
  w.Always("groups", pointedList(v.Groups));
  w.Always("lines", v.Lines);
  w.OmitEmpty("missing", v.Missing);
  w.Always("elapsed_ns", v.Elapsed);
  w.OmitEmpty("picked", v.Picked);
}

void to_json(json::Value& j, const Chapter& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("title", v.Title);
  w.OmitEmpty("covers", v.Covers);
  w.Always("treatment", v.Treatment);
  w.OmitEmpty("why", v.Why);
  w.Always("units", v.Units);
  w.Always("paths", v.Paths);
  w.OmitEmpty("add", v.Add);
  w.OmitEmpty("del", v.Del);
  w.OmitEmpty("lines", v.Lines);
  w.OmitEmpty("files", v.Files);
  w.OmitEmpty("note", v.Note);
  w.OmitEmpty("stops", v.Stops);
}

void to_json(json::Value& j, const Highlight& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("line", v.Line);
  w.OmitEmpty("span", v.Span);
  w.OmitEmpty("word", v.Word);
}

void to_json(json::Value& j, const Phrase& v) {
  json::Writer w(j);
  w.Always("word", v.Word);
  w.Always("target", v.Target);
}

void to_json(json::Value& j, const Drill& v) {
  json::Writer w(j);
  w.OmitEmpty("say", v.Say);
  w.OmitEmpty("phrases", v.Phrases);
  w.Always("path", v.Path);
  w.OmitEmpty("rows", v.Rows);
  w.OmitEmpty("highlights", v.Highlights);
  w.OmitEmpty("callers", v.Callers);
}

void to_json(json::Value& j, const Definition& v) {
  json::Writer w(j);
  w.Always("symbol", v.Symbol);
  w.Always("path", v.Path);
  w.Always("line", v.Line);
  w.Always("end", v.End);
  w.Always("rows", v.Rows);
}

void to_json(json::Value& j, const Stop& v) {
  json::Writer w(j);
  w.Always("n", v.N);
  w.Always("kind", v.Kind);
  w.Always("chapter", v.Chapter);
  w.Always("title", v.Title);
  w.Always("snippet", v.Snippet);
  w.Always("path", v.Path);
  w.OmitEmpty("lang", v.Lang);
  w.OmitEmpty("status", v.Status);
  w.Always("from", v.From);
  w.Always("to", v.To);
  w.Always("rows", v.Rows);
  w.Always("say", v.Say);
  w.OmitEmpty("highlights", v.Highlights);
  w.OmitEmpty("phrases", v.Phrases);
  // A null pointer leaves the key out; otherwise the visual is written in full inside the stop,
  // not as a reference by ID.
  if (v.Visual) w.Always("visual", *v.Visual);
  w.Always("evidence", v.Evidence);
  // What counts is whether the optional holds a drill: one with nothing but a path is still
  // written, as {"path":"a.go"}.
  w.OmitEmpty("deeper", v.Deeper);
  w.OmitEmpty("definitions", v.Definitions);
  w.OmitEmpty("dropped", v.Dropped);
}

void to_json(json::Value& j, const Beat& v) {
  json::Writer w(j);
  w.Always("kind", v.Kind);
  w.Always("say", v.Say);
  w.OmitEmpty("stop", v.Stop);
  w.OmitEmpty("chapter", v.Chapter);
  w.OmitEmpty("scene", v.Scene);
}

void to_json(json::Value& j, const Timing& v) {
  json::Writer w(j);
  w.Always("resolve_ns", v.Resolve);
  w.Always("gather_ns", v.Gather);
  w.Always("outline_ns", v.Outline);
  w.Always("first_gist_ns", v.FirstGist);
  w.Always("stops_ns", v.Stops);
  w.Always("first_stop_ns", v.FirstStop);
  w.Always("total_ns", v.Total);
}

// Reads the lists without taking mu, so a tour that other tasks may still change has to be passed
// as a Snapshot.
void to_json(json::Value& j, const Tour& v) {
  json::Writer w(j);
  w.Always("subject", v.Subject);
  w.Always("title", v.Title);
  w.Always("stats", v.Stats);
  w.OmitEmpty("url", v.URL);
  w.Always("gist", v.Gist);
  w.Always("map", v.Map);
  w.Always("chapters", v.Chapters);
  w.Always("stops", v.Stops);
  w.OmitEmpty("close", v.Close);
  w.Always("beats", v.Beats);
  w.Always("budget", v.Budget);
  w.Always("lines", v.Lines);
  w.OmitEmpty("big", v.Big);
  w.OmitEmpty("fallback", v.Fallback);
  w.OmitEmpty("dropped", v.Dropped);
  w.OmitEmpty("cached", v.Cached);
  w.Always("timing", v.Timing);
  w.OmitEmpty("missing", v.Missing);
}

void to_json(json::Value& j, const Progress& v) {
  json::Writer w(j);
  w.Always("step", v.Step);
  w.OmitEmpty("done", v.Done);
  if (v.Subject) w.Always("subject", *v.Subject);
  w.OmitEmpty("files", v.Files);
  w.OmitEmpty("lines", v.Lines);
  w.OmitEmpty("big", v.Big);
  // This key has a capital, unlike its neighbours, and readers depend on the exact spelling. The
  // value is in nanoseconds: 1500 microseconds become 1500000.
  w.Always("At", v.At);
}

// The two checks are independent: an event with both pointers set gets both keys, progress first.
void to_json(json::Value& j, const Event& v) {
  json::Writer w(j);
  if (v.Progress) w.Always("progress", *v.Progress);
  if (v.Beat) w.Always("beat", *v.Beat);
}

void to_json(json::Value& j, const Draft& v) {
  json::Writer w(j);
  w.OmitEmpty("title", v.Title);
  w.Always("text", v.Text);
  w.OmitEmpty("fallback", v.Fallback);
}

}  // namespace pellora::walk
