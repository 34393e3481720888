// The Antigravity installer: this program's named hook in agy's
// `hooks.json` and its MCP server in `mcp_config.json`, edited byte for
// byte, with agy asked what it loads before and after every change.
#include "install/agy.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "antigravity/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "install/codex.h"
#include "install/jsonedit.h"
#include "json/parse.h"

// Read by runAgy to build agy's environment. The declaration has to stay at global scope; inside
// the namespace it would name a different variable.
extern char** environ;

namespace pellora::install {
namespace {

constexpr std::string_view kAgyHookName = "pellora";
constexpr std::string_view kAgyServerName = "pellora";

struct AgyVerb {
  std::string_view event, verb;
};
// Pairs agy's event names with the verbs this program's hook command takes. An event added here
// reaches installed copies at the next install, since the entry then differs from the wanted one.
constexpr AgyVerb kAgyHookEvents[] = {
    {"SessionStart", "session-start"}, {"PreInvocation", "pre-invocation"}, {"PostInvocation", "post-invocation"},
    {"Stop", "stop"}};

// Builds the value that withPelloraHooks both writes and compares with. Any change to it, the
// timeout included, makes an existing entry count as outdated and be rewritten.
json::Value agyHookSpec(std::string_view exe) {
  json::Value spec = json::Value::object();
  for (const auto& e : kAgyHookEvents) {
    json::Value handler = json::Value::object();
    handler["type"] = "command";
    handler["command"] = agyCommand(exe, e.verb);
    handler["timeout"] = 5;
    spec[std::string(e.event)] = json::Value::array({std::move(handler)});
  }
  return spec;
}

json::Value agyServer(std::string_view exe) {
  json::Value server = json::Value::object();
  server["command"] = std::string(exe);
  server["args"] = json::Value::array({"mcp"});
  return server;
}

// Both as JSON trees, compared whatever the member order or spacing.
bool sameJSON(std::string_view raw, const json::Value& value) {
  // Both sides pass through text into nlohmann::json, whose objects keep their keys sorted, so
  // member order drops out. Text that does not parse counts as different.
  auto a = json::Parse(raw);
  if (!a) return false;
  return nlohmann::json::parse(a->dump()) == nlohmann::json::parse(value.dump());
}

// Gives the editing functions an object to work on when the file is missing or blank.
std::string document(const std::optional<std::string>& text) {
  if (!text || base::TrimSpace(*text).empty()) return "{}\n";
  return *text;
}

bool blankText(const std::optional<std::string>& text) { return !text || base::TrimSpace(*text).empty(); }

// The server entry's command and whether its args are exactly ["mcp"].
bool serverIs(std::string_view raw, const std::function<bool(const std::string&)>& commandOK) {
  auto v = json::Parse(raw);
  if (!v || !v->is_object()) return false;
  // A command of a wrong type fails at once. An absent or null one becomes the empty string and is
  // left to commandOK.
  if (v->contains("command") && !(*v)["command"].is_string() && !(*v)["command"].is_null()) return false;
  std::string command = v->contains("command") && (*v)["command"].is_string() ? (*v)["command"].get<std::string>() : "";
  if (!v->contains("args") || !(*v)["args"].is_array()) return false;
  const auto& args = (*v)["args"];
  // ["mcp"] passes; [] and ["mcp", "x"] do not. Members other than command and args are not looked
  // at.
  return commandOK(command) && args.size() == 1 && args[0].is_string() && args[0] == "mcp";
}

// The exact bytes of a member's value. The offsets in `m` must come from a scan of this same
// `data`.
std::string raw(std::string_view data, const jsonMember& m) {
  return std::string(data.substr(m.valueStart, m.end - m.valueStart));
}

// A missing file is a success holding nullopt, which putBack later needs in order to tell "remove
// it" from "restore it". Other read errors fail, so an unreadable file is not mistaken for an
// absent one.
base::Result<std::optional<std::string>> readOptional(const std::string& path) {
  auto data = base::ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().Is(base::ErrorKind::kNotFound)) return std::optional<std::string>();
  return base::Fail(data.error());
}

// A new private folder in the temporary directory.
base::Result<std::string> scratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pellora-agy-check-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so after it `pattern` is the path of the new folder.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", pattern, errno));
  return pattern;
}

