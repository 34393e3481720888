// Edits of config.json while the system runs: a read-modify-write of the
// whole object that keeps every member it does not touch (numbers with the
// text they were written with), and the conversation-mode and answer-style
// setters built on it.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/format.h"
#include "config/config.h"
#include "json/record.h"

namespace pellora::config {
namespace {

// The binary subtype that marks a number literal in an edited tree. Parsing
// JSON text never makes binary values, so nothing else carries it.
constexpr std::uint8_t kNumberLiteralSubtype = 'N';
constexpr mode_t kConfigMode = 0600;
// The deepest nesting an edit reads: settings nest a few levels, and a file
// nested thousands deep would be rewritten with an indent per level, its
// size growing with the square of the depth.
constexpr int kMaxEditDepth = 100;

// Serialises every edit of config.json in this process, so that two edits
// never read the same old file and lose one of the changes.
std::mutex& EditMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Builds the tree of JSON text that json::Parse has already accepted,
// keeping each number as its literal text. Strings are decoded by
// json::Parse itself, so their rules (invalid UTF-8 replaced) are the same.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : s_(text) {}

  // Whether the text nests deeper than kMaxEditDepth (Value then stops
  // reading it).
  bool TooDeep() const { return too_deep_; }

  json::Value Value() {
    SkipSpace();
    if ((Peek() == '{' || Peek() == '[') && (too_deep_ || depth_ >= kMaxEditDepth)) {
      too_deep_ = true;
      i_ = s_.size();
      return json::Value();
    }
    switch (Peek()) {
      case '{': return Nested(&LiteralReader::Object);
      case '[': return Nested(&LiteralReader::Array);
      case '"': return json::Value(String());
      case 't': i_ += 4; return json::Value(true);
      case 'f': i_ += 5; return json::Value(false);
      case 'n': i_ += 4; return json::Value(nullptr);
      default: return Number();
    }
  }

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  json::Value Nested(json::Value (LiteralReader::*read)()) {
    ++depth_;
    json::Value v = (this->*read)();
    --depth_;
    return v;
  }

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  json::Value Object() {
    json::Value object = json::Value::object();
    auto& members = object.get_ref<json::Value::object_t&>();
    // Each member's place by its name, so that an object of n members is
    // read in n steps, not the n * n / 2 of the ordered object's own search.
    std::unordered_map<std::string, std::size_t> at;
    ++i_;
    SkipSpace();
    if (Peek() == '}') {
      ++i_;
      return object;
    }
    while (i_ < s_.size()) {
      SkipSpace();
      std::string key = String();
      SkipSpace();
      ++i_;  // ':'
      json::Value value = Value();
      // A repeated key keeps the last value, as Go's map decoding does.
      if (auto same = at.find(key); same != at.end()) {
        (members.begin() + static_cast<std::ptrdiff_t>(same->second))->second = std::move(value);
      } else {
        at.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(value));
      }
      SkipSpace();
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      ++i_;  // '}'
      break;
    }
    return object;
  }

  json::Value Array() {
    json::Value array = json::Value::array();
    ++i_;
    SkipSpace();
    if (Peek() == ']') {
      ++i_;
      return array;
    }
    while (i_ < s_.size()) {
      array.push_back(Value());
      SkipSpace();
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      ++i_;  // ']'
      break;
    }
    return array;
  }

  std::string String() {
    const std::size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
    auto decoded = json::Parse(s_.substr(start, i_ - start));
    if (!decoded || !decoded->is_string()) return std::string();
    return decoded->get<std::string>();
  }

  json::Value Number() {
    const std::size_t start = i_;
    while (i_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos) ++i_;
    return NumberLiteral(s_.substr(start, i_ - start));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool too_deep_ = false;
};

// The settings object of config.json's content; an empty file and JSON null
// are an empty object.
base::Result<json::Value> DecodeSettings(const std::string& path, std::string_view text) {
  if (text.empty()) return json::Value::object();
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(base::Errorf("parsing %s: %w", path, parsed.error()));
  if (parsed->is_null()) return json::Value::object();
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf("parsing %s: %w", path,
                                   json::detail::TypeError(json::detail::KindName(*parsed), "",
                                                           "map[string]interface {}")));
  }
  LiteralReader reader(text);
  json::Value settings = reader.Value();
  if (reader.TooDeep()) {
    return base::Fail(base::Errorf("parsing %s: the settings nest more than %d levels deep", path, kMaxEditDepth));
  }
  return settings;
}

void Indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Go's MarshalIndent with two spaces: members of every object in ascending
// byte order of their names, number literals as written.
base::Status EncodeSettings(const json::Value& v, int depth, std::string& out) {
  if (auto text = NumberLiteralText(v)) {
    out += *text;
    return {};
  }
  if (v.is_object()) {
    const auto& members = v.get_ref<const json::Value::object_t&>();
    if (members.empty()) {
      out += "{}";
      return {};
    }
    std::vector<const json::Value::object_t::value_type*> sorted;
    for (const auto& member : members) sorted.push_back(&member);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += '{';
    for (std::size_t k = 0; k < sorted.size(); ++k) {
      Indent(out, depth + 1);
      json::AppendQuoted(out, sorted[k]->first);
      out += ": ";
      if (auto st = EncodeSettings(sorted[k]->second, depth + 1, out); !st) return st;
      if (k + 1 < sorted.size()) out += ',';
    }
    Indent(out, depth);
    out += '}';
    return {};
  }
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return {};
    }
    out += '[';
    for (std::size_t k = 0; k < v.size(); ++k) {
      Indent(out, depth + 1);
      if (auto st = EncodeSettings(v[k], depth + 1, out); !st) return st;
      if (k + 1 < v.size()) out += ',';
    }
    Indent(out, depth);
    out += ']';
    return {};
  }
  auto scalar = json::Marshal(v);
  if (!scalar) return base::Fail(scalar.error());
  out += *scalar;
  return {};
}

