// Editing one member of a JSON file while every other byte stays as it
// was: an object is scanned into its members' byte offsets, and an edit
// splices newly formatted text into the old bytes. Offsets are void after
// an edit: scan again. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::install {

struct jsonMember {
  std::string key;             // decoded
  std::size_t start = 0;       // the key's opening quote
  std::size_t valueStart = 0;  // the value's first byte
  std::size_t end = 0;         // just past the value
};

struct jsonObject {
  std::size_t open = 0, close = 0;  // offsets of the braces
  std::vector<jsonMember> members;  // in file order; a repeated key twice
  // The last member with `key`.
  std::optional<jsonMember> member(std::string_view key) const;
};

std::size_t skipSpace(std::string_view data, std::size_t pos);
base::Result<std::size_t> skipValue(std::string_view data, std::size_t pos);
base::Result<jsonObject> scanObject(std::string_view data, std::size_t pos);
// The top-level object of a valid JSON document; `path` names it in errors.
base::Result<jsonObject> topObject(std::string_view data, std::string_view path);
std::string lineIndent(std::string_view data, std::size_t pos);
std::string indentUnit(std::string_view data, const jsonObject& object);
// `value` laid out over lines that begin with `prefix` and one `indent` per
// level; the first line has no prefix. No HTML escapes.
base::Result<std::string> formatValue(const json::Value& value, std::string_view prefix, std::string_view indent);
base::Result<std::string> setMember(std::string_view data, const jsonObject& object, std::string_view key,
                                    const json::Value& value, std::string_view unit);
std::string removeMember(std::string_view data, const jsonObject& object, std::string_view key);
std::string splice(std::string_view data, std::size_t start, std::size_t end, std::string_view text);

}  // namespace pellora::install
