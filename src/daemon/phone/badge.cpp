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
  std::vector<std::string> tokens;
  {
    std::lock_guard lock(pushes->mu);
    if (!pushes->pusher || pushes->tokens.empty() || pushes->badgeSent == n) return;
    pusher = pushes->pusher;
    tokens.assign(pushes->tokens.begin(), pushes->tokens.end());
  }
  auto* badge = dynamic_cast<push::BadgePusher*>(pusher.get());
  if (badge == nullptr) return;
  auto batch = runningContext().WithTimeout(kBadgeBatchLimit);
  bool delivered = false;
  for (const auto& token : tokens) {
    auto st = badge->SendBadge(batch, token, n);
    if (st) {
      delivered = true;
    } else if (push::IsInvalidToken(st.error())) {
      removeDeviceToken(token);
    } else {
      logf("badge: error sending to %s...: %v", shortToken(token), st.error());
    }
  }
  batch.Cancel();
  if (!delivered) return;
  {
    std::lock_guard lock(pushes->mu);
    pushes->badgeSent = n;
  }
  logf("badge: set to %d", n);
}

}  // namespace pellora::daemon
