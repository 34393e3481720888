// `pellora hook <verb>` and `pellora mcp`: the entries the agents start. Both
// end with status 0 and write nothing to standard error, whatever happens,
// so an agent never sees a failing hook or server start because of us.
#include <cstdio>

#include "cmd/common.h"
#include "config/config.h"
#include "hook/hook.h"
#include "mcp/relay.h"

namespace pellora::cmd {

void runHook(const Args& args) { hook::Run(args, stdin, stdout); }

void runMCP() {
  auto cfg = config::Load();
  if (!cfg) return;
  (void)mcp::Run(cfg->SocketPath, cfg->StateDir);
}

}  // namespace pellora::cmd