// Keeps the mode of an existing file across the atomic rewrite; a file yet to be created gets
// 0644.
mode_t filePerm(const std::string& path) {
  auto info = base::Stat(path);
  return info ? info->Perm() : 0644;
}

// One file to write. `old` without a value means the file did not exist before.
struct Change {
  std::string path;
  std::optional<std::string> old;
  std::string next;
};

// Goes through the whole list, including files not written yet: those get their own old text
// again, or a removal that finds nothing. Errors are dropped, because the caller is already
// returning the one that led here.
void putBack(const std::vector<Change>& changes) {
  for (const auto& c : changes) {
    if (c.old)
      (void)config::WriteFileAtomic(c.path, *c.old, filePerm(c.path));
    else
      (void)base::Remove(c.path);
  }
}

// Informs the user and returns nothing, so an unexpected version does not stop the install. A
// failed run is passed on as an empty version.
void reportAgyVersion(const CommandRunner& agy, const Options& options) {
  auto run = agy({"--version"});
  reportVersionAgainst(options, "agy", run.error ? "" : agyVersion(run.output), kAgyCheckedVersion,
                       " agy updates itself unless AGY_CLI_DISABLE_AUTO_UPDATE=true is set, and its hooks and files "
                       "change between releases, so some of what Pellora reads from it may not work.");
}

// Separates "agy gave no verdict in time" from "agy rejected the configuration"; the callers word
// their errors by it.
bool isTimeout(const base::Error& e) { return e.Is(base::ErrorKind::kTimeout); }

}  // namespace

// Inside single quotes the shell takes all but the quote itself literally, so a quote closes the
// string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The harness flag has to stay last, since isPelloraAgyHook knows the command by that ending. The
// verb goes in unquoted and must be a plain word. For /opt/pellora and stop this gives
// '/opt/pellora' hook stop --harness antigravity.
std::string agyCommand(std::string_view exe, std::string_view verb) {
  return shellQuote(exe) + " hook " + std::string(verb) + " --harness antigravity";
}

// Decides whether an entry may be replaced or removed, so it is strict: one foreign or malformed
// handler makes the whole entry count as not ours.
bool isPelloraAgyHook(std::string_view rawText) {
  auto v = json::Parse(rawText);
  if (!v || !v->is_object()) return false;
  int seen = 0;
  for (const auto& [name, handlers] : v->items()) {
    // "enabled" is a setting and not an event, and a null event has no handlers; neither speaks
    // for or against the entry.
    if (name == "enabled" || handlers.is_null()) continue;
    if (!handlers.is_array()) return false;
    for (const auto& h : handlers) {
      if (!h.is_object() || !h.contains("command") || !h["command"].is_string()) return false;
      const auto& command = h["command"].get_ref<const std::string&>();
      // Matches any path with "pellora" in it, so an entry left by a copy in another folder is
      // still recognised.
      if (!base::Contains(command, "pellora") || !base::TrimSpace(command).ends_with("--harness antigravity"))
        return false;
      ++seen;
    }
  }
  // An entry without a single handler, such as {} or {"enabled": false}, is not claimed.
  return seen > 0;
}

// Looser than the check in withPelloraServer, which wants the exact path: removal should also find
// an entry that points to an earlier location.
bool isPelloraAgyServer(std::string_view rawText) {
  return serverIs(rawText, [](const std::string& c) { return base::Contains(c, "pellora"); });
}

