// Conversation mode and attention moments, live voice calls and the
// briefings they hold or relay. attentionState and liveCallState each guard
// themselves with one lock: the attention lock may be held while the
// live-call lock and the catch-up lock are taken, never the reverse; the
// live-call lock may be held while Daemon::mu is taken to draw an id, never
// the reverse. Neither is held while logging, sending, speaking or calling
// another feature. The note and line functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "base/timer.h"
#include "daemon/call/call.h"
#include "json/fwd.h"
#include "protocol/session.h"
#include "protocol/presence.h"
#include "registry/registry.h"

namespace pellora::daemon {

struct hubClient;

// "1 event", "3 events", "0 events".
std::string countOf(std::size_t n, std::string_view word);

// ----- conversation mode and attention moments

// Something that may call for the user: a kept briefing (`itemID` set) or a
// session that started waiting on him.
struct attentionEvent {
  std::string sessionID;
  std::string itemID;
  base::Time at;
};

// One moment: what it is about, how it reached the user and the call
// opened for it. Every field is guarded by attentionState::mu.
struct attentionMoment {
  std::string id;  // "at<seq>-<6 hex digits>"
  base::Time created;
  std::vector<protocol::AttentionItem> items;
  std::string line;
  std::string note;
  std::string path;  // "", "call", "notification" or "relayed"
  std::shared_ptr<hubClient> client;
  std::optional<base::Timer> ackTimer;
  std::string conversationID;
  base::Time opened;
  bool answered = false;
  bool ended = false;
};

struct attentionState {
  std::mutex mu;
  std::optional<bool> mode;  // absent: never set, treated as off
  bool modeLoaded = false;
  std::vector<attentionEvent> pending;
  std::optional<base::Timer> timer;  // present exactly while a moment is scheduled
  std::uint64_t timerGen = 0;        // the scheduled timer's number; a stale firing finds another
  base::Time due;
  base::Time lastRing;
  int seq = 0;
  std::map<std::string, std::shared_ptr<attentionMoment>> moments;  // made in the last 30 minutes
  // How long an asked app has to open the call; tests shorten it.
  base::Duration ackWait = base::seconds(20);
  bool stopped = false;  // shut-down: no timer acts any more

  // Serialises the appends to attention.jsonl; never held with `mu`.
  std::mutex logMu;
};

// What gathering a moment found: the ranked items, the groups they came
// from by session id, and why the rest was left out.
struct attentionGathered {
  std::vector<protocol::AttentionItem> items;
  std::map<std::string, catchupGroup> groups;
  std::vector<std::string> reasons;
};

// A candidate line of a moment, ranked by tier and time.
struct rankedItem {
  protocol::AttentionItem item;
  int tier = 0;
  base::Time at;
};
// Tiers 0 to 3 first, lower first and older first; then newer first.
void rankItems(std::vector<rankedItem>& candidates);

// The opening line said word for word when a call opens for the items.
std::string attentionLine(const std::vector<protocol::AttentionItem>& items);
// The voice model's note for a call opened for the moment.
std::string attentionNote(const std::string& line, const std::vector<protocol::AttentionItem>& items);
// (title, body) of the moment's notification.
std::pair<std::string, std::string> attentionNotification(const std::string& line,
                                                          const std::vector<protocol::AttentionItem>& items);
// The heads-up note relayed into a live call for a waiting prompt.
std::string attentionHeadsUp(const protocol::AttentionItem& item);

// Agent-written text quoted in a note to the voice model, with every copy of
// the daemon's own note marker taken out (any letter case), so a turn cannot
// pose as the daemon.
std::string quotedAgentText(std::string_view text);

// ----- live calls

// A finished briefing kept back because a call was live.
struct heldBriefing {
  registry::Session session;
  protocol::Answer answer;
  std::string label;
  std::string text;
  base::Time at;
};

// One note for the voice model of a call.
struct liveRelay {
  std::string id;                       // "u<n>"
  std::shared_ptr<heldBriefing> held;   // none for an attention heads-up
  std::string sessionID;                // attention heads-ups only
  std::string session;                  // attention heads-ups only
  std::string mode;                     // "answer" or "heads_up"
  std::string kind;
  std::string text;
  bool sent = false;
};

struct liveCall {
  std::string id;
  std::string provider;
  std::shared_ptr<hubClient> client;  // none until the app says it is open
  base::Time minted;
  base::Time opened;
  std::map<std::string, int> sends;  // session id -> answers awaited
  std::vector<liveRelay> relays;     // not yet confirmed, in the order made
};

struct liveCallState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<liveCall>> calls;
  std::vector<std::shared_ptr<heldBriefing>> deferred;  // held until the last call ends
  // A minted call that the phone never says is open ends after this; the
  // broker's reported end lands after endSoon. Tests shorten both.
  base::Duration openWait = base::seconds(120);
  base::Duration endSoon = base::seconds(3);
  std::map<std::uint64_t, base::Timer> timers;  // call timers not yet fired, stopped at shut-down
  std::uint64_t lastTimer = 0;
  bool stopped = false;
};

// The note for a relayed briefing: mode "answer", or a heads-up in the done
// or the needs-you wording.
std::string liveRelayNote(const std::string& mode, const std::string& kind, const std::string& name,
                          const std::string& text);
// Whether a delivery sentence says the message got through.
bool deliveryCounts(const std::string& sentence);
// The message tool's result, with `next` for a delivery that got through.
json::Value liveSendResult(json::Value result, const std::string& sentence);

// The live call that takes a heads-up: the one opened last, else the one
// minted last; none for an empty table. Call with the state's lock held.
std::shared_ptr<liveCall> relayTarget(const liveCallState& state);

}  // namespace pellora::daemon
