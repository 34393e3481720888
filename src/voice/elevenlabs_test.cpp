/*
 * Runs the ElevenLabs engine against a local stub HTTP server and checks both what it sends and
 * what it makes of the answers. Each test points BaseURL at a stub whose handler picks its answer
 * by call count or by the text in the request body. Synthesize has to come before Alignment, since
 * the engine gives word times only for audio it has returned itself. The tests cover the voice
 * list, word timings, error texts, the escaping of voice ids and the limit on remembered clips.
 */
#include "voice/elevenlabs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using namespace std::chrono_literals;
using testutil::StubAnswer;
using testutil::StubRequest;
using testutil::StubServer;
using testutil::bg;
using testutil::bytes;
using Names = std::vector<std::string>;

// Five characters of 0.1 s each. The blank at 0.2 to 0.3 s parts the words, so "Hi" runs from the
// start of H to the end of i, 0 to 200 ms, and "to" from 300 to 500 ms.
const std::string kTimed =
    R"({"audio_base64":")" + base::Base64Encode(std::string_view("ID3clip")) +
    R"(","alignment":{"characters":["H","i"," ","t","o"],"character_start_times_seconds":[0,0.1,0.2,0.3,0.4],)"
    R"("character_end_times_seconds":[0.1,0.2,0.3,0.4,0.5]}})";

TEST(ElevenLabsTest, VoicesAreAskedForUntilKnown) {
  const std::string key = "sk_eleven_test_key_1";
  std::atomic<int> calls{0};
  StubServer server([&](const StubRequest&) {
    // The refusal repeats the key in its body, so the test can see that the engine's error text
    // carries [key] in its place.
    if (++calls == 1) return StubAnswer{401, "invalid api key " + key, "application/json"};
    return StubAnswer{200, R"({"voices":[{"voice_id":"zed","name":"Z"},{"voice_id":"","name":"none"},{"voice_id":"abc","name":"A"}]})",
                      "application/json"};
  });
  ElevenLabs engine;
  engine.APIKey = key;
  engine.BaseURL = server.URL();
  auto refused = engine.Voices(bg());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "listing voices: 401 Unauthorized (the API key was refused): invalid api key [key]");
  // The stub lists zed, an entry with an empty id, and abc; the result is sorted and leaves the
  // empty id out.
  EXPECT_EQ(engine.Voices(bg()).value_or(Names{}), (Names{"abc", "zed"}));
  EXPECT_EQ(engine.Voices(bg()).value_or(Names{}), (Names{"abc", "zed"}));
  // Three calls but two requests: the failed listing was not kept, the good one was.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(server.Requests()[1].path, "/v1/voices");
  EXPECT_EQ(server.Requests()[1].header.Get("xi-api-key"), key);
}

