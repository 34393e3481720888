// Briefings sent live to the attending apps, by utterance id, until an app
// reports one heard or it is kept for later; and the heard checks, one
// timer per briefing sent. Thread-safe: `mu` is a leaf lock, never held
// while a briefing is kept or a callback runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/timer.h"
#include "protocol/session.h"
#include "registry/registry.h"

namespace pellora::daemon {

// One briefing that went (or is going) live.
struct liveBriefing {
  registry::Session session;
  protocol::Answer answer;
  std::string text;
  bool sent = false;
  std::string audioID;
  std::vector<std::uint8_t> audio;
  std::string format;
  base::Timer heardCheck;  // armed once the audio went out
};

class liveBriefings {
 public:
  void track(const std::string& id, std::shared_ptr<liveBriefing> briefing);
  // Whether the id is a live briefing whose audio has not gone out yet.
  bool isLive(const std::string& id);
  // Takes the briefing out; null when it is not (or no longer) live.
  std::shared_ptr<liveBriefing> take(const std::string& id);
  // The briefing's audio went out as `audioID`: it is kept with the
  // briefing, and unless an app reports it heard within `wait`, `unheard`
  // runs with the briefing, taken out of the table, on a timer task.
  // After `stop` no check is armed.
  void sent(const std::string& id, const std::string& audioID, const std::vector<std::uint8_t>& audio,
            const std::string& format, base::Duration wait,
            std::function<void(const std::string& id, const std::shared_ptr<liveBriefing>&)> unheard);
  // An app could not play `audioID`: the briefing that went out with it,
  // when still in the table, forgets its audio; its id, or "" when none.
  std::string unplayable(const std::string& audioID);
  // An app heard the audio: its briefing is done.
  void heard(const std::string& audioID);

  // Shut-down: no heard check runs from now on; waits up to `bound` for
  // the ones already running, and takes out every briefing still in the
  // table (sent and waiting for its report, or never sent), so the caller
  // keeps each once, before the last save.
  std::vector<std::pair<std::string, std::shared_ptr<liveBriefing>>> stop(base::Duration bound);

 private:
  std::mutex mu;
  std::condition_variable checksEnded;  // on mu: `running` fell to zero
  std::map<std::string, std::shared_ptr<liveBriefing>> live;  // utterance id -> briefing sent live
  int running = 0;       // heard checks keeping their briefing now
  bool stopped = false;  // shut-down took the table
};

}  // namespace pellora::daemon
