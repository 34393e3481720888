// The books of replies in flight that the drivers of the agent products
// keep (codexReplyBook, agyReplyBook): the members every booked reply has,
// the book itself with its file, its late statuses and the lookups its
// arrival matching and review make, and the small helpers of both roads.
// A book guards itself and every reply in it with its one leaf lock, `mu`;
// each method says whether it takes it or expects the caller to hold it.
// The members that read or write the file are defined in book_impl.h, which
// only the file instantiating a product's book includes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "json/fwd.h"
#include "protocol/actions.h"

namespace pellora::base {
class Context;
}

namespace pellora::daemon {

class hub;         // core/hub.h
struct hubClient;  // core/hub.h

// What a reply's tag or client message id begins with: "pellora:<reply id>".
inline constexpr std::string_view kReplyTag = "pellora:";
// The reply id of a tag "pellora:<reply id>"; empty for any other text.
std::string replyOfTag(std::string_view tag);

// The first eight bytes of an id, as the reply roads' log lines show ids.
inline std::string bookShortID(const std::string& id) { return id.substr(0, 8); }

// Whether an entry written at `at` counts from `from` on: a time not set
// always does.
inline bool notBefore(base::Time at, base::Time from) { return at.IsZero() || !at.Before(from); }

// A status told to the apps now.
protocol::ReplyStatus lateStatus(const std::string& reply_id, protocol::ReplyState state, const std::string& detail);

// The sentences a driver's ReplyQueued gives for a reply the daemon stopped
// handing over, and for one added to the running turn of `product`.
std::string cutOffNote(const std::string& name);
std::string steeredNote(const std::string& name, const std::string& product);

// Runs `pass`, then again `every` after the start of the last one (at once
// when a pass took longer), until the context ends. `every` is read after
// each pass, so that tests may change it.
void everyPass(const base::Context& ctx, const base::Duration& every, const std::function<void()>& pass);

// The members of a booked reply that every product keeps; a product's
// record adds its own.
struct bookedReply {
  std::string ReplyID;
  std::string SessionID;
  std::string Text;
  std::vector<std::string> Images;
  std::string Route;  // the product's route; empty: none
  std::string State;  // "sending", "sent", "queued", and the product's own
  base::Time At;
  base::Time SentAt;
  bool Steered = false;
  // The id the app gave the reply, which its late statuses carry ("sender_id",
  // left out when empty); ReplyID is the daemon's own.
  std::string SenderID;
  // Not saved.
  bool recovered = false;
  bool checked = false;
  bool busy = false;
  bool cutOff = false;

  // The time the reply's age is measured from.
  base::Time baseTime() const { return SentAt.IsZero() ? At : SentAt; }
  // The id the apps know the reply by.
  const std::string& appID() const { return SenderID.empty() ? ReplyID : SenderID; }
  // The daemon stopped while handing it over: it is looked for and settled
  // again after the restart.
  void cutOffByStop() {
    cutOff = true;
    recovered = true;
    checked = false;
  }
};

// The members every record writes and reads first, in this order:
// reply_id, session_id, text, images (left out when empty), route, state.
void writeBookedHead(json::Writer& w, const bookedReply& v);
void readBookedHead(json::Reader& r, bookedReply& v);

// A new reply in "sending", booked now and being handed over (busy).
template <class Reply>
std::shared_ptr<Reply> newBookedReply(const std::string& reply_id, const std::string& session_id,
                                      const std::string& text, const std::vector<std::string>& images,
                                      const std::string& route, const std::string& sender_id) {
  auto r = std::make_shared<Reply>();
  r->ReplyID = reply_id;
  r->SessionID = session_id;
  r->Text = text;
  r->Images = images;
  r->Route = route;
  r->SenderID = sender_id;
  r->State = "sending";
  r->At = base::Time::Now();
  r->busy = true;
  return r;
}

// What a book keeps whatever its records: the lock, the file and the
// statuses told to the apps lately.
struct replyBookBase {
  // `label` begins the book's log lines: "codex replies"; `tempPattern`
  // names the temporary file beside the book that replaces it whole
  // (its "*" made random): ".codex-replies.json.*.tmp".
  replyBookBase(std::string label, std::string tempPattern)
      : label(std::move(label)), tempPattern(std::move(tempPattern)) {}
  virtual ~replyBookBase() = default;
  replyBookBase(const replyBookBase&) = delete;
  replyBookBase& operator=(const replyBookBase&) = delete;

