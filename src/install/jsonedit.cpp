// The byte-and-offset JSON editor (see jsonedit.h).
#include "install/jsonedit.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "install/internal.h"
#include "json/marshal.h"
#include "json/parse.h"

namespace pellora::install {
namespace {

// Edits one member of a JSON text by byte offsets, so the formatting around the edit survives.
// topObject has the real parser judge the whole document, then scanObject records where each
// member starts and ends, with skipValue stepping over values without building them. setMember and
// removeMember turn those offsets into a single splice, and setMember lays the new value out to
// fit the indentation lineIndent finds. Nothing is kept between calls, so the text given to an
// edit must be the one its jsonObject was scanned from.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool endsScalar(char c) { return isSpaceByte(c) || c == ',' || c == '}' || c == ']'; }

// Looks just between the opening brace and the first key; a line feed further on does not count.
// Reads members.front(), so callers must rule out an empty object first.
bool oneLine(std::string_view data, const jsonObject& o) {
  return data.substr(o.open, o.members.front().start - o.open).find('\n') == std::string_view::npos;
}

// Appends `v` recursively, starting right where `out` ends, so the caller can put it behind "key:
// ". The members of a container at `level` go one indent deeper, and its closing bracket returns
// to `level`.
base::Status layOut(std::string& out, const json::Value& v, std::string_view prefix, std::string_view indent,
                    int level) {
  auto lineStart = [&](int depth) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  if (v.is_string()) {
    appendJSONString(out, v.get_ref<const std::string&>(), false);
  } else if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return {};
    }
    out += '{';
    bool first = true;
    for (const auto& [k, member] : v.items()) {
      if (!first) out += ',';
      first = false;
      lineStart(level + 1);
      appendJSONString(out, k, false);
      out += ": ";
      if (auto st = layOut(out, member, prefix, indent, level + 1); !st) return st;
    }
    lineStart(level);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return {};
    }
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      lineStart(level + 1);
      if (auto st = layOut(out, v[i], prefix, indent, level + 1); !st) return st;
    }
    lineStart(level);
    out += ']';
  } else {
    // Numbers, booleans and null have no layout of their own; a failure to marshal one ends the
    // whole layout.
    auto text = json::Marshal(v);
    if (!text) return base::Fail(text.error());
    out += *text;
  }
  return {};
}

}  // namespace

std::optional<jsonMember> jsonObject::member(std::string_view key) const {
  // Searched from the back: in {"k": 1, "k": 2} the second member is found, the same one
  // removeMember picks.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return *it;
  return std::nullopt;
}

std::size_t skipSpace(std::string_view data, std::size_t pos) {
  while (pos < data.size() && isSpaceByte(data[pos])) ++pos;
  return pos;
}

// Finds where a value ends without validating it. A scalar ends at a blank, comma or closing
// bracket, so at one of those the result is `pos` itself, an empty value.
base::Result<std::size_t> skipValue(std::string_view data, std::size_t pos) {
  if (pos >= data.size()) return base::Fail("unexpected end of JSON");
  char c = data[pos];
  if (c == '"') {
    for (std::size_t i = pos + 1; i < data.size(); ++i) {
      // Steps over the escaped byte, so the quote in \" does not end the string.
      if (data[i] == '\\')
        ++i;
      else if (data[i] == '"')
        return i + 1;
    }
    return base::Fail("unterminated string");
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (std::size_t i = pos; i < data.size();) {
      char b = data[i];
      // Strings are skipped whole, so the brace inside {"x": "}"} is not counted.
      if (b == '"') {
        auto after = skipValue(data, i);
        if (!after) return after;
        i = *after;
        continue;
      }
      if (b == '{' || b == '[') {
        ++depth;
      } else if (b == '}' || b == ']') {
        if (depth == 1) return i + 1;
        --depth;
      }
      ++i;
    }
    return base::Fail("unterminated object or array");
  }
  while (pos < data.size() && !endsScalar(data[pos])) ++pos;
  return pos;
}

// `pos` must be the brace itself, as blanks before it are not skipped. A member's valueStart fits,
// which is how a nested object is scanned.
base::Result<jsonObject> scanObject(std::string_view data, std::size_t pos) {
  if (pos >= data.size() || data[pos] != '{') return base::Fail("not an object");
  jsonObject o;
  o.open = pos;
  std::size_t i = skipSpace(data, pos + 1);
  if (i < data.size() && data[i] == '}') {
    o.close = i;
    return o;
  }
  for (;;) {
    if (i >= data.size()) return base::Fail("unterminated object");
    auto keyEnd = skipValue(data, i);
    if (!keyEnd) return base::Fail(keyEnd.error());
    auto key = json::Parse(data.substr(i, *keyEnd - i));
    if (!key || !key->is_string())
      return base::Fail(base::Errorf("reading a key: %w", key ? base::Error("the key is not a string") : key.error()));
    jsonMember m{key->get<std::string>(), i, 0, 0};
    i = skipSpace(data, *keyEnd);
    if (i >= data.size() || data[i] != ':') return base::Fail("expected a colon");
    m.valueStart = skipSpace(data, i + 1);
    auto valueEnd = skipValue(data, m.valueStart);
    if (!valueEnd) return base::Fail(valueEnd.error());
    // Taken before blanks are skipped, so text inserted at `end` sits right against the value. In
    // {"a": 1} the member has start 1, valueStart 6 and end 7.
    m.end = *valueEnd;
    o.members.push_back(std::move(m));
    i = skipSpace(data, *valueEnd);
    if (i >= data.size()) return base::Fail("unterminated object");
    if (data[i] == '}') {
      o.close = i;
      return o;
    }
    if (data[i] != ',') return base::Fail("expected a comma");
    i = skipSpace(data, i + 1);
  }
}

