// Record helpers: each wire record's JSON is a plain list of its members, in
// wire order, written and read with Go's encoding/json rules. A Writer or a
// Reader is used by one thread at a time; the free functions are thread-safe.
//
// A record gives two functions, found by argument-dependent lookup:
//
//   void to_json(json::Value& j, const Identity& v) {
//     json::Writer w(j);
//     w.Always("name", v.name);
//     w.Always("voice", v.voice);
//     w.OmitEmpty("shape", v.shape);
//   }
//   void from_json(json::Reader& r, Identity& v) {
//     r.Read("name", v.name);
//     r.Read("voice", v.voice);
//     r.Read("shape", v.shape);
//   }
//
// then json::Encode(v) and json::Decode<Identity>(text) do the rest; nested
// records, lists and maps of records work the same way. to_json has
// nlohmann's signature, so `json::Value j = v;` works too. Headers that
// declare records need only json/fwd.h, unless a record holds a raw member
// (a json::Value), which needs the full <nlohmann/json.hpp>; the .cpp files
// that define to_json and from_json include this header.
//
// Member types and their JSON:
//   std::string                string
//   bool, integers, double     boolean, number
//   float                      number with float32's shortest digits
//   base::Time                 RFC 3339 with nanoseconds; the never-set time
//                              is "0001-01-01T00:00:00Z"
//   base::Duration             integer of nanoseconds, as Go's time.Duration
//   std::vector<std::uint8_t>  standard base64 string, as Go's []byte
//   std::vector<T>             a list that is always made: [] when empty
//   std::optional<std::vector<T>>  a list that may be never made (Go's nil
//                              slice): null when nullopt, [] when empty
//   std::map<std::string, T>   object with keys in ascending byte order
//   std::optional<T>           null when nullopt (Go's pointer); for a bool
//                              or an int the three-state member
//   json::Value                raw member, embedded as it is; null when unset
//   a record                   object, by its own to_json / from_json
//
// Writing. Always(key, v) writes the member whatever it holds. OmitEmpty
// (key, v) leaves it out when it is empty: "", 0, false, the zero time, a
// zero duration, an empty list, map or byte list, nullopt (an optional list
// or map also when it is empty; an optional bool or int that holds false or
// 0 is written), a null raw member. A record itself is never empty, as in
// Go; an "omitted when absent" record member is a std::optional.
//
// Reading. Unknown members are ignored; keys match the way Go's decoder
// matches them (ASCII case folded, the last match winning); a missing member
// or a null leaves the field as it is, except that null clears a list, map,
// optional or raw member. A member of the wrong JSON type, a fraction or an
// out-of-range number for an integer, a bad time or bad base64 makes the
// whole record unreadable, with an error that names the member:
//   json: cannot unmarshal string into Go struct field Hello.protocol_version of type int
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "json/fwd.h"
#include "json/marshal.h"
#include "json/parse.h"