TEST(ElevenLabsTest, CharacterTimesBecomeTheClipsWords) {
  StubServer server([](const StubRequest& r) {
    if (base::Contains(r.body, "plain")) return StubAnswer{200, "ID3plain", "audio/mpeg"};
    if (base::Contains(r.body, "untimed")) {
      return StubAnswer{200, R"({"audio_base64":")" + base::Base64Encode(std::string_view("ID3u")) + R"(","alignment":null})",
                        "application/json"};
    }
    if (base::Contains(r.body, "silent")) return StubAnswer{200, R"({"audio_base64":""})", "application/json"};
    if (base::Contains(r.body, "busy")) return StubAnswer{429, "slow\ndown", "text/plain"};
    // The charset parameter must not keep the answer from being read as JSON.
    return StubAnswer{200, kTimed, "application/json; charset=utf-8"};
  });
  ElevenLabs engine;
  engine.APIKey = "sk_eleven_test_key_1";
  engine.Model = "eleven_flash_v2_5";
  engine.BaseURL = server.URL();

  auto clip = engine.Synthesize(bg(), "Hi to ", "voice1");
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_EQ(clip->Audio, bytes("ID3clip"));
  EXPECT_EQ(clip->Type, "audio/mpeg");
  const StubRequest sent = server.Requests().back();
  EXPECT_EQ(sent.path, "/v1/text-to-speech/voice1/with-timestamps");
  EXPECT_EQ(sent.raw_query, "output_format=mp3_44100_128");
  EXPECT_EQ(sent.body, R"({"text":"Hi to ","model_id":"eleven_flash_v2_5"})");
  EXPECT_EQ(sent.header.Get("xi-api-key"), "sk_eleven_test_key_1");

  // The text differs from the one spoken only in its outer white space, and the timings are still
  // found.
  auto words = engine.Alignment(" Hi to\n", clip->Audio);
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 2u);
  EXPECT_EQ((*words)[0].Text, "Hi");
  EXPECT_EQ((*words)[0].Start, 0ms);
  EXPECT_EQ((*words)[0].End, 200ms);
  EXPECT_EQ((*words)[1].Text, "to");
  EXPECT_EQ((*words)[1].Start, 300ms);
  EXPECT_EQ((*words)[1].End, 500ms);
  // Both the text and the audio bytes must match: here a letter is added to one, then a byte to
  // the other.
  EXPECT_FALSE(engine.Alignment("Hi too", clip->Audio));
  EXPECT_FALSE(engine.Alignment("Hi to", bytes("ID3clip!")));

  auto plain = engine.Synthesize(bg(), "plain", "voice1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Audio, bytes("ID3plain"));
  EXPECT_FALSE(engine.Alignment("plain", plain->Audio));
  auto untimed = engine.Synthesize(bg(), "untimed", "voice1");
  ASSERT_TRUE(untimed);
  EXPECT_FALSE(engine.Alignment("untimed", untimed->Audio));

  const auto failure = [&](const std::string& text, const std::string& voice) {
    auto r = engine.Synthesize(bg(), text, voice);
    return r ? std::string("no error") : r.error().Message();
  };
  EXPECT_EQ(failure("silent", "voice1"), "synthesis returned no audio");
  EXPECT_EQ(failure("busy", "voice1"),
            "synthesis: 429 Too Many Requests (rate limited, or the account is out of credit): slow down");
  // An empty voice id must fail before anything is sent, so the request count may not move.
  const std::size_t before = server.Requests().size();
  EXPECT_EQ(failure("Hi", ""), "no voice id assigned");
  EXPECT_EQ(server.Requests().size(), before);

  // A voice id stays one path segment.
  ASSERT_TRUE(engine.Synthesize(bg(), "Hi", "a/b?c=d e"));
  // Left unescaped, the ? in the id would start the query early.
  EXPECT_EQ(server.Requests().back().raw_query, "output_format=mp3_44100_128");
  EXPECT_TRUE(base::HasSuffix(server.Requests().back().path, "/with-timestamps"));
  EXPECT_EQ(pathEscape("a/b?c=d e;f,g@h:i"), "a%2Fb%3Fc=d%20e%3Bf%2Cg@h:i");
  EXPECT_EQ(pathEscape("21m00Tcm4TlvDq8ikWAM"), "21m00Tcm4TlvDq8ikWAM");
}

TEST(ElevenLabsTest, KeepsTheTimingsOfThe48NewestClips) {
  std::atomic<int> n{0};
  StubServer server([&](const StubRequest&) {
    // The number makes each clip's bytes differ, so 49 calls with the same text leave 49 distinct
    // clips to remember.
    const std::string audio = "ID3-" + std::to_string(++n);
    return StubAnswer{200,
                      R"({"audio_base64":")" + base::Base64Encode(std::string_view(audio)) +
                          R"(","alignment":{"characters":["H","i"],"character_start_times_seconds":[0,0.1],"character_end_times_seconds":[0.1,0.2]}})",
                      "application/json"};
  });
  ElevenLabs engine;
  engine.BaseURL = server.URL();
  std::vector<Bytes> clips;
  for (int i = 0; i < 49; ++i) {
    auto clip = engine.Synthesize(bg(), "Hi", "v");
    ASSERT_TRUE(clip);
    clips.push_back(clip->Audio);
  }
  // One clip over the limit pushes out the oldest, so index 0 is gone while 1, now the oldest, is
  // still known.
  EXPECT_FALSE(engine.Alignment("Hi", clips[0]));
  EXPECT_TRUE(engine.Alignment("Hi", clips[1]));
  EXPECT_TRUE(engine.Alignment("Hi", clips[48]));
}

}  // namespace
}  // namespace pellora::voice
