/*
 * Exercises the queue with fake engines that record what they are asked to speak, synthesise or
 * play, while a Fixture records the callbacks and log lines in a list of its own. The text "hold"
 * keeps the worker inside a RecordingEngine until release is closed, so items queued meanwhile
 * stay waiting. Waiting for a named event tells a test how far the worker has come. The Events
 * object given to an engine is declared before the fixture, because the worker may write to it
 * until the queue is destroyed.
 */
#include "voice/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/signal.h"

namespace pellora::voice {
namespace {

using namespace std::chrono_literals;

Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string TextOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What the engine, the callbacks and the log saw, in order, from any thread.
class Events {
 public:
  void Add(std::string event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  // Waits until `event` has been seen, for at most 5 s; returns the events.
  std::vector<std::string> Until(const std::string& event) {
    std::unique_lock lock(mu_);
    // A timeout is not reported here: the caller gets the events so far, and its own expectations
    // fail on what is missing. Events seen before the call count too, so there is no race with the
    // worker.
    cv_.wait_for(lock, 5s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    return events_;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// An engine whose behaviour each test sets; by default it synthesises the
// text's own bytes as "audio/test" and plays without fault. A text "hold"
// waits for `release` (or its context) before it is synthesised or spoken.
class RecordingEngine : public Engine, public Synthesizer {
 public:
  // Keeps a reference, so `events` must outlive the engine.
  RecordingEngine(Events& events, std::string name = "fake") : events_(events), name_(std::move(name)) {}

  std::string Name() const override { return name_; }
  base::Status Speak(const base::Context& ctx, const std::string& text, const std::string& voice) override {
    events_.Add(name_ + " speak " + text + "/" + voice);
    return Hold(ctx, text);
  }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override { return std::vector<std::string>{}; }
  base::Status PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& type) override {
    events_.Add(name_ + " play " + TextOf(audio) + "/" + type);
    return play ? play(ctx) : base::Status();
  }
  base::Result<Clip> Synthesize(const base::Context& ctx, const std::string& text, const std::string& voice) override {
    // Recorded before Hold, so a test that sees this event knows the worker has taken the item out
    // and is busy with it.
    events_.Add(name_ + " synth " + text + "/" + voice);
    // A hold ended by its context fails here, before a test's own `synth` is asked.
    if (auto held = Hold(ctx, text); !held) return base::Fail(held.error());
    if (synth) return synth(ctx, text);
    return Clip{BytesOf(text), "audio/test"};
  }

  // Both hooks are read on the worker without a lock, so a test sets them before it queues an
  // item. An empty hook means the default behaviour.
  std::function<base::Result<Clip>(const base::Context&, const std::string&)> synth;
  std::function<base::Status(const base::Context&)> play;
  base::Signal release;

 private:
  base::Status Hold(const base::Context& ctx, const std::string& text) {
    if (text != "hold") return {};
    // Returns early with an error when the item's time limit passes or it is cancelled.
    return release.Wait(ctx);
  }

  Events& events_;
  const std::string name_;
};

// An engine that can only speak.
class SpeakOnly : public Engine {
 public:
  explicit SpeakOnly(Events& events) : events_(events) {}
  std::string Name() const override { return "speaker"; }
  base::Status Speak(const base::Context&, const std::string& text, const std::string& voice) override {
    events_.Add("speak " + text + "/" + voice);
    return {};
  }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override { return std::vector<std::string>{}; }

 private:
  Events& events_;
};

// A queue whose callbacks and log lines go to `events`: "audio ID bytes/type",
// "done ID ok" or "done ID error: text", "log line".
struct Fixture {
  // The time limit also bounds a "hold" that is never released, so a failing test cannot hang in
  // the queue's destructor.
  explicit Fixture(std::shared_ptr<Engine> engine, bool play_here = false, base::Duration timeout = 5s) {
    // This lambda and the two callbacks capture `this`, so a Fixture must stay where it was built.
    auto made = NewQueue(std::move(engine), timeout,
                         base::LogFunc([this](std::string_view line) { events.Add("log " + std::string(line)); }));
    // EXPECT rather than ASSERT, as the fatal form returns from the function and cannot be used in
    // a constructor.
    EXPECT_TRUE(made.has_value());
    queue = std::move(*made);
    queue->SetCallbacks(
        [this, play_here](const Item& item, const Bytes& audio, const std::string& type) {
          events.Add("audio " + item.ID + " " + TextOf(audio) + "/" + type);
          return play_here;
        },
        [this](const Item& item, const base::Status& outcome) {
          // An extra event that no test expects: it breaks the comparisons of the whole list if
          // speaking is still set when the done callback runs.
          if (!queue->Speaking().empty()) events.Add("still speaking at done");
          std::lock_guard lock(mu);
          // Stored before the done event is added, so a test that has seen the event can read the
          // outcome at once.
          outcomes.push_back(outcome);
          events.Add("done " + item.ID + (outcome ? std::string(" ok") : " error: " + outcome.error().Message()));
        });
  }

  void Say(const std::string& id, bool priority = false) {
    // The id doubles as the text, so Say("hold") blocks the engine. A failed ASSERT leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(queue->Enqueue(Item{.ID = id, .Text = id, .Label = "label " + id, .Priority = priority}));
  }

  // The ids of the items that reached the done callback, in order.
  std::vector<std::string> Done() {
    std::vector<std::string> ids;
    for (const auto& e : events.All()) {
      // In "done P1 ok" the id starts at 5 and the next space is at 7, so two characters, "P1",
      // are taken.
      if (e.starts_with("done ")) ids.push_back(e.substr(5, e.find(' ', 5) - 5));
    }
    return ids;
  }

  base::Status Outcome(std::size_t i) {
    std::lock_guard lock(mu);
    // Counted in the order of the done callbacks, not of the Enqueue calls; an index past the end
    // throws.
    return outcomes.at(i);
  }

  Events events;
  std::mutex mu;
  std::vector<base::Status> outcomes;
  // Last, so that it is destroyed first: its destructor waits for the worker, whose callbacks use
  // the members above.
  std::unique_ptr<Queue> queue;
};

TEST(QueueTest, PriorityItemsGoAheadOfOrdinaryOnesButNeverOfTheItemBeingSpoken) {
  Events engine_events;
  auto engine = std::make_shared<RecordingEngine>(engine_events);
  Fixture f(engine);
  f.Say("hold");
  // Without this wait the worker might not have taken "hold" yet, and P1 and P2 would go ahead of
  // it.
  engine_events.Until("fake synth hold/");
  EXPECT_EQ(f.queue->Speaking(), "label hold");

  f.Say("A");
  f.Say("B");
  f.Say("P1", true);
  f.Say("P2", true);
  // The four items just queued; "hold" has left the queue.
  EXPECT_EQ(f.queue->Depth(), 4u);

  engine->release.Close();
  // B is last in speaking order, so its done event means that all five have finished.
  f.events.Until("done B ok");
  EXPECT_EQ(f.Done(), (std::vector<std::string>{"hold", "P1", "P2", "A", "B"}));
  EXPECT_EQ(f.queue->Depth(), 0u);
  // No race with the worker: it clears the label before it calls the done callback.
  EXPECT_EQ(f.queue->Speaking(), "");
}

TEST(QueueTest, StopLetsTheItemBeingSpokenFinishAndLeavesTheRestUnspoken) {
  Events engine_events;
  auto engine = std::make_shared<RecordingEngine>(engine_events);
  Fixture f(engine);
  f.Say("hold");
  engine_events.Until("fake synth hold/");
  f.Say("later");

  // On a thread of its own, because Stop blocks until "hold" is released further down.
  std::thread stopper([&] { f.queue->Stop(); });
  // Once Enqueue fails the queue is closed and Stop is waiting for the worker.
  while (f.queue->Enqueue(Item{.ID = "probe"})) std::this_thread::yield();
  // Released only once the queue is known to be closed; any earlier and the worker could go on to
  // speak "later".
  engine->release.Close();
  stopper.join();

  EXPECT_EQ(f.Done(), std::vector<std::string>{"hold"});
  // Stop did not cancel the item: it ended as a success.
  EXPECT_TRUE(f.Outcome(0).has_value());
  EXPECT_GE(f.queue->Depth(), 1u);  // "later" and the probes that got in stay behind

  auto refused = f.queue->Enqueue(Item{.ID = "after"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "voice queue is closed");
  f.queue->Stop();  // a second Stop returns at once
  EXPECT_EQ(f.Done(), std::vector<std::string>{"hold"});
}

TEST(QueueTest, AudioIsOfferedToTheAppsAndPlayedHereOnlyWhenTheyAskForIt) {
  for (bool play_here : {false, true}) {
    SCOPED_TRACE(play_here);
    Events engine_events;
    Fixture f(std::make_shared<RecordingEngine>(engine_events), play_here);
    ASSERT_TRUE(f.queue->Enqueue(Item{.ID = "u1", .Text = "hello", .Voice = "ava"}));
    // Audio made ahead is used as it is: no synthesis.
    ASSERT_TRUE(f.queue->Enqueue(Item{.ID = "u2", .Text = "hi", .Audio = BytesOf("MADE"), .AudioType = "audio/mpeg"}));
    // Items are spoken in order, so u1 is done by then too.
    f.events.Until("done u2 ok");

    EXPECT_EQ(f.Done(), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(f.events.All()[0], "audio u1 hello/audio/test");
    // Each item leaves an audio event and then a done event, so u2's audio is at index 2, after
    // u1's pair.
    EXPECT_EQ(f.events.All()[2], "audio u2 MADE/audio/mpeg");
    if (play_here) {
      EXPECT_EQ(engine_events.All(), (std::vector<std::string>{"fake synth hello/ava", "fake play hello/audio/test",
                                                               "fake play MADE/audio/mpeg"}));
    } else {
      // With the answer false nothing is played, and u2, which brought its own audio, never
      // reaches the engine at all.
      EXPECT_EQ(engine_events.All(), std::vector<std::string>{"fake synth hello/ava"});
    }
  }
}

TEST(QueueTest, SpeakOnlyEngineSpeaksWhateverTheAudioCallbackAnswers) {
  for (bool play_here : {false, true}) {
    SCOPED_TRACE(play_here);
    Events engine_events;
    Fixture f(std::make_shared<SpeakOnly>(engine_events), play_here);
    ASSERT_TRUE(f.queue->Enqueue(Item{.ID = "u1", .Text = "hello", .Voice = "ava", .Audio = BytesOf("MADE"),
                                      .AudioType = "audio/mpeg"}));
    f.events.Until("done u1 ok");
    // Nothing stands between the id and the slash or after it: the callback gets empty audio and
    // an empty type even though the item carries MADE.
    EXPECT_EQ(f.events.All(), (std::vector<std::string>{"audio u1 /", "done u1 ok"}));
    EXPECT_EQ(engine_events.All(), std::vector<std::string>{"speak hello/ava"});
  }
}

TEST(QueueTest, OnlyAFailureToMakeTheAudioIsASynthesisError) {
  struct Case {
    std::string name;
    std::string text;
    std::function<base::Result<Clip>(const base::Context&, const std::string&)> synth;
    std::function<base::Status(const base::Context&)> play;
    std::string error;  // empty: success
    // Whether the outcome must hold a SynthesisError; a playback failure must not.
    bool synthesis = false;
  };
  const Case cases[] = {
      {"engine fails", "word", [](auto&, auto&) -> base::Result<Clip> { return base::Fail("quota exceeded"); }, nullptr,
       "quota exceeded", true},
      {"no audio for a word", "word", [](auto&, auto&) -> base::Result<Clip> { return Clip{}; }, nullptr,
       "the speech engine returned no audio", true},
      {"no audio for spaces", "   ", [](auto&, auto&) -> base::Result<Clip> { return Clip{}; }, nullptr, "", false},
      {"playing fails", "word", nullptr, [](auto&) -> base::Status { return base::Fail("no audio player found"); },
       "no audio player found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events engine_events;
    auto engine = std::make_shared<RecordingEngine>(engine_events);
    // Set before the item is queued, since the worker reads the hooks as soon as it has one.
    engine->synth = c.synth;
    engine->play = c.play;
    Fixture f(engine, /*play_here=*/true);
    // The label differs from the id, so the expected log line shows which of the two it names.
    ASSERT_TRUE(f.queue->Enqueue(Item{.ID = "u1", .Text = c.text, .Label = "Ada"}));
    f.events.Until(c.error.empty() ? "done u1 ok" : "done u1 error: " + c.error);

    const base::Status outcome = f.Outcome(0);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.has_value());
      EXPECT_EQ(f.events.All().back(), "done u1 ok");
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().Message(), c.error);
    EXPECT_EQ(AsSynthesisError(outcome.error()).has_value(), c.synthesis);
    // Exactly one log line, before the done callback; no audio offered for
    // audio that was never made.
    std::vector<std::string> expected;
    // Only the playback failure comes after the audio was made and offered, so only it has this
    // event.
    if (!c.synthesis) expected.push_back("audio u1 word/audio/test");
    expected.push_back("log speech failed for \"Ada\" via fake: " + c.error);
    expected.push_back("done u1 error: " + c.error);
    EXPECT_EQ(f.events.All(), expected);
  }
}

TEST(QueueTest, TheTimeLimitEndsTheEngineCallAndTheQueueGoesOn) {
  Events engine_events;
  auto engine = std::make_shared<RecordingEngine>(engine_events);
  // A limit of 50 ms, far below the 5 s that Until waits, so "hold" times out and "next" is still
  // seen in time.
  Fixture f(engine, false, 50ms);
  f.Say("hold");  // never released: only the time limit ends it
  f.Say("next");
  f.events.Until("done next ok");

  EXPECT_EQ(f.Done(), (std::vector<std::string>{"hold", "next"}));
  const base::Status timed_out = f.Outcome(0);
  ASSERT_FALSE(timed_out.has_value());
  // The wrapping keeps the kind of the cause: the same error answers as a deadline and as a
  // SynthesisError.
  EXPECT_TRUE(timed_out.error().Is(base::ErrorKind::kDeadline));
  EXPECT_TRUE(AsSynthesisError(timed_out.error()).has_value());
}

TEST(QueueTest, WithoutAnEngineItemsFinishAtOnce) {
  Fixture f(nullptr);
  EXPECT_EQ(f.queue->Engine(), "none");
  EXPECT_EQ(f.queue->EngineRef(), nullptr);
  EXPECT_EQ(f.queue->Speaking(), "");
  f.Say("u1");
  f.events.Until("done u1 ok");
  // No audio event and no log line: without an engine neither the audio callback nor the logger is
  // called.
  EXPECT_EQ(f.events.All(), std::vector<std::string>{"done u1 ok"});
}

TEST(QueueTest, ANewEngineServesFromTheNextItem) {
  Events engine_events;
  auto first = std::make_shared<RecordingEngine>(engine_events, "first");
  auto second = std::make_shared<RecordingEngine>(engine_events, "second");
  Fixture f(first, /*play_here=*/true);
  f.Say("hold");
  engine_events.Until("first synth hold/");
  // Swapped while the worker is inside the first engine. Engine() reports the new one at once,
  // although the old one is still speaking.
  f.queue->SetEngine(second);
  EXPECT_EQ(f.queue->Engine(), "second");
  EXPECT_EQ(As<Synthesizer>(f.queue->EngineRef()).get(), second.get());
  f.Say("next");
  first->release.Close();
  f.events.Until("done next ok");

  // The first engine also plays "hold", after the swap: an item stays with one engine from
  // synthesis through playback.
  EXPECT_EQ(engine_events.All(), (std::vector<std::string>{"first synth hold/", "first play hold/audio/test",
                                                           "second synth next/", "second play next/audio/test"}));
}

TEST(QueueTest, RemoveTakesOutTheMatchingWaitingItemsInTheirOrder) {
  Events engine_events;
  auto engine = std::make_shared<RecordingEngine>(engine_events);
  Fixture f(engine);
  f.Say("hold");
  engine_events.Until("fake synth hold/");
  for (const char* id : {"a1", "b1", "a2", "b2"}) f.Say(id);

  auto none = f.queue->Remove([](const Item& item) { return item.ID == "zz"; });
  EXPECT_TRUE(none.empty());
  // Also matches "hold", which must not come back: it is being spoken and so is no longer waiting.
  auto removed = f.queue->Remove([](const Item& item) { return item.ID.starts_with("a") || item.ID == "hold"; });
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].ID, "a1");
  EXPECT_EQ(removed[1].ID, "a2");
  EXPECT_EQ(f.queue->Depth(), 2u);

  engine->release.Close();
  f.events.Until("done b2 ok");
  // The removed a1 and a2 get no done callback.
  EXPECT_EQ(f.Done(), (std::vector<std::string>{"hold", "b1", "b2"}));
}

}  // namespace
}  // namespace pellora::voice
