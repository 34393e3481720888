// Speech: how long audio plays, and the engine a configuration selects.
#include "daemon/speech/speech_testing.h"
#include "daemon/speech/speech.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/port_testing.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/speech/configured_engine.h"
#include "voice/engine.h"
#include "voice/log_engine.h"
#include "voice/elevenlabs.h"
#include "voice/gemini.h"
#include "voice/openai.h"
#include "voice/timings.h"
#include "voice/unavailable.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;

// Checks three things without a running daemon: the playing time estimated from raw bytes, the
// engine object that a config.json and the environment select, and whether the word timer gets a
// silence detector. The engine tests write a config through engineFor, then cast the result to the
// expected class, where a null cast means the wrong engine was chosen. They also read the log
// file, which grows through a whole test, so they look for substrings and not for the full text.
TEST(AudioLengthTest, FromTheWavHeaderElseBySize) {
  EXPECT_EQ(estimateAudioDuration({}, "audio/wav"), std::chrono::seconds(2));
  // A WAV of one second at 32000 bytes a second.
  std::vector<std::uint8_t> wav(44 + 32000, 0);
  std::memcpy(wav.data(), "RIFF", 4);
  // Little-endian 0x7d00 is 32000; bytes 30 and 31 stay zero from the fill. Bytes 40 to 43, where
  // a plain WAV header keeps its data size, are zero too, so the length has to come from the bytes
  // that are there. Were the header ignored, 32044 bytes at 16000 a second would give about 2 s,
  // so the expected 1 s shows that the byte rate was used.
  wav[28] = 0x00, wav[29] = 0x7d;  // byte rate 32000, little-endian
  EXPECT_EQ(estimateAudioDuration(wav, "audio/wav"), std::chrono::seconds(1));
  // Not WAV: a second per 16000 bytes, at least 1 s and at most 300 s.
  EXPECT_EQ(estimateAudioDuration(std::vector<std::uint8_t>(48000), "audio/mpeg"), std::chrono::seconds(3));
  EXPECT_EQ(estimateAudioDuration(std::vector<std::uint8_t>(10), "audio/mpeg"), std::chrono::seconds(1));
  // 6,400,000 bytes would be 400 s by size, which the upper limit cuts to 300 s.
  EXPECT_EQ(estimateAudioDuration(std::vector<std::uint8_t>(16000 * 400), "audio/mpeg"), std::chrono::seconds(300));
}

// The command line's engine: the daemon's own selection for the settings,
// with no daemon running.
class ConfiguredEngineTest : public speechtest::SandboxDaemon {
 protected:
  // Goes through the real config::Load, so environment variables have to be set before the call.
  // Each call replaces `cfg`, and the settings of the call before are destroyed. A failed load is
  // reported with EXPECT and an explicit null return, because ASSERT works only in functions that
  // return void; callers therefore check the pointer first.
  std::shared_ptr<voice::Engine> engineFor(const std::string& config) {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", config);
    auto loaded = config::Load();
    EXPECT_TRUE(loaded) << loaded.error().Message();
    if (!loaded) return nullptr;
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    return ConfiguredEngine(*cfg, logger);
  }
};

TEST_F(ConfiguredEngineTest, TheConfiguredEngineIsSelected) {
  auto log = engineFor(R"({"engine": "log"})");
  ASSERT_TRUE(log);
  EXPECT_TRUE(std::dynamic_pointer_cast<voice::Log>(log));
  EXPECT_EQ(log->Name(), "log");

  // A cloud engine without its key stands as unavailable, with the reason
  // the voice check shows and the voices it would offer.
  auto cloud = engineFor(R"({"engine": "openai"})");
  // The cast gives null for any other engine class, so the next assertion is what proves that the
  // placeholder was chosen. It still answers to the name of the engine that was asked for.
  auto unavailable = std::dynamic_pointer_cast<voice::Unavailable>(cloud);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->Name(), "openai");
  EXPECT_EQ(unavailable->Reason, "no OpenAI API key: put it in " + sandbox.state() +
                                     "/openai.key or set OPENAI_API_KEY, or run `pellora setup`");
  // With no voices configured, this pins the size of the pool offered for this engine; a change to
  // that list has to be matched here.
  EXPECT_EQ(unavailable->Pool.size(), 13u);
}