// Neither file has to exist, but one that exists and cannot be read fails the whole call.
base::Result<AgyFiles> readAgyFiles() {
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  std::string dir = base::Join(*home, ".gemini", "config");
  AgyFiles f{base::Join(dir, "hooks.json"), base::Join(dir, "mcp_config.json"), {}, {}};
  auto hooks = readOptional(f.hooksPath);
  if (!hooks) return base::Fail(hooks.error());
  auto mcp = readOptional(f.mcpPath);
  if (!mcp) return base::Fail(mcp.error());
  f.hooks = std::move(*hooks);
  f.mcp = std::move(*mcp);
  return f;
}

// Works on text alone and writes nothing. The entry is added if absent, left alone if equal to the
// wanted one, replaced if it is ours but outdated, and refused if it is someone else's.
base::Result<AgyEdit> withPelloraHooks(const std::optional<std::string>& text, std::string_view path,
                                       std::string_view exe) {
  std::string doc = document(text);
  auto top = topObject(doc, path);
  if (!top) return base::Fail(top.error());
  json::Value spec = agyHookSpec(exe);
  // How many more named hooks agy should load afterwards: 1 for a new entry, 0 when one is
  // replaced. expectLoaded checks this number.
  int change = 1;
  if (auto m = top->member(kAgyHookName)) {
    std::string value = raw(doc, *m);
    if (!isPelloraAgyHook(value))
      return base::Fail(base::Sprintf("%s already has a hook named %q that is not Pellora's; refusing to replace it",
                                      path, kAgyHookName));
    // Returns the text as it was read, not `doc`, which may be the "{}" put in for a blank file.
    if (sameJSON(value, spec)) return AgyEdit{text.value_or(""), false, 0};
    change = 0;
  }
  auto out = setMember(doc, *top, kAgyHookName, spec, indentUnit(doc, *top));
  if (!out) return base::Fail(out.error());
  return AgyEdit{std::move(*out), true, change};
}

base::Result<AgyEdit> withPelloraServer(const std::optional<std::string>& text, std::string_view path,
                                        std::string_view exe) {
  std::string doc = document(text);
  auto top = topObject(doc, path);
  if (!top) return base::Fail(top.error());
  std::string unit = indentUnit(doc, *top);
  json::Value want = agyServer(exe);
  auto servers = top->member("mcpServers");
  base::Result<std::string> out;
  // Without an mcpServers key, the key and the entry are added in one edit, so there is no inner
  // object to scan.
  if (!servers) {
    json::Value wrapper = json::Value::object();
    wrapper[std::string(kAgyServerName)] = want;
    out = setMember(doc, *top, "mcpServers", wrapper, unit);
  } else {
    // scanObject needs to start at an opening brace. Other values, null among them, are refused
    // instead of overwritten.
    if (servers->valueStart >= doc.size() || doc[servers->valueStart] != '{')
      return base::Fail(base::Sprintf("the mcpServers key in %s is not an object; refusing to overwrite it", path));
    auto inner = scanObject(doc, servers->valueStart);
    if (!inner) return base::Fail(inner.error());
    // An entry with the right command and args is kept even if it has further members, so settings
    // added by hand survive a repeated install.
    if (auto m = inner->member(kAgyServerName);
        m && serverIs(raw(doc, *m), [&](const std::string& c) { return c == exe; }))
      return AgyEdit{text.value_or(""), false, 0};
    out = setMember(doc, *inner, kAgyServerName, want, unit);
  }
  if (!out) return base::Fail(out.error());
  // MCP servers are not part of agy's count of named hooks, hence 0.
  return AgyEdit{std::move(*out), true, 0};
}

// Removing what is not there is no error: a blank file, no entry, or an entry that is not ours
// comes back unchanged.
base::Result<AgyEdit> withoutPelloraHooks(const std::optional<std::string>& text, std::string_view path) {
  if (blankText(text)) return AgyEdit{text.value_or(""), false, 0};
  auto top = topObject(*text, path);
  if (!top) return base::Fail(top.error());
  auto m = top->member(kAgyHookName);
  if (!m || !isPelloraAgyHook(raw(*text, *m))) return AgyEdit{*text, false, 0};
  return AgyEdit{removeMember(*text, *top, kAgyHookName), true, -1};
}

