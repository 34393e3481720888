// What the turn road keeps per transcript path: the running digest, the
// live feed's converter, the sequence of the answer last spoken, and the
// two locks that let one batch of records (apply) and one answer capture
// of a path run at a time. Thread-safe: `mu` guards the tables and is a
// leaf, held only for a table update; the per-path locks it hands out are
// never taken under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pellora::convo {
class Digest;
class FeedTracker;
}  // namespace pellora::convo

namespace pellora::daemon {

class transcripts {
 public:
  // The digest and feed tracker of one transcript.
  struct readers {
    std::shared_ptr<convo::Digest> digest;
    std::shared_ptr<convo::FeedTracker> tracker;
    bool isNew = false;  // the digest was made by this call
  };

  // The path's digest (made for `sessionID` when the path has none) and
  // feed tracker, both made on first use.
  readers readersFor(const std::string& path, const std::string& sessionID);
  // The path's digest; null before its first batch.
  std::shared_ptr<convo::Digest> digestOf(const std::string& path);
  // The sequence of the answer last taken from the path; 0 when none.
  std::uint64_t spokenSeq(const std::string& path);
  void rememberSpokenSeq(const std::string& path, std::uint64_t seq);
  // A transcript replaced on disk: its digest, feed tracker and spoken
  // sequence are forgotten (its locks stay).
  void forget(const std::string& path);

  // The path's apply lock (one batch at a time) and capture lock (one
  // capture at a time), made on first use and never removed.
  std::shared_ptr<std::mutex> applyLock(const std::string& path);
  std::shared_ptr<std::mutex> captureLock(const std::string& path);

 private:
  using lockTable = std::map<std::string, std::shared_ptr<std::mutex>>;
  // The lock of `path` in `table`, made on first use.
  std::shared_ptr<std::mutex> lockFor(lockTable& table, const std::string& path);

  std::mutex mu;
  std::map<std::string, std::shared_ptr<convo::Digest>> digests;            // by transcript path
  std::map<std::string, std::shared_ptr<convo::FeedTracker>> feedTrackers;  // by transcript path
  std::map<std::string, std::uint64_t> lastSpokenSeq;                       // by transcript path
  lockTable captureLocks;                                                   // by transcript path
  lockTable applyLocks;                                                     // by transcript path
};

}  // namespace pellora::daemon
