// The Live Activity card: the card state of a session and of the whole
// card (pure, thread-safe), and the keeper that starts, updates, replaces
// and ends the card on the phone. The keeper has two locks: `evalMu`, held
// for a whole pass, before `mu`, which guards every other field and is held
// only for short sections (never across a send, the badge or a save). Lock
// order: keeper `mu` before the push state's lock; nobody takes `mu` while
// holding that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/timer.h"
#include "protocol/backlog.h"
#include "protocol/pairing.h"
#include "push/push.h"
#include "registry/registry.h"

namespace pellora::daemon {

class Daemon;

// "blocked", "working" or "idle", and for a session working because of a
// recent event the moment it turns idle on its own (zero otherwise).
std::pair<std::string, base::Time> sessionCardStateUntil(const registry::Session& s, base::Time now);
std::string sessionCardState(const registry::Session& s, base::Time now);

// The card of these sessions and waiting briefings at `now`, and the
// earliest moment a working session turns idle (zero when none).
std::pair<protocol::CardState, base::Time> computeCardState(const std::vector<registry::Session>& sessions,
                                                            const std::vector<protocol::BacklogItem>& items,
                                                            base::Time now);
// The earlier of two times, an unset one ignored.
base::Time earliest(base::Time a, base::Time b);
// More briefings owed, or a session newly blocked.
bool cardUrgent(const protocol::CardState* previous, const protocol::CardState& next);
// The title and body of a card start's alert.
std::pair<std::string, std::string> cardAlert(const protocol::CardState& state);

struct cardActivity {
  std::string token;
  base::Time startedAt;
  bool needsSync = false;
};

struct cardDismissal {
  base::Time at;
  int owedFloor = 0;
  std::set<std::string> blocked;
};

struct cardSend {
  std::string activityID;  // empty for a start
  std::string token;
  push::CardPush push;
  bool replacement = false;
};

class cardKeeper : public std::enable_shared_from_this<cardKeeper> {
 public:
  explicit cardKeeper(Daemon& d);

  // One pass: compute, decide, send, badge, wake, save.
  void evaluate();
  // Arms the merge timer unless one is armed or the keeper stopped.
  void changed();
  void stop();
  // stop, then waits for a pass that is running.
  void shutDown();

  std::pair<protocol::CardState, base::Time> computeCard(base::Time now);
  // With `mu` held.
  std::vector<cardSend> decide(const protocol::CardState& card, base::Time now, bool pusherReady, bool& changedOut);
  bool replaceDue(base::Time now);
  std::vector<cardSend> startSends(const protocol::CardState& card, base::Time now, bool replacement);
  std::vector<cardSend> updateSends(const protocol::CardState& card, base::Time now);
  std::vector<cardSend> endSends(const protocol::CardState& card, base::Time now, int priority,
                                 const std::set<std::string>* keep);
  void rememberEnded(const std::string& id, base::Time at);
  void scheduleWake(base::Time next, base::Time now, bool pusherReady);
  base::Duration replaceWait() const;
  // Without `mu`.
  bool send(push::CardPusher& pusher, const std::vector<cardSend>& sends, base::Time now,
            const protocol::CardState& card);

  Daemon& d;
  std::function<base::Time()> now;
  base::Duration mergeWindow;
  base::Duration replaceAfter;
  base::Duration endAfter;
  base::Duration sweep;

  std::mutex evalMu;
  std::mutex mu;  // guards everything below
  std::set<std::string> startTokens;
  std::map<std::string, cardActivity> activities;
  base::Time pendingStartAt;
  std::optional<cardDismissal> dismissed;
  std::map<std::string, base::Time> ended;
  base::Time replaceSentAt;
  std::set<std::string> replacing;
  int failures = 0;
  base::Time retryAt;
  base::Time lastUrgentAt;
  base::Time lastLiveAt;
  std::optional<protocol::CardState> lastPushed;
  base::Time lastPushAt;
  std::optional<protocol::CardState> lastComputed;
  std::string lastResult;
  std::optional<base::Timer> mergeTimer;
  std::optional<base::Timer> wakeTimer;
  base::Time wakeAt;
  bool noPusherLogged = false;
  bool noStartLogged = false;
  bool stopped = false;
};

// One activity in the card snapshot.
struct cardActivityView {
  std::string activity_id;
  std::string token;
  std::int64_t started_at = 0;
  std::int64_t replace_at = 0;
  bool needs_sync = false;
};

// GET /card: what the keeper would show now and what it holds.
struct cardReport {
  protocol::CardState computed;
  std::optional<protocol::CardState> last_pushed;
  std::int64_t last_push_at = 0;
  std::string last_result;
  bool present = false;
  std::vector<cardActivityView> activities;
  std::int64_t pending_start_at = 0;
  int start_tokens = 0;
  bool dismissed = false;
  std::int64_t dismissed_at = 0;
  std::int64_t replace_sent_at = 0;
  std::vector<std::string> replacing;
  int ended_ids = 0;
  int failures = 0;
  std::int64_t retry_at = 0;
  bool merge_pending = false;
  std::int64_t next_wake_at = 0;
  std::int64_t last_live_at = 0;
  bool pusher_ready = false;
  std::string merge_window;
  std::string replace_after;
  std::string end_after;
  std::string sweep_interval;
};

void to_json(json::Value& j, const cardActivityView& v);
void to_json(json::Value& j, const cardReport& v);

}  // namespace pellora::daemon
