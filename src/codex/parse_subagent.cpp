// Multi-agent records: subagents spawned, waited for and reporting back,
// shown in the parent's transcript as Agent tool uses and their results.
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "codex/convert.h"
#include "codex/fields.h"
#include "codex/parse.h"
#include "json/parse.h"

namespace pellora::codex {
namespace {

// Once agents_ holds this many threads, noteAgent empties it together with paths_ before it adds
// the next one.
constexpr std::size_t kAgentLimit = 1024;
// Applied separately to prompts_ and collab_, each of which is emptied whole when it reaches this
// size.
constexpr std::size_t kCallLimit = 4096;

// A bare "wait" is not matched here. collabCall first renames it to "wait_agent" when its
// arguments show that it waits for agents.
bool isMultiAgentTool(std::string_view name) {
  return name == "spawn_agent" || name == "send_input" || name == "resume_agent" || name == "wait_agent" ||
         name == "close_agent" || name == "send_message" || name == "followup_task" || name == "interrupt_agent" ||
         name == "list_agents";
}

// The label is both the entry's id and the tool use's id, so a later result that carries the same
// label from agentCall pairs with this use.
convo::Entry agentStarted(const std::string& label, json::Value input, base::Time t) {
  convo::Entry e = assistantEntry(label, t);
  e.ToolUses.push_back({label, "Agent", inputOf(std::move(input))});
  return e;
}

// "/root/explorer" gives "explorer", and a path without a slash comes back whole. A trailing slash
// gives an empty string, for which subAgent falls back to "Subagent".
std::string lastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text of a mail's content: a string, or the texts of a list of parts.
std::string mailText(const json::Value* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (content->is_array()) {
    for (const auto& part : *content) text += stringOf(member(part, "text"));
  }
  return text;
}

// What one reported state means for the transcript. When final is false there is nothing to show
// yet, and agentStates skips the agent.
struct stateResult {
  std::string text;
  bool error = false;
  bool final = false;
};

// Only the completed and errored states use the message. An unlisted state such as "running" falls
// through to the default result, which is not final.
stateResult stateText(std::string_view state, std::string_view message) {
  if (state == "completed") {
    const std::string trimmed = base::TrimSpace(message);
    return {trimmed.empty() ? "Agent finished" : trimmed, false, true};
  }
  // With "disk full" this reads "Agent errored: disk full", and with an empty message just "Agent
  // errored". agentMail recognises the form with the colon as an error.
  if (state == "errored") return {joinNonEmpty("Agent errored", message, ": "), true, true};
  if (state == "interrupted") return {"Agent interrupted", true, true};
  if (state == "shutdown") return {"Agent shut down.", false, true};
  if (state == "not_found" || state == "notFound") return {"Agent was not found.", true, true};
  return {};
}

// Accepts three shapes: a bare string such as "shutdown", an object with status and message
// members, and an object keyed by the state itself, such as {"completed":"Found it."}. Other
// shapes give a result that is not final.
stateResult agentState(const json::Value& status) {
  if (status.is_string()) return stateText(status.get<std::string>(), "");
  // The empty check also protects the begin() dereference below.
  if (!status.is_object() || status.empty()) return {};
  if (const json::Value* state = member(status, "status")) {
    return stateText(stringOf(state), stringOf(member(status, "message")));
  }
  // One member named after the state, holding its message.
  const auto& [name, value] = *status.get_ref<const json::Value::object_t&>().begin();
  return stateText(name, stringOf(&value));
}

}  // namespace

// Underscores and dashes become spaces, runs of spaces shrink to one, and the first letter is
// raised: "fix_the-login  page" becomes "Fix the login page". A name of separators alone gives an
// empty string.
std::string humanTaskName(std::string_view name) {
  std::string spaced(name);
  for (char& c : spaced) {
    if (c == '_' || c == '-') c = ' ';
  }
  std::string joined = base::Join(base::Fields(spaced), " ");
  if (joined.empty()) return "";
  // The first letter may take several bytes, so it is decoded whole and first.size bytes are
  // skipped when the rest is appended.
  const base::DecodedRune first = base::DecodeRune(joined);
  std::string out;
  base::EncodeRune(out, base::ToUpperRune(first.rune));
  return out + joined.substr(first.size);
}

// Reads a mail laid out as header lines followed by a payload. It gives nothing unless the trimmed
// text starts with the final answer header and has a line starting with "Payload:".
std::optional<finalAnswer> FinalAnswer(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (!base::HasPrefix(trimmed, "Message Type: FINAL_ANSWER")) return std::nullopt;
  const std::size_t payload = trimmed.find("\nPayload:");
  if (payload == std::string::npos) return std::nullopt;
  finalAnswer out;
  for (const std::string& header : base::Split(std::string_view(trimmed).substr(0, payload), "\n")) {
    const std::string line = base::TrimSpace(header);
    // A repeated Sender header replaces the earlier one. The 7 is the length of "Sender:".
    if (base::HasPrefix(line, "Sender:")) out.sender = base::TrimSpace(line.substr(7));
  }
  // The 9 covers the newline and "Payload:". The answer may run over several lines and may be
  // empty.
  out.answer = base::TrimSpace(std::string_view(trimmed).substr(payload + 9));
  return out;
}

// Records a thread, and its path if known, so that later reports naming either one reach the same
// label.
std::string parser::noteAgent(const std::string& thread, const std::string& path) {
  std::lock_guard lock(mu_);
  if (agents_.size() >= kAgentLimit) {
    // Both maps go together because the values in paths_ are threads noted here. Labels looked up
    // by thread stay the same afterwards, but an older path no longer leads to its thread.
    agents_ = {};
    paths_ = {};
  }
  agents_[thread] = "agent-" + thread;
  if (!path.empty()) paths_[path] = thread;
  return "agent-" + thread;
}

// Finds the label that a result must carry. A given thread wins over the path, and a path is first
// turned into its thread through paths_. An unknown path is used as it stands, as in
// "agent-/root/x".
std::string parser::agentCall(const std::string& thread_id, const std::string& path) {
  std::lock_guard lock(mu_);
  std::string thread = thread_id;
  if (thread.empty()) {
    if (auto it = paths_.find(path); it != paths_.end()) thread = it->second;
  }
  if (thread.empty()) return "agent-" + path;
  if (auto it = agents_.find(thread); it != agents_.end()) return it->second;
  return "agent-" + thread;
}

// A started activity becomes an Agent tool use, an interrupted one a result for it. Other kinds,
// and activities with neither thread nor path, give no entry.
EntryOrNone parser::subAgent(const std::string& id, base::Time t, const subAgentActivity& activity) {
  const std::string& thread = activity.agent_thread_id;
  const std::string& path = activity.agent_path;
  if (thread.empty() && path.empty()) return std::nullopt;
  if (activity.kind == "started") {
    std::string description = humanTaskName(path.empty() ? "" : lastElement(path));
    if (description.empty()) description = "Subagent";
    json::Value input = {{"description", description}};
    if (!path.empty()) input["agent_path"] = path;
    if (!thread.empty()) input["agent_id"] = thread;
    // Without a thread there is nothing to record, so the label comes from the path alone. With
    // one, noteAgent also links the path, which lets agentMail find this agent by its sender path.
    const std::string label = thread.empty() ? agentCall("", path) : noteAgent(thread, path);
    return agentStarted(label, std::move(input), t);
  }
  if (activity.kind == "interrupted") {
    convo::Entry e = assistantEntry(id, t);
    // The entry keeps the activity's own id, while the result points to the agent's label.
    e.ToolResults.push_back({agentCall(thread, path), "Agent interrupted", true, true});
    return e;
  }
  return std::nullopt;
}

EntryOrNone parser::agentMail(std::string_view line, const json::Value& payload, base::Time t) {
  Fields f(payload);
  const std::string type = f.Str("type");
  const std::string id = f.Str("id");
  const std::string author = f.Str("author");
  f.Str("recipient");
  const json::Value* content = f.Raw("content");
  if (!f.ok() || (!type.empty() && type != "agent_message")) return std::nullopt;
  const auto answer = FinalAnswer(mailText(content));
  if (!answer) return std::nullopt;
  // The Sender header inside the text takes precedence over the record's author.
  const std::string sender = answer->sender.empty() ? author : answer->sender;
  // Mail has no error flag, so failure is read from the wording, which matches phrases that
  // stateText produces.
  const bool error = base::HasPrefix(answer->answer, "Agent errored:") || answer->answer == "Agent was not found.";
  convo::Entry e = assistantEntry(id.empty() ? lineID(line) : id, t);
  e.ToolResults.push_back(
      {agentCall("", sender), answer->answer.empty() ? "Agent finished" : answer->answer, error, true});
  return e;
}

// Gives one entry with a result for each agent in a final state, or nothing if there is none.
EntryOrNone parser::agentStates(const std::string& id, const json::Value* statuses, base::Time t) {
  if (statuses == nullptr || !statuses->is_object()) return std::nullopt;
  // Sorting by thread makes the order of the results independent of the record. The pointers refer
  // into statuses, which must outlive the loop.
  std::map<std::string, const json::Value*> sorted;
  for (const auto& [thread, status] : statuses->get_ref<const json::Value::object_t&>()) sorted[thread] = &status;
  convo::Entry e = assistantEntry(id, t);
  for (const auto& [thread, status] : sorted) {
    const stateResult state = agentState(*status);
    if (!state.final) continue;
    e.ToolResults.push_back({agentCall(thread, ""), state.text, state.error, true});
  }
  if (e.ToolResults.empty()) return std::nullopt;
  return e;
}

// Returns true when the call belongs to the multi-agent tools and needs no entry of its own. What
// is noted here decides how collabOutput treats the output that follows.
bool parser::collabCall(const std::string& call_id, const std::string& name_in, const std::string& ns_in,
                        const json::Value& arguments) {
  std::string name = name_in;
  std::string ns = ns_in;
  auto has = [&](std::string_view key) {
    const json::Value* v = member(arguments, key);
    return v != nullptr && !v->is_null();
  };
  // Plain "wait" is also an ordinary tool name, so a non-null targets or ids member is needed to
  // take it as a wait for agents.
  if (name == "wait" && ns.empty() && (has("targets") || has("ids"))) {
    name = "wait_agent";
    ns = "multi_agent_v1";
  }
  if (!isMultiAgentTool(name) || !(ns.empty() || ns == "multi_agent_v1" || ns == "collaboration")) return false;
  // Without a namespace only spawn_agent can count as v1, and only if it has no task_name. A bare
  // wait_agent is therefore ignored.
  const bool v1 = ns == "multi_agent_v1" || (ns.empty() && name == "spawn_agent" && member(arguments, "task_name") == nullptr);
  if (!v1) {
    ignore(call_id);
  } else if (name == "wait_agent") {
    noteCollab(call_id, "wait_agent");
  } else if (name == "spawn_agent") {
    noteCollab(call_id, "spawn_agent");
    // The prompt is kept because the agent's id is known only once the output arrives.
    notePrompt(call_id, stringOf(member(arguments, "message")));
  } else {
    ignore(call_id);
  }
  return true;
}

void parser::notePrompt(const std::string& id, const std::string& prompt) {
  std::lock_guard lock(mu_);
  // Also creates the map on first use. At the limit the older prompts are dropped, and their
  // spawns later show an empty prompt.
  if (!prompts_ || prompts_->size() >= kCallLimit) prompts_.emplace();
  (*prompts_)[id] = prompt;
}

// Removes the prompt as it returns it, so a second call for the same id gives an empty string.
std::string parser::takePrompt(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!prompts_) return "";
  auto it = prompts_->find(id);
  if (it == prompts_->end()) return "";
  std::string prompt = std::move(it->second);
  prompts_->erase(it);
  return prompt;
}

