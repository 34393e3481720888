// The Codex installer: this program's hooks in Codex's `hooks.json`, their
// trust and the MCP server in `config.toml`, checked by Codex itself and
// put back when Codex cannot load the result.
#include <nlohmann/json.hpp>
#include <regex>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "install/codex.h"

namespace pellora::install {
namespace {

struct CodexPaths {
  std::string home, hooks, config;
};

base::Result<CodexPaths> codexPaths() {
  std::string home;
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr && *env != '\0') {
    auto abs = base::Abs(env);
    if (!abs) return base::Fail(abs.error());
    home = *abs;
  } else {
    auto h = base::HomeDir();
    if (!h) return base::Fail(h.error());
    home = base::Join(*h, ".codex");
  }
  return CodexPaths{home, base::Join(home, "hooks.json"), base::Join(home, "config.toml")};
}

bool isHandlerList(const json::Value& group) {
  return group.is_object() && group.contains("hooks") && group["hooks"].is_array();
}

bool isOurHandler(const json::Value& h, std::string_view event) {
  return h.is_object() && h.contains("command") && h["command"].is_string() &&
         isPelloraCodexCommand(h["command"].get_ref<const std::string&>(), event);
}

void reportVersion(const CommandRunner& codex, const Options& options) {
  auto run = codex({"--version"});
  reportVersionAgainst(options, "Codex", run.error ? "" : codexVersion(run.output), kCodexCheckedVersion,
                       " If a new session shows \"Hooks need review\", Codex has changed how it trusts hooks.");
}

// Puts a file back as it was before: its old bytes, or no file.
void restore(const std::string& path, const base::Result<std::string>& old) {
  if (old)
    (void)replaceFile(path, *old);
  else if (old.error().Is(base::ErrorKind::kNotFound))
    (void)base::Remove(path);
}

// Writes both files, each after a backup, then asks Codex to load them;
// when it cannot, or when the second write fails, both go back.
base::Status writeChecked(const CommandRunner& codex, const Options& options, const CodexPaths& paths,
                          const json::Value& tree, bool hooksChanged, std::string_view oldConfig,
                          std::string_view newConfig) {
  auto oldHooks = base::ReadFile(paths.hooks);
  if (hooksChanged) {
    auto backup = write(paths.hooks, tree);
    if (!backup) return base::Fail(backup.error());
    if (!backup->empty()) printLine(options, base::Sprintf("Backup written to %s\n", *backup));
  }
  bool configChanged = newConfig != oldConfig;
  auto undoHooks = [&] {
    if (hooksChanged) restore(paths.hooks, oldHooks);
  };
  if (configChanged) {
    if (!oldConfig.empty()) {
      auto backup = backupFile(paths.config);
      if (!backup) {
        undoHooks();
        return base::Fail(base::Errorf("writing backup: %w", backup.error()));
      }
      if (!backup->empty()) printLine(options, base::Sprintf("Backup written to %s\n", *backup));
    }
    if (auto st = writeCodexConfig(paths.config, newConfig); !st) {
      undoHooks();
      return st;
    }
  }
  auto check = codex({"features", "list"});
  if (!check.error) return {};
  undoHooks();
  if (configChanged) {
    if (oldConfig.empty())
      (void)base::Remove(paths.config);
    else
      (void)replaceFile(paths.config, oldConfig);
  }
  return base::Fail(base::Sprintf(
      "Codex could not load its configuration after the change, so it was put back as it was: %s",
      lastLine(check.output)));
}

}  // namespace

std::function<base::Status(const std::string&, std::string_view)> writeCodexConfig = replaceFile;

const std::vector<CodexHook>& codexHooks() {
  static const std::vector<CodexHook> hooks = {
      {"SessionStart", "hook session-start --harness codex", 0, "session_start"},
      {"SessionEnd", "hook session-end --harness codex", 3, "session_end"},
      {"UserPromptSubmit", "hook tool --harness codex", 0, "user_prompt_submit"},
      {"PreToolUse", "hook tool --harness codex", 0, "pre_tool_use"},
      {"PermissionRequest", "hook tool --harness codex", 86520, "permission_request"},
      {"PostToolUse", "hook tool --harness codex", 0, "post_tool_use"},
      {"Stop", "hook stop --harness codex", 0, "stop"},
      {"SubagentStart", "hook tool --harness codex", 0, "subagent_start"},
      {"SubagentStop", "hook tool --harness codex", 0, "subagent_stop"},
      {"Interrupt", "hook tool --harness codex", 3, "interrupt"},
  };
  return hooks;
}

