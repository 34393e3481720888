#include "plugin/api.h"

#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "re2/re2.h"

namespace pellora::plugin {
namespace {

std::string stringArg(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return "";
  return base::TrimSpace(it->get<std::string>());
}

// The path with its symbolic links resolved; the cleaned path itself when
// it does not exist.
std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return base::Clean(path);
}

// A gh object's member, or null.
json::Value member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? json::Value(nullptr) : *it;
}

json::Value shapePR(const json::Value& in) {
  json::Value out = json::Value::object();
  for (const char* key : {"number", "title", "state", "isDraft", "author", "createdAt", "mergedAt", "url"})
    out[key] = member(in, key);
  if (out["author"].is_object()) out["author"] = member(out["author"], "login");
  return out;
}

json::Value shapeIssue(const json::Value& in) {
  json::Value out = json::Value::object();
  for (const char* key : {"number", "title", "state", "labels", "createdAt", "closedAt", "url"})
    out[key] = member(in, key);
  json::Value names = nullptr;
  if (out["labels"].is_array()) {
    for (const auto& label : out["labels"]) {
      if (!label.is_object()) continue;
      if (names.is_null()) names = json::Value::array();
      names.push_back(member(label, "name"));
    }
  }
  out["labels"] = names;
  return out;
}

std::int64_t runSeconds(const json::Value& started, const json::Value& updated) {
  if (!started.is_string() || !updated.is_string()) return 0;
  auto s = base::ParseRFC3339(started.get<std::string>());
  auto u = base::ParseRFC3339(updated.get<std::string>());
  if (!s || !u || s->IsZero() || !u->After(*s)) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(u->Sub(*s)).count();
}

json::Value shapeRun(const json::Value& in) {
  json::Value out = json::Value::object();
  for (const char* key : {"databaseId", "workflowName", "displayTitle", "headBranch", "event", "status",
                          "conclusion", "createdAt", "startedAt", "updatedAt", "url"})
    out[key] = member(in, key);
  out["duration_s"] = runSeconds(out["startedAt"], out["updatedAt"]);
  return out;
}

}  // namespace

int IntArg(const json::Value& args, std::string_view key, int def, int max) {
  if (!args.is_object()) return def;
  auto it = args.find(std::string(key));
  if (it == args.end()) return def;
  std::string text;
  if (auto raw = json::RawNumberText(*it)) text = std::string(*raw);
  else if (it->is_number_integer()) text = it->dump();
  else return def;
  static const re2::RE2 integer("-?[0-9]+");
  if (!re2::RE2::FullMatch(text, integer)) return def;
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return text[0] == '-' ? def : max;
  if (v < 1) return def;
  if (v > max) return max;
  return static_cast<int>(v);
}

base::Result<json::Value> HostAPI::Call(const base::Context& ctx, const Plugin& plugin, std::string_view name,
                                        const json::Value& args) {
  const int limit = IntArg(args, "limit", 20, 100);
  if (name == "git.log") return gitLog(ctx, plugin, args, limit);
  if (name == "github.prs" || name == "github.issues" || name == "github.runs") return ghList(ctx, name, args, limit);
  if (name == "sessions.summaries") return Sessions ? Sessions(limit) : json::Value::array();
  return base::Fail(base::Sprintf("there is no data call %q", name));
}