void parser::noteCollab(const std::string& id, const std::string& kind) {
  std::lock_guard lock(mu_);
  if (collab_.size() >= kCallLimit) collab_ = {};
  collab_[id] = kind;
}

// Leaves the kind in place, unlike takePrompt.
std::optional<std::string> parser::collabKind(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = collab_.find(id); it != collab_.end()) return it->second;
  return std::nullopt;
}

// Turns the output of a call noted by collabCall into an entry: the final states for a wait, the
// started agent or the refusal for a spawn.
EntryOrNone parser::collabOutput(const std::string& call_id, const std::string& kind, const std::string& text,
                                 base::Time t) {
  if (kind == "wait_agent") {
    auto doc = json::Parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* status = member(*doc, "status");
    if (status != nullptr && !status->is_null() && !status->is_object()) return std::nullopt;
    return agentStates(call_id + ":output", status, t);
  }
  if (kind == "spawn_agent") {
    const std::string prompt = takePrompt(call_id);
    json::Value input = {{"description", clip(prompt, 200)}, {"prompt", prompt}};
    // Only a JSON object with a non-empty agent_id counts as a started agent. Any other output is
    // shown as the reason for the failure.
    if (auto doc = json::Parse(text); doc && doc->is_object()) {
      const std::string agent_id = stringOf(member(*doc, "agent_id"));
      if (!agent_id.empty()) {
        input["agent_id"] = agent_id;
        return agentStarted(noteAgent(agent_id, ""), std::move(input), t);
      }
    }
    const std::string trimmed = base::TrimSpace(text);
    convo::Entry e = assistantEntry(call_id, t);
    e.ToolUses.push_back({call_id, "Agent", inputOf(std::move(input))});
    // No agent exists to refer to, so the use and its failed result share the call's id, and the
    // result is not marked as coming from a subagent.
    e.ToolResults.push_back({call_id, trimmed.empty() ? "The agent was not started" : trimmed, true, false});
    return e;
  }
  return std::nullopt;
}

}  // namespace pellora::codex
