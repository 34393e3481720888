// A small JSON scanner for transcript lines: it walks an object's members
// without building a document tree, skips what the caller does not want at
// the speed of a byte search, and decodes strings, booleans and integers
// with Go's rules (invalid UTF-8 and unpaired surrogates become U+FFFD).
// The transcript parser decodes only the few members it models, so a 60 KB
// record that it drops costs a scan, not a parse. Pure functions over the
// text they are given: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::claude::jsonscan {

// Whether `text` is exactly one JSON value with only white space around it,
// by Go's grammar (nesting at most 10000 deep).
bool Valid(std::string_view text);

// The JSON type of the value starting at `raw` (white space already cut):
// '"', '{', '[', 'n' (null), 't'/'f' (a boolean), '-' or a digit (a number);
// 0 for anything else.
inline char Kind(std::string_view raw) { return raw.empty() ? 0 : raw.front(); }

// `raw` without the JSON white space (space, tab, line feed, carriage
// return) at its ends.
std::string_view TrimSpace(std::string_view raw);

// Walks the members of one object. Use:
//   Members m(raw);
//   while (m.Next()) { m.Key() ... m.Value() ... }
//   if (!m.Ok()) ...
// Next finds the extent of each value without checking what is inside it;
// callers check the grammar of the whole text once with Valid.
class Members {
 public:
  // `raw` is an object's text (white space around it allowed).
  explicit Members(std::string_view raw);

  bool Next();
  // The member's key as written, without its quotes (escapes kept).
  std::string_view Key() const { return key_; }
  // Whether the key, decoded, equals `name` exactly or ignoring ASCII case,
  // the way Go's decoder matches member names.
  bool KeyIs(std::string_view name) const;
  // The member's value as written, white space cut.
  std::string_view Value() const { return value_; }
  // False when the text is not an object or ended early.
  bool Ok() const { return ok_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view key_;
  std::string_view value_;
  bool ok_ = true;
  bool done_ = false;
};

// Walks the elements of one array, like Members.
class Elements {
 public:
  explicit Elements(std::string_view raw);
  bool Next();
  std::string_view Value() const { return value_; }
  bool Ok() const { return ok_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view value_;
  bool ok_ = true;
  bool done_ = false;
};

// Decodes a JSON string literal (quotes included) into `out`; false when
// `raw` is not a well-formed string literal.
bool DecodeString(std::string_view raw, std::string& out);

// Decodes a JSON integer that fits in 64 bits, as Go decodes into an int64:
// a fraction or an exponent is refused.
bool DecodeInt(std::string_view raw, std::int64_t& out);

}  // namespace pellora::claude::jsonscan
