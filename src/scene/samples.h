// Scene events (a scene document with the line said while it shows) as a
// person hands them over in a file, and the built-in sample scenes. Pure
// functions over read-only embedded data: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellora::scene {

// A scene document and the line to say with it.
struct Event {
  std::string Say;      // may be empty
  std::string Scene;    // the document's JSON text, exactly as written
  std::string Summary;  // the document's `summary`, for listings; never read or written as JSON
};

// Reads event text: an object with a `scene` member (and an optional `say`;
// other members are ignored), or a bare scene document (an object with a
// `format` member), which is an event with no line. Fails with "not JSON:
// ..." for text that is not one JSON object, and with the neither-form
// message for an object that is neither.
base::Result<Event> ReadEvent(std::string_view text);

// The names of the embedded samples, in byte order ("callgraph" ...
// "tour-map").
std::vector<std::string> SampleNames();

// The sample of that name: only the last element of `name` read as a
// slash-separated path counts, so no name reaches outside the samples.
// Nothing when there is no such sample.
std::optional<Event> Sample(std::string_view name);

}  // namespace pellora::scene
