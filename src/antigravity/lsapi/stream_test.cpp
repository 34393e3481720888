/*
 * Drives Stream with hand-built envelopes and with a local stub server. The first two tests read
 * from memory: updates whose raw JSON must survive unchanged, then the possible endings and the
 * error each one gives. The last test opens real connections, checks the framed request the client
 * sends, closes a stream during a read and tries a wrong token. Errors are matched both by message
 * and by identity through Is, since callers can depend on either.
 */
#include "antigravity/lsapi/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "antigravity/lsapi/lsapi_testing.h"
#include "base/context.h"

namespace pellora::lsapi {
namespace {

using base::Context;
using testing::endMessage;
using testing::reply;
using testing::stubRequest;
using testing::stubServer;
using testing::updateMessage;

// A stream over fixed bytes, handed out a few at a time.
std::unique_ptr<Stream> over(std::string bytes) {
  // The bytes and the read position sit behind shared pointers because a std::function may be
  // copied, and the copies have to advance one common position.
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto at = std::make_shared<std::size_t>(0);
  return std::make_unique<Stream>([data, at](char* buf, std::size_t n) -> base::Result<std::size_t> {
    // The cap of 7 makes an envelope arrive in pieces, so the reader has to join a payload across
    // reads. Once the position reaches the end k is 0, which is how a ByteSource reports the end
    // of input.
    std::size_t k = std::min({n, data->size() - *at, std::size_t{7}});
    std::memcpy(buf, data->data() + *at, k);
    *at += k;
    return k;
  });
}

// Builds the 5-byte prefix alone, so a test can announce a length that the bytes after it don't
// honour. The length goes high byte first: 268435457 is 0x10000001 and becomes 10 00 00 01.
std::string header(std::uint8_t flags, std::uint32_t length) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(flags);
  h[1] = static_cast<char>(length >> 24);
  h[2] = static_cast<char>(length >> 16);
  h[3] = static_cast<char>(length >> 8);
  h[4] = static_cast<char>(length);
  return h;
}

// The uneven spacing and the number 2.50 are deliberate: a decoder that parsed and rewrote the
// JSON would change them and fail the raw comparisons. The indices 4, 5 and 6 pair with the three
// steps by position.
const char* kUpdate =
    R"({"conversationId":"c1", "status":"CASCADE_RUN_STATUS_RUNNING","executorMetadata":{"terminationReason":"","cascadeConfig":{"z":1, "a":  2.50}},)"
    R"("mainTrajectoryUpdate":{"stepsUpdate":{"indices":[4,5,6],"steps":[)"
    R"({"type":"CORTEX_STEP_TYPE_USER_INPUT","status":"CORTEX_STEP_STATUS_DONE","userInput":{"items":[{"text":"hi"}],"tags":["pellora:r1","other","pellora:"],"userAgentSpec":{"k" : true}}},)"
    R"({"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_WAITING","requestedInteraction":{"permission":{"resource":{"action":"command","target":"npm test"}}}},)"
    R"({"type":"CORTEX_STEP_TYPE_USER_INPUT","userInput":{"tags":["pellora:r1"]}}],"totalLength":7}}})";

TEST(StreamTest, UpdatesKeepTheirRawTexts) {
  // Next passes over the null update and returns the one behind it, while NextRaw further down
  // hands out the same null as text.
  auto s = over(updateMessage("null") + updateMessage(kUpdate) + endMessage());
  auto u = s->Next();
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Raw, kUpdate);
  EXPECT_EQ(u->status, "CASCADE_RUN_STATUS_RUNNING");
  EXPECT_EQ(u->executorMetadata->cascadeConfig, R"({"z":1, "a":  2.50})");
  const auto& steps = u->mainTrajectoryUpdate->stepsUpdate->steps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]->UserInput->userAgentSpec, R"({"k" : true})");
  EXPECT_EQ(steps[1]->RequestedInteraction->Raw, R"({"permission":{"resource":{"action":"command","target":"npm test"}}})");
  EXPECT_EQ(steps[1]->RequestedInteraction->Permission->resource.target, "npm test");
  EXPECT_TRUE(steps[0]->HasTag("other"));
  EXPECT_FALSE(steps[1]->HasTag("other"));
  // Only indexed steps are listed; a tag equal to the prefix counts; later wins.
  auto tags = u->TaggedSteps("pellora:");
  // Steps 4 and 6 both carry "pellora:r1", so 6 replaces 4; "other" lacks the prefix.
  EXPECT_EQ(tags, (std::map<std::string, std::int64_t>{{"pellora:", 4}, {"pellora:r1", 6}}));
  EXPECT_TRUE(StateUpdate{}.TaggedSteps("pellora:").empty());
  auto end = s->Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF()));

  auto raw = over(updateMessage("null") + updateMessage(kUpdate));
  EXPECT_EQ(raw->NextRaw().value_or("?"), "null");
  EXPECT_EQ(raw->NextRaw().value_or("?"), kUpdate);
}

