// The tests' stand-in for the pellora executable: only its hidden
// `__plugin-sandbox` subcommand, reporting a refusal as the dispatcher does.
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/sandbox.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "__plugin-sandbox") return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  auto st = pellora::plugin::SandboxMain(args);
  std::fprintf(stderr, "pellora: %s\n", st ? "returned" : st.error().Message().c_str());
  return 1;
}