// The read-modify-write of config.json at `path`; EditMutex() is held.
base::Status EditLocked(const std::string& path, const std::function<void(json::Value&)>& change) {
  std::string text;
  if (auto read = base::ReadFile(path)) {
    text = std::move(*read);
  } else if (read.error().Errno() != ENOENT) {
    return base::Fail(read.error());
  }
  auto settings = DecodeSettings(path, text);
  if (!settings) return base::Fail(settings.error());
  try {
    change(*settings);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("editing %s: %s", path, e.what()));
  }
  if (!settings->is_object()) {
    return base::Fail(base::Errorf("editing %s: the settings are no longer a JSON object", path));
  }
  std::string encoded;
  if (auto st = EncodeSettings(*settings, 0, encoded); !st) {
    return base::Fail(base::Errorf("editing %s: %w", path, st.error()));
  }
  encoded += '\n';
  return WriteFileAtomic(path, encoded, kConfigMode);
}

// What ReadAnswerStyle decodes: only the `answer_style` member.
struct StyleFile {
  AnswerStyle style;
};

void from_json(json::Reader& r, StyleFile& v) { r.Read("answer_style", v.style); }

}  // namespace

json::Value NumberLiteral(std::string_view text) {
  return json::Value::binary(json::Value::binary_t::container_type(text.begin(), text.end()),
                             kNumberLiteralSubtype);
}

std::optional<std::string> NumberLiteralText(const json::Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberLiteralSubtype) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

base::Status Resolved::EditFile(const std::function<void(json::Value&)>& change) const {
  std::lock_guard lock(EditMutex());
  return EditLocked(ConfigPath, change);
}

base::Status Resolved::SetConversationMode(bool on) {
  std::lock_guard lock(EditMutex());
  if (auto st = EditLocked(ConfigPath, [&](json::Value& settings) { settings["conversation_mode"] = on; }); !st) {
    return st;
  }
  std::lock_guard live(live_.mu);
  live_.conversation_mode = on;
  return {};
}

base::Status Resolved::editAnswerStyle(const std::function<void(json::Value&)>& file_change,
                                       const std::function<void(config::AnswerStyle&)>& memory_change) {
  std::lock_guard lock(EditMutex());
  auto st = EditLocked(ConfigPath, [&](json::Value& settings) {
    json::Value style = json::Value::object();
    if (auto it = settings.find("answer_style"); it != settings.end() && it->is_object()) style = *it;
    file_change(style);
    if (style.empty()) {
      settings.erase("answer_style");
    } else {
      settings["answer_style"] = std::move(style);
    }
  });
  if (!st) return st;
  std::lock_guard live(live_.mu);
  memory_change(live_.style);
  return {};
}

base::Status Resolved::SetAnswerStylePath(const std::string& path) {
  return editAnswerStyle(
      [&](json::Value& style) {
        if (path.empty()) {
          style.erase("path");
        } else {
          style["path"] = path;
        }
      },
      [&](config::AnswerStyle& style) { style.Path = path; });
}

base::Status Resolved::SetAnswerStyleProject(const std::string& project, std::optional<bool> on) {
  return editAnswerStyle(
      [&](json::Value& style) {
        json::Value projects = json::Value::object();
        if (auto it = style.find("projects"); it != style.end() && it->is_object()) projects = *it;
        if (on) {
          projects[project] = *on;
        } else {
          projects.erase(project);
        }
        if (projects.empty()) {
          style.erase("projects");
        } else {
          style["projects"] = std::move(projects);
        }
      },
      [&](config::AnswerStyle& style) {
        if (on) {
          style.Projects[project] = *on;
        } else {
          style.Projects.erase(project);
        }
      });
}

base::Status Resolved::SetAnswerStyle(const config::AnswerStyle& replacement) {
  return editAnswerStyle(
      [&](json::Value& style) {
        style = json::Value::object();
        if (replacement.Enabled) style["enabled"] = *replacement.Enabled;
        if (!replacement.Projects.empty()) style["projects"] = json::ToValue(replacement.Projects);
        if (!replacement.Path.empty()) style["path"] = replacement.Path;
      },
      [&](config::AnswerStyle& style) { style = replacement; });
}

base::Result<config::AnswerStyle> ReadAnswerStyle(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Errno() == ENOENT) return config::AnswerStyle{};
    return base::Fail(text.error());
  }
  auto parsed = json::Parse(*text);
  if (!parsed) return base::Fail(base::Errorf("parsing %s: %w", path, parsed.error()));
  StyleFile file;
  if (auto read = json::ReadValue(*parsed, file); !read) {
    return base::Fail(base::Errorf("parsing %s: %w", path, read.error()));
  }
  return file.style;
}

}  // namespace pellora::config