base::Result<jsonObject> topObject(std::string_view data, std::string_view path) {
  // Parsed for the verdict alone; the edit needs offsets, which the parsed value does not carry.
  // Blank text is refused here too.
  auto doc = json::Parse(data);
  if (!doc) return base::Fail(base::Sprintf("%s is not valid JSON; refusing to edit it", path));
  std::size_t i = skipSpace(data, 0);
  if (i >= data.size() || data[i] != '{')
    return base::Fail(base::Sprintf("%s does not hold a JSON object; refusing to edit it", path));
  return scanObject(data, i);
}

std::string lineIndent(std::string_view data, std::size_t pos) {
  pos = std::min(pos, data.size());
  auto nl = data.substr(0, pos).rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t i = start;
  while (i < pos && (data[i] == ' ' || data[i] == '\t')) ++i;
  return std::string(data.substr(start, i - start));
}

// The unit is what the first member's indent adds to that of the brace's line: 8 blanks under 4
// give 4. If the two do not share a beginning, such as tabs under blanks, the member's whole
// indent is used.
std::string indentUnit(std::string_view data, const jsonObject& o) {
  if (o.members.empty() || oneLine(data, o)) return "  ";
  std::string member = lineIndent(data, o.members.front().start), brace = lineIndent(data, o.open);
  if (member.empty() || member == brace) return "  ";
  return member.starts_with(brace) ? member.substr(brace.size()) : member;
}

base::Result<std::string> formatValue(const json::Value& value, std::string_view prefix, std::string_view indent) {
  std::string out;
  if (auto st = layOut(out, value, prefix, indent, 0); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> setMember(std::string_view data, const jsonObject& o, std::string_view key,
                                    const json::Value& value, std::string_view unit) {
  std::string name;
  // Keys get the HTML escapes that values do not. The name is used for a new member; a replaced
  // one keeps its key bytes.
  appendJSONString(name, key, true);
  if (auto m = o.member(key)) {
    auto text = formatValue(value, lineIndent(data, m->start), unit);
    if (!text) return base::Fail(text.error());
    return splice(data, m->valueStart, m->end, *text);
  }
  std::string brace = lineIndent(data, o.open);
  if (o.members.empty()) {
    std::string inner = brace + std::string(unit);
    auto text = formatValue(value, inner, unit);
    if (!text) return base::Fail(text.error());
    // Replaces all between the braces, so blank lines in an empty object go and the closing brace
    // gets its own line.
    return splice(data, o.open + 1, o.close, "\n" + inner + name + ": " + *text + "\n" + brace);
  }
  const auto& last = o.members.back();
  if (oneLine(data, o)) {
    auto text = formatValue(value, brace, unit);
    if (!text) return base::Fail(text.error());
    // The object stays on its line, though a non-empty object or array as value still spreads over
    // several.
    return splice(data, last.end, last.end, ", " + name + ": " + *text);
  }
  std::string indent = lineIndent(data, last.start);
  auto text = formatValue(value, indent, unit);
  if (!text) return base::Fail(text.error());
  // Goes in directly behind the last value, which leaves the line break before the closing brace
  // as it was.
  return splice(data, last.end, last.end, ",\n" + indent + name + ": " + *text);
}

std::string removeMember(std::string_view data, const jsonObject& o, std::string_view key) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < o.members.size(); ++i)
    if (o.members[i].key == key) found = i;
  if (!found) return std::string(data);
  if (o.members.size() == 1) return splice(data, o.open + 1, o.close, "");
  // Cuts from the previous value's end, which takes the separating comma along: removing b from
  // {"a": 1, "b": 2} leaves {"a": 1}.
  if (*found > 0) return splice(data, o.members[*found - 1].end, o.members[*found].end, "");
  // The first member has no comma before it, so the cut runs up to the next key, which moves into
  // its place and indentation.
  return splice(data, o.members[0].start, o.members[1].start, "");
}

// Needs start <= end <= data.size(). Equal offsets insert, and an empty `text` deletes.
std::string splice(std::string_view data, std::size_t start, std::size_t end, std::string_view text) {
  std::string out;
  out.reserve(start + text.size() + (data.size() - end));
  out.append(data.substr(0, start));
  out.append(text);
  out.append(data.substr(end));
  return out;
}

}  // namespace pellora::install
