/*
 * Reads single facts about a process and builds the session, MCP server and foreground command
 * lookups on them. Name, Parent and Args read the files under `root` if it exists and ask `ps`
 * otherwise, so the agent predicates and ancestor walks built on them work either way; Environ,
 * Cwd and StartTime have no such fallback. Unreadable facts come back empty or 0, and the walks
 * take a parent of 0 as the top of the chain. Facts are read one at a time, so a process may exit
 * between two reads.
 */
#include "proc/proc.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <set>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "proc/agents.h"

namespace pellora::proc {

namespace {

std::string procPath(std::string_view root, std::int64_t pid, std::string_view file) {
  return std::string(root) + "/" + std::to_string(pid) + "/" + std::string(file);
}

// No process file system at `root` (macOS): the facts `ps` also knows come
// from `ps`.
bool noProc(std::string_view root) { return !base::Exists(std::string(root)); }

// Gives 0 for anything but a whole number, so a failure looks like a real 0; callers that need an
// id test for a value above 0.
std::int64_t parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Outside commands of the lookups get this long.
constexpr base::Duration kPsLimit = base::seconds(5);
// A foreground command started this long before the hook saw it still
// counts as the hook's (ps reports whole seconds of elapsed time).
constexpr base::Duration kStartSlack = base::seconds(2);

// The output of `ps` with these arguments; nullopt when it fails.
std::optional<std::string> ps(std::vector<std::string> args) {
  base::RunOptions run;
  args.insert(args.begin(), "ps");
  run.args = std::move(args);
  // Without a process file system an ancestor walk runs `ps` at every step, so each run needs a
  // limit of its own.
  run.timeout = kPsLimit;
  run.check_exit = true;
  auto result = base::Run(run);
  if (!result) return std::nullopt;
  return std::move(result->stdout_text);
}

// The first `n` blank-separated fields of `line` and the rest after them,
// trimmed; false when the line has fewer fields.
bool takeFields(std::string_view line, std::size_t n, std::vector<std::string_view>& fields, std::string_view& rest) {
  // The views point into `line`'s text, which must outlive them. With n = 4, "5 1 5 00:03 sh -c
  // x" leaves "sh -c  x" as the rest, its inner blanks intact.
  fields.clear();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (fields.size() < n) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) return false;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  rest = line.substr(i);
  while (!rest.empty() && (blank(rest.front()) || rest.front() == '\r')) rest.remove_prefix(1);
  while (!rest.empty() && (blank(rest.back()) || rest.back() == '\r')) rest.remove_suffix(1);
  return true;
}

}  // namespace

// Under /proc this is the bare command name, which Linux cuts to 15 characters, while `ps` may
// print a whole path. IsClaude and IsCodex therefore look for a part of it, and IsAgyName takes
// the last component.
std::string Name(std::int64_t pid, std::string_view root) {
  if (pid <= 0) return "";
  if (noProc(root)) {
    auto out = ps({"-o", "comm=", "-p", std::to_string(pid)});
    return out ? base::TrimSpace(*out) : "";
  }
  auto comm = base::ReadFile(procPath(root, pid, "comm"));
  return comm ? base::TrimSpace(*comm) : "";
}

// Never negative: 0 stands for a process that is gone, unreadable or without a parent. The walks
// stop at 1 or below, so a failed read ends them.
std::int64_t Parent(std::int64_t pid, std::string_view root) {
  if (pid <= 0) return 0;
  if (noProc(root)) {
    auto out = ps({"-o", "ppid=", "-p", std::to_string(pid)});
    std::int64_t parent = out ? parseInt(base::TrimSpace(*out)) : 0;
    return parent > 0 ? parent : 0;
  }
  auto stat = base::ReadFile(procPath(root, pid, "stat"));
  if (!stat) return 0;
  // The command name in parentheses may hold blanks and parentheses: the
  // fields start after the last ")". The state comes first, then the parent.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  auto fields = base::Fields(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 2) return 0;
  std::int64_t parent = parseInt(fields[1]);
  return parent > 0 ? parent : 0;
}

std::vector<std::string> Args(std::int64_t pid, std::string_view root) {
  if (pid <= 0) return {};
  if (noProc(root)) {
    // ps prints the arguments joined by blanks: one that holds blanks
    // comes back as several.
    auto out = ps({"-o", "args=", "-p", std::to_string(pid)});
    return out ? base::Fields(*out) : std::vector<std::string>{};
  }
  auto cmdline = base::ReadFile(procPath(root, pid, "cmdline"));
  if (!cmdline) return {};
  // The block ends with a NUL, which would otherwise add an empty last argument: "a\0b\0" gives
  // {"a", "b"}. A process with an empty command line gives no arguments.
  std::string_view rest = *cmdline;
  while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
  if (rest.empty()) return {};
  return base::Split(rest, std::string_view("\0", 1));
}