base::Result<AgyEdit> withoutPelloraServer(const std::optional<std::string>& text, std::string_view path) {
  if (blankText(text)) return AgyEdit{text.value_or(""), false, 0};
  auto top = topObject(*text, path);
  if (!top) return base::Fail(top.error());
  auto servers = top->member("mcpServers");
  // Where the install refuses an mcpServers that is not an object, the removal just reports no
  // change, as nothing of ours can be in it.
  if (!servers || (*text)[servers->valueStart] != '{') return AgyEdit{*text, false, 0};
  auto inner = scanObject(*text, servers->valueStart);
  if (!inner) return base::Fail(inner.error());
  auto m = inner->member(kAgyServerName);
  if (!m || !isPelloraAgyServer(raw(*text, *m))) return AgyEdit{*text, false, 0};
  // Takes out the entry alone; the mcpServers object around it stays, even if that leaves it
  // empty.
  return AgyEdit{removeMember(*text, *inner, kAgyServerName), true, 0};
}

// Returns the first x.y.z found, so "agy 1.4.2" gives "1.4.2". With no such number in the output
// the result is empty.
std::string agyVersion(std::string_view output) {
  static const std::regex pattern(R"(\b(\d+)\.(\d+)\.(\d+)\b)");
  for (const auto& line : base::Split(output, "\n")) {
    std::smatch m;
    if (std::regex_search(line, m, pattern)) return m.str(0);
  }
  return {};
}

// Runs agy once with a copy of this process's environment and a time limit. A failure still
// carries the output, so that loadConfig can quote its last line.
CommandRun runAgy(const std::string& binary, base::Duration limit, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  base::RunOptions opts;
  opts.args.push_back(binary);
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = antigravity::WithoutAutoUpdate(env);
  opts.timeout = limit;
  // agy may leave a helper holding its output; once agy itself has ended,
  // what is in the pipes within a second is all that is read, and nothing
  // it started outlives the run.
  opts.exit_grace = base::seconds(1);
  opts.kill_group_after = true;
  auto run = base::Run(opts);
  if (!run) return {"", run.error()};
  // All of stdout comes before all of stderr, so the order in which agy wrote across the two is
  // lost.
  CommandRun out{run->stdout_text + run->stderr_text, std::nullopt};
  // Tested before the exit status, because a process that was stopped did not succeed either. The
  // kTimeout kind set here is what isTimeout looks for.
  if (run->timed_out) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    out.error = base::Error(base::Sprintf("`agy %s` was still running after %s and was stopped (%s)", joined,
                                          base::FormatDuration(limit), kAgyTimeout),
                            base::ErrorKind::kTimeout);
  } else if (!run->exit.Success()) {
    out.error = base::Error(run->exit.String());
  }
  return out;
}

