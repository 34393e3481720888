/*
 * Converts transcript entries into feed records one at a time, carrying over the names of tool
 * calls that await a result and the state of the last local command. Convert handles messages
 * itself and passes local commands and system records to helpers; results then pairs tool results
 * with the remembered names. Entries must arrive in transcript order, or results lose their tool
 * name and output is credited to the wrong command.
 */
#include "convo/feed.h"

#include <algorithm>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "json/marshal.h"

namespace pellora::convo {
namespace {

// The pattern is compiled once and never freed, so it stays usable during static destruction. Its
// alternatives cover ESC [ sequences such as the bold code ESC[1m, ESC ] strings ended by BEL or
// ESC \, and two-character escapes. An ESC ] string without an end falls to the last one, which
// removes only those two characters.
const re2::RE2& ansiEscapeRE() {
  static const re2::RE2* const re = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return new re2::RE2(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_])", options);
  }();
  return *re;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A copy of `v` with every object's members in byte order of their names,
// as Go writes a map.
json::Value sortedMembers(const json::Value& v) {
  // Arrays keep their order; only the objects inside them are rearranged.
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const json::Value& item : v) out.push_back(sortedMembers(item));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  keys.reserve(v.size());
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  // std::string compares bytes as unsigned, so names that start with a non-ASCII character come
  // after ASCII ones.
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  for (const std::string& key : keys) out[key] = sortedMembers(v.at(key));
  return out;
}

// An absent input, a JSON null and a value Marshal gives no text for all become {}, so a tool call
// still has a JSON body.
std::string inputBody(const ToolUse& u) {
  if (!u.Input || u.Input->is_null()) return "{}";
  auto text = json::Marshal(sortedMembers(*u.Input));
  return text ? *text : "{}";
}

protocol::FeedEntry record(const Entry& e, std::string id, std::string kind, std::string_view body,
                           std::string tool, bool is_error, std::string key) {
  protocol::FeedEntry f = protocol::NewFeedEntry(std::move(id), std::move(kind), body, std::move(tool), is_error,
                                                 e.Timestamp);
  f.key = std::move(key);
  return f;
}

// The index is the position in Texts with skipped blanks counted, so {"", "hello"} under u1 yields
// the single key u1:1.
std::string indexedKey(const std::string& uuid, std::size_t i) { return base::Sprintf("%s:%d", uuid, i); }

}  // namespace

