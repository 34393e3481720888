// What surrounds the outline call of a tour plan: the outline input the
// model reads, the model's outline reply, the tour's chapters made from it
// (or from the material's suggested groups), and the gist found in a reply
// that is still streaming. Pure functions: thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fwd.h"
#include "walk/records.h"

namespace pellora::walk {

// One chapter as the model writes it in the outline.
struct modelChapter {
  std::string ID;
  std::string Title;
  std::string Covers;
  std::vector<std::string> Units;
  std::string Treatment;
  std::string Why;
};
void from_json(json::Reader& r, modelChapter& v);

// The outline reply: the gist, the chapters and the spoken map.
struct modelOutline {
  std::string Gist;
  std::vector<modelChapter> Chapters;
  std::string Map;
};
void from_json(json::Reader& r, modelOutline& v);

// The model's and the groups' chapter ids mapped to the tour's own.
using ChapterIDs = std::map<std::string, std::string, std::less<>>;

// "a pull request", "the whole repository", ... for a subject kind.
std::string kindPhrase(std::string_view kind);
// The project a subject is said to be in: its project, else its repository.
std::string projectOf(const Subject& s);

// The text the model reads in the outline call.
std::string outlineInput(const Material& m, const Budget& b);

struct Chapters {
  std::vector<Chapter> list;
  ChapterIDs ids;
  int dropped = 0;  // unit ids the model named that the material lacks
};
// The tour's chapters from the outline (or the groups when it gives none),
// with every unit placed once and each chapter's sizes and treatment set.
Chapters chaptersFrom(const Material& m, const modelOutline* outline);

// The gist of an outline reply so far, once its string has closed.
std::optional<std::string> partialGist(std::string_view reply);

}  // namespace pellora::walk
