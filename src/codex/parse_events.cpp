// Event messages ("event_msg" records) and the turn items that their
// "item_completed" events carry.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "codex/convert.h"
#include "codex/fields.h"
#include "codex/parse.h"

namespace pellora::codex {
namespace {

// A turn's length as Codex writes it, in milliseconds.
std::optional<base::Duration> millisOf(std::optional<std::int64_t> ms) {
  // An absent length stays absent, so callers leave TurnDuration untouched instead of writing a
  // zero.
  if (!ms) return std::nullopt;
  return base::MillisecondsDuration(*ms);
}

// Shared by aborted and completed turns; the caller adds the duration, the error or the
// interruption mark.
convo::Entry turnEnd(std::string id, base::Time t) { return entryOf("system", "turn_duration", std::move(id), t); }

// Both forms of a user message end here: the user_message event and the UserMessage item. The text
// becomes the only element of Texts, and entryOf sets the role from the type.
convo::Entry userEntry(std::string id, std::string text, std::string client_id, base::Time t) {
  convo::Entry e = entryOf("user", "", std::move(id), t);
  e.Texts = {std::move(text)};
  e.ClientID = std::move(client_id);
  return e;
}

// Reads through the caller's Fields, so the caller has to ask f.ok() afterwards, before it uses
// the result.
subAgentActivity readActivity(Fields& f) {
  subAgentActivity a;
  a.event_id = f.Str("event_id");
  a.kind = f.Str("kind");
  a.agent_thread_id = f.Str("agent_thread_id");
  a.agent_path = f.Str("agent_path");
  return a;
}

// The change records of a "changes" object, or none when it is not one.
const json::Value* changesOf(Fields& f) { return f.Object("changes"); }

// Server "docs" and tool "search" give "mcp__docs__search". responseItem knows MCP function calls
// by the same "mcp__" prefix and ignores them, so the prefix must stay the same in both places.
std::string mcpName(const std::string& server, const std::string& tool) { return "mcp__" + server + "__" + tool; }

}  // namespace

// An empty reason reads as a plain interruption by the user. A reason without a sentence of its
// own is shown with blanks for underscores: "tool_limit" gives "[Request interrupted: tool
// limit]".
std::string abortText(std::string_view reason) {
  if (reason.empty() || reason == "interrupted") return "[Request interrupted by user]";
  if (reason == "replaced") return "[Request interrupted: a new turn replaced it]";
  if (reason == "review_ended") return "[Request interrupted: the review ended]";
  if (reason == "budget_limited") return "[Request interrupted: it reached its budget]";
  return "[Request interrupted: " + base::ReplaceAll(reason, "_", " ") + "]";
}

// Picks the reader by the payload's "type". Most branches read all the members they need first and
// ask f.ok() once after that, so one bad member drops the record; the branches that do not ask
// still give an entry. The whole line is passed along because lineID makes an id from it where the
// record has none.
EntryOrNone parser::event(std::string_view line, const json::Value& payload, base::Time t) {
  if (!payload.is_object()) return std::nullopt;
  Fields f(payload);
  const std::string kind = f.Str("type");
  const std::string turn_id = f.Str("turn_id");
  if (!f.ok() || kind.empty()) return std::nullopt;

  if (kind == "token_count") {
    Fields info = f.Nested("info");
    // An info that is missing or null carries no usage, so there is nothing to report.
    if (f.Raw("info") == nullptr || f.Raw("info")->is_null()) return std::nullopt;
    const auto total = info.Nested("last_token_usage").Int("total_tokens");
    const auto window = info.Int("model_context_window");
    // A missing total and a total of zero are both dropped here, which also makes the dereference
    // of total below valid. A missing window is no obstacle and is stored as 0.
    if (!f.ok() || total.value_or(0) == 0) return std::nullopt;
    convo::Entry e = entryOf("system", "usage", "", t);
    e.Usage = convo::Usage{*total, window.value_or(0)};
    return e;
  }
  if (kind == "task_started" || kind == "turn_started") return entryOf("activity", "", turn_id, t);
  if (kind == "user_message") {
    const std::string client_id = f.Str("client_id");
    std::string text = f.Str("message");
    const auto images = f.Strings("images");
    const auto local_images = f.Strings("local_images");
    if (!f.ok()) return std::nullopt;
    // A message of pictures alone would count as blank and be dropped by the next test, so it gets
    // a placeholder first. Blank text with one local image becomes "[Image]"; blank text with no
    // image gives no entry.
    if (base::TrimSpace(text).empty() && images.size() + local_images.size() > 0) text = "[Image]";
    if (base::TrimSpace(text).empty()) return std::nullopt;
    // No id of the message's own is read, so the line's hash serves: the same line parsed again
    // gets the same id.
    return userEntry(lineID(line), std::move(text), client_id, t);
  }
  if (kind == "turn_aborted") {
    // Members that do not decode count as absent.
    const std::string reason = f.Str("reason");
    const auto duration = millisOf(f.Int("duration_ms"));
    convo::Entry e = turnEnd(turn_id.empty() ? lineID(line) : turn_id, t);
    e.Interrupted = true;
    e.Texts = {abortText(reason)};
    if (duration) e.TurnDuration = *duration;
    return e;
  }
  if (kind == "task_complete" || kind == "turn_complete") {
    const auto duration = millisOf(f.Int("duration_ms"));
    Fields error = f.Nested("error");
    // Whether the turn failed depends on error being an object, not on its message. An object with
    // a blank message still sets TurnError, to the stock sentence; a null error leaves it unset.
    const bool has_error = f.Raw("error") != nullptr && f.Raw("error")->is_object();
    const std::string message = base::TrimSpace(error.Str("message"));
    convo::Entry e = turnEnd(turn_id, t);
    if (duration) e.TurnDuration = *duration;
    if (has_error) e.TurnError = message.empty() ? "The turn ended in an error." : message;
    return e;
  }
  if (kind == "agent_message" || kind == "agent_reasoning" || kind == "agent_reasoning_raw_content" ||
      kind == "thread_goal_updated" || kind == "thread_settings_applied") {
    // These kinds are known and give no entry on purpose. Without this list they would fall
    // through to unknown at the end and show up as placeholders.
    return std::nullopt;
  }
  if (kind == "item_completed") {
    const json::Value* item = f.Raw("item");
    if (item == nullptr) return std::nullopt;
    // The line's time and text go along with the item, which takes its id from the line when it
    // has none.
    return turnItem(line, *item, t);
  }
  if (kind == "web_search_end") {
    std::string call_id = f.Str("call_id");
    const std::string query = f.Str("query");
    if (!f.ok()) return std::nullopt;
    if (call_id.empty()) call_id = lineID(line);
    return toolStep(call_id, "WebSearch", inputOf({{"query", query}}), "", false, t);
  }
  if (kind == "patch_apply_end") {
    std::string call_id = f.Str("call_id");
    const json::Value* changes = changesOf(f);
    // Kept optional because an absent success is not a failure. With no success and no status the
    // patch counts as applied; success true with status "failed" counts as failed.
    const auto success = f.Bool("success");
    const std::string status = f.Str("status");
    const std::string stderr_text = f.Str("stderr");
    if (!f.ok()) return std::nullopt;
    // A success of true does not clear a bad status.
    const bool failed = (success && !*success) || (!status.empty() && status != "completed");
    if (call_id.empty()) call_id = lineID(line);
    // changes may be null here; fileChange then returns none.
    return fileChange(call_id, changes, failed, status, stderr_text, t);
  }
  if (kind == "mcp_tool_call_end") {
    std::string call_id = f.Str("call_id");
    Fields invocation = f.Nested("invocation");
    const std::string server = invocation.Str("server");
    const std::string tool = invocation.Str("tool");
    const json::Value* arguments = invocation.Raw("arguments");
    Fields result = f.Nested("result");
    const json::Value* ok = result.Raw("Ok");
    const json::Value* err = result.Raw("Err");
    const std::string err_text = result.Str("Err");
    bool ok_is_error = false;
    // An Ok value of the wrong shape fails the whole record, so this has to come before f.ok() is
    // asked. The same call fills ok_is_error, the tool's own error mark, which is used further
    // down.
    if (ok != nullptr && !ok->is_null() && !mcpResultShape(*ok, ok_is_error)) f.fail();
    if (!f.ok()) return std::nullopt;
    std::string text;
    bool is_error = false;
    // Err wins over Ok when both are present, and a null counts as absent for either. With
    // neither, the step has empty text and no error.
    if (err != nullptr && !err->is_null()) {
      text = err_text;
      is_error = true;
    } else if (ok != nullptr && !ok->is_null()) {
      text = mcpResultText(*ok);
      is_error = ok_is_error;
    }
    if (call_id.empty()) call_id = lineID(line);
    return toolStep(call_id, mcpName(server, tool), inputOf(argsMap(arguments)), std::move(text), is_error, t);
  }
  if (kind == "context_compacted") {
    return noticeEntry(lineID(line), "compaction", "Codex compacted the conversation to make room.", t);
  }
  if (kind == "exited_review_mode") return noticeEntry(lineID(line), "review", "Finished the review.", t);
  if (kind == "entered_review_mode") {
    // f.ok() is not asked after this read, so a hint that does not decode does not cost the
    // notice.
    const std::string hint = f.Str("user_facing_hint");
    return noticeEntry(lineID(line), "review", joinNonEmpty("Started a review", hint, ": "), t);
  }
  if (kind == "thread_rolled_back") {
    // One turn gives "by 1 turn." and three give "by 3 turns."; a missing, zero or negative count
    // gives the sentence without a number.
    const std::int64_t turns = f.Int("num_turns").value_or(0);
    const std::string text = turns > 0 ? base::Sprintf("Rolled the conversation back by %d turn%s.", turns,
                                                       turns == 1 ? "" : "s")
                                       : "Rolled the conversation back.";
    return noticeEntry(lineID(line), "rollback", text, t);
  }
  if (kind == "image_generation_end") return noticeEntry(lineID(line), "image", "Made an image.", t);
  if (kind == "sub_agent_activity") {
    const subAgentActivity activity = readActivity(f);
    if (!f.ok()) return std::nullopt;
    // The event's own id is preferred, with the line's hash in its place when it is empty.
    return subAgent(activity.event_id.empty() ? lineID(line) : activity.event_id, t, activity);
  }
  // The prefix keeps an event kind apart from an item or response item of the same name, and since
  // unknown logs once per kind, each of them is reported.
  return unknown(line, "event_msg/" + kind, t);
}

// Reads the item of an "item_completed" event. Its kinds largely mirror the events and response
// items read elsewhere, under other names and with slightly different members, so a change to one
// form usually needs a look at its twin. Here the item's own id is used for the entry, except
// where a spawned agent's label replaces it.
EntryOrNone parser::turnItem(std::string_view line, const json::Value& item, base::Time t) {
  if (!item.is_object()) return std::nullopt;
  Fields f(item);
  const std::string kind = f.Str("type");
  std::string id = f.Str("id");
  if (!f.ok() || kind.empty()) return std::nullopt;
  if (id.empty()) id = lineID(line);

  if (kind == "Plan") {
    std::string text = f.Str("text");
    // A blank plan gives no entry, but the text of any other is stored untrimmed.
    if (!f.ok() || base::TrimSpace(text).empty()) return std::nullopt;
    convo::Entry e = assistantEntry(id, t);
    e.Texts = {std::move(text)};
    return e;
  }
  if (kind == "Reasoning") return std::nullopt;
  if (kind == "Extension") {
    const std::string extension = f.Str("kind");
    // The extension's kind becomes part of the notice name: "timer" gives "extension:timer".
    return noticeEntry(id, extension.empty() ? "extension" : "extension:" + extension,
                       "Codex ran an extension's step.", t);
  }
  if (kind == "ImageView") {
    const std::string path = base::TrimPrefix(f.Str("path"), "file://");
    return toolStep(id, "Read", inputOf({{"file_path", path}}), "", false, t);
  }
  if (kind == "WebSearch") {
    return toolStep(id, "WebSearch", inputOf({{"query", f.Str("query")}}), "", false, t);
  }
  if (kind == "FileChange") {
    const json::Value* changes = changesOf(f);
    const std::string status = f.Str("status");
    const std::string stderr_text = f.Str("stderr");
    if (!f.ok()) return std::nullopt;
    // No success flag is read here, unlike in patch_apply_end, so the status decides alone. An
    // empty status counts as completed.
    const bool failed = !status.empty() && status != "completed";
    return fileChange(id, changes, failed, status, stderr_text, t);
  }
  if (kind == "HookPrompt") {
    std::vector<std::string> texts;
    if (const json::Value* fragments = f.List("fragments")) {
      for (const auto& fragment : *fragments) texts.push_back(base::TrimSpace(stringOf(member(fragment, "text"))));
    }
    return noticeEntry(id, "hook", joinNonEmpty("A hook asked it to go on", base::Join(texts, " "), ": "), t);
  }
  if (kind == "McpToolCall") {
    const std::string server = f.Str("server");
    const std::string tool = f.Str("tool");
    const json::Value* arguments = f.Raw("arguments");
    const std::string status = f.Str("status");
    const json::Value* result = f.Object("result");
    Fields error = f.Nested("error");
    const bool has_error = f.Raw("error") != nullptr && f.Raw("error")->is_object();
    const std::string error_message = error.Str("message");
    bool result_error = false;
    // As for the MCP event, a result of the wrong shape drops the item, and result_error takes the
    // tool's own error mark.
    if (result != nullptr && !mcpResultShape(*result, result_error)) f.fail();
    if (!f.ok()) return std::nullopt;
    std::string text = result != nullptr ? mcpResultText(*result) : "";
    bool is_error = status == "failed" || result_error;
    // The error is added to the result's text instead of replacing it, as Err does in the event
    // form: "partial" and "timed out" give "partial\ntimed out". An error object marks the step as
    // failed even when its message is empty.
    if (has_error) {
      text = joinNonEmpty(text, error_message, "\n");
      is_error = true;
    }
    return toolStep(id, mcpName(server, tool), inputOf(argsMap(arguments)), std::move(text), is_error, t);
  }
  if (kind == "UserMessage") {
    const std::string client_id = f.Str("client_id");
    std::string text;
    bool picture = false;
    if (const json::Value* content = f.List("content")) {
      for (const auto& part : *content) {
        Fields p(part);
        const std::string type = p.Str("type");
        const std::string part_text = p.Str("text");
        // One part that does not decode drops the whole message, so a message is never shown with
        // a piece missing.
        if (!p.ok()) return std::nullopt;
        // Text parts are joined with nothing between them: "ab" and "cd" become "abcd". Pictures
        // are only noted, and matter below when there is no text.
        if (type == "text") text += part_text;
        if (type == "image" || type == "local_image") picture = true;
      }
    }
    if (!f.ok()) return std::nullopt;
    if (base::TrimSpace(text).empty() && picture) text = "[Image]";
    if (base::TrimSpace(text).empty()) return std::nullopt;
    return userEntry(id, std::move(text), client_id, t);
  }
  if (kind == "AgentMessage") {
    convo::Entry e = assistantEntry(id, t);
    e.Phase = f.Str("phase");
    if (const json::Value* content = f.List("content")) {
      for (const auto& part : *content) {
        Fields p(part);
        std::string text = p.Str("text");
        if (!p.ok()) return std::nullopt;
        // Each part stays an element of its own, unlike the parts of a user message. Blank parts
        // are left out.
        if (!base::TrimSpace(text).empty()) e.Texts.push_back(std::move(text));
      }
    }
    if (!f.ok()) return std::nullopt;
    return e;
  }
  if (kind == "DynamicToolCall") {
    const std::string ns = f.Str("namespace");
    const std::string tool = f.Str("tool");
    const json::Value* arguments = f.Raw("arguments");
    const std::string status = f.Str("status");
    std::vector<std::string> texts;
    if (const json::Value* items = f.List("content_items")) {
      for (const auto& content : *items) {
        Fields c(content);
        texts.push_back(c.Str("text"));
        if (!c.ok()) return std::nullopt;
      }
    }
    const auto success = f.Bool("success");
    const std::string error = f.Str("error");
    if (!f.ok() || tool.empty()) return std::nullopt;
    // A namespace is set before the tool's name: "files" and "read" give "files__read", while an
    // empty namespace leaves "read".
    const std::string name = ns.empty() ? tool : ns + "__" + tool;
    // Any one of three signs makes it an error: the status, an explicit success of false, or an
    // error text. A missing success says nothing.
    const bool is_error = status == "failed" || (success && !*success) || !error.empty();
    return toolStep(id, name, inputOf(argsMap(arguments)), joinNonEmpty(base::Join(texts, "\n"), error, "\n"),
                    is_error, t);
  }
  if (kind == "ImageGeneration") return noticeEntry(id, "image", "Made an image.", t);
  if (kind == "CommandExecution") {
    const auto command = f.Strings("command");
    const std::string source = f.Str("source");
    const std::string status = f.Str("status");
    // The raw values are kept beside their texts because an empty string and a null read
    // differently below: an aggregated output of "" is taken as the whole output, while a null or
    // missing one falls back to stdout followed by stderr.
    const json::Value* aggregated = f.Raw("aggregated_output");
    const json::Value* stdout_raw = f.Raw("stdout");
    const json::Value* stderr_raw = f.Raw("stderr");
    const std::string aggregated_text = f.Str("aggregated_output");
    const std::string stdout_text = f.Str("stdout");
    const std::string stderr_text = f.Str("stderr");
    const auto exit_code = f.Int("exit_code");
    if (!f.ok()) return std::nullopt;
    json::Value input = {{"command", commandLine(command)}};
    if (source == "unified_exec_interaction") input["description"] = "Sent input to a running command";
    std::string text;
    if (aggregated != nullptr && !aggregated->is_null()) {
      text = aggregated_text;
    } else {
      const bool has_out = stdout_raw != nullptr && !stdout_raw->is_null();
      const bool has_err = stderr_raw != nullptr && !stderr_raw->is_null();
      text = joinNonEmpty(has_out ? stdout_text : "", has_err ? stderr_text : "", "\n");
    }
    const bool declined = status == "declined";
    // A missing exit code is no error, but a code other than 0 is one whatever the status says:
    // "completed" with exit code 2 is shown as failed.
    const bool is_error = status == "failed" || declined || (exit_code && *exit_code != 0);
    // A declined command has usually printed nothing, so the word stands in for its output; output
    // that does exist is kept.
    if (declined && base::TrimSpace(text).empty()) text = "Declined";
    return toolStep(id, "Bash", inputOf(std::move(input)), std::move(text), is_error, t);
  }
  if (kind == "ExitedReviewMode") return noticeEntry(id, "review", "Finished the review.", t);
  if (kind == "EnteredReviewMode") {
    return noticeEntry(id, "review", joinNonEmpty("Started a review", f.Str("user_facing_hint"), ": "), t);
  }
  if (kind == "ContextCompaction") {
    return noticeEntry(id, "compaction", "Codex compacted the conversation to make room.", t);
  }
  if (kind == "SubAgentActivity") {
    const subAgentActivity activity = readActivity(f);
    if (!f.ok()) return std::nullopt;
    // The item's id is used here, not the activity's event_id.
    return subAgent(id, t, activity);
  }
  if (kind == "FunctionCallOutput") {
    const std::string name = f.Str("name");
    const json::Value* output = f.Raw("output");
    // Outputs of exec session tools are dropped, just as responseItem ignores the calls to them.
    if (!f.ok() || name.empty() || isExecSessionTool(name)) return std::nullopt;
    const ScriptText result = scriptOutput(output != nullptr ? *output : nullValue());
    convo::Entry e = assistantEntry(id, t);
    // The use and its result share one id and one entry. No arguments are read from this item, so
    // the input is null.
    e.ToolUses.push_back({id, name, nullptr});
    // The script's own failure mark counts, as it does for response items.
    e.ToolResults.push_back({id, result.text, result.failed, false});
    return e;
  }
  if (kind == "CollabAgentToolCall") {
    const std::string tool = f.Str("tool");
    const std::string status = f.Str("status");
    const std::string prompt = f.Str("prompt");
    const auto receivers = f.Strings("receiver_thread_ids");
    const json::Value* states = f.Object("agents_states");
    if (!f.ok()) return std::nullopt;
    // Waiting starts no agent; it reports the states of those already running, so it takes a path
    // of its own. Other tools than these and spawn_agent give no entry.
    if (tool == "wait" || tool == "wait_agent") return agentStates(id, states, t);
    if (tool != "spawn_agent") return std::nullopt;
    const bool failed = status == "failed" || status == "interrupted";
    json::Value input = {{"description", clip(prompt, 200)}, {"prompt", prompt}};
    // A spawn that names its thread gets the label noteAgent gives for that thread, as entry id
    // and as use id, and no result here. Without a thread, or after a failure, there is no agent
    // to label, so the step below keeps the item's id and is complete with its result.
    if (!receivers.empty() && !receivers.front().empty() && !failed) {
      input["agent_id"] = receivers.front();
      const std::string label = noteAgent(receivers.front(), "");
      convo::Entry e = assistantEntry(label, t);
      e.ToolUses.push_back({label, "Agent", inputOf(std::move(input))});
      return e;
    }
    return toolStep(id, "Agent", inputOf(std::move(input)), "Agent started", failed, t);
  }
  return unknown(line, "item/" + kind, t);
}

}  // namespace pellora::codex
