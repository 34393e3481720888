// The one executable: daemon, command line, hook process, MCP server,
// satellite and plugin runner, dispatched by its first argument through the
// command table.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/runtime.h"
#include "cmd/common.h"

namespace {

using pellora::cmd::kUsage;

// Turns the first argument into a command run and an exit status. Help and version are answered
// before the command table is searched; any other word is looked up, its leading options are
// checked, and the command runs on the remaining words. main leaves only through Exit, which
// passes this bound on.
constexpr pellora::base::Duration kExitJoinBound = std::chrono::seconds(2);

void Write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

[[noreturn]] void Exit(int code) { pellora::base::ExitProcess(code, kExitJoinBound); }

}  // namespace

int main(int argc, char** argv) {
  pellora::base::InitProcess();
  if (argc < 2) {
    Write(stderr, kUsage);
    Exit(2);
  }
  std::string_view word = argv[1];
  if (word == "-h" || word == "help" || word == "--help") {
    Write(stdout, kUsage);
    Exit(0);
  }
  if (word == "version") {
    Write(stdout, pellora::cmd::kVersion);
    Write(stdout, "\n");
    Exit(0);
  }
  const pellora::cmd::Command* command = pellora::cmd::FindCommand(word);
  if (command == nullptr) {
    Write(stderr, pellora::base::Sprintf("unknown command %q\n\n%s", word, kUsage));
    Exit(2);
  }
  pellora::cmd::Args rest(argv + 2, argv + argc);
  pellora::cmd::checkLeadingOptions(*command, rest);
  auto st = command->run(rest);
  // A quiet command's error is neither printed nor turned into a status: it falls through to 0.
  if (!command->quiet && !st) {
    Write(stderr, "pellora: " + st.error().Message() + "\n");
    Exit(1);
  }
  Exit(0);
}
