// The catch-up brain's caches and flights, on a scripted runner and model.
#include "catchup/brain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/eventually_testing.h"
#include "base/strings.h"
#include "catchup/detail.h"

namespace pellora::catchup {
namespace {

using namespace std::chrono_literals;

// The test clock's start; the fixtures count from it: the commit of `/p/a` lies one day before,
// that of `/p/b` 59 days before.
const base::Time kStart = base::Time::Unix(1772366400, 0);  // 2026-03-01T12:00:00Z

// A runner whose every command fails, except `git log -1 --all` (a glance's
// last activity) for the directories given; the first call can be held.
struct Commands {
  // Guards `held` and `lastCommit`. The two counters are atomics because tests read them without
  // the lock while commands run on other threads.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::map<std::string, std::string> lastCommit;  // dir -> "time\tsubject"
  std::atomic<int> glanceRuns{0};
  std::atomic<int> entered{0};

  // The returned function keeps a pointer to this object, so the Commands must outlive every
  // gatherer that runs it.
  Runner runner() {
    return [this](const base::Context&, const std::string& dir, const std::string& program,
                  const std::vector<std::string>& args) -> Output {
      // Counted before the wait, so a test can tell that a gather has reached a command and is now
      // held there.
      ++entered;
      {
        std::unique_lock lock(mu);
        // The wait gives the lock up, which lets `hold(false)` take it and release the command.
        cv.wait(lock, [&] { return !held; });
      }
      if (program == "git" && args.size() >= 3 && args[0] == "log" && args[2] == "--all") {
        // Counted before the directory is looked up, so a glance at a directory with no commit
        // counts as a run too.
        ++glanceRuns;
        std::lock_guard lock(mu);
        if (auto it = lastCommit.find(dir); it != lastCommit.end()) return Output{it->second + "\n", std::nullopt};
      }
      // Reached by every other command and by a glance at a directory missing from `lastCommit`.
      return Output{"", base::Error(program + " failed")};
    };
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu);
      held = on;
    }
    cv.notify_all();
  }
};

// A model that counts its calls, streams its reply in two pieces (the first
// closing the first beat) and may wait between them until let go.
class ScriptedModel final : public Model, public Streamer {
 public:
  std::string reply;
  bool fail = false;
  std::atomic<int> calls{0};

  base::Result<std::string> Complete(const base::Context& ctx, const std::string& system, const std::string& input,
                                     const std::string& call) override {
    // With no chunk function the streaming call hands out nothing but still counts once, can fail
    // and waits at the gate, so both calls behave alike.
    return CompleteStream(ctx, system, input, call, nullptr);
  }
  base::Result<std::string> CompleteStream(const base::Context&, const std::string&, const std::string&,
                                           const std::string&, const ChunkFunc& on_chunk) override {
    // Counted before the failure check: a call that fails still shows in `calls`.
    ++calls;
    if (fail) return base::Fail("the model is down");
    // The first piece ends just after the first beat's closing brace.
    if (const std::size_t end = reply.find("},"); on_chunk && end != std::string::npos) {
      // The `+ 2` takes in both the brace and the comma. A reply without `},`, such as a lone
      // `say` object, sends no early piece, only the whole text below.
      on_chunk(reply.substr(0, end + 2));
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !gated_; });
    }
    // Sends the whole text again rather than the remainder, as each chunk carries everything
    // written so far.
    if (on_chunk) on_chunk(reply);
    return reply;
  }
  void gate(bool on) {
    {
      std::lock_guard lock(mu_);
      gated_ = on;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gated_ = false;
};

const char* const kTwoBeats =
    R"({"beats":[{"kind":"recent","say":"You left widgets in good shape."},)"
    R"({"kind":"next","say":"Nothing is waiting on you."}]})";

// One brain on scripted commands and a scripted model. `mu` guards `clock` and `logged`, because
// answers are composed on tasks of their own that log from other threads. Time stands still until
// a test calls `advance`.
class BrainTest : public ::testing::Test {
 protected:
  BrainTest() {
    model->reply = kTwoBeats;
    auto g = std::make_shared<Gatherer>();
    g->Run = commands.runner();
    // The gatherer and the brain read the same clock, so one `advance` ages snapshots and answers
    // together.
    g->Now = [this] { return now(); };
    brain = std::make_unique<Brain>(g, model, base::LogFunc([this](std::string_view line) {
                                      std::lock_guard lock(mu);
                                      logged.emplace_back(line);
                                    }));
    brain->SetClock([this] { return now(); });
  }
  base::Time now() {
    std::lock_guard lock(mu);
    return clock;
  }
  void advance(base::Duration d) {
    std::lock_guard lock(mu);
    clock = clock.Add(d);
  }
  // Counts lines that contain `text` anywhere, so a test can leave out the parts that vary, such
  // as the time a step took.
  int linesWith(const std::string& text) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(logged.begin(), logged.end(),
                                          [&](const std::string& l) { return base::Contains(l, text); }));
  }
  // The first line containing `text`, or an empty string when none does.
  std::string lineWith(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : logged) {
      if (base::Contains(l, text)) return l;
    }
    return "";
  }

  // No commit is scripted for this directory, so every command run in it fails and its snapshot is
  // built from failures alone.
  const ProjectRef widgets{"widgets", "/nowhere/widgets"};
  Commands commands;
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::unique_ptr<Brain> brain;
  std::mutex mu;
  base::Time clock = kStart;
  std::vector<std::string> logged;
};