TEST_F(ConfiguredEngineTest, AMissingKeyGivesAPlaceholderWithItsVoices) {
  auto gemini = std::dynamic_pointer_cast<voice::Unavailable>(engineFor(R"({"engine": "gemini"})"));
  ASSERT_TRUE(gemini);
  // One text is expected in three places: the Reason field, the log line and the error of a
  // synthesis attempt. Changing the wording in one of them alone breaks this test.
  const std::string reason = "no Gemini API key: put it in " + sandbox.state() +
                             "/gemini.key or set GEMINI_API_KEY, or run `pellora setup`";
  EXPECT_EQ(gemini->Reason, reason);
  EXPECT_EQ(gemini->Pool, config::DefaultGeminiVoices());
  EXPECT_THAT(logged(), HasSubstr("engine: gemini chosen, but " + reason + ". Briefings wait until it has one"));
  auto said = gemini->Synthesize(base::Context::Background(), "Hi", "Kore");
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().Message(), reason);

  // A configured voice list replaces the default pool even while the key is missing.
  auto pooled = std::dynamic_pointer_cast<voice::Unavailable>(
      engineFor(R"({"engine": "gemini", "gemini_tts_voices": ["Puck"]})"));
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->Pool, std::vector<std::string>{"Puck"});

  auto eleven = std::dynamic_pointer_cast<voice::Unavailable>(engineFor(R"({"engine": "elevenlabs"})"));
  ASSERT_TRUE(eleven);
  // With no key, asking this placeholder for voices succeeds with an empty list; it is not an
  // error, unlike asking it for speech would be for the Gemini one above.
  auto voices = eleven->Voices(base::Context::Background());
  ASSERT_TRUE(voices);
  EXPECT_TRUE(voices->empty());
}

TEST_F(ConfiguredEngineTest, AKeyBuildsTheCloudEngine) {
  sandbox.Setenv("OPENAI_API_KEY", "sk-test-abcdef123456");
  // The overridden host is a loopback port meant to have no listener, so the test needs no real
  // service; it checks how the engine is set up, not what it says.
  const std::string closed = "http://127.0.0.1:" + std::to_string(base::ClosedPort());
  sandbox.Setenv("PELLORA_OPENAI_BASE_URL", closed);
  auto openai = std::dynamic_pointer_cast<voice::OpenAI>(engineFor(R"({"engine": "openai"})"));
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->APIKey, "sk-test-abcdef123456");
  EXPECT_EQ(openai->Model, "gpt-4o-mini-tts");
  EXPECT_EQ(openai->BaseURL, closed);
  ASSERT_TRUE(openai->HTTP);
  EXPECT_EQ(openai->HTTP->Options().timeout, std::chrono::seconds(60));
  EXPECT_THAT(logged(), HasSubstr("engine: openai (gpt-4o-mini-tts) with no audio player here, so it is heard only "
                                  "on the app\n"));
  EXPECT_THAT(logged(), HasSubstr("engine: OpenAI host overridden to " + closed + "\n"));

  sandbox.Setenv("GEMINI_API_KEY", "AIzaTestKey123456");
  // Plain http to an address other than this machine: the engine is still built as Gemini, and the
  // log has to say that the key is withheld. The loopback override above is also plain http, but
  // only its override line is checked.
  sandbox.Setenv("PELLORA_GEMINI_BASE_URL", "http://192.168.1.5:8080");
  auto gemini = std::dynamic_pointer_cast<voice::Gemini>(
      engineFor(R"({"engine": "gemini", "gemini_tts_model": "gemini-tts"})"));
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->Model, "gemini-tts");
  // Gemini is given 90 s per request, where the OpenAI and ElevenLabs engines in this test are
  // given 60 s.
  EXPECT_EQ(gemini->HTTP->Options().timeout, std::chrono::seconds(90));
  EXPECT_TRUE(gemini->Compressor);
  EXPECT_THAT(logged(), HasSubstr("engine: http://192.168.1.5:8080 is plain http to another machine, so the Gemini "
                                  "API key is not sent to it"));

  sandbox.Setenv("ELEVENLABS_API_KEY", "sk_eleven_test_key_1");
  auto eleven = std::dynamic_pointer_cast<voice::ElevenLabs>(
      engineFor(R"({"engine": "elevenlabs", "elevenlabs_model": "eleven_v3"})"));
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->Model, "eleven_v3");
  EXPECT_EQ(eleven->HTTP.Options().timeout, std::chrono::seconds(60));
  EXPECT_THAT(logged(), HasSubstr("engine: elevenlabs with no audio player here, so it is heard only on the app"));
}

TEST_F(ConfiguredEngineTest, TheWordTimerUsesFFmpegWhenItCan) {
  const base::LogFunc logf(logger);
  const std::string script = sandbox.bin() + "/my-ffmpeg";
  // The same file is tried twice and only its mode changes: with 0644 the timer has no silence
  // detector and the log names the path, with 0755 the detector is set.
  config::testing::Sandbox::Write(script, "#!/bin/sh\n");
  ::chmod(script.c_str(), 0644);
  config::Resolved settings;
  settings.FFmpegPath = script;
  EXPECT_FALSE(newWordTimer(settings, logf).Silences);
  EXPECT_THAT(logged(), HasSubstr("captions: ffmpeg_path " + script + " is not an executable file, so word timings "
                                  "are estimated without the pauses in the audio"));
  ::chmod(script.c_str(), 0755);
  EXPECT_TRUE(newWordTimer(settings, logf).Silences);
}

}  // namespace
}  // namespace pellora::daemon
