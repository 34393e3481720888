/*
 * Stores one JSON line per turn summary and reads the files back folded to one entry a turn.
 * Daemon::recordSummary builds a summary from an answer, passes it through summaryStore::add and
 * sends what add returns as a feed event, so listeners get the same cut text as the file. add
 * compacts an oversized file before it appends. Both list and compactLocked read through
 * readSummaries, but a read that ends early still gives list its entries, while compaction gives
 * up.
 */
#include "daemon/turn/summaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

constexpr mode_t kSummaryDirMode = 0700;
constexpr mode_t kSummaryFileMode = 0600;
constexpr std::string_view kSummaryTruncated = "\n[... truncated ...]\n";
constexpr std::size_t kSummaryReadChunk = 64 * 1024;
constexpr std::size_t kSummaryWriteBuffer = 4096;

bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The text when it fits `limit` bytes; else cut on a character boundary so
// that with the notice it does.
std::string TruncateBody(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The subtraction is unsigned, so `limit` must be at least the notice's 21 bytes. With 16384 the
  // cut starts at 16363; text[cut] is the first byte dropped, and while that is a continuation
  // byte the cut moves back, so no character is split.
  std::size_t cut = limit - kSummaryTruncated.size();
  while (cut > 0 && ContinuationByte(text[cut])) --cut;
  text.resize(cut);
  text += kSummaryTruncated;
  return text;
}

// A descriptor closed when it goes out of scope.
struct SummaryFile {
  int fd = -1;
  // compactLocked sets fd to -1 once it has closed the file itself, which keeps this from closing
  // the number a second time.
  ~SummaryFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `data`; the errno of a failure, 0 on success.
int WriteWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop drops what was taken and goes on with the
    // rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Keeps one entry a turn, in the place of the turn's first line.
class TurnEntries {
 public:
  void Line(std::string_view line) {
    base::Result<protocol::FeedSummary> s = json::Decode<protocol::FeedSummary>(line);
    if (!s || s->turn_id.empty()) return;
    // For a known turn try_emplace leaves the old index alone. Lines t1, t2, t1 thus give two
    // entries, with the third line's content at index 0. The key is copied here, before the entry
    // is moved from below.
    auto [at, fresh] = index_.try_emplace(s->turn_id, entries_.size());
    if (fresh) {
      entries_.push_back(std::move(*s));
    } else {
      entries_[at->second] = std::move(*s);
    }
  }
  std::vector<protocol::FeedSummary> Last(std::size_t n) && {
    // Trimming waits until the whole file is read, because a later line may still replace an early
    // entry. It leaves index_ out of step with entries_, hence the call on an rvalue only.
    if (entries_.size() > n) entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(n));
    return std::move(entries_);
  }

 private:
  std::vector<protocol::FeedSummary> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

SummaryRead readSummaries(const std::string& path) {
  SummaryRead out;
  SummaryFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno != ENOENT) out.err = base::PathError("open", path, errno);
    return out;
  }
  TurnEntries entries;
  // Holds the bytes after the last line break seen, so a line split between two reads is put
  // together again.
  std::string pending;
  char buf[kSummaryReadChunk];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = base::PathError("read", path, errno);
      break;
    }
    if (n == 0) {
      // A last line without its line break still counts; a torn one does
      // not decode and is skipped.
      if (!pending.empty()) entries.Line(pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Leaves `start` at the overlong line, so that it stays in `pending` and the size check
      // below ends the read. Lines before it are already in `entries`.
      if (nl - start >= kSummaryLineMax) break;
      entries.Line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() >= kSummaryLineMax) {
      out.err = base::Error("bufio.Scanner: token too long");
      break;
    }
  }
  out.entries = std::move(entries).Last(kSummaryListMax);
  return out;
}

summaryStore::summaryStore(std::string dir, base::LogFunc logf) : dir(std::move(dir)), logf(std::move(logf)) {}

std::unique_ptr<summaryStore> newSummaryStore(const std::string& state_dir, base::LogFunc logf) {
  return std::make_unique<summaryStore>(state_dir.empty() ? "" : base::Join(state_dir, "summaries"), std::move(logf));
}