std::map<std::string, std::string> Environ(std::int64_t pid, const std::vector<std::string>& names,
                                           std::string_view root) {
  std::map<std::string, std::string> table;
  if (pid <= 0) return table;
  auto environ = base::ReadFile(procPath(root, pid, "environ"));
  if (!environ) return table;
  for (const auto& entry : base::Split(*environ, std::string_view("\0", 1))) {
    for (const auto& name : names) {
      // The "=" must follow the name directly, so HOME does not match "HOMEDIR=/x". The size test
      // comes first, as it makes the index valid. "HOME=" is stored as an empty value, and a name
      // that is not set gets no entry.
      if (entry.size() > name.size() && base::HasPrefix(entry, name) && entry[name.size()] == '=')
        table[name] = entry.substr(name.size() + 1);
    }
  }
  return table;
}

std::string Cwd(std::int64_t pid, std::string_view root) {
  if (pid <= 0) return "";
  auto target = base::Readlink(procPath(root, pid, "cwd"));
  return target ? *target : "";
}

bool IsClaude(std::int64_t pid, std::string_view root) {
  return pid >= 1 && base::Contains(base::ToLower(Name(pid, root)), "claude");
}

bool IsCodex(std::int64_t pid, std::string_view root) {
  return pid >= 1 && base::Contains(base::ToLower(Name(pid, root)), "codex");
}

// Looks at the arguments alone, without the program name; callers test IsCodex first.
bool IsCodexServer(std::int64_t pid, std::string_view root) {
  auto args = Args(pid, root);
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "app-server") return true;
  return false;
}

bool IsAgyName(std::string_view name) {
  std::string base = base::Base(base::TrimSpace(name));
  if (base == "agy") return true;
  // A version must follow the dot: "agy.1.3.6" passes, "agy." and "agy.x" do not. The size test
  // guards the access to index 4.
  return base.size() > 4 && base::HasPrefix(base, "agy.") && base[4] >= '0' && base[4] <= '9';
}

bool IsAgy(std::int64_t pid, std::string_view root) { return pid >= 1 && IsAgyName(Name(pid, root)); }

// Unlike the nesting checks, this tests `pid` itself first, then its ancestors, and returns the
// nearest agy process, or 0.
std::int64_t FindAgySession(std::int64_t pid, std::string_view root) {
  for (int step = 0; step < kMaxWalk && pid > 1; ++step, pid = Parent(pid, root))
    if (IsAgy(pid, root)) return pid;
  return 0;
}

bool AgyResumeArgs(std::int64_t pid, std::string_view root) {
  auto args = Args(pid, root);
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Cutting at "=" lets "--conversation=c1" and "--conversation c1" match alike.
    std::string flag = base::Cut(args[i], "=").before;
    if (flag == "-c" || flag == "-continue" || flag == "--continue" || flag == "-conversation" ||
        flag == "--conversation")
      return true;
  }
  return false;
}

// Adds the ticks since boot to the boot time, the "btime" line of the system's stat file. That
// line holds whole seconds, so the result can be off by up to a second. A zero time means unknown,
// and callers must check for it.
base::Time StartTime(std::int64_t pid, std::string_view root) {
  if (pid <= 0) return {};
  auto stat = base::ReadFile(procPath(root, pid, "stat"));
  auto system = base::ReadFile(std::string(root) + "/stat");
  if (!stat || !system) return {};
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  // Field 22, the start in clock ticks after boot, is the 20th after ")".
  auto fields = base::Fields(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 20) return {};
  std::int64_t ticks = parseInt(fields[19]);
  std::int64_t boot = 0;
  for (const auto& line : base::Split(*system, "\n")) {
    if (base::HasPrefix(line, "btime ")) boot = parseInt(base::TrimSpace(line.substr(6)));
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  if (boot <= 0 || hz <= 0) return {};
  // At 100 ticks a second one tick is 10,000,000 ns, so 250 ticks put the start 2.5 s after boot.
  return base::Time::Unix(boot, 0).Add(std::chrono::nanoseconds(ticks * (1000000000 / hz)));
}

// A version 7 UUID begins with 48 bits of Unix milliseconds: the first 8 hex digits and the 4
// after the dash. "01890a5d-ac96-7..." thus gives 0x01890a5dac96. Another version digit, a wrong
// length or a non-hex digit there gives the zero time.
base::Time UUIDv7Time(std::string_view id) {
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[14] != '7') return {};
  std::string hex = std::string(id.substr(0, 8)) + std::string(id.substr(9, 4));
  std::int64_t millis = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), millis, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return {};
  return base::Time::UnixMilli(millis);
}

