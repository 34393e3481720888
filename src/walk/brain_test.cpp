/*
 * Drives a Brain end to end against a temporary repository, with a scripted model in place of a
 * real one, and checks when work is shared, reused or done again. BrainFixture wires a resolver, a
 * gatherer and a planner into the brain and collects the log lines of planner and brain in one
 * locked list. The tests walk a question and then compare tours, events, log lines or the number
 * of outline calls. That number rises when the model has to plan a tour and stays put when a tour
 * is shared or replayed.
 */
#include "walk/brain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "walk/plan_testing.h"
#include "walk/scenes_testing.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ExpectValidScene;
using testing::ScriptModel;
using testing::StopObject;

const char* kMainGo =
    "package main\n\nfunc main() {\n\tstart()\n\tserve()\n}\n\nfunc start() {\n\tprintln(\"up\")\n\tprintln(\"ready\")\n}\n";

// A brain over a real repository, with an in-process model.
struct BrainFixture {
  // Members initialise in declaration order: repo is built from dir, so dir has to come first.
  testing::WalkTempDir dir;
  std::string repo = dir / "app";
  std::shared_ptr<ScriptModel> model = std::make_shared<ScriptModel>();
  std::mutex logMu;
  std::vector<std::string> logs;
  // Declared last and so destroyed first, while the mutex and the list that its log callback
  // writes to still exist.
  Brain brain;

  explicit BrainFixture(bool withModel = true) {
    testing::makeWalkRepo(repo, {{"main.go", kMainGo}, {"gone.go", "package main\n\nfunc gone() {}\n"}});
    base::LogFunc log([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    });
    auto resolver = std::make_shared<Resolver>();
    resolver->Run = catchup::ExecRunner;
    brain.Resolver = resolver;
    auto gatherer = std::make_shared<Gatherer>();
    gatherer->Run = catchup::ExecRunner;
    brain.Gatherer = gatherer;
    auto planner = std::make_shared<Planner>();
    // With no model set, the planner's tours come out marked Fallback, which the pruning test
    // relies on.
    if (withModel) planner->Model = model;
    planner->Logf = log;
    brain.Planner = planner;
    brain.Logf = log;
    // The 800 ms delay outlasts the 300 ms sleep in the sharing test, so the second asker arrives
    // while the first flight is still waiting for its outline.
    model->replies["walkthrough outline"] = {R"({"gist":"It starts the app.","chapters":[],"map":""})", false, 8,
                                             std::chrono::milliseconds(800)};
    model->replies["walkthrough stops"] = {R"({"stops":[)" + StopObject("x1", 0, 0, "It runs.") + "]}", false, 16};
  }
  Request Ask(const std::string& text, int budget = 180) { return Request{text, "app", repo, Budget{budget}}; }
  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu);
    return logs;
  }
  long OutlineCalls() const {
    auto calls = model->Calls();
    return std::count(calls.begin(), calls.end(), "walkthrough outline");
  }
};

// Flattens an event to one comparable string, such as "beat gist", so whole event sequences can be
// checked with a single equality.
std::string Describe(const Event& ev) {
  if (ev.Progress) return "progress " + ev.Progress->Step;
  if (ev.Beat) return "beat " + ev.Beat->Kind;
  return "?";
}

TEST(BrainTest, FollowersShareOneFlightAndAFinishedTourIsReused) {
  BrainFixture f;
  std::vector<std::string> first, second;
  base::Result<std::shared_ptr<Tour>> a, b;
  std::thread one([&] {
    a = f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go"),
                     [&](const Event& ev, bool) { first.push_back(Describe(ev)); });
  });
  // Gives the first walk time to start its flight; without the pause either thread could lead.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread two([&] {
    // The capital W and the trailing space differ from the first question on purpose: both
    // spellings must land on the same flight.
    b = f.brain.Walk(base::Context::Background(), f.Ask("Walk me through main.go "),
                     [&](const Event& ev, bool) { second.push_back(Describe(ev)); });
  });
  one.join();
  two.join();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(f.OutlineCalls(), 1);
  // The follower joined late but must still receive the events it missed, in the same order.
  EXPECT_EQ(first, second);
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(first[0], "progress Finding what you mean");
  EXPECT_THAT(first, Contains("progress Writing the tour"));
  EXPECT_THAT(first, Contains("beat gist"));
  EXPECT_EQ(first.back(), "beat close");
  EXPECT_FALSE((*a)->Fallback);
  // Has to be checked before the replay below, which returns this same Tour object and leaves its
  // snapshot marked as cached.
  EXPECT_FALSE((*a)->Snapshot().Cached);

  // Asked again: replayed at once, no model call, marked as cached.
  std::vector<std::string> third;
  std::vector<bool> more;
  auto c = f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go"), [&](const Event& ev, bool m) {
    third.push_back(Describe(ev));
    more.push_back(m);
  });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get(), a->get());
  EXPECT_EQ(third, first);
  // In a replay the flag is still true at the second event and turns false at the last.
  EXPECT_TRUE(more[1]);
  EXPECT_FALSE(more.back());
  EXPECT_EQ(f.OutlineCalls(), 1);
  EXPECT_TRUE((*c)->Snapshot().Cached);
  // MatchesRegex must match the whole line; the eight characters are digits and colons, as in
  // 09:41:07.
  EXPECT_THAT(f.Logs(), Contains(::testing::MatchesRegex("walk: main.go unchanged since [0-9:]{8}, reusing that tour")));

  // A budget of 0 is the default one; another budget is another flight.
  ASSERT_TRUE(f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go", 0), nullptr));
  // Still 1, because a budget of 0 finds the tour planned with 180, the value Ask passes when none
  // is given.
  EXPECT_EQ(f.OutlineCalls(), 1);
  ASSERT_TRUE(f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go", 120), nullptr));
  EXPECT_EQ(f.OutlineCalls(), 2);

  // An edit of the file is a new fingerprint: planned anew.
  testing::writeWalkFile(f.repo + "/main.go", std::string(kMainGo) + "\nfunc serve() {}\n");
  ASSERT_TRUE(f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go"), nullptr));
  EXPECT_EQ(f.OutlineCalls(), 3);
}

TEST(BrainTest, EveryBeatsSceneIsValid) {
  BrainFixture f;
  std::vector<json::Value> scenes;
  auto got = f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go"), [&](const Event& ev, bool) {
    // Beats may come without a scene, so null ones are skipped; the minimum of three below keeps
    // the validation loop from passing on an empty list.
    if (ev.Beat && !ev.Beat->Scene.is_null()) scenes.push_back(ev.Beat->Scene);
  });
  ASSERT_TRUE(got);
  EXPECT_GE(scenes.size(), 3u);
  for (const json::Value& s : scenes) ExpectValidScene(s);
}

