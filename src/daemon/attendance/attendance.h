// The attendance area's state: conversation mode, read from the settings
// on first use. Thread-safe; its lock is taken before the settings' own.
#pragma once

#include <mutex>
#include <optional>

namespace pellora::config {
class Resolved;
}

namespace pellora::daemon {

class conversationModeSetting {
 public:
  // The mode as the settings gave it on the first call; nullopt when they
  // do not set it.
  std::optional<bool> value(const config::Resolved& cfg);

 private:
  std::mutex mu;
  std::optional<bool> mode;
  bool read = false;
};

}  // namespace pellora::daemon
