// The panel feed: the command entries and outputs that slash commands leave
// on the agents' screens rather than in their transcripts, kept for the
// sessions' feed histories. The newest 400 records live in memory and every
// record is appended to panel-feed.jsonl (0600); once the file has 800
// lines, the next addition rewrites it from memory. One lock guards the
// store and its file writes: thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "protocol/feed.h"

namespace pellora::json {
class Reader;
}

namespace pellora::daemon {

inline constexpr std::size_t kPanelRecordsKept = 400;
inline constexpr std::size_t kPanelCompactLines = 800;
inline constexpr std::size_t kPanelLineMax = 524288;

// One stored entry: the session's own id and the entry as the apps got it.
struct panelRecord {
  std::string SessionID;
  protocol::FeedEntry Entry;
};
void to_json(json::Value& j, const panelRecord& v);
void from_json(json::Reader& r, panelRecord& v);

class panelFeed {
 public:
  panelFeed(std::string path, base::LogFunc logf) : path(std::move(path)), logf(std::move(logf)) {}

  // "panel-<unix nanoseconds>-<sequence>".
  std::string nextID();
  // Keeps the entry and writes it to the file; never refuses.
  void add(const std::string& session_id, const protocol::FeedEntry& entry);
  // The kept entries of the session, oldest first.
  std::vector<protocol::FeedEntry> of(const std::string& session_id);

 private:
  friend std::unique_ptr<panelFeed> openPanelFeed(std::string path, base::LogFunc logf);
  // Rewrites the file from memory through a temporary file; mu is held.
  bool rewriteLocked();

  std::mutex mu;
  const std::string path;  // empty: memory only
  std::vector<panelRecord> records;
  std::size_t lines = 0;  // records in the file since it was read or rewritten
  std::uint64_t seq = 0;
  const base::LogFunc logf;
};

// The store of `path` (empty: in memory only), with what the file holds.
std::unique_ptr<panelFeed> openPanelFeed(std::string path, base::LogFunc logf);

// The history with the extra entries merged in by time: an extra entry
// whose key the history has, or stamped before the history's first entry,
// is left out; one stamped at a history entry's time comes after it.
std::vector<protocol::FeedEntry> mergePanels(std::vector<protocol::FeedEntry> history,
                                             const std::vector<protocol::FeedEntry>& extra);

}  // namespace pellora::daemon
