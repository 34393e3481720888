// The one executable: daemon, command line, hook process, MCP server,
// satellite and plugin runner, dispatched by its first argument.
#include <cstdio>
#include <string_view>

#include "base/runtime.h"
#include "cmd/commands.h"

namespace {

using pellora::cmd::kVersion;

constexpr std::string_view kUsageLine = "brief me about my coding sessions instead of making me read them";
constexpr pellora::base::Duration kExitJoinBound = std::chrono::seconds(2);

void PrintUsage(std::FILE* out) {
  std::fprintf(out, "pellora: %.*s\n\nusage: pellora daemon | version\n", static_cast<int>(kUsageLine.size()),
               kUsageLine.data());
}

[[noreturn]] void Exit(int code) { pellora::base::ExitProcess(code, kExitJoinBound); }

}  // namespace

int main(int argc, char** argv) {
  pellora::base::InitProcess();
  std::string_view command = argc >= 2 ? argv[1] : "";
  if (command == "version") {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    Exit(0);
  }
  if (command == "daemon") {
    auto st = pellora::cmd::runDaemon();
    if (!st) {
      std::fprintf(stderr, "pellora: %s\n", st.error().Message().c_str());
      Exit(1);
    }
    Exit(0);
  }
  if (command == "help" || command == "-h" || command == "--help") {
    PrintUsage(stdout);
    Exit(0);
  }
  PrintUsage(stderr);
  Exit(argc >= 2 ? 1 : 2);
}
