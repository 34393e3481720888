/*
 * Turns growing transcript files into batches of parsed entries. Discover, Expect and Sync bring a
 * path in through adopt, which picks the byte to start from; Sync reads from there to the size it
 * saw, moves the offset past the complete lines and calls the handler. Poll does this for the
 * tracked paths and moves files past the live window to the quiet map, from which adopt resumes
 * them. mu guards the tables and file states for short stretches, while a file's own lock spans
 * its read and handler call and is taken before mu.
 */
#include "tailer/tailer.h"

#include <algorithm>

#include "base/files.h"
#include "base/hash.h"
#include "base/path.h"
#include "convo/file.h"
#include "harness/set.h"
#include "harnesses/harnesses.h"

namespace pellora::tailer {
namespace {

// How long an announced transcript is waited for.
constexpr auto kExpectFor = std::chrono::hours(1);
// Appended bytes are read in pieces of this size, so that re-reading a big
// rewritten file needs no buffer of its size.
constexpr std::size_t kReadChunk = 4 << 20;

}  // namespace

std::optional<std::uint64_t> fingerprintOf(const std::string& path) {
  auto file = convo::File::Open(path);
  if (!file) return std::nullopt;
  auto head = file->ReadAt(0, kHeadBytes);
  if (!head || head->empty()) return std::nullopt;
  std::string_view bytes = *head;
  // Hashing stops after the first line feed, so appends do not change the result: with ok:1 and
  // ok:2 on two lines, the first five bytes count.
  if (const std::size_t nl = bytes.find('\n'); nl != std::string_view::npos) {
    bytes = bytes.substr(0, nl + 1);
  } else if (bytes.size() < kHeadBytes) {
    return std::nullopt;  // the first line is not complete yet
  }
  return base::Fnv1a64(bytes);
}

Tailer::Tailer(std::vector<std::string> roots, base::Duration interval, base::Duration liveWindow, Handler handler)
    : Tailer(std::move(roots), interval, liveWindow, std::move(handler),
             [](const std::string& path) { return harnesses::Standard().ParserFor(path); },
             harnesses::Standard().TranscriptGlobs()) {}

Tailer::Tailer(std::vector<std::string> roots, base::Duration interval, base::Duration liveWindow, Handler handler,
               ParserFor parserFor, std::vector<std::string> globs)
    : roots(std::move(roots)),
      handler(std::move(handler)),
      interval(interval),
      liveWindow(liveWindow),
      parserFor(std::move(parserFor)),
      globs(std::move(globs)) {}

std::unique_ptr<Tailer> New(std::vector<std::string> roots, base::Duration interval, base::Duration liveWindow,
                            Handler handler) {
  return std::make_unique<Tailer>(std::move(roots), interval, liveWindow, std::move(handler));
}

void Tailer::Run(const base::Signal& stop, base::Duration discovery) {
  Discover();
  Poll();
  base::SteadyTime lastDiscovery = base::SteadyNow();
  // Discovery is checked after a poll, so its period rounds up to whole intervals: 25 ms at a 10
  // ms interval comes out near 30 ms. Files found here are read by the next poll.
  while (!stop.WaitFor(interval)) {
    Poll();
    if (base::SteadyNow() - lastDiscovery >= discovery) {
      Discover();
      lastDiscovery = base::SteadyNow();
    }
  }
}

void Tailer::AddRoot(const std::string& dir) {
  const std::string cleaned = base::Clean(dir);
  std::unique_lock lock(rootsMu);
  // Roots given to the constructor are kept uncleaned, so both sides are cleaned to compare.
  for (const std::string& root : roots) {
    if (base::Clean(root) == cleaned) return;
  }
  roots.push_back(cleaned);
}

std::vector<std::string> Tailer::rootList() const {
  // The copy lets Discover glob without holding rootsMu.
  std::shared_lock lock(rootsMu);
  return roots;
}

std::vector<std::string> Tailer::patterns() const {
  if (globs.empty()) return {std::string(harness::kDefaultTranscriptGlob)};
  return globs;
}

std::vector<std::string> Tailer::Discover() {
  std::vector<std::string> adopted;
  const std::vector<std::string> pats = patterns();
  for (const std::string& root : rootList()) {
    for (const std::string& pattern : pats) {
      auto matches = base::Glob(base::Join(root, pattern));
      if (!matches) continue;  // a malformed pattern
      for (const std::string& path : *matches) {
        std::lock_guard lock(mu);
        if (auto q = quiet.find(path); q != quiet.end()) {
          // Still quiet while unchanged: no read, no table entry.
          auto info = base::Stat(path);
          if (info && FileInfo{info->size, info->mod_time} == q->second.info) continue;
        }
        // A path matched through two roots or patterns is listed once, as adopt refuses a path
        // already in the table.
        if (adopt(path)) adopted.push_back(path);
      }
    }
  }
  return adopted;
}

bool Tailer::adopt(const std::string& path) {
  if (files.contains(path)) return false;
  auto info = base::Stat(path);
  if (!info || !info->is_regular) return false;
  auto state = std::make_shared<FileState>();
  if (auto q = quiet.find(path); q != quiet.end()) {
    // Back from quiet: on from where it was left. A rewrite or a shrink is
    // found by the read that follows, as for any tracked file.
    state->offset = q->second.offset;
    // The info from before the quiet time stays, so that a changed file differs from it and
    // checkFingerprint hashes the head again.
    state->info = q->second.info;
    state->fingerprint = q->second.fingerprint;
    state->hasFingerprint = q->second.hasFingerprint;
    quiet.erase(q);
    files.emplace(path, std::move(state));
    return true;
  }
  state->info = {info->size, info->mod_time};
  if (auto fp = fingerprintOf(path)) {
    state->fingerprint = *fp;
    state->hasFingerprint = true;
  }
  const auto age = std::chrono::system_clock::now() - info->mod_time;
  // With a one-hour window, a 500-byte file modified two hours ago starts at 500, a recent one at
  // 0, and a recent 10 MiB file at 6 MiB, where the first line read may be the tail of a cut one.
  if (age > liveWindow) {
    state->offset = info->size;
  } else if (info->size > kStartWindow) {
    state->offset = info->size - kStartWindow;
  }
  files.emplace(path, std::move(state));
  return true;
}

bool Tailer::underRoot(const std::string& path) const {
  const std::string cleaned = base::Clean(path);
  const std::vector<std::string> pats = patterns();
  for (const std::string& root : rootList()) {
    for (const std::string& pattern : pats) {
      auto match = base::Match(base::Join(base::Clean(root), pattern), cleaned);
      if (match && *match) return true;
    }
  }
  return false;
}

void Tailer::Expect(const std::string& path) {
  if (path.empty() || !underRoot(path)) return;
  bool adopted;
  {
    std::lock_guard lock(mu);
    adopted = adopt(path);
    if (!adopted && !files.contains(path)) expected[path] = base::SteadyNow();
  }
  // Sync locks mu itself and mu is not recursive, so the call waits until the block above has
  // released it.
  if (adopted) Sync(path);
}

void Tailer::adoptExpected() {
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(mu);
    const base::SteadyTime now = base::SteadyNow();
    for (auto it = expected.begin(); it != expected.end();) {
      if (now - it->second > kExpectFor) {
        it = expected.erase(it);
      } else {
        waiting.push_back(it->first);
        ++it;
      }
    }
  }
  if (waiting.empty()) return;
  std::lock_guard lock(mu);
  for (const std::string& path : waiting) {
    adopt(path);
    // Another thread may have adopted the path between the two locks, so the table decides, not
    // the result of adopt.
    if (files.contains(path)) expected.erase(path);
  }
}

