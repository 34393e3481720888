/*
 * Keeps per-path state in maps filled on demand and hands digests, trackers and locks out as
 * shared pointers. A caller can therefore go on using an object after mu is released, even once
 * forget has dropped its entry.
 */
#include "daemon/turn/transcripts.h"

#include "convo/digest.h"
#include "convo/feed.h"

namespace pellora::daemon {

transcripts::readers transcripts::readersFor(const std::string& path, const std::string& sessionID) {
  readers out;
  std::lock_guard lock(mu);
  // An unknown path gets a null slot that is filled under the same lock, so two callers cannot
  // make two digests. An existing digest ignores `sessionID`.
  auto& d = digests[path];
  if (!d) {
    d = std::make_shared<convo::Digest>(sessionID);
    out.isNew = true;
  }
  out.digest = d;
  auto& t = feedTrackers[path];
  if (!t) t = std::make_shared<convo::FeedTracker>();
  out.tracker = t;
  return out;
}

std::shared_ptr<convo::Digest> transcripts::digestOf(const std::string& path) {
  std::lock_guard lock(mu);
  auto it = digests.find(path);
  return it == digests.end() ? nullptr : it->second;
}

std::uint64_t transcripts::spokenSeq(const std::string& path) {
  std::lock_guard lock(mu);
  auto it = lastSpokenSeq.find(path);
  return it == lastSpokenSeq.end() ? 0 : it->second;
}

void transcripts::rememberSpokenSeq(const std::string& path, std::uint64_t seq) {
  std::lock_guard lock(mu);
  lastSpokenSeq[path] = seq;
}

void transcripts::forget(const std::string& path) {
  std::lock_guard lock(mu);
  digests.erase(path);
  feedTrackers.erase(path);
  lastSpokenSeq.erase(path);
}

std::shared_ptr<std::mutex> transcripts::applyLock(const std::string& path) { return lockFor(applyLocks, path); }

std::shared_ptr<std::mutex> transcripts::captureLock(const std::string& path) { return lockFor(captureLocks, path); }

// Returns the mutex unlocked; callers with the same table and path share one and lock it
// themselves.
std::shared_ptr<std::mutex> transcripts::lockFor(lockTable& table, const std::string& path) {
  std::lock_guard lock(mu);
  auto& slot = table[path];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace pellora::daemon
