// `pellora say <text>`: the daemon speaks a text in the persona's voice.
#include "client/json.h"
#include "cmd/common.h"
#include "config/config.h"
#include "protocol/scene.h"

namespace pellora::cmd {

base::Status runSay(const Args& args) {
  std::string text = joinArgs(args);
  if (text.empty()) return base::Fail("usage: pellora say <text>");
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  constexpr auto kTimeout = std::chrono::seconds(5);
  auto c = client::Client::New(cfg->SocketPath, kTimeout);
  auto ctx = base::Context::Background().WithTimeout(kTimeout);
  protocol::SayRequest req;
  req.text = text;
  if (auto st = client::Call(c, ctx, "POST", "/say", req); !st) return base::Fail(daemonCallError(st.error()));
  Print("queued\n");
  return {};
}

}  // namespace pellora::cmd
