// The permission prompts of Codex's approval requests: a short tool name,
// Codex's reason, what will happen, where and with what, and the answers
// the request takes. Free functions of the request's params, except the
// read of the remembered file changes.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "codex/appserver/appserver.h"
#include "codex/appserver/requests.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

// Applies to description, summary and detail separately, not to their sum.
constexpr std::size_t kCodexClipRunes = 20000;

// What a request gets when it names no usable decisions of its own; the order matches the one
// codexCommandBehaviors builds.
const std::vector<std::string>& defaultBehaviors() {
  static const std::vector<std::string> all{"allow", "allow_session", "deny"};
  return all;
}

// The script of "<shell> -lc '<script>'", else the command itself.
std::string unwrapCommand(const std::string& command) {
  std::string inner;
  if (RE2::FullMatch(command, *tables().codexShellWrapperRe, &inner)) return inner;
  return command;
}

// Counts runes rather than bytes, so the cut cannot split a UTF-8 character. A text of 20001 runes
// keeps its first 20000, then a line with the ellipsis.
std::string clipText(const std::string& text) {
  if (base::RuneCount(text) <= kCodexClipRunes) return text;
  return base::FirstRunes(text, kCodexClipRunes) + "\n…";
}

// A record of the params; an unreadable one leaves its members empty.
template <class T>
T paramsAs(const appserver::ServerRequest& r) {
  T out{};
  if (r.Params) (void)json::ReadValue(*r.Params, out);
  return out;
}

// A non-object, a missing key and a value that is not a string all give "", so callers test for
// empty and need no type checks of their own.
std::string strMember(const json::Value& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Null is also what a default-constructed value holds; discarded is the JSON library's mark for a
// failed parse.
bool emptyRaw(const json::Value& v) { return v.is_null() || v.is_discarded(); }

bool appServerWait(const protocol::Waiting& w) { return codexAppServerWait(w); }

}  // namespace

// Persist stays raw JSON because it may be one string or an array of strings; persists() reads
// both forms.
struct codexElicitationMeta {
  std::string ApprovalKind;
  json::Value Persist;
  std::string ToolName;
  std::string ToolTitle;
  json::Value ToolParams;

  bool persists(const std::string& scope) const {
    if (Persist.is_string()) return Persist.get<std::string>() == scope;
    if (!Persist.is_array()) return false;
    // The whole array is checked before any match counts: ["session", 3] grants nothing, although
    // "session" is in it.
    for (const auto& one : Persist) {
      if (!one.is_string()) return false;
    }
    for (const auto& one : Persist) {
      if (one.get<std::string>() == scope) return true;
    }
    return false;
  }
};

void from_json(json::Reader& r, codexElicitationMeta& v) {
  r.Read("codex_approval_kind", v.ApprovalKind);
  r.Read("persist", v.Persist);
  r.Read("tool_name", v.ToolName);
  r.Read("tool_title", v.ToolTitle);
  r.Read("tool_params", v.ToolParams);
}

namespace {

// Without metadata the result has an empty ApprovalKind, so isToolApproval answers false for it.
codexElicitationMeta metaOf(const appserver::Elicitation& e) {
  codexElicitationMeta meta;
  if (!emptyRaw(e.Meta)) (void)json::ReadValue(e.Meta, meta);
  return meta;
}

}  // namespace

protocol::PermissionPrompt codexClip(protocol::PermissionPrompt p) {
  p.description = clipText(p.description);
  p.summary = clipText(p.summary);
  p.detail = clipText(p.detail);
  return p;
}

// Unlike paramsAs, a failed read is an answer here: params that cannot be read are not a tool
// approval.
bool isToolApproval(const appserver::ServerRequest& r) {
  if (r.Method != "mcpServer/elicitation/request" || !r.Params) return false;
  appserver::Elicitation e;
  if (!json::ReadValue(*r.Params, e)) return false;
  return metaOf(e).ApprovalKind == "mcp_tool_call";
}

// Maps Codex's decisions to the prompt's behaviors in a fixed order, whatever order they came in.
// ["cancel", "accept"] gives allow, deny: session approval is left out because it was not offered,
// and either decline or cancel is enough for deny.
std::vector<std::string> codexCommandBehaviors(const std::vector<json::Value>& decisions) {
  if (decisions.empty()) return defaultBehaviors();
  std::set<std::string> offered;
  for (const auto& d : decisions) {
    // Decisions that are not strings are passed over; if nothing recognized remains, the defaults
    // are returned at the end.
    if (d.is_string()) offered.insert(d.get<std::string>());
  }
  std::vector<std::string> out;
  if (offered.count("accept")) out.push_back("allow");
  if (offered.count("acceptForSession")) out.push_back("allow_session");
  if (offered.count("decline") || offered.count("cancel")) out.push_back("deny");
  return out.empty() ? defaultBehaviors() : out;
}

