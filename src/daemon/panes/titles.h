// The pane-title passes: one runs at a time, and a request made while one
// runs causes one more. Thread-safe.
#pragma once

#include <mutex>

namespace pellora::daemon {

struct paneTitles {
  std::mutex mu;
  bool running = false;  // a pass is under way
  bool again = false;    // one more pass was asked for during it
};

}  // namespace pellora::daemon