std::string tagContent(std::string_view text, std::string_view tag) {
  // Only the bare form of the tag is found; one written with attributes counts as absent.
  const std::string open = "<" + std::string(tag) + ">";
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return "";
  const std::string_view rest = text.substr(start + open.size());
  const std::size_t end = rest.find("</" + std::string(tag) + ">");
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

std::string stripANSI(std::string_view text) {
  std::string out(text);
  if (text.find('\x1b') == std::string_view::npos) return out;
  re2::RE2::GlobalReplace(&out, ansiEscapeRE(), "");
  return out;
}

std::vector<protocol::FeedEntry> FeedTracker::Convert(const Entry& e) {
  std::vector<protocol::FeedEntry> out;
  if (e.IsSidechain || e.Type == "queue-operation") return out;
  // This must come before the type checks, since a local entry may also have type "user" and its
  // raw tags would then be shown as a prompt.
  if (e.Local) {
    convertLocal(e, out);
    return out;
  }
  if (e.Type == "user") {
    // The return comes before afterCommand is cleared, so several such entries in a row stay
    // hidden. One that carries tool results is shown in full, its text included.
    if (e.Meta && afterCommand && e.ToolResults.empty()) return out;
    // An entry holding only tool results leaves the flag set, so a prompt that follows it can
    // still be hidden.
    if (!e.Texts.empty()) afterCommand = false;
    for (std::size_t i = 0; i < e.Texts.size(); ++i) {
      if (blank(e.Texts[i])) continue;
      out.push_back(record(e, e.UUID, "user_text", e.Texts[i], "", false, indexedKey(e.UUID, i)));
    }
    results(e, out);
  } else if (e.Type == "system") {
    convertSystem(e, out);
  } else if (e.Type == "assistant") {
    afterCommand = false;
    for (std::size_t i = 0; i < e.Texts.size(); ++i) {
      if (blank(e.Texts[i])) continue;
      protocol::FeedEntry f = record(e, e.UUID, "assistant_text", e.Texts[i], "", false, indexedKey(e.UUID, i));
      f.final = e.Phase == "final_answer";
      out.push_back(std::move(f));
    }
    for (const ToolUse& u : e.ToolUses) {
      // Names are stored before results runs, so a result in the same entry finds its call.
      tools[u.ID] = u.Name;
      out.push_back(record(e, u.ID, "tool_call", inputBody(u), u.Name, false, u.ID + ":call"));
    }
    results(e, out);
  } else if (e.Type == "attachment" && e.Queued) {
    // Unlike the other texts, blank queued prompts are kept.
    for (std::size_t i = 0; i < e.Texts.size(); ++i) {
      protocol::FeedEntry f =
          record(e, e.UUID, "user_text", e.Texts[i], "", false, base::Sprintf("%s:queued:%d", e.UUID, i));
      f.queued = true;
      out.push_back(std::move(f));
    }
  }
  return out;
}

void FeedTracker::results(const Entry& e, std::vector<protocol::FeedEntry>& out) {
  for (const ToolResult& r : e.ToolResults) {
    std::string tool;
    // The name is handed out once and then forgotten, which keeps the map to open calls; a second
    // result for the same id, or one for an unknown id, gets an empty tool name.
    if (const auto it = tools.find(r.ToolUseID); it != tools.end()) {
      tool = std::move(it->second);
      tools.erase(it);
    }
    out.push_back(record(e, r.ToolUseID, "tool_result", r.Content, std::move(tool), r.IsError,
                         r.ToolUseID + ":result"));
  }
}

void FeedTracker::convertSystem(const Entry& e, std::vector<protocol::FeedEntry>& out) {
  if (e.Subtype == "notice") {
    for (std::size_t i = 0; i < e.Texts.size(); ++i) {
      if (blank(e.Texts[i])) continue;
      out.push_back(record(e, e.UUID, "notice", e.Texts[i], e.Notice, false,
                           base::Sprintf("%s:notice:%d", e.UUID, i)));
    }
    return;
  }
  if (e.Subtype != "turn_duration") return;
  // An error and an interruption can both come from one entry, error first. A turn that ended with
  // neither adds nothing to the feed.
  if (!e.TurnError.empty()) out.push_back(record(e, e.UUID, "notice", e.TurnError, "error", true, e.UUID + ":error"));
  if (e.Interrupted) {
    std::string body = base::TrimSpace(base::Join(e.Texts, "\n"));
    if (body.empty()) body = "[Request interrupted by user]";
    out.push_back(record(e, e.UUID, "user_text", body, "", false, e.UUID + ":interrupted"));
  }
}

void FeedTracker::convertLocal(const Entry& e, std::vector<protocol::FeedEntry>& out) {
  for (std::size_t i = 0; i < e.Texts.size(); ++i) {
    const std::string text = base::TrimSpace(e.Texts[i]);
    if (base::HasPrefix(text, "<local-command-caveat>")) continue;
    if (base::Contains(text, "<command-name>")) {
      std::string name = base::TrimSpace(tagContent(text, "command-name"));
      // Skipping here leaves the previous command in place, so later output keeps its label.
      if (name.empty()) continue;
      if (name.front() != '/') name = "/" + name;
      const std::string args = base::TrimSpace(tagContent(text, "command-args"));
      const std::string body = args.empty() ? name : name + " " + args;
      // Output usually arrives in a later entry, so the name is kept to label it there;
      // afterCommand makes Convert hide the prompt the command expands into.
      command = name;
      afterCommand = true;
      protocol::FeedEntry f = record(e, e.UUID, "user_text", body, "", false, indexedKey(e.UUID, i));
      f.command = name;
      out.push_back(std::move(f));
      continue;
    }
    if (base::HasPrefix(text, "<bash-input>")) {
      command = "!";
      afterCommand = true;
      protocol::FeedEntry f = record(e, e.UUID, "user_text", "!" + base::TrimSpace(tagContent(text, "bash-input")),
                                     "", false, indexedKey(e.UUID, i));
      f.command = "!";
      out.push_back(std::move(f));
      continue;
    }
    std::string stdout_text, stderr_text;
    if (base::Contains(text, "<local-command-stdout>") || base::Contains(text, "<local-command-stderr>")) {
      stdout_text = tagContent(text, "local-command-stdout");
      stderr_text = tagContent(text, "local-command-stderr");
    } else if (base::Contains(text, "<bash-stdout>") || base::Contains(text, "<bash-stderr>")) {
      stdout_text = tagContent(text, "bash-stdout");
      stderr_text = tagContent(text, "bash-stderr");
    } else {
      // Text without a known tag is taken whole as standard output.
      stdout_text = text;
    }
    // Escapes are removed before trimming so that white space enclosed by them goes too; text made
    // only of escapes and spaces ends up empty and gives no record.
    stdout_text = base::TrimSpace(stripANSI(stdout_text));
    stderr_text = base::TrimSpace(stripANSI(stderr_text));
    std::string body = stdout_text;
    if (body.empty()) {
      body = stderr_text;
    } else if (!stderr_text.empty()) {
      body += "\n" + stderr_text;
    }
    if (body.empty()) continue;
    // Output counts as an error only when stderr is all there is: "a" with "b" on stderr gives
    // "a\nb" and no error flag.
    out.push_back(record(e, e.UUID, "command_output", body, command, !stderr_text.empty() && stdout_text.empty(),
                         indexedKey(e.UUID, i)));
  }
}

}  // namespace pellora::convo
