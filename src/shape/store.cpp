// The pictogram store: one PNG per drawing, named by its digest so that
// identical drawings share a file, and index.json naming each project's
// current drawing. Image files are never deleted.
#include <cerrno>

#include "base/atomic_write.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/path.h"
#include "json/marshal.h"
#include "json/record.h"
#include "shape/shape.h"

namespace pellora::shape {

namespace {

constexpr std::string_view kIndexFile = "index.json";
// Used for both images and the index. A leftover file with such a name cannot be taken for a
// drawing, because Image accepts hex ids only.
constexpr std::string_view kTempPattern = ".tmp-*";
constexpr mode_t kFileMode = 0600;

// Exactly the shape of what ShapeIDOf makes, plus upper-case letters. As the id becomes part of a
// path in Image, this also keeps slashes and dots out of it.
bool hexID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

void to_json(json::Value& j, const Entry& v) {
  json::Writer(j).Always("noun", v.Noun).Always("shape_id", v.ShapeID).Always("drawn_at", v.DrawnAt);
}

void from_json(json::Reader& r, Entry& v) {
  r.Read("noun", v.Noun);
  r.Read("shape_id", v.ShapeID);
  r.Read("drawn_at", v.DrawnAt);
}

// Eight bytes of the digest at two hex digits each give the 16 characters that hexID asks for.
std::string ShapeIDOf(std::string_view png) { return base::HexEncode(base::Sha256(png).substr(0, 8)); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  std::unique_ptr<Store> store(new Store(dir));
  const std::string path = base::Join(dir, kIndexFile);
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a missing index means a new store. Any other read error must fail, or the next Put
    // would write a fresh index over entries that could not be read.
    if (data.error().Is(base::ErrorKind::kNotFound)) return store;
    return base::Fail(data.error());
  }
  // The optional lets a JSON null through as "no entries", while an array is still an error.
  auto index = json::Decode<std::optional<std::map<std::string, Entry>>>(*data);
  if (!index) return base::Fail(index.error());
  if (*index) store->index_ = std::move(**index);
  return store;
}

std::optional<Entry> Store::Lookup(const std::string& project) {
  std::lock_guard lock(mu_);
  auto it = index_.find(project);
  if (it == index_.end() || it->second.ShapeID.empty()) return std::nullopt;
  if (!base::Exists(base::Join(dir_, it->second.ShapeID + ".png"))) return std::nullopt;
  return it->second;
}

// Takes no lock, since it uses dir_ and the file but not index_.
base::Result<std::string> Store::Image(const std::string& shape_id) const {
  if (!hexID(shape_id)) return base::Fail(base::Error("file does not exist", base::ErrorKind::kNotFound, ENOENT));
  return base::ReadFile(base::Join(dir_, shape_id + ".png"));
}

// Returns a copy made under the lock. Unlike Lookup it does not check the images, so a project
// whose PNG is gone is still listed.
std::map<std::string, std::string> Store::Nouns() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> nouns;
  for (const auto& [project, entry] : index_) nouns[project] = entry.Noun;
  return nouns;
}

base::Result<Entry> Store::Put(const std::string& project, const std::string& noun, std::string_view png) {
  Entry entry{noun, ShapeIDOf(png), base::Time::Now().UTC()};
  // The image goes first, so that index.json is not given a name whose picture has yet to be
  // written.
  if (auto st = base::WriteFileAtomic(base::Join(dir_, entry.ShapeID + ".png"), png, kFileMode, kTempPattern); !st) {
    return base::Fail(st.error());
  }
  // Held until the index is on disk: two calls at once would otherwise be able to write their
  // index files in the wrong order and drop an entry.
  std::lock_guard lock(mu_);
  index_[project] = entry;
  auto text = json::Encode(index_, json::Indent::kTwoSpaces);
  if (!text) return base::Fail(text.error());
  if (auto st = base::WriteFileAtomic(base::Join(dir_, kIndexFile), *text + "\n", kFileMode, kTempPattern); !st) {
    return base::Fail(st.error());
  }
  return entry;
}

}  // namespace pellora::shape
