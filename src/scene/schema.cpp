// The schema validator: compiling a schema into a tree of checks, and
// walking a value through it. Also the reader of scene documents and the
// value helpers that the scene rules share.
#include "scene/schema.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8.h"
#include "json/marshal.h"
#include "json/first_value.h"

namespace pellora::scene {

// One compiled schema object. Every field is set from one keyword; a
// compiled tree is never changed after Compile returns.
struct Schema::Compiled {
  // A keyword that the schema leaves out keeps its field empty, null or false, and the walk then
  // skips that check.
  struct Node {
    std::vector<std::string> types;
    // Sorted by name, so that lookups and the "allowed here" list are in
    // byte order.
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;
    std::string allowed;  // the names of `properties` joined with ", "
    std::vector<std::string> required;
    // The schema for members that `properties` does not name. While it is set, `noAdditinal` has
    // no effect.
    std::unique_ptr<Node> additional;
    bool noAdditinal = false;
    std::unique_ptr<Node> items;
    std::vector<json::Value> enumVals;
    // Runs parallel to `enumVals`: entry i here is the text of entry i there, written once at
    // compile time so that each comparison need not write it again.
    std::vector<std::string> enumShown;  // each entry written out whole
    // A flag of its own, because null is a legal `const` and cannot be told from an unset
    // `constVal`.
    bool hasConst = false;
    json::Value constVal;
    std::string constShown;
    std::optional<double> minimum, maximum;
    std::optional<double> minLength, maxLength, minItems, maxItems, maxProps;
    std::unique_ptr<RE2> pattern;
    // The reference stays a name and is looked up during the walk, so definitions may refer to
    // themselves or to ones compiled later. A name that does not exist shows up only as a problem
    // of a value that reaches it.
    bool hasRef = false;
    std::string ref;
    std::vector<std::unique_ptr<Node>> allOf;
    std::unique_ptr<Node> ifNode, thenNode;

    // A binary search, right only while `properties` is sorted by name; compileNode ensures that
    // by adding them in membersByName order.
    const Node* property(std::string_view name) const {
      auto it = std::lower_bound(properties.begin(), properties.end(), name,
                                 [](const auto& p, std::string_view n) { return p.first < n; });
      return it != properties.end() && it->first == name ? it->second.get() : nullptr;
    }
  };

