// Response items: the conversation of a "legacy" rollout, one item a line.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "codex/convert.h"
#include "codex/fields.h"
#include "json/parse.h"
#include "codex/parse.h"

namespace pellora::codex {
namespace {

// Known types that give no entry. Taking a name off this list sends its records to unknown, which
// returns a placeholder and logs the kind.
bool silentItem(std::string_view type) {
  return type == "other" || type == "reasoning" || type == "compaction" || type == "web_search_call" ||
         type == "additional_tools" || type == "tool_search_call" || type == "tool_search_output" ||
         type == "compaction_summary" || type == "compaction_trigger" || type == "context_compaction" ||
         type == "configuration_update" || type == "image_generation_call";
}

// A use without its result: in response items the output comes in a later record, tied to this one
// by the id.
convo::Entry toolUse(const std::string& id, std::string name, json::Value input, base::Time t) {
  convo::Entry e = assistantEntry(id, t);
  e.ToolUses.push_back({id, std::move(name), inputOf(std::move(input))});
  return e;
}

// The strings of a JSON list, in order, other elements skipped.
std::vector<std::string> stringElements(const json::Value* list) {
  std::vector<std::string> out;
  // A null or another kind of value counts as an empty list, so callers can pass the outcome of a
  // lookup unchecked.
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& v : *list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A function call's "arguments" string read as a JSON object; {} when it is not one.
json::Value argumentObject(const std::string& text) {
  auto doc = json::Parse(text);
  if (doc && doc->is_object()) return std::move(*doc);
  return json::Value::object();
}

}  // namespace

// A call and its output are separate lines here, so what the call leaves behind in the parser
// decides how its output is read. Both lines must go through the same parser, call first;
// otherwise the output of an ignored call would appear as a result without a use.
EntryOrNone parser::responseItem(std::string_view line, const json::Value& payload, base::Time t) {
  if (!payload.is_object()) return std::nullopt;
  Fields f(payload);
  const std::string type = f.Str("type");
  const std::string item_id = f.Str("id");
  const std::string raw_call_id = f.Str("call_id");
  const std::string name = f.Str("name");
  if (!f.ok() || type.empty()) return std::nullopt;
  // The line's hash is enough to name a call, but it cannot pair one with its output, so the
  // output branch below insists on raw_call_id.
  const std::string call_id = raw_call_id.empty() ? lineID(line) : raw_call_id;

  if (type == "message") {
    const std::string role = f.Str("role");
    const std::string phase = f.Str("phase");
    std::vector<std::string> texts;
    if (const json::Value* content = f.List("content")) {
      for (const auto& part : *content) {
        Fields p(part);
        // The value is not needed; the read is there so that a type that does not decode makes
        // p.ok() false.
        p.Str("type");
        std::string text = p.Str("text");
        if (!p.ok()) return std::nullopt;
        if (!base::TrimSpace(text).empty()) texts.push_back(std::move(text));
      }
    }
    // Only the assistant's messages are taken from here. User entries are built from events and
    // turn items in parse_events.cpp.
    if (!f.ok() || role != "assistant" || texts.empty()) return std::nullopt;
    convo::Entry e = assistantEntry(item_id.empty() ? lineID(line) : item_id, t);
    e.Texts = std::move(texts);
    e.Phase = phase;
    return e;
  }
  if (type == "agent_message") return agentMail(line, payload, t);
  if (type == "function_call") {
    const std::string arguments_text = stringOf(f.Raw("arguments"));
    const std::string ns = stringOf(f.Raw("namespace"));
    const json::Value args = argumentObject(arguments_text);
    // Asked before the tests by name, so a multi-agent call is never shown as an ordinary tool
    // use.
    if (collabCall(call_id, name, ns, args)) return std::nullopt;
    if (name == "shell" || name == "container.exec" || name == "local_shell") {
      // These tools carry the command as a list of arguments; the two below carry it as one
      // string.
      return toolUse(call_id, "Bash", {{"command", commandLine(stringElements(member(args, "command")))}}, t);
    }
    if (name == "shell_command" || name == "exec_command") {
      std::string command = stringOf(member(args, "cmd"));
      // "cmd" wins whenever it is a string, even an empty one; "command" is read only when "cmd"
      // is missing or of another type.
      if (const json::Value* cmd = member(args, "cmd"); cmd == nullptr || !cmd->is_string()) {
        command = stringOf(member(args, "command"));
      }
      return toolUse(call_id, "Bash", {{"command", command}}, t);
    }
    if (name == "view_image") return toolUse(call_id, "Read", {{"file_path", stringOf(member(args, "path"))}}, t);
    if (name == "apply_patch" || base::HasPrefix(name, "mcp__") || isExecSessionTool(name) || name == "web_search") {
      // Patches, MCP calls and web searches have end events that parser::event turns into complete
      // steps, so showing the call too would double them. Noting the id makes the output branch
      // drop the matching output.
      ignore(call_id);
      return std::nullopt;
    }
    return toolUse(call_id, name, args, t);
  }
  if (type == "custom_tool_call") {
    const std::string input = stringOf(f.Raw("input"));
    if (name == "exec") {
      // The input is a script, and the commands found in it become one Bash use with a line for
      // each. A script with none is ignored together with its output.
      const std::vector<std::string> commands = execCommands(input);
      if (commands.empty()) {
        ignore(call_id);
        return std::nullopt;
      }
      return toolUse(call_id, "Bash", {{"command", base::Join(commands, "\n")}}, t);
    }
    if (name == "apply_patch") {
      ignore(call_id);
      return std::nullopt;
    }
    return toolUse(call_id, name, {{"input", input}}, t);
  }
  if (type == "local_shell_call") {
    std::vector<std::string> argv;
    if (const json::Value* action = f.Raw("action")) {
      Fields a(*action);
      argv = a.Strings("command");
      // An action that does not decode empties the command but does not drop the entry.
      if (!a.ok()) argv.clear();
    }
    return toolUse(call_id, "Bash", {{"command", commandLine(argv)}}, t);
  }
  if (type == "function_call_output" || type == "custom_tool_call_output") {
    if (raw_call_id.empty()) return std::nullopt;
    const json::Value* raw_output = f.Raw("output");
    const ScriptText output = scriptOutput(raw_output != nullptr ? *raw_output : nullValue());
    // The outputs of noted multi-agent calls are handed on with the kind of their call, before the
    // ignored ids are looked up.
    if (auto kind = collabKind(raw_call_id)) return collabOutput(raw_call_id, *kind, output.text, t);
    if (isIgnored(raw_call_id)) return std::nullopt;
    // The suffix keeps this entry's id apart from that of the call: "c1" and "c1:output". The
    // result itself carries the plain id, which pairs it with its use.
    convo::Entry e = assistantEntry(raw_call_id + ":output", t);
    e.ToolResults.push_back({raw_call_id, output.text, output.failed, false});
    return e;
  }
  if (silentItem(type)) return std::nullopt;
  return unknown(line, "response_item/" + type, t);
}

}  // namespace pellora::codex