base::Result<json::Value> HostAPI::gitLog(const base::Context& ctx, const Plugin& plugin, const json::Value& args,
                                          int limit) {
  std::string repo = stringArg(args, "repo");
  if (!repo.empty() && repo[0] == '~') repo = base::Join(base::HomeDir().value_or(""), repo.substr(1));
  if (repo.empty() || repo[0] != '/')
    return base::Fail("git.log needs repo, an absolute path or one starting with ~");
  // git runs outside the sandbox with the repository's own config, so the
  // path is judged where it leads: through symbolic links, and never into
  // the state directory, where a plugin can write a repository.
  const Capabilities& caps = plugin.manifest.capabilities;
  const std::string real = resolvedPath(repo);
  bool readable = caps.CanRead(repo);
  if (readable) {
    readable = false;
    for (const auto& root : caps.ReadRoots())
      if (PathWithin(real, resolvedPath(root))) readable = true;
  }
  if (!readable) return base::Fail(base::Sprintf("%s is not under any path in capabilities.read", repo));
  if (!StateDir.empty() && PathWithin(real, resolvedPath(StateDir)))
    return base::Fail(base::Sprintf("%s is inside the daemon's state directory; git.log does not read there", repo));

  base::RunOptions o;
  o.args = {"git", "-C", real, "log", base::Sprintf("-n%d", limit), "--format=%H%x1f%an%x1f%aI%x1f%s%x1e"};
  o.timeout = std::chrono::seconds(10);
  o.ctx = ctx;
  o.check_exit = true;
  o.kill_group_after = true;
  auto r = base::Run(o);
  if (!r) return base::Fail(base::Sprintf("git log in %s: %v", repo, r.error()));
  json::Value commits = nullptr;
  for (const auto& piece : base::Split(r->stdout_text, "\x1e")) {
    auto fields = base::Split(base::TrimSpace(piece), "\x1f");
    if (fields.size() != 4) continue;
    if (commits.is_null()) commits = json::Value::array();
    json::Value c = json::Value::object();
    c["sha"] = fields[0].substr(0, 10);
    c["author"] = fields[1];
    c["date"] = fields[2];
    c["subject"] = fields[3];
    commits.push_back(std::move(c));
  }
  return commits;
}

base::Result<json::Value> HostAPI::ghList(const base::Context& ctx, std::string_view name, const json::Value& args,
                                          int limit) {
  const std::string repo = stringArg(args, "repo");
  static const re2::RE2 owner_name("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
  if (!re2::RE2::FullMatch(repo, owner_name)) return base::Fail(base::Sprintf("%s needs repo as owner/name", name));
  std::string state = stringArg(args, "state");
  if (state.empty()) state = "open";
  const std::string n = std::to_string(limit);

  base::RunOptions o;
  const std::string gh = GH.empty() ? "gh" : GH;
  if (name == "github.prs")
    o.args = {gh, "pr", "list", "-R", repo, "-L", n, "--state", state, "--json",
              "number,title,state,isDraft,author,createdAt,mergedAt,url"};
  else if (name == "github.issues")
    o.args = {gh, "issue", "list", "-R", repo, "-L", n, "--state", state, "--json",
              "number,title,state,labels,createdAt,closedAt,url"};
  else
    o.args = {gh, "run", "list", "-R", repo, "-L", n, "--json",
              "databaseId,workflowName,displayTitle,headBranch,event,status,conclusion,createdAt,startedAt,"
              "updatedAt,url"};
  o.timeout = std::chrono::seconds(20);
  o.ctx = ctx;
  o.kill_group_after = true;
  auto r = base::Run(o);
  if (!r) return base::Fail(base::Sprintf("%s for %s: %s", name, repo, r.error().Message()));
  if (!r->exit.Success()) {
    return base::Fail(base::Sprintf("%s for %s: %s", name, repo, base::TrimSpace(r->stderr_text)));
  }
  auto list = json::Parse(r->stdout_text);
  if (!list) return base::Fail(base::Sprintf("%s: %v", name, list.error()));
  if (!list->is_array())
    return base::Fail(base::Sprintf("%s: json: cannot unmarshal %s into Go value of type []map[string]interface {}",
                                    name, list->is_object() ? "object" : list->is_string() ? "string" : "value"));
  json::Value out = json::Value::array();
  for (const auto& item : *list) {
    if (!item.is_object())
      return base::Fail(base::Sprintf(
          "%s: json: cannot unmarshal %s into Go value of type map[string]interface {}", name,
          item.is_array() ? "array" : item.is_string() ? "string" : item.is_number() ? "number" : item.is_boolean() ? "bool" : "value"));
    out.push_back(name == "github.prs" ? shapePR(item) : name == "github.issues" ? shapeIssue(item) : shapeRun(item));
  }
  return out;
}

}  // namespace pellora::plugin