  std::unique_ptr<Node> root;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> defs;
};

namespace {

using Node = Schema::Compiled::Node;

// Deeper values than this are refused before any check walks them: every
// check below recurses once per level, and no scene nests so deep.
constexpr int kMaxNesting = 256;

// Writes `v` as `show` does, stopping once `out` is longer than `limit`;
// returns false when it stopped.
bool writeShown(const json::Value& v, std::string& out, std::size_t limit) {
  // Tested on entry and again at the end, so a huge value costs little more than `limit` bytes of
  // writing. After a false return `out` holds an unfinished text that is longer than `limit`.
  if (out.size() > limit) return false;
  if (std::optional<std::string> n = numberText(v)) {
    out += *n;
  } else if (v.is_string()) {
    json::AppendQuoted(out, v.get_ref<const std::string&>());
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (!writeShown(e, out, limit)) return false;
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    // Members go out in name order, so two objects that differ only in member order give the same
    // text, which the comparisons rely on.
    for (const auto& [name, member] : membersByName(v)) {
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, *name);
      out += ':';
      if (!writeShown(*member, out, limit)) return false;
    }
    out += '}';
  } else {
    out += "null";
  }
  return out.size() <= limit;
}

// `v` written out for comparing with a text of `size` bytes: whole when it
// is not longer, else anything longer than `size`.
std::string shownFor(const json::Value& v, std::size_t size) {
  // With a size of 4, `true` is written whole, while a long array stops soon after its fourth
  // byte. The cut text is longer than 4 bytes, so it can't equal the text it is compared with.
  std::string out;
  writeShown(v, out, size);
  return out;
}

// Goes by value, not spelling: 2.0 and 1e3 are integers, 1.5 is not.
bool isInteger(const json::Value& v) {
  std::optional<double> x = num(v);
  return x && std::isfinite(*x) && std::trunc(*x) == *x;
}

bool anyType(const std::vector<std::string>& types, const json::Value& v) {
  for (const auto& t : types) {
    if ((t == "null" && v.is_null()) || (t == "boolean" && v.is_boolean()) || (t == "string" && v.is_string()) ||
        (t == "array" && v.is_array()) || (t == "object" && v.is_object()) || (t == "number" && isNumber(v)) ||
        (t == "integer" && isInteger(v)))
      return true;
  }
  return false;
}

// A limit for %d: the truncated float, held within the range of long long.
long long limitInt(double x) {
  // Casting a double that long long can't hold is undefined behaviour. 9.2e18 lies just under the
  // largest long long, about 9.223e18, so whatever passes both tests can be cast.
  if (x >= 9.2e18) return 9200000000000000000LL;
  if (x <= -9.2e18) return -9200000000000000000LL;
  return static_cast<long long>(x);
}

// Sizes are in bytes and taken before quoting: 60 bytes stay whole, while 61 become the first 57
// and three dots, 60 again. The quotes and escapes come on top.
std::string quoteCut(const std::string& s) {
  if (s.size() > 60) return base::Sprintf("%q", s.substr(0, 57) + "...");
  return base::Sprintf("%q", s);
}

// One walk of a value through the compiled tree, adding problems to `out`. `place` is a single
// buffer shared by the whole recursion: checkArray and checkObject lengthen it for a child and cut
// it back afterwards, so each check must leave it as it found it.
struct SchemaWalk {
  const Schema::Compiled& schema;
  Problems& out;

  void add(const std::string& place, std::string message) {
    out.push_back((place.empty() ? std::string("/") : place) + ": " + std::move(message));
  }

  // Apart from an unknown reference or a wrong type, which end the check of this value, a failed
  // check does not stop the later ones, so one value can give several problems.
  void check(const Node& n, const json::Value& v, std::string& place) {
    if (n.hasRef) {
      std::string_view name = n.ref;
      // The prefix is 8 bytes long, so "#/$defs/node" is looked up as "node". A reference without
      // the prefix is looked up as it stands.
      if (name.starts_with("#/$defs/")) name.remove_prefix(8);
      auto def = schema.defs.find(name);
      if (def == schema.defs.end()) return add(place, base::Sprintf("schema has no %s", n.ref));
      // There is no return after this, so keywords that stand beside `$ref` are checked as well.
      check(*def->second, v, place);
    }
    // A value of the wrong type gets this one problem only; its other rules would just add noise.
    if (!n.types.empty() && !anyType(n.types, v)) {
      std::string names;
      for (const auto& t : n.types) names += (names.empty() ? "" : " or ") + t;
      return add(place, base::Sprintf("expected %s, got %s", names, typeOf(v)));
    }
    if (n.hasConst && !equalTo(v, n.constVal, n.constShown)) add(place, "must be " + show(n.constVal));
    if (!n.enumVals.empty()) {
      bool found = false;
      for (std::size_t i = 0; i < n.enumVals.size() && !found; ++i) found = equalTo(v, n.enumVals[i], n.enumShown[i]);
      if (!found) {
        std::string entries;
        for (const auto& e : n.enumVals) entries += (entries.empty() ? "" : ", ") + show(e);
        add(place, base::Sprintf("%s is not one of %s", show(v), entries));
      }
    }
    // Limits apply only to values of their own kind: a `minLength` says nothing about a number,
    // and `required` nothing about an array. Only `type` rules a kind out.
    if (v.is_string()) {
      checkString(n, v.get_ref<const std::string&>(), place);
    } else if (v.is_array()) {
      checkArray(n, v, place);
    } else if (isNumber(v)) {
      checkNumber(n, v, place);
    } else if (v.is_object()) {
      checkObject(n, v, place);
    }
    for (const auto& a : n.allOf) check(*a, v, place);
    // The condition runs against a scratch list, since failing it is no problem of the document
    // but only means that `then` does not apply. An `if` without a `then`, or the reverse, has no
    // effect.
    if (n.ifNode && n.thenNode) {
      Problems scratch;
      SchemaWalk trial{schema, scratch};
      trial.check(*n.ifNode, v, place);
      if (scratch.empty()) check(*n.thenNode, v, place);
    }
  }

