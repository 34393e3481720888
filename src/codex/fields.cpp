/*
 * Looks up members of a decoded JSON object and checks their types. Each typed getter goes through
 * Raw and member; missing and null give an empty result without complaint, while a wrong type also
 * clears the shared ok flag. That flag is never set back to true, so a caller can read several
 * members and test ok() once at the end.
 */
#include "codex/fields.h"

#include <nlohmann/json.hpp>

namespace pellora::codex {

// Compares the keys one by one. The pointer returned leads into the object and is valid only as
// long as that tree lives unchanged.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.get_ref<const json::Value::object_t&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string stringOf(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

const json::Value& nullValue() {
  static const json::Value* const null = new json::Value(nullptr);
  return *null;
}

// ok_ points at this object's own flag, which is why copying is deleted: a copy would still point
// at the original's.
Fields::Fields(const json::Value& v) : object_(v.is_object() ? &v : nullptr) {
  if (!v.is_object() && !v.is_null()) own_ = false;
}

// The nested reader writes to this reader's flag, so it must not outlive it. A missing member
// gives a reader without members.
Fields Fields::Nested(std::string_view key) { return Fields(Object(key), ok_); }

const json::Value* Fields::Raw(std::string_view key) const {
  return object_ == nullptr ? nullptr : member(*object_, key);
}

std::string Fields::Str(std::string_view key) {
  const json::Value* v = Raw(key);
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) {
    fail();
    return "";
  }
  return v->get_ref<const std::string&>();
}

std::optional<std::int64_t> Fields::Int(std::string_view key) {
  const json::Value* v = Raw(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so those are left to the range check
  // below: 9223372036854775807 passes, one more fails.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  fail();
  return std::nullopt;
}

std::optional<bool> Fields::Bool(std::string_view key) {
  const json::Value* v = Raw(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    fail();
    return std::nullopt;
  }
  return v->get<bool>();
}

std::vector<std::string> Fields::Strings(std::string_view key) {
  std::vector<std::string> out;
  const json::Value* list = List(key);
  if (list == nullptr) return out;
  for (const auto& element : *list) {
    if (element.is_string()) {
      out.push_back(element.get_ref<const std::string&>());
    } else if (element.is_null()) {
      out.emplace_back();
    } else {
      fail();
      // One wrong element discards the strings already read.
      return {};
    }
  }
  return out;
}

const json::Value* Fields::ofKind(std::string_view key, bool (*is)(const json::Value&)) {
  const json::Value* v = Raw(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!is(*v)) {
    fail();
    return nullptr;
  }
  return v;
}

const json::Value* Fields::Object(std::string_view key) {
  return ofKind(key, [](const json::Value& v) { return v.is_object(); });
}

const json::Value* Fields::List(std::string_view key) {
  return ofKind(key, [](const json::Value& v) { return v.is_array(); });
}

}  // namespace pellora::codex
