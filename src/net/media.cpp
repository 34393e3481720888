/*
 * Works out the media type of content and answers a request for it, with conditions and byte
 * ranges, from a body held in memory. ServeContent goes in a fixed order: the conditional headers,
 * which can end it with 412 or 304, then the type, then the Range header, which leads to the whole
 * body, one part, a multipart body or a 416. The type comes from a header the caller has set, else
 * from the name's extension, else from the first bytes, matched against a table in which the first
 * hit wins. The functions keep no state between calls.
 */
#include "net/media.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "net/server.h"

namespace pellora::net {

namespace {

// The sniffer looks at no more than this many bytes, so a binary byte further on does not change
// the answer.
constexpr std::size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

std::string_view skipWS(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// One signature of the sniffing table; mask empty means an exact prefix.
struct signature {
  // Picks the matcher. exact is a plain prefix, masked compares under `mask`, html ignores case
  // and wants an end to the tag, and mp4 uses neither pattern nor mask.
  enum kind { exact, masked, html, mp4 } how;
  std::string_view pattern;
  // Read only for masked, and then it must be at least as long as the pattern, because matchMasked
  // indexes it by the pattern's positions. A zero byte lets the data have any value there.
  std::string_view mask;
  // Matches against the data after its leading blanks, so an indented "<html>" is still found.
  bool skipSpace;
  const char* type;
};

// The mask is applied to the data but not to the pattern, so a pattern byte under a zero mask must
// be zero itself. In the RIFF entries, bytes 4 to 7 are masked to 0 and compared with \x00, which
// lets any value stand there.
bool matchMasked(std::string_view d, std::string_view pattern, std::string_view mask) {
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// A tag such as "<HTML" matched without case, followed by a blank or ">".
bool matchHTML(std::string_view d, std::string_view tag) {
  // Needs one byte more than the tag for the character that ends it; data that is just "<B" does
  // not match.
  if (d.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char want = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns a lower-case letter into its capital: "h" is 0x68 and becomes 0x48,
    // "H". It happens only where the tag has a capital, so tags in the table must be upper-case,
    // and "<", "!" and "1" are compared as they are.
    if (want >= 'A' && want <= 'Z') b &= 0xDF;
    if (b != want) return false;
  }
  // This keeps short tags apart from longer ones: "<BODY>" does not match "<B", since the next
  // character is "O".
  char next = d[tag.size()];
  return next == ' ' || next == '>';
}

// Reads the first box of the file: a four-byte big-endian length, "ftyp", the major brand, a
// version and then further brands.
bool matchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t box = (static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
  // The box must lie whole within the sniffed bytes, which also keeps each substr in the loop
  // within the data.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Steps through the four-byte brands. With a box of 20 bytes, st is 8, 12 and 16, and 12 is
  // skipped. Only three characters are compared, so "mp41" and "mp42" both match.
  for (std::size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Tried from top to bottom, the first hit wins. Patterns with a NUL need the sv suffix: without it
// "\x00\x00\x01\x00" would be an empty string, which as an exact prefix matches everything.
// Literals such as "\x00" "AIFF" are split because a hex escape would otherwise take the "A" as
// one more digit.
const signature kSignatures[] = {
    {signature::html, "<!DOCTYPE HTML", "", true, "text/html; charset=utf-8"},
    {signature::html, "<HTML", "", true, "text/html; charset=utf-8"},
    {signature::html, "<HEAD", "", true, "text/html; charset=utf-8"},
    {signature::html, "<SCRIPT", "", true, "text/html; charset=utf-8"},
    {signature::html, "<IFRAME", "", true, "text/html; charset=utf-8"},
    {signature::html, "<H1", "", true, "text/html; charset=utf-8"},
    {signature::html, "<DIV", "", true, "text/html; charset=utf-8"},
    {signature::html, "<FONT", "", true, "text/html; charset=utf-8"},
    {signature::html, "<TABLE", "", true, "text/html; charset=utf-8"},
    {signature::html, "<A", "", true, "text/html; charset=utf-8"},
    {signature::html, "<STYLE", "", true, "text/html; charset=utf-8"},
    {signature::html, "<TITLE", "", true, "text/html; charset=utf-8"},
    {signature::html, "<B", "", true, "text/html; charset=utf-8"},
    {signature::html, "<BODY", "", true, "text/html; charset=utf-8"},
    {signature::html, "<BR", "", true, "text/html; charset=utf-8"},
    {signature::html, "<P", "", true, "text/html; charset=utf-8"},
    {signature::html, "<!--", "", true, "text/html; charset=utf-8"},
    {signature::masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {signature::exact, "%PDF-", "", false, "application/pdf"},
    {signature::exact, "%!PS-Adobe-", "", false, "application/postscript"},
    {signature::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {signature::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {signature::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {signature::exact, "\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
    {signature::exact, "\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
    {signature::exact, "BM", "", false, "image/bmp"},
    {signature::exact, "GIF87a", "", false, "image/gif"},
    {signature::exact, "GIF89a", "", false, "image/gif"},
    {signature::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"},
    {signature::exact, "\x89PNG\x0D\x0A\x1A\x0A", "", false, "image/png"},
    {signature::exact, "\xFF\xD8\xFF", "", false, "image/jpeg"},
    {signature::masked, ".snd", "\xFF\xFF\xFF\xFF", false, "audio/basic"},
    {signature::masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/aiff"},
    {signature::masked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {signature::masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {signature::masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {signature::masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "video/avi"},
    {signature::masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    {signature::mp4, "", "", false, "video/mp4"},
    {signature::exact, "\x1A\x45\xDF\xA3", "", false, "video/webm"},
    {signature::masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {signature::exact, "\x00\x01\x00\x00"sv, "", false, "font/ttf"},
    {signature::exact, "OTTO", "", false, "font/otf"},
    {signature::exact, "ttcf", "", false, "font/collection"},
    {signature::exact, "wOFF", "", false, "font/woff"},
    {signature::exact, "wOF2", "", false, "font/woff2"},
    {signature::exact, "\x1F\x8B\x08", "", false, "application/x-gzip"},
    {signature::exact, "PK\x03\x04", "", false, "application/zip"},
    {signature::exact, "Rar!\x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
    {signature::exact, "Rar!\x1A\x07\x01\x00"sv, "", false, "application/x-rar-compressed"},
    {signature::exact, "\x00\x61\x73\x6D"sv, "", false, "application/wasm"},
};

// The control bytes that plain text does not have. Tab, line feed, form feed, carriage return and
// escape (0x1B) are left out, and bytes from 0x80 up count as text.
bool isBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Go's parseHTTPDate: the three forms http.ParseTime accepts.
std::optional<std::time_t> parseHTTPDate(const std::string& text) {
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh tm for each layout, so that fields filled by a failed attempt do not leak into the
    // next.
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), layout, &tm);
    // The layout must use up the whole text; anything left over counts as no match. timegm reads
    // the fields as UTC, whatever the local time zone. An absent header arrives here as an empty
    // string, fits no layout and gives nullopt.
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

// A range with its start counted from 0 and a length, not an end. parseRanges cuts it to the
// content, so start + length is never more than the size.
struct byteRange {
  std::int64_t start = 0, length = 0;
};

// invalid is a header that cannot be read; noOverlap is a readable one whose ranges all begin at
// or past the end of the content.
enum class rangeError { none, invalid, noOverlap };

// Go's parseRange over a Range header for content of `size` bytes.
rangeError parseRanges(std::string_view header, std::int64_t size, std::vector<byteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return rangeError::invalid;
  bool noOverlap = false;
  auto number = [](std::string_view s, std::int64_t& v) {
    // 18 digits always fit into 64 bits, so the sum below cannot overflow; anything longer is
    // refused, as are an empty text and signs.
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  for (auto part : base::Split(header.substr(kPrefix.size()), ",")) {
    std::string ra = base::TrimSpace(part);
    // Empty items are skipped, so "bytes=," is no error and gives no ranges; ServeContent then
    // sends the whole content.
    if (ra.empty()) continue;
    std::size_t dash = ra.find('-');
    if (dash == std::string::npos) return rangeError::invalid;
    std::string first = base::TrimSpace(ra.substr(0, dash)), last = base::TrimSpace(ra.substr(dash + 1));
    byteRange r;
    if (first.empty()) {
      // A suffix: the last n bytes.
      std::int64_t n = 0;
      if (!last.empty() && last[0] == '-') return rangeError::invalid;
      if (!number(last, n)) return rangeError::invalid;
      // For a size of 10, "-4" gives start 6 and length 4, and "-20" is cut to 10, which is the
      // whole content.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      std::int64_t start = 0;
      if (!number(first, start)) return rangeError::invalid;
      // A range beginning past the end is left out while the others still count. Its last part is
      // not looked at any more, so it cannot make the header invalid.
      if (start >= size) {
        noOverlap = true;
        continue;
      }
      r.start = start;
      if (last.empty()) {
        r.length = size - start;
      } else {
        std::int64_t end = 0;
        if (!number(last, end) || start > end) return rangeError::invalid;
        // An end past the content is cut: "5-99" of 10 bytes ends at 9, and as both ends belong to
        // the range its length is 9 - 5 + 1 = 5.
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return rangeError::noOverlap;
  return rangeError::none;
}

// The header names the last byte, not the one after it: start 5 and length 5 of 10 bytes give
// "bytes 5-9/10".
std::string contentRange(const byteRange& r, std::int64_t size) {
  return base::Sprintf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size);
}

}  // namespace

// Always gives a type. When no signature fits, one binary byte makes it application/octet-stream;
// otherwise, and for empty data too, it is plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::string_view trimmed = skipWS(data);
  for (const auto& sig : kSignatures) {
    std::string_view d = sig.skipSpace ? trimmed : data;
    bool hit = false;
    switch (sig.how) {
      case signature::exact: hit = d.starts_with(sig.pattern); break;
      case signature::masked: hit = matchMasked(d, sig.pattern, sig.mask); break;
      case signature::html: hit = matchHTML(d, sig.pattern); break;
      case signature::mp4: hit = matchMP4(d); break;
    }
    if (hit) return sig.type;
  }
  for (unsigned char b : data) {
    if (isBinary(b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Expects the extension with its dot, in any case: ".JPG" gives "image/jpeg". The result depends
// on this table alone, and "" tells ServeContent to look at the bytes instead.
std::string TypeByExtension(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string lower = base::ToLower(ext);
  for (const auto& [e, type] : kTypes) {
    if (lower == e) return std::string(type);
  }
  return "";
}

// Headers and status must still be open when this is called. A Content-Type already set on `w` is
// kept. The method matters only for the conditions; the body is written for HEAD as well.
void ServeContent(ResponseWriter& w, const ServerRequest& r, std::string_view name, base::Time modtime,
                  std::string_view content) {
  const std::int64_t size = static_cast<std::int64_t>(content.size());
  // A zero time or the Unix epoch stands for an unknown date: no Last-Modified is sent, and the
  // date conditions are passed over.
  const bool dated = !modtime.IsZero() && modtime.Unix() != 0;
  const std::time_t modSec = modtime.Unix();
  // The layout writes "GMT" as fixed text, so the time has to be turned into UTC first.
  if (dated) w.Headers().Set("Last-Modified", modtime.UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT"));

  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  auto dateHeader = [&](std::string_view key) { return parseHTTPDate(r.header.Get(key)); };
  // No ETag is ever set, so only "*" matches an entity tag.
  auto matchesAny = [](const std::string& list) {
    for (auto tag : base::Split(list, ",")) {
      if (base::TrimSpace(tag) == "*") return true;
    }
    return false;
  };
  bool failed = false, notModified = false;
  // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at. With no
  // tags to compare, any list without "*" fails.
  if (std::string im = r.header.Get("If-Match"); !im.empty()) {
    failed = !matchesAny(im);
  } else if (auto ius = dateHeader("If-Unmodified-Since"); ius && dated) {
    failed = modSec > *ius;
  }
  if (!failed) {
    // In the same way, a present If-None-Match rules out If-Modified-Since, even if it does not
    // match. A match means 304 for GET and HEAD but 412 for other methods.
    if (std::string inm = r.header.Get("If-None-Match"); !inm.empty()) {
      if (matchesAny(inm)) {
        if (getOrHead) notModified = true;
        else failed = true;
      }
    } else if (auto ims = dateHeader("If-Modified-Since"); ims && getOrHead && dated) {
      // Header dates have whole seconds, so modSec is compared, and an equal second counts as not
      // modified.
      notModified = modSec <= *ims;
    }
  }
  if (failed) {
    w.WriteHeader(412);
    return;
  }
  if (notModified) {
    // These describe a body, and a 304 has none. Last-Modified stays.
    w.Headers().Del("Content-Type");
    w.Headers().Del("Content-Length");
    w.Headers().Del("Content-Encoding");
    w.WriteHeader(304);
    return;
  }

  // Also kept in `type` for the parts of a multipart answer, whose own Content-Type replaces this
  // header further down.
  std::string type = w.Headers().Get("Content-Type");
  if (type.empty()) {
    type = TypeByExtension(base::Ext(name));
    if (type.empty()) type = DetectContentType(content);
    w.Headers().Set("Content-Type", type);
  }

  std::string rangeHeader = r.header.Get("Range");
  // Only matters together with Range. The date has to be equal to the second, not just later, so
  // that a client does not join parts of two versions.
  if (std::string ir = r.header.Get("If-Range"); !ir.empty() && !rangeHeader.empty()) {
    // A date that is not exactly the file's, or an entity tag, asks for
    // the whole file.
    auto at = parseHTTPDate(ir);
    if (!at || !dated || *at != modSec) rangeHeader.clear();
  }
  w.Headers().Set("Accept-Ranges", "bytes");
  if (rangeHeader.empty()) {
    w.Write(content);
    return;
  }
  std::vector<byteRange> ranges;
  switch (parseRanges(rangeHeader, size, ranges)) {
    case rangeError::invalid:
      HttpError(w, "invalid range", 416);
      return;
    case rangeError::noOverlap:
      w.Headers().Set("Content-Range", base::Sprintf("bytes */%d", size));
      HttpError(w, "invalid range: failed to overlap", 416);
      return;
    case rangeError::none: break;
  }
  std::int64_t total = 0;
  // Overlapping ranges count each time: "0-9,0-9" of 10 bytes adds up to 20 and gets the whole
  // content, so the parts together never carry more than the content once.
  for (const auto& br : ranges) total += br.length;
  if (ranges.empty() || total > size) {
    // More bytes asked for than the file has: the whole file, as Go does.
    w.Write(content);
    return;
  }
  if (ranges.size() == 1) {
    w.Headers().Set("Content-Range", contentRange(ranges[0], size));
    w.WriteHeader(206);
    w.Write(content.substr(static_cast<std::size_t>(ranges[0].start), static_cast<std::size_t>(ranges[0].length)));
    return;
  }
  // The boundary must not occur in the content, which a random one makes very unlikely. If no
  // random token can be had, a fixed text is used and the request is still answered.
  auto token = base::RandomHexToken(30);
  std::string boundary = token ? *token : "pellora-byteranges";
  std::string body;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a later boundary belongs to the boundary, not to the part's data, so
    // the bytes of each part stay exact. The first one has nothing before it.
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Range: " + contentRange(ranges[i], size) + "\r\n";
    body += "Content-Type: " + type + "\r\n\r\n";
    body.append(content.substr(static_cast<std::size_t>(ranges[i].start), static_cast<std::size_t>(ranges[i].length)));
  }
  // The two dashes after the boundary mark the end of the last part.
  body += "\r\n--" + boundary + "--\r\n";
  w.Headers().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.WriteHeader(206);
  w.Write(body);
}

}  // namespace pellora::net