TEST(BrainTest, FallbackFlightsAreNotReusedAndArePruned) {
  BrainFixture f(false);
  auto got = f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go", 120), nullptr);
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->Fallback);
  EXPECT_EQ(f.brain.tableSizes().first, 1u);
  // The next store drops the done fallback flight; a follower keeps its tour.
  ASSERT_TRUE(f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go", 150), nullptr));
  EXPECT_EQ(f.brain.tableSizes().first, 1u);
  // The caller's shared pointer keeps the tour alive after its table entry is gone.
  EXPECT_FALSE((*got)->Snapshot().Stops.empty());
  // Same question and budget as the walk before, yet it is planned again: three walks, three
  // "walk: planned" lines.
  auto again = f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go", 150), nullptr);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->Snapshot().Cached);
  auto logs = f.Logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("walk: planned"); }),
            3);
}

TEST(BrainTest, NothingToReadAndUnresolvable) {
  BrainFixture f;
  // Deleted after the repository was made, so the question still resolves to gone.go but there is
  // nothing to read. That counts as a successful walk with a spoken close, not as an error.
  std::filesystem::remove(f.repo + "/gone.go");
  std::vector<Event> events;
  auto got = f.brain.Walk(base::Context::Background(), f.Ask("walk me through gone.go"),
                          [&](const Event& ev, bool) { events.push_back(ev); });
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().Beat);
  EXPECT_EQ(events.back().Beat->Kind, "close");
  EXPECT_EQ(events.back().Beat->Say, "I could not read gone.go, so there is nothing to walk through.");
  EXPECT_TRUE((*got)->Fallback);
  EXPECT_EQ(f.OutlineCalls(), 0);

  auto bad = f.brain.Walk(base::Context::Background(), Request{"walk me through it", "", "", {}}, nullptr);
  ASSERT_FALSE(bad);
  // Resolve alone must report the same message as Walk, whatever the spacing and capitals of the
  // question.
  auto again = f.brain.Resolve(base::Context::Background(), Request{"  WALK me through it", "", "", {}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), bad.error().Message());
}

TEST(BrainTest, AnAskerWhoGivesUpDoesNotStopTheResolution) {
  BrainFixture f;
  f.model->replies["walkthrough outline"].delay = std::chrono::milliseconds(0);
  base::Context gone = base::Context::Background().WithCancel();
  // Cancelled before the walk begins, so this asker has given up from the start.
  gone.Cancel();
  f.brain.Speculate(f.Ask("walk me through main.go"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> seen;
  auto quit = f.brain.Walk(gone, f.Ask("walk me through main.go"), [&](const Event& ev, bool) { seen.push_back(Describe(ev)); });
  // Timing decides whether the cancelled walk fails or still gets its tour. If it fails, it must
  // have seen the first progress event and nothing more.
  if (!quit) {
    EXPECT_EQ(seen, std::vector<std::string>{"progress Finding what you mean"});
  }
  auto got = f.brain.Walk(base::Context::Background(), f.Ask("walk me through main.go"), nullptr);
  ASSERT_TRUE(got);
  // One outline call for the speculation and both walks together: the asker who quit neither
  // stopped the work nor caused it to be repeated.
  EXPECT_EQ(f.OutlineCalls(), 1);
}

}  // namespace
}  // namespace pellora::walk
