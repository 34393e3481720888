#include "proc/proc.h"

#include <charconv>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace pellora::proc {

namespace {

std::string procPath(std::int64_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

std::int64_t parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::string Name(std::int64_t pid) {
  if (pid <= 0) return "";
  auto comm = base::ReadFile(procPath(pid, "comm"));
  return comm ? base::TrimSpace(*comm) : "";
}

std::int64_t Parent(std::int64_t pid) {
  if (pid <= 0) return 0;
  auto stat = base::ReadFile(procPath(pid, "stat"));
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

std::vector<std::string> Args(std::int64_t pid) {
  if (pid <= 0) return {};
  auto cmdline = base::ReadFile(procPath(pid, "cmdline"));
  if (!cmdline) return {};
  std::string_view rest = *cmdline;
  while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
  if (rest.empty()) return {};
  return base::Split(rest, std::string_view("\0", 1));
}

std::map<std::string, std::string> Environ(std::int64_t pid, const std::vector<std::string>& names) {
  std::map<std::string, std::string> table;
  if (pid <= 0) return table;
  auto environ = base::ReadFile(procPath(pid, "environ"));
  if (!environ) return table;
  for (const auto& entry : base::Split(*environ, std::string_view("\0", 1))) {
    for (const auto& name : names) {
      if (entry.size() > name.size() && base::HasPrefix(entry, name) && entry[name.size()] == '=')
        table[name] = entry.substr(name.size() + 1);
    }
  }
  return table;
}

std::string Cwd(std::int64_t pid) {
  if (pid <= 0) return "";
  auto target = base::Readlink(procPath(pid, "cwd"));
  return target ? *target : "";
}

bool IsClaude(std::int64_t pid) { return pid >= 1 && base::Contains(base::ToLower(Name(pid)), "claude"); }

bool IsCodex(std::int64_t pid) { return pid >= 1 && base::Contains(base::ToLower(Name(pid)), "codex"); }

bool IsCodexServer(std::int64_t pid) {
  auto args = Args(pid);
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "app-server") return true;
  return false;
}

bool IsAgyName(std::string_view name) {
  std::string base = base::Base(base::TrimSpace(name));
  if (base == "agy") return true;
  return base.size() > 4 && base::HasPrefix(base, "agy.") && base[4] >= '0' && base[4] <= '9';
}

bool IsAgy(std::int64_t pid) { return pid >= 1 && IsAgyName(Name(pid)); }

std::int64_t FindAgySession(std::int64_t pid) {
  for (int step = 0; step < kMaxWalk && pid > 1; ++step, pid = Parent(pid))
    if (IsAgy(pid)) return pid;
  return 0;
}

bool AgyResumeArgs(std::int64_t pid) {
  auto args = Args(pid);
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string flag = base::Cut(args[i], "=").before;
    if (flag == "-c" || flag == "-continue" || flag == "--continue" || flag == "-conversation" ||
        flag == "--conversation")
      return true;
  }
  return false;
}

std::pair<std::int64_t, bool> FindCodexSession(std::int64_t pid) {
  for (int step = 0; step <= kMaxWalk && pid > 1; ++step, pid = Parent(pid)) {
    if (!IsCodex(pid)) continue;
    if (IsCodexServer(pid)) return {0, true};
    return {pid, false};
  }
  return {0, false};
}

}  // namespace pellora::proc
