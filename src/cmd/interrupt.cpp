// `pellora interrupt <session>`: stops a session's current turn.
#include "client/json.h"
#include "cmd/common.h"
#include "protocol/actions.h"

namespace pellora::cmd {

// Sends one interrupt request to the daemon and words its reply. All the words are joined into one
// target, so a name with blanks needs no quotes. A failed call and a reply that is not ok both end
// as errors.
base::Status runInterrupt(const Args& args) {
  std::string target = joinArgs(args);
  if (target.empty()) return base::Fail("usage: pellora interrupt <session id, id prefix or name>");
  auto call = dialDaemon(std::chrono::seconds(10));
  if (!call) return base::Fail(call.error());
  auto& [c, ctx] = *call;
  protocol::InterruptRequest req;
  req.session = target;
  protocol::InterruptStatus status;
  if (auto st = client::Call(c, ctx, "POST", "/interrupt", req, &status); !st)
    return base::Fail(daemonCallError(st.error()));
  if (!status.ok) return base::Fail(status.error.empty() ? "the session was not interrupted" : status.error);
  // Tested in this order, so a reply with several flags set gets the first matching sentence, and
  // one with none set gets the tool-call sentence.
  if (status.stopped) {
    Print("Stopped.\n");
  } else if (status.next_step) {
    Print("Stopping at its next step: it runs its own Codex server, which can't be interrupted from outside.\n");
  } else if (status.ended) {
    Print("Stopping: its running command was ended, and the turn stops as that returns.\n");
  } else {
    Print("Stopping at its next tool call.\n");
  }
  return {};
}

}  // namespace pellora::cmd
