// Go's fmt.Sprintf and fmt.Errorf, and strconv.Quote: the system's messages
// are written as Go templates ("reading %s: %w") and printed as Go prints
// them. Pure functions: thread-safe.
//
// Printable: bool, every integer type (char is a byte, printed as a number),
// float and double, strings (std::string, std::string_view, const char*),
// std::chrono durations (as Go's Duration), base::Error (its message),
// std::optional of a printable type (nullopt is nil: "<nil>"), enums (their
// number), std::vector and std::span of printable elements (vectors of bytes
// print as strings with %s %q %x, as Go's []byte), and std::map of printable
// keys and values. To print one more type, give it a member
// `std::string String() const`: it is then printed as Go prints a Stringer
// (base::Time prints this way).
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pellora::base {

class Time;

namespace format_internal {

struct Arg;
// Receives one element of a list (key is null) or one entry of a map.
using Sink = void (*)(void* state, const Arg* key, const Arg& value);
// Calls `sink` for each element of `object`, in order.
using Visit = void (*)(const void* object, void* state, Sink sink);

// One argument of Sprintf, erased to what the formatter needs. It refers to
// the caller's value, which outlives the call.
struct Arg {
  enum class Kind : std::uint8_t {
    kNil,       // nil: a nullopt, a null const char*
    kBool,
    kInt,       // signed integers
    kUint,      // unsigned integers
    kFloat,
    kString,
    kBytes,     // a list of bytes: a string for %s %q %x %X, a list otherwise
    kDuration,  // nanoseconds, printed as Go's Duration
    kError,
    kStringer,  // a value with String()
    kList,
    kMap,
  };
  Kind kind = Kind::kNil;
  bool float32 = false;  // a float, printed with float32's shortest digits
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    struct {
      const char* data;
      std::size_t size;
    } str;
    const Error* error;
    struct {
      const void* object;
      std::string (*to_string)(const void*);
    } stringer;
    struct {
      const void* object;
      Visit visit;
    } composite;
  };
  // Go's name of the type, for the texts of wrong verbs ("%!d(string=x)").
  std::string (*type_name)() = nullptr;

  Arg() : i(0) {}
};

std::string DemangledName(const std::type_info& type);

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsSpan : std::false_type {};
template <class T, std::size_t N> struct IsSpan<std::span<T, N>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T> struct IsDuration : std::false_type {};
template <class R, class P> struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
constexpr bool kIsByte = std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
                         std::is_same_v<T, char8_t> || std::is_same_v<T, std::byte>;

template <class T>
constexpr bool kIsStringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T> &&
                               !std::is_array_v<T>;

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (kIsByte<U>) return "uint8";
  else if constexpr (std::is_same_v<U, char16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, char32_t> || std::is_same_v<U, wchar_t>) return "int32";
  else if constexpr (std::is_same_v<U, int>) return "int";
  else if constexpr (std::is_same_v<U, unsigned>) return "uint";
  else if constexpr (std::is_integral_v<U>) {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_floating_point_v<U>) return "float64";
  else if constexpr (std::is_same_v<U, Time>) return "time.Time";
  else if constexpr (IsDuration<U>::value) return "time.Duration";
  else if constexpr (std::is_same_v<U, Error>) return "*errors.errorString";
  else if constexpr (IsOptional<U>::value) return TypeName<typename U::value_type>();
  else if constexpr (IsVector<U>::value || IsSpan<U>::value) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (IsMap<U>::value) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (kIsStringLike<U> || std::is_pointer_v<U> || std::is_array_v<U>) return "string";
  else return DemangledName(typeid(U));
}

template <class T>
Arg MakeArg(const T& v);

template <class C>
void VisitList(const void* object, void* state, Sink sink) {
  for (const auto& element : *static_cast<const C*>(object)) {
    const Arg arg = MakeArg(element);
    sink(state, nullptr, arg);
  }
}

