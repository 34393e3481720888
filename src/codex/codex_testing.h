// Helpers shared by the Codex harness's tests: rollout lines, temporary
// folders and files, and the recorded fixtures' place. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "codex/parse.h"
#include "convo/entry.h"

namespace pellora::codex::codextest {

inline constexpr const char* kStamp = "2026-03-01T10:00:00.5Z";

// One rollout line of `type` with `payload` (JSON text).
inline std::string Rec(const std::string& type, const std::string& payload) {
  return base::Sprintf(R"({"timestamp":"%s","type":"%s","payload":%s})", kStamp, type, payload);
}
inline std::string Event(const std::string& payload) { return Rec("event_msg", payload); }
inline std::string Item(const std::string& item) {
  return Event(R"({"type":"item_completed","turn_id":"t1","item":)" + item + "}");
}

// The lines the package logs while it lives; no log function afterwards.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    SetLogf(base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }));
  }
  ~LogLines() { unsetLogf(); }
  std::size_t count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

// A folder of its own, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/pellora-codex-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes `content` to `path`, making its folders.
inline void Put(const std::string& path, const std::string& content) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFile(path, content, 0644));
}

// Sets a file's access and modification times to `ago` before now.
inline void Age(const std::string& path, std::chrono::seconds ago) {
  const auto when = std::chrono::system_clock::now() - ago;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  struct timeval times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// The folder of the recorded rollouts (test/record/codex_rollouts.sh).
inline std::string Recorded() { return std::string(PELLORA_TESTDATA) + "/testdata/codex/recorded"; }
inline std::string HandWritten() { return std::string(PELLORA_TESTDATA) + "/testdata/codex"; }

}  // namespace pellora::codex::codextest
