/*
 * Checks Fallback with scripted engines: which side speaks, in what voice, what health is recorded
 * and what is logged. FallbackFixture joins a primary whose answers the test supplies, a secondary
 * that puts the asked voice into its audio, and a list of log lines. A test gets a clip through
 * say and compares it with the voices the secondary was asked for, Health and the lines. The
 * primary runs in its own task, so the scripted engine guards its records with a lock.
 */
#include "voice/fallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "voice/unavailable.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using namespace std::chrono_literals;
using testutil::bytes;
using SynthFunc = std::function<base::Result<Clip>(const base::Context&, const std::string& voice)>;

base::Result<Clip> audio(std::string_view s) { return Clip{bytes(s), "audio/mpeg"}; }

// A synthesizing engine whose answers the test decides. It keeps its own
// state, since a primary that overran may still be running after the call.
class ScriptedEngine : public Engine, public Synthesizer {
 public:
  explicit ScriptedEngine(SynthFunc synth, std::vector<std::string> voices = {})
      : synth(std::move(synth)), voices(std::move(voices)) {}
  std::string Name() const override { return "local"; }
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override {
    return base::Fail("not used");
  }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override {
    // Counted so that a test can tell a kept pool from a repeated listing.
    ++listings;
    return voices;
  }
  base::Status PlayAudio(const base::Context&, const Bytes& audio, const std::string& type) override {
    std::lock_guard lock(mu);
    played.push_back(std::string(audio.begin(), audio.end()) + " " + type);
    return {};
  }
  // Records the voice and lets go of the lock before running synth, so a slow script does not hold
  // up Asked.
  base::Result<Clip> Synthesize(const base::Context& ctx, const std::string&, const std::string& voice) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(voice);
    }
    return synth(ctx, voice);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }

  // Tests may replace this between calls, but not while a call is running, as no lock covers it.
  SynthFunc synth;
  std::vector<std::string> voices;
  std::atomic<int> listings{0};
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<std::string> played;
};

// A primary that only speaks.
class SpeakingEngine : public Engine {
 public:
  std::string Name() const override { return "system"; }
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override {
    return std::vector<std::string>{};
  }
};

struct FallbackFixture {
  std::shared_ptr<ScriptedEngine> primary;
  // The audio names the voice it was asked for, so a clip shows which substitute was chosen.
  std::shared_ptr<ScriptedEngine> secondary = std::make_shared<ScriptedEngine>(
      [](const base::Context&, const std::string& voice) { return audio("stand-in " + voice); });
  std::vector<std::string> lines;
  Fallback fallback;

  // The default pool ava, bob, cat is already sorted, so cat sits at position 2.
  explicit FallbackFixture(SynthFunc synth, std::vector<std::string> voices = {"ava", "bob", "cat"})
      : primary(std::make_shared<ScriptedEngine>(std::move(synth), std::move(voices))) {
    fallback.Primary = primary;
    fallback.Secondary = secondary;
    fallback.Budget = 400ms;  // room for a loaded machine to start the primary's task
    // The callback holds this, so the fixture must not be copied or moved while it is in use.
    fallback.Logf = base::LogFunc([this](std::string_view line) { lines.emplace_back(line); });
  }
  base::Result<Clip> say(const std::string& voice = "cat", const base::Context& ctx = base::Context::Background()) {
    return fallback.Synthesize(ctx, "Build passed.", voice);
  }
};

TEST(FallbackTest, APrimaryInTimeSpeaksAlone) {
  FallbackFixture f([](const base::Context&, const std::string&) { return audio("local audio"); });
  EXPECT_EQ(f.fallback.Name(), "local");
  auto clip = f.say();
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_EQ(clip->Audio, bytes("local audio"));
  EXPECT_TRUE(f.secondary->Asked().empty());
  EXPECT_TRUE(f.lines.empty());
  EXPECT_FALSE(f.fallback.Health().PrimaryFailing);

  ASSERT_TRUE(f.fallback.Speak(base::Context::Background(), "Hi", "ava"));
  // Speak plays through the primary; the record is the bytes, a space and the MIME type.
  EXPECT_EQ(f.primary->played, std::vector<std::string>{"local audio audio/mpeg"});
}

