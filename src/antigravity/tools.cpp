/*
 * Turns one agy tool call into a convo::ToolUse with the common name and argument keys. mapTool
 * picks a branch by the exact tool name, and the small readers above it fetch the arguments;
 * question lists and subagent descriptions have builders of their own. An argument that is missing
 * or of the wrong type becomes an empty text, a null, an empty list or a left-out key instead of
 * an error. The only shared state is one constant empty object.
 */
#include "antigravity/tools.h"

#include <initializer_list>
#include <string_view>

#include "base/strings.h"

namespace pellora::antigravity {
namespace {

// Built once on first use and not freed, so the reference stays good even while other statics are
// being destroyed.
const json::Value& emptyObject() {
  static const json::Value* const empty = new json::Value(json::Value::object());
  return *empty;
}

// The pointer leads into `object` and holds only as long as that value lives unchanged. Null
// stands for both a missing key and a value that is no object.
const json::Value* memberOf(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first of `keys` whose value is a non-empty string.
std::string textOf(const json::Value& args, std::initializer_list<std::string_view> keys) {
  // The order of the keys is their priority, and an empty string does not end the search:
  // {"AbsolutePath":"","TargetFile":"/t"} gives "/t".
  for (std::string_view key : keys) {
    const json::Value* v = memberOf(args, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  }
  return "";
}

std::string pathOf(const json::Value& args, std::initializer_list<std::string_view> keys) {
  return base::TrimPrefix(textOf(args, keys), "file://");
}

std::string stringOr(const json::Value* v) { return v && v->is_string() ? v->get<std::string>() : ""; }

// No chunks gives null, not an empty array. A chunk that is no object still yields an edit, with
// both texts empty, so edits and chunks match by position.
json::Value edits(const json::Value& args) {
  const json::Value* chunks = memberOf(args, "ReplacementChunks");
  if (!chunks || !chunks->is_array() || chunks->empty()) return nullptr;
  json::Value out = json::Value::array();
  for (const json::Value& chunk : *chunks) {
    json::Value edit = json::Value::object();
    edit["old_string"] = stringOr(memberOf(chunk, "TargetContent"));
    edit["new_string"] = stringOr(memberOf(chunk, "ReplacementContent"));
    out.push_back(std::move(edit));
  }
  return out;
}

}  // namespace

json::Value questions(const json::Value& value) {
  json::Value out = json::Value::array();
  if (!value.is_array()) return out;
  for (const json::Value& q : value) {
    if (!q.is_object()) continue;
    json::Value item = json::Value::object();
    item["question"] = stringOr(memberOf(q, "question"));
    json::Value options = json::Value::array();
    if (const json::Value* list = memberOf(q, "options"); list && list->is_array()) {
      for (const json::Value& o : *list) {
        // Objects pass whole, with keys unknown here; strings are wrapped; the rest is dropped.
        // ["a",{"label":"b","x":1},3] becomes [{"label":"a"},{"label":"b","x":1}].
        if (o.is_object()) {
          options.push_back(o);
        } else if (o.is_string()) {
          options.push_back(json::Value{{"label", o}});
        }
      }
    }
    item["options"] = options.empty() ? json::Value(nullptr) : options;
    const json::Value* multi = memberOf(q, "is_multi_select");
    // The type is tested before get<bool>, which throws on other types; the text "true" therefore
    // counts as false.
    item["multiSelect"] = multi && multi->is_boolean() && multi->get<bool>();
    out.push_back(std::move(item));
  }
  return out;
}

// A name of blanks only is passed over like a missing one, so {"Name":"  ","description":"review"}
// gives "review". The prompt is used only when all four keys yield nothing.
std::string subagentName(const json::Value& element) {
  const json::Value& object = element.is_object() ? element : emptyObject();
  for (std::string_view key : {"Name", "name", "Description", "description"}) {
    const json::Value* v = memberOf(object, key);
    if (v && v->is_string()) {
      if (std::string trimmed = base::TrimSpace(v->get_ref<const std::string&>()); !trimmed.empty()) return trimmed;
    }
  }
  return firstLine(stringOr(memberOf(object, "Prompt")));
}

std::string subagentDescription(const json::Value& args, const std::string& fallback) {
  std::vector<std::string> names;
  if (const json::Value* list = memberOf(args, "Subagents"); list && list->is_array()) {
    for (const json::Value& element : *list) {
      if (std::string name = subagentName(element); !name.empty()) names.push_back(std::move(name));
    }
  }
  if (names.empty()) return fallback;
  return base::Join(names, "; ");
}

convo::ToolUse mapTool(std::string id, const toolCall& call) {
  // Arguments that are no object, such as null, are read as {}, so the branches below need no
  // check of their own.
  const json::Value& args = call.args.is_object() ? call.args : emptyObject();
  convo::ToolUse use;
  use.ID = std::move(id);
  json::Value input = json::Value::object();
  // For optional keys: an empty value leaves the key out. Main arguments are assigned directly and
  // stay as "", so a grep_search without arguments gives {"pattern":""} and no "path".
  auto whenSet = [&](std::string_view key, std::string value) {
    if (!value.empty()) input[std::string(key)] = std::move(value);
  };
  const std::string& name = call.name;
  if (name == "view_file") {
    use.Name = "Read";
    input["file_path"] = pathOf(args, {"AbsolutePath", "TargetFile"});
  } else if (name == "write_to_file") {
    use.Name = "Write";
    input["file_path"] = pathOf(args, {"TargetFile"});
    input["content"] = textOf(args, {"CodeContent"});
  } else if (name == "replace_file_content") {
    use.Name = "Edit";
    input["file_path"] = pathOf(args, {"TargetFile"});
    input["old_string"] = textOf(args, {"TargetContent"});
    input["new_string"] = textOf(args, {"ReplacementContent"});
  } else if (name == "multi_replace_file_content") {
    use.Name = "MultiEdit";
    input["file_path"] = pathOf(args, {"TargetFile"});
    input["edits"] = edits(args);
  } else if (name == "run_command") {
    use.Name = "Bash";
    input["command"] = textOf(args, {"CommandLine"});
    whenSet("description", textOf(args, {"toolSummary"}));
    whenSet("cwd", textOf(args, {"Cwd"}));
  } else if (name == "grep_search") {
    use.Name = "Grep";
    input["pattern"] = textOf(args, {"Query"});
    whenSet("path", pathOf(args, {"SearchPath"}));
  } else if (name == "find_by_name") {
    use.Name = "Glob";
    input["pattern"] = textOf(args, {"Pattern"});
    whenSet("path", pathOf(args, {"SearchDirectory"}));
  } else if (name == "search_web") {
    use.Name = "WebSearch";
    input["query"] = textOf(args, {"query", "Query"});
  } else if (name == "read_url_content") {
    use.Name = "WebFetch";
    input["url"] = textOf(args, {"Url", "URL", "url"});
  } else if (name == "ask_question") {
    use.Name = "AskUserQuestion";
    const json::Value* list = memberOf(args, "questions");
    // A missing list is passed as null, for which questions returns an empty array.
    input["questions"] = questions(list ? *list : json::Value(nullptr));
  } else if (name == "invoke_subagent") {
    use.Name = "Agent";
    input["description"] = subagentDescription(args, textOf(args, {"toolSummary"}));
  } else if (const std::string server = textOf(args, {"ServerName"}), tool = textOf(args, {"ToolName"});
             name == "call_mcp_tool" && !server.empty() && !tool.empty()) {
    // Both names were read in the condition above and are known to be non-empty here. A
    // call_mcp_tool lacking either one falls through to the last branch and keeps its own name.
    use.Name = "mcp__" + server + "__" + tool;
    const json::Value* arguments = memberOf(args, "Arguments");
    input = arguments && arguments->is_object() ? *arguments : json::Value::object();
  } else {
    use.Name = name;
    // A copy, so the two erases leave the caller's arguments untouched.
    input = args;
    input.erase("toolAction");
    input.erase("toolSummary");
  }
  use.Input = std::make_shared<const json::Value>(std::move(input));
  return use;
}

}  // namespace pellora::antigravity
