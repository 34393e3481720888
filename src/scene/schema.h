// The small JSON Schema validator of the scene and plugin packages: exactly
// the subset of draft 2020-12 that the embedded schemas use. Compiling
// refuses any other keyword, so a schema never asks for more than is
// checked. A compiled Schema is read-only: any number of threads may
// validate with it at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/fwd.h"
#include "scene/scene.h"

namespace pellora::scene {

class Schema {
 public:
  // Every problem of `value` (decoded as `decode` decodes), sorted by bytes;
  // past 25 lines the 26th says "... and %d more" and the rest are dropped.
  // Empty when the value is valid.
  Problems Validate(const json::Value& value) const;

  struct Compiled;  // the check tree, defined where it is built

 private:
  friend base::Result<Schema> Compile(std::string_view text);
  std::shared_ptr<const Compiled> compiled_;
};

// The schema in `text` compiled, or the first error met: "schema is not
// JSON: %w", "%s: a schema must be an object", "%s: pattern: %w" or "%s:
// keyword %q is not supported by this validator" (with the place, "#" for
// the document, "#/$defs/node/allOf/0" below it).
base::Result<Schema> Compile(std::string_view text);

// The compiled embedded scene schema. Compiled on first use; when it does
// not compile the program stops with "scene: the embedded schema does not
// compile: " and the error.
const Schema& SceneSchema();

// Helpers on decoded values, shared by the validator, the node rules and
// the adaptation.

// The members of an object (name, value) in byte order of their names;
// empty for any other value.
std::vector<std::pair<const std::string*, const json::Value*>> membersByName(const json::Value& v);

// Whether `v` is a JSON number (also one kept as its text).
bool isNumber(const json::Value& v);
// The text of a number as written; nothing for any other value.
std::optional<std::string> numberText(const json::Value& v);
// The number read as a 64-bit float (an infinity past its range); nothing
// for any other value.
std::optional<double> num(const json::Value& v);
// A number counted as the integer left when its fraction is dropped;
// nothing for a value that is not a number or is out of range.
std::optional<long long> intOf(const json::Value& v);
// The kind of a value as messages name it: "null", "a number", "an
// object", "a string", "a boolean", "an array".
std::string typeOf(const json::Value& v);
// Compact JSON of `v`: numbers as written, members sorted by name, "<", ">"
// and "&" escaped.
std::string compactSorted(const json::Value& v);
// compactSorted, past 60 bytes its first 57 and "...".
std::string show(const json::Value& v);
// Numbers by their float value, anything else by its JSON text as `show`
// writes it before cutting.
bool equal(const json::Value& a, const json::Value& b);

}  // namespace pellora::scene
