// Forward declarations of the JSON layer, for headers that declare records:
//   void to_json(json::Value& j, const Hello& v);
//   void from_json(json::Reader& r, Hello& v);
// Declarations only: thread-safety is stated where each is defined.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace pellora::json {

// The document tree used for writing, parsing and raw members; members keep
// the order they were added or read in.
using Value = nlohmann::ordered_json;

class Reader;
class Writer;

}  // namespace pellora::json