// Learns what agy itself loads: the number of named hooks from the log of `agy agents`, and the
// server names from `agy mcp list`.
base::Result<AgyLoad> loadConfig(const CommandRunner& agy) {
  auto tmp = scratchDir();
  if (!tmp) return base::Fail(tmp.error());
  // Removes the scratch folder on every return below, the failing ones included.
  struct removeScratch {
    std::string dir;
    ~removeScratch() { (void)base::RemoveAll(dir); }
  } scratch{*tmp};
  std::string log = base::Join(*tmp, "agy.log");
  auto agents = agy({"--log-file", log, "agents"});
  if (agents.error) {
    if (isTimeout(*agents.error)) return base::Fail(*agents.error);
    return base::Fail(base::Errorf("agy agents failed: %w: %s", *agents.error, lastLine(agents.output)));
  }
  AgyLoad load;
  static const std::regex loaded(R"(loaded (\d+) named hooks from \d+ hooks\.json)");
  // A log that cannot be read counts as empty. No line matches then, and the check after the loop
  // turns that into an error.
  for (const auto& line : base::Split(base::ReadFile(log).value_or(""), "\n")) {
    // The error starts at the message itself, without whatever the log puts before it on the line.
    if (auto p = line.find("failed to parse hooks.json"); p != std::string::npos)
      return base::Fail(base::TrimSpace(std::string_view(line).substr(p)));
    std::smatch m;
    // From "loaded 3 named hooks from 1 hooks.json" this takes 3. Nine digits at most fit an int,
    // so std::stoi cannot throw for range. If several lines match, the last one counts.
    if (std::regex_search(line, m, loaded)) load.hooks = std::stoi(m.str(1).substr(0, 9));
  }
  if (load.hooks < 0) return base::Fail("agy did not say whether it loaded its hooks");
  auto list = agy({"mcp", "list"});
  if (list.error) {
    if (isTimeout(*list.error)) return base::Fail(*list.error);
    return base::Fail(base::Errorf("agy mcp list failed: %w: %s", *list.error, lastLine(list.output)));
  }
  // The first word of each line goes into the set, headings too. That does no harm, as the set is
  // just asked whether it contains one name.
  for (const auto& line : base::Split(list.output, "\n")) {
    auto words = base::Fields(line);
    if (!words.empty()) load.servers.insert(words[0]);
  }
  return load;
}

// Compares with the state before the change, so the user's own hooks do not matter: 2 before and a
// change of 1 must give 3. A file that was not written is not checked.
base::Status expectLoaded(const AgyLoad& before, const AgyLoad& after, bool hooksWritten, int hookCountChange,
                          bool mcpWritten, bool serverExpected) {
  if (hooksWritten && after.hooks != before.hooks + hookCountChange)
    return base::Fail(
        base::Sprintf("agy loaded %d named hooks, expected %d", after.hooks, before.hooks + hookCountChange));
  if (mcpWritten && after.servers.contains(std::string(kAgyServerName)) != serverExpected)
    return base::Fail(serverExpected ? "agy does not list Pellora's MCP server" : "agy still lists Pellora's MCP server");
  return {};
}

// Check, back up, write, check again. Once writing has begun, a failure at any step puts the old
// contents back before the error is returned.
base::Status agyWriteChecked(const CommandRunner& agy, const Options& options, const AgyFiles& files,
                             const AgyWrite& w) {
  // Serves as the baseline for expectLoaded and proves that agy accepts the files as they are.
  // Without it, an older problem would be blamed on this change.
  auto before = loadConfig(agy);
  if (!before) {
    if (isTimeout(before.error()))
      return base::Fail(base::Errorf("could not check that agy loads its configuration, so nothing was changed: %w",
                                     before.error()));
    return base::Fail(base::Errorf("agy cannot load its configuration as it is, so nothing was changed: %w",
                                   before.error()));
  }
  std::vector<Change> changes;
  if (w.writeHooks) changes.push_back({files.hooksPath, files.hooks, w.newHooks});
  if (w.writeMCP) changes.push_back({files.mcpPath, files.mcp, w.newMCP});
  // The backups are finished before the first write, so a failed backup leaves both files as they
  // were. A file that did not exist has nothing to back up.
  for (const auto& c : changes) {
    if (!c.old) continue;
    auto backup = backupFile(c.path);
    if (!backup) return base::Fail(base::Errorf("writing backup: %w", backup.error()));
    printLine(options, base::Sprintf("Backup written to %s\n", *backup));
  }
  for (const auto& c : changes) {
    // On a first install the folder may not exist yet.
    base::Status st = base::MkdirAll(base::Dir(c.path), 0755);
    if (st) st = config::WriteFileAtomic(c.path, c.next, filePerm(c.path));
    if (!st) {
      // Restores both files even if just the second write failed, so hooks and server do not end
      // up half changed.
      putBack(changes);
      return st;
    }
  }
  auto after = loadConfig(agy);
  if (!after && isTimeout(after.error())) {
    putBack(changes);
    return base::Fail(base::Errorf(
        "could not check that agy loads the changed configuration, so it was put back as it was: %w", after.error()));
  }
  // `after` may hold an error here, such as a parse failure agy reported; it then takes the place
  // of the comparison and leads to the same rollback.
  base::Status ok = after ? expectLoaded(*before, *after, w.writeHooks, w.hookCountChange, w.writeMCP,
                                         w.serverExpected)
                          : base::Status(base::Fail(after.error()));
  if (!ok) {
    putBack(changes);
    return base::Fail(base::Errorf(
        "agy did not load its configuration as expected after the change, so it was put back as it was: %w",
        ok.error()));
  }
  return {};
}