template <class M>
void VisitMap(const void* object, void* state, Sink sink) {
  for (const auto& [key, value] : *static_cast<const M*>(object)) {
    const Arg k = MakeArg(key);
    const Arg v = MakeArg(value);
    sink(state, &k, v);
  }
}

// GCC 12 under the sanitizers wrongly sees an empty optional's value read
// when MakeArg(*v) is inlined behind the has_value() check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  a.type_name = &TypeName<U>;
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (kIsByte<U>) {
    a.kind = Arg::Kind::kUint;
    a.u = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<U>) {
    return MakeArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
    a.float32 = std::is_same_v<U, float>;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    a.type_name = nullptr;
  } else if constexpr (std::is_pointer_v<U> || std::is_array_v<U>) {
    static_assert(std::is_convertible_v<const U&, const char*>, "only character pointers are printable");
    const char* s = v;
    if (s == nullptr) {
      a.type_name = nullptr;
      return a;
    }
    a.kind = Arg::Kind::kString;
    a.str = {s, std::char_traits<char>::length(s)};
  } else if constexpr (kIsStringLike<U>) {
    const std::string_view s = v;
    a.kind = Arg::Kind::kString;
    a.str = {s.data(), s.size()};
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = Arg::Kind::kError;
    a.error = &v;
  } else if constexpr (IsOptional<U>::value) {
    if (!v.has_value()) {
      a.type_name = nullptr;
      return a;
    }
    return MakeArg(*v);
  } else if constexpr (IsDuration<U>::value) {
    a.kind = Arg::Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (Stringer<U>) {
    a.kind = Arg::Kind::kStringer;
    a.stringer = {&v, [](const void* p) -> std::string { return static_cast<const U*>(p)->String(); }};
  } else if constexpr (IsVector<U>::value || IsSpan<U>::value) {
    using E = std::remove_cv_t<typename U::value_type>;
    if constexpr (kIsByte<E>) {
      a.kind = Arg::Kind::kBytes;
      a.str = {reinterpret_cast<const char*>(v.data()), v.size()};
    } else {
      a.kind = Arg::Kind::kList;
      a.composite = {&v, &VisitList<U>};
    }
  } else if constexpr (IsMap<U>::value) {
    a.kind = Arg::Kind::kMap;
    a.composite = {&v, &VisitMap<U>};
  } else {
    static_assert(sizeof(U) == 0, "this type cannot be printed by Sprintf: give it `std::string String() const`");
  }
  return a;
}
#pragma GCC diagnostic pop

// The formatter. With `wrap_errors` (Errorf), %w takes an error argument and
// `*wrapped` is set to its index, or to -1.
std::string Format(std::string_view format, std::span<const Arg> args, bool wrap_errors, int* wrapped);

Error MakeErrorf(std::string message, std::span<const Arg> args, int wrapped);

}  // namespace format_internal

// Go's fmt.Sprintf: verbs %v %s %d %q %x %X %o %O %b %t %f %F %e %E %g %G %c
// %U %% with the flags + - # 0 space, width, precision, * and argument
// indexes (%[2]s). Wrong verbs and argument counts print Go's texts:
// "%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int=3)", "%!(NOVERB)". %w is
// only for Errorf: here it prints as a wrong verb, as Go does.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  return format_internal::Format(format, list, false, nullptr);
}

// Go's fmt.Errorf: the message is Sprintf's, with %w printing an error's
// message; the result wraps that error (Error::Wrapping), so Is() and
// Errno() see through it. Without %w, or with a second %w, it is a plain
// Error.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  int wrapped = -1;
  std::string message = format_internal::Format(format, list, true, &wrapped);
  return format_internal::MakeErrorf(std::move(message), list, wrapped);
}

// Go's strconv.Quote: double-quoted, with Go escapes; invalid UTF-8 bytes
// as \xNN, runes that are not printable as \u or \U escapes.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII: as Quote, but every rune outside printable
// ASCII escaped (the %+q verb).
std::string QuoteToASCII(std::string_view s);

}  // namespace pellora::base