// How a stream ends, from a clean end to a message that cannot be true.
TEST(StreamTest, Ends) {
  // Both flags are checked for every row, so a false one asserts that the error is not that
  // sentinel; "unexpected EOF" must not pass for a clean end.
  struct Case {
    std::string bytes;
    std::string text;
    bool eof = false;
    bool tokenRefused = false;
  } cases[] = {
      {"", "EOF", true},
      {endMessage(""), "EOF", true},
      {endMessage("{}"), "EOF", true},
      {endMessage(R"({"error":{"code":"unauthenticated","message":"who"}})"),
       "antigravity: the language server refused the token: who", false, true},
      {endMessage(R"({"error":{"code":"internal","message":"boom"}})"), "antigravity API: 0 internal: boom"},
      {header(0, 268435457), "antigravity stream: a 268435457 byte message is not believable"},
      {header(0, 268435456), "EOF", true},
      {header(0, 10) + "{\"up", "unexpected EOF"},
      {header(0, 3).substr(0, 2), "unexpected EOF"},
      {frame("[1]"), "antigravity stream: json: cannot unmarshal array into Go value of type lsapi.streamMessage"},
  };
  // 268435456 (2^28) is the largest length accepted, one more is refused from the header alone.
  // With no payload byte after the header the result is EOF; with 4 of 10 bytes present, or a
  // header cut to 2 bytes, it is "unexpected EOF".
  for (const Case& c : cases) {
    auto got = over(c.bytes)->Next();
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.text);
    EXPECT_EQ(Is(got.error(), ErrEOF()), c.eof) << c.text;
    EXPECT_EQ(Is(got.error(), ErrTokenRefused()), c.tokenRefused) << c.text;
  }
  // A message that does not decode leaves the stream readable.
  auto s = over(frame("{\"update\":{\"status\":5}}") + updateMessage(R"({"status":"X"})"));
  // The numeric status fails only in decoding, after the whole envelope was consumed, so the next
  // read starts on an envelope boundary.
  EXPECT_FALSE(s->Next());
  EXPECT_EQ(s->Next().value_or(StateUpdate{}).status, "X");
}

TEST(StreamTest, OpensWithAFramedRequestAndReadsAsItArrives) {
  stubServer stub([&](const stubRequest& r, int fd) {
    if (r.headers.at("x-codeium-csrf-token") != "tok") return reply(fd, 401, "bad token", "text/plain");
    testing::streamHead(fd);
    testing::sendAll(fd, updateMessage(R"({"status":"CASCADE_RUN_STATUS_IDLE"})"));
    // No end message is sent, which leaves a further Next waiting. The poll returns early when the
    // client closes, and its 50 ms limit lets the loop notice that the stub is stopping.
    while (!stub.stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return;
    }
  });
  Client c{stub.addr(), "tok", nullptr};
  auto snap = c.Snapshot(Context::Background(), "c1", "pellora-reply");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->status, "CASCADE_RUN_STATUS_IDLE");
  // Taken before the later streams are opened, so exactly one request is expected.
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/exa.language_server_pb.LanguageServerService/StreamAgentStateUpdates");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/connect+json");
  EXPECT_EQ(reqs[0].headers["connect-protocol-version"], "1");
  EXPECT_EQ(reqs[0].body, frame(R"({"conversationId":"c1","subscriberId":"pellora-reply"})"));

  // A stream closed from another thread ends its read.
  auto stream = c.StreamAgentStateUpdates(Context::Background(), "c1", "pellora");
  ASSERT_TRUE(stream);
  // Uses up the only update the stub sends; the next read can then end only through Close.
  ASSERT_TRUE((*stream)->Next());
  // Declared after `stream`, the jthread is joined before the stream it refers to is destroyed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*stream)->Close();
  });
  EXPECT_FALSE((*stream)->Next());

  Client wrong{stub.addr(), "other", nullptr};
  auto refused = wrong.StreamAgentStateUpdates(Context::Background(), "c1", "pellora");
  // The 401 surfaces when the stream is opened, not at the first Next, and the response body
  // becomes the end of the message.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrTokenRefused()));
  EXPECT_EQ(refused.error().Message(), "antigravity: the language server refused the token: bad token");
}

}  // namespace
}  // namespace pellora::lsapi
