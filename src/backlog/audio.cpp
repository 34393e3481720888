/*
 * Keeps audio clips as files in one directory, and the directory itself is the only index: there
 * is no table in memory, so each operation lists or opens files anew. An id is escaped to a name
 * without dots, and the extension carries the media type. Put writes a temporary file, renames it,
 * clears the id's other files and then trims to the budget. Methods ending in Locked expect the
 * caller to hold `mu`, which is not recursive.
 */
#include "backlog/audio.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pellora::backlog {
namespace {

// Added after the full name, as in u42.mp3.tmp, so a temporary still begins with "u42." and is
// found with the id's other files.
constexpr std::string_view kTempSuffix = ".tmp";

// The id as a file name: ASCII letters, digits, '-' and '_' kept, every other
// character (and every byte that is not UTF-8) one '_'. So it never holds a
// dot, and "<escaped>." begins the names of that id's files only.
std::string escapeID(std::string_view id) {
  std::string out;
  while (!id.empty()) {
    const base::DecodedRune r = base::DecodeRune(id);
    const char32_t c = r.rune;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
    id.remove_prefix(r.size);
  }
  return out;
}

// Looks for a part of the type, so parameters do no harm: "audio/ogg; codecs=opus" gives .opus.
std::string extForType(std::string_view media_type) {
  if (base::Contains(media_type, "wav")) return ".wav";
  if (base::Contains(media_type, "mpeg") || base::Contains(media_type, "mp3")) return ".mp3";
  if (base::Contains(media_type, "opus") || base::Contains(media_type, "ogg")) return ".opus";
  return ".bin";
}

// Gives one type per extension, not the one passed to Put: a clip stored as "audio/ogg" comes back
// as "audio/opus". A .bin file gets the general binary type.
std::string typeForExt(std::string_view ext) {
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".opus") return "audio/opus";
  return "application/octet-stream";
}

// The name without its last extension (from its last dot).
std::string stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

}  // namespace

base::Result<std::unique_ptr<AudioStore>> NewAudioStore(const std::string& dir, std::int64_t max_bytes) {
  if (max_bytes <= 0) max_bytes = kDefaultAudioBytes;
  if (!dir.empty()) {
    if (auto made = base::MkdirAll(dir, 0700); !made) {
      return base::Fail(base::Errorf("creating audio directory %s: %w", dir, made.error()));
    }
  }
  // The constructor is private and open to this function as a friend; std::make_unique could not
  // call it.
  return std::unique_ptr<AudioStore>(new AudioStore(dir, max_bytes));
}

base::Result<std::string> AudioStore::nameFor(const std::string& id, const std::string& media_type) const {
  const std::string escaped = escapeID(id);
  if (escaped.empty()) return base::Fail("audio id is empty after escaping");
  return base::Join(dir, escaped + extForType(media_type));
}

std::vector<std::string> AudioStore::filesOfLocked(const std::string& escaped) const {
  std::vector<std::string> names;
  auto entries = base::ReadDir(dir);
  if (!entries) return names;
  // The dot ends the id, so "u4." does not pick up u42.mp3.
  const std::string prefix = escaped + ".";
  for (const auto& entry : *entries) {
    if (base::HasPrefix(entry.name, prefix)) names.push_back(base::Join(dir, entry.name));
  }
  return names;
}

base::Status AudioStore::Put(const std::string& id, std::span<const std::uint8_t> audio,
                             const std::string& media_type) {
  if (!Enabled() || id.empty() || audio.empty()) return {};
  auto path = nameFor(id, media_type);
  if (!path) return base::Fail(path.error());
  // In the same directory as the target, so the rename stays within one file system and Get never
  // meets a half-written clip under its final name.
  const std::string temp = *path + std::string(kTempSuffix);

  std::lock_guard lock(mu);
  const std::string_view data(reinterpret_cast<const char*>(audio.data()), audio.size());
  if (auto written = base::WriteFile(temp, data, 0600); !written) {
    return base::Fail(base::Errorf("writing audio for %s: %w", id, written.error()));
  }
  if (auto renamed = base::Rename(temp, *path); !renamed) {
    static_cast<void>(base::Remove(temp));
    return base::Fail(base::Errorf("saving audio for %s: %w", id, renamed.error()));
  }
  // One file per id: a clip stored earlier as another type goes.
  for (const std::string& other : filesOfLocked(escapeID(id))) {
    // Runs only after the rename has worked, so a failed Put leaves the id's earlier clip in
    // place. Both sides are built with the same Join, which lets plain string comparison work.
    if (other != *path && other != temp) static_cast<void>(base::Remove(other));
  }
  // The new clip counts towards the budget as well, and one larger than the whole budget is itself
  // removed.
  trimLocked();
  return {};
}

AudioStore::Audio AudioStore::Get(const std::string& id) {
  if (!Enabled() || id.empty()) return {};
  std::lock_guard lock(mu);
  for (const std::string& path : filesOfLocked(escapeID(id))) {
    // A temporary may be incomplete, so it is never served.
    if (base::HasSuffix(path, kTempSuffix)) continue;
    auto data = base::ReadFile(path);
    if (!data || data->empty()) continue;
    return Audio{std::vector<std::uint8_t>(data->begin(), data->end()), typeForExt(base::Ext(path))};
  }
  return {};
}

void AudioStore::Remove(const std::string& id) {
  if (!Enabled() || id.empty()) return;
  std::lock_guard lock(mu);
  for (const std::string& path : filesOfLocked(escapeID(id))) static_cast<void>(base::Remove(path));
}

void AudioStore::Keep(std::span<const std::string> ids) {
  if (!Enabled()) return;
  std::set<std::string> keep;
  // Ids are escaped before comparing because file names hold only the escaped form.
  for (const std::string& id : ids) keep.insert(escapeID(id));
  std::lock_guard lock(mu);
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.is_dir || keep.contains(stem(entry.name))) continue;
    static_cast<void>(base::Remove(base::Join(dir, entry.name)));
  }
}

std::int64_t AudioStore::Bytes() {
  if (!Enabled()) return 0;
  std::lock_guard lock(mu);
  return sizesLocked(nullptr);
}

std::int64_t AudioStore::sizesLocked(std::vector<audioFile>* files) const {
  auto entries = base::ReadDir(dir);
  if (!entries) return 0;
  std::int64_t total = 0;
  for (const auto& entry : *entries) {
    if (entry.is_dir) continue;
    const std::string path = base::Join(dir, entry.name);
    // Lstat does not follow links, so a link counts with its own size and not its target's. A file
    // whose status cannot be read is left out of the total.
    auto info = base::Lstat(path);
    if (!info) continue;
    total += info->size;
    if (files != nullptr) {
      const auto mod = std::chrono::duration_cast<std::chrono::nanoseconds>(info->mod_time.time_since_epoch());
      files->push_back(audioFile{path, info->size, mod.count()});
    }
  }
  return total;
}

void AudioStore::trimLocked() {
  std::vector<audioFile> files;
  std::int64_t total = sizesLocked(&files);
  // A total exactly on the budget is allowed. With a budget of 100 and files of 60, 30 and 20 from
  // oldest to newest, the total is 110; removing the 60 leaves 50 and the loop stops.
  if (total <= maxBytes) return;
  std::sort(files.begin(), files.end(), [](const audioFile& a, const audioFile& b) { return a.mod < b.mod; });
  for (const audioFile& file : files) {
    if (total <= maxBytes) break;
    // Only a removal that worked lowers the total; otherwise the loop goes on to the next oldest
    // file.
    if (base::Remove(file.path)) total -= file.size;
  }
}

}  // namespace pellora::backlog
