// Lines logged once per key for the life of the process, through a log
// function set later (none at first; a key met while none is set is not
// noted, so it is logged the first time after one is set). The harnesses
// report the record kinds they do not read this way. Thread-safe: one lock
// guards the function and the keys, and is held while the line is written.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/log.h"

namespace pellora::harness {

class OnceLog {
 public:
  void Set(base::LogFunc logf) {
    std::lock_guard lock(mu_);
    logf_ = std::move(logf);
  }
  void Unset() {
    std::lock_guard lock(mu_);
    logf_.reset();
  }
  template <class... Args>
  void Once(const std::string& key, std::string_view format, const Args&... args) {
    std::lock_guard lock(mu_);
    if (!logf_ || !logged_.insert(key).second) return;
    (*logf_)(format, args...);
  }

 private:
  std::mutex mu_;
  std::optional<base::LogFunc> logf_;
  std::unordered_set<std::string> logged_;
};

}  // namespace pellora::harness
