// Reply-arrival confirmations, how a queued transcript record proves that a
// reply arrived, and the one rule that names a session in log lines and
// sentences.
#include "daemon/replies/confirm.h"

#include "base/crypto.h"
#include "base/format.h"
#include "base/time.h"
#include "convo/entry.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

// Pairs each hand-over of a reply with a one-shot signal. A delivery takes an id from newID,
// registers it with expect before the reply goes out, and waits on the signal. noteQueueOperation
// later finds the id in an enqueued transcript record and closes that signal through saw. Both
// maps share one mutex, while newID relies on the atomic counter alone.
confirmations::confirmations() {
  auto random = base::RandomHexToken(4);
  // Without the random source the start time keeps the ids of two runs apart.
  prefix = random ? *random : base::Sprintf("%x", base::Time::Now().UnixNano());
}

std::string confirmations::newID() { return base::Sprintf("r%s-%d", prefix, ++issued); }

base::Signal confirmations::expect(const std::string& reply_id, const std::string& sender_id) {
  std::lock_guard lock(mu);
  base::Signal fresh;
  waiting.insert_or_assign(reply_id, fresh);
  if (sender_id.empty()) {
    senders.erase(reply_id);
  } else {
    senders[reply_id] = sender_id;
  }
  return fresh;
}

std::string confirmations::senderOf(const std::string& reply_id) {
  std::lock_guard lock(mu);
  auto it = senders.find(reply_id);
  return it == senders.end() ? "" : it->second;
}

void confirmations::forget(const std::string& reply_id) {
  std::lock_guard lock(mu);
  waiting.erase(reply_id);
  senders.erase(reply_id);
}

void confirmations::saw(const std::string& reply_id) {
  base::Signal seen;
  {
    std::lock_guard lock(mu);
    auto it = waiting.find(reply_id);
    if (it == waiting.end()) return;
    seen = it->second;
    waiting.erase(it);
  }
  // The signal is closed after mu is released, so a woken waiter can call forget without blocking
  // on this thread.
  seen.Close();
}

std::string replyIDIn(std::string_view text) {
  constexpr std::string_view kTag = "reply_id=\"";
  std::size_t at = text.find(kTag);
  if (at == std::string_view::npos) return "";
  // For reply_id="abc" found at 0, from is 10 and close is 13, which leaves abc.
  std::size_t from = at + kTag.size();
  std::size_t close = text.find('"', from);
  if (close == std::string_view::npos) return "";
  return std::string(text.substr(from, close - from));
}

void Daemon::noteQueueOperation(const std::vector<convo::Entry>& records) {
  for (const auto& e : records) {
    if (e.Type != "queue-operation" || e.QueueOperation != "enqueue") continue;
    // An empty tag and a missing one look alike here, and neither reaches the table.
    if (std::string id = replyIDIn(e.QueuedText); !id.empty()) confirmations->saw(id);
  }
}

std::string Daemon::nameFor(const std::string& first, const std::string& second) {
  // Whatever is known of the first id wins, so its project beats the second's identity name; an
  // unregistered id leaves s blank and falls through.
  for (const std::string* id : {&first, &second}) {
    if (id->empty()) continue;
    registry::Session s;
    if (auto known = reg->Get(*id)) s = *known;
    if (!s.Identity.name.empty()) return s.Identity.name;
    if (!s.Project.empty()) return s.Project;
  }
  return "that session";
}

}  // namespace pellora::daemon