namespace pellora::json {

template <class T>
base::Status ReadRecord(const Value& j, T& out, std::string_view path);

namespace detail {

using Bytes = std::vector<std::uint8_t>;

template <class T> struct IsOptionalT : std::false_type {};
template <class T> struct IsOptionalT<std::optional<T>> : std::true_type {};
template <class T> struct IsVectorT : std::false_type {};
template <class T, class A> struct IsVectorT<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMapT : std::false_type {};
template <class T, class C, class A> struct IsStringMapT<std::map<std::string, T, C, A>> : std::true_type {};

template <class T> concept Optional = IsOptionalT<T>::value;
template <class T> concept Vector = IsVectorT<T>::value;
template <class T> concept StringMap = IsStringMapT<T>::value;
template <class T> concept Tree = std::same_as<T, Value> || std::same_as<T, nlohmann::json>;
template <class T> concept Text = !std::is_arithmetic_v<T> && std::is_convertible_v<const T&, std::string_view>;
template <class T> concept Integer = std::is_integral_v<T> && !std::same_as<T, bool>;
template <class T> concept Writable = requires(Value& j, const T& v) { to_json(j, v); };
template <class T> concept Readable = requires(Reader& r, T& v) { from_json(r, v); };
template <class> inline constexpr bool kNoJSONForm = false;

// "protocol.Identity" for pellora::protocol::Identity, as Go names types.
std::string GoTypeName(const std::type_info& type);
// The last part of GoTypeName: "Identity", the start of a member path.
std::string StructName(const std::type_info& type);

// Go's name of a member type, for error texts.
template <class T>
std::string TypeName() {
  if constexpr (Tree<T>) return "json.RawMessage";
  else if constexpr (std::same_as<T, bool>) return "bool";
  else if constexpr (std::same_as<T, std::string>) return "string";
  else if constexpr (std::same_as<T, float>) return "float32";
  else if constexpr (std::same_as<T, double>) return "float64";
  else if constexpr (Integer<T>) {
    constexpr std::size_t bits = sizeof(T) * 8;
    if constexpr (std::is_signed_v<T>) return bits == 32 ? "int" : "int" + std::to_string(bits);
    else return "uint" + std::to_string(bits);
  }
  else if constexpr (std::same_as<T, base::Time>) return "time.Time";
  else if constexpr (std::same_as<T, base::Duration>) return "time.Duration";
  else if constexpr (Optional<T>) return "*" + TypeName<typename T::value_type>();
  else if constexpr (Vector<T>) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (StringMap<T>) return "map[string]" + TypeName<typename T::mapped_type>();
  else return GoTypeName(typeid(T));
}

// "json: cannot unmarshal <what> into Go struct field <path> of type <type>"
// ("Go value of type ..." at the top, where the path is empty).
base::Error TypeError(std::string_view what, std::string_view path, const std::string& type);
// The JSON kind of `j` as Go's errors name it: "string", "number", ...
std::string KindName(const Value& j);
// "number 1.5": a number that does not fit the member's type.
std::string NumberText(const Value& j);
// A member whose text could not be read as its type (a time, base64).
base::Error ValueError(std::string_view path, const std::string& type, const base::Error& cause);
base::Result<base::Time> ReadTime(const Value& j);
base::Result<Bytes> ReadBytes(const Value& j);

template <class T>
base::Status ReadInto(const Value& j, T& out, std::string_view path);

// Whether `d` is finite and, for a float, rounds to a finite float (below
// FLT_MAX plus half its last step).
template <class T>
bool FitsFloat(double d) {
  if (!std::isfinite(d)) return false;
  if constexpr (std::same_as<T, float>) return std::fabs(d) < 0x1p128 - 0x1p103;
  return true;
}

template <Integer T>
base::Status ReadInteger(const Value& j, T& out, std::string_view path) {
  bool fits = false;
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    fits = std::in_range<T>(u);
    if (fits) out = static_cast<T>(u);
  } else if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    fits = std::in_range<T>(i);
    if (fits) out = static_cast<T>(i);
  } else if (!j.is_number()) {
    return base::Fail(TypeError(KindName(j), path, TypeName<T>()));
  }
  if (!fits) return base::Fail(TypeError(NumberText(j), path, TypeName<T>()));
  return {};
}

// A copy of a tree of either kind as the other (or the same) kind, made
// level by level: nlohmann's own copy recurses once per level, and a value
// nested as deep as Parse takes would overflow the stack.
template <class To, class From>
To CopyTree(const From& from) {
  To root;
  std::vector<std::pair<const From*, To*>> pending{{&from, &root}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    if (src->is_object()) {
      *dst = To::object();
      auto& members = dst->template get_ref<typename To::object_t&>();
      const auto& source = src->template get_ref<const typename From::object_t&>();
      if constexpr (std::same_as<To, Value>) {
        // The members in the source's order, unique already; reserved, so
        // that each stays where it is while the pending list points at it.
        members.reserve(source.size());
        for (const auto& [key, member] : source) members.emplace_back(key, nullptr);
        auto slot = members.begin();
        for (const auto& [key, member] : source) pending.emplace_back(&member, &(slot++)->second);
      } else {
        for (const auto& [key, member] : source) pending.emplace_back(&member, &members[key]);
      }
    } else if (src->is_array()) {
      *dst = To::array();
      auto& items = dst->template get_ref<typename To::array_t&>();
      const auto& source = src->template get_ref<const typename From::array_t&>();
      items.resize(source.size());
      for (std::size_t i = 0; i < source.size(); ++i) pending.emplace_back(&source[i], &items[i]);
    } else {
      *dst = To(*src);
    }
  }
  return root;
}

