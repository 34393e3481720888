// Writing JSON text the way Go's encoding/json writes it, which is part of the
// wire contract: a document tree (nlohmann::ordered_json) goes in, Go's bytes
// come out. Pure functions: thread-safe.
//
// Why a tree and not a streaming writer: records build an ordered_json with
// their members in wire order (see json/record.h), the same tree type that
// parsing yields, so raw members, generic maps and records mix freely. What
// nlohmann's own dump() gets wrong for us, and Marshal does Go's way:
//   - numbers: a double prints with the shortest digits that read back to it,
//     whole numbers without a fraction ("8", not "8.0"), the plain form when
//     1e-6 <= |x| < 1e21 and otherwise the exponent form "1e+21", "1e-7";
//     NaN and the infinities are an error, as in Go;
//   - strings: '<', '>', '&', U+2028 and U+2029 are escaped as \u003c ...;
//     control characters as \n \r \t or \u00XX (backspace and form feed too:
//     \u0008, \u000c, as Go 1.19 writes them); each invalid UTF-8 byte
//     becomes \ufffd, never an exception;
//   - binary values (nlohmann's byte vectors) as standard base64 strings,
//     like Go's []byte;
//   - members in the tree's order; indented output uses two spaces, ": "
//     after keys and keeps empty arrays and objects as [] and {}.
// A float32 member is stored with json::Float32 (below) so that it prints
// with float32's shortest digits, as Go writes a float32.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::json {

enum class Indent {
  kCompact,     // json.Marshal
  kTwoSpaces,   // json.MarshalIndent(v, "", "  ")
};

// The JSON text of `v`. Fails only on NaN, an infinity or a discarded value
// ("json: unsupported value: NaN").
base::Result<std::string> Marshal(const Value& v, Indent indent = Indent::kCompact);

// Appends `s` as a quoted JSON string with Go's escaping.
void AppendQuoted(std::string& out, std::string_view s);
// `s` as a quoted JSON string with Go's escaping.
std::string Quote(std::string_view s);

// Go's JSON text of a float64 ("8", "0.1", "1e+21", "1e-7"). Fails for NaN
// and the infinities.
base::Result<std::string> FormatFloat(double x);
// Go's JSON text of a float32: the shortest digits that read back to `x` as
// a float32 (0.1f prints "0.1", not "0.10000000149011612").
base::Result<std::string> FormatFloat32(float x);

// The double to store in a tree for a float32 member: the nearest double to
// the float32's shortest digits, so that Marshal prints those digits.
double Float32(float x);

// A number kept as it was written (json::ParseKeepingNumbers makes them):
// Marshal writes `text` as it stands. It is held as a byte vector of a
// subtype of its own, so is_number() is false for it: read it with Number.
// `text` must be a JSON number.
Value RawNumber(std::string_view text);
// The text of a number kept as written (a view into `v`); nothing for any
// other value.
std::optional<std::string_view> RawNumberText(const Value& v);
// The value of a number, also of one kept as written (an infinity when it
// is out of a double's range); nothing for a value that is not a number.
std::optional<double> Number(const Value& v);

}  // namespace pellora::json
