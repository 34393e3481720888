/*
 * Reduces argument vectors, script source and JSON tool output to plain text, flags and objects. A
 * script goes through execCommands, which finds calls with one shared pattern and hands each
 * quoted argument to jsString for decoding. Tool output goes through scriptOutput, which reads a
 * list as parts when it can and otherwise falls back to the value's compact JSON. The type checks
 * lean on Fields, whose failure mark decides between the structured reading and the fallback.
 * Input that does not fit is not reported as an error: it comes back as text, an empty result or
 * false.
 */
#include "codex/convert.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "base/spaces.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "codex/fields.h"
#include "json/marshal.h"
#include "json/parse.h"

namespace pellora::codex {
namespace {

bool isShell(std::string_view program) {
  const std::string name = base::Base(program);
  return name == "sh" || name == "bash" || name == "zsh" || name == "fish" || name == "dash" || name == "ksh";
}

// The explicit length 17 must match the number of characters in the set, or the last ones are
// silently left out. Other control characters are not in it, so a lone \x01 stays raw.
bool needsQuotes(std::string_view arg) {
  if (arg.empty()) return true;
  return arg.find_first_of(std::string_view(" \t\n'\"$`\\|&;<>()*?", 17)) != std::string_view::npos;
}

// Group 1 captures the literal after cmd together with its quotes, in any of the three quote
// styles. [^{}] keeps the search inside the call's own object, ahead of any nested brace.
const re2::RE2& execCallPattern() {
  static const re2::RE2* const pattern = new re2::RE2(
      R"re(tools\.exec_command\(\s*\{[^{}]*?["']?\bcmd["']?\s*:\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`))re");
  return *pattern;
}

}  // namespace

bool isExecSessionTool(std::string_view name) { return name == "wait" || name == "write_stdin"; }

std::string commandLine(const std::vector<std::string>& argv) {
  if (argv.size() >= 3 && isShell(argv.front())) {
    // With three or more arguments this is never the program itself. {"bash", "-lc", "npm test"}
    // gives "-lc" and so returns npm test; {"sh", "-e", "x"} has no "c" and falls through to the
    // joining below.
    const std::string& flag = argv[argv.size() - 2];
    if (base::HasPrefix(flag, "-") && flag.find('c') != std::string::npos) return argv.back();
  }
  std::string out;
  for (const std::string& arg : argv) {
    // Works as a "not the first" test because an empty argument is written as "", which leaves out
    // non-empty.
    if (!out.empty()) out += ' ';
    out += needsQuotes(arg) ? base::Sprintf("%q", arg) : arg;
  }
  return out;
}

std::vector<std::string> execCommands(std::string_view script) {
  std::vector<std::string> out;
  const re2::RE2& pattern = execCallPattern();
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= script.size() &&
         pattern.Match(re2::StringPiece(script.data(), script.size()), pos, script.size(), re2::RE2::UNANCHORED,
                       groups, 2)) {
    std::string command = base::TrimSpace(jsString(std::string_view(groups[1].data(), groups[1].size())));
    if (!command.empty()) out.push_back(std::move(command));
    // The groups are views into script, so subtracting its start turns the match into an offset.
    // The next search starts behind the whole match, and pos grows on every round, which ends the
    // loop.
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - script.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

std::string jsString(std::string_view literal) {
  if (literal.size() < 2) return std::string(literal);
  const char quote = literal.front();
  std::string inner(literal.substr(1, literal.size() - 2));
  if (quote == '`') return inner;
  // Rewrites the body as a JSON string body: \' loses its backslash, then bare double quotes gain
  // one, so 'say "hi"' is parsed as "say \"hi\"". Template literals returned above keep their
  // escapes undecoded.
  if (quote == '\'') inner = base::ReplaceAll(base::ReplaceAll(inner, "\\'", "'"), "\"", "\\\"");
  auto decoded = json::Parse("\"" + inner + "\"");
  if (decoded && decoded->is_string()) return decoded->get<std::string>();
  // Reached for escapes JSON does not know, such as \x41, which then stay as written.
  return inner;
}

ScriptText scriptOutput(const json::Value& output) {
  if (output.is_null()) return {};
  if (output.is_array()) {
    // A list of parts: every element an object (or null) whose "text" is a string.
    std::vector<std::string> texts;
    bool parts = true;
    for (const auto& part : output) {
      Fields f(part);
      // Read only for its check: a "type" that is not a string sets the failure mark tested below.
      f.Str("type");
      std::string text = f.Str("text");
      if (!f.ok()) {
        parts = false;
        break;
      }
      texts.push_back(std::move(text));
    }
    if (parts) {
      ScriptText out;
      std::vector<std::string> pieces;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        // Only the first part can be a header; "Script failed" in a later part is ordinary text.
        if (i == 0 && (base::HasPrefix(text, "Script completed") || base::HasPrefix(text, "Script failed"))) {
          out.failed = base::HasPrefix(text, "Script failed");
          continue;
        }
        const std::string trimmed = base::TrimSpace(text);
        if (base::HasPrefix(trimmed, "{")) {
          if (auto doc = json::Parse(trimmed); doc && doc->is_object()) {
            Fields r(*doc);
            const auto exit = r.Int("exit_code");
            const json::Value* raw_output = r.Raw("output");
            // Str gives "" for both a missing and an empty output, so presence is taken from Raw.
            // An object with only an exit code then adds no blank line.
            const bool has_output = raw_output != nullptr && !raw_output->is_null();
            const std::string result = r.Str("output");
            if (r.ok() && (exit || has_output)) {
              // Only ever raises the flag, so an exit code of 0 does not undo a "Script failed"
              // header.
              if (exit && *exit != 0) out.failed = true;
              if (has_output) pieces.push_back(result);
              continue;
            }
          }
        }
        if (trimmed == "{}") continue;
        pieces.push_back(text);
      }
      out.text = base::TrimRight(base::Join(pieces, "\n"), "\n");
      return out;
    }
  }
  if (output.is_string()) return {output.get<std::string>(), false};
  auto text = json::Marshal(output, json::Indent::kCompact);
  return {text ? *text : std::string(), false};
}

bool mcpResultShape(const json::Value& result, bool& is_error) {
  Fields f(result);
  if (const json::Value* content = f.List("content")) {
    for (const auto& block : *content) {
      Fields b(block);
      b.Str("type");
      b.Str("text");
      // Returns before is_error is written, so the caller's variable keeps its earlier value here.
      if (!b.ok()) return false;
    }
  }
  is_error = f.Bool("is_error").value_or(false);
  return f.ok();
}

std::string mcpResultText(const json::Value& result) {
  const json::Value* content = member(result, "content");
  if (content == nullptr || !content->is_array()) return "";
  std::vector<std::string> texts;
  for (const auto& block : *content) {
    const std::string type = stringOf(member(block, "type"));
    std::string text = stringOf(member(block, "text"));
    // An empty block of type "text" still counts and leaves a blank line: "a", "", "b" joins to
    // "a\n\nb".
    if (type == "text" || !text.empty()) texts.push_back(std::move(text));
  }
  return base::Join(texts, "\n");
}

json::Value argsMap(const json::Value* raw) {
  if (raw == nullptr || raw->is_null()) return json::Value::object();
  if (raw->is_object()) return *raw;
  json::Value out = json::Value::object();
  out["arguments"] = *raw;
  return out;
}

std::string joinNonEmpty(std::string_view first, std::string_view second, std::string_view separator) {
  std::string a = base::TrimSpace(first);
  std::string b = base::TrimSpace(second);
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + std::string(separator) + b;
}

std::string clip(std::string_view text, std::size_t limit) {
  std::string collapsed = base::CollapseSpace(text);
  if (base::RuneCount(collapsed) <= limit) return collapsed;
  // The ellipsis takes the last place, so 250 characters with limit 200 become 199 and "…". The
  // subtraction is unsigned, hence a limit of at least 1.
  return base::FirstRunes(collapsed, limit - 1) + "…";
}

}  // namespace pellora::codex
