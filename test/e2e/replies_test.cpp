// Replies and uploads against the real daemon: POST /reply's answers, a
// clip uploaded by an app and served back, and a reply carried to a session
// attached over its MCP link, confirmed by the queue record Claude Code
// writes into the session's transcript.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "e2e/e2e.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

constexpr const char* kUploadName = R"([0-9]+-[0-9]+-[0-9a-f]{32}\.mp4)";

net::Response LocalGet(const Daemon& d, const std::string& path, const std::string& range = "") {
  net::Request req;
  req.method = "GET";
  req.url = path;
  if (!range.empty()) req.header.Set("Range", range);
  auto resp = d.Local().Do(Ctx(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::Response{};
}

TEST_F(DaemonTest, PostReplyRefusesWhatCannotGoAndTellsWhyASessionCannotTakeIt) {
  StartWith(R"({"listen_addr": ""})");
  auto none = Post(d, "/reply", R"({"reply_id":"a1","text":"hello"})");
  EXPECT_EQ(none.status_code, 409);
  EXPECT_EQ(none.body, "no session has spoken yet, and none is reachable\n");
  d.WaitForLog("reply a1 over http: failed after ");

  auto unattached = Post(d, "/reply", R"({"reply_id":"a2","session_id":"feedbeef99","text":"hello"})");
  EXPECT_EQ(unattached.status_code, 200);
  auto status = nlohmann::json::parse(unattached.body);
  EXPECT_EQ(status["type"], "reply_status");
  EXPECT_EQ(status["reply_id"], "a2");
  EXPECT_EQ(status["state"], "failed");
  EXPECT_THAT(status["detail"].get<std::string>(), testing::StartsWith("no Pellora MCP server is attached"));
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(DaemonTest, AClipUploadedByAnAppIsServedBackUnderAnUnguessableName) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
  std::string clip = std::string("\0\0\0\x14", 4) + "ftypisom" + std::string(8, '\0') + "moov-and-more";
  EXPECT_EQ(AppPost(addr, "/uploads", clip.substr(0, 11)).status_code, 415);
  auto notMP4 = AppPost(addr, "/uploads", "just some text here");
  EXPECT_EQ(notMP4.status_code, 415);
  EXPECT_EQ(notMP4.body, "not an MP4 video\n");

  auto saved = AppPost(addr, "/uploads", clip);
  ASSERT_EQ(saved.status_code, 200) << saved.body;
  auto answer = nlohmann::json::parse(saved.body);
  EXPECT_EQ(answer["bytes"], clip.size());
  std::string name = answer["upload"];
  EXPECT_THAT(name, MatchesRegex(kUploadName));
  d.WaitForLog("upload: saved a clip, " + std::to_string(clip.size()) + " bytes, as " + name);

  auto served = LocalGet(d, "/uploads/" + name);
  EXPECT_EQ(served.status_code, 200);
  EXPECT_EQ(served.body, clip);
  EXPECT_EQ(served.header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(served.header.Get("Cache-Control"), "private, max-age=86400, immutable");
  EXPECT_EQ(served.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.header.Get("Content-Disposition"), "");  // a clip is shown inline
  auto part = LocalGet(d, "/uploads/" + name, "bytes=4-7");
  EXPECT_EQ(part.status_code, 206);
  EXPECT_EQ(part.body, "ftyp");

  // A name without its random part is not one the daemon gives out.
  std::string guessable = name.substr(0, name.find('-', name.find('-') + 1)) + ".mp4";
  EXPECT_EQ(LocalGet(d, "/uploads/" + guessable).status_code, 404);
  EXPECT_EQ(LocalGet(d, "/uploads/notes.txt").status_code, 404);
  std::ofstream(home.State() + "/uploads/7-7-0123456789abcdef0123456789abcdef.zip") << "PK";
  EXPECT_EQ(LocalGet(d, "/uploads/7-7-0123456789abcdef0123456789abcdef.zip").header.Get("Content-Disposition"),
            "attachment");

  // The size limit: exactly 50 MiB is taken, one byte more is not.
  std::string big = clip + std::string(52'428'800 - clip.size(), 'x');
  EXPECT_EQ(AppPost(addr, "/uploads", big).status_code, 200);
  big += 'x';
  auto tooBig = AppPost(addr, "/uploads", big);
  EXPECT_EQ(tooBig.status_code, 413);
  EXPECT_EQ(tooBig.body, "the clip is over the limit of 50 MB\n");
  EXPECT_EQ(d.Stop().code, 0);
}

// The whole road of a reply with a picture: POST /reply, the session's MCP
// server's poll, and the queue record in the transcript. It needs the
// reply router's MCP routes.
TEST_F(DaemonTest, AReplyIsDeliveredOnceItsTaggedQueueRecordReachesTheTranscript) {
  std::string dir = home.Home() + "/.claude/projects/-tmp-web";
  std::filesystem::create_directories(dir);
  std::string transcript = dir + "/5e551071.jsonl";
  std::ofstream(transcript) << R"({"type":"user","sessionId":"5e551071","cwd":"/tmp/web","timestamp":"2026-12-17T05:00:00.000Z","message":{"role":"user","content":"hi"}})"
                            << "\n";
  StartWith(R"({"listen_addr": ""})");
  auto attach = Post(d, "/mcp/attach",
                     R"({"type":"attach","session_id":"5e551071","cwd":"/tmp/web","pid":)" + std::to_string(::getpid()) + "}");
  ASSERT_EQ(attach.status_code, 200) << attach.body;

  // The session's MCP server: one poll, then what Claude Code writes when
  // the channel message reaches it, then the acknowledgement.
  nlohmann::json delivery;
  std::thread server([&] {
    net::Request poll;
    poll.method = "GET";
    poll.url = "/mcp/wait?session_id=5e551071";
    auto got = net::Client::Unix(home.Socket(), std::chrono::seconds(65)).Do(Ctx(), poll);
    ASSERT_TRUE(got && got->status_code == 200) << (got ? got->body : got.error().Message());
    delivery = nlohmann::json::parse(got->body);
    std::string id = delivery["reply_id"];
    nlohmann::json record = {{"type", "queue-operation"},
                             {"operation", "enqueue"},
                             {"timestamp", "2026-12-17T05:00:01.000Z"},
                             {"sessionId", "5e551071"},
                             {"content", "<channel source=\"pellora\" reply_id=\"" + id + "\" image_path=\"" +
                                             delivery["images"][0].get<std::string>() + "\">" +
                                             delivery["text"].get<std::string>() + "</channel>"}};
    std::ofstream(transcript, std::ios::app) << record.dump() << "\n";
    Post(d, "/mcp/ack", R"({"session_id":"5e551071","reply_id":")" + id + "\"}");
  });
  std::string png = "\x89PNG\r\n\x1a\n-pixels";
  auto answer = Post(d, "/reply",
                     R"({"reply_id":"app-7","session_id":"5e551071","text":"look at this","images":[")" +
                         base::Base64Encode(png) + "\"]}");
  server.join();
  ASSERT_EQ(answer.status_code, 200);
  auto status = nlohmann::json::parse(answer.body);
  EXPECT_EQ(status["reply_id"], "app-7");
  EXPECT_EQ(status["state"], "delivered") << answer.body;
  EXPECT_THAT(status["detail"].get<std::string>(), testing::StartsWith("delivered to "));

  // The delivery carried the daemon's own id, the picture's saved path and
  // the text that names it for the agent.
  EXPECT_NE(delivery["reply_id"], "app-7");
  ASSERT_EQ(delivery["images"].size(), 1u);
  std::string path = delivery["images"][0];
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(home.State() + "/uploads"));
  EXPECT_EQ(ReadAll(path), png);
  EXPECT_EQ(delivery["text"], "look at this\n[Attached image: " + path + "]");
  d.WaitForLog("reply app-7 over http: arrived in ");
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
