// `pellora push test`: asks the daemon to send a test push notification.
#include "base/format.h"
#include "cmd/common.h"

namespace pellora::cmd {

base::Status runPush(const Args& args) {
  if (args.empty() || args[0] != "test") return base::Fail("usage: pellora push test");
  auto call = dialDaemon(std::chrono::seconds(5));
  if (!call) return base::Fail(call.error());
  auto& [c, ctx] = *call;
  if (auto st = c.Do(ctx, "POST", "/push/test", "", nullptr); !st) {
    // A daemon that answered is reported with its own words.
    std::string cause = st.error().status ? statusWithMessage(*st.error().status) : st.error().Message();
    return base::Fail(base::Error::Wrapping("triggering test push: " + cause, st.error().error));
  }
  Print("Test push notification queued.\n");
  return {};
}

}  // namespace pellora::cmd
