/*
 * Builds a scene by filling a template from a data value. A binder walks the template recursively
 * and makes a new value: placeholders in strings give way to what their paths name, and an array
 * element with `repeat` gives way to one copy of its template per list item. Names bound by
 * repeats form a chain of links on the call stack, searched from the innermost outwards and then
 * in the data. One place string, byte budget and depth count are shared by the whole walk, and an
 * error ends it, so each call gets a fresh binder.
 */
#include "scene/bind.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "json/marshal.h"
#include "scene/schema.h"

namespace pellora::scene {
namespace {

using json::Value;

// The text a placeholder inside a longer string becomes.
std::string placeholderText(const Value& v) {
  // Null leaves nothing behind: "a{{x}}b" becomes "ab". A name that is not bound never gets here,
  // since lookup fails first.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_object() || v.is_array()) return compactSorted(v);
  return numberText(v).value_or("");
}

// About the bytes of `v`'s compact JSON, counting no further than `limit`
// (the walk stops once it is passed).
std::size_t measure(const Value& v, std::size_t limit) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
  if (v.is_object() || v.is_array()) {
    std::size_t n = 2;
    for (auto it = v.begin(); it != v.end() && n <= limit; ++it) {
      if (v.is_object()) n += it.key().size() + 4;
      // The key may already have taken `n` past `limit`; the min keeps the unsigned subtraction
      // from wrapping round to a huge allowance. With limit 10 and n at 12 the child gets 0.
      n += measure(it.value(), limit - std::min(n, limit)) + 1;
    }
    return n;
  }
  if (auto raw = json::RawNumberText(v)) return raw->size();
  return 5;  // a boolean, null or a number held as a double
}

// Go's strconv.Atoi: an optional sign, then decimal digits, within 64 bits.
std::optional<long long> atoiIndex(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long u = 0;
  // Read as unsigned so that 9223372036854775808, the size of the lowest value, fits. For an
  // unsigned type from_chars accepts no sign and skips no white space, so "+-5" and " 5" are
  // refused; the check of `end` refuses "5a".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (u > 9223372036854775808ull) return std::nullopt;
    // The lowest value has no positive counterpart in long long, so it is returned directly and
    // not by negation.
    return u == 9223372036854775808ull ? std::numeric_limits<long long>::min() : -static_cast<long long>(u);
  }
  if (u > 9223372036854775807ull) return std::nullopt;
  return static_cast<long long>(u);
}

