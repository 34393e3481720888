// Read-aloud bookkeeping: the one running reading of each app, and the
// cache of the last 12 finished readings. Thread-safe: `mu` guards both
// tables; cached part lists are never changed once stored.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/taskgroup.h"
#include "protocol/speech.h"

namespace pellora::daemon {

struct hubClient;

// The most readings the cache holds.
inline constexpr std::size_t kCachedReadings = 12;

// One part of a reading, as made.
struct readingPart {
  std::string text;
  std::vector<std::uint8_t> audio;
  std::string contentType;
  std::vector<protocol::WordTiming> words;
};

class readings {
 public:
  readings() = default;
  // Cancels every reading and waits for their watchers, which would
  // otherwise wake on a connection closing after the daemon has gone.
  ~readings();
  readings(const readings&) = delete;
  readings& operator=(const readings&) = delete;

  // Registers the app's new reading (cancelling the one it had) and returns
  // its context; a watcher stops it when the app's connection closes.
  base::Context start(const std::shared_ptr<hubClient>& client, const std::string& requestID);
  // Cancels the app's reading when `requestID` is empty or is the running one's.
  void stop(const hubClient* client, const std::string& requestID);
  std::optional<std::shared_ptr<const std::vector<readingPart>>> cached(const std::string& key);
  void remember(const std::string& key, std::vector<readingPart> parts);

 private:
  struct run {
    std::string requestID;
    base::Context ctx = base::Context::Background();
  };
  std::mutex mu;
  std::map<const hubClient*, run> active;
  std::map<std::string, std::shared_ptr<const std::vector<readingPart>>> cache;
  std::deque<std::string> order;  // cache keys, first stored first
  base::TaskGroup watchers;       // last: joined before the tables go
};

}  // namespace pellora::daemon
