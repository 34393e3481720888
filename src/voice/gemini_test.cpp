/*
 * Runs the engine against a stub HTTP server, so that splitting, the request, reply parsing and
 * WAV building are tested together. b64 and stepReply build the replies, and le32 reads header
 * fields back from the resulting clip. The checks rely on fixed offsets in that WAV: the file size
 * at 4, the rate at 24, the sample byte count at 40 and the samples from 44. WAV replies are made
 * with pcmToWAV itself, and two of them are then patched byte by byte.
 */
#include "voice/gemini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using testutil::StubAnswer;
using testutil::StubRequest;
using testutil::StubServer;
using testutil::bg;
using Names = std::vector<std::string>;

std::string b64(std::string_view s) { return base::Base64Encode(s); }
std::string b64(const Bytes& b) { return base::Base64Encode(b); }

// A reply whose steps carry one audio item.
std::string stepReply(const std::string& data, const std::string& type) {
  // Both arguments go in unescaped, so they must hold no quotes or backslashes; base64 and the
  // media types used here qualify.
  return R"({"steps":[{"type":"model_output","content":[{"type":"audio","data":")" + data + R"(","mime_type":")" +
         type + R"("}]}]})";
}

// A reader of the test's own, since the engine's wavLE32 is in an unnamed namespace and cannot be
// reached from here.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Leaves two traces: the "mp3" prefix shows that its output was used, and got shows which type it
// was handed.
class GeminiMarkingCompressor : public Compressor {
 public:
  Clip Compress(const base::Context&, const Bytes& audio, const std::string& type) override {
    got = type;
    Bytes out = audio;
    out.insert(out.begin(), {'m', 'p', '3'});
    return Clip{out, "audio/mpeg"};
  }
  std::string got;
};

TEST(GeminiTest, SendsOneRequestPerPieceAndWrapsTheSamplesAsWAV) {
  StubServer server([](const StubRequest&) { return StubAnswer{200, stepReply(b64("abcd"), "audio/L16;codec=pcm;rate=16000"), "application/json"}; });
  Gemini engine;
  engine.APIKey = "AIzaTestKey123456";
  engine.Model = "gemini-tts";
  // The extra slash must not show up in the path checked below.
  engine.BaseURL = server.URL() + "/";

  auto clip = engine.Synthesize(bg(), "Hello there.", "");
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_EQ(clip->Type, "audio/wav");
  // 44 header bytes and 4 of samples make 48; the size field leaves out the first 8, which gives
  // 40.
  ASSERT_EQ(clip->Audio.size(), 48u);
  EXPECT_EQ(std::string(clip->Audio.begin(), clip->Audio.begin() + 4), "RIFF");
  EXPECT_EQ(le32(clip->Audio, 4), 40u);
  EXPECT_EQ(le32(clip->Audio, 24), 16000u);
  EXPECT_EQ(le32(clip->Audio, 28), 32000u);
  EXPECT_EQ(le32(clip->Audio, 40), 4u);
  EXPECT_EQ(std::string(clip->Audio.begin() + 44, clip->Audio.end()), "abcd");

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1beta/interactions");
  EXPECT_EQ(got[0].header.Get("x-goog-api-key"), "AIzaTestKey123456");
  EXPECT_FALSE(got[0].header.Has("Authorization"));
  // The body is compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(got[0].body,
            R"({"generation_config":{"speech_config":[{"voice":"Kore"}]},"input":[{"content":[{"text":"Hello there.","type":"text"}],"type":"user_input"}],"model":"gemini-tts","response_format":{"mime_type":"audio/l16","sample_rate":24000,"type":"audio"}})");

  // With a compressor, the WAV goes through it.
  auto compressor = std::make_shared<GeminiMarkingCompressor>();
  engine.Compressor = compressor;
  auto compressed = engine.Synthesize(bg(), "Hello there.", "Puck");
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->Type, "audio/mpeg");
  EXPECT_EQ(compressor->got, "audio/wav");
  EXPECT_EQ(std::string(compressed->Audio.begin(), compressed->Audio.begin() + 7), "mp3RIFF");
  EXPECT_TRUE(base::Contains(server.Requests().back().body, R"("voice":"Puck")"));
}

