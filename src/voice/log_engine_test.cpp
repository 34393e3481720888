/*
 * Checks the logging engine's exact lines, its fixed voices, and the waiting with a positive rate,
 * measured on the real clock.
 */
#include "voice/log_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pellora::voice {
namespace {

using namespace std::chrono_literals;

// Collects what the engine logs. The callback holds a pointer to this fixture, so the fixture must
// not be copied or moved.
struct LogFixture {
  std::vector<std::string> lines;
  Log engine{base::LogFunc([this](std::string_view line) { lines.emplace_back(line); })};
};

TEST(LogEngineTest, WritesEachUtteranceAsOneLogLine) {
  LogFixture f;
  EXPECT_EQ(f.engine.Name(), "log");
  ASSERT_TRUE(f.engine.Speak(base::Context::Background(), "Build passed.\nTwo warnings\r\nleft.", "ava"));
  ASSERT_TRUE(f.engine.Speak(base::Context::Background(), "Hi", ""));
  EXPECT_EQ(f.lines, (std::vector<std::string>{"[ava would say] Build passed. Two warnings left.", "[ would say] Hi"}));

  auto voices = f.engine.Voices(base::Context::Background());
  ASSERT_TRUE(voices.has_value());
  EXPECT_EQ(*voices, (std::vector<std::string>{"voice-1", "voice-2", "voice-3", "voice-4", "voice-5", "voice-6"}));
}

TEST(LogEngineTest, APositiveRateTakesAsLongAsSayingTheTextWould) {
  LogFixture f;
  f.engine.Rate = 10ms;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.engine.Speak(base::Context::Background(), "thirteen byte", "v"));  // 13 / 6 + 1 = 3 words
  // Only the lower bound is checked, as a busy machine may take longer: 3 words at 10 ms each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = f.engine.Speak(ctx, "thirteen byte", "v");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
  // The cancelled utterance was logged too, because Speak writes its line before it waits.
  EXPECT_EQ(f.lines.size(), 2u);
}

}  // namespace
}  // namespace pellora::voice
