// `pellora new [--codex|--agy] <project> [prompt...]`: starts an agent in a
// project's zellij tab.
#include "base/format.h"
#include "base/strings.h"
#include "client/json.h"
#include "cmd/common.h"
#include "protocol/actions.h"

namespace pellora::cmd {

// Asks the daemon to start an agent session in a project and prints where it runs. A harness flag
// counts only as the first word and is taken off a copy of the arguments; the next word is the
// project and the rest becomes the prompt, so `--codex app fix it` gives codex, app and `fix it`.
base::Status runNew(const Args& in) {
  Args args = in;
  std::string harness;
  if (!args.empty() && (args[0] == "--agy" || args[0] == "--antigravity")) {
    harness = "antigravity";
    args.erase(args.begin());
  } else if (!args.empty() && args[0] == "--codex") {
    harness = "codex";
    args.erase(args.begin());
  }
  if (args.empty() || base::TrimSpace(args[0]).empty())
    return base::Fail("usage: pellora new [--codex|--agy] <project, tab name or folder> [first message...]");
  // The timeout sentence below spells out these 45 seconds, so the two must change together.
  auto call = dialDaemon(std::chrono::seconds(45));
  if (!call) return base::Fail(call.error());
  auto& [c, ctx] = *call;
  protocol::StartSession req;
  req.type = "";
  req.project = args[0];
  req.prompt = joinArgs(args, 1);
  req.harness = harness;
  protocol::StartSessionStatus status;
  if (auto st = client::Call(c, ctx, "POST", "/start-session", req, &status); !st) {
    if (st.error().TimedOut()) return base::Fail("gave up waiting after 45s; check `pellora status` and the log");
    return base::Fail(daemonCallError(st.error()));
  }
  if (!status.ok) return base::Fail(status.error.empty() ? "the session was not started" : status.error);
  // The bracket stays open until Print, so that the session id can be added when there is one.
  std::string out = status.spoken + "\n" + base::Sprintf("(%s, pane %s", status.dir, status.pane);
  if (!status.session_id.empty()) out += base::Sprintf(", session %s", status.session_id);
  Print(out + ")\n");
  return {};
}

}  // namespace pellora::cmd
