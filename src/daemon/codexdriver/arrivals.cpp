// Confirming replies to Codex: a reply counts as arrived when its client
// message id ("pellora:<reply id>") shows on the app-server's stream or in
// the session's rollout, or, for a queued reply, when a user record with
// its text shows there. Arrivals wake the reply road and leave the book;
// the ones the road no longer waits for are told to the apps. A sweeper
// gives up on replies never seen and settles those a restart left behind.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "codex/appserver/appserver.h"
#include "convo/entry.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/replies/confirm.h"
#include "daemon/replies/replies.h"
#include "harness/set.h"
#include "json/record.h"
#include "registry/registry.h"

namespace pellora::daemon {

namespace {

// Settles the book of replies from three sides. Stream items and rollout records are matched to a
// booked reply and both end in codexReplyArrived, which wakes the waiter and takes the reply out
// of the book, so a second sighting finds nothing to do. The periodic pass in reviewCodexReplies
// drops overdue replies, looks for recovered ones in the rollout and, on a later pass, sends those
// that were still being handed over. State shared between these paths lives in codexReplies under
// its mutex, which resendCodexReply lets go while it sends.
constexpr base::Duration kToldKept = base::seconds(600);
constexpr base::Duration kSweepEvery = base::seconds(3);
constexpr base::Duration kTurnGiveUp = base::seconds(120);
constexpr base::Duration kSteerGiveUp = base::seconds(3600);
constexpr base::Duration kQueueGiveUp = base::seconds(7 * 24 * 3600);
constexpr base::Duration kQueuedSlack = base::seconds(2);

}  // namespace

void Daemon::noteCodexReplyItem(const appserver::Event& ev) {
  if ((ev.Kind_ != appserver::kItemStarted && ev.Kind_ != appserver::kItemCompleted) || !ev.Item_) return;
  if (std::string id = replyOfTag(ev.Item_->ClientID()); !id.empty()) {
    codexReplyArrived(id, "on the app-server's stream");
  }
}

void Daemon::noteCodexArrivals(const std::string& session_id, const std::vector<convo::Entry>& records) {
  if (codexReplies->empty()) return;
  std::vector<std::string> found;
  for (const auto& e : records) {
    if (e.Type != "user") continue;
    if (std::string id = replyOfTag(e.ClientID); !id.empty()) {
      found.push_back(id);
    } else if (std::string queued = queuedReplyFor(session_id, e); !queued.empty()) {
      found.push_back(queued);
    }
  }
  for (const auto& id : found) codexReplyArrived(id, "in the rollout");
}

std::string Daemon::queuedReplyFor(const std::string& session_id, const convo::Entry& e) {
  if (session_id.empty() || e.Texts.empty()) return "";
  const std::string text = base::TrimSpace(base::Join(e.Texts, "\n"));
  std::lock_guard lock(codexReplies->mu);
  // The time test keeps an older prompt with the same words from confirming a new reply. For a
  // reply based at 10:00:05, a record stamped 10:00:04 fits within the two-second slack and one
  // from 09:59:00 does not.
  return codexReplies->earliestLocked([&](const std::string&, const codexReply& r) {
    return r.SessionID == session_id && r.Route == "queue" && base::TrimSpace(r.Text) == text &&
           notBefore(e.Timestamp, r.baseTime().Add(-kQueuedSlack));
  });
}

void Daemon::codexReplyArrived(const std::string& reply_id, const std::string& how) {
  // Comes before the book lookup, so a waiter is woken even when the reply has already left the
  // book.
  confirmations->saw(reply_id);
  std::optional<codexReply> was = codexReplies->take(reply_id, logf);
  if (!was) return;
  // Outside these four cases nothing is sent to the apps from here; the wake-up above is what the
  // reply road goes by.
  const bool tell = was->recovered || was->State == "queued" || was->Steered ||
                    base::Time::Now().Sub(was->baseTime()) > replyArrivalWait;
  const std::string name = nameFor(was->SessionID, was->SessionID);
  logf("codex reply %s arrived in %s (%s), seen %s, %s after it was sent", reply_id, name, bookShortID(was->SessionID),
       how, std::chrono::round<std::chrono::milliseconds>(base::Time::Now().Sub(was->baseTime())));
  if (!tell) return;
  tellCodexReply(lateStatus(was->appID(), protocol::ReplyState::kDelivered, "delivered to " + name));
  sessionSeen(was->SessionID, "was replied to");
}

void Daemon::tellCodexReply(const protocol::ReplyStatus& st) { codexReplies->tell(st, kToldKept, hub.get()); }

void Daemon::replayCodexReplyStatuses(const clientRef& client) { codexReplies->replay(client, kToldKept); }

void Daemon::runCodexReplies(const base::Context& ctx) {
  everyPass(ctx, kSweepEvery, [&] { reviewCodexReplies(ctx); });
}

void Daemon::reviewCodexReplies(const base::Context& ctx) {
  const base::Time now = base::Time::Now();
  std::vector<std::shared_ptr<codexReply>> toCheck, toSend;
  // A non-empty string from the callback is the reason for giving up on that reply; an empty one
  // keeps it.
  auto gaveUp = codexReplies->sweep([&](const std::shared_ptr<codexReply>& r) -> std::string {
    const base::Duration age = now.Sub(r->baseTime());
    // Age runs from baseTime: two minutes for a started turn, an hour for a steer, seven days for
    // the queue. A reply still "sending" has no limit here.
    const bool late = (r->State == "sent" && !r->Steered && age > kTurnGiveUp) ||
                      (r->State == "sent" && r->Steered && age > kSteerGiveUp) ||
                      (r->State == "queued" && age > kQueueGiveUp);
    if (late) return "never seen arriving";
    // Recovered replies take two passes. The first only looks in the rollout, so one that reached
    // Codex before the restart is confirmed and not sent twice; what is still "sending" afterwards
    // goes out on a later pass.
    if (r->recovered && !r->checked) {
      toCheck.push_back(r);
    } else if (r->recovered && r->checked && r->State == "sending") {
      toSend.push_back(r);
    }
    return "";
  });
  for (const auto& [r, reason] : gaveUp) {
    const std::string name = nameFor(r.SessionID, r.SessionID);
    logf("codex reply %s to %s: %s, %s after it was %s; giving up on it", r.ReplyID, name, reason,
         std::chrono::round<std::chrono::seconds>(now.Sub(r.At)), r.State);
    if (r.recovered || r.State == "queued" || r.Steered) {
      tellCodexReply(lateStatus(r.appID(), protocol::ReplyState::kFailed,
                                name + " never showed it arriving. " +
                                    "Codex took it but never showed it arriving; look at the session before sending it "
                                    "again"));
    }
  }
  // Done after the sweep because both steps change the book it was walking.
  for (const auto& r : toCheck) checkRecoveredCodexReply(r);
  for (const auto& r : toSend) resendCodexReply(ctx, r);
}

void Daemon::checkRecoveredCodexReply(const std::shared_ptr<codexReply>& r) {
  const codexReply copy = codexReplies->copy(r);
  if (copy.Route == "turn" && copy.State == "sending") {
    appserver::Service* s = CodexAppServer();
    // Returning before markChecked leaves the reply unchecked, so each later pass tries again
    // until the client is connected.
    if (s == nullptr || !s->Client_ || !s->Client_->Connected()) return;
  }
  std::string path = codexRolloutPath(copy.SessionID, nullptr);
  const bool shows = !path.empty() && rolloutShowsCodexReply(path, copy);
  // Marked even when no rollout was found; otherwise such a reply would never move on to being
  // sent.
  codexReplies->markChecked(r);
  if (shows) codexReplyArrived(copy.ReplyID, "in the rollout, after the restart");
}

bool Daemon::rolloutShowsCodexReply(const std::string& path, const codexReply& r) {
  auto data = base::ReadFile(path);
  if (!data) return false;
  // The closing quote is part of the search, so reply "r1" is not found inside "pellora:r12".
  if (data->find("\"" + std::string(kReplyTag) + r.ReplyID + "\"") != std::string::npos) return true;
  if (r.Route != "queue") return false;
  convo::Parser parse = harnesses->ParserFor(path);
  if (!parse) return false;
  const std::string text = base::TrimSpace(r.Text);
  for (const auto& line : base::Split(*data, "\n")) {
    // A cheap filter that spares parsing lines that cannot be user records.
    if (line.empty() || line.find("user") == std::string::npos) continue;
    auto e = parse(line);
    if (!e || e->Type != "user") continue;
    if (base::TrimSpace(base::Join(e->Texts, "\n")) != text) continue;
    if (notBefore(e->Timestamp, r.baseTime().Add(-kQueuedSlack))) return true;
  }
  return false;
}

void Daemon::resendCodexReply(const base::Context& ctx, const std::shared_ptr<codexReply>& r) {
  {
    std::lock_guard lock(codexReplies->mu);
    // Since the sweep the reply may have been confirmed and dropped, or another send may have
    // begun; `busy` keeps it to one send at a time.
    if (!r->checked || r->busy || !codexReplies->bookedLocked(r)) return;
    r->busy = true;
  }
  logf("codex reply %s to %s: the daemon stopped before handing it over; sending it now", r->ReplyID,
       bookShortID(r->SessionID));
  auto sent = sendCodexReply(ctx, r);
  bool removed = false;
  std::string state;
  {
    std::lock_guard lock(codexReplies->mu);
    r->busy = false;
    // A "not answering" error is taken as passing, so the reply stays booked. The same goes for
    // any error once the context is done, since stopping may have caused it.
    const bool final = !sent && sent.error().Message().find("not answering") == std::string::npos;
    if (final && !ctx.Done()) {
      codexReplies->dropLocked(r);
      removed = true;
    }
    state = r->State;
    (void)codexReplies->saveLocked();
  }
  const std::string name = nameFor(r->SessionID, r->SessionID);
  if (removed) {
    tellCodexReply(
        lateStatus(r->appID(), protocol::ReplyState::kFailed, name + " could not take it: " + sent.error().Message()));
  } else if (sent && state == "queued") {
    tellCodexReply(
        lateStatus(r->appID(), protocol::ReplyState::kQueued, "queued for " + name + ". It runs as its next turn"));
  }
}

}  // namespace pellora::daemon
