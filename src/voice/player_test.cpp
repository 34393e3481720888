#include "voice/player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voice/system_engine.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using testutil::FakePrograms;
using Runs = std::vector<std::vector<std::string>>;

TEST(PlayerTest, TakesTheFirstPlayerOfTheTableWithItsFixedArguments) {
  FakePrograms fakes({"play", "mpv", "ffplay"});
  const Player player = FindPlayer();
  ASSERT_TRUE(player.Available());
  EXPECT_EQ(player.Name(), fakes.File("ffplay"));

  ASSERT_TRUE(player.Play(base::Context::Background(), "/tmp/clip.mp3"));
  EXPECT_EQ(fakes.Runs(), (Runs{{"ffplay", "-autoexit", "-nodisp", "-loglevel", "quiet", "/tmp/clip.mp3"}}));
}

TEST(PlayerTest, WithoutAPlayerNothingPlays) {
  FakePrograms fakes({"say"});
  const Player player = FindPlayer();
  EXPECT_FALSE(player.Available());
  EXPECT_EQ(player.Name(), "none");
  auto played = player.Play(base::Context::Background(), "/tmp/clip.mp3");
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().Message(), "no audio player found: install ffplay, mpv or sox");
}

TEST(PlayerTest, AFailingOrCancelledPlayerIsAnErrorNamingIt) {
  FakePrograms fakes({"play"});
  const Player player = FindPlayer();
  fakes.Set("FAKE_EXIT", "3");
  auto failed = player.Play(base::Context::Background(), "/tmp/a.wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), fakes.File("play") + ": exit status 3");
  EXPECT_EQ(fakes.Runs(), (Runs{{"play", "-q", "/tmp/a.wav"}}));

  fakes.Set("FAKE_EXIT", "0");
  fakes.Set("FAKE_SLEEP", "5");
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto killed = player.Play(ctx, "/tmp/a.wav");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(base::HasPrefix(killed.error().Message(), fakes.File("play") + ": ")) << killed.error().Message();
}

TEST(SystemEngineTest, ListsTheEnglishVoicesOnceSorted) {
  FakePrograms fakes({"say"});
  fakes.Output(
      "Samantha            en_US    # Hello, my name is Samantha.\n"
      "Bad News            en_US    # The light you see...\n"
      "Amelie              fr_FR    # Bonjour.\n"
      "Daniel en_GB    # one blank only: no match\n"
      "Karen               en_AU    # Hi.\n"
      "garbage\n");
  auto engine = FindSystem();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Name(), "system");

  auto voices = engine->Voices(base::Context::Background());
  ASSERT_TRUE(voices) << voices.error().Message();
  EXPECT_EQ(*voices, (std::vector<std::string>{"Bad News", "Karen", "Samantha"}));
  ASSERT_TRUE(engine->Voices(base::Context::Background()));
  EXPECT_EQ(fakes.Runs(), (Runs{{"say", "-v", "?"}}));  // the list is kept
}

TEST(SystemEngineTest, AnEmptyListingIsAskedAgainAndFailuresSayWhat) {
  FakePrograms fakes({"say"});
  auto engine = FindSystem();
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->Voices(base::Context::Background()));
  fakes.Set("FAKE_EXIT", "1");
  auto failed = engine->Voices(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "listing voices: exit status 1");
  EXPECT_EQ(fakes.Runs().size(), 2u);

  auto spoken = engine->Speak(base::Context::Background(), "Hi", "");
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().Message(), "say: exit status 1");
}

TEST(SystemEngineTest, SpeaksTheTextAsGivenAfterTheVoice) {
  FakePrograms fakes({"say"});
  auto engine = FindSystem();
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->Speak(base::Context::Background(), "   ", "Karen"));  // runs nothing
  ASSERT_TRUE(engine->Speak(base::Context::Background(), " -v Build passed. ", ""));
  ASSERT_TRUE(engine->Speak(base::Context::Background(), "Done.", "Bad News"));
  EXPECT_EQ(fakes.Runs(), (Runs{{"say", "--", " -v Build passed. "}, {"say", "-v", "Bad News", "--", "Done."}}));
}

TEST(SystemEngineTest, IsAbsentWithoutSay) {
  FakePrograms fakes({"ffplay"});
  EXPECT_EQ(FindSystem(), nullptr);
}

}  // namespace
}  // namespace pellora::voice