std::vector<std::string> says(const std::vector<Beat>& beats) {
  std::vector<std::string> out;
  for (const Beat& b : beats) out.push_back(b.Kind + ": " + b.Say);
  return out;
}

TEST_F(BrainTest, TwoAskersAtOnceShareOneGatherAndOneModelCall) {
  // The gate stops the model after its first beat, which keeps the composition open until the
  // second asker has joined it.
  model->gate(true);
  std::mutex beatsMu;
  std::vector<Beat> first, second;
  auto collect = [&](std::vector<Beat>& into) {
    return [&](const Beat& b) {
      // Each asker's beats arrive on its own thread, while the test thread polls both lists.
      std::lock_guard lock(beatsMu);
      into.push_back(b);
    };
  };
  Answer a, b;
  std::thread one([&] { a = brain->Project(base::Context::Background(), widgets, collect(first)); });
  std::thread two([&] { b = brain->Project(base::Context::Background(), widgets, collect(second)); });
  // Both follow the one composition before it ends.
  EXPECT_TRUE(base::Eventually([&] {
    std::lock_guard lock(beatsMu);
    // Whoever comes second is still given the first beat, since a follower hears a composition
    // from its beginning.
    return first.size() == 1 && second.size() == 1;
  }));
  // Opened before the joins: both askers wait for the composition to end, and it can't end while
  // the gate is shut.
  model->gate(false);
  one.join();
  two.join();

  EXPECT_EQ(linesWith("catchup: gathered widgets"), 1);
  EXPECT_EQ(model->calls.load(), 1);
  EXPECT_EQ(says(first), (std::vector<std::string>{"recent: You left widgets in good shape.",
                                                   "next: Nothing is waiting on you."}));
  EXPECT_EQ(says(second), says(first));
  EXPECT_EQ(says(*a.Beats), says(*b.Beats));
  // Joining a composition still under way doesn't count as reuse, so neither answer is marked
  // cached.
  EXPECT_FALSE(a.Cached);
  EXPECT_FALSE(b.Cached);
  EXPECT_EQ(linesWith("catchup: composed widgets in"), 1);
}

TEST_F(BrainTest, AnAnswerIsReusedForHalfAnHourUnlessItWasAFallback) {
  Answer fresh = brain->Project(base::Context::Background(), widgets, nullptr);
  ASSERT_FALSE(fresh.Fallback);
  // Taken before the clock moves, so it equals the finishing time that the reuse line prints
  // below, in local time.
  const std::string finished = now().Local().Format("15:04:05");

  // Ten minutes is past the snapshot's 45 seconds but within the answer's half hour: the project
  // is gathered again, its fingerprint is the same and the answer still stands.
  advance(10min);
  std::vector<Beat> handed;
  Answer again = brain->Project(base::Context::Background(), widgets, [&](const Beat& b) { handed.push_back(b); });
  EXPECT_EQ(model->calls.load(), 1);
  EXPECT_EQ(linesWith("catchup: gathered widgets"), 2);  // the snapshot was older than 45 s
  EXPECT_TRUE(again.Cached);
  // A reused answer reports no composing time, yet its beats are still handed to the callback as
  // if new.
  EXPECT_EQ(again.Compose, base::Duration::zero());
  EXPECT_EQ(says(handed), says(*fresh.Beats));
  EXPECT_EQ(lineWith("unchanged since"),
            "catchup: project /nowhere/widgets unchanged since " + finished + ", reusing that answer");

  // Past the half hour, composed anew; a fallback answer is never reused.
  advance(21min);
  // The answer is now 10 + 21 = 31 minutes old. Its reuse at ten minutes didn't renew its age, or
  // it would still be served here.
  model->fail = true;
  Answer late = brain->Project(base::Context::Background(), widgets, nullptr);
  EXPECT_EQ(model->calls.load(), 2);
  EXPECT_TRUE(late.Fallback);
  EXPECT_FALSE(late.Cached);
  model->fail = false;
  // The clock hasn't moved since the fallback answer, so age can't be what rules it out; the third
  // model call shows that being a fallback does.
  Answer after = brain->Project(base::Context::Background(), widgets, nullptr);
  EXPECT_EQ(model->calls.load(), 3);
  EXPECT_FALSE(after.Cached);
}

