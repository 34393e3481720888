#include "voice/openai_speech.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "voice/playback.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using testutil::StubAnswer;
using testutil::StubRequest;
using testutil::StubServer;

TEST(OpenAISpeechTest, FailedRepliesGiveTheStatusAHintAndAMaskedExcerpt) {
  const std::string key = "sk-test-abcdef123456";
  StubServer server([&](const StubRequest& r) {
    if (r.path == "/401") return StubAnswer{401, "Incorrect API key provided: " + key + "\n\n  retry", "text/plain"};
    if (r.path == "/429") return StubAnswer{429, "slow down", "text/plain"};
    if (r.path == "/500") return StubAnswer{500, std::string(500, 'e'), "text/plain"};
    if (r.path == "/json-body") return StubAnswer{200, "{\"error\":\"" + key + "\"}", "audio/mpeg"};
    if (r.path == "/empty") return StubAnswer{200, "", "audio/mpeg"};
    if (r.path == "/typed") return StubAnswer{200, "RIFF", "audio/wav; codecs=1"};
    return StubAnswer{200, "OggS", ""};
  });
  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"/401", "401 Unauthorized (the API key was refused): Incorrect API key provided: [key] retry"},
      {"/429", "429 Too Many Requests (rate limited, or the account is out of credit): slow down"},
      {"/500", "500 Internal Server Error: " + std::string(400, 'e')},
      {"/json-body", R"(no audio in the reply: {"error":"[key]"})"},
      {"/empty", "no audio in the reply: "},
  };
  const openAISpeechRequest request{.model = "", .input = "Hi", .voice = "", .response_format = "opus", .instructions = ""};
  for (const Case& c : cases) {
    auto failed = openAISpeech(base::Context::Background(), nullptr, server.URL(c.path), key, request);
    ASSERT_FALSE(failed) << c.path;
    EXPECT_EQ(failed.error().Message(), c.error) << c.path;
  }

  auto typed = openAISpeech(base::Context::Background(), nullptr, server.URL("/typed"), "", request);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->Type, "audio/wav; codecs=1");  // a named type is kept
  auto untyped = openAISpeech(base::Context::Background(), nullptr, server.URL("/untyped"), "", request);
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->Type, "audio/ogg");  // derived from the format asked for

  const auto got = server.Requests();
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer " + key);
  EXPECT_EQ(got[0].body, R"({"input":"Hi","response_format":"opus"})");
  EXPECT_FALSE(got.back().header.Has("Authorization"));
}

TEST(OpenAISpeechTest, ExcerptsAndExtensions) {
  EXPECT_EQ(snippet("  error:\n  two  words \t"), "error: two words");
  EXPECT_EQ(snippet(std::string(390, 'a') + "          bbbb"), std::string(390, 'a'));

  struct Case {
    const char* type;
    const char* extension;
  };
  const Case cases[] = {{"audio/mpeg", ".mp3"},   {"AUDIO/MPEG; charset=x", ".mp3"}, {"audio/x-flac", ".flac"},
                        {"audio/ogg", ".ogg"},    {"application/ogg", ".ogg"},       {"audio/aac", ".aac"},
                        {"audio/opus", ".opus"},  {"audio/vnd.wave", ".wav"},        {"", ".wav"},
                        {"text/html", ".wav"}};
  for (const Case& c : cases) EXPECT_EQ(extensionFor(c.type), c.extension) << c.type;
}

TEST(PlaybackTest, WritesEachClipToAFileOfItsOwn) {
  auto first = writeTemp(Bytes{'I', 'D', '3'}, "audio/mpeg");
  auto second = writeTemp(Bytes{'I', 'D', '3'}, "audio/mpeg");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(base::HasPrefix(base::Base(*first), "pellora-"));
  EXPECT_TRUE(base::HasSuffix(*first, ".mp3"));
  EXPECT_EQ(base::ReadFile(*first).value_or(""), "ID3");
  EXPECT_EQ(base::Stat(*first)->Perm(), 0600u);
  (void)base::Remove(*first);
  (void)base::Remove(*second);

  // Empty audio makes no file and needs no player.
  EXPECT_TRUE(playBytes(base::Context::Background(), Player(), {}, "audio/mpeg"));
}

}  // namespace
}  // namespace pellora::voice
