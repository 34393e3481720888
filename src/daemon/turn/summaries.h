// Turn summaries: for every finished turn of a session, what was said about
// it (the briefing or sign-off, or a note that nothing could be said), kept
// per session as JSON lines in summaries/<session id>.jsonl of the state
// directory. The store is append-only with a size bound: a file past 4 MiB
// is compacted to the latest line of each of its last 500 turns. It holds
// no data in memory; one lock serialises every add, list and compaction, for
// all sessions: thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "protocol/feed.h"

namespace pellora::daemon {

// The longest text kept for one turn, in bytes.
inline constexpr std::size_t kSummaryTextMax = 16384;
// The longest line read back, in bytes.
inline constexpr std::size_t kSummaryLineMax = 512 * 1024;
// The most entries a read returns.
inline constexpr std::size_t kSummaryListMax = 500;
// A file larger than this is compacted before the next record is added.
inline constexpr std::int64_t kSummaryCompactBytes = 4194304;

class summaryStore {
 public:
  // `dir` empty turns the store off.
  summaryStore(std::string dir, base::LogFunc logf);

  // Appends the summary to the session's file; returns it as written, its
  // text cut to 16384 bytes.
  protocol::FeedSummary add(const std::string& session_id, protocol::FeedSummary summary);
  // The session's summaries, one a turn, oldest first, at most 500; what
  // could be read when the file could not be read to its end.
  std::vector<protocol::FeedSummary> list(const std::string& session_id);
  // The session's file, or empty when the store is off or the id cannot
  // name a file of the folder: empty, or holding "/", "\", "." or NUL.
  std::string path(const std::string& session_id) const;

 private:
  // Rewrites the file with what readSummaries gives; mu is held.
  void compactLocked(const std::string& path);

  std::mutex mu;
  const std::string dir;
  const base::LogFunc logf;
};

// The store of `state_dir`'s summaries folder; off when state_dir is empty.
std::unique_ptr<summaryStore> newSummaryStore(const std::string& state_dir, base::LogFunc logf);

// A read of a summary file: the entries, one a turn, each later line of a
// turn in its first line's place, the last 500; and the error that ended the
// read early, with the entries read before it. A missing file is no error.
struct SummaryRead {
  std::vector<protocol::FeedSummary> entries;
  std::optional<base::Error> err;
};
SummaryRead readSummaries(const std::string& path);

}  // namespace pellora::daemon
