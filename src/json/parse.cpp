#include "json/parse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "json/first_value.h"
#include "json/marshal.h"

namespace pellora::json {
namespace {

constexpr int kMaxDepth = 10000;  // Go's encoding/json nesting limit

base::Error SyntaxError(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::kInvalid);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the escape "\uXXXX" at s[pos], or -1 when there is none.
int Escape4(std::string_view s, std::size_t pos) {
  if (s.size() - pos < 6 || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int h = HexValue(s[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// The end of the JSON number that starts at s[i]: an optional '-', "0" or a
// run of digits not starting with 0, then an optional fraction and exponent.
// Stops where Go's scanner would consider the value ended.
std::size_t NumberEnd(std::string_view s, std::size_t i) {
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  auto digits = [&](std::size_t k) {
    while (digit(k)) ++k;
    return k;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    if (!digit(i)) return i;
    i = digits(i);
  }
  if (i < s.size() && s[i] == '.') {
    if (!digit(i + 1)) return i + 1;  // malformed: let the parser report it
    i = digits(i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digit(k)) return k;
    i = digits(k);
  }
  return i;
}

// Copies `in` to `out` with what nlohmann would throw on and Go accepts made
// acceptable: each invalid UTF-8 byte becomes U+FFFD, and a \u escape of a
// surrogate that is not the first half of a valid pair becomes \ufffd. Also
// enforces the nesting limit, which nlohmann lacks. With `numbers`, the
// text of every number is added to it in order, and a number past a
// double's range is given to nlohmann as 0 (which would refuse it).
base::Status Prepare(std::string_view in, std::string& out, std::vector<std::string_view>* numbers = nullptr) {
  if (in.starts_with("\xEF\xBB\xBF")) {
    // nlohmann skips a byte order mark; Go refuses it.
    return base::Fail(SyntaxError("invalid character 'ï' looking for beginning of value"));
  }
  out.reserve(in.size());
  bool in_string = false;
  int depth = 0;
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      base::DecodedRune d = base::DecodeRune(in.substr(i));
      if (d.rune == base::kRuneError && d.size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(in, i, d.size);
      }
      i += d.size;
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        int v = Escape4(in, i);
        if (v >= 0xD800 && v <= 0xDBFF) {
          int low = Escape4(in, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(in, i, 12);
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        if (v >= 0xDC00 && v <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
        // Any other escape: copy the backslash and the byte it escapes,
        // so an escaped quote does not end the string.
        out += c;
        ++i;
        if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out += in[i++];
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return base::Fail(SyntaxError("exceeded max depth"));
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (numbers != nullptr && (c == '-' || (c >= '0' && c <= '9'))) {
      std::size_t end = std::max(NumberEnd(in, i), i + 1);
      std::string_view text = in.substr(i, end - i);
      numbers->push_back(text);
      std::string copy(text);
      if (std::isinf(std::strtod(copy.c_str(), nullptr))) {
        out += '0';
      } else {
        out.append(text);
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return {};
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag;
// the end of input in Go's words.
std::string ParseErrorText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.find("unexpected end of input") != std::string_view::npos) return "unexpected end of JSON input";
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The end of the first JSON value starting at s[start] (which is not blank):
// the matching close of an object or array, the closing quote of a string,
// the end of a number or a literal. A value cut short ends at the end of
// `s`; the parser then reports it.
std::size_t FirstValueEnd(std::string_view s, std::size_t start) {
  char c = s[start];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < s.size(); ++i) {
      char d = s[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  if (c == '-' || (c >= '0' && c <= '9')) return NumberEnd(s, start);
  std::size_t literal = c == 't' ? 4 : c == 'f' ? 5 : c == 'n' ? 4 : 1;
  return std::min(s.size(), start + literal);
}

// SipHash-1-3 of `data` under a key drawn once per process: members are
// found by a hash that a sender cannot aim at, so that no text of many
// colliding keys can make an object's index slow.
std::uint64_t KeyedHash(std::string_view data) {
  static const std::array<std::uint64_t, 2> key = [] {
    std::random_device rd;
    auto word = [&] { return std::uint64_t{rd()} << 32 | rd(); };
    return std::array<std::uint64_t, 2>{word(), word()};
  }();
  auto rotl = [](std::uint64_t x, int b) { return x << b | x >> (64 - b); };
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    std::memcpy(&m, data.data() + i, 8);  // little-endian on every target we build for
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{n & 0xff} << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t{static_cast<unsigned char>(data[i + k])} << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The members of one object being parsed, in the order read. Kept apart
// from the tree's own object type until the object ends: its keys can move,
// so growing costs no copies.
using Members = std::vector<std::pair<std::string, Value>>;

// Finds the members of one object by hash: each key is looked up once, so an
// object of n members costs n steps, not n * n / 2 as the ordered object's
// own search would. Small objects are searched directly.
class MemberIndex {
 public:
  // The member named `key`, or nullptr; `members` must be the ones this
  // index has seen, each through Add.
  Value* Find(Members& members, std::string_view key) {
    if (slots_.empty()) {
      for (auto& [name, value] : members) {
        if (name == key) return &value;
      }
      return nullptr;
    }
    std::uint64_t h = KeyedHash(key);
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t i = h & mask;; i = (i + 1) & mask) {
      std::uint64_t slot = slots_[i];
      if (slot == 0) return nullptr;
      // A slot keeps the hash's high half beside the position, so that a
      // probe touches the member only when it is likely the one.
      if ((slot >> 32) != (h >> 32)) continue;
      auto& member = members[(slot & 0xffffffff) - 1];
      if (member.first == key) return &member.second;
    }
  }

  // Forgets every member, keeping the buffers.
  void Clear() {
    slots_.clear();
    hashes_.clear();
  }

  // Records the member just appended to `members`.
  void Add(const Members& members) {
    if (slots_.empty()) {
      if (members.size() < kDirectSearch) return;
      for (const auto& member : members) hashes_.push_back(KeyedHash(member.first));
      return Rehash(kDirectSearch * 4);
    }
    hashes_.push_back(KeyedHash(members.back().first));
    if (hashes_.size() * 2 > slots_.size()) return Rehash(slots_.size() * 2);
    Place(hashes_.size());
  }

 private:
  static constexpr std::size_t kDirectSearch = 16;

  void Rehash(std::size_t size) {
    slots_.assign(size, 0);
    for (std::size_t pos = 1; pos <= hashes_.size(); ++pos) Place(pos);
  }
  void Place(std::size_t pos) {
    std::uint64_t h = hashes_[pos - 1];
    const std::uint64_t mask = slots_.size() - 1;
    std::uint64_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (h >> 32 << 32) | pos;
  }

  std::vector<std::uint64_t> slots_;   // high half of the hash | position + 1; 0 is free
  std::vector<std::uint64_t> hashes_;  // by member position
};

// Builds the document tree from nlohmann's parse events, as its own DOM
// builder does, but with a MemberIndex per open object. A repeated key keeps
// its first place and takes the last value, as before.
class TreeBuilder {
 public:
  // With `numbers` (the text of each number, in order), a number that
  // Marshal would not write back as it was written is kept as its text.
  explicit TreeBuilder(Value& root, const std::vector<std::string_view>* numbers = nullptr)
      : root_(root), numbers_(numbers) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Value::number_integer_t v) { return PutNumber(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return PutNumber(Value(v)); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return PutNumber(Value(v)); }
  bool string(Value::string_t& v) { return Put(std::move(v)); }
  bool binary(Value::binary_t& v) { return Put(std::move(v)); }

  bool start_object(std::size_t) {
    open_.push_back(Place(Value::object()));
    if (objects_open_ == objects_.size()) objects_.emplace_back();
    ++objects_open_;
    return true;
  }
  bool key(Value::string_t& name) {
    OpenObject& top = objects_[objects_open_ - 1];
    if (Value* same = top.index.Find(top.members, name)) {
      *same = nullptr;
      member_ = same;
      return true;
    }
    top.members.emplace_back(std::move(name), nullptr);
    top.index.Add(top.members);
    member_ = &top.members.back().second;
    return true;
  }
  bool end_object() {
    OpenObject& top = objects_[--objects_open_];
    auto& object = open_.back()->get_ref<Value::object_t&>();
    object.reserve(top.members.size());
    for (auto& [name, value] : top.members) object.emplace_back(std::move(name), std::move(value));
    top.members.clear();
    top.index.Clear();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(Place(Value::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  // An open object's members until it ends. The states outlive their
  // objects, so that the next object at that depth reuses their buffers: a
  // deep nest or a long array of objects costs no allocation per level.
  struct OpenObject {
    Members members;
    MemberIndex index;
  };

  // Where the next value goes: the root, the end of the open array, or the
  // member whose key came last.
  Value* Place(Value&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  template <class T>
  bool Put(T&& v) {
    Place(Value(std::forward<T>(v)));
    return true;
  }
  bool PutNumber(Value v) {
    if (numbers_ != nullptr && next_number_ < numbers_->size()) {
      std::string_view text = (*numbers_)[next_number_++];
      base::Result<std::string> again = Marshal(v);
      if (!again || *again != text) v = RawNumber(text);
    }
    Place(std::move(v));
    return true;
  }

  Value& root_;
  const std::vector<std::string_view>* numbers_;
  std::size_t next_number_ = 0;
  std::vector<Value*> open_;  // the open arrays and objects, outermost first
  std::vector<OpenObject> objects_;  // the first objects_open_ are the open objects'
  std::size_t objects_open_ = 0;
  Value* member_ = nullptr;
};

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  std::string prepared;
  if (auto st = Prepare(text, prepared); !st) return base::Fail(st.error());
  try {
    Value root;
    TreeBuilder builder(root);
    Value::sax_parse(prepared, &builder);
    return root;
  } catch (const std::exception& e) {
    return base::Fail(SyntaxError(ParseErrorText(e)));
  }
}

base::Result<Value> ParseKeepingNumbers(std::string_view text) {
  std::string prepared;
  std::vector<std::string_view> numbers;
  if (auto st = Prepare(text, prepared, &numbers); !st) return base::Fail(st.error());
  try {
    Value root;
    TreeBuilder builder(root, &numbers);
    Value::sax_parse(prepared, &builder);
    return root;
  } catch (const std::exception& e) {
    return base::Fail(SyntaxError(ParseErrorText(e)));
  }
}

namespace {

template <class Reader>
base::Result<Value> FirstValue(std::string_view body, Reader read) {
  std::size_t start = 0;
  while (start < body.size() && IsSpace(body[start])) ++start;
  if (start == body.size()) return base::Fail(SyntaxError("EOF"));
  if (body.substr(start).starts_with("\xEF\xBB\xBF")) return read(body.substr(start));
  return read(body.substr(start, FirstValueEnd(body, start) - start));
}

}  // namespace

base::Result<Value> ParseFirstValue(std::string_view body) { return FirstValue(body, Parse); }

base::Result<Value> ParseFirstValueKeepingNumbers(std::string_view body) {
  return FirstValue(body, ParseKeepingNumbers);
}

}  // namespace pellora::json