void Tailer::Poll() {
  adoptExpected();
  for (const std::string& path : Tracked()) {
    Sync(path);
    // The sync comes first, so appended lines are read and the modification time is refreshed
    // before the file is judged quiet.
    if (dropIfQuiet(path) && OnQuiet) OnQuiet(path);
  }
}

bool Tailer::dropIfQuiet(const std::string& path) {
  std::shared_ptr<FileState> state;
  {
    std::lock_guard lock(mu);
    auto it = files.find(path);
    if (it == files.end()) return false;
    state = it->second;
    // A first look without the read lock, so that a live file is not waited for while its handler
    // runs.
    if (std::chrono::system_clock::now() - state->info.modified <= liveWindow) return false;
  }
  // Under the read lock, so no read of the file is half done.
  std::lock_guard reading(state->reading);
  std::lock_guard lock(mu);
  auto it = files.find(path);
  // While this call waited, the file may have been dropped and adopted anew, or a read may have
  // refreshed its time, so both are checked again.
  if (it == files.end() || it->second != state) return false;
  if (std::chrono::system_clock::now() - state->info.modified <= liveWindow) return false;
  quiet[path] = QuietPlace{state->offset, state->info, state->fingerprint, state->hasFingerprint};
  // A Sync that fetched this state earlier may be waiting on its read lock; the mark sends it back
  // to the table instead of reading on with a detached offset.
  state->dropped = true;
  files.erase(it);
  return true;
}

