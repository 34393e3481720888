// Reading the members of one decoded JSON object the way Go's decoder fills
// a struct: a missing member or a null leaves the zero value, unknown
// members are ignored, and a member of the wrong JSON type is read as empty
// and marks the whole read as failed (callers that read leniently ignore
// the mark). Used by one thread at a time over a tree it does not own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fwd.h"

namespace pellora::codex {

class Fields {
 public:
  // A null reads as an object without members; any other non-object fails.
  explicit Fields(const json::Value& v);
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  // The object held in member `key`, read with the same failure mark.
  Fields Nested(std::string_view key);

  std::string Str(std::string_view key);
  std::optional<std::int64_t> Int(std::string_view key);
  std::optional<bool> Bool(std::string_view key);
  // A list of strings (a null element reads as "").
  std::vector<std::string> Strings(std::string_view key);
  // The member as it stands, null included; nullptr when it is missing.
  const json::Value* Raw(std::string_view key) const;
  // An object or a list member; nullptr when missing or null.
  const json::Value* Object(std::string_view key);
  const json::Value* List(std::string_view key);

  bool ok() const { return *ok_; }
  void fail() { *ok_ = false; }

 private:
  Fields(const json::Value* object, bool* ok) : object_(object), ok_(ok) {}
  // The member when it is present, not null and passes `is`; failing when not null and not passing.
  const json::Value* ofKind(std::string_view key, bool (*is)(const json::Value&));

  const json::Value* object_ = nullptr;
  bool own_ = true;
  bool* ok_ = &own_;
};

// The member `key` of `object` (nullptr when `object` is not an object or
// lacks it).
const json::Value* member(const json::Value& object, std::string_view key);

// A string value's text; empty for anything else.
std::string stringOf(const json::Value* v);

// The null value, for a member that is missing.
const json::Value& nullValue();

}  // namespace pellora::codex
