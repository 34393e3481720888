// Live feed subscriptions: an app that opens a session gets its history,
// then its live entries in order (the hub holds them back meanwhile).
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "convo/history.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/panes/panelfeed.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/turn/summaries.h"
#include "harness/set.h"
#include "json/record.h"
#include "protocol/pairing.h"

namespace pellora::daemon {

namespace {

constexpr int kHistoryPrompts = 50;

}  // namespace

void Daemon::handleFeedSubscribe(const clientRef& client, const protocol::FeedSubscribe& request) {
  std::string id = base::TrimSpace(request.session_id);
  if (id.empty()) return;
  protocol::FeedHistoryEvent history;
  history.session_id = id;
  history.entries.emplace();
  if (!clientSeesSessions(*client)) {
    // A feed is a session's conversation: an unpaired app gets none.
    history.error = protocol::kUnpairedRefusal;
    sendTo(client, json::ToValue(history));
    return;
  }
  if (id == kPelloraFeedID) {
    history.entries = pelloraFeed->history();
    std::uint64_t gen = hub->subscribeFeed(client, id);
    logf("client subscribed to Pellora's own feed, %d entries of history", history.entries->size());
    hub->releaseFeed(client, gen, json::ToValue(history));
    return;
  }

  presenceRecord presence = hub->presenceOf(client);
  if (presence.connected && presence.presence.attends() && !presence.presence.viewsKnown) {
    sessionSeen(id, "was opened in the app");
  }
  std::uint64_t gen = hub->subscribeFeed(client, id);

  std::optional<registry::Session> s = reg->Get(id);
  if (!s || s->TranscriptPath.empty()) {
    std::string target = resolveTarget(id);
    s = target.empty() ? std::nullopt : reg->Get(target);
  }
  if (!s || s->TranscriptPath.empty()) {
    history.error = "no transcript is known for this session";
  } else {
    // The turns whose end is known: those summarised, and the last answer's.
    std::vector<protocol::FeedSummary> summarised = summaries->list(s->SessionID);
    std::set<std::string> turns;
    for (const auto& summary : summarised) turns.insert(summary.turn_id);
    if (s->LastAnswer && !s->LastAnswer->turn_id.empty()) turns.insert(s->LastAnswer->turn_id);
    const harness::Set& set = *harnesses;
    auto read = convo::ReadSessionHistory(set.ParserFor(s->TranscriptPath), s->TranscriptPath, kHistoryPrompts, turns);
    if (!read) {
      history.error = "the transcript could not be read";
      logf("feed history for %s: %v", id.substr(0, 8), read.error());
    } else {
      std::set<std::string> answered;
      for (const auto& entry : *read) {
        if (entry.kind == "assistant_text") answered.insert(entry.id);
        history.entries->push_back(protocol::CompactEntry(entry));
      }
      // Panels read off the session's screen are in no transcript.
      if (panels) history.entries = mergePanels(std::move(*history.entries), panels->of(s->SessionID));
      // The summaries of the answered turns shown, in their stored order.
      for (auto& summary : summarised) {
        if (answered.contains(summary.turn_id)) history.summaries.push_back(std::move(summary));
      }
    }
  }
  // Marks of Antigravity turns that the transcript does not carry, merged in by time.
  for (auto& mark : agyMarks(s ? s->SessionID : id)) {
    auto at = std::find_if(history.entries->begin(), history.entries->end(),
                           [&](const protocol::FeedEntry& e) { return e.ts > mark.ts; });
    history.entries->insert(at, std::move(mark));
  }
  logf("client subscribed to feed for session %s, %d entries, %d summaries", id.substr(0, 8),
       history.entries->size(), history.summaries.size());
  hub->releaseFeed(client, gen, json::ToValue(history));
}

void Daemon::handleFeedUnsubscribe(const clientRef& client, const protocol::FeedUnsubscribe& request) {
  std::string id = base::TrimSpace(request.session_id);
  hub->unsubscribeFeed(client, id);
  logf("client unsubscribed from feed (session=%q)", id);
}

}  // namespace pellora::daemon
