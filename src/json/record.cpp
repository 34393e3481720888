/*
 * Words a failed read as Go's decoder would and looks up members for Reader. The reading templates
 * test a value's JSON type first, then come here for the parsed time or bytes, or for an error
 * built from the type name, kind and number text. ReadTime and ReadBytes rely on that test, as
 * they take the string by reference without one of their own.
 */
#include "json/record.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace pellora::json {
namespace detail {

std::string GoTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, so std::free releases it. `full` is a view
  // into that buffer, which has to live until the loop ends.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string_view full = status == 0 && demangled ? demangled.get() : type.name();
  // "pellora::protocol::Identity" -> "protocol.Identity": the project's own
  // namespace and anonymous ones are left out.
  std::string name;
  while (!full.empty()) {
    std::size_t cut = full.find("::");
    std::string_view part = full.substr(0, cut);
    full = cut == std::string_view::npos ? std::string_view() : full.substr(cut + 2);
    // "pellora" is dropped only while nothing has been kept yet: a::pellora::B gives
    // "a.pellora.B".
    if ((part == "pellora" && name.empty()) || part == "(anonymous namespace)") continue;
    if (!name.empty()) name += '.';
    name += part;
  }
  return name;
}

std::string StructName(const std::type_info& type) {
  std::string name = GoTypeName(type);
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

base::Error TypeError(std::string_view what, std::string_view path, const std::string& type) {
  if (path.empty()) {
    return base::Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", what, type),
                       base::ErrorKind::kInvalid);
  }
  return base::Error(
      fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", what, path, type),
      base::ErrorKind::kInvalid);
}

std::string KindName(const Value& j) {
  switch (j.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    default: return "value";
  }
}

std::string NumberText(const Value& j) {
  if (j.is_number_float()) {
    auto text = FormatFloat(j.get<double>());
    return text ? "number " + *text : "number";
  }
  // Must come before the signed test, because is_number_integer() is true for unsigned values too:
  // 18446744073709551615 would be read as an int64 and printed as -1.
  if (j.is_number_unsigned()) return fmt::format("number {}", j.get<std::uint64_t>());
  if (j.is_number_integer()) return fmt::format("number {}", j.get<std::int64_t>());
  return KindName(j);
}

// The text can say "string" outright, since both callers get here only after the value proved to
// be one.
base::Error ValueError(std::string_view path, const std::string& type, const base::Error& cause) {
  std::string where = path.empty() ? fmt::format("Go value of type {}", type)
                                   : fmt::format("Go struct field {} of type {}", path, type);
  return base::Error::Wrapping(fmt::format("json: cannot unmarshal string into {}: {}", where, cause.Message()),
                               cause);
}

base::Result<base::Time> ReadTime(const Value& j) {
  return base::ParseRFC3339(j.get_ref<const std::string&>());
}

base::Result<Bytes> ReadBytes(const Value& j) { return base::Base64Decode(j.get_ref<const std::string&>()); }

}  // namespace detail

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding A-Z never changes the length, so unequal sizes cannot match. Bytes outside A-Z, UTF-8
  // ones included, must be identical.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Value* Reader::Find(std::string_view key) const {
  // ReadRecord lets a null through as well; every lookup then misses and the fields keep their
  // values.
  if (!object_.is_object()) return nullptr;
  // Go's decoder gives each member of the text to the field whose name it
  // matches, exactly or else ignoring ASCII case; a later member overwrites
  // an earlier one.
  const Value* found = nullptr;
  for (const auto& [name, member] : object_.get_ref<const Value::object_t&>()) {
    // No early exit: for {"Name":1,"name":2} the key "name" must end at 2.
    if (EqualFoldASCII(name, key)) found = &member;
  }
  return found;
}

void Reader::Fail(std::string_view key, std::string_view message) {
  // The first error wins, so the record reports the earliest failure even though from_json runs on
  // to its end.
  if (error_) return;
  error_ = base::Error(fmt::format("json: Go struct field {}: {}", MemberPath(key), message),
                       base::ErrorKind::kInvalid);
}

// `path_` is the record's own name at the top and the holder's path below it, so nesting lengthens
// it: "Hello", "Hello.identity", "Hello.identity.name".
std::string Reader::MemberPath(std::string_view key) const {
  std::string path = path_;
  path += '.';
  path += key;
  return path;
}

}  // namespace pellora::json
