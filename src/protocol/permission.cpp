/*
 * Builds the previews of a tool call waiting for permission and converts the prompt, verdict and
 * status records to and from JSON. BuildPromptPreview picks one of the prompt's two inputs,
 * PreviewTool chooses by tool name which members become summary and detail, and ClipPreview cuts
 * both to size. Raw input text is the fallback when that yields nothing. The inputs themselves are
 * not written to JSON, so the previews must be built before the prompt is encoded.
 */
#include "protocol/permission.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "json/record.h"

namespace pellora::protocol {
namespace {

// A member of the input that holds a string; anything else counts as empty.
std::string StringMember(const json::Value& input, const char* key) {
  // On a value that isn't an object, find returns end(), so this gives "" there too.
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Every old line shown removed, then every new line added; lines are not
// compared. No line break at the end.
std::string Diff(std::string_view old_text, std::string_view new_text) {
  std::string out;
  auto add_lines = [&out](std::string_view text, std::string_view mark) {
    // An empty side adds no marked line, so a pure insertion shows just "+ " lines. For example,
    // old "a\nb" and new "c" give "- a", "- b" and "+ c".
    if (text.empty()) return;
    for (const auto& line : base::Split(text, "\n")) {
      out += mark;
      out += line;
      out += '\n';
    }
  };
  add_lines(old_text, "- ");
  add_lines(new_text, "+ ");
  return base::TrimRight(out, "\n");
}

// A copy of `v` whose objects, at every depth, have their members in
// ascending name order, as a generic map is written.
json::Value SortedMembers(const json::Value& v) {
  if (v.is_array()) {
    json::Value list = json::Value::array();
    // Array elements keep their order, which carries meaning; just the objects inside them are
    // sorted.
    for (const auto& item : v) list.push_back(SortedMembers(item));
    return list;
  }
  if (!v.is_object()) return v;
  // Holds pointers into `v` to avoid copying members before the sort, so `v` must stay unchanged
  // until the loop below ends.
  std::vector<std::pair<std::string, const json::Value*>> members;
  for (const auto& [key, member] : v.items()) members.emplace_back(key, &member);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value object = json::Value::object();
  // Appending to the underlying container keeps the sorted order. This needs an object type that
  // stores its members as a sequence.
  auto& out = object.get_ref<json::Value::object_t&>();
  for (const auto& [key, member] : members) out.emplace_back(key, SortedMembers(*member));
  return object;
}

struct ToolPreview {
  std::string summary;
  std::string detail;
};

// The summary and detail that a tool's input gives, by the tool's name.
ToolPreview PreviewTool(const std::string& tool, const json::Value& input) {
  auto member = [&input](const char* key) { return StringMember(input, key); };
  if (tool == "Bash") return {member("command"), ""};
  if (tool == "Edit") return {member("file_path"), Diff(member("old_string"), member("new_string"))};
  if (tool == "MultiEdit") {
    std::vector<std::string> diffs;
    auto edits = input.find("edits");
    if (edits != input.end() && edits->is_array()) {
      for (const auto& edit : *edits) {
        if (!edit.is_object()) {
          // An edit that isn't an object still takes an empty place, so the join leaves a gap
          // there and the other edits keep their positions.
          diffs.emplace_back();
          continue;
        }
        diffs.push_back(Diff(StringMember(edit, "old_string"), StringMember(edit, "new_string")));
      }
    }
    return {member("file_path"), base::Join(diffs, "\n")};
  }
  if (tool == "Write") return {member("file_path"), member("content")};
  if (tool == "Read") return {member("file_path"), ""};
  if (tool == "Glob" || tool == "Grep") return {member("pattern"), member("path")};
  if (tool == "WebFetch") return {member("url"), member("prompt")};
  if (tool == "WebSearch") return {member("query"), ""};
  if (tool == "NotebookEdit") return {member("notebook_path"), member("new_source")};
  // The patch text goes into the detail, which has the larger byte limit, and the summary stays
  // empty.
  if (tool == "apply_patch") return {"", member("command")};
  // An unknown tool shows its whole input, with sorted members so that equal inputs give the same
  // text whatever their member order.
  auto text = json::Marshal(SortedMembers(input));
  return {"", text ? *text : ""};
}

// The raw text of a hook input: empty when there is none.
std::string RawText(const json::Value& input) {
  // A HookInput that was never set is null and gives "" here, not the text "null".
  if (input.is_null() || input.is_discarded()) return "";
  auto text = json::Marshal(input);
  return text ? *text : "";
}

}  // namespace

std::string ClipPreview(std::string_view text, int max_lines, std::size_t max_bytes) {
  bool cut = false;
  std::string out;
  // Asking for one piece more than allowed reveals an overflow without splitting the rest. With a
  // limit of 2, "a\nb\nc\nd" gives "a", "b" and "c\nd"; three pieces exceed 2, so "a\nb" is kept.
  auto lines = base::SplitN(text, "\n", max_lines + 1);
  if (static_cast<int>(lines.size()) > max_lines) {
    lines.resize(static_cast<std::size_t>(max_lines));
    out = base::Join(lines, "\n");
    cut = true;
  } else {
    out = std::string(text);
  }
  if (out.size() > max_bytes) {
    // The byte cut can land inside a multi-byte character, so the broken tail is dropped and the
    // result may be a few bytes shorter.
    out = base::ValidPrefix(std::string_view(out).substr(0, max_bytes));
    cut = true;
  }
  // The mark comes on top of both limits: a line break and a three-byte character, so a summary
  // cut at 2000 bytes can reach 2004.
  if (cut) out += "\n…";
  return out;
}

bool ValidRequestID(std::string_view id) {
  if (id.size() != 5) return false;
  for (char c : id) {
    // Bytes of non-ASCII characters fall outside a to z whether char is signed or not. So "abcde"
    // passes and "hello" fails on its "l".
    if (c < 'a' || c > 'z' || c == 'l') return false;
  }
  return true;
}

void PermissionPrompt::BuildPromptPreview() {
  const json::Value* input = nullptr;
  // Declared outside the branch because `input` may point to it until the preview is made.
  json::Value preview_input;
  // The hook's structured input wins; the relayed text is parsed only when there is no such
  // object.
  if (HookInput.is_object()) {
    input = &HookInput;
  } else if (!InputPreview.empty()) {
    if (auto parsed = json::Parse(InputPreview); parsed && parsed->is_object()) {
      preview_input = std::move(*parsed);
      input = &preview_input;
    }
  }

  ToolPreview preview;
  if (input) {
    preview = PreviewTool(tool, *input);
    // A description already set is kept, so the input's own can only fill a gap.
    if (description.empty()) description = StringMember(*input, "description");
  }
  // Reached when there is no usable object or when the expected members are missing, such as a
  // Bash call without a command. The relayed text is preferred, even if it isn't JSON.
  if (preview.summary.empty() && preview.detail.empty()) {
    preview.detail = InputPreview.empty() ? RawText(HookInput) : InputPreview;
  }
  summary = ClipPreview(preview.summary, kPromptPreviewLines, kPromptSummaryBytes);
  detail = ClipPreview(preview.detail, kPromptPreviewLines, kPromptDetailBytes);
}

void to_json(json::Value& j, const PermissionPrompt& v) {
  json::Writer w(j);
  w.OmitEmpty("request_id", v.request_id);
  w.Always("tool", v.tool);
  w.OmitEmpty("description", v.description);
  w.OmitEmpty("summary", v.summary);
  w.OmitEmpty("detail", v.detail);
  w.OmitEmpty("answered", v.answered);
  w.OmitEmpty("behaviors", v.behaviors);
  w.OmitEmpty("allow_session_covers", v.allow_session_covers);
}

void from_json(json::Reader& r, PermissionPrompt& v) {
  // HookInput and InputPreview are not restored, so calling BuildPromptPreview on a freshly
  // decoded prompt would replace its previews with empty text.
  r.Read("request_id", v.request_id);
  r.Read("tool", v.tool);
  r.Read("description", v.description);
  r.Read("summary", v.summary);
  r.Read("detail", v.detail);
  r.Read("answered", v.answered);
  r.Read("behaviors", v.behaviors);
  r.Read("allow_session_covers", v.allow_session_covers);
}

void to_json(json::Value& j, const PermissionVerdict& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("request_id", v.request_id);
  w.Always("behavior", v.behavior);
}

void from_json(json::Reader& r, PermissionVerdict& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("request_id", v.request_id);
  r.Read("behavior", v.behavior);
}

void to_json(json::Value& j, const PermissionStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("request_id", v.request_id);
  // Written even when false, so a refused verdict is explicit and doesn't depend on error being
  // present.
  w.Always("ok", v.ok);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, PermissionStatus& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("request_id", v.request_id);
  r.Read("ok", v.ok);
  r.Read("error", v.error);
}

}  // namespace pellora::protocol