TEST(FallbackTest, APrimaryPastItsBudgetIsReplacedAtOnce) {
  // The primary ignores its context and answers late; that answer is dropped.
  FallbackFixture f([](const base::Context&, const std::string&) {
    // Five times the budget, and more than the 1500 ms allowed below, so the check fails if the
    // call waits for the primary. The lambda captures nothing, since it may still be asleep when
    // the test ends.
    std::this_thread::sleep_for(2000ms);
    return audio("late");
  });
  const auto start = std::chrono::steady_clock::now();
  auto clip = f.say("cat");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_EQ(clip->Audio, bytes("stand-in luna"));  // "cat" is the third of ava, bob, cat

  const FallbackHealth health = f.fallback.Health();
  EXPECT_TRUE(health.PrimaryFailing);
  EXPECT_EQ(health.PrimaryErr, "took longer than 400ms");
  EXPECT_FALSE(health.PrimarySince.IsZero());
  EXPECT_FALSE(health.SecondaryFailing);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(
      f.lines[0], "speech: local failed (took longer than 400ms); spoke \"cat\" as luna through the fallback in "))
      << f.lines[0];
}

TEST(FallbackTest, FailuresAndEmptyAudioAreReplacedAndRecorded) {
  // One counter steps the primary through an error, an empty clip, a wrapped deadline and a
  // success, one for each say call.
  std::atomic<int> calls{0};
  FallbackFixture f([&](const base::Context&, const std::string&) -> base::Result<Clip> {
    switch (++calls) {
      // 300 bytes exceed both limits: the health text is cut at 200, the reason in the log line at
      // 160.
      case 1: return base::Fail(std::string(300, 'x'));
      case 2: return Clip{};
      // Fails at once, but its deadline kind makes it count as an overrun, so the recorded reason
      // is the budget rather than this text.
      case 3: return base::Fail(base::Errorf("synthesis: %w", base::Error("wait", base::ErrorKind::kDeadline)));
      default: return audio("back");
    }
  });
  ASSERT_TRUE(f.say());
  FallbackHealth health = f.fallback.Health();
  EXPECT_EQ(health.PrimaryErr, std::string(200, 'x') + "…");
  const base::Time since = health.PrimarySince;

  ASSERT_TRUE(f.say());
  health = f.fallback.Health();
  EXPECT_EQ(health.PrimaryErr, "the speech engine returned no audio");
  EXPECT_EQ(health.PrimarySince, since);  // the run of failures goes on

  ASSERT_TRUE(f.say());
  EXPECT_EQ(f.fallback.Health().PrimaryErr, "took longer than 400ms");  // a deadline in the primary's error

  // One success clears the flag, the text and the start time together.
  ASSERT_TRUE(f.say());
  health = f.fallback.Health();
  EXPECT_FALSE(health.PrimaryFailing);
  EXPECT_EQ(health.PrimaryErr, "");
  EXPECT_TRUE(health.PrimarySince.IsZero());
  // Four calls, three lines: a primary that succeeds logs nothing.
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_TRUE(base::HasPrefix(f.lines[0], "speech: local failed (" + std::string(160, 'x') + "…); spoke"))
      << f.lines[0];
}

TEST(FallbackTest, WhenBothFailTheErrorNamesBoth) {
  FallbackFixture f([](const base::Context&, const std::string&) -> base::Result<Clip> { return base::Fail("down"); });
  f.secondary->synth = [](const base::Context&, const std::string&) -> base::Result<Clip> {
    return base::Fail(base::Error("workersai: 401 Unauthorized: bad token", base::ErrorKind::kPermission));
  };
  auto failed = f.say();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "local: down; fallback: workersai: 401 Unauthorized: bad token");
  EXPECT_TRUE(failed.error().Is(base::ErrorKind::kPermission));  // the secondary's error stays reachable
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0],
            "speech: local failed (down) and the fallback failed too: workersai: 401 Unauthorized: bad token");
  const FallbackHealth health = f.fallback.Health();
  EXPECT_TRUE(health.PrimaryFailing);
  EXPECT_TRUE(health.SecondaryFailing);
  EXPECT_EQ(health.SecondaryErr, "workersai: 401 Unauthorized: bad token");

  // A clip without bytes counts as a failure of the secondary as well, with ErrNoAudio as its
  // text.
  f.secondary->synth = [](const base::Context&, const std::string&) { return base::Result<Clip>(Clip{}); };
  auto empty = f.say();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "local: down; fallback: the speech engine returned no audio");
}