  // Whether `v` equals the schema's value `want`, written out as `shown`.
  static bool equalTo(const json::Value& v, const json::Value& want, const std::string& shown) {
    // Numbers compare by value, so 1.0 meets a const of 1, and a number never equals a string such
    // as "1". The rest compare by written text, where a string keeps its quotes and so "true"
    // differs from true.
    if (isNumber(v)) return isNumber(want) && *num(v) == *num(want);
    if (isNumber(want)) return false;
    return shownFor(v, shown.size()) == shown;
  }

  void checkString(const Node& n, const std::string& s, const std::string& place) {
    std::size_t count = base::RuneCount(s);
    if (n.minLength && *n.minLength > static_cast<double>(count))
      add(place, base::Sprintf("string is shorter than %d", limitInt(*n.minLength)));
    if (n.maxLength && *n.maxLength < static_cast<double>(count))
      add(place, base::Sprintf("string is longer than %d (it is %d)", limitInt(*n.maxLength), count));
    // PartialMatch looks for the pattern anywhere in the string, so a pattern meant for the whole
    // string has to carry its own ^ and $.
    if (n.pattern && !RE2::PartialMatch(s, *n.pattern))
      add(place, base::Sprintf("%s does not match %s", quoteCut(s), n.pattern->pattern()));
  }

  void checkArray(const Node& n, const json::Value& v, std::string& place) {
    const std::size_t size = v.size();
    if (n.minItems && *n.minItems > static_cast<double>(size))
      add(place, base::Sprintf("needs at least %d items", limitInt(*n.minItems)));
    if (n.maxItems && *n.maxItems < static_cast<double>(size))
      add(place, base::Sprintf("has %d items, at most %d allowed", size, limitInt(*n.maxItems)));
    if (!n.items) return;
    // The length to cut back to after each element: "/root/children" grows to "/root/children/0",
    // is cut back, then grows to "/root/children/1".
    const std::size_t keep = place.size();
    for (std::size_t i = 0; i < size; ++i) {
      place += '/';
      place += std::to_string(i);
      check(*n.items, v[i], place);
      place.resize(keep);
    }
  }

  void checkNumber(const Node& n, const json::Value& v, const std::string& place) {
    const double x = *num(v);
    // Both bounds are inclusive: with a minimum of 1, the value 1 passes. The message shows the
    // number's own text, so 0.50 is reported as written.
    if (n.minimum && *n.minimum > x)
      add(place, base::Sprintf("%s is below the minimum %v", *numberText(v), *n.minimum));
    if (n.maximum && x > *n.maximum)
      add(place, base::Sprintf("%s is above the maximum %v", *numberText(v), *n.maximum));
  }