template <class T>
base::Status ReadInto(const Value& j, T& out, std::string_view path) {
  if constexpr (Tree<T>) {
    out = CopyTree<T>(j);
    return {};
  } else {
    if (j.is_null()) {
      // Go's decoder resets slices, maps and pointers on null; other
      // members keep their value.
      if constexpr (Optional<T> || Vector<T> || StringMap<T>) out = T{};
      return {};
    }
    if constexpr (std::same_as<T, bool>) {
      if (!j.is_boolean()) return base::Fail(TypeError(KindName(j), path, TypeName<T>()));
      out = j.get<bool>();
    } else if constexpr (std::same_as<T, std::string>) {
      if (!j.is_string()) return base::Fail(TypeError(KindName(j), path, TypeName<T>()));
      out = j.get_ref<const std::string&>();
    } else if constexpr (Integer<T>) {
      return ReadInteger(j, out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return base::Fail(TypeError(KindName(j), path, TypeName<T>()));
      double value = j.get<double>();
      if (!FitsFloat<T>(value)) return base::Fail(TypeError(NumberText(j), path, TypeName<T>()));
      out = static_cast<T>(value);
    } else if constexpr (std::same_as<T, base::Time>) {
      if (!j.is_string()) return base::Fail(TypeError(KindName(j), path, TypeName<T>()));
      auto t = ReadTime(j);
      if (!t) return base::Fail(ValueError(path, TypeName<T>(), t.error()));
      out = *t;
    } else if constexpr (std::same_as<T, base::Duration>) {
      std::int64_t ns = 0;
      if (auto st = ReadInteger(j, ns, path); !st) {
        return base::Fail(TypeError(j.is_number() ? NumberText(j) : KindName(j), path, TypeName<T>()));
      }
      out = base::Duration(ns);
    } else if constexpr (std::same_as<T, Bytes>) {
      if (j.is_string()) {
        auto bytes = ReadBytes(j);
        if (!bytes) return base::Fail(ValueError(path, TypeName<T>(), bytes.error()));
        out = std::move(*bytes);
        return {};
      }
      if (!j.is_array()) return base::Fail(TypeError(KindName(j), path, TypeName<T>()));
      // Go also reads []byte from a list of numbers.
      out.clear();
      for (const auto& element : j) {
        std::uint8_t b = 0;
        if (auto st = ReadInto(element, b, path); !st) return st;
        out.push_back(b);
      }
    } else if constexpr (Optional<T>) {
      if (!out) out.emplace();
      return ReadInto(j, *out, path);
    } else if constexpr (Vector<T>) {
      if (!j.is_array()) return base::Fail(TypeError(KindName(j), path, TypeName<T>()));
      T list;
      list.reserve(j.size());
      for (const auto& element : j) {
        typename T::value_type item{};
        if (auto st = ReadInto(element, item, path); !st) return st;
        list.push_back(std::move(item));
      }
      out = std::move(list);
    } else if constexpr (StringMap<T>) {
      if (!j.is_object()) return base::Fail(TypeError(KindName(j), path, TypeName<T>()));
      for (const auto& [key, member] : j.template get_ref<const Value::object_t&>()) {
        typename T::mapped_type item{};
        if (auto st = ReadInto(member, item, path); !st) return st;
        out.insert_or_assign(key, std::move(item));
      }
    } else if constexpr (Readable<T>) {
      return ReadRecord(j, out, path);
    } else {
      static_assert(kNoJSONForm<T>, "no JSON form: give the type from_json(json::Reader&, T&)");
    }
    return {};
  }
}

}  // namespace detail

