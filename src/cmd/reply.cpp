// `pellora reply <text>`: sends text to the session that last spoke.
#include "base/format.h"
#include "base/time.h"
#include "client/json.h"
#include "cmd/common.h"
#include "protocol/actions.h"

namespace pellora::cmd {

base::Status runReply(const Args& args) {
  std::string text = joinArgs(args);
  if (text.empty()) return base::Fail("usage: pellora reply <text>");
  auto call = dialDaemon(std::chrono::seconds(10));
  if (!call) return base::Fail(call.error());
  auto& [c, ctx] = *call;
  protocol::Reply req;
  req.reply_id = base::Sprintf("cli-%d", base::Time::Now().UnixNano());
  req.text = text;
  protocol::ReplyStatus status;
  if (auto st = client::Call(c, ctx, "POST", "/reply", req, &status); !st)
    return base::Fail(daemonCallError(st.error()));
  // "delivered", "queued" and "accepted" are all the reply on its way: the
  // daemon answers "queued" when it waits to reach the agent, and
  // "accepted" when the agent has not confirmed it yet.
  std::string state(protocol::ReplyStateText(status.state));
  if (status.state != protocol::ReplyState::kFailed) {
    Print((status.detail.empty() ? "The reply is " + state + "." : status.detail) + "\n");
    return {};
  }
  if (status.detail.empty()) return base::Fail(base::Sprintf("the reply was not delivered (%s)", state));
  return base::Fail(status.detail);
}

}  // namespace pellora::cmd
