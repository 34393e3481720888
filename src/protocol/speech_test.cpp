/*
 * Checks the audio frame byte by byte and the speech records against their exact JSON text. The
 * frame tests take a frame apart again by its length byte and pin the refusals at the 255 byte
 * limit. The record tests compare whole strings, so they fix the order of the members as well as
 * which ones are left out when empty. The last test decodes messages as an app would send them,
 * good and bad.
 */
#include "protocol/speech.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

// Copies by length and not up to a zero byte, so audio with zeros inside arrives whole.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(AudioFrame, LengthByteIdThenAudio) {
  struct Case {
    std::string id;
    std::string audio;
    // The expected length byte, written out by hand so that it does not come from the same size()
    // the encoder uses.
    std::uint8_t first;
  };
  // The ids cover one, two and four byte characters and the longest length allowed; the last audio
  // holds zero bytes, which must not end it early.
  const Case cases[] = {
      {"u1", "RIFF....", 2},
      {"é", "x", 2},                 // one character, two bytes
      {"🎙", "", 4},                  // an empty audio: the length byte and the id only
      {std::string(255, 'a'), "ab", 255},
      {"r7.0", std::string("\0\xff\0", 3), 4},
  };
  for (const auto& c : cases) {
    auto audio = Bytes(c.audio);
    auto frame = EncodeAudioFrame(c.id, audio);
    ASSERT_TRUE(frame) << c.id;
    // Asserted before the slices below, which would run past the end of a shorter frame. For "u1"
    // it is 1 + 2 + 8 = 11.
    ASSERT_EQ(frame->size(), 1 + c.id.size() + c.audio.size());
    EXPECT_EQ((*frame)[0], c.first);
    EXPECT_EQ(std::string(frame->begin() + 1, frame->begin() + 1 + c.id.size()), c.id);
    EXPECT_EQ(std::string(frame->begin() + 1 + c.id.size(), frame->end()), c.audio);
  }
}

TEST(AudioFrame, RefusesEmptyAndOverlongIds) {
  auto audio = Bytes("abc");
  auto empty = EncodeAudioFrame("", audio);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "audio frame needs an audio id");

  // One byte over the limit; the 255 byte id in the test above is the other side of the same edge.
  auto long_id = EncodeAudioFrame(std::string(256, 'a'), audio);
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().Message(), "audio id is 256 bytes, maximum is 255");

  // 128 two-byte characters: 256 bytes, though only 128 characters.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "é";
  auto wide_id = EncodeAudioFrame(wide, audio);
  ASSERT_FALSE(wide_id);
  EXPECT_EQ(wide_id.error().Message(), "audio id is 256 bytes, maximum is 255");
}

// A line with no audio, words, scene or flow; the tests below add what they need to a copy.
Speaking Line() {
  Speaking line;
  line.session_id = "s1";
  line.turn_id = "t1";
  line.identity = {.name = "Web", .voice = "v", .colour = "#000000"};
  line.project = "web";
  line.text = "Tests pass.";
  // Half a second after the epoch, so the text must show the fraction as "00:00:00.5Z".
  line.ts = base::Time::Unix(0, 500'000'000).UTC();
  return line;
}

TEST(Speaking, WithoutAudioHasNoAudioMembers) {
  EXPECT_EQ(Encoded(Line()),
            R"({"type":"speaking","session_id":"s1","turn_id":"t1",)"
            R"("identity":{"name":"Web","voice":"v","colour":"#000000"},"project":"web",)"
            R"("text":"Tests pass.","needs_input":false,"ts":"1970-01-01T00:00:00.5Z"})");
}

