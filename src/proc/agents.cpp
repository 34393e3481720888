/*
 * Turns `ps` output and files under `root` into the process ids of agents and of commands they
 * started, and ends the latter. The two functions that end a turn's commands select group leaders
 * first and hand their ids to EndGroups, which signals at once and again from a background task.
 * The nesting checks climb the parent chain with the predicates of proc.h. A process whose facts
 * cannot be read is generally skipped, not reported.
 */
#include "proc/agents.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "json/parse.h"
#include "proc/proc.h"

namespace pellora::proc {

namespace {

constexpr auto kKillAfter = std::chrono::milliseconds(1500);
// Fixed rate for the start field: procStart counts one tick as 1000 / 100 = 10 ms.
constexpr std::int64_t kTicksPerSecond = 100;

// The whole text must be one number: "", "12x" and values beyond 64 bits give nullopt. "-1" reads
// as -1, so callers check the sign themselves.
std::optional<std::int64_t> decimalOf(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields of /proc/PID/stat after the command name; empty when unreadable.
std::vector<std::string> statFields(std::int64_t pid, std::string_view root) {
  if (pid <= 0) return {};
  auto stat = base::ReadFile(std::string(root) + "/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  // The name may itself hold ")", as in "7 (make (x)) S 1 7", so the last one ends it. Index 0 of
  // the result is then the state, 1 the parent and 2 the group.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  return base::Fields(std::string_view(*stat).substr(close + 1));
}

// The process's start in clock ticks since boot (field 20 after the name).
std::optional<std::int64_t> startTicks(std::int64_t pid, std::string_view root) {
  const auto fields = statFields(pid, root);
  if (fields.size() < 20) return std::nullopt;
  return decimalOf(fields[19]);
}

// The precise start from the uptime and the start ticks. The clock is read
// right after the uptime: a caller's earlier "now" would put every start
// earlier by however long the reading waited for the processor.
std::optional<base::Time> procStart(std::int64_t pid, std::string_view root) {
  const auto ticks = startTicks(pid, root);
  auto uptime_text = base::ReadFile(std::string(root) + "/uptime");
  const base::Time now = base::Time::Now();
  if (!ticks || !uptime_text) return std::nullopt;
  const auto words = base::Fields(*uptime_text);
  if (words.empty()) return std::nullopt;
  double uptime = 0;
  auto [end, ec] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), uptime);
  if (ec != std::errc() || end != words[0].data() + words[0].size()) return std::nullopt;
  // Age is uptime less start: an uptime of 1000.50 s and 99000 ticks (990 s) give 10.5 s.
  auto age = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(uptime)) -
             std::chrono::milliseconds(*ticks * (1000 / kTicksPerSecond));
  // A start that seems to lie after the uptime counts as now, so no start is in the future.
  if (age < base::Duration::zero()) age = base::Duration::zero();
  return now.Add(-age);
}

// `args` includes the program name. An unsuccessful exit gives nullopt like a failed run, so
// partial output is not taken for a full list.
std::optional<std::string> psOutput(std::vector<std::string> args) {
  base::RunOptions opts;
  opts.args = std::move(args);
  auto res = base::Run(opts);
  if (!res || !res->exit.Success()) return std::nullopt;
  return res->stdout_text;
}

// Judges the last path component: "/x/codex-linux" counts, "/home/codex/make" does not. These
// programs can carry the thread's variable too, and without this test they would be ended along
// with the turn's commands.
bool isAgentItself(std::string_view program) {
  const std::string last = base::Base(program);
  return last == "codex" || base::HasPrefix(last, "codex-") || last == "pellora";
}

// A Codex app-server is no session by itself, so the nesting checks pass over it and go on to its
// ancestors.
bool codexSessionAt(std::int64_t pid, std::string_view root) { return IsCodex(pid, root) && !IsCodexServer(pid, root); }

