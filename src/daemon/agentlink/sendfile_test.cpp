// Files and visuals sent by agents: the stored name, the media type, and
// the route's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/agentlink/agentlink_testing.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "net/server.h"
#include "protocol/feed.h"

namespace pellora::daemon {
namespace {

// "blob.verylongextension" has 17 characters after its dot, over the 10 allowed, so it becomes
// "bin" and its PNG signature decides the type. "odd.xyz" keeps its extension, yet its type also
// comes from the content.
TEST(SentFiles, ExtensionsAndMediaTypes) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer, because one row starts with a zero byte and would
    // otherwise read as empty.
    std::string head;
    const char* ext;
    const char* type;
  } cases[] = {
      {"Report.PDF", "%PDF-1.4", "pdf", "application/pdf"},
      {"photo.jpeg", "\xFF\xD8\xFF\xE0", "jpg", "image/jpeg"},
      {"archive.tar.gz", "\x1F\x8B\x08", "gz", "application/gzip"},
      {"Makefile", "all:\n\tmake\n", "bin", "text/plain"},
      {"blob.verylongextension", "\x89PNG\x0D\x0A\x1A\x0A....", "bin", "image/png"},
      {"we.ird!", "<html><body>", "bin", "text/html"},
      {"notes.md", "# hi", "md", "text/markdown"},
      {"clip.mov", "....", "mov", "video/quicktime"},
      {"IMG_1.HEIC", "....", "heic", "image/heic"},
      {"data", std::string("\x00\x01\x02", 3), "bin", "application/octet-stream"},
      {"note.txt", "hello", "txt", "text/plain"},
      {"odd.xyz", "plain words", "xyz", "text/plain"},
  };
  for (const auto& c : cases) {
    std::string ext = sentExtension(c.name);
    EXPECT_EQ(ext, c.ext) << c.name;
    // Passes on the computed extension, as the handler does, so both functions are checked as a
    // chain.
    EXPECT_EQ(sentMediaType(ext, c.head), c.type) << c.name;
  }
}

class SendFileTest : public AgentLinkTest {
 protected:
  // Calls the handler directly, without a server or routing. The query is given still
  // percent-encoded, as it would arrive in a URL.
  net::ResponseWriter Send(const std::string& query, std::string body) {
    net::ResponseWriter w;
    net::ServerRequest r;
    r.raw_query = query;
    r.body = std::move(body);
    d->handleSendFile(w, r);
    return w;
  }
};

TEST_F(SendFileTest, StoresTheFileUnderANameOfItsOwn) {
  // The name decodes to "sub/dir/shot.PNG". Its folders must vanish and its extension must come
  // out in lower case.
  auto w = Send("session_id=s1&name=sub%2Fdir%2Fshot.PNG", "\x89PNG\x0D\x0A\x1A\x0A rest");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto sent = json::Decode<protocol::SentFile>(w.Body()).value();
  // MatchesRegex must match the whole string, so any remnant of the sent name would fail here.
  EXPECT_THAT(sent.upload, ::testing::MatchesRegex("[0-9]+-[0-9]+-[0-9a-f]{32}\\.png"));
  // Eight signature bytes plus the five of " rest".
  EXPECT_EQ(sent.bytes, 13);
  EXPECT_EQ(sent.media_type, "image/png");
  auto stored = base::ReadFile(cfg->StateDir + "/uploads/" + sent.upload);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "\x89PNG\x0D\x0A\x1A\x0A rest");
  // The same session sends the same base name again, which must not reuse the first file's name.
  auto second = json::Decode<protocol::SentFile>(Send("session_id=s1&name=shot.png", "x").Body()).value();
  EXPECT_NE(second.upload, sent.upload);
}

TEST_F(SendFileTest, Refusals) {
  struct Case {
    std::string query;
    std::size_t size;
    int status;
    std::string body;
  } cases[] = {
      {"name=a.txt", 1, 400, "session_id and name are required\n"},
      {"session_id=s1", 1, 400, "session_id and name are required\n"},
      {"session_id=s1&name=%2F", 1, 400, "session_id and name are required\n"},
      {"session_id=s1&name=a.txt", 0, 400, "the file is empty\n"},
      {"session_id=s1&name=a.bin", kSentFileLimit + 1, 413, "the file is over the limit of 40 MB\n"},
      {"session_id=s1&name=a.bin", kSentFileLimit, 200, ""},
  };
  // The last two rows pin the limit from both sides: one byte over is refused, the exact size is
  // accepted.
  for (const auto& c : cases) {
    auto w = Send(c.query, std::string(c.size, 'a'));
    EXPECT_EQ(w.Status(), c.status) << c.query;
    // An empty expected body marks the accepted row, whose JSON holds a random upload name and so
    // cannot be compared.
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body) << c.query;
    }
  }
}

}  // namespace
}  // namespace pellora::daemon