std::vector<std::string> Tailer::Tracked() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& [path, state] : files) out.push_back(path);
  return out;
}

bool Tailer::checkFingerprint(const std::string& path, FileState& state, const FileInfo& now) {
  {
    std::lock_guard lock(mu);
    if (state.hasFingerprint && state.info == now) return false;
  }
  const std::optional<std::uint64_t> fp = fingerprintOf(path);
  if (!fp) return false;
  std::lock_guard lock(mu);
  // A first fingerprint is not a rewrite: a file that began with half a line gets its hash once
  // that line is complete.
  const bool rewritten = state.hasFingerprint && state.fingerprint != *fp;
  state.fingerprint = *fp;
  state.hasFingerprint = true;
  return rewritten;
}

void Tailer::Sync(const std::string& path) {
  std::shared_ptr<FileState> state;
  std::unique_lock<std::mutex> reading;
  std::int64_t offset = 0;
  for (;;) {
    {
      std::lock_guard lock(mu);
      auto it = files.find(path);
      if (it == files.end() && adopt(path)) it = files.find(path);
      if (it == files.end()) return;
      state = it->second;
    }
    reading = std::unique_lock(state->reading);
    std::lock_guard lock(mu);
    if (!state->dropped) {
      // Taken under the file's read lock, so it includes what the previous read consumed; an
      // earlier copy could hand lines over twice.
      offset = state->offset;
      break;
    }
    // It went quiet while this call waited: take it back from its place.
    reading.unlock();
  }
  auto stat = base::Stat(path);
  // A file that is gone stays tracked with its last info, until that falls out of the live window.
  if (!stat) return;
  const FileInfo now{stat->size, stat->mod_time};
  const bool rewritten = checkFingerprint(path, *state, now);
  // A file read up to byte 17 and replaced by one of 12 bytes starts over at 0, even when its
  // first line is the same.
  if (now.size < offset || rewritten) {
    offset = 0;
    if (OnRestart) OnRestart(path);
  }
  // Also reached with offset 0 when a file was emptied, so the reset offset has to be stored here.
  if (now.size == offset) {
    std::lock_guard lock(mu);
    state->info = now;
    state->offset = offset;
    return;
  }
  ReadResult got = read(path, offset, now.size);
  {
    std::lock_guard lock(mu);
    // An unfinished last line is not in consumed, so the next Sync reads it again from its start;
    // a failed read consumes nothing and is retried.
    state->offset = offset + got.consumed;
    state->info = now;
  }
  // mu is free here but the file's read lock is still held, which keeps the batches of one file in
  // order.
  if (!got.entries.empty() && handler) handler(path, got.entries);
}

Tailer::ReadResult Tailer::read(const std::string& path, std::int64_t from, std::int64_t to) const {
  auto file = convo::File::Open(path);
  if (!file) return {};
  const convo::Parser parse = parserFor(path);
  ReadResult out;
  std::string carry;  // a line whose line feed is not read yet
  for (std::int64_t pos = from; pos < to;) {
    auto chunk = file->ReadAt(pos, static_cast<std::size_t>(std::min<std::int64_t>(kReadChunk, to - pos)));
    // Entries parsed so far are discarded along with the count, so the retry does not hand them
    // over twice.
    if (!chunk) return {};
    if (chunk->empty()) break;  // the file ended early
    pos += static_cast<std::int64_t>(chunk->size());
    std::string_view rest = *chunk;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest = rest.substr(nl + 1)) {
      std::string_view line = rest.substr(0, nl);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      // Counts lines that give no entry too, and one byte for the line feed: ok:1, bad and an
      // unfinished ok: make 5 + 4 = 9, and the next read starts at byte 9.
      out.consumed += static_cast<std::int64_t>(line.size()) + 1;
      if (parse) {
        if (auto e = parse(line)) out.entries.push_back(std::move(*e));
      }
      // line may be a view into carry, so carry is emptied after the parser has run.
      carry.clear();
    }
    carry.append(rest);
  }
  return out;
}

}  // namespace pellora::tailer