  std::mutex mu;  // guards every member and every booked reply
  const std::string label;
  const std::string tempPattern;
  std::string path;                             // empty: the book is not saved
  std::vector<protocol::ReplyStatus> resolved;  // the statuses told lately, oldest first

  // Writes the file; the caller holds mu.
  virtual base::Status saveLocked() = 0;
  // saveLocked, a failure logged "<label>: could not save <path>: <error>".
  void saveOrLogLocked(const base::LogFunc& logf);

  // Keeps the status for apps that connect within `kept` (in place of any
  // earlier one of its reply) and sends it to every app connected now.
  void tell(const protocol::ReplyStatus& st, base::Duration kept, hub* to);
  // Sends an app that connected the statuses told within `kept`.
  void replay(const std::shared_ptr<hubClient>& client, base::Duration kept);
};

// The book of one product's replies, by reply id.
template <class Reply>
struct replyBook : replyBookBase {
  using replyBookBase::replyBookBase;

  std::map<std::string, std::shared_ptr<Reply>> pending;

  // The replies oldest first, indented by two blanks, written whole with
  // mode 0600 through a flushed temporary file; nothing when path is
  // empty. The caller holds mu.
  base::Status saveLocked() override;
  // Remembers `file` and books every reply in it as recovered, logging an
  // unreadable file and the replies found. Takes mu.
  void load(const std::string& file, const base::LogFunc& logf);

  // Books the reply and saves, a failure aside. Takes mu.
  void add(const std::shared_ptr<Reply>& r) {
    std::lock_guard lock(mu);
    pending[r->ReplyID] = r;
    (void)saveLocked();
  }
  // Whether this very reply is still booked under its id; the caller holds mu.
  bool bookedLocked(const std::shared_ptr<Reply>& r) const {
    auto it = pending.find(r->ReplyID);
    return it != pending.end() && it->second == r;
  }
  // Takes this very reply out of the book; the caller holds mu.
  void dropLocked(const std::shared_ptr<Reply>& r) {
    if (bookedLocked(r)) pending.erase(r->ReplyID);
  }
  // A copy of the reply, under mu.
  Reply copy(const std::shared_ptr<Reply>& r) {
    std::lock_guard lock(mu);
    return *r;
  }
  // A copy of the reply booked under the id; none when there is none. Takes mu.
  std::optional<Reply> copyOf(const std::string& reply_id) {
    std::lock_guard lock(mu);
    if (auto it = pending.find(reply_id); it != pending.end()) return *it->second;
    return std::nullopt;
  }
  bool empty() {
    std::lock_guard lock(mu);
    return pending.empty();
  }
  // Marks the reply looked for after a restart. Takes mu.
  void markChecked(const std::shared_ptr<Reply>& r) {
    std::lock_guard lock(mu);
    r->checked = true;
  }
  // The reply booked under the id taken out of the book, which is saved
  // (a failure logged); none when there is none. Takes mu.
  std::optional<Reply> take(const std::string& reply_id, const base::LogFunc& logf) {
    std::lock_guard lock(mu);
    auto it = pending.find(reply_id);
    if (it == pending.end()) return std::nullopt;
    std::optional<Reply> was = *it->second;
    pending.erase(it);
    saveOrLogLocked(logf);
    return was;
  }
  // The id of the earliest booked reply that `match` takes; empty when none.
  // The caller holds mu.
  std::string earliestLocked(const std::function<bool(const std::string& id, const Reply& r)>& match) const {
    const Reply* best = nullptr;
    for (const auto& [id, r] : pending) {
      if (!match(id, *r)) continue;
      if (best == nullptr || r->At.Before(best->At)) best = r.get();
    }
    return best != nullptr ? best->ReplyID : "";
  }
  // One pass of the review under mu: `judge` sees every reply not being
  // handed over; those it gives a reason to give up for leave the book and
  // are returned, copied with their reasons, the book saved when any left.
  std::vector<std::pair<Reply, std::string>> sweep(
      const std::function<std::string(const std::shared_ptr<Reply>& r)>& judge) {
    std::vector<std::pair<Reply, std::string>> gaveUp;
    std::lock_guard lock(mu);
    for (auto it = pending.begin(); it != pending.end();) {
      const auto& r = it->second;
      if (r->busy) {
        ++it;
        continue;
      }
      if (std::string reason = judge(r); !reason.empty()) {
        gaveUp.emplace_back(*r, std::move(reason));
        it = pending.erase(it);
        continue;
      }
      ++it;
    }
    if (!gaveUp.empty()) (void)saveLocked();
    return gaveUp;
  }
};

}  // namespace pellora::daemon