// Both edits are worked out in memory first, so a refusal in one file leaves the other untouched
// as well. If neither changes, agy's configuration is not loaded and no backup is made.
base::Status agyInstall(const CommandRunner& agy, const Options& options) {
  auto exe = executablePath(options);
  if (!exe) return base::Fail(exe.error());
  reportAgyVersion(agy, options);
  auto files = readAgyFiles();
  if (!files) return base::Fail(files.error());
  auto hooks = withPelloraHooks(files->hooks, files->hooksPath, *exe);
  if (!hooks) return base::Fail(hooks.error());
  auto mcp = withPelloraServer(files->mcp, files->mcpPath, *exe);
  if (!mcp) return base::Fail(mcp.error());
  if (!hooks->changed && !mcp->changed) {
    printLine(options, base::Sprintf("Antigravity hooks and Pellora's MCP server already installed in %s\n",
                                     base::Dir(files->hooksPath)));
    return {};
  }
  // The closing `true` says that agy must list the server afterwards.
  AgyWrite w{hooks->text, hooks->changed, hooks->hookCountChange, mcp->changed, mcp->text, true};
  if (auto st = agyWriteChecked(agy, options, *files, w); !st) return st;
  if (hooks->changed) printLine(options, base::Sprintf("Installed Pellora's Antigravity hooks in %s\n", files->hooksPath));
  if (mcp->changed) printLine(options, base::Sprintf("Registered Pellora's MCP server in %s\n", files->mcpPath));
  printLine(options, "Start a new agy session for it to take effect.\n");
  return {};
}

// The reverse of agyInstall, through the same checked write. It needs no executable path, since
// entries are recognised by their content.
base::Status agyUninstall(const CommandRunner& agy, const Options& options) {
  auto files = readAgyFiles();
  if (!files) return base::Fail(files.error());
  auto hooks = withoutPelloraHooks(files->hooks, files->hooksPath);
  if (!hooks) return base::Fail(hooks.error());
  auto mcp = withoutPelloraServer(files->mcp, files->mcpPath);
  if (!mcp) return base::Fail(mcp.error());
  if (!hooks->changed && !mcp->changed) {
    printLine(options, base::Sprintf("Nothing of Pellora's is installed in %s\n", base::Dir(files->hooksPath)));
    return {};
  }
  // The -1 matters only if the hooks file is written, and that happens just when one named hook
  // was taken out. The closing `false` says that the server must be gone from agy's list.
  AgyWrite w{hooks->text, hooks->changed, -1, mcp->changed, mcp->text, false};
  if (auto st = agyWriteChecked(agy, options, *files, w); !st) return st;
  if (hooks->changed) printLine(options, base::Sprintf("Removed Pellora's Antigravity hooks from %s\n", files->hooksPath));
  if (mcp->changed) printLine(options, base::Sprintf("Removed Pellora's MCP server from %s\n", files->mcpPath));
  return {};
}

}  // namespace pellora::install