// Walks up to 64 ancestors of `pid` and answers whether one passes `nested`.
template <class Test>
bool anAncestor(std::int64_t pid, std::string_view root, Test nested) {
  // Testing starts at the parent, so `pid` never counts as its own ancestor. A parent of 0
  // (unreadable) or 1 (init) ends the walk, and the step limit bounds it should the table change
  // meanwhile.
  std::int64_t at = pid;
  for (int i = 0; i < kMaxWalk; ++i) {
    at = Parent(at, root);
    if (at <= 1) return false;
    if (nested(at)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::int64_t> AgentPIDsIn(std::string_view ps_output, Agent agent) {
  std::vector<std::int64_t> pids;
  for (const auto& line : base::Split(ps_output, "\n")) {
    auto words = base::Fields(line);
    if (words.size() < 2) continue;
    // The command may hold blanks, so all words after the id are joined again before the name is
    // judged.
    const std::string command =
        base::Join(std::span<const std::string>(words).subspan(1), " ");
    bool counts = false;
    switch (agent) {
      // Claude may match anywhere in the path, so "/opt/CLAUDE/bin/node" counts. For Codex only
      // the last component does, which leaves out "/home/codex/bin/node".
      case Agent::kClaude: counts = base::Contains(base::ToLower(command), "claude"); break;
      case Agent::kCodex: counts = base::Contains(base::ToLower(base::Base(command)), "codex"); break;
      case Agent::kAgy: counts = IsAgyName(command); break;
    }
    const auto pid = decimalOf(words[0]);
    if (counts && pid && *pid > 0) pids.push_back(*pid);
  }
  return pids;
}

namespace {
// The "=" after each column name suppresses the header. An empty list means that no such agent
// runs, nullopt that `ps` failed.
std::optional<std::vector<std::int64_t>> listAgents(Agent agent) {
  auto out = psOutput({"ps", "-axo", "pid=,comm="});
  if (!out) return std::nullopt;
  return AgentPIDsIn(*out, agent);
}
}  // namespace

std::optional<std::vector<std::int64_t>> ClaudePIDs() { return listAgents(Agent::kClaude); }
std::optional<std::vector<std::int64_t>> CodexPIDs() { return listAgents(Agent::kCodex); }
std::optional<std::vector<std::int64_t>> AgyPIDs() { return listAgents(Agent::kAgy); }

bool InsideAnotherClaude(std::int64_t pid, std::string_view root) {
  const std::string own = Name(pid, root);
  if (own.empty() || !base::Contains(base::ToLower(own), "claude")) return false;
  // An ancestor must bear exactly the same name as this process, not merely one containing
  // "claude"; an agy ancestor counts as well.
  return anAncestor(pid, root, [&](std::int64_t at) { return Name(at, root) == own || IsAgy(at, root); });
}

bool InsideAnotherSession(std::int64_t pid, std::string_view root) {
  if (!IsCodex(pid, root)) return false;
  return anAncestor(pid, root, [&](std::int64_t at) {
    return codexSessionAt(at, root) || IsClaude(at, root) || IsAgy(at, root);
  });
}

bool InsideAnotherAgy(std::int64_t pid, std::string_view root) {
  if (!IsAgy(pid, root)) return false;
  return anAncestor(pid, root, [&](std::int64_t at) {
    return IsAgy(at, root) || IsClaude(at, root) || codexSessionAt(at, root);
  });
}

std::optional<base::Duration> ParseElapsed(std::string_view text) {
  std::int64_t days = 0;
  std::string_view rest = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    // The first dash ends the days, so "-1-00:00:01" has an empty day part and is refused.
    auto d = decimalOf(text.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    rest = text.substr(dash + 1);
  }
  const auto parts = base::Split(rest, ":");
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  // An age a duration cannot hold is unreadable too: ps shows a process
  // caught while it is being made as hundreds of millions of days old.
  constexpr std::int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
  // Checked before the multiplication, which therefore cannot overflow.
  if (days < 0 || days > kMaxSeconds / 86400) return std::nullopt;
  std::int64_t seconds = days * 86400;
  std::int64_t clock = 0;
  for (const auto& part : parts) {
    auto n = decimalOf(part);
    // Rearranged from clock * 60 + n > kMaxSeconds so that the test itself does not overflow.
    // "01:02:03" runs 1, then 62, then 3723.
    if (!n || *n < 0 || clock > (kMaxSeconds - *n) / 60) return std::nullopt;
    clock = clock * 60 + *n;
  }
  if (clock > kMaxSeconds - seconds) return std::nullopt;
  return std::chrono::seconds(seconds + clock);
}

std::vector<std::int64_t> CodexTurnGroups(std::string_view ps_output, std::string_view thread, base::Time turn_start,
                                          base::Time now, std::string_view root) {
  const std::string wanted = "CODEX_THREAD_ID=" + std::string(thread);
  std::vector<std::int64_t> groups;
  for (const auto& line : base::Split(ps_output, "\n")) {
    const auto words = base::Fields(line);
    // Id, group, elapsed time, program and at least one word more, as the marker is looked for
    // from the fifth word on.
    if (words.size() < 5) continue;
    const auto pid = decimalOf(words[0]);
    const auto pgid = decimalOf(words[1]);
    // Only group leaders pass; an unreadable group differs from the id and fails too. Id 1 must
    // not get through, since kill(-1) addresses every process the caller may signal.
    if (!pid || *pid <= 1 || pgid != pid) continue;
    bool marked = false;
    // Whole words are compared, so thread "T" does not match CODEX_THREAD_ID=Tx.
    for (std::size_t i = 4; i < words.size() && !marked; ++i) marked = words[i] == wanted;
    if (!marked || isAgentItself(words[3])) continue;
    if (auto start = procStart(*pid, root)) {
      // The precise start needs little slack: 20 ms is two clock ticks.
      if (start->Before(turn_start.Add(-std::chrono::milliseconds(20)))) continue;
    } else {
      auto elapsed = ParseElapsed(words[2]);
      // Without a precise start, whole seconds from `ps` must do, hence 2 s of slack. For a turn
      // begun 60 s ago, "01:01" (61 s) is kept and "01:03" (63 s) dropped.
      if (!elapsed || now.Add(-*elapsed).Before(turn_start.Add(-std::chrono::seconds(2)))) continue;
    }
    groups.push_back(*pid);
  }
  return groups;
}

std::optional<std::vector<std::int64_t>> EndCodexTurnCommands(std::string_view thread, base::Time turn_start,
                                                              std::string_view root) {
  // A zero start would let commands of any age through, and an empty thread names no turn.
  if (thread.empty() || turn_start.IsZero()) return std::nullopt;
  // The "e" appends the environment to the command, where the marker stands; "ww" lifts the width
  // limit that could cut it off.
  auto out = psOutput({"ps", "axeww", "-o", "pid=,pgid=,etime=,command="});
  if (!out) return std::nullopt;
  auto groups = CodexTurnGroups(*out, thread, turn_start, base::Time::Now(), root);
  EndGroups(groups, root);
  return groups;
}

std::optional<AgyCommand> AgyCommandOf(std::string_view environ) {
  std::string conversation;
  std::string metadata;
  // The length is given explicitly because "\0" read as a C string would be an empty separator.
  for (const auto& entry : base::Split(environ, std::string_view("\0", 1))) {
    if (base::HasPrefix(entry, "ANTIGRAVITY_CONVERSATION_ID=")) {
      conversation = base::TrimSpace(entry.substr(std::string_view("ANTIGRAVITY_CONVERSATION_ID=").size()));
    } else if (base::HasPrefix(entry, "ANTIGRAVITY_SOURCE_METADATA=")) {
      metadata = entry.substr(std::string_view("ANTIGRAVITY_SOURCE_METADATA=").size());
    }
  }
  if (conversation.empty() || metadata.empty()) return std::nullopt;
  auto parsed = json::Parse(metadata);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto tool = parsed->find("tool");
  if (tool == parsed->end() || !tool->is_object()) return std::nullopt;
  auto step = tool->find("stepIndex");
  // The type is checked before get() below, which would throw on a value of the wrong kind.
  if (step == tool->end() || !step->is_number_integer()) return std::nullopt;
  // The tool's own conversationId is optional: {"tool":{"stepIndex":5}} passes with step 5, while
  // an id other than the variable's refuses the command.
  if (auto named = tool->find("conversationId"); named != tool->end() && named->is_string()) {
    const std::string id = named->get<std::string>();
    if (!id.empty() && id != conversation) return std::nullopt;
  }
  return AgyCommand{conversation, step->get<std::int64_t>()};
}

std::vector<std::int64_t> AgyTurnGroups(std::string_view conversation, std::int64_t first_step,
                                        std::string_view root) {
  std::vector<std::int64_t> groups;
  const std::string proc_root(root);
  auto entries = base::ReadDir(proc_root);
  if (!entries) return groups;
  for (const auto& e : *entries) {
    // Entries that are not process ids, such as "self", do not read as numbers and are skipped.
    const auto pid = decimalOf(e.name);
    if (!pid || *pid <= 1) continue;
    const std::string dir = proc_root + "/" + e.name;
    auto stat = base::ReadFile(dir + "/stat");
    if (!stat) continue;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const auto fields = base::Fields(std::string_view(*stat).substr(close + 1));
    // The third field after the name is the group; a process that is not its own group's leader is
    // left out.
    if (fields.size() < 3 || decimalOf(fields[2]) != pid) continue;
    auto environ = base::ReadFile(dir + "/environ");
    if (!environ) continue;
    auto command = AgyCommandOf(*environ);
    // The step is only a lower bound: with `first_step` 5, steps 5 and 7 count and 4 does not.
    if (!command || command->conversation != conversation || command->step < first_step) continue;
    // An unreadable name becomes empty, which matches neither exclusion, so the process stays
    // selected.
    const std::string name = base::TrimSpace(base::ReadFile(dir + "/comm").value_or(""));
    if (IsAgyName(name) || name == "pellora") continue;
    groups.push_back(*pid);
  }
  return groups;
}

int EndAgyTurnCommands(std::string_view conversation, std::int64_t first_step, std::string_view root) {
  if (conversation.empty() || first_step < 0) return 0;
  auto groups = AgyTurnGroups(conversation, first_step, root);
  EndGroups(groups, root);
  // Counts the groups selected and signalled, whether or not they have ended yet.
  return static_cast<int>(groups.size());
}

// Ids must be above 1, which the callers' filters see to: a negated 1 addresses every process and
// a 0 the caller's own group. Returns without waiting for the SIGKILL, which the background task
// sends from its own copies of the list and of `root`.
void EndGroups(const std::vector<std::int64_t>& groups, std::string_view root) {
  if (groups.empty()) return;
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> leaders;
  for (auto g : groups) {
    // Read before the SIGTERM, since a leader that exits on it takes its stat file along.
    leaders.emplace_back(g, startTicks(g, root));
    ::kill(static_cast<pid_t>(-g), SIGTERM);
  }
  (void)base::Go([leaders, root = std::string(root)] {
    std::this_thread::sleep_for(kKillAfter);
    for (const auto& [group, ticks] : leaders) {
      // A leader replaced since the SIGTERM: its id now names someone
      // else's group. A leader that is gone leaves an id that no new
      // process can take while members of its group live.
      const auto now_ticks = startTicks(group, root);
      // A start of 100 ticks then and 200 now means another process. One unreadable then but
      // readable now differs as well and is spared.
      if (now_ticks && now_ticks != ticks) continue;
      ::kill(static_cast<pid_t>(-group), SIGKILL);
    }
  });
}

}  // namespace pellora::proc
