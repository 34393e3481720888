// Waiting in tests for what another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pellora::base {

// Whether `done` became true within `within`, asked every 10 ms.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pellora::base
