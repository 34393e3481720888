// Project pictograms: the store of drawn pictograms in the state directory,
// the ink mask a drawing becomes, the noun helpers around it, and the image
// model that draws a noun. The free functions keep no state and are
// thread-safe; Store guards its index with a lock of its own; WorkersAI
// holds nothing that changes, so one value may draw from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/fwd.h"

namespace pellora::base {
class Context;
}
namespace pellora::net {
class Client;
}

namespace pellora::shape {

// One project's current drawing.
struct Entry {
  std::string Noun;     // noun
  std::string ShapeID;  // shape_id: 16 lower-case hex digits, the image file's base name
  base::Time DrawnAt;   // drawn_at, UTC
};
void to_json(json::Value& j, const Entry& v);
void from_json(json::Reader& r, Entry& v);

// A decoded drawing: Width × Height pixels, row by row, four 16-bit channels
// each (red, green, blue, alpha), the colours premultiplied by alpha.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint16_t> RGBA;
};

// The image in `bytes`, whichever of PNG, JPEG or GIF they are (a GIF's
// first frame).
base::Result<Image> Decode(std::string_view bytes);

// The ink mask of a drawing as an 8-bit greyscale PNG of 512 × 512 pixels:
// grey by nearest-neighbour sampling, a 3 × 3 median, then inverted ink
// kept from 85 up. Empty bytes and no error when nothing is ink.
base::Result<std::string> Ink(const Image& img);

// One to three lower-case words of letters from a model's answer, without
// a leading article; empty when the text holds none, or more than three.
std::string CleanNoun(std::string_view text);
// The project name as a noun: CleanNoun of it, else its first three words
// split at "-", "_", "." and white space, digits kept.
std::string FallbackNoun(std::string_view project);
// The start of the directory's README (at most `max` bytes, invalid UTF-8
// removed); empty when there is none.
std::string ReadmeExcerpt(const std::string& dir, std::size_t max);

// The pictograms of the state directory: "<shape id>.png" per drawing and
// "index.json" naming each project's current one.
class Store {
 public:
  // Creates the directory (0700) when missing and loads the index; a
  // missing index is an empty store.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir);

  // The project's entry, when it has one whose image file is there.
  std::optional<Entry> Lookup(const std::string& project);
  // The image file of a shape id; an id that is not 16 hex digits is not
  // looked for on disk.
  base::Result<std::string> Image(const std::string& shape_id) const;
  // Every project's noun.
  std::map<std::string, std::string> Nouns();
  // Stores a drawing as the project's current one.
  base::Result<Entry> Put(const std::string& project, const std::string& noun, std::string_view png);

  const std::string& Dir() const { return dir_; }

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, Entry> index_;  // by project
};

// The shape id of a PNG file: the first 8 bytes of its SHA-256, in hex.
std::string ShapeIDOf(std::string_view png);

// Turns a noun into a drawing.
class Drawer {
 public:
  virtual ~Drawer() = default;
  virtual base::Result<shape::Image> Draw(const base::Context& ctx, const std::string& noun) = 0;
};

// The model whose drawings have no model name: Workers AI's default.
inline constexpr std::string_view kDefaultModel = "@cf/black-forest-labs/flux-2-klein-9b";

// Cloudflare Workers AI's text-to-image run, two attempts at most, 45 s
// each. The credential goes only over https or to this machine (the client
// follows no redirect).
class WorkersAI : public Drawer {
 public:
  std::string AccountID;
  std::string Token;  // API token; when set, the only credential sent
  std::string Key;    // global API key, sent with Email when there is no token
  std::string Email;
  std::string Model;    // inserted into the endpoint path as it is
  std::string BaseURL;  // empty: Cloudflare's public API
  const net::Client* Client = nullptr;  // none: a shared client without a limit of its own

  base::Result<shape::Image> Draw(const base::Context& ctx, const std::string& noun) override;
  base::Result<shape::Image> drawOnce(const base::Context& ctx, const std::string& noun) const;
};

// The icon prompt for a noun.
std::string DrawingPrompt(std::string_view noun);

}  // namespace pellora::shape