  void checkObject(const Node& n, const json::Value& v, std::string& place) {
    for (const auto& name : n.required)
      if (!v.contains(name)) add(place, base::Sprintf("missing required property %q", name));
    if (n.maxProps && *n.maxProps < static_cast<double>(v.size()))
      add(place, base::Sprintf("has %d properties, at most %d allowed", v.size(), limitInt(*n.maxProps)));
    const std::size_t keep = place.size();
    for (const auto& [name, member] : membersByName(v)) {
      const Node* sub = n.property(*name);
      // A member named in `properties` uses that schema, others use `additional`. With neither,
      // the member is a problem if `noAdditinal` is set and is otherwise accepted unchecked.
      if (sub == nullptr) sub = n.additional.get();
      if (sub == nullptr) {
        if (n.noAdditinal) add(place, base::Sprintf("unknown property %q (allowed here: %s)", *name, n.allowed));
        continue;
      }
      place += '/';
      place += *name;
      check(*sub, *member, place);
      place.resize(keep);
    }
  }
};

// How deep `v` nests: 0 for a scalar, 1 for an array or object of scalars.
// Iterative, so that no depth the reader accepts can exhaust the stack.
int valueNesting(const json::Value& v, int stop) {
  // A worked case: for {"a":[1]} the object is taken at depth 0 and makes `deepest` 1, the array
  // at depth 1 makes it 2, and the 1 inside adds nothing, so the result is 2.
  std::vector<std::pair<const json::Value*, int>> todo{{&v, 0}};
  int deepest = 0;
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_array() && !value->is_object()) continue;
    deepest = std::max(deepest, depth + 1);
    // Past `stop` the exact depth no longer matters, so the result then means only "deeper than
    // `stop`".
    if (deepest > stop) return deepest;
    for (const auto& e : *value) todo.emplace_back(&e, depth + 1);
  }
  return deepest;
}

// Declared ahead because compileInto and compileNode call each other, once per level of the
// schema.
base::Result<std::unique_ptr<Node>> compileNode(const json::Value& s, const std::string& place);

// Compiles a subschema into `slot`, which is left as it was when compiling fails.
base::Status compileInto(std::unique_ptr<Node>& slot, const json::Value& s, const std::string& place) {
  auto n = compileNode(s, place);
  if (!n) return base::Fail(n.error());
  slot = std::move(*n);
  return {};
}

// A fraction is dropped, so a limit of 2.9 acts as 2. A value that is not a number gives nothing,
// which leaves that limit unset.
std::optional<double> truncatedLimit(const json::Value& v) {
  std::optional<double> x = num(v);
  if (!x) return std::nullopt;
  return std::trunc(*x);
}

