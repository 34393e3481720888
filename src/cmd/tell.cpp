// `pellora tell <text>`: one thing said to the persona, which works out
// which sessions it is about.
#include "base/format.h"
#include "base/time.h"
#include "client/json.h"
#include "cmd/common.h"
#include "protocol/actions.h"

namespace pellora::cmd {

// Sends one typed utterance to the daemon, waits up to 180 seconds for the outcome and prints it.
// A failed call and an error inside a successful reply both end the command with a failure;
// otherwise the spoken answer, the session to show and the confirmation hint are each added only
// when present.
base::Status runTell(const Args& args) {
  std::string text = joinArgs(args);
  if (text.empty()) return base::Fail("usage: pellora tell <what you would have said out loud>");
  auto call = dialDaemon(std::chrono::seconds(180));
  if (!call) return base::Fail(call.error());
  auto& [c, ctx] = *call;
  protocol::Utterance req;
  // The id is taken from the nanosecond clock, so saying the same text in two runs gives two
  // different ids.
  req.utterance_id = base::Sprintf("cli-%d", base::Time::Now().UnixNano());
  req.text = text;
  protocol::UtteranceStatus status;
  if (auto st = client::Call(c, ctx, "POST", "/utterance", req, &status); !st) {
    // A timeout does not tell whether the daemon acted, so it gets its own message instead of the
    // general one for failed calls.
    if (st.error().TimedOut())
      return base::Fail(
          "gave up waiting after 180s. The daemon may still be working on it; check `pellora status` and the log "
          "rather than saying it again");
    return base::Fail(daemonCallError(st.error()));
  }
  if (!status.error.empty()) return base::Fail(status.error);
  std::string out;
  if (!status.spoken.empty()) out += status.spoken + "\n";
  if (!status.show_session_id.empty()) out += base::Sprintf("(the app would now show %s)\n", status.show_session_id);
  if (status.awaiting_go) out += "(nothing sent yet: say `pellora tell yes` to send it, or `pellora tell cancel`)\n";
  Print(out);
  return {};
}

}  // namespace pellora::cmd
