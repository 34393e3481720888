// The persona's own feed, shown by the apps under the session id "pellora":
// what the persona said, what the user said to it and the steps it took.
// The newest 1000 entries stay in memory; every entry is appended as one
// JSON line to "pellora-feed.jsonl", which is rewritten from memory once it
// holds 2000 lines. Thread-safe: `mu` guards everything, file writes
// included; functions named ...Locked expect it held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "protocol/feed.h"

namespace pellora::daemon {

// The feed's session id for the apps.
inline constexpr std::string_view kPelloraFeedID = "pellora";
inline constexpr std::size_t kPelloraFeedEntries = 1000;
inline constexpr std::int64_t kPelloraFeedCompactLines = 2000;

class pelloraFeed {
 public:
  // Entries of `path` (empty: memory only). Never fails: problems are
  // logged and leave what could be read.
  static std::unique_ptr<pelloraFeed> open(std::string path, base::LogFunc logf);

  // Makes, keeps and persists one entry; `mutate` (may be empty) changes it
  // first. Returns a copy.
  protocol::FeedEntry addWith(const std::string& kind, const std::string& tool, const std::string& body,
                              bool isError, const std::function<void(protocol::FeedEntry&)>& mutate);
  // The entries in memory, oldest first.
  std::vector<protocol::FeedEntry> history();
  // The number of entry lines the file holds, as far as the feed knows.
  std::int64_t fileLines();

 private:
  pelloraFeed(std::string path, base::LogFunc logf) : path(std::move(path)), logf(std::move(logf)) {}
  void appendLocked(const protocol::FeedEntry& entry);
  bool compactLocked();

  std::mutex mu;
  const std::string path;
  std::vector<protocol::FeedEntry> entries;
  std::int64_t lines = 0;
  std::uint64_t seq = 0;
  base::LogFunc logf;
};

}  // namespace pellora::daemon
