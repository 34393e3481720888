// `pellora hook <verb>` and `pellora mcp`: the entries the agents start. Both
// end with status 0 and write nothing to standard error, whatever happens,
// so an agent never sees a failing hook or server start because of us.
#include "base/strings.h"
#include "cmd/common.h"
#include "config/config.h"

namespace pellora::cmd {

// The harness kind named on a hook command line: the text after
// "--harness=" in one argument, or the argument after "--harness"; empty
// when there is no such flag.
std::string HarnessFromArgs(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (base::HasPrefix(args[i], "--harness=")) return args[i].substr(10);
    if (args[i] == "--harness" && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

void runHook(const Args& args) {
  if (args.empty()) return;
  std::string harness = HarnessFromArgs(Args(args.begin() + 1, args.end()));
  (void)harness;
  // The verbs (stop, tool, session-end, notification, session-start, and
  // every verb of an Antigravity hook) run their roles once the agent link
  // is built; until then a hook does nothing, which lets the agent carry on
  // exactly as without pellora.
}

void runMCP() {
  auto cfg = config::Load();
  if (!cfg) return;
  // The MCP server comes with the agent link; until then the process ends
  // at once, which Claude Code reports as a server that did not start.
}

}  // namespace pellora::cmd