// `place` is the path within the schema, such as "#/properties/size", and serves only the error
// texts. Keywords are taken in name order, so a schema with several faults always reports the same
// one. A known keyword whose value has the wrong kind is mostly skipped, while a broken subschema
// or pattern, or an unknown keyword, fails the whole compile.
base::Result<std::unique_ptr<Node>> compileNode(const json::Value& s, const std::string& place) {
  if (!s.is_object()) return base::Fail(base::Sprintf("%s: a schema must be an object", place));
  auto n = std::make_unique<Node>();
  for (const auto& [keyp, valuep] : membersByName(s)) {
    const std::string& key = *keyp;
    const json::Value& value = *valuep;
    if (key == "type") {
      if (value.is_string()) n->types.push_back(value.get<std::string>());
      if (value.is_array())
        for (const auto& t : value)
          if (t.is_string()) n->types.push_back(t.get<std::string>());
    } else if (key == "$ref") {
      if (value.is_string()) n->hasRef = true, n->ref = value.get<std::string>();
    } else if (key == "enum") {
      if (value.is_array())
        for (const auto& e : value) {
          n->enumVals.push_back(e);
          n->enumShown.push_back(compactSorted(e));
        }
    } else if (key == "const") {
      n->hasConst = true;
      n->constVal = value;
      n->constShown = compactSorted(value);
    } else if (key == "allOf") {
      if (!value.is_array()) continue;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The empty slot goes in first so that compileInto can fill it in place. The recursion
        // adds only to the new node's own vectors, so the reference from back() stays valid.
        n->allOf.emplace_back();
        if (auto st = compileInto(n->allOf.back(), value[i], base::Sprintf("%s/allOf/%d", place, i)); !st)
          return base::Fail(st.error());
      }
    } else if (key == "if" || key == "then" || key == "items") {
      auto& slot = key == "if" ? n->ifNode : key == "then" ? n->thenNode : n->items;
      if (auto st = compileInto(slot, value, place + "/" + key); !st) return base::Fail(st.error());
    } else if (key == "properties") {
      if (!value.is_object()) continue;
      for (const auto& [name, sub] : membersByName(value)) {
        n->properties.emplace_back(*name, nullptr);
        if (auto st = compileInto(n->properties.back().second, *sub, place + "/properties/" + *name); !st)
          return base::Fail(st.error());
        n->allowed += (n->allowed.empty() ? "" : ", ") + *name;
      }
    } else if (key == "additionalProperties") {
      if (value.is_boolean()) {
        // `true` sets nothing, which is the same as leaving the keyword out: extra members are
        // accepted.
        if (!value.get<bool>()) n->noAdditinal = true;
      } else if (auto st = compileInto(n->additional, value, place + "/additionalProperties"); !st) {
        return base::Fail(st.error());
      }
    } else if (key == "required") {
      if (value.is_array())
        for (const auto& r : value)
          if (r.is_string()) n->required.push_back(r.get<std::string>());
    } else if (key == "minimum") {
      n->minimum = num(value);
    } else if (key == "maximum") {
      n->maximum = num(value);
    } else if (key == "minLength") {
      n->minLength = truncatedLimit(value);
    } else if (key == "maxLength") {
      n->maxLength = truncatedLimit(value);
    } else if (key == "minItems") {
      n->minItems = truncatedLimit(value);
    } else if (key == "maxItems") {
      n->maxItems = truncatedLimit(value);
    } else if (key == "maxProperties") {
      n->maxProps = truncatedLimit(value);
    } else if (key == "pattern") {
      if (!value.is_string()) continue;
      RE2::Options options;
      // RE2 logs a bad pattern by default; here the error goes back to the caller instead.
      options.set_log_errors(false);
      auto re = std::make_unique<RE2>(value.get<std::string>(), options);
      if (!re->ok()) return base::Fail(base::Errorf("%s: pattern: %w", place, base::Error(re->error())));
      n->pattern = std::move(re);
    } else if (key == "$schema" || key == "$id" || key == "title" || key == "description" || key == "default" ||
               key == "$defs" || key == "examples") {
      // annotations
    } else {
      // Refused rather than ignored, so that no schema seems to state a rule that is never
      // checked. `else` and `oneOf` end here, for example. Supporting a keyword takes a branch
      // above, a field in Node and a check in SchemaWalk.
      return base::Fail(base::Sprintf("%s: keyword %q is not supported by this validator", place, key));
    }
  }
  return n;
}

}  // namespace

base::Result<json::Value> decode(std::string_view text) { return json::ParseFirstValueKeepingNumbers(text); }

base::Result<Schema> Compile(std::string_view text) {
  auto doc = decode(text);
  if (!doc) return base::Fail(base::Errorf("schema is not JSON: %w", doc.error()));
  if (!doc->is_object())
    return base::Fail(base::Errorf(
        "schema is not JSON: %w",
        base::Error(base::Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                  doc->is_array() ? "array" : doc->is_string() ? "string" : isNumber(*doc) ? "number"
                                                                                  : doc->is_boolean() ? "bool"
                                                                                                      : "null"))));
  auto compiled = std::make_shared<Schema::Compiled>();
  // Only the root's `$defs` are compiled; compileNode passes over the keyword wherever it meets
  // it. All of them share one flat set of names.
  if (auto defs = doc->find("$defs"); defs != doc->end() && defs->is_object()) {
    for (const auto& [name, def] : membersByName(*defs)) {
      auto n = compileNode(*def, "#/$defs/" + *name);
      if (!n) return base::Fail(n.error());
      compiled->defs.emplace(*name, std::move(*n));
    }
  }
  auto root = compileNode(*doc, "#");
  if (!root) return base::Fail(root.error());
  compiled->root = std::move(*root);
  Schema s;
  s.compiled_ = std::move(compiled);
  return s;
}

