// tailer::Tailer follows the transcript files of every agent harness: it
// finds them under its roots, remembers how far it has read each, reads what
// was appended, cuts it into complete lines, parses them with the owning
// harness's parser and hands each file's new entries to the handler as one
// batch. It polls; a rewritten or shrunk file is read again from its start
// after OnRestart. Thread-safe: Run is one long-lived task, and Sync, Expect,
// AddRoot and the rest may be called from any thread meanwhile. Reads of one
// file never overlap, so the handler is never called twice at once for one
// file; different files are read concurrently by different callers. Set
// OnRestart before Run or any Sync.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/time.h"
#include "convo/entry.h"

namespace pellora::tailer {

// Receives the new entries of one transcript, in file order. Runs on the
// task that read the file, holding that file's read lock: it must not Sync
// the same file.
using Handler = std::function<void(const std::string& path, const std::vector<convo::Entry>& entries)>;

// Chooses the parser of one transcript file.
using ParserFor = std::function<convo::Parser(const std::string& path)>;

// Files bigger than this, modified within the live window, are read from
// this many bytes before their end when first seen.
inline constexpr std::int64_t kStartWindow = 4 << 20;
// The head of a file that the rewrite check hashes.
inline constexpr std::size_t kHeadBytes = 8192;

class Tailer {
 public:
  // A tailer over `roots` (kept as given) with the standard harness set's
  // parsers and transcript patterns. It reads nothing until Run or Sync.
  Tailer(std::vector<std::string> roots, base::Duration interval, base::Duration liveWindow, Handler handler);
  // The same with its own parser choice and patterns ("*/*.jsonl" when
  // `globs` is empty).
  Tailer(std::vector<std::string> roots, base::Duration interval, base::Duration liveWindow, Handler handler,
         ParserFor parserFor, std::vector<std::string> globs);
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  // Called with a tracked file's path when it was found shrunk or rewritten,
  // before it is read again from its start. May be empty.
  std::function<void(const std::string& path)> OnRestart;
  // Called with a tracked file's path when Poll stops following it: it was
  // not modified within the live window. Its place is kept, and its next
  // Sync, or the next discovery after it changes, takes it back from there.
  // May be empty.
  std::function<void(const std::string& path)> OnQuiet;

  // Discovers and polls once, then polls every interval and discovers every
  // `discovery`, until `stop` is closed.
  void Run(const base::Signal& stop, base::Duration discovery);
  // Adds a root, cleaned, unless a known root cleans to the same path.
  void AddRoot(const std::string& dir);
  // Adopts every untracked regular file that the patterns find under the
  // roots; the paths adopted.
  std::vector<std::string> Discover();
  // Announces a transcript that a session is about to write: adopted and
  // read now when it is under a root and exists, else remembered for an hour.
  void Expect(const std::string& path);
  // Adopts expected files that have appeared, then syncs every tracked file.
  void Poll();
  // Reads the file's complete new lines now (adopting it if needed) and
  // returns after the handler has processed them.
  void Sync(const std::string& path);
  // The tracked paths, in no particular order.
  std::vector<std::string> Tracked() const;

 private:
  struct FileInfo {
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    friend bool operator==(const FileInfo&, const FileInfo&) = default;
  };
  struct FileState {
    std::mutex reading;  // held while the file is read and the handler runs
    // Guarded by Tailer::mu:
    std::int64_t offset = 0;
    FileInfo info;
    std::uint64_t fingerprint = 0;
    bool hasFingerprint = false;
    bool dropped = false;  // taken out of the table: look the path up again
  };
  // Where a file that went quiet was left.
  struct QuietPlace {
    std::int64_t offset = 0;
    FileInfo info;
    std::uint64_t fingerprint = 0;
    bool hasFingerprint = false;
  };
  struct ReadResult {
    std::vector<convo::Entry> entries;
    std::int64_t consumed = 0;
  };

  std::vector<std::string> rootList() const;
  std::vector<std::string> patterns() const;
  // Under mu.
  bool adopt(const std::string& path);
  bool underRoot(const std::string& path) const;
  void adoptExpected();
  bool checkFingerprint(const std::string& path, FileState& state, const FileInfo& now);
  ReadResult read(const std::string& path, std::int64_t from, std::int64_t to) const;
  // Stops following `path` when it is tracked and quiet; whether it did.
  bool dropIfQuiet(const std::string& path);

  mutable std::shared_mutex rootsMu;
  std::vector<std::string> roots;
  const Handler handler;
  const base::Duration interval;
  const base::Duration liveWindow;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<FileState>> files;
  // Files that went quiet, by path; one number and a hash each, so a quiet
  // file costs no stat per poll.
  std::map<std::string, QuietPlace> quiet;
  std::map<std::string, base::SteadyTime> expected;

  const ParserFor parserFor;
  const std::vector<std::string> globs;
};

// A new tailer over the standard harness set, as the daemon builds it.
std::unique_ptr<Tailer> New(std::vector<std::string> roots, base::Duration interval, base::Duration liveWindow,
                            Handler handler);

// The 64-bit FNV-1a hash of the file's first line (at most kHeadBytes);
// nullopt when it cannot be read, is empty, or its first line is shorter
// than kHeadBytes and not complete yet.
std::optional<std::uint64_t> fingerprintOf(const std::string& path);

}  // namespace pellora::tailer
