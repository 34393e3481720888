// The one executable: daemon, command line, hook process, MCP server,
// satellite and plugin runner. The subcommand table grows with the command
// line; for now it knows its version.
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kVersion = "0.1.0-beta.3";
constexpr std::string_view kUsageLine = "brief me about my coding sessions instead of making me read them";

void PrintUsage(std::FILE* out) {
  std::fprintf(out, "pellora: %.*s\n\nusage: pellora version\n", static_cast<int>(kUsageLine.size()),
               kUsageLine.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (argc >= 2 && (std::string_view(argv[1]) == "help" || std::string_view(argv[1]) == "-h" ||
                    std::string_view(argv[1]) == "--help")) {
    PrintUsage(stdout);
    return 0;
  }
  PrintUsage(stderr);
  return argc >= 2 ? 1 : 2;
}