std::string_view codexEventName(std::string_view event) {
  for (const auto& h : codexHooks())
    if (h.event == event) return h.snake;
  if (event == "PreCompact") return "pre_compact";
  if (event == "PostCompact") return "post_compact";
  return {};
}

bool isPelloraCodexCommand(std::string_view command, std::string_view event) {
  for (const auto& h : codexHooks())
    if (h.event == event)
      return base::Contains(command, "pellora") && base::TrimSpace(command).ends_with(h.tail);
  return false;
}

std::string trustKey(std::string_view hooksPath, std::string_view event, std::size_t group, std::size_t handler) {
  return base::Sprintf("%s:%s:%d:%d", hooksPath, codexEventName(event), group, handler);
}

base::Result<bool> addCodexHook(json::Value& tree, std::string_view event, std::string_view command) {
  if (!tree.contains("hooks") || tree["hooks"].is_null()) tree["hooks"] = json::Value::object();
  auto& hooks = tree["hooks"];
  if (!hooks.is_object()) return base::Fail("the `hooks` key is not an object; refusing to overwrite it");
  const std::string name(event);
  if (hooks.contains(name) && !hooks[name].is_null() && !hooks[name].is_array())
    return base::Fail(base::Sprintf("the `hooks.%s` key is not a list; refusing to overwrite it", name));
  if (hooks.contains(name) && hooks[name].is_array())
    for (const auto& group : hooks[name])
      if (isHandlerList(group))
        for (const auto& h : group["hooks"])
          if (isOurHandler(h, event)) return false;
  json::Value handler = json::Value::object();
  handler["type"] = "command";
  handler["command"] = std::string(command);
  for (const auto& h : codexHooks())
    if (h.event == event && h.timeout > 0) handler["timeout"] = h.timeout;
  json::Value group = json::Value::object();
  group["hooks"] = json::Value::array({std::move(handler)});
  if (!hooks.contains(name) || !hooks[name].is_array()) hooks[name] = json::Value::array();
  hooks[name].push_back(std::move(group));
  return true;
}

int removeCodexHooks(json::Value& tree, std::string_view hooksPath, std::vector<TrustMove>& moves) {
  if (!tree.contains("hooks") || !tree["hooks"].is_object()) return 0;
  auto& hooks = tree["hooks"];
  int removed = 0;
  for (const auto& ev : codexHooks()) {
    const std::string name(ev.event);
    if (!hooks.contains(name) || !hooks[name].is_array()) continue;
    json::Value kept = json::Value::array();
    const auto& groups = hooks[name];
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto& group = groups[g];
      if (!isHandlerList(group)) {
        kept.push_back(group);
        continue;
      }
      json::Value handlers = json::Value::array();
      const auto& list = group["hooks"];
      for (std::size_t h = 0; h < list.size(); ++h) {
        std::string from = trustKey(hooksPath, ev.event, g, h);
        if (isOurHandler(list[h], ev.event)) {
          moves.push_back({from, ""});
          ++removed;
          continue;
        }
        std::string to = trustKey(hooksPath, ev.event, kept.size(), handlers.size());
        if (to != from) moves.push_back({from, to});
        handlers.push_back(list[h]);
      }
      if (handlers.empty()) continue;
      json::Value g2 = group;
      g2["hooks"] = std::move(handlers);
      kept.push_back(std::move(g2));
    }
    if (kept.empty())
      hooks.erase(name);
    else
      hooks[name] = std::move(kept);
  }
  return removed;
}

std::string codexVersion(std::string_view output) {
  static const std::regex pattern(R"((\d+)\.(\d+)\.(\d+))");
  for (const auto& line : base::Split(output, "\n")) {
    if (!base::Contains(line, "codex")) continue;
    std::smatch m;
    if (std::regex_search(line, m, pattern)) return m.str(0);
  }
  return {};
}

