// The uploads folder and its routes: POST /uploads (a clip from an app) and
// GET /uploads/{name}; the checks and saving of pictures and clips that the
// reply and utterance messages call.
#include "daemon/replies/uploads.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/spaces.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "json/marshal.h"
#include "net/media.h"
#include "net/server.h"

namespace pellora::daemon {

namespace {

// Keeps pictures and clips from the apps as files in one folder under the state directory and
// serves them back over HTTP. A clip comes in through handlePostUpload, which answers with a
// generated name; checkVideo later turns such a name back into a path, and videoText words the
// path for the reply's text. Pictures are checked and saved in one call by saveUploadsMax. Every
// lookup by name passes isUploadName before a path is built, and both ways of saving prune old
// files before they write.
constexpr base::Duration kUploadsKept = std::chrono::hours(24 * 30);

// Goes by the content alone. Any other type, even a known picture format such as GIF, gives an
// empty string.
std::string sniffedImage(const std::vector<std::uint8_t>& image) {
  std::string type = net::DetectContentType(
      std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  return type == "image/png" || type == "image/jpeg" ? type : "";
}

}  // namespace

std::string uploadsDir(const std::string& stateDir) { return base::Join(stateDir, "uploads"); }

// The whole name has to match, so a well-formed name with "../" in front fails.
bool isUploadName(std::string_view name) { return RE2::FullMatch(name, *tables().uploadNameRe); }

std::string checkImagesMax(const std::vector<std::vector<std::uint8_t>>& images, int max) {
  if (static_cast<int>(images.size()) > max) {
    return base::Sprintf("too many images: %d, the limit is %d", images.size(), max);
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& img = images[i];
    // Has to come before the type check, which would report an empty picture as not a JPEG or PNG.
    if (img.empty()) return base::Sprintf("image %d is empty", i + 1);
    if (img.size() > kUploadImageBytes) {
      return base::Sprintf("image %d is %d bytes, the limit is %d", i + 1, img.size(), kUploadImageBytes);
    }
    if (sniffedImage(img).empty()) return base::Sprintf("image %d is not a JPEG or PNG", i + 1);
  }
  return "";
}

// Saves all the pictures or none: returns their paths in the order given, or an error after
// removing what this call had written.
base::Result<std::vector<std::string>> saveUploadsMax(const std::string& stateDir, base::Time now,
                                                      const std::vector<std::vector<std::uint8_t>>& images, int max) {
  // Comes before the check of the state directory, so a reply without pictures succeeds even when
  // there is none.
  if (images.empty()) return std::vector<std::string>{};
  if (std::string problem = checkImagesMax(images, max); !problem.empty()) return base::Fail(problem);
  if (stateDir.empty()) return base::Fail("the daemon has no state directory to keep images in");
  std::string dir = uploadsDir(stateDir);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(base::Errorf("could not make the uploads folder: %w", st.error()));
  }
  pruneUploads(dir, now);
  std::vector<std::string> saved;
  // Holds `saved` by reference and so sees paths added later. Failures to remove are ignored,
  // because the caller is told the error that led here.
  auto undo = [&saved] {
    for (const auto& p : saved) (void)base::Remove(p);
  };
  for (const auto& image : images) {
    // checkImagesMax has let through only PNG and JPEG, so whatever is not PNG here is JPEG.
    auto name = protocol::NewUploadName(now, sniffedImage(image) == "image/png" ? "png" : "jpg");
    if (!name) {
      undo();
      return base::Fail(base::Errorf("could not save an image: %w", name.error()));
    }
    std::string path = base::Join(dir, *name);
    std::string_view data(reinterpret_cast<const char*>(image.data()), image.size());
    // A failed write may leave part of a file. Its path is not in `saved` yet, so undo would miss
    // it and it is removed separately.
    if (auto st = base::WriteFile(path, data, 0600); !st) {
      (void)base::Remove(path);
      undo();
      return base::Fail(base::Errorf("could not save an image: %w", st.error()));
    }
    saved.push_back(path);
  }
  return saved;
}

void pruneUploads(const std::string& dir, base::Time now) {
  auto entries = base::ReadDir(dir);
  // A folder that cannot be listed is left alone; pruning never makes a save fail.
  if (!entries) return;
  for (const auto& e : *entries) {
    // Files whose names are not of the generated form are kept, whatever their age.
    if (e.is_dir || !isUploadName(e.name)) continue;
    std::string path = base::Join(dir, e.name);
    auto info = base::Lstat(path);
    if (!info || info->is_dir) continue;
    // A modification time in the future gives a negative age, so such a file stays.
    if (now.Sub(base::Time::FromSystem(info->mod_time)) > kUploadsKept) (void)base::Remove(path);
  }
}

// Returns the clip's path and an empty string, or an empty path and a sentence for the sender. The
// first failed check decides the sentence.
std::pair<std::string, std::string> checkVideo(const std::string& stateDir, const protocol::ReplyVideo& clip,
                                               std::size_t images) {
  const std::string& name = clip.upload;
  if (!isUploadName(name) || base::Ext(name) != ".mp4") {
    return {"", "the clip's upload name is not one the daemon gave out"};
  }
  std::string path = base::Join(uploadsDir(stateDir), name);
  auto info = base::Lstat(path);
  // Lstat does not follow symbolic links, so a link in the folder is not a regular file and is
  // refused.
  if (stateDir.empty() || !info || !info->is_regular) return {"", "the clip was not uploaded, or has expired"};
  // Written as a negated range so that a NaN duration, for which every comparison is false, is
  // refused too.
  if (!(clip.duration > 0 && clip.duration <= kUploadClipSeconds)) {
    return {"", base::Sprintf("the clip is %.0f s long, the limit is %d s", clip.duration, 60)};
  }
  if (images == 0) return {"", "a clip needs its frames"};
  if (!clip.frame_times.empty() && clip.frame_times.size() != images) {
    return {"", base::Sprintf("%d frame times for %d frames", clip.frame_times.size(), images)};
  }
  // Measures the transcript as sent, before videoText collapses its spaces.
  if (clip.transcript.size() > kUploadTranscriptBytes) {
    return {"", base::Sprintf("the transcript is %d bytes, the limit is %d", clip.transcript.size(),
                              kUploadTranscriptBytes)};
  }
  return {path, ""};
}

std::string seconds(double x) {
  // Halves round away from zero: 3.25 becomes 32.5, then 33, and prints as "3.3 s". A small
  // negative such as -0.04 rounds to negative zero, which equals 0 and is replaced on the next
  // line.
  double rounded = std::round(x * 10) / 10;
  if (rounded == 0) rounded = 0;  // no "-0"
  return base::Sprintf("%v s", rounded);
}

// Each part starts with a line break, so the result can be appended to a text. A transcript of
// spaces alone and an empty list of times add no line.
std::string videoText(const std::string& path, const protocol::ReplyVideo& clip) {
  std::string text = base::Sprintf("\n%s%s, %s]", "[Attached video: ", path, seconds(clip.duration));
  if (!base::TrimSpace(clip.transcript).empty()) {
    text += "\n[Said in the video: " + base::CollapseSpace(clip.transcript) + "]";
  }
  if (!clip.frame_times.empty()) {
    std::vector<std::string> times;
    for (double t : clip.frame_times) times.push_back(seconds(t));
    text += "\n[Frames from the video, in order, at " + base::Join(times, ", ") + "]";
  }
  return text;
}

bool inlineExtension(std::string_view ext) {
  if (ext.starts_with('.')) ext.remove_prefix(1);
  std::string lower = base::ToLower(ext);
  for (std::string_view shown : {"gif", "pdf", "mov", "png", "jpg", "jpeg", "mp4", "m4v", "heic", "heif", "webp"}) {
    if (lower == shown) return true;
  }
  return false;
}

void Daemon::handlePostUpload(net::ResponseWriter& w, net::ServerRequest& r) {
  if (cfg.StateDir.empty()) return net::HttpError(w, "the daemon has no state directory to keep uploads in", 503);
  // The route's body limit is one byte over the clip limit, so a body of
  // exactly the limit is read whole and one byte more is told apart.
  if (r.body.size() > kUploadClipBytes) {
    return net::HttpError(w, base::Sprintf("the clip is over the limit of %d MB", 50), 413);
  }
  // The length test comes first because compare throws when its start lies past the end. An MP4
  // file begins with a four-byte box size followed by the type "ftyp".
  if (r.body.size() < 12 || r.body.compare(4, 4, "ftyp") != 0) return net::HttpError(w, "not an MP4 video", 415);
  std::string dir = uploadsDir(cfg.StateDir);
  if (!base::MkdirAll(dir, 0700)) return net::HttpError(w, "could not make the uploads folder", 500);
  base::Time now = base::Time::Now();
  pruneUploads(dir, now);
  auto name = protocol::NewUploadName(now, "mp4");
  // The name is tested first, so it is only read when there is one.
  if (!name || !base::WriteFile(base::Join(dir, *name), r.body, 0600)) {
    return net::HttpError(w, "could not save the clip", 500);
  }
  logf("upload: saved a clip, %d bytes, as %s", r.body.size(), *name);
  json::Value body = json::Value::object();
  body["bytes"] = r.body.size();
  // The sender gets the bare name, not the path; it is the form checkVideo and handleUpload
  // accept.
  body["upload"] = *name;
  writeJSON(w, json::Marshal(body));
}

void Daemon::handleUpload(net::ResponseWriter& w, net::ServerRequest& r) {
  // Only a bare name the daemon gave out is served, so a request can never
  // name a path outside the uploads folder.
  std::string name = r.PathValue("name");
  // A malformed name, a missing state directory and a missing file all get the same 404.
  if (!isUploadName(name) || cfg.StateDir.empty()) return net::HttpError(w, "404 page not found", 404);
  std::string path = base::Join(uploadsDir(cfg.StateDir), name);
  auto info = base::Lstat(path);
  if (!info || !info->is_regular) return net::HttpError(w, "404 page not found", 404);
  auto data = base::ReadFile(path);
  // The file can be pruned between Lstat and this read, which then counts as not found.
  if (!data) return net::HttpError(w, "404 page not found", 404);
  // A generated name is not reused for other content, so a client may keep its copy for a day
  // (86400 s) without asking again; "private" keeps it out of shared caches.
  w.Headers().Set("Cache-Control", "private, max-age=86400, immutable");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  // The name pattern allows more extensions than can be shown; the rest are offered as downloads.
  if (!inlineExtension(base::Ext(name))) w.Headers().Set("Content-Disposition", "attachment");
  net::ServeContent(w, r, name, base::Time::FromSystem(info->mod_time), *data);
}

}  // namespace pellora::daemon
