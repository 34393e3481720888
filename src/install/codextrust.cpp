// Codex's `config.toml`, edited as lines: the trust tables of this
// program's hooks and its MCP server table. Nothing is parsed as TOML, so
// every line an edit does not name keeps its text and place.
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "install/codex.h"
#include "json/marshal.h"

namespace pellora::install {
namespace {

using Lines = std::vector<std::string>;

Lines splitLines(std::string_view text) { return base::Split(text, "\n"); }

std::string joinLines(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool blank(std::string_view line) { return base::TrimSpace(line).empty(); }
bool startsTable(std::string_view line) { return base::TrimSpace(line).starts_with("["); }

// `text` without its trailing line feeds, then a blank line when anything
// is left, then `table`.
std::string appendTable(std::string_view text, std::string_view table) {
  std::string out(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty()) out += "\n\n";
  out += table;
  return out;
}

std::string hashLine(std::string_view hash) { return "trusted_hash = " + base::Quote(hash); }

const std::vector<std::string>& mcpBody(std::string_view executable, std::vector<std::string>& store) {
  store = {"command = " + base::Quote(executable), "args = [\"mcp\"]"};
  return store;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (r == base::kRuneError && n == 1) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20) {
      out += base::Sprintf("\\u%04x", static_cast<unsigned>(r));
    } else if (r == 0x2028 || r == 0x2029 || (escapeHTML && (r == '<' || r == '>' || r == '&'))) {
      out += base::Sprintf("\\u%04x", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

namespace {

std::int64_t normalisedTimeout(std::string_view event, const json::Value& handler) {
  bool has = handler.contains("timeout");
  std::int64_t t = 600;
  if (auto timeout = has ? json::Number(handler["timeout"]) : std::nullopt) {
    double d = std::trunc(*timeout);
    t = d > 9.2e18 ? INT64_MAX : d < -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(d);
  }
  if (event == "SessionEnd" || event == "Interrupt") {
    if (!has) t = 1;
    t = std::clamp<std::int64_t>(t, 1, 3);
  }
  return std::max<std::int64_t>(t, 1);
}

}  // namespace

std::string trustHeader(std::string_view key) { return "[hooks.state." + base::Quote(key) + "]"; }

TableRange tableRange(const std::vector<std::string>& lines, std::string_view header) {
  for (std::size_t start = 0; start < lines.size(); ++start) {
    if (base::TrimSpace(lines[start]) != header) continue;
    std::size_t end = start + 1;
    while (end < lines.size() && !startsTable(lines[end])) ++end;
    while (end > start + 1 && blank(lines[end - 1])) --end;
    return {start, end, true};
  }
  return {};
}

TableRange trustTable(const std::vector<std::string>& lines, std::string_view key) {
  return tableRange(lines, trustHeader(key));
}

std::string setTrustedHash(std::string_view text, std::string_view key, std::string_view hash, bool fresh) {
  const std::string want = hashLine(hash);
  Lines lines = splitLines(text);
  auto t = trustTable(lines, key);
  if (!t.found) return appendTable(text, trustHeader(key) + "\n" + want + "\n");
  if (fresh) {
    if (t.end == t.start + 2 && base::TrimSpace(lines[t.start + 1]) == want) return std::string(text);
    lines.erase(lines.begin() + static_cast<long>(t.start) + 1, lines.begin() + static_cast<long>(t.end));
    lines.insert(lines.begin() + static_cast<long>(t.start) + 1, want);
    return joinLines(lines);
  }
  static const std::regex pattern(R"(^\s*trusted_hash\s*=)");
  for (std::size_t i = t.start + 1; i < t.end; ++i) {
    if (!std::regex_search(lines[i], pattern)) continue;
    if (base::TrimSpace(lines[i]) == want) return std::string(text);
    lines[i] = want;
    return joinLines(lines);
  }
  lines.insert(lines.begin() + static_cast<long>(t.start) + 1, want);
  return joinLines(lines);
}

std::string moveTrustAt(std::string_view text, std::size_t start) {
  Lines lines = splitLines(text);
  if (start >= lines.size()) return std::string(text);
  std::size_t end = start + 1;
  while (end < lines.size() && !startsTable(lines[end])) ++end;
  lines.erase(lines.begin() + static_cast<long>(start), lines.begin() + static_cast<long>(end));
  return joinLines(lines);
}

std::string moveTrust(std::string_view text, std::string_view from, std::string_view to) {
  Lines lines = splitLines(text);
  auto t = trustTable(lines, from);
  if (!t.found) return std::string(text);
  if (to.empty()) return removeTable(text, trustHeader(from));
  lines[t.start] = trustHeader(to);
  auto first = trustTable(lines, to);
  std::string moved = joinLines(lines);
  if (first.found && first.start != t.start) return moveTrustAt(moved, first.start);
  return moved;
}

std::string removeTable(std::string_view text, std::string_view header) {
  Lines lines = splitLines(text);
  auto t = tableRange(lines, header);
  if (!t.found) return std::string(text);
  lines.erase(lines.begin() + static_cast<long>(t.start), lines.begin() + static_cast<long>(t.end));
  if (t.start < lines.size() && blank(lines[t.start]) && t.start + 1 < lines.size())
    lines.erase(lines.begin() + static_cast<long>(t.start));
  else if (t.start > 0 && blank(lines[t.start - 1]))
    lines.erase(lines.begin() + static_cast<long>(t.start) - 1);
  return joinLines(lines);
}

std::string setMCPServer(std::string_view text, std::string_view executable) {
  std::vector<std::string> store;
  const auto& body = mcpBody(executable, store);
  Lines lines = splitLines(text);
  auto t = tableRange(lines, kCodexMCPHeader);
  if (!t.found) return appendTable(text, std::string(kCodexMCPHeader) + "\n" + joinLines(body) + "\n");
  Lines current(lines.begin() + static_cast<long>(t.start) + 1, lines.begin() + static_cast<long>(t.end));
  if (joinLines(current) == joinLines(body)) return std::string(text);
  lines.erase(lines.begin() + static_cast<long>(t.start) + 1, lines.begin() + static_cast<long>(t.end));
  lines.insert(lines.begin() + static_cast<long>(t.start) + 1, body.begin(), body.end());
  return joinLines(lines);
}

base::Result<std::string> codexTrustHash(std::string_view event, std::string_view matcher, bool hasMatcher,
                                         const json::Value& handler) {
  auto snake = codexEventName(event);
  if (snake.empty()) return base::Fail(base::Sprintf("Codex has no hook event %s", event));
  std::string id = "{\"event_name\":";
  appendJSONString(id, snake, false);
  id += ",\"hooks\":[{\"async\":";
  id += handler.contains("async") && handler["async"].is_boolean() && handler["async"].get<bool>() ? "true" : "false";
  id += ",\"command\":";
  appendJSONString(id, handler.contains("command") && handler["command"].is_string()
                               ? handler["command"].get_ref<const std::string&>()
                               : std::string(),
                   false);
  if (handler.contains("statusMessage") && handler["statusMessage"].is_string()) {
    id += ",\"statusMessage\":";
    appendJSONString(id, handler["statusMessage"].get_ref<const std::string&>(), false);
  }
  id += ",\"timeout\":" + std::to_string(normalisedTimeout(event, handler));
  id += ",\"type\":\"command\"}]";
  if (hasMatcher) {
    id += ",\"matcher\":";
    appendJSONString(id, matcher, false);
  }
  id += "}";
  return "sha256:" + base::Sha256Hex(id);
}

base::Result<std::map<std::string, std::string>> codexTrust(const json::Value& tree, std::string_view hooksPath) {
  std::map<std::string, std::string> trust;
  if (!tree.contains("hooks") || !tree["hooks"].is_object()) return trust;
  const auto& hooks = tree["hooks"];
  for (const auto& ev : codexHooks()) {
    const std::string name(ev.event);
    if (!hooks.contains(name) || !hooks[name].is_array()) continue;
    const auto& groups = hooks[name];
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto& group = groups[g];
      if (!group.is_object()) continue;
      bool hasMatcher = group.contains("matcher") && group["matcher"].is_string();
      std::string matcher = hasMatcher ? group["matcher"].get<std::string>() : "";
      if (!group.contains("hooks") || !group["hooks"].is_array()) continue;
      const auto& handlers = group["hooks"];
      for (std::size_t h = 0; h < handlers.size(); ++h) {
        const auto& handler = handlers[h];
        if (!handler.is_object() || !handler.contains("command") || !handler["command"].is_string()) continue;
        if (!isPelloraCodexCommand(handler["command"].get_ref<const std::string&>(), ev.event)) continue;
        auto hash = codexTrustHash(ev.event, matcher, hasMatcher, handler);
        if (!hash) return base::Fail(hash.error());
        trust[trustKey(hooksPath, ev.event, g, h)] = *hash;
      }
    }
  }
  return trust;
}

}  // namespace pellora::install