TEST(Speaking, WithAudioWordsSceneAndFlow) {
  Speaking line = Line();
  line.audio_id = "u3";
  line.audio_format = "mp3";
  line.words = {{.word = "Tests", .start_ms = 0, .end_ms = 310}, {.word = "pass.", .start_ms = 310, .end_ms = 700}};
  line.scene_id = "sc1";
  line.scene_word = 1;
  line.flow = FlowRef{.id = "f", .part = 0, .gen = 2};
  std::string text = Encoded(line);
  EXPECT_EQ(text,
            R"({"type":"speaking","session_id":"s1","turn_id":"t1",)"
            R"("identity":{"name":"Web","voice":"v","colour":"#000000"},"project":"web",)"
            R"("text":"Tests pass.","needs_input":false,"ts":"1970-01-01T00:00:00.5Z","audio_id":"u3",)"
            R"("audio_format":"mp3","words":[{"word":"Tests","start_ms":0,"end_ms":310},)"
            R"({"word":"pass.","start_ms":310,"end_ms":700}],"scene_id":"sc1","scene_word":1,)"
            R"("flow":{"id":"f","part":0,"gen":2}})");
  // Decoding and encoding again must give the same text. That compares the records without an
  // equality operator, and a filled member that from_json forgot would go missing here.
  auto back = json::Decode<Speaking>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(Encoded(*back), text);
}

TEST(SpeechRecords, OmitRulesAndFixedTypes) {
  EXPECT_EQ(Encoded(Spoken{.session_id = "s", .turn_id = "t"}),
            R"({"type":"spoken","session_id":"s","turn_id":"t"})");
  EXPECT_EQ(Encoded(Spoken{.session_id = "s", .turn_id = "t", .audio_id = "u1", .error = "speech failed"}),
            R"({"type":"spoken","session_id":"s","turn_id":"t","audio_id":"u1","error":"speech failed"})");

  // Part 0 stays in the text although it is zero, while the empty text, audio and words are left
  // out beside the error.
  Speech part{.request_id = "q", .session_id = "s", .turn_id = "t", .kind = "answer", .part = 0, .last = true};
  part.error = "there is nothing to read for that turn";
  EXPECT_EQ(Encoded(part), R"({"type":"speech","request_id":"q","session_id":"s","turn_id":"t","kind":"answer",)"
                           R"("part":0,"last":true,"error":"there is nothing to read for that turn"})");

  // Both word and ms are 0 here, yet only ms may be missing from the text.
  EXPECT_EQ(Encoded(Playback{.audio_id = "u1", .state = "paused"}),
            R"({"type":"playback","audio_id":"u1","state":"paused","word":0})");
  EXPECT_EQ(Encoded(Unplayable{.audio_id = "u1"}), R"({"type":"unplayable","audio_id":"u1"})");
  EXPECT_EQ(Encoded(NothingToPlay{}), R"({"type":"nothing_to_play"})");
  EXPECT_EQ(Encoded(NothingToPlay{.reason = "nothing is waiting"}),
            R"({"type":"nothing_to_play","reason":"nothing is waiting"})");
  EXPECT_EQ(Encoded(Heard{.audio_id = "u9"}), R"({"type":"heard","audio_id":"u9"})");
  EXPECT_EQ(Encoded(SpeechCancel{.request_id = "q"}), R"({"type":"speech_cancel","request_id":"q"})");
}

TEST(SpeechRecords, ReadingAppMessages) {
  // The record has no "v", so this also shows that an unknown member is passed over and not
  // refused.
  auto request = json::Decode<SpeechRequest>(
      R"({"type":"speech_request","request_id":"q1","session_id":"s","turn_id":"t","kind":"summary","v":2})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_id, "q1");
  EXPECT_EQ(request->kind, "summary");

  auto playback = json::Decode<Playback>(R"({"type":"playback","audio_id":"u1","state":"playing","word":4})");
  ASSERT_TRUE(playback);
  EXPECT_EQ(playback->word, 4);
  EXPECT_EQ(playback->ms, 0);

  // In turn: a string for a number, a fraction for an int, a number above the 2147483647 a 32-bit
  // int holds, and a number for a string. The last is refused for its audio_id, since the type is
  // not compared.
  for (std::string_view bad : {R"({"type":"playback","word":"4"})", R"({"type":"playback","ms":2.5})",
                               R"({"type":"playback","word":99999999999})", R"({"type":"heard","audio_id":7})"}) {
    EXPECT_FALSE(json::Decode<Playback>(bad)) << bad;
  }
}

}  // namespace
}  // namespace pellora::protocol