std::string summaryStore::path(const std::string& session_id) const {
  if (dir.empty() || session_id.empty()) return "";
  // The explicit length of 4 keeps the NUL in the set; without it the view would end before that
  // character.
  if (session_id.find_first_of(std::string_view("/\\.\0", 4)) != std::string::npos) return "";
  return base::Join(dir, session_id + ".jsonl");
}

protocol::FeedSummary summaryStore::add(const std::string& session_id, protocol::FeedSummary summary) {
  // Cut before the path check, so the caller gets the bounded text even when nothing is stored.
  summary.text = TruncateBody(std::move(summary.text), kSummaryTextMax);
  std::lock_guard lock(mu);
  const std::string p = path(session_id);
  if (p.empty()) return summary;
  if (base::Status made = base::MkdirAll(dir, kSummaryDirMode); !made) {
    logf("summaries: %v", made.error());
    return summary;
  }
  // Compacting first means the rewrite never touches the new record: 500 kept turns plus a new one
  // leave 501 in the file, of which list gives the last 500. A Stat that fails, as for a file not
  // yet there, skips this.
  if (base::Result<base::FileInfo> info = base::Stat(p); info && info->size > kSummaryCompactBytes) compactLocked(p);

  base::Result<std::string> record = json::Encode(summary);
  if (!record) return summary;

  if (base::Status wrote = base::AppendLine(p, *record, kSummaryFileMode); !wrote) {
    logf("summaries: writing %s: %v", p, wrote.error());
  }
  return summary;
}

void Daemon::recordSummary(const protocol::Answer* answer, const std::string& text) {
  if (answer == nullptr || answer->turn_id.empty()) return;
  protocol::FeedSummary summary;
  summary.turn_id = answer->turn_id;
  summary.ts = answer->ts.IsZero() ? base::Time::Now() : answer->ts;
  // Blank text becomes an entry marked unavailable; other text keeps its outer spaces.
  if (base::TrimSpace(text).empty()) {
    summary.unavailable = true;
  } else {
    summary.text = text;
  }
  if (summaries) summary = summaries->add(answer->session_id, std::move(summary));
  if (!hub) return;
  protocol::FeedSummaryEvent event;
  event.session_id = answer->session_id;
  event.summary = std::move(summary);
  hub->sendFeedEvent(answer->session_id, json::ToValue(event));
}

std::vector<protocol::FeedSummary> summaryStore::list(const std::string& session_id) {
  std::lock_guard lock(mu);
  const std::string p = path(session_id);
  if (p.empty()) return {};
  SummaryRead read = readSummaries(p);
  if (read.err) logf("summaries: stopped reading %s early: %v", p, *read.err);
  return std::move(read.entries);
}

void summaryStore::compactLocked(const std::string& p) {
  SummaryRead read = readSummaries(p);
  // Rewriting from a partial read would lose the lines after the stop, so the old file stays as it
  // is.
  if (read.err) {
    logf("summaries: not compacting %s: %v", p, *read.err);
    return;
  }
  const std::string tmp = p + ".tmp";
  SummaryFile file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kSummaryFileMode)};
  if (file.fd < 0) {
    logf("summaries: compacting %s: %v", p, base::PathError("open", tmp, errno));
    return;
  }
  std::string buffer;
  int err = 0;
  for (const protocol::FeedSummary& entry : read.entries) {
    base::Result<std::string> record = json::Encode(entry);
    if (!record) continue;
    buffer += *record;
    buffer += '\n';
    if (buffer.size() >= kSummaryWriteBuffer) {
      if ((err = WriteWhole(file.fd, buffer)) != 0) break;
      buffer.clear();
    }
  }
  // Skipped after a failed write, which leaves its data in `buffer`.
  if (err == 0) err = WriteWhole(file.fd, buffer);
  std::optional<base::Error> failed;
  if (err != 0) failed = base::PathError("write", tmp, err);
  // Closed by hand before the rename, since a close can report a write error that the destructor
  // would drop. An earlier error is kept over this one.
  if (::close(std::exchange(file.fd, -1)) != 0 && !failed) failed = base::PathError("close", tmp, errno);
  if (!failed) {
    if (base::Status renamed = base::Rename(tmp, p); !renamed) failed = renamed.error();
  }
  if (failed) {
    (void)base::Remove(tmp);
    logf("summaries: compacting %s: %v", p, *failed);
  }
}

}  // namespace pellora::daemon
