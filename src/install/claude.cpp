// Claude Code's hooks: this program's handlers in a Claude Code settings
// file, known again by the word "pellora" and the event's subcommand.
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"
#include "install/internal.h"
#include "json/marshal.h"

namespace pellora::install {
namespace {

// Both timeouts are in seconds: 24 x 3600 + 120 = 86520.
constexpr int kDefaultTimeout = 5;
constexpr int kPermissionTimeout = 86520;  // 24 h and 2 min: the prompt waits for the phone

// Gives an empty text for an event outside the table. The recognisers below test for that first,
// so a command under an unknown event is never taken for this program's.
std::string_view subcommandOf(std::string_view event) {
  for (const auto& h : claudeHooks())
    if (h.event == event) return h.subcommand;
  return {};
}

// Notification handlers are limited to permission prompts; other events get an empty matcher.
std::string_view matcherOf(std::string_view event) { return event == "Notification" ? "permission_prompt" : ""; }

// Whether `group` is an object with a `hooks` array.
bool hasHandlers(const json::Value& group) {
  // The order of the tests matters: on a const value, [] with a missing key is undefined in
  // nlohmann's library, so contains has to come first.
  return group.is_object() && group.contains("hooks") && group["hooks"].is_array();
}

// The groups of `groups` without the handlers `mine` picks; groups left
// without handlers are dropped, others stay as they are. Counts the
// handlers taken out in `removed`.
json::Value withoutHandlers(const json::Value& groups, const std::function<bool(const json::Value&)>& mine,
                            int& removed) {
  json::Value kept = json::Value::array();
  for (const auto& group : groups) {
    // A group of an unexpected shape is not ours to judge, so it passes through untouched.
    if (!hasHandlers(group)) {
      kept.push_back(group);
      continue;
    }
    json::Value handlers = json::Value::array();
    for (const auto& h : group["hooks"]) {
      if (mine(h))
        ++removed;
      else
        handlers.push_back(h);
    }
    // Example: a group with one picked handler and one other keeps the other; a group with just
    // the picked one disappears, matcher included.
    if (handlers.empty()) continue;
    // Copying the whole group and replacing its hooks keeps the matcher and any further keys the
    // user has set.
    json::Value g = group;
    g["hooks"] = std::move(handlers);
    kept.push_back(std::move(g));
  }
  return kept;
}

const char* const kClosingLines =
    "Start a new Claude Code session for it to take effect.\n"
    "\n"
    "Sessions are now told how to end a turn, so the answer is short enough to hear.\n"
    "  pellora style               See what a session here is told, and where it came from\n"
    "  pellora uninstall           Take it away again, leaving nothing behind\n"
    "\n"
    "To receive replies, start sessions with:\n"
    "  claude --dangerously-load-development-channels server:pellora\n";

}  // namespace

// The one table behind installing, removing and recognising. Seven events share "hook tool", so a
// subcommand does not identify its event; that is why the functions below take the event's name as
// well. Changing a subcommand here means that handlers installed with the old text are no longer
// recognised.
const std::vector<ClaudeHook>& claudeHooks() {
  static const std::vector<ClaudeHook> hooks = {
      {"Stop", "hook stop"},
      {"SessionStart", "hook session-start"},
      {"Notification", "hook notification"},
      {"SessionEnd", "hook session-end"},
      {"PreToolUse", "hook tool"},
      {"PostToolUse", "hook tool"},
      {"PostToolUseFailure", "hook tool"},
      {"UserPromptSubmit", "hook tool"},
      {"PermissionRequest", "hook tool"},
      {"PermissionDenied", "hook tool"},
  };
  return hooks;
}

// Used both for new handlers and by updateTimeouts, so a changed value reaches existing
// installations at the next install.
int timeoutFor(std::string_view event) { return event == "PermissionRequest" ? kPermissionTimeout : kDefaultTimeout; }

// The subcommand stays outside the quotes because it is several words, such as "hook stop", that
// must arrive as separate arguments.
std::string hookCommand(std::string_view executable, std::string_view subcommand) {
  return base::Quote(executable) + " " + std::string(subcommand);
}

// Repeats the table's SessionStart subcommand, so the two must be changed together.
std::string sessionStartCommand(std::string_view executable) { return hookCommand(executable, "hook session-start"); }

// Matches by content and not by the full command, so a handler is known again whatever folder the
// program was in. For Stop, a command with /opt/pellora and "hook stop" matches; under SessionEnd
// the same command does not, as "hook session-end" is missing.
bool isPelloraCommand(std::string_view command, std::string_view event) {
  auto sub = subcommandOf(event);
  return !sub.empty() && base::Contains(command, sub) && base::Contains(command, "pellora");
}

// A command that holds both names counts as the current program's, so no handler is claimed by
// this test and by isPelloraCommand at once.
bool isLegacyCommand(std::string_view command, std::string_view event) {
  auto sub = subcommandOf(event);
  return !sub.empty() && base::Contains(command, sub) && base::Contains(command, "brask") &&
         !base::Contains(command, "pellora");
}

// Settings are edited by hand, so a handler of any type may arrive here. The string test has to
// precede get_ref, which throws on another type.
bool isPelloraEntry(const json::Value& handler, std::string_view event) {
  if (!handler.is_object() || !handler.contains("command") || !handler["command"].is_string()) return false;
  return isPelloraCommand(handler["command"].get_ref<const std::string&>(), event);
}

bool containsPellora(const json::Value& groups, std::string_view event) {
  for (const auto& group : groups) {
    if (!hasHandlers(group)) continue;
    for (const auto& h : group["hooks"])
      if (isPelloraEntry(h, event)) return true;
  }
  return false;
}

// Changes the groups in place and tells whether anything differed, so that an up-to-date file need
// not be written again.
bool updateTimeouts(json::Value& groups, std::string_view event) {
  const int want = timeoutFor(event);
  bool changed = false;
  for (auto& group : groups) {
    if (!hasHandlers(group)) continue;
    for (auto& h : group["hooks"]) {
      if (!isPelloraEntry(h, event)) continue;
      // The fraction is ignored: 5.9 counts as 5 and is left alone. A handler without a timeout
      // has no number to compare and gets the wanted one.
      if (auto t = h.contains("timeout") ? json::Number(h["timeout"]) : std::nullopt; t && std::trunc(*t) == want)
        continue;
      h["timeout"] = want;
      changed = true;
    }
  }
  return changed;
}

// True means the settings changed, false that the event was already as wanted. The edit is in
// memory; saving is left to the caller. A null counts as absent, but any other value of the wrong
// type is an error, so that a user's data is not overwritten.
base::Result<bool> addHook(json::Value& settings, std::string_view event, std::string_view command) {
  if (!settings.contains("hooks") || settings["hooks"].is_null()) settings["hooks"] = json::Value::object();
  auto& hooks = settings["hooks"];
  if (!hooks.is_object()) return base::Fail("the `hooks` key is not an object; refusing to overwrite it");
  const std::string name(event);
  json::Value groups = json::Value::array();
  if (hooks.contains(name) && !hooks[name].is_null()) {
    if (!hooks[name].is_array())
      return base::Fail(base::Sprintf("`hooks.%s` is not an array; refusing to overwrite it", name));
    groups = hooks[name];
  }
  // Keeps a repeated install from adding a second handler. The existing one keeps its command; its
  // timeout is all that may change.
  if (containsPellora(groups, event)) {
    if (!updateTimeouts(groups, event)) return false;
    hooks[name] = std::move(groups);
    return true;
  }
  json::Value handler = json::Value::object();
  handler["type"] = "command";
  handler["command"] = std::string(command);
  handler["timeout"] = timeoutFor(event);
  json::Value group = json::Value::object();
  group["matcher"] = std::string(matcherOf(event));
  group["hooks"] = json::Value::array({std::move(handler)});
  // Added at the end, so the user's own groups keep their order.
  groups.push_back(std::move(group));
  hooks[name] = std::move(groups);
  return true;
}

// Takes out this program's handlers for one event and tells whether there were any. Values of an
// unexpected type are left as they are and count as nothing to remove.
bool removeHook(json::Value& settings, std::string_view event) {
  if (!settings.contains("hooks") || !settings["hooks"].is_object()) return false;
  auto& hooks = settings["hooks"];
  const std::string name(event);
  if (!hooks.contains(name) || !hooks[name].is_array()) return false;
  int removed = 0;
  json::Value kept =
      withoutHandlers(hooks[name], [&](const json::Value& h) { return isPelloraEntry(h, event); }, removed);
  // Returns before anything is stored, so an event without our handlers keeps its groups exactly.
  if (removed == 0) return false;
  // An event whose last group went loses its key instead of keeping an empty array.
  if (kept.empty())
    hooks.erase(name);
  else
    hooks[name] = std::move(kept);
  return true;
}

bool removeLegacyHooks(json::Value& settings) {
  if (!settings.contains("hooks") || !settings["hooks"].is_object()) return false;
  auto& hooks = settings["hooks"];
  int removed = 0;
  // The names are gathered first because the loop below erases keys, which must not happen while
  // iterating over the same object.
  std::vector<std::string> names;
  for (const auto& [k, v] : hooks.items())
    if (v.is_array()) names.push_back(k);
  for (const auto& name : names) {
    json::Value kept = withoutHandlers(
        hooks[name],
        [&](const json::Value& h) {
          return h.is_object() && h.contains("command") && h["command"].is_string() &&
                 isLegacyCommand(h["command"].get_ref<const std::string&>(), name);
        },
        removed);
    if (kept.empty())
      hooks.erase(name);
    else
      hooks[name] = std::move(kept);
  }
  return removed > 0;
}

// Removes an entry from the settings file itself; the registration made through registerMCP is a
// separate matter.
bool removeMCPServer(json::Value& settings) {
  if (!settings.contains("mcpServers") || !settings["mcpServers"].is_object()) return false;
  auto& servers = settings["mcpServers"];
  if (!servers.contains("pellora")) return false;
  servers.erase("pellora");
  // Erasing the key ends the life of the object that servers refers to, so servers must not be
  // used after this.
  if (servers.empty()) settings.erase("mcpServers");
  return true;
}

// Collects all edits of the settings in memory and writes them once at the end, so an error from
// addHook leaves the settings file as it was. Running it again on an up-to-date file writes
// nothing and makes no backup.
base::Status claudeInstall(const Options& options) {
  auto target = targetFromArgs(options.args);
  if (!target) return base::Fail(target.error());
  for (const auto& move : config::MigrateLegacy())
    printLine(options, base::Sprintf("Renamed %s, leaving a link at the old name\n", move));
  auto settings = read(target->path);
  if (!settings) return base::Fail(settings.error());
  bool changed = false;
  if (removeLegacyHooks(*settings)) {
    printLine(options, "Removed the hooks Brask installed before it was renamed Pellora\n");
    changed = true;
  }
  std::string scope = mcpScope(target->scope);
  if (unregisterLegacyMCP(scope)) printLine(options, "Removed Brask's MCP server registration\n");
  auto exe = executablePath(options);
  if (!exe) return base::Fail(exe.error());
  // The server is registered through registerMCP below, so an entry in the settings file is taken
  // out and not renewed.
  if (removeMCPServer(*settings)) changed = true;
  for (const auto& h : claudeHooks()) {
    auto added = addHook(*settings, h.event, hookCommand(*exe, h.subcommand));
    if (!added) return base::Fail(added.error());
    // addHook has already run in the line above, so the short-circuit here skips no event.
    changed = changed || *added;
  }
  auto mcp = registerMCP(scope, *exe);
  if (changed) {
    auto backup = write(target->path, *settings);
    if (!backup) return base::Fail(backup.error());
    printLine(options, base::Sprintf("Installed the Stop, SessionStart, Notification, SessionEnd and tool hooks "
                                     "in %s (%s scope)\n",
                                     target->path, target->scope));
    // An empty path means there is no backup to name.
    if (!backup->empty()) printLine(options, base::Sprintf("Backup written to %s\n", *backup));
  } else {
    printLine(options, base::Sprintf("Hooks already installed in %s\n", target->path));
  }
  // A failed registration does not fail the install: its error text is printed in place of the
  // result, and the hooks stay installed.
  printLine(options, (mcp ? *mcp : mcp.error().Message()) + "\n");
  printLine(options, kClosingLines);
  return {};
}

// Mirrors the install, with one write after all removals. The registration is undone on its own,
// so it can go even where the settings file holds no hooks of ours.
base::Status claudeUninstall(const Options& options) {
  auto target = targetFromArgs(options.args);
  if (!target) return base::Fail(target.error());
  auto settings = read(target->path);
  if (!settings) return base::Fail(settings.error());
  bool changed = removeMCPServer(*settings);
  if (unregisterMCP(mcpScope(target->scope))) printLine(options, "Removed Pellora's MCP server from Claude Code\n");
  // removeHook stands on the left so that it runs for all events; with changed first, the loop
  // would stop removing after the first success.
  for (const auto& h : claudeHooks()) changed = removeHook(*settings, h.event) || changed;
  // Finding nothing is a success, so uninstalling twice is harmless and leaves the file unwritten.
  if (!changed) {
    printLine(options, base::Sprintf("No Pellora hooks in %s\n", target->path));
    return {};
  }
  auto backup = write(target->path, *settings);
  if (!backup) return base::Fail(backup.error());
  printLine(options, base::Sprintf("Removed the Pellora hooks from %s\n", target->path));
  printLine(options, "Sessions started from now on are unaffected by Pellora, including how they write.\n");
  if (!backup->empty()) printLine(options, base::Sprintf("Backup written to %s\n", *backup));
  return {};
}

}  // namespace pellora::install
