// The parts of the drivers' reply books that do not depend on a product's
// record: the late statuses, the members every record shares, the review's
// pacing and the sentences both drivers give.
#include "daemon/replies/book.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/strings.h"
#include "daemon/core/hub.h"
#include "json/record.h"
#include "protocol/backlog.h"  // hub::broadcast overloads on it

namespace pellora::daemon {

// A late status is stamped by lateStatus, kept in resolved and broadcast by tell, and handed by
// replay to an app that connects afterwards. Both tell and replay touch resolved only under mu and
// send once it is released. The other functions hold no state of their own: they parse tags, word
// notes, pace a loop and carry the JSON members shared by the records.
std::string replyOfTag(std::string_view tag) {
  if (!base::HasPrefix(tag, kReplyTag) || tag.size() == kReplyTag.size()) return "";
  return std::string(tag.substr(kReplyTag.size()));
}

protocol::ReplyStatus lateStatus(const std::string& reply_id, protocol::ReplyState state, const std::string& detail) {
  protocol::ReplyStatus st;
  st.reply_id = reply_id;
  st.state = state;
  st.detail = detail;
  st.ts = base::Time::Now();
  return st;
}

std::string cutOffNote(const std::string& name) {
  return "Pellora stopped while handing it to " + name + ". It is confirmed, or sent again, once Pellora is back";
}

std::string steeredNote(const std::string& name, const std::string& product) {
  return "added to " + name + "'s running turn. " + product + " reads it when the current step finishes";
}

// The first pass runs before the context is asked. With `every` at 10s, a pass of 3s is followed
// by a wait of 7s, and one of 12s by none.
void everyPass(const base::Context& ctx, const base::Duration& every, const std::function<void()>& pass) {
  for (;;) {
    const base::SteadyTime began = base::SteadyNow();
    pass();
    auto spent = base::SteadyNow() - began;
    const base::Duration period = every;
    base::Duration wait =
        spent >= period ? base::Duration::zero() : std::chrono::duration_cast<base::Duration>(period - spent);
    // Asked even when the wait is zero, so passes that overrun cannot keep the loop going after
    // the context ends.
    if (ctx.WaitFor(wait) || ctx.Done()) return;
  }
}

// At, SentAt, Steered and SenderID are not written here; a record that needs them after a restart
// must write and read them itself.
void writeBookedHead(json::Writer& w, const bookedReply& v) {
  w.Always("reply_id", v.ReplyID);
  w.Always("session_id", v.SessionID);
  w.Always("text", v.Text);
  w.OmitEmpty("images", v.Images);
  w.Always("route", v.Route);
  w.Always("state", v.State);
}

void readBookedHead(json::Reader& r, bookedReply& v) {
  r.Read("reply_id", v.ReplyID);
  r.Read("session_id", v.SessionID);
  r.Read("text", v.Text);
  r.Read("images", v.Images);
  r.Read("route", v.Route);
  r.Read("state", v.State);
}

void replyBookBase::saveOrLogLocked(const base::LogFunc& logf) {
  if (auto st = saveLocked(); !st) logf("%s: could not save %s: %v", label, path, st.error());
}

void replyBookBase::tell(const protocol::ReplyStatus& st, base::Duration kept, hub* to) {
  {
    std::lock_guard lock(mu);
    const base::Time now = base::Time::Now();
    // Dropping the reply's earlier status and appending the new one leaves at most one per reply,
    // with the latest told at the back.
    std::erase_if(resolved, [&](const protocol::ReplyStatus& old) {
      return now.Sub(old.ts) >= kept || old.reply_id == st.reply_id;
    });
    resolved.push_back(st);
  }
  if (to != nullptr) to->broadcast(json::ToValue(st));
}

void replyBookBase::replay(const std::shared_ptr<hubClient>& client, base::Duration kept) {
  std::vector<protocol::ReplyStatus> told;
  {
    std::lock_guard lock(mu);
    const base::Time now = base::Time::Now();
    for (const auto& st : resolved) {
      // Age is checked again here because tell prunes only when another status comes, so an
      // expired one may still be in resolved.
      if (now.Sub(st.ts) < kept) told.push_back(st);
    }
  }
  if (!client) return;
  for (const auto& st : told) (void)client->send.TrySend(outbound::text(json::ToValue(st)));
}

}  // namespace pellora::daemon