TEST_F(BrainTest, DrillDownsAnHourApartKeepOneFlight) {
  auto item = [](const std::string& id, int number) {
    Item i;
    i.Evidence.ID = id;
    i.Evidence.Kind = "issue";
    i.Evidence.Title = "Issue " + std::to_string(number);
    i.Evidence.Number = number;
    return i;
  };
  model->reply = R"({"say":"Here is more."})";
  (void)brain->Detail(base::Context::Background(), widgets, item("issue:1", 1), 1, nullptr);
  EXPECT_EQ(brain->answerFlights(), 1u);
  // After an hour the first flight is too old to be reused. The second item needs a flight of its
  // own, and the count stays at 1 because the old one is dropped rather than kept for good.
  advance(1h);
  (void)brain->Detail(base::Context::Background(), widgets, item("issue:2", 2), 2, nullptr);
  EXPECT_EQ(brain->answerFlights(), 1u);
}

TEST_F(BrainTest, ACallerCancelledWhileAnotherGathersGetsThePlaceholder) {
  commands.hold(true);
  std::thread first([&] { (void)brain->Snapshot(base::Context::Background(), widgets); });
  // The first gather is under way once it runs a command.
  EXPECT_TRUE(base::Eventually([&] { return commands.entered.load() > 0; }));
  base::Context ended = base::Context::Background().WithCancel();
  // Cancelled before it asks, so the second caller has no time at all to wait for the gather held
  // by the first.
  ended.Cancel();
  auto s = brain->Snapshot(ended, widgets);
  EXPECT_EQ(s->Missing, std::vector<std::string>{"anything, in time"});
  EXPECT_EQ(s->Project, "widgets");
  EXPECT_EQ(s->Dir, "/nowhere/widgets");
  // The placeholder has no fingerprint, which sets it apart from a gathered snapshot.
  EXPECT_TRUE(s->Fingerprint.empty());
  EXPECT_EQ(linesWith("catchup: gathered"), 0);
  // Let go before the join, which would otherwise never return. The first gather then ends
  // normally, untouched by the other caller's cancelled context.
  commands.hold(false);
  first.join();
  EXPECT_EQ(linesWith("catchup: gathered widgets"), 1);
}

TEST(BrainSteps, InTheirFixedOrderAndRoundedToTheMillisecond) {
  // The input order doesn't matter, and a step outside the fixed list, here `other`, is left out.
  EXPECT_EQ(steps({{"gh prs", 1200ms}, {"wip", 45ms}, {"git", 120ms}, {"other", 1s}}), "git 120ms, wip 45ms, gh prs 1.2s");
  // 1500 microseconds is 1.5 ms, a half, and rounds away from zero to 2 ms.
  EXPECT_EQ(steps({{"sessions", std::chrono::microseconds(1500)}}), "sessions 2ms");
  EXPECT_EQ(steps({}), "");
}

TEST(BrainRecent, KeepsWhatMovedWithinTheWindow) {
  const base::Duration window = kRecentWindow;
  auto at = [](base::Time t) {
    Glance g;
    g.LastActivity = t;
    return g;
  };
  // The window includes its far edge: exactly 14 days counts, one second more doesn't. A zero time
  // means no activity and is dropped, while a time ahead of now is kept.
  struct Case {
    const char* name;
    base::Time last;
    bool recent;
  } cases[] = {
      {"exactly 14 days", kStart.Add(-window), true},
      {"a second older", kStart.Add(-window - 1s), false},
      {"never active", base::Time(), false},
      {"in the future", kStart.Add(1h), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Recent({at(c.last)}, kStart, window).size(), c.recent ? 1u : 0u) << c.name;
  }
}

