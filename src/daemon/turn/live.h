// Briefings sent live to the attending apps, by utterance id, until an app
// reports one heard or it is kept for later; and the heard checks, one
// timer per briefing sent. Thread-safe: `mu` is a leaf lock, never held
// while a briefing is kept or a callback runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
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
  // runs with the briefing (on a timer task; it is still in the table).
  void sent(const std::string& id, const std::string& audioID, const std::vector<std::uint8_t>& audio,
            const std::string& format, base::Duration wait,
            std::function<void(const std::shared_ptr<liveBriefing>&)> unheard);
  // An app heard the audio: its briefing is done.
  void heard(const std::string& audioID);

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<liveBriefing>> live;  // utterance id -> briefing sent live
};

}  // namespace pellora::daemon
