// What surrounds the stops call of a tour plan: the stops input the model
// reads (facts, chapters, numbered snippets, pictures, the stop budget),
// and the grounding of each stop the model writes in the code it was
// given, with the word limit and the highlights that follow the voice.
// Pure functions: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catchup/answer.h"
#include "json/fwd.h"
#include "walk/records.h"

namespace pellora::walk {

// One stop as the model writes it.
struct modelStop {
  std::string Chapter;
  std::string Snippet;
  int From = 0;
  int To = 0;
  std::string Title;
  std::string Say;
  std::string Deeper;
  std::string Visual;
};
void from_json(json::Reader& r, modelStop& v);

// The closing words as the model writes them.
struct modelClose {
  std::string Say;
  std::string Snippet;
  int From = 0;
  int To = 0;
};
void from_json(json::Reader& r, modelClose& v);

// A grounded stop, what grounding counted as taken out or corrected, and
// whether the stop can be said (when not, the stop is empty).
struct Grounded {
  Stop stop;
  int count = 0;
  bool ok = false;
};
Grounded groundStop(const Material& m, const std::vector<Chapter>& chapters, const modelStop& ms, int n);

// The closing words, the closing stop when the close points at code, and
// what was taken out.
struct GroundedClose {
  std::string say;
  std::optional<Stop> stop;
  int count = 0;
};
GroundedClose groundClose(const Material& m, const std::vector<Chapter>& chapters, const Budget& b,
                          const modelClose& mc, int n);

// The rows of a line range; removed rows are judged by their neighbours.
std::vector<Row> rowsBetween(const std::vector<Row>& rows, int from, int to);
// The highlights and phrases of the marks over the rows (picture parts
// kept as phrases when there is a picture).
std::pair<std::vector<Highlight>, std::vector<Phrase>> highlights(const std::vector<Row>& rows,
                                                                   const std::vector<catchup::Mark>& marks,
                                                                   const Visual* picture);
// The text cut to `max` spoken words, ending at a sentence or clause end
// where it can.
std::string limitWords(std::string_view text, int max);
// The number of spoken words (markers never count).
int spokenWords(std::string_view text);
// Per byte, whether it lies inside a marker.
std::vector<bool> markerSpans(std::string_view text);
// The position of the last byte of `chars` outside markers, or -1.
int lastOutside(std::string_view text, std::string_view chars, const std::vector<bool>& inMarker);
// Whether an id is a line marker, with its two numbers (the second the
// first when there is none).
bool lineMarker(std::string_view id, int& first, int& second);

// The text the model reads in the stops call.
std::string stopsInput(const Material& m, const std::vector<Chapter>& chapters, const Budget& b);

}  // namespace pellora::walk
