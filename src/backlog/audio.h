// backlog::AudioStore: the speech of waiting briefings on disk, one file per
// briefing id (the id escaped, then an extension from the media type, as in
// u42.mp3), so that a briefing played from the backlog needs no synthesis
// then. The directory is a cache held under a byte budget, oldest files
// going first. A store made with an empty directory is disabled: it keeps
// nothing and reads give nothing. Thread-safe: one lock serialises all work
// on the directory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pellora::backlog {

// The byte budget NewAudioStore puts in place of one that is not positive.
inline constexpr std::int64_t kDefaultAudioBytes = 256LL << 20;

class AudioStore;

// A store in `dir`, created with its parents (mode 0700) when missing, or
// "creating audio directory %s: %w"; an empty `dir` gives a disabled store.
base::Result<std::unique_ptr<AudioStore>> NewAudioStore(const std::string& dir, std::int64_t max_bytes);

class AudioStore {
 public:
  AudioStore(const AudioStore&) = delete;
  AudioStore& operator=(const AudioStore&) = delete;

  bool Enabled() const { return !dir.empty(); }

  // Stores `audio` as the id's one file (mode 0600, written under a ".tmp"
  // name and renamed), removes the id's files of other types and trims the
  // directory to the budget. An empty id or empty audio stores nothing.
  // Fails with "writing audio for %s: %w" or "saving audio for %s: %w", or
  // "audio id is empty after escaping".
  base::Status Put(const std::string& id, std::span<const std::uint8_t> audio, const std::string& media_type);

  struct Audio {
    std::vector<std::uint8_t> bytes;
    std::string type;  // from the file's extension: "audio/mpeg", "audio/wav", ...
  };
  // The id's stored audio; empty bytes and type when there is none (a file
  // that cannot be read, or is empty, counts as none).
  Audio Get(const std::string& id);

  // Deletes every file of the id, a half-written one included.
  void Remove(const std::string& id);
  // Deletes every file that belongs to none of `ids` (all of them for an
  // empty list); subdirectories stay.
  void Keep(std::span<const std::string> ids);
  // The total size of the files in the directory; 0 for a disabled store.
  std::int64_t Bytes();

 private:
  friend base::Result<std::unique_ptr<AudioStore>> NewAudioStore(const std::string&, std::int64_t);
  AudioStore(std::string dir, std::int64_t max_bytes) : dir(std::move(dir)), maxBytes(max_bytes) {}

  struct audioFile {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mod = 0;  // modification time, nanoseconds since 1970
  };

  base::Result<std::string> nameFor(const std::string& id, const std::string& media_type) const;
  // The names of the id's files (its one file, any temporary), sorted.
  std::vector<std::string> filesOfLocked(const std::string& escaped) const;
  std::int64_t sizesLocked(std::vector<audioFile>* files) const;
  void trimLocked();

  std::mutex mu;  // serialises the directory work of an enabled store
  const std::string dir;
  const std::int64_t maxBytes;
};

}  // namespace pellora::backlog
