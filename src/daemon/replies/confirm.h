// Reply-arrival confirmations: the waits of the replies the daemon hands to
// sessions, each fired when its reply shows up in the session's transcript
// (or in a driver's own evidence). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/signal.h"

namespace pellora::daemon {

class confirmations {
 public:
  confirmations();

  // A reply id of the daemon's own: unique in this process, and, through a
  // random prefix, not given out again after a restart. Every reply road
  // delivers and waits under one, so no two replies share a wait whatever
  // ids their senders chose (empty ones included).
  std::string newID();

  // Registers a wait under the id, replacing any earlier one (which then
  // never fires); `sender_id` is the id the reply's sender gave it.
  base::Signal expect(const std::string& reply_id, const std::string& sender_id = "");
  // The sender's id of a reply whose wait is registered; "" otherwise.
  std::string senderOf(const std::string& reply_id);
  // Drops the id's registration, whichever it is.
  void forget(const std::string& reply_id);
  // The reply has arrived: fires and drops its wait. An id nobody waits for
  // changes nothing and is not remembered.
  void saw(const std::string& reply_id);

 private:
  std::mutex mu;
  std::map<std::string, base::Signal> waiting;  // guarded by mu
  std::map<std::string, std::string> senders;   // guarded by mu: the waiting ids' sender ids
  std::string prefix;                           // set once
  std::atomic<std::uint64_t> issued{0};
};

// Drops the registration of `id` when it goes out of scope: every way out
// of a delivery forgets its wait.
struct forgetOnReturn {
  confirmations& table;
  const std::string& id;
  ~forgetOnReturn() { table.forget(id); }
};

// The reply id tagged in a queued message's text (reply_id="<id>"): the
// bytes between the first tag and the next double quote, as they stand;
// empty when there is no tag or no closing quote.
std::string replyIDIn(std::string_view text);

}  // namespace pellora::daemon