// The JSON form of a member value (see the table above).
template <class T>
Value ToValue(const T& v) {
  using namespace detail;
  if constexpr (Tree<T>) {
    return CopyTree<Value>(v);
  } else if constexpr (std::same_as<T, bool>) {
    return Value(v);
  } else if constexpr (std::same_as<T, float>) {
    return Value(Float32(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (std::same_as<T, base::Time>) {
    return Value(v.FormatRFC3339Nano());
  } else if constexpr (std::same_as<T, base::Duration>) {
    return Value(static_cast<std::int64_t>(v.count()));
  } else if constexpr (std::same_as<T, Bytes>) {
    return Value(base::Base64Encode(std::span<const std::uint8_t>(v)));
  } else if constexpr (Text<T>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (Optional<T>) {
    return v ? ToValue(*v) : Value(nullptr);
  } else if constexpr (Vector<T>) {
    Value list = Value::array();
    for (const auto& item : v) list.push_back(ToValue(item));
    return list;
  } else if constexpr (StringMap<T>) {
    // std::map iterates in ascending byte order of keys, and its keys are
    // distinct, so members are appended without a search.
    Value object = Value::object();
    auto& members = object.get_ref<Value::object_t&>();
    for (const auto& [key, item] : v) members.emplace_back(key, ToValue(item));
    return object;
  } else if constexpr (Writable<T>) {
    Value j;
    to_json(j, v);
    return j;
  } else {
    static_assert(kNoJSONForm<T>, "no JSON form: give the type to_json(json::Value&, const T&)");
  }
}

// Whether OmitEmpty leaves a member out (see the rules above).
template <class T>
bool IsEmpty(const T& v) {
  using namespace detail;
  if constexpr (Tree<T>) {
    return v.is_null() || v.is_discarded();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, base::Time>) {
    return v.IsZero();
  } else if constexpr (std::same_as<T, base::Duration>) {
    return v.count() == 0;
  } else if constexpr (Text<T>) {
    return std::string_view(v).empty();
  } else if constexpr (Optional<T>) {
    using Inner = typename T::value_type;
    if (!v) return true;
    if constexpr (Vector<Inner> || StringMap<Inner>) return v->empty();
    return false;
  } else if constexpr (Vector<T> || StringMap<T>) {
    return v.empty();
  } else {
    static_assert(kNoJSONForm<T>, "a record is never empty: hold it in a std::optional to omit it");
  }
}

// Writes a record's members, in the order of the calls, into a JSON object.
class Writer {
 public:
  // Makes `object` an empty JSON object for the calls below to fill.
  explicit Writer(Value& object) : object_(object) { object_ = Value::object(); }

  template <class T>
  Writer& Always(std::string_view key, const T& value) {
    // The object's own growth would copy its members (their keys are
    // const, so a move may throw), each copy recursing through a raw
    // member's levels; grown here, the values move.
    auto& members = object_.get_ref<Value::object_t&>();
    if (members.size() == members.capacity()) {
      Value::object_t grown;
      grown.reserve(members.size() * 2 + 4);
      for (auto& [name, member] : members) grown.emplace_back(name, std::move(member));
      members.swap(grown);
    }
    object_[std::string(key)] = ToValue(value);
    return *this;
  }

  template <class T>
  Writer& OmitEmpty(std::string_view key, const T& value) {
    if (!IsEmpty(value)) Always(key, value);
    return *this;
  }

 private:
  Value& object_;
};

// Reads a record's members out of a JSON object. Made by the decoding
// functions below, which hand it to the record's from_json.
class Reader {
 public:
  // Reads member `key` into `field` when it is there. After the first
  // failure the record is unreadable and further calls do nothing.
  template <class T>
  Reader& Read(std::string_view key, T& field) {
    if (error_) return *this;
    if (const Value* member = Find(key)) {
      if (auto st = detail::ReadInto(*member, field, MemberPath(key)); !st) error_ = st.error();
    }
    return *this;
  }

  // For members with a shape of their own: the member's value, or nullptr
  // when it is missing; and marking the record unreadable because of it.
  const Value* Find(std::string_view key) const;
  void Fail(std::string_view key, std::string_view message);

  bool ok() const { return !error_.has_value(); }

 private:
  template <class T>
  friend base::Status ReadRecord(const Value& j, T& out, std::string_view path);

  Reader(const Value& object, std::string path) : object_(object), path_(std::move(path)) {}
  std::string MemberPath(std::string_view key) const;

  const Value& object_;
  std::string path_;
  std::optional<base::Error> error_;
};

// Reads a record from an object (or null, which leaves it as it is); used
// for records by ReadValue, rarely called directly. `path` names the member
// that holds the record, empty at the top.
template <class T>
base::Status ReadRecord(const Value& j, T& out, std::string_view path) {
  if (!j.is_object() && !j.is_null()) {
    return base::Fail(detail::TypeError(detail::KindName(j), path, detail::TypeName<T>()));
  }
  Reader reader(j, path.empty() ? detail::StructName(typeid(T)) : std::string(path));
  from_json(reader, out);
  if (reader.error_) return base::Fail(*reader.error_);
  return {};
}

// Reads a parsed value into `out` (a record, list, map or plain value).
template <class T>
base::Status ReadValue(const Value& j, T& out) {
  try {
    return detail::ReadInto(j, out, "");
  } catch (const std::exception& e) {
    // Only a hand-written from_json that misuses the tree gets here.
    return base::Fail(std::string("json: ") + e.what(), base::ErrorKind::kInvalid);
  }
}

// A T read from a parsed value.
template <class T>
base::Result<T> DecodeValue(const Value& j) {
  T out{};
  if (auto st = ReadValue(j, out); !st) return base::Fail(st.error());
  return out;
}

// A T read from JSON text that holds one value (json.Unmarshal).
template <class T>
base::Result<T> Decode(std::string_view text) {
  auto value = Parse(text);
  if (!value) return base::Fail(value.error());
  return DecodeValue<T>(*value);
}

// A T read from the first JSON value of a request body, as Go's
// json.Decoder reads one value from a stream (what follows is not looked at).
template <class T>
base::Result<T> DecodeFirst(std::string_view body) {
  auto value = ParseFirstValue(body);
  if (!value) return base::Fail(value.error());
  return DecodeValue<T>(*value);
}

// The JSON text of `v`, compact or indented.
template <class T>
base::Result<std::string> Encode(const T& v, Indent indent = Indent::kCompact) {
  return Marshal(ToValue(v), indent);
}

}  // namespace pellora::json