bool placeholderSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// A hyphen is not among these, so "{{a-b}}" is no placeholder and stays in the string as written.
bool pathChar(char c) {
  return c == '@' || c == '_' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One "{{ path }}" in a string: where it starts and ends, and its path.
struct placeholder {
  // `end` is one past the closing braces. `path` views the searched string, which has to outlive
  // it.
  std::size_t begin = 0, end = 0;
  std::string_view path;
};

// The leftmost placeholder at or after `from`: "{{", optional white space,
// one or more of "@", letters, digits, "_" and ".", optional white space,
// "}}". The parts cannot overlap, so the first "{{" that starts one is the
// match a regular expression would find.
std::optional<placeholder> nextPlaceholder(std::string_view s, std::size_t from) {
  // Goes on one character after a failed start, not two: in "{{{a}}" the braces at 0 fail, and
  // those at 1 give the path "a".
  for (std::size_t i = s.find("{{", from); i != std::string_view::npos; i = s.find("{{", i + 1)) {
    std::size_t j = i + 2;
    while (j < s.size() && placeholderSpace(s[j])) ++j;
    const std::size_t pathBegin = j;
    while (j < s.size() && pathChar(s[j])) ++j;
    if (j == pathBegin) continue;
    const std::size_t pathEnd = j;
    while (j < s.size() && placeholderSpace(s[j])) ++j;
    if (s.substr(j, 2) != "}}") continue;
    return placeholder{i, j + 2, s.substr(pathBegin, pathEnd - pathBegin)};
  }
  return std::nullopt;
}

// A name bound inside a repeat, chained to the names of the scopes around
// it; the data object's members lie beyond the outermost link.
struct scopeLink {
  // Links live in the frames of expandRepeat and only point at their names and values, so none may
  // be kept after the call it was passed to.
  const scopeLink* up = nullptr;
  std::string_view name;
  const Value* value = nullptr;
};

// A repeat entry's members.
struct repeatEntry {
  std::string path;
  std::string as;
  const Value* tmpl = nullptr;  // null when there is none
};

// An object counts as a repeat only if its `repeat` is a string; otherwise it is bound like any
// other object.
std::optional<repeatEntry> repeatOf(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto repeat = v.find("repeat");
  if (repeat == v.end() || !repeat->is_string()) return std::nullopt;
  repeatEntry e;
  e.path = base::Trim(base::TrimSpace(repeat->get_ref<const std::string&>()), "{} ");
  auto as = v.find("as");
  e.as = as != v.end() && as->is_string() ? as->get<std::string>() : "";
  if (e.as.empty()) e.as = "it";
  auto tmpl = v.find("template");
  // A null template counts as absent, which expandRepeat reports as an error.
  if (tmpl != v.end() && !tmpl->is_null()) e.tmpl = &*tmpl;
  return e;
}

class binder {
 public:
  explicit binder(const Value& data) : data_(data) {}

  // Only objects and arrays count towards the depth, including those in repeat templates: 256
  // levels pass and the 257th fails. An error leaves the count raised, which does not matter as
  // the walk ends there.
  base::Result<Value> expand(const Value& v, const scopeLink* scope) {
    if ((v.is_object() || v.is_array()) && ++depth_ > kMaxTemplateDepth)
      return base::Fail(base::Sprintf("%s: the template nests deeper than %d levels", where(), kMaxTemplateDepth));
    auto out = expandAny(v, scope);
    if (v.is_object() || v.is_array()) --depth_;
    return out;
  }

 private:
  // No scene nests deeper than its validation lets it; the walk stops there
  // rather than deep in the stack.
  static constexpr int kMaxTemplateDepth = 256;

  base::Result<Value> expandAny(const Value& v, const scopeLink* scope) {
    if (v.is_object()) {
      // Repeats in arrays are taken out before expand is called, so one seen here is the root, a
      // member's value or directly the template of another repeat. To nest repeats, the inner one
      // has to sit in an array inside the outer template.
      if (repeatOf(v)) return base::Fail(base::Sprintf("%s: a repeat can only be an element of an array", where()));
      Value out = Value::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::size_t mark = place_.size();
        place_ += '/';
        place_ += it.key();
        if (auto st = spend(it.key().size() + 4); !st) return base::Fail(st.error());
        auto bound = expand(it.value(), scope);
        if (!bound) return bound;
        place_.resize(mark);
        // Keys are copied as written; placeholders are replaced only in values.
        out[it.key()] = std::move(*bound);
      }
      if (auto st = spend(2); !st) return base::Fail(st.error());
      return out;
    }
    if (v.is_array()) {
      Value out = Value::array();
      for (std::size_t i = 0; i < v.size(); ++i) {
        const std::size_t mark = place_.size();
        place_ += '/';
        place_ += std::to_string(i);
        // A repeat appends straight to `out`: between two plain elements, a list of three gives
        // five elements and an empty one gives two. The place keeps counting the template's
        // elements.
        if (auto repeat = repeatOf(v[i])) {
          if (auto st = expandRepeat(*repeat, scope, out); !st) return base::Fail(st.error());
        } else {
          auto bound = expand(v[i], scope);
          if (!bound) return bound;
          out.push_back(std::move(*bound));
        }
        place_.resize(mark);
      }
      if (auto st = spend(2 + v.size()); !st) return base::Fail(st.error());
      return out;
    }
    if (v.is_string()) return expandString(v.get_ref<const std::string&>(), scope);
    if (auto st = spend(measure(v, kBindBudget)); !st) return base::Fail(st.error());
    return v;
  }

  std::string where() const { return place_.empty() ? "/" : place_; }

  // Counts `bytes` against the budget; fails at the current place once the
  // bound value has grown past it.
  base::Status spend(std::size_t bytes) {
    used_ += bytes;
    if (used_ <= kBindBudget) return {};
    return base::Fail(overBudget());
  }
  base::Error overBudget() const {
    return base::Error(base::Sprintf("%s: the bound scene grows past %d MiB here; repeats multiply too much", where(),
                                     kBindBudget >> 20));
  }

  // The items of one repeat entry, appended to `out`.
  base::Status expandRepeat(const repeatEntry& e, const scopeLink* scope, Value& out) {
    if (e.tmpl == nullptr) return base::Fail(base::Sprintf("%s: repeat over %q has no template", where(), e.path));
    auto list = lookup(e.path, scope);
    if (!list) return base::Fail(base::Errorf("%s: repeat: %w", where(), list.error()));
    const Value& items = **list;
    if (!items.is_array())
      return base::Fail(base::Sprintf("%s: repeat: %q is %s, not an array", where(), e.path, typeOf(items)));
    const std::size_t mark = place_.size();
    for (std::size_t k = 0; k < items.size(); ++k) {
      const Value index = k;
      const scopeLink item{scope, e.as, &items[k]};
      // "@index" is the innermost link, so inside nested repeats it means the inner position,
      // counted from 0. An inner `as` likewise hides an equal outer name. `index` must outlive the
      // expand call below, as this link points to it.
      const scopeLink at{&item, "@index", &index};
      place_ += '[';
      place_ += std::to_string(k);
      place_ += ']';
      auto bound = expand(*e.tmpl, &at);
      if (!bound) return base::Fail(bound.error());
      out.push_back(std::move(*bound));
      place_.resize(mark);
    }
    return {};
  }

  base::Result<Value> expandString(const std::string& s, const scopeLink* scope) {
    auto first = s.find("{{") == std::string::npos ? std::nullopt : nextPlaceholder(s, 0);
    if (!first) {
      if (auto st = spend(s.size() + 2); !st) return base::Fail(st.error());
      return Value(s);
    }
    // A string that is one placeholder, give or take white space around it, takes on the value
    // with its type: with n as 5, "{{n}}" becomes the number 5, but "n={{n}}" the text "n=5".
    if (std::string_view(s).substr(first->begin, first->end - first->begin) == base::TrimSpace(s)) {
      auto v = lookup(first->path, scope);
      if (!v) return base::Fail(base::Errorf("%s: %w", where(), v.error()));
      if (auto st = spend(measure(**v, kBindBudget)); !st) return base::Fail(st.error());
      // The value is not bound again, so braces inside the data stay as they are.
      return **v;
    }
    std::string out;
    std::optional<base::Error> failed;
    std::size_t at = 0;
    for (auto p = first; p; p = nextPlaceholder(s, at)) {
      out.append(s, at, p->begin - at);
      auto v = lookup(p->path, scope);
      if (v) {
        out += placeholderText(**v);
      } else if (!failed) {
        // Keeps the first failure only, so the message names the leftmost bad placeholder.
        failed = v.error();
      }
      at = p->end;
      // Checked each round because `used_` grows only after the loop; otherwise many placeholders
      // could build a huge string first.
      if (used_ + out.size() > kBindBudget) return base::Fail(overBudget());
    }
    out.append(s, at);
    if (failed) return base::Fail(base::Errorf("%s: %w", where(), *failed));
    if (auto st = spend(out.size() + 2); !st) return base::Fail(st.error());
    return Value(std::move(out));
  }

  // The value a path names in the scope.
  base::Result<const Value*> lookup(std::string_view path, const scopeLink* scope) const {
    const std::vector<std::string> segments = base::Split(path, ".");
    const Value* v = nullptr;
    // Stops at the first match, so a repeat's name hides a data member of the same name.
    for (const scopeLink* l = scope; l != nullptr && v == nullptr; l = l->up) {
      if (l->name == segments[0]) v = l->value;
    }
    if (v == nullptr && data_.is_object()) {
      if (auto it = data_.find(segments[0]); it != data_.end()) v = &*it;
    }
    if (v == nullptr) {
      std::vector<std::string> names;
      for (const scopeLink* l = scope; l != nullptr; l = l->up) names.emplace_back(l->name);
      if (data_.is_object())
        for (auto it = data_.begin(); it != data_.end(); ++it) names.push_back(it.key());
      // Sorted and stripped of duplicates, so the message lists a hidden name once and in a steady
      // order.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      return base::Fail(base::Sprintf("{{%s}}: nothing called %q is bound here (bound: %s)", path, segments[0],
                                      base::Join(names, ", ")));
    }
    std::string walked = segments[0];
    // For "rows.1.name", "rows" is already found; "1" then picks the second element and "name" its
    // field. `walked` holds the part resolved so far, for the messages.
    for (std::size_t i = 1; i < segments.size(); ++i) {
      const std::string& seg = segments[i];
      if (v->is_object()) {
        auto it = v->find(seg);
        if (it == v->end()) return base::Fail(base::Sprintf("{{%s}}: %s has no field %q", path, walked, seg));
        v = &*it;
      } else if (v->is_array()) {
        auto index = atoiIndex(seg);
        if (!index || *index < 0 || static_cast<unsigned long long>(*index) >= v->size())
          return base::Fail(base::Sprintf("{{%s}}: %s is an array of %d; %q is not an index into it", path, walked,
                                          v->size(), seg));
        v = &(*v)[static_cast<std::size_t>(*index)];
      } else {
        return base::Fail(base::Sprintf("{{%s}}: %s is %s and has no fields", path, walked, typeOf(*v)));
      }
      walked += '.';
      walked += seg;
    }
    return v;
  }

  const Value& data_;
  std::string place_;
  std::size_t used_ = 0;
  int depth_ = 0;
};

}  // namespace

base::Result<json::Value> Expand(const json::Value& tmpl, const json::Value& data) {
  binder b(data);
  return b.expand(tmpl, nullptr);
}

}  // namespace pellora::scene
