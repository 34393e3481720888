// The MCP servers of this program that are running, found by their
// command lines under /proc.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/path.h"
#include "proc/proc.h"

namespace pellora::proc {

std::optional<std::map<std::int64_t, std::vector<std::int64_t>>> MCPServers() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::nullopt;
  std::map<std::int64_t, std::vector<std::int64_t>> servers;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    // At most 18 digits always fit in 64 bits, so stoll below cannot throw.
    if (name.empty() || name.size() > 18 || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    std::int64_t pid = std::stoll(std::string(name));
    auto args = Args(pid);
    // Exactly two arguments: "/x/pellora mcp" counts, but the same with a further option does not.
    if (args.size() != 2 || args[1] != "mcp" || base::Base(args[0]).find("pellora") == std::string::npos) continue;
    std::int64_t parent = Parent(pid);
    // A parent of 0 or 1 is unreadable or init, so there is no client to list the server under.
    if (parent > 1) servers[parent].push_back(pid);
  }
  return servers;
}

}  // namespace pellora::proc
