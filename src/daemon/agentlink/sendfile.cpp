// POST /mcp/send-file: a file or visual that an agent sends to the user's
// app, stored in the uploads folder under a name of the daemon's, with the
// media type the app shows it by.
#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "daemon/replies/uploads.h"
#include "json/record.h"
#include "net/media.h"
#include "net/server.h"
#include "protocol/feed.h"

namespace pellora::daemon {

namespace {

// Sniffing looks at no more than this.
constexpr std::size_t kSniffBytes = 512;

// Uppercase letters fail this test, so callers lowercase first. The explicit ranges keep the
// answer independent of the locale.
bool sentExtChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The media types known by extension, without parameters.
const std::map<std::string, std::string, std::less<>>& sentTypesByExt() {
  // Built on the first call and deliberately never freed, so it stays usable while other statics
  // are destroyed at exit. The transparent std::less<> lets find take a string_view without
  // building a string.
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"avif", "image/avif"},  {"bmp", "image/bmp"},        {"css", "text/css"},
      {"csv", "text/csv"},     {"gif", "image/gif"},        {"gz", "application/gzip"},
      {"htm", "text/html"},    {"html", "text/html"},       {"ico", "image/vnd.microsoft.icon"},
      {"jpg", "image/jpeg"},   {"js", "text/javascript"},   {"json", "application/json"},
      {"m4a", "audio/mp4"},    {"mjs", "text/javascript"},  {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},    {"ogg", "audio/ogg"},        {"pdf", "application/pdf"},
      {"png", "image/png"},    {"svg", "image/svg+xml"},    {"tar", "application/x-tar"},
      {"tif", "image/tiff"},   {"tiff", "image/tiff"},      {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"wav", "audio/wav"},   {"webm", "video/webm"},
      {"webp", "image/webp"},  {"xml", "text/xml"},         {"zip", "application/zip"},
  };
  return *table;
}

}  // namespace

// Cuts the parameters off, so "text/plain; charset=utf-8" becomes "text/plain". Without a
// semicolon, find gives npos and substr keeps the whole type.
std::string sniffed(std::string_view head) {
  std::string type = net::DetectContentType(head);
  return type.substr(0, type.find(';'));
}

// Takes what follows the last dot, lowercased: "archive.tar.gz" gives "gz". No dot, a trailing
// dot, more than 10 characters or anything outside a-z and 0-9 gives "bin". The result becomes
// part of a file name on disk, so the character test also keeps path separators out.
std::string sentExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::string ext = base::ToLower(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
  if (ext == "jpeg") ext = "jpg";
  if (ext.empty() || ext.size() > 10 || !std::all_of(ext.begin(), ext.end(), sentExtChar)) return "bin";
  return ext;
}

// A known extension wins over the content. The bytes decide only for "bin", which says nothing
// about the type, and for well-formed extensions that are not listed, such as "xyz".
std::string sentMediaType(std::string_view ext, std::string_view head) {
  if (ext == "bin") return sniffed(head);
  const auto& table = sentTypesByExt();
  if (auto it = table.find(ext); it != table.end()) return it->second;
  if (ext == "md") return "text/markdown";
  if (ext == "mov") return "video/quicktime";
  if (ext == "heic" || ext == "heif") return "image/" + std::string(ext);
  return sniffed(head);
}

void Daemon::handleSendFile(net::ResponseWriter& w, net::ServerRequest& r) {
  if (cfg.StateDir.empty()) return net::HttpError(w, "the daemon has no state directory to keep files in", 503);
  std::string session_id = r.Query("session_id");
  std::string name = r.Query("name");
  // From here the name serves only for its extension and the log line; the stored file never
  // carries it.
  if (!name.empty()) name = base::Base(name);
  if (session_id.empty() || name.empty() || name == "." || name == "/") {
    return net::HttpError(w, "session_id and name are required", 400);
  }
  if (!hostMayAct(*this, requestHost(r), session_id)) {
    return net::HttpError(w, "that session runs on another machine", 403);
  }
  // The comparison is strict, so a body of exactly the limit is accepted. The shift by 20 turns
  // bytes into the 40 MB shown in the message.
  if (r.body.size() > kSentFileLimit) {
    return net::HttpError(w, base::Sprintf("the file is over the limit of %d MB", kSentFileLimit >> 20), 413);
  }
  if (r.body.empty()) return net::HttpError(w, "the file is empty", 400);
  std::string dir = uploadsDir(cfg.StateDir);
  if (!base::MkdirAll(dir, 0700)) return net::HttpError(w, "could not make the uploads folder", 500);
  base::Time now = base::Time::Now();
  pruneUploads(dir, now);
  // The uploads' one name form, which carries random bits: whoever holds a
  // name can fetch the file.
  std::string ext = sentExtension(name);
  auto stored = protocol::NewUploadName(now, ext);
  // The test of `stored` must come first, since the write dereferences it. Mode 0600 leaves the
  // file readable by the daemon's own user only.
  if (!stored || !base::WriteFile(base::Join(dir, *stored), r.body, 0600))
    return net::HttpError(w, "could not save the file", 500);
  // substr stops at the end of a body shorter than kSniffBytes, so small files need no case of
  // their own.
  std::string type = sentMediaType(ext, std::string_view(r.body).substr(0, kSniffBytes));
  logf("send-file: %s sent %s, %d bytes, %s, saved as %s", nameFor(session_id, session_id), name, r.body.size(), type,
       *stored);
  // The cast to int cannot overflow, because the limit check above caps the size at 40 MB.
  protocol::SentFile sent{.upload = *stored, .bytes = static_cast<int>(r.body.size()), .media_type = type};
  writeJSON(w, json::Encode(sent));
}

}  // namespace pellora::daemon
