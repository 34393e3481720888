// Content sniffing, media types by extension, and serving bytes with
// ranges and conditional requests.
#include "net/media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/server.h"

namespace pellora::net {
namespace {

using namespace std::string_literals;

TEST(MediaTest, SniffedTypes) {
  // The s suffix keeps embedded NUL bytes, where a plain literal would end at the first one.
  // "a\x01" "b" is split because a hex escape takes every hex digit that follows, so "\x01b" would
  // read as a single escape.
  struct Case {
    std::string data, type;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {" \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<p>one</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // no such tag: plain text
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"s, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypqt  \x00\x00\x00\x00" "qt  "s, "application/octet-stream"},
      {"PK\x03\x04", "application/zip"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"a\x01" "b"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
  // Only the first 512 bytes count.
  std::string longText(513, 'a');
  // The control byte sits at index 512, just past the limit. Were it read, the answer would be
  // application/octet-stream, as in the "a\x01" "b" case above.
  longText.back() = '\x01';
  EXPECT_EQ(DetectContentType(longText), "text/plain; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(TypeByExtension(".mp4"), "video/mp4");
  EXPECT_EQ(TypeByExtension(".md"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

// What one call to ServeContent wrote, held by value so that it outlives the ResponseWriter local
// to serve().
struct Served {
  int status;
  std::string body;
  Header header;
};

// Runs ServeContent on a fresh GET request and writer, so no state passes between cases. In the
// default content each digit equals its own offset, so an expected body shows which bytes were
// picked.
Served serve(std::vector<std::pair<std::string, std::string>> headers, std::string_view name = "a.txt",
             std::string_view content = "0123456789") {
  ServerRequest r;
  r.method = "GET";
  for (auto& [k, v] : headers) r.header.Set(k, v);
  ResponseWriter w;
  // Modified at 2026-12-17T05:00:00Z.
  ServeContent(w, r, name, base::Time::Unix(1797483600, 0), content);
  return {w.Status(), w.Body(), w.Headers()};
}

TEST(MediaTest, ServesWholeFilesRangesAndConditions) {
  // The same instant as the modtime in serve(), as an HTTP date; the two must change together.
  const std::string modified = "Thu, 17 Dec 2026 05:00:00 GMT";
  auto whole = serve({});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.header.Get("Last-Modified"), modified);
  EXPECT_EQ(whole.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(serve({}, "1-2-x.bin", "\x89PNG\r\n\x1a\n").header.Get("Content-Type"), "image/png");  // sniffed

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {{{"Range", "bytes=4-2"}}, 416, "invalid range\n", ""},
      {{{"Range", "pages=1"}}, 416, "invalid range\n", ""},
      {{{"Range", "bytes=2-4"}, {"If-Range", modified}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=2-4"}, {"If-Range", "Wed, 16 Dec 2026 05:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"If-Modified-Since", modified}}, 304, "", ""},
      {{{"If-Modified-Since", "Wed, 16 Dec 2026 05:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"If-Unmodified-Since", "Wed, 16 Dec 2026 05:00:00 GMT"}}, 412, "", ""},
      {{{"If-None-Match", "*"}}, 304, "", ""},
  };
  for (const auto& c : cases) {
    auto got = serve(c.headers);
    // Reads the first header, so each row needs at least one.
    std::string label = c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(got.status, c.status) << label;
    EXPECT_EQ(got.body, c.body) << label;
    EXPECT_EQ(got.header.Get("Content-Range"), c.contentRange) << label;
  }

  auto parts = serve({{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(parts.status, 206);
  std::string type = parts.header.Get("Content-Type");
  // ASSERT rather than EXPECT, since the next lines cut the boundary out after the first '=' and
  // mean nothing without this prefix.
  ASSERT_THAT(type, testing::StartsWith("multipart/byteranges; boundary="));
  std::string boundary = type.substr(type.find('=') + 1);
  // The boundary comes from the response itself, so this also checks that header and body agree on
  // it. Each part repeats the content's type and gives its own range, and the last delimiter ends
  // in "--".
  EXPECT_EQ(parts.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                            "\r\n--" + boundary + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                            "\r\n--" + boundary + "--\r\n");
}

}  // namespace
}  // namespace pellora::net
