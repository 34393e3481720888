// POST /mcp/send-file: a file or visual that an agent sends to the user's
// app, stored in the uploads folder under a name of the daemon's, with the
// media type the app shows it by.
#include <algorithm>
#include <atomic>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "net/server.h"
#include "protocol/feed.h"

namespace pellora::daemon {

namespace {

// Sniffing looks at no more than this.
constexpr std::size_t kSniffBytes = 512;

// Numbers the files stored within one nanosecond apart.
std::atomic<std::uint64_t> sentFileSeq{0};

bool sentExtChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The media types known by extension, without parameters.
const std::map<std::string, std::string, std::less<>>& sentTypesByExt() {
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

bool sniffPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether `head`, after leading white space, opens with the HTML tag `tag`
// followed by a space or ">".
bool sniffTag(std::string_view head, std::string_view tag) {
  std::size_t i = head.find_first_not_of("\t\n\x0c\r ");
  if (i == std::string_view::npos) return false;
  head.remove_prefix(i);
  if (head.size() < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    char c = head[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != tag[k]) return false;
  }
  char end = head[tag.size()];
  return end == ' ' || end == '>';
}

bool sniffMP4(std::string_view h) {
  if (h.size() < 12) return false;
  std::size_t box = (static_cast<unsigned char>(h[0]) << 24) | (static_cast<unsigned char>(h[1]) << 16) |
                    (static_cast<unsigned char>(h[2]) << 8) | static_cast<unsigned char>(h[3]);
  if (h.size() < box || box % 4 != 0 || h.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (h.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string sniffed(std::string_view head) {
  head = head.substr(0, kSniffBytes);
  static constexpr const char* kTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                          "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                          "<!--"};
  for (const char* tag : kTags) {
    if (sniffTag(head, tag)) return "text/html";
  }
  std::size_t ws = head.find_first_not_of("\t\n\x0c\r ");
  std::string_view trimmed = ws == std::string_view::npos ? std::string_view() : head.substr(ws);
  if (sniffPrefix(trimmed, "<?xml")) return "text/xml";
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain"},
      {"\xFF\xFE", "text/plain"},
      {"\xEF\xBB\xBF", "text/plain"},
      {{"\x00\x00\x01\x00", 4}, "image/x-icon"},
      {{"\x00\x00\x02\x00", 4}, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"FORM", "audio/aiff"},
      {"ID3", "audio/mpeg"},
      {"OggS\x00", "application/ogg"},
      {"MThd\x00\x00\x00\x06", "audio/midi"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00", "application/x-rar-compressed"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {{"\x00\x61\x73\x6D", 4}, "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
  };
  for (const auto& m : kMagic) {
    if (sniffPrefix(head, m.prefix)) return m.type;
  }
  if (head.size() >= 12 && sniffPrefix(head, "RIFF")) {
    std::string_view kind = head.substr(8, 4);
    if (kind == "WEBP" && head.size() >= 14 && head.substr(12, 2) == "VP") return "image/webp";
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
  }
  if (sniffMP4(head)) return "video/mp4";
  for (unsigned char c : head) {
    bool binary = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain";
}

std::string sentExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::string ext = base::ToLower(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
  if (ext == "jpeg") ext = "jpg";
  if (ext.empty() || ext.size() > 10 || !std::all_of(ext.begin(), ext.end(), sentExtChar)) return "bin";
  return ext;
}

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
  if (!name.empty()) name = base::Base(name);
  if (session_id.empty() || name.empty() || name == "." || name == "/") {
    return net::HttpError(w, "session_id and name are required", 400);
  }
  if (r.body.size() > kSentFileLimit) {
    return net::HttpError(w, base::Sprintf("the file is over the limit of %d MB", kSentFileLimit >> 20), 413);
  }
  if (r.body.empty()) return net::HttpError(w, "the file is empty", 400);
  std::string dir = base::Join(cfg.StateDir, "uploads");
  if (!base::MkdirAll(dir, 0700)) return net::HttpError(w, "could not make the uploads folder", 500);
  std::string ext = sentExtension(name);
  std::string stored = base::Sprintf("%d-%d.%s", base::Time::Now().UnixNano(), ++sentFileSeq, ext);
  if (!base::WriteFile(base::Join(dir, stored), r.body, 0600)) return net::HttpError(w, "could not save the file", 500);
  std::string type = sentMediaType(ext, std::string_view(r.body).substr(0, kSniffBytes));
  logf("send-file: %s sent %s, %d bytes, %s, saved as %s", nameFor(session_id, session_id), name, r.body.size(), type,
       stored);
  protocol::SentFile sent{.upload = stored, .bytes = static_cast<int>(r.body.size()), .media_type = type};
  writeJSON(w, json::Encode(sent));
}

}  // namespace pellora::daemon