// Turns a sandbox path entry into words. A special path of kind "some_dir" with subpath "docs"
// reads "some dir/docs". Unknown shapes come back as their JSON, so the person asked still sees
// what is requested.
std::string sandboxPath(const json::Value& path) {
  const std::string raw = json::Marshal(path).value_or("");
  if (!path.is_object()) return raw;
  std::string type = strMember(path, "type");
  if (type == "path") return strMember(path, "path");
  if (type == "glob_pattern") return strMember(path, "pattern");
  if (type == "special") {
    auto it = path.find("value");
    if (it == path.end() || !it->is_object()) return raw;
    std::string out = base::ReplaceAll(strMember(*it, "kind"), "_", " ");
    if (std::string p = strMember(*it, "path"); !p.empty()) out += " " + p;
    if (std::string sub = strMember(*it, "subpath"); !sub.empty()) out += "/" + sub;
    return out;
  }
  return raw;
}

// One line per kind of access. No profile gives no lines, while a profile that cannot be read
// gives a single line with its raw JSON, so the request is not shown as if it asked for nothing.
std::vector<std::string> permissionLines(const json::Value& profile) {
  if (emptyRaw(profile)) return {};
  appserver::PermissionProfile p;
  if (!profile.is_object() || !json::ReadValue(profile, p)) return {json::Marshal(profile).value_or("")};
  std::vector<std::string> lines;
  if (p.Network && p.Network->Enabled.value_or(false)) lines.push_back("Network access");
  if (!p.FileSystem) return lines;
  const auto& fs = *p.FileSystem;
  if (!fs.Read.empty()) lines.push_back("Read " + base::Join(fs.Read, ", "));
  if (!fs.Write.empty()) lines.push_back("Write " + base::Join(fs.Write, ", "));
  // The entries are listed only when both plain lists are empty; otherwise Read and Write alone
  // describe the file access.
  if (fs.Read.empty() && fs.Write.empty()) {
    for (const auto& entry : fs.Entries) {
      std::string word = entry.Access == "deny"    ? "No access to"
                         : entry.Access == "read"  ? "Read"
                         : entry.Access == "write" ? "Write"
                                                   : entry.Access;
      lines.push_back(word + " " + sandboxPath(entry.Path));
    }
  }
  return lines;
}

// Puts a space after each mark so the text lines up: "-a", "+b", " c" become "- a", "+ b", "  c".
// With added set, an unmarked line counts as new, which suits a new file given as bare content.
std::string markDiff(const std::string& diff, bool added) {
  std::string text = base::TrimRight(diff, "\n");
  if (text.empty()) return "";
  std::vector<std::string> lines = base::Split(text, "\n");
  for (auto& line : lines) {
    // Headers are tested before the single marks, or "+++ b/x" would turn into "+ ++ b/x".
    if (base::HasPrefix(line, "+++") || base::HasPrefix(line, "---") || base::HasPrefix(line, "***") ||
        base::HasPrefix(line, "@@")) {
      continue;
    }
    if (base::HasPrefix(line, "+")) {
      line = "+ " + line.substr(1);
    } else if (base::HasPrefix(line, "-")) {
      line = "- " + line.substr(1);
    } else if (added) {
      line = "+ " + line;
    } else {
      // A context line loses its own leading space before two are put in front, so its text starts
      // in the same column as that of the marked lines.
      line = "  " + (base::HasPrefix(line, " ") ? line.substr(1) : line);
    }
  }
  return base::Join(lines, "\n");
}

// Returns summary and detail. All or nothing: if the value is not an array, or one element is not
// an object, the summary is empty and the detail holds the whole JSON.
std::pair<std::string, std::string> fileChangePreview(const json::Value& changes) {
  if (!changes.is_array()) return {"", json::Marshal(changes).value_or("")};
  for (const auto& c : changes) {
    if (!c.is_object()) return {"", json::Marshal(changes).value_or("")};
  }
  std::vector<std::string> summary, detail;
  for (const auto& c : changes) {
    std::string path = strMember(c, "path");
    // The contains check is needed: indexing a const JSON object with a missing key is undefined
    // behavior.
    const json::Value kind = c.contains("kind") ? c["kind"] : json::Value();
    std::string type = strMember(kind, "type");
    std::string line = path;
    if (type == "add") line += " (new)";
    if (type == "delete") line += " (deleted)";
    if (std::string move = strMember(kind, "move_path"); !move.empty()) line += " → " + move;
    summary.push_back(line);
    // With a single change the summary already names the file; with several, the path separates
    // one diff from the next.
    if (changes.size() > 1) detail.push_back(path);
    if (std::string marked = markDiff(strMember(c, "diff"), type == "add"); !marked.empty()) detail.push_back(marked);
  }
  return {base::Join(summary, "\n"), base::Join(detail, "\n")};
}

// Collects the paths from the patch's file headers, so "*** Add File: a.txt" adds "a.txt" to the
// summary. The headers also stay in the detail, as markDiff leaves "***" lines alone.
std::pair<std::string, std::string> patchPreview(const std::string& patch) {
  std::vector<std::string> summary;
  for (const auto& line : base::Split(patch, "\n")) {
    for (const char* head : {"*** Update File: ", "*** Add File: ", "*** Delete File: "}) {
      if (base::HasPrefix(line, head)) summary.push_back(base::TrimSpace(line.substr(std::string_view(head).size())));
    }
  }
  return {base::Join(summary, "\n"), markDiff(patch, false)};
}