TEST(GeminiTest, ChoosesTheAudioOfTheReply) {
  const Bytes wav8 = [] {
    Bytes w = pcmToWAV(Bytes{1, 2, 3, 4}, 8000);
    // The sample width is at 34: 12 bytes of RIFF and WAVE, 8 of chunk header, then 14 into the
    // format chunk's body.
    w[34] = 8;  // 8-bit samples
    return w;
  }();
  const Bytes wavUnsized = [] {
    Bytes w = pcmToWAV(Bytes{1, 2, 3, 4, 5, 6}, 22050);
    // Clears the sample byte count at 40 to 43; wavPCM must then take the rest of the file, 50 -
    // 36 - 8 = 6 bytes.
    w[40] = w[41] = w[42] = w[43] = 0;
    return w;
  }();
  struct Case {
    std::string name;
    std::string reply;
    std::string samples;  // or the error
    int rate = 24000;
    bool fails = false;
  };
  // In the first case two audio items are present and the later one wins. With blanks around the
  // equals sign the name does not match, so the rate falls back to 24000. The single odd byte is
  // dropped, which leaves no audio at all.
  const std::vector<Case> cases = {
      {"text then audio",
       R"({"steps":[{"content":[{"type":"text","data":"aGk="},{"type":"audio","data":")" + b64("first") +
           R"("}]},{"content":[{"type":"audio","data":")" + b64("2nd!") + R"("}]}]})",
       "2nd!"},
      {"candidates",
       R"({"candidates":[{"content":{"parts":[{"inlineData":null},{"inlineData":{"mimeType":"audio/L16;rate=22050","data":")" +
           b64("cand") + R"("}}]}}]})",
       "cand", 22050},
      {"no rate", stepReply(b64("xy"), "audio/L16"), "xy"},
      {"blank around =", stepReply(b64("xy"), "audio/L16; rate = 16000"), "xy"},
      {"wav", stepReply(b64(pcmToWAV(Bytes{'w', 'a'}, 16000)), "audio/wav"), "wa", 16000},
      {"wav of size 0", stepReply(b64(wavUnsized), "audio/wav"), std::string{1, 2, 3, 4, 5, 6}, 22050},
      {"odd byte", stepReply(b64("abc"), "audio/L16"), "ab"},
      {"8-bit wav", stepReply(b64(wav8), "audio/wav"), "gemini: the reply's WAV has no 16-bit PCM in it", 0, true},
      {"no audio", R"({"steps":[{"content":[{"type":"text","data":"hi"}]}]})",
       R"(gemini: no audio in the reply: {"steps":[{"content":[{"type":"text","data":"hi"}]}]})", 0, true},
      {"not base64", stepReply("%%%", "audio/L16"), "gemini: the reply's audio could not be decoded", 0, true},
      {"not json", "<html>", "gemini: decoding the reply: ", 0, true},
      {"one odd byte", stepReply(b64("a"), "audio/L16"), "gemini: the speech engine returned no audio", 0, true},
  };
  for (const Case& c : cases) {
    StubServer server([&](const StubRequest&) { return StubAnswer{200, c.reply, "application/json"}; });
    Gemini engine;
    engine.BaseURL = server.URL();
    auto clip = engine.Synthesize(bg(), "Hi.", "Kore");
    if (c.fails) {
      ASSERT_FALSE(clip) << c.name;
      // Compared by prefix, because the JSON failure goes on with the parser's own words.
      EXPECT_TRUE(base::HasPrefix(clip.error().Message(), c.samples)) << c.name << ": " << clip.error().Message();
      continue;
    }
    ASSERT_TRUE(clip) << c.name << ": " << clip.error().Message();
    EXPECT_EQ(std::string(clip->Audio.begin() + 44, clip->Audio.end()), c.samples) << c.name;
    EXPECT_EQ(le32(clip->Audio, 24), static_cast<std::uint32_t>(c.rate)) << c.name;
    EXPECT_EQ(le32(clip->Audio, 40), c.samples.size()) << c.name;
  }
}

TEST(GeminiTest, PiecesOfDifferentRatesFail) {
  // Counts the requests so that only the first is answered at 24000 Hz; atomic because the handler
  // may run on another thread than the test.
  std::atomic<int> n{0};
  StubServer server([&](const StubRequest&) {
    const bool first = ++n == 1;
    return StubAnswer{200, stepReply(b64("abc"), first ? "audio/L16;rate=24000" : "audio/L16;rate=16000"), "application/json"};
  });
  Gemini engine;
  engine.BaseURL = server.URL();
  // The sentence is 40 bytes long, so 100 of them make 4000: more than one piece of 3000 holds,
  // less than two.
  std::string text;
  while (text.size() < 4000) text += "A sentence of some length to be spoken. ";
  auto clip = engine.Synthesize(bg(), text, "");
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().Message(), "gemini: piece 2 of 2 came sampled at 16000 Hz, the ones before it at 24000 Hz");

  // Pieces of one rate join, each without its stray last byte.
  n = 10;
  // The count goes on from 10, so no request is taken for the first and both are answered at 16000
  // Hz. Each "abc" loses its c, which joins to "abab".
  auto joined = engine.Synthesize(bg(), text, "");
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(std::string(joined->Audio.begin() + 44, joined->Audio.end()), "abab");
}

TEST(GeminiTest, FailedRepliesAndVoices) {
  const std::string key = "AIzaTestKey123456";
  // The reply repeats the key, to show that the error text carries [key] in its place.
  StubServer server([&](const StubRequest&) { return StubAnswer{403, "key " + key + " is not valid", "text/plain"}; });
  Gemini engine;
  engine.APIKey = key;
  engine.BaseURL = server.URL();
  auto clip = engine.Synthesize(bg(), "Hi.", "");
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().Message(), "gemini: 403 Forbidden (the API key was refused): key [key] is not valid");

  const Names all = engine.Voices(bg()).value_or(Names{});
  ASSERT_EQ(all.size(), 30u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.front(), "Achernar");
  EXPECT_EQ(all.back(), "Zubenelgenubi");
  engine.Pool = {"Puck", "Kore"};
  EXPECT_EQ(engine.Voices(bg()).value_or(Names{}), (Names{"Kore", "Puck"}));
  EXPECT_EQ(engine.Name(), "gemini");

  // The parameter's name matches in any case, and a zero is passed over for the next rate.
  EXPECT_EQ(rateOf("audio/L16;RATE=8000"), 8000);
  EXPECT_EQ(rateOf("audio/L16; rate=0; rate=16000"), 16000);
  EXPECT_EQ(rateOf("audio/L16; rate=fast"), 24000);
  EXPECT_EQ(le32(pcmToWAV({}, 0), 24), 24000u);
}

}  // namespace
}  // namespace pellora::voice