TEST(BrainGlanceKey, NamesTimesAndCountsOnly) {
  Glance g;
  g.Name = "widgets";
  g.Dir = "/x";
  g.LastActivity = kStart;
  g.OpenPRs = 2;
  g.QAOpen = 1;
  // The open pull requests come first among the counts and the open QA items last, with a zero for
  // each count left unset.
  EXPECT_EQ(glanceKey({g}), "widgets|2026-03-01T12:00:00Z|2|0|0|0|0|1\n");
  Glance other = g;
  other.Dir = "/y";
  // Neither the directory nor the bug count is part of the key, so changing both leaves it equal;
  // the open pull requests are, so 3 in place of 2 changes it.
  other.BugIssues = 3;
  EXPECT_EQ(glanceKey({other}), glanceKey({g}));
  other.OpenPRs = 3;
  EXPECT_NE(glanceKey({other}), glanceKey({g}));
}

TEST_F(BrainTest, APrefetchedPassServesTheOverviewAndQuietProjectsAreLeftOut) {
  {
    std::lock_guard lock(commands.mu);
    commands.lastCommit["/p/a"] = "2026-02-28T12:00:00Z\tfresh";
    commands.lastCommit["/p/b"] = "2026-01-01T12:00:00Z\told";
  }
  // `/p/c` has no scripted commit, so its glance fails and the pass reports 2 projects out of the
  // 3 asked for.
  const std::vector<ProjectRef> projects{{"a", "/p/a"}, {"b", "/p/b"}, {"c", "/p/c"}};
  brain->PrefetchAll(projects);
  // Waits for the pass to report, since the prefetch runs in the background and `runs` must hold
  // its full count.
  ASSERT_TRUE(base::Eventually([&] { return linesWith("catchup: glanced at 2 projects") == 1; }));
  const int runs = commands.glanceRuns.load();

  model->reply = R"({"say":"Start with [[project:a]]a.","picks":[{"id":"project:a","why":"it moved"}]})";
  Answer a = brain->Overview(base::Context::Background(), projects, nullptr);
  EXPECT_EQ(commands.glanceRuns.load(), runs);  // no second pass
  EXPECT_EQ(a.Kind, "overview");
  // 336 hours is 14 days: the commit of `/p/a` is one day old and stays, that of `/p/b` is 59 days
  // old and is left out.
  EXPECT_EQ(linesWith("catchup: overview leaves out 1 of 2 projects with nothing in the last 336h0m0s"), 1);
  EXPECT_EQ(linesWith("catchup: overview composed in"), 1);

  // All quiet: one beat, no model call.
  advance(std::chrono::hours(24 * 30));
  // Thirty days on, the two commits are 31 and 89 days old, both outside the window.
  const int calls = model->calls.load();
  std::vector<Beat> handed;
  Answer quiet = brain->Overview(base::Context::Background(), projects, [&](const Beat& b) { handed.push_back(b); });
  EXPECT_EQ(model->calls.load(), calls);
  EXPECT_EQ(says(handed), (std::vector<std::string>{"overview: Nothing has moved in any project in the last two weeks."}));
  EXPECT_EQ(quiet.Kind, "overview");
  EXPECT_TRUE(quiet.Suggestions.empty());
  EXPECT_EQ(linesWith("catchup: overview leaves out 2 of 2 projects"), 1);
}

TEST_F(BrainTest, AnEmptyProjectListGlancesAtNothing) {
  Answer a = brain->Overview(base::Context::Background(), {}, nullptr);
  // An empty list still makes a pass and logs it, and the answer is the same single beat as when
  // all projects are quiet.
  EXPECT_EQ(linesWith("catchup: glanced at 0 projects in"), 1);
  ASSERT_TRUE(a.Beats);
  EXPECT_EQ(says(*a.Beats), (std::vector<std::string>{"overview: Nothing has moved in any project in the last two weeks."}));
  EXPECT_EQ(model->calls.load(), 0);
}

}  // namespace
}  // namespace pellora::catchup
