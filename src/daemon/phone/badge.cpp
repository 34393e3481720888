// The app badge: the number of sessions waiting on the user, sent to every
// device when it differs from the number last delivered.
#include "base/context.h"
#include "daemon/daemon.h"
#include "daemon/phone/card.h"
#include "daemon/phone/push.h"
#include "push/push.h"

namespace pellora::daemon {

namespace {
constexpr base::Duration kBadgeBatchLimit = base::seconds(15);
}  // namespace

void Daemon::syncBadge(const protocol::CardState& state) {
  std::set<std::string> blocked;
  for (const auto& r : state.rows)
    if (r.state == "blocked") blocked.insert(r.session_id);
  const int n = static_cast<int>(blocked.size());
  std::shared_ptr<push::Pusher> pusher;
  std::vector<std::string> tokens;  // the devices whose badge differs
  {
    std::lock_guard lock(pushes->mu);
    if (!pushes->pusher) return;
    for (const auto& token : pushes->tokens) {
      auto it = pushes->badgeSent.find(token);
      if (it == pushes->badgeSent.end() || it->second != n) tokens.push_back(token);
    }
    if (tokens.empty()) return;
    pusher = pushes->pusher;
  }
  auto* badge = dynamic_cast<push::BadgePusher*>(pusher.get());
  if (badge == nullptr) return;
  auto batch = runningContext().WithTimeout(kBadgeBatchLimit);
  bool delivered = false;
  for (const auto& token : tokens) {
    auto st = badge->SendBadge(batch, token, n);
    if (st) {
      delivered = true;
      // Kept per token: one registered meanwhile, or one whose send
      // failed, is sent the number at the next pass.
      std::lock_guard lock(pushes->mu);
      if (pushes->tokens.contains(token)) pushes->badgeSent[token] = n;
    } else if (push::IsInvalidToken(st.error())) {
      removeDeviceToken(token);
    } else {
      logf("badge: error sending to %s...: %v", shortToken(token), st.error());
    }
  }
  batch.Cancel();
  if (delivered) logf("badge: set to %d", n);
}

}  // namespace pellora::daemon
