#include "voice/openai.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using testutil::StubAnswer;
using testutil::StubRequest;
using testutil::StubServer;
using testutil::bg;
using Names = std::vector<std::string>;

// About `bytes` bytes of short sentences.
std::string sentencesOfBytes(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += "Sentence number " + std::to_string(i) + " is short. ";
  return text.substr(0, bytes);
}

TEST(OpenAITest, LongTextsGoOutInPiecesAndComeBackAsOneMP3) {
  int n = 0;
  StubServer server([&](const StubRequest&) { return StubAnswer{200, "mp3-" + std::to_string(++n) + ";", "audio/mp3"}; });
  OpenAI engine;
  engine.APIKey = "sk-test-abcdef123456";
  engine.Model = "gpt-4o-mini-tts";
  engine.Instructions = "Calm.";
  engine.BaseURL = server.URL() + "//";

  auto clip = engine.Synthesize(bg(), sentencesOfBytes(9000), "");
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_EQ(std::string(clip->Audio.begin(), clip->Audio.end()), "mp3-1;mp3-2;mp3-3;");
  EXPECT_EQ(clip->Type, "audio/mpeg");

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  std::string rejoined;
  for (const StubRequest& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/audio/speech");
    EXPECT_EQ(r.header.Get("Authorization"), "Bearer sk-test-abcdef123456");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    auto body = json::Parse(r.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["voice"], "marin");
    EXPECT_EQ((*body)["model"], "gpt-4o-mini-tts");
    EXPECT_EQ((*body)["response_format"], "mp3");
    EXPECT_EQ((*body)["instructions"], "Calm.");
    const std::string input = (*body)["input"].get<std::string>();
    EXPECT_LE(input.size(), 4000u);
    rejoined += input + " ";
  }
  EXPECT_EQ(base::Fields(rejoined), base::Fields(sentencesOfBytes(9000)));  // in order, nothing lost

  // Empty model and instructions are left out; a voice given is used.
  OpenAI bare;
  bare.BaseURL = server.URL();
  ASSERT_TRUE(bare.Synthesize(bg(), "Hi.", "nova"));
  EXPECT_EQ(server.Requests().back().body, R"({"input":"Hi.","voice":"nova","response_format":"mp3"})");
  EXPECT_FALSE(server.Requests().back().header.Has("Authorization"));
  auto blank = bare.Synthesize(bg(), " \n ", "nova");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Audio.empty());
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(OpenAITest, AFailedPieceFailsTheWhole) {
  const std::string key = "sk-test-abcdef123456";
  int n = 0;
  StubServer server([&](const StubRequest&) {
    if (++n == 2) return StubAnswer{429, "Quota exceeded for key " + key + ".\n Check your plan.", "text/plain"};
    return StubAnswer{200, "mp3", "audio/mpeg"};
  });
  OpenAI engine;
  engine.APIKey = key;
  engine.BaseURL = server.URL();
  auto clip = engine.Synthesize(bg(), sentencesOfBytes(9000), "alloy");
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().Message(),
            "openai: 429 Too Many Requests (rate limited, or the account is out of credit): Quota exceeded for key "
            "[key]. Check your plan.");
  EXPECT_EQ(server.Requests().size(), 2u);  // nothing after the failure
}

TEST(OpenAITest, Voices) {
  OpenAI engine;
  engine.Model = "TTS-1";
  EXPECT_EQ(engine.Voices(bg())->size(), 9u);
  engine.Model = "tts-1-hd";
  EXPECT_EQ(engine.Voices(bg())->size(), 9u);
  engine.Model = "gpt-4o-mini-tts";
  const Names all = engine.Voices(bg()).value_or(Names{});
  ASSERT_EQ(all.size(), 13u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), "marin"), all.end());
  engine.Pool = {"verse", "ash"};
  EXPECT_EQ(engine.Voices(bg()).value_or(Names{}), (Names{"ash", "verse"}));
  EXPECT_EQ(engine.Name(), "openai");
}

}  // namespace
}  // namespace pellora::voice
