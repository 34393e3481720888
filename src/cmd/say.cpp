// `pellora say <text>`: the daemon speaks a text in the persona's voice.
#include "client/json.h"
#include "cmd/common.h"
#include "protocol/scene.h"

namespace pellora::cmd {

base::Status runSay(const Args& args) {
  std::string text = joinArgs(args);
  if (text.empty()) return base::Fail("usage: pellora say <text>");
  auto call = dialDaemon(std::chrono::seconds(5));
  if (!call) return base::Fail(call.error());
  auto& [c, ctx] = *call;
  protocol::SayRequest req;
  req.text = text;
  if (auto st = client::Call(c, ctx, "POST", "/say", req); !st) return base::Fail(daemonCallError(st.error()));
  Print("queued\n");
  return {};
}

}  // namespace pellora::cmd