int compareVersions(std::string_view a, std::string_view b) {
  auto as = base::Split(a, "."), bs = base::Split(b, ".");
  auto number = [](const std::vector<std::string>& parts, std::size_t i) -> unsigned long long {
    if (i >= parts.size() || parts[i].empty()) return 0;
    for (char c : parts[i])
      if (c < '0' || c > '9') return 0;
    return std::stoull(parts[i].substr(0, 19));
  };
  for (std::size_t i = 0; i < std::max(as.size(), bs.size()); ++i) {
    auto x = number(as, i), y = number(bs, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void reportVersionAgainst(const Options& options, std::string_view agent, std::string_view version,
                          std::string_view checked, std::string_view warningTail) {
  if (version.empty()) {
    printLine(options, base::Sprintf("Warning: could not tell which %s this is. Pellora was checked against %s %s.\n",
                                     agent, agent, checked));
  } else if (version == checked) {
    printLine(options, base::Sprintf("%s %s, the version Pellora was checked against.\n", agent, version));
  } else {
    printLine(options, base::Sprintf("Warning: this is %s %s, %s than %s, the version Pellora was checked against.%s\n",
                                     agent, version, compareVersions(version, checked) < 0 ? "older" : "newer",
                                     checked, warningTail));
  }
}

std::string lastLine(std::string_view output) {
  std::string t = base::TrimSpace(output);
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : base::TrimSpace(std::string_view(t).substr(nl + 1));
}

base::Result<std::string> readText(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data && data.error().Is(base::ErrorKind::kNotFound)) return std::string();
  return data;
}

base::Status codexInstall(const CommandRunner& codex, const Options& options) {
  auto paths = codexPaths();
  if (!paths) return base::Fail(paths.error());
  auto exe = executablePath(options);
  if (!exe) return base::Fail(exe.error());
  reportVersion(codex, options);
  auto tree = read(paths->hooks);
  if (!tree) return base::Fail(tree.error());
  auto before = codexTrust(*tree, paths->hooks);
  if (!before) return base::Fail(before.error());
  bool added = false;
  for (const auto& h : codexHooks()) {
    auto a = addCodexHook(*tree, h.event, base::Quote(*exe) + " " + std::string(h.tail));
    if (!a) return base::Fail(a.error());
    added = added || *a;
  }
  auto text = readText(paths->config);
  if (!text) return base::Fail(text.error());
  auto after = codexTrust(*tree, paths->hooks);
  if (!after) return base::Fail(after.error());
  std::string trusted = *text;
  for (const auto& [key, hash] : *after) trusted = setTrustedHash(trusted, key, hash, !before->contains(key));
  std::string final = setMCPServer(trusted, *exe);
  if (!added && final == *text) {
    printLine(options, base::Sprintf("Codex hooks and Pellora's MCP server already installed in %s\n", paths->home));
    return {};
  }
  if (auto st = writeChecked(codex, options, *paths, *tree, added, *text, final); !st) return st;
  if (added || trusted != *text)
    printLine(options, base::Sprintf("Installed %d Codex hooks in %s, trusted in %s\n", after->size(), paths->hooks,
                                     paths->config));
  if (final != trusted) printLine(options, base::Sprintf("Registered Pellora's MCP server in %s\n", paths->config));
  printLine(options, "Start a new Codex session for it to take effect.\n");
  return {};
}

base::Status codexUninstall(const CommandRunner& codex, const Options& options) {
  auto paths = codexPaths();
  if (!paths) return base::Fail(paths.error());
  auto tree = read(paths->hooks);
  if (!tree) return base::Fail(tree.error());
  auto text = readText(paths->config);
  if (!text) return base::Fail(text.error());
  std::vector<TrustMove> moves;
  int removed = removeCodexHooks(*tree, paths->hooks, moves);
  std::string untrusted = *text;
  for (const auto& m : moves)
    if (m.to.empty()) untrusted = moveTrust(untrusted, m.from, "");
  for (const auto& m : moves)
    if (!m.to.empty()) untrusted = moveTrust(untrusted, m.from, m.to);
  std::string final = removeTable(untrusted, kCodexMCPHeader);
  if (removed == 0 && final == *text) {
    printLine(options, base::Sprintf("Nothing of Pellora's is installed in %s\n", paths->home));
    return {};
  }
  if (auto st = writeChecked(codex, options, *paths, *tree, removed > 0, *text, final); !st) return st;
  if (removed > 0)
    printLine(options, base::Sprintf("Removed %d Codex hooks from %s, and their trust from %s\n", removed,
                                     paths->hooks, paths->config));
  if (final != untrusted) printLine(options, base::Sprintf("Removed Pellora's MCP server from %s\n", paths->config));
  return {};
}

}  // namespace pellora::install
