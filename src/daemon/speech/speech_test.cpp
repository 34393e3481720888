// Speech: how long audio plays, and the engine a configuration selects.
#include "daemon/speech/speech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/speech/configured_engine.h"
#include "voice/engine.h"
#include "voice/log_engine.h"
#include "voice/unavailable.h"

namespace pellora::daemon {
namespace {

TEST(AudioLengthTest, FromTheWavHeaderElseBySize) {
  EXPECT_EQ(estimateAudioDuration({}, "audio/wav"), std::chrono::seconds(2));
  // A WAV of one second at 32000 bytes a second.
  std::vector<std::uint8_t> wav(44 + 32000, 0);
  std::memcpy(wav.data(), "RIFF", 4);
  wav[28] = 0x00, wav[29] = 0x7d;  // byte rate 32000, little-endian
  EXPECT_EQ(estimateAudioDuration(wav, "audio/wav"), std::chrono::seconds(1));
  // Not WAV: a second per 16000 bytes, at least 1 s and at most 300 s.
  EXPECT_EQ(estimateAudioDuration(std::vector<std::uint8_t>(48000), "audio/mpeg"), std::chrono::seconds(3));
  EXPECT_EQ(estimateAudioDuration(std::vector<std::uint8_t>(10), "audio/mpeg"), std::chrono::seconds(1));
  EXPECT_EQ(estimateAudioDuration(std::vector<std::uint8_t>(16000 * 400), "audio/mpeg"), std::chrono::seconds(300));
}

// The command line's engine: the daemon's own selection for the settings,
// with no daemon running.
class ConfiguredEngineTest : public testing::Test {
 protected:
  std::shared_ptr<voice::Engine> engineFor(const std::string& config) {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", config);
    auto loaded = config::Load();
    EXPECT_TRUE(loaded) << loaded.error().Message();
    if (!loaded) return nullptr;
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    return ConfiguredEngine(*cfg, logger);
  }
  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  std::unique_ptr<config::Resolved> cfg;
};

TEST_F(ConfiguredEngineTest, TheConfiguredEngineIsSelected) {
  auto log = engineFor(R"({"engine": "log"})");
  ASSERT_TRUE(log);
  EXPECT_TRUE(std::dynamic_pointer_cast<voice::Log>(log));
  EXPECT_EQ(log->Name(), "log");

  // A cloud engine this build lacks stands as unavailable, with the reason
  // the voice check shows.
  auto cloud = engineFor(R"({"engine": "openai"})");
  auto unavailable = std::dynamic_pointer_cast<voice::Unavailable>(cloud);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->Name(), "openai");
  EXPECT_THAT(unavailable->Reason, testing::HasSubstr("openai"));
}

}  // namespace
}  // namespace pellora::daemon
