// Scene documents ("pellora.scene/0"): the reader that keeps numbers as
// written, the check of a document against the embedded scene schema and
// the rules a schema cannot say (distinct ids, cue targets, the walkthrough
// and rollup node rules), and the numbering of tour stops.
//
// A decoded document is a json::Value as `decode` makes it: numbers that
// would not be written back as they were (2.0, 1e3, 1.50) are held as their
// text (json::RawNumber), so a document read here and written with
// json::Marshal keeps its own number text all the way to the apps.
//
// Pure functions over values they are given and a schema compiled once:
// thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::scene {

// The first JSON value of `text`, numbers kept as their exact text; what
// follows the value is not read. Empty or blank text fails with "EOF".
base::Result<json::Value> decode(std::string_view text);

// A list of problem lines: a place ("/" for the document, "/root/children/1"
// below it), ": " and a message.
using Problems = std::vector<std::string>;

// Every problem of a decoded scene document; empty when it may be shown.
// Schema problems alone when there are any (sorted, at most 26 lines), else
// the id and cue problems followed by the node rules' problems.
Problems Validate(const json::Value& doc);

// A document given as JSON text, decoded and validated. Text that does not
// decode gives no document and the one problem "/: not JSON: " and the
// reader's error.
struct Checked {
  std::optional<json::Value> doc;
  Problems problems;
};
Checked ValidateJSON(std::string_view text);

// The number drawn for entry `index` (from 0) of the tour node `tour`:
// "3", "3–4" for a range, or "" when the entry has no number.
std::string TourStopNumber(const json::Value& tour, const json::Value& entry, std::size_t index);

// The embedded scene schema, as JSON text (the plugin builder shows it to a
// model word for word).
std::string_view SchemaText();

}  // namespace pellora::scene