protocol::PermissionPrompt Daemon::codexPrompt(const appserver::ServerRequest& r, const protocol::Waiting& current) {
  protocol::PermissionPrompt p;
  // True when the session already waits on a prompt that did not come from the app-server; its
  // fields then fill gaps in the request below.
  const bool hookPrompt = current.prompt && !appServerWait(current);
  if (r.Method == "item/commandExecution/requestApproval") {
    auto a = paramsAs<appserver::CommandApproval>(r);
    p.tool = "Bash";
    p.description = a.Reason;
    p.behaviors = codexCommandBehaviors(a.AvailableDecisions);
    std::string command = unwrapCommand(a.Command);
    std::vector<std::string> detail;
    // For a network request the host is what gets approved, so it takes the summary and the
    // command moves to the detail.
    if (a.NetworkApprovalContext_) {
      p.summary = "Network access to " + a.NetworkApprovalContext_->Host;
      if (!a.NetworkApprovalContext_->Protocol.empty()) p.summary += " (" + a.NetworkApprovalContext_->Protocol + ")";
      if (!command.empty()) detail.push_back("for " + command);
    } else if (a.Kind == "writeStdin") {
      p.summary = "Input to a command that is running";
      if (!command.empty()) detail.push_back(command);
    } else {
      p.summary = command;
    }
    if (!a.Cwd.empty()) detail.push_back("in " + a.Cwd);
    if (auto lines = permissionLines(a.AdditionalPermissions); !lines.empty()) {
      detail.push_back("with " + base::Join(lines, "; "));
    }
    p.detail = base::Join(detail, "\n");
  } else if (r.Method == "item/fileChange/requestApproval") {
    auto a = paramsAs<appserver::FileChangeApproval>(r);
    p.tool = "Edit";
    p.description = a.Reason;
    p.behaviors = defaultBehaviors();
    std::string item = a.ItemID.empty() ? r.ItemID : a.ItemID;
    // Looked up by thread and item id; null means no changes are remembered for that item, and the
    // hook's patch is tried instead.
    json::Value changes = codexAsked->changesOf(r.ThreadID, item);
    if (!changes.is_null()) {
      std::tie(p.summary, p.detail) = fileChangePreview(changes);
    } else if (hookPrompt && current.prompt->HookInput.is_object()) {
      if (std::string patch = strMember(current.prompt->HookInput, "command"); !patch.empty()) {
        std::tie(p.summary, p.detail) = patchPreview(patch);
      }
    }
    // Also reached when fileChangePreview could not read the changes: the summary becomes generic
    // while the raw JSON stays in the detail.
    if (p.summary.empty()) {
      p.summary = a.GrantRoot.empty() ? "A change to the files" : "Write access under " + a.GrantRoot;
    }
  } else if (r.Method == "item/permissions/requestApproval") {
    auto a = paramsAs<appserver::PermissionsApproval>(r);
    p.tool = "Permissions";
    p.description = a.Reason;
    p.behaviors = defaultBehaviors();
    auto lines = permissionLines(a.Permissions);
    p.summary = lines.empty() ? "More access than the sandbox gives" : base::Join(lines, "\n");
    if (!a.Cwd.empty()) p.detail = "in " + a.Cwd;
  } else if (r.Method == "mcpServer/elicitation/request") {
    auto e = paramsAs<appserver::Elicitation>(r);
    codexElicitationMeta meta = metaOf(e);
    // Name by preference: the tool's title, the name the waiting hook prompt already shows, one
    // built from server and tool such as "mcp__files__read", then the server alone.
    if (!meta.ToolTitle.empty()) {
      p.tool = meta.ToolTitle;
    } else if (hookPrompt && base::HasPrefix(current.tool, "mcp__")) {
      p.tool = current.tool;
    } else if (!meta.ToolName.empty()) {
      p.tool = "mcp__" + e.ServerName + "__" + meta.ToolName;
    } else {
      p.tool = "mcp__" + e.ServerName;
    }
    p.description = e.Message;
    p.summary = "A tool of the " + e.ServerName + " MCP server";
    if (!emptyRaw(meta.ToolParams)) p.detail = json::Marshal(meta.ToolParams, json::Indent::kTwoSpaces).value_or("");
    p.behaviors = {"allow"};
    // Session approval is offered only if the metadata lists it; allow and deny are there either
    // way.
    if (meta.persists("session")) p.behaviors.push_back("allow_session");
    p.behaviors.push_back("deny");
  } else {
    p.tool = r.Method;
    p.summary = "Codex is asking something Pellora cannot show";
    // Leaves without setting behaviors, so a request of an unknown kind offers no answers from
    // here.
    return p;
  }
  return codexClip(std::move(p));
}

}  // namespace pellora::daemon