Problems Schema::Validate(const json::Value& value) const {
  Problems out;
  // A Schema that did not come from Compile has no tree and reports no problems for any value.
  if (!compiled_) return out;
  // This has to come before the walk, which recurses as deep as the value does. A value of exactly
  // 256 levels is still walked; one of 257 gets this single problem.
  if (valueNesting(value, kMaxNesting) > kMaxNesting) {
    out.push_back(base::Sprintf("/: nested more than %d levels deep", kMaxNesting));
    return out;
  }
  std::string place;
  SchemaWalk{*compiled_, out}.check(*compiled_->root, value, place);
  // Sorting comes before the cut, so the 25 lines kept are the first in byte order, whatever order
  // the walk found them in.
  std::sort(out.begin(), out.end());
  if (out.size() > 25) {
    out[25] = base::Sprintf("... and %d more", out.size() - 25);
    out.resize(26);
  }
  return out;
}

const Schema& SceneSchema() {
  // Compiled on the first call, and the language makes other threads wait for that. The object is
  // never deleted, so the reference holds even while the program's static objects are being
  // destroyed.
  static const Schema* schema = [] {
    auto s = Compile(SchemaText());
    if (!s) {
      // The schema is part of the program, so no input can cause or cure this failure, and there
      // is no caller who could handle it.
      std::fprintf(stderr, "scene: the embedded schema does not compile: %s\n", s.error().Message().c_str());
      std::abort();
    }
    return new Schema(std::move(*s));
  }();
  return *schema;
}

// The pairs point into `v`, so they hold only while `v` lives and is not changed. A value that is
// not an object gives an empty list.
std::vector<std::pair<const std::string*, const json::Value*>> membersByName(const json::Value& v) {
  std::vector<std::pair<const std::string*, const json::Value*>> out;
  if (!v.is_object()) return out;
  out.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(&it.key(), &it.value());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return out;
}

bool isNumber(const json::Value& v) { return v.is_number() || json::RawNumberText(v).has_value(); }

std::optional<std::string> numberText(const json::Value& v) {
  // The kept text comes first, so that 1.50 is shown as 1.50 and not as a reformatted 1.5.
  if (std::optional<std::string_view> raw = json::RawNumberText(v)) return std::string(*raw);
  // Unsigned is asked before integer, because is_number_integer() is true for unsigned values too
  // and reading a large one as int64_t would make it negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) {
    auto text = json::FormatFloat(v.get<double>());
    return text ? *text : std::string("0");
  }
  return std::nullopt;
}

std::optional<double> num(const json::Value& v) { return json::Number(v); }

// The value as a whole number, cut toward zero: 2.9 gives 2 and -2.9 gives -2. Nothing for a value
// that is not a number or lies outside the range, so callers must test the result.
std::optional<long long> intOf(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  std::optional<double> x = num(v);
  // These bounds keep the cast below defined, as in limitInt, but here a number beyond them is
  // refused instead of clamped.
  if (!x || !std::isfinite(*x) || *x >= 9.2e18 || *x <= -9.2e18) return std::nullopt;
  return static_cast<long long>(std::trunc(*x));
}

std::string typeOf(const json::Value& v) {
  if (isNumber(v)) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

std::string compactSorted(const json::Value& v) {
  std::string out;
  // In effect no limit, so the text comes out whole.
  writeShown(v, out, std::string::npos - 1);
  return out;
}

std::string show(const json::Value& v) {
  std::string out;
  // writeShown returns false only once `out` is past 60 bytes, so the resize always shortens. The
  // result is at most 60 bytes: 57 and the dots.
  if (!writeShown(v, out, 60) || out.size() > 60) {
    out.resize(57);
    out += "...";
  }
  return out;
}

// The same rule as SchemaWalk::equalTo, for two values with no text prepared: both are written out
// whole, so the cost grows with their size.
bool equal(const json::Value& a, const json::Value& b) {
  if (isNumber(a)) return isNumber(b) && *num(a) == *num(b);
  return compactSorted(a) == compactSorted(b);
}

}  // namespace pellora::scene
