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

constexpr std::string_view kClientPrefix = "pellora:";
constexpr base::Duration kToldKept = base::seconds(600);
constexpr base::Duration kSweepEvery = base::seconds(3);
constexpr base::Duration kTurnGiveUp = base::seconds(120);
constexpr base::Duration kSteerGiveUp = base::seconds(3600);
constexpr base::Duration kQueueGiveUp = base::seconds(7 * 24 * 3600);
constexpr base::Duration kQueuedSlack = base::seconds(2);

std::string arrivalShort(const std::string& id) { return id.substr(0, 8); }

std::string replyOfClientID(const std::string& client_id) {
  if (!base::HasPrefix(client_id, kClientPrefix) || client_id.size() == kClientPrefix.size()) return "";
  return client_id.substr(kClientPrefix.size());
}

protocol::ReplyStatus statusOf(const std::string& reply_id, protocol::ReplyState state, const std::string& detail) {
  protocol::ReplyStatus st;
  st.reply_id = reply_id;
  st.state = state;
  st.detail = detail;
  st.ts = base::Time::Now();
  return st;
}

}  // namespace

void Daemon::noteCodexReplyItem(const appserver::Event& ev) {
  if ((ev.Kind_ != appserver::kItemStarted && ev.Kind_ != appserver::kItemCompleted) || !ev.Item_) return;
  if (std::string id = replyOfClientID(ev.Item_->ClientID()); !id.empty()) {
    codexReplyArrived(id, "on the app-server's stream");
  }
}

