// The persona's feed: its file, its memory and the two ways the daemon
// records into it.
#include "daemon/speech/pellorafeed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

// Keeps a bounded list of feed entries in memory and mirrors it to a file with one JSON record per
// line. Opening decodes the file into the list. After that a new entry goes into the list first
// and then to the file, either as one appended line or as part of a rewrite made from the list.
// The daemon's two recording functions make an entry this way and then pass the returned copy to
// the hub for the apps.
constexpr std::size_t kMaxLine = std::size_t{512} << 10;
constexpr std::size_t kMaxSceneBytes = 49152;
constexpr std::size_t kWriteBuffer = 4096;

// Writes all of `data` to `fd`.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take just part of the data, so the loop drops what was taken and goes on with
    // the rest. A call interrupted by a signal is tried again instead of being reported as a
    // failure.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::unique_ptr<pelloraFeed> pelloraFeed::open(std::string path, base::LogFunc logf) {
  std::unique_ptr<pelloraFeed> feed(new pelloraFeed(std::move(path), std::move(logf)));
  if (feed->path.empty()) return feed;
  auto data = base::ReadFile(feed->path);
  if (!data) {
    if (!data.error().Is(base::ErrorKind::kNotFound)) {
      feed->logf("pellora feed: reading %s: %v", feed->path, data.error());
    }
    return feed;
  }
  std::string_view rest = *data;
  int unreadable = 0;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A line of more than 524288 bytes ends the loading: the entries decoded before it stay, and
    // nothing after it is read.
    if (line.size() > kMaxLine) {
      feed->logf("pellora feed: stopped reading %s early: %v", feed->path, "bufio.Scanner: token too long");
      break;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto entry = json::Decode<protocol::FeedEntry>(line);
    if (!entry) {
      ++unreadable;
      continue;
    }
    feed->entries.push_back(std::move(*entry));
    // Counts decoded lines, not the entries kept, because it decides when the file is rewritten. A
    // file of 1990 good lines leaves 1000 entries but a count of 1990, so the eleventh new entry
    // triggers the rewrite.
    ++feed->lines;
  }
  if (feed->entries.size() > kPelloraFeedEntries) {
    feed->entries.erase(feed->entries.begin(), feed->entries.end() - kPelloraFeedEntries);
  }
  if (unreadable > 0) feed->logf("pellora feed: skipped %d unreadable lines in %s", unreadable, feed->path);
  return feed;
}

protocol::FeedEntry pelloraFeed::addWith(const std::string& kind, const std::string& tool, const std::string& body,
                                         bool isError, const std::function<void(protocol::FeedEntry&)>& mutate) {
  std::lock_guard lock(mu);
  // The counter starts again with each feed object and the time in the id tells runs apart; within
  // a run the counter keeps ids distinct even if two entries get the same clock reading.
  ++seq;
  base::Time now = base::Time::Now();
  protocol::FeedEntry entry =
      protocol::NewFeedEntry(base::Sprintf("p%d-%d", now.UnixNano(), seq), kind, body, tool, isError, now);
  // Runs with the mutex held, so the callback must not call back into the feed: the mutex is not
  // recursive and would deadlock.
  if (mutate) mutate(entry);
  entries.push_back(entry);
  if (entries.size() > kPelloraFeedEntries) entries.erase(entries.begin());
  // Must come after the entry has joined the list, since a rewrite takes its content from there
  // and would otherwise leave the new entry out.
  appendLocked(entry);
  return entry;
}

std::vector<protocol::FeedEntry> pelloraFeed::history() {
  std::lock_guard lock(mu);
  return entries;
}

std::int64_t pelloraFeed::fileLines() {
  std::lock_guard lock(mu);
  return lines;
}

void pelloraFeed::appendLocked(const protocol::FeedEntry& entry) {
  if (path.empty()) return;
  // A successful rewrite has already written the new entry, so appending it too would store it
  // twice. If the rewrite fails, the entry is appended to the old file and the next one tries the
  // rewrite again.
  if (lines >= kPelloraFeedCompactLines && compactLocked()) return;
  auto encoded = json::Encode(entry);
  if (!encoded) return;
  if (auto wrote = base::AppendLine(path, *encoded, 0600); !wrote) {
    logf("pellora feed: writing %s: %v", path, wrote.error());
    return;
  }
  ++lines;
}

bool pelloraFeed::compactLocked() {
  const std::string tmp = path + ".tmp";
  // The temporary file sits beside the real one so that the rename stays within one file system;
  // truncating clears whatever an interrupted rewrite left there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("pellora feed: compacting %s: %v", path, base::PathError("open", tmp, errno));
    return false;
  }
  std::string buffer;
  bool ok = true;
  for (const auto& entry : entries) {
    auto encoded = json::Encode(entry);
    if (!encoded) continue;
    buffer += *encoded;
    buffer += '\n';
    if (buffer.size() >= kWriteBuffer) {
      ok = ok && writeAll(fd, buffer);
      buffer.clear();
    }
  }
  // Writes the remainder below the buffer size, then flushes to disk before the rename, so that
  // the real name is not given to data still waiting to be written.
  ok = ok && writeAll(fd, buffer) && ::fsync(fd) == 0;
  // Saved at once because close and unlink may overwrite errno before it is logged.
  int err = errno;
  if (!ok) {
    ::close(fd);
    ::unlink(tmp.c_str());
    logf("pellora feed: compacting %s: %v", path, base::PathError("write", tmp, err));
    return false;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    logf("pellora feed: compacting %s: %v", path, base::PathError("rename", tmp, err));
    return false;
  }
  lines = static_cast<std::int64_t>(entries.size());
  return true;
}

void Daemon::recordPellora(const std::string& kind, const std::string& tool, const std::string& body, bool isError) {
  if (!pelloraFeed || body.empty()) return;
  protocol::FeedEntry entry = pelloraFeed->addWith(kind, tool, body, isError, nullptr);
  if (hub) hub->sendFeed(kPelloraFeedID, entry);
}

void Daemon::recordPelloraScene(const std::string& text, const std::string& sceneID, const json::Value& scene) {
  if (!pelloraFeed || text.empty()) return;
  protocol::FeedEntry entry = pelloraFeed->addWith("assistant_text", "", text, false, [&](protocol::FeedEntry& e) {
    e.scene_id = sceneID;
    if (scene.is_null()) return;
    auto size = json::Marshal(scene);
    // The limit applies to the scene as marshalled: 49152 bytes are kept, 49153 are not. An entry
    // whose scene is left out still carries its text and scene id.
    if (size && size->size() <= kMaxSceneBytes) e.scene = scene;
  });
  if (hub) hub->sendFeed(kPelloraFeedID, entry);
}

}  // namespace pellora::daemon
