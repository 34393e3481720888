// The scene documents a walkthrough shows on the phone: the envelope every
// scene shares, the eyebrow naming the walked subject, the change-size
// text, the subject's file tree, the checklist shown while a tour is
// planned, and the code node of a stop with the cues that light its lines
// as the words are spoken. Pure functions that return fresh JSON trees the
// caller owns: thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "catchup/answer.h"
#include "json/fwd.h"
#include "walk/records.h"

namespace pellora::walk {

// A scene document around `root`: format, minor, title, summary (the title
// when blank), root, and cues when there are any.
json::Value newScene(std::string_view title, std::string_view summary, json::Value root, json::Value cues);
// The line above a tour's scenes that names what is walked.
std::string eyebrowOf(const Subject& s);
// "+12 −3", "+12", "−3" or "" (the minus is U+2212).
std::string changeText(int add, int del);
// The tree of the material's files (at most 60), or none with fewer than
// two distinct paths.
std::optional<json::Value> fileTree(const Material& m);
// The checklist of planning steps, with the files gathered so far.
json::Value ProgressScene(const Material* m, const Progress& p);

// `text` clipped so that, "…" included, it is at most `n` characters.
std::string clipFit(std::string_view text, std::size_t n);

// A stop's code or diff: the node and the cues that light and unlight its
// highlights at the words its phrases name.
std::pair<json::Value, json::Value> codeNode(const Material& m, const Stop& st, std::string_view eyebrow);
// A source text cut to the scene format's size, at a line break when one
// lies within the limit.
std::string clipSource(std::string_view text);
// The folds of long comment blocks in a stop's rows.
json::Value foldsFor(const Stop& st);

// The text with its first character upper-cased (any script).
std::string upperFirst(std::string_view text);

// The scene shown while the gist is spoken: eyebrow, headline, size, files.
json::Value openingScene(const Material& m);
// The tour's map of chapters, whose entries are built and lit at the words
// the map sentence's marks name.
json::Value mapScene(const Material& m, const Tour& t, const std::vector<catchup::Mark>& marks);
// The chapters as a rail of pills, `chapter` current when the tour has it.
json::Value rail(const Tour& t, std::string_view chapter);
// One entry per chapter, in tour order; `onCue` makes them enter on cues.
json::Value chapterStops(const Tour& t, bool onCue);
// The ascending stop numbers of each chapter (closing and unnumbered stops
// left out).
std::map<std::string, std::vector<int>, std::less<>> stopNumbers(const std::vector<Stop>& stops);
// A chapter title's short label: "The walk planner" is "Walk".
std::string shortLabel(std::string_view title);
// A copy of `scene` whose tour nodes carry the stop numbers of `stops`;
// the scene given is never changed. None for none.
std::optional<json::Value> NumberStops(const std::optional<json::Value>& scene, const std::vector<Stop>& stops);
// A deep copy of the objects and arrays of `v`.
json::Value copyJSON(const json::Value& v);

// The sequence diagram of a stop's picture and the cues that build and
// light its messages.
std::pair<json::Value, json::Value> sequenceNode(const Stop& st, std::string_view eyebrow);
// The call graph of a stop's picture and the cues that light its parts.
std::pair<json::Value, json::Value> graphNode(const Stop& st, std::string_view eyebrow);
// The cues of a picture's parts from the stop's phrases; with `enterOnCue`,
// each of `entering` is built where first named (the rest at the end).
json::Value partCues(const Stop& st, const std::function<bool(std::string_view)>& isPart, bool enterOnCue,
                     const std::vector<std::string>& entering);
// The scene of one stop: the chapter rail above its code or picture.
json::Value stopScene(const Material& m, const Tour& t, const Stop& st);

}  // namespace pellora::walk