TEST(FallbackTest, ACallerThatGivesUpGetsItsOwnErrorAndChangesNothing) {
  const base::Context ctx = base::Context::Background().WithCancel();
  // The primary keeps its own handle of the caller's context: it may still
  // be cancelling it while the caller, woken by that, has already returned.
  FallbackFixture f([ctx](const base::Context& budget, const std::string&) -> base::Result<Clip> {
    // Cancels the caller's context from inside the primary, when Synthesize is certainly under
    // way.
    ctx.Cancel();
    budget.Wait();  // ends with the caller's context
    return base::Fail(*budget.Err());
  });
  // Long enough that the caller's cancellation, not the budget, ends the wait.
  f.fallback.Budget = 10s;
  auto cancelled = f.say("cat", ctx);
  ASSERT_FALSE(cancelled);
  // Synthesize may wake through the ended context or the primary's error; either way it finds ctx
  // done and returns the caller's error before asking the secondary or noting anything.
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
  EXPECT_TRUE(f.secondary->Asked().empty());
  EXPECT_FALSE(f.fallback.Health().PrimaryFailing);
  EXPECT_TRUE(f.lines.empty());
}

TEST(FallbackTest, EachVoiceHasOneFixedSubstitute) {
  std::vector<std::string> many;
  for (char c = 'a'; c <= 'r'; ++c) many.push_back(std::string(1, c) + "-voice");  // 18, listed unsorted
  // Puts r-voice first and a-voice last. Positions taken from this order would be wrong for
  // r-voice, so the expected names depend on the pool being sorted.
  std::swap(many.front(), many.back());
  FallbackFixture f([](const base::Context&, const std::string&) -> base::Result<Clip> { return base::Fail("x"); },
                    many);
  // Sorted, c-voice is at position 2, the same as cat in the default pool, and so it gets luna
  // too.
  ASSERT_TRUE(f.say("c-voice"));
  ASSERT_TRUE(f.say("q-voice"));   // position 16 wraps around
  ASSERT_TRUE(f.say("r-voice"));   // position 17
  ASSERT_TRUE(f.say(""));          // not listed: FNV-1a of "" is 0x811c9dc5
  // The name is not in the pool, so the hash picks; asked twice, it has to give the same
  // substitute.
  ASSERT_TRUE(f.say("unlisted"));
  ASSERT_TRUE(f.say("unlisted"));
  const auto asked = f.secondary->Asked();
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0], "luna");
  EXPECT_EQ(asked[1], "thalia");
  EXPECT_EQ(asked[2], "apollo");
  EXPECT_EQ(asked[3], "zeus");
  EXPECT_EQ(asked[4], asked[5]);
  EXPECT_EQ(f.primary->listings, 1);  // the pool is listed once

  // With no voices listed the pool stays empty, and the hash picks for whatever name is asked.
  FallbackFixture unlisted([](const base::Context&, const std::string&) -> base::Result<Clip> {
    return base::Fail("x");
  }, {});
  ASSERT_TRUE(unlisted.say("a"));  // FNV-1a of "a" is 0xe40c292c
  EXPECT_EQ(unlisted.secondary->Asked(), std::vector<std::string>{"cora"});
}

TEST(FallbackTest, VoicesComeFromThePrimaryUnchanged) {
  // zed before amy shows that sorting touches the pool and not the returned list.
  FallbackFixture f([](const base::Context&, const std::string&) { return audio("a"); }, {"zed", "amy"});
  EXPECT_EQ(f.fallback.Voices(base::Context::Background()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"zed", "amy"}));
}

TEST(FallbackTest, APrimaryWithoutAudioCanOnlyBeWarmedAsANoOp) {
  Fallback f;
  f.Primary = std::make_shared<SpeakingEngine>();
  f.Secondary = std::make_shared<Unavailable>();
  // SpeakingEngine is no Synthesizer, so the call fails before the secondary is asked.
  auto synth = f.Synthesize(base::Context::Background(), "Hi", "");
  ASSERT_FALSE(synth);
  EXPECT_EQ(synth.error().Message(), "system cannot synthesize");
  auto played = f.PlayAudio(base::Context::Background(), bytes("x"), "audio/mpeg");
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().Message(), "system cannot play audio");
  // It is no Warmer either, and Warm then returns success without doing anything.
  EXPECT_TRUE(f.Warm(base::Context::Background(), "ava"));
  EXPECT_FALSE(f.Alignment("Hi", bytes("x")).has_value());
}

}  // namespace
}  // namespace pellora::voice