void Daemon::noteCodexArrivals(const std::string& session_id, const std::vector<convo::Entry>& records) {
  {
    std::lock_guard lock(codexReplies->mu);
    if (codexReplies->pending.empty()) return;
  }
  std::vector<std::string> found;
  for (const auto& e : records) {
    if (e.Type != "user") continue;
    if (std::string id = replyOfClientID(e.ClientID); !id.empty()) {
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
  std::shared_ptr<codexReply> best;
  for (const auto& [id, r] : codexReplies->pending) {
    if (r->SessionID != session_id || r->Route != "queue" || base::TrimSpace(r->Text) != text) continue;
    if (!e.Timestamp.IsZero() && e.Timestamp.Before(r->baseTime().Add(-kQueuedSlack))) continue;
    if (!best || r->At.Before(best->At)) best = r;
  }
  return best ? best->ReplyID : "";
}

void Daemon::codexReplyArrived(const std::string& reply_id, const std::string& how) {
  confirmations->saw(reply_id);
  std::optional<codexReply> was;
  bool tell = false;
  {
    std::lock_guard lock(codexReplies->mu);
    auto it = codexReplies->pending.find(reply_id);
    if (it == codexReplies->pending.end()) return;
    was = *it->second;
    codexReplies->pending.erase(it);
    if (auto st = codexReplies->saveLocked(); !st) {
      logf("codex replies: could not save %s: %v", codexReplies->path, st.error());
    }
    tell = was->recovered || was->State == "queued" || was->Steered ||
           base::Time::Now().Sub(was->baseTime()) > replyArrivalWait;
  }
  const std::string name = nameFor(was->SessionID, was->SessionID);
  logf("codex reply %s arrived in %s (%s), seen %s, %s after it was sent", reply_id, name,
       arrivalShort(was->SessionID), how,
       std::chrono::round<std::chrono::milliseconds>(base::Time::Now().Sub(was->baseTime())));
  if (!tell) return;
  tellCodexReply(statusOf(was->appID(), protocol::ReplyState::kDelivered, "delivered to " + name));
  sessionSeen(was->SessionID, "was replied to");
}

void Daemon::tellCodexReply(const protocol::ReplyStatus& st) {
  {
    std::lock_guard lock(codexReplies->mu);
    const base::Time now = base::Time::Now();
    std::erase_if(codexReplies->resolved, [&](const protocol::ReplyStatus& old) {
      return now.Sub(old.ts) >= kToldKept || old.reply_id == st.reply_id;
    });
    codexReplies->resolved.push_back(st);
  }
  if (hub) hub->broadcast(json::ToValue(st));
}

void Daemon::replayCodexReplyStatuses(const clientRef& client) {
  std::vector<protocol::ReplyStatus> told;
  {
    std::lock_guard lock(codexReplies->mu);
    const base::Time now = base::Time::Now();
    for (const auto& st : codexReplies->resolved) {
      if (now.Sub(st.ts) < kToldKept) told.push_back(st);
    }
  }
  if (!client) return;
  for (const auto& st : told) (void)client->send.TrySend(outbound::text(json::ToValue(st)));
}

void Daemon::runCodexReplies(const base::Context& ctx) {
  for (;;) {
    const base::SteadyTime began = base::SteadyNow();
    reviewCodexReplies(ctx);
    auto spent = base::SteadyNow() - began;
    base::Duration wait = spent >= kSweepEvery ? base::Duration::zero()
                                               : std::chrono::duration_cast<base::Duration>(kSweepEvery - spent);
    if (ctx.WaitFor(wait) || ctx.Done()) return;
  }
}

void Daemon::reviewCodexReplies(const base::Context& ctx) {
  const base::Time now = base::Time::Now();
  std::vector<codexReply> gaveUp;
  std::vector<std::shared_ptr<codexReply>> toCheck, toSend;
  {
    std::lock_guard lock(codexReplies->mu);
    auto& book = codexReplies->pending;
    for (auto it = book.begin(); it != book.end();) {
      const auto& r = it->second;
      if (r->busy) {
        ++it;
        continue;
      }
      const base::Duration age = now.Sub(r->baseTime());
      const bool late = (r->State == "sent" && !r->Steered && age > kTurnGiveUp) ||
                        (r->State == "sent" && r->Steered && age > kSteerGiveUp) ||
                        (r->State == "queued" && age > kQueueGiveUp);
      if (late) {
        gaveUp.push_back(*r);
        it = book.erase(it);
        continue;
      }
      if (r->recovered && !r->checked) {
        toCheck.push_back(r);
      } else if (r->recovered && r->checked && r->State == "sending") {
        toSend.push_back(r);
      }
      ++it;
    }
    if (!gaveUp.empty()) (void)codexReplies->saveLocked();
  }
  for (const auto& r : gaveUp) {
    const std::string name = nameFor(r.SessionID, r.SessionID);
    logf("codex reply %s to %s: never seen arriving, %s after it was %s; giving up on it", r.ReplyID, name,
         std::chrono::round<std::chrono::seconds>(now.Sub(r.At)), r.State);
    if (r.recovered || r.State == "queued" || r.Steered) {
      tellCodexReply(statusOf(r.appID(), protocol::ReplyState::kFailed,
                              name + " never showed it arriving. " +
                                  "Codex took it but never showed it arriving; look at the session before sending it "
                                  "again"));
    }
  }
  for (const auto& r : toCheck) checkRecoveredCodexReply(r);
  for (const auto& r : toSend) resendCodexReply(ctx, r);
}

void Daemon::checkRecoveredCodexReply(const std::shared_ptr<codexReply>& r) {
  codexReply copy;
  {
    std::lock_guard lock(codexReplies->mu);
    copy = *r;
  }
  if (copy.Route == "turn" && copy.State == "sending") {
    appserver::Service* s = CodexAppServer();
    if (s == nullptr || !s->Client_ || !s->Client_->Connected()) return;
  }
  std::string path = codexRolloutPath(copy.SessionID, nullptr);
  const bool shows = !path.empty() && rolloutShowsCodexReply(path, copy);
  {
    std::lock_guard lock(codexReplies->mu);
    r->checked = true;
  }
  if (shows) codexReplyArrived(copy.ReplyID, "in the rollout, after the restart");
}

bool Daemon::rolloutShowsCodexReply(const std::string& path, const codexReply& r) {
  auto data = base::ReadFile(path);
  if (!data) return false;
  if (data->find("\"pellora:" + r.ReplyID + "\"") != std::string::npos) return true;
  if (r.Route != "queue") return false;
  convo::Parser parse = harnesses->ParserFor(path);
  if (!parse) return false;
  const std::string text = base::TrimSpace(r.Text);
  for (const auto& line : base::Split(*data, "\n")) {
    if (line.empty() || line.find("user") == std::string::npos) continue;
    auto e = parse(line);
    if (!e || e->Type != "user") continue;
    if (base::TrimSpace(base::Join(e->Texts, "\n")) != text) continue;
    if (!e->Timestamp.IsZero() && e->Timestamp.Before(r.baseTime().Add(-kQueuedSlack))) continue;
    return true;
  }
  return false;
}

void Daemon::resendCodexReply(const base::Context& ctx, const std::shared_ptr<codexReply>& r) {
  {
    std::lock_guard lock(codexReplies->mu);
    auto it = codexReplies->pending.find(r->ReplyID);
    if (!r->checked || r->busy || it == codexReplies->pending.end() || it->second != r) return;
    r->busy = true;
  }
  logf("codex reply %s to %s: the daemon stopped before handing it over; sending it now", r->ReplyID,
       arrivalShort(r->SessionID));
  auto sent = sendCodexReply(ctx, r);
  bool removed = false;
  std::string state;
  {
    std::lock_guard lock(codexReplies->mu);
    r->busy = false;
    const bool final = !sent && sent.error().Message().find("not answering") == std::string::npos;
    if (final && !ctx.Done()) {
      auto it = codexReplies->pending.find(r->ReplyID);
      if (it != codexReplies->pending.end() && it->second == r) codexReplies->pending.erase(it);
      removed = true;
    }
    state = r->State;
    (void)codexReplies->saveLocked();
  }
  const std::string name = nameFor(r->SessionID, r->SessionID);
  if (removed) {
    tellCodexReply(
        statusOf(r->appID(), protocol::ReplyState::kFailed, name + " could not take it: " + sent.error().Message()));
  } else if (sent && state == "queued") {
    tellCodexReply(
        statusOf(r->appID(), protocol::ReplyState::kQueued, "queued for " + name + ". It runs as its next turn"));
  }
}

}  // namespace pellora::daemon