namespace {

std::vector<std::int64_t> allProcesses(std::string_view root) {
  std::vector<std::int64_t> pids;
  DIR* dir = ::opendir(std::string(root).c_str());
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    // Names that are not numbers read as 0 and drop out here.
    if (std::int64_t pid = parseInt(e->d_name); pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

std::string codexHomeOf(const std::string& home, const std::string& user_home) {
  return home.empty() ? base::Join(user_home, ".codex") : home;
}

// The words of Codex's subcommands: a Codex process with one of them among
// its arguments is not a terminal interface (exec, review, mcp-server, a
// sandbox helper...).
bool codexSubcommand(std::string_view arg) {
  static const std::set<std::string_view> words = {
      "exec", "e",          "review",   "login",      "logout",  "mcp",    "mcp-server",
      "plugin", "app-server", "remote-control", "app", "completion", "update", "doctor",
      "sandbox", "debug",     "execpolicy", "apply",  "a",       "queue",  "agents"};
  return words.contains(arg);
}

bool isCodexTUI(std::int64_t pid, std::string_view root) {
  if (!IsCodex(pid, root)) return false;
  auto args = Args(pid, root);
  for (std::size_t i = 1; i < args.size(); ++i)
    if (codexSubcommand(args[i])) return false;
  return true;
}

// A folder made comparable: its symbolic links resolved, or, when that
// fails, the path cleaned.
std::string cleanDir(const std::string& dir) {
  std::error_code ec;
  // The overload with an error code does not throw for a folder that is gone.
  auto real = std::filesystem::canonical(dir, ec);
  return ec ? base::Clean(dir) : real.string();
}

// The Codex terminal process of a session of the shared app-server.
std::int64_t codexTerminal(const std::string& cwd, const std::string& codex_home, const std::string& session_id,
                           bool fresh, std::string_view root) {
  // First narrows the terminals to those in the same folder with the same Codex home. Among these,
  // one with the session id in its arguments wins, then a sole candidate, then, for a fresh
  // session only, the one started closest before the session. With none of these the answer is 0
  // instead of an arbitrary pick.
  if (cwd.empty()) return 0;
  const char* user = std::getenv("HOME");
  const std::string dir = cleanDir(cwd);
  const std::string want = cleanDir(codexHomeOf(codex_home, user ? user : ""));
  std::vector<std::int64_t> candidates;
  for (std::int64_t pid : allProcesses(root)) {
    if (!isCodexTUI(pid, root)) continue;
    const std::string at = Cwd(pid, root);
    if (at.empty() || cleanDir(at) != dir) continue;
    // The default home depends on the candidate's own HOME; this program's HOME is used only when
    // the candidate's is not readable.
    auto vars = Environ(pid, {"CODEX_HOME", "HOME"}, root);
    if (cleanDir(codexHomeOf(vars["CODEX_HOME"], vars.contains("HOME") ? vars["HOME"] : (user ? user : ""))) != want)
      continue;
    candidates.push_back(pid);
  }
  if (!session_id.empty()) {
    for (std::int64_t pid : candidates) {
      auto args = Args(pid, root);
      for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == session_id) return pid;
    }
  }
  if (candidates.size() == 1) return candidates[0];
  // An empty id gives the zero time as well, which ends the search on the next line.
  base::Time born = UUIDv7Time(session_id);
  if (!fresh || born.IsZero()) return 0;
  std::int64_t latest = 0;
  base::Time latestAt;
  for (std::int64_t pid : candidates) {
    base::Time at = StartTime(pid, root);
    // The terminal starts before its session is made, so the window reaches 30 s back; the second
    // after it covers the coarse boot time. An id made at 12:00:30 admits starts from 12:00:00 to
    // 12:00:31, both included.
    if (at.IsZero() || at.Before(born.Add(-base::seconds(30))) || at.After(born.Add(base::seconds(1)))) continue;
    if (latest == 0 || at.After(latestAt)) {
      latest = pid;
      latestAt = at;
    }
  }
  return latest;
}

}  // namespace

// Climbs from `start` itself, and the nearest Codex process decides. A plain one is the session's
// process. A shared app-server serves several terminals, so the terminal is searched for
// separately; `pid` can then be 0 while `server` is set.
CodexSession FindCodexSession(std::int64_t start, const std::string& cwd, const std::string& codex_home,
                              const std::string& session_id, bool fresh, std::string_view root) {
  for (int step = 0; step < kMaxWalk && start > 1; ++step, start = Parent(start, root)) {
    if (!IsCodex(start, root)) continue;
    if (!IsCodexServer(start, root)) return {.pid = start};
    return {.pid = codexTerminal(cwd, codex_home, session_id, fresh, root), .shared = true, .server = start};
  }
  return {};
}

std::map<std::int64_t, std::vector<std::int64_t>> MCPServersIn(std::string_view out) {
  std::map<std::int64_t, std::vector<std::int64_t>> servers;
  for (const auto& line : base::Split(out, "\n")) {
    auto fields = base::Fields(line);
    // Exactly four words: "20 10 /x/pellora mcp" lists server 20 under parent 10.
    if (fields.size() != 4 || fields[3] != "mcp") continue;
    if (!base::Contains(base::Base(fields[2]), "pellora")) continue;
    std::int64_t pid = parseInt(fields[0]), parent = parseInt(fields[1]);
    if (pid <= 0 || parent <= 1) continue;
    servers[parent].push_back(pid);
  }
  return servers;
}

std::optional<std::map<std::int64_t, std::vector<std::int64_t>>> MCPServers() {
  auto out = ps({"-A", "-o", "pid=,ppid=,args="});
  // A failed `ps` stays apart from an empty map, which means that no server runs.
  if (!out) return std::nullopt;
  return MCPServersIn(*out);
}

std::vector<std::int64_t> ForegroundGroupsIn(std::string_view out, std::int64_t pid, base::Time since,
                                             base::Time now) {
  struct row {
    std::int64_t pid, parent, group;
    base::Time started;
    std::string_view command;
  };
  // All rows are gathered before any is judged, since the agent's own row, which gives its group,
  // may come after its children's.
  std::vector<row> rows;
  std::int64_t agentGroup = 0;
  std::vector<std::string_view> f;
  std::string_view command;
  std::vector<std::string> lines = base::Split(out, "\n");  // the rows point into it
  for (std::string_view line : lines) {
    if (!takeFields(line, 4, f, command)) continue;
    auto elapsed = ParseElapsed(f[3]);
    row r{parseInt(f[0]), parseInt(f[1]), parseInt(f[2]), {}, command};
    // Without a readable age the start cannot be compared with `since`, so the row is dropped.
    if (r.pid <= 0 || !elapsed) continue;
    r.started = now.Add(-*elapsed);
    if (r.pid == pid) agentGroup = r.group;
    rows.push_back(r);
  }
  std::vector<std::int64_t> groups;
  // With `since` at 12:00:10, a command started at 12:00:08 still counts and one from 12:00:07
  // does not.
  base::Time earliest = since.Add(-kStartSlack);
  for (const auto& r : rows) {
    // Only direct children that lead a group of their own qualify. The agent's group is excluded
    // because a signal to it would hit the agent.
    if (r.parent != pid || r.group != r.pid || r.group <= 1 || r.group == agentGroup) continue;
    // This path in the command marks the shells to end; other children that lead a group are left
    // alone.
    if (!base::Contains(r.command, "shell-snapshots/snapshot-")) continue;
    if (r.started.Before(earliest)) continue;
    groups.push_back(r.group);
  }
  return groups;
}

int EndForegroundTool(std::int64_t pid, base::Time since, std::string_view root) {
  // Init is refused as a parent, since orphaned processes of unrelated sessions become its
  // children.
  if (pid <= 1) return 0;
  auto out = ps({"-A", "-o", "pid=,ppid=,pgid=,etime=,command="});
  if (!out) return 0;
  // The clock is read after `ps` has finished, so starts come out slightly late, never too early
  // for the `since` test on that account.
  auto groups = ForegroundGroupsIn(*out, pid, since, base::Time::Now());
  if (groups.empty()) return 0;
  EndGroups(groups, root);
  // Counts the groups that were signalled; the SIGKILL for those that linger is still to come.
  return static_cast<int>(groups.size());
}

}  // namespace pellora::proc
