// How another process's environment and a mosh-server's UDP port are read:
// from /proc on Linux; on macOS neither can be read, so both answer nothing.
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "desk/desk.h"
#include "proc/proc.h"

namespace pellora::desk {

#ifdef __APPLE__

std::function<std::map<std::string, std::string>(std::int64_t, const std::vector<std::string>&)> envOf =
    [](std::int64_t, const std::vector<std::string>&) { return std::map<std::string, std::string>{}; };
std::function<int(std::int64_t)> moshPort = [](std::int64_t) { return 0; };

#else

namespace {

// The socket inodes the process holds open.
std::set<std::string> socketInodes(std::int64_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (ec) {
      ec.clear();
      continue;
    }
    if (target.starts_with("socket:[") && target.ends_with("]")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// The local port of the first UDP socket in /proc/<pid>/net/udp{,6} that
// the process holds.
int moshPortLinux(std::int64_t pid) {
  std::set<std::string> inodes = socketInodes(pid);
  if (inodes.empty()) return 0;
  for (const char* table : {"udp", "udp6"}) {
    auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/net/" + table);
    if (!text) continue;
    for (const std::string& line : base::Split(*text, "\n")) {
      std::vector<std::string> cols = base::Fields(line);
      // sl local_address rem_address st tx:rx tr:tm retrnsmt uid timeout inode
      if (cols.size() < 10 || !inodes.contains(cols[9])) continue;
      auto colon = cols[1].rfind(':');
      if (colon == std::string::npos) continue;
      try {
        return std::stoi(cols[1].substr(colon + 1), nullptr, 16);
      } catch (...) {
        continue;
      }
    }
  }
  return 0;
}

}  // namespace

std::function<std::map<std::string, std::string>(std::int64_t, const std::vector<std::string>&)> envOf =
    [](std::int64_t pid, const std::vector<std::string>& names) { return proc::Environ(pid, names); };
std::function<int(std::int64_t)> moshPort = moshPortLinux;

#endif

}  // namespace pellora::desk
