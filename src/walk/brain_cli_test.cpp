// The brain end to end through the `claude` command line: a real clone of
// acme/widgets, the fake `gh` for its pull request 12, and brief::ClaudeCLI
// running test/fakes/claude, which answers each planning call by a phrase
// of its system prompt and streams the reply in pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "brief/claude.h"
#include "catchup/claudemodel.h"
#include "catchup/fakegh_testing.h"
#include "json/record.h"
#include "walk/brain.h"
#include "walk/plan_testing.h"
#include "walk/scenes_testing.h"
#include "walk/walk_testing.h"
#include "walk/widgets_testing.h"

namespace pellora::walk {
namespace {

using ::testing::Contains;
using ::testing::MatchesRegex;

// Phrases of the two planning prompts, each naming the fake's answer folder.
const char* kOutlinePhrase = "about to walk Tavi through some code";
const char* kStopsPhrase = "The gist and the map have been said";

const char* kPullTitle = "Retry uploads when the network drops";

// A line of the command line's stream output carrying a piece of text.
std::string textDelta(const std::string& text) {
  json::Value line = {{"type", "stream_event"},
                      {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
  return line.dump() + "\n";
}
const char* kStreamEnd = "{\"type\":\"result\",\"result\":\"\"}\n";

std::string readCliFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string eventName(const Event& ev) {
  if (ev.Progress) return "progress " + ev.Progress->Step;
  if (ev.Beat) return "beat " + ev.Beat->Kind + ": " + ev.Beat->Say;
  return "?";
}

// A brain whose model is the fake command line, over a clone of acme/widgets.
struct CliBrainFixture {
  testing::WalkTempDir dir;
  std::string clone = dir / "widgets";
  std::string fake = dir / "claude";
  catchup::testing::FakeGh gh;
  std::optional<catchup::testing::ScopedSetenv> fakeDir, tmpdir;
  std::mutex logMu;
  std::vector<std::string> logs;
  Brain brain;

  CliBrainFixture() {
    testing::makeWalkRepo(clone, {{"README.md", "widgets\n"}});
    testing::walkGit(clone, {"remote", "add", "origin", "git@github.com:acme/widgets.git"});
    std::filesystem::create_directories(fake);
    std::filesystem::create_directories(dir / "tmp");
    fakeDir.emplace("FAKE_CLAUDE_DIR", fake);
    tmpdir.emplace("TMPDIR", dir / "tmp");
    gh.Answer("pr view", testing::RetryPullRequestView());
    gh.Answer("pr diff", testing::RetryDiff());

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
    auto cli = std::make_shared<brief::ClaudeCLI>();
    cli->Binary = std::string(PELLORA_TESTDATA) + "/fakes/claude";
    auto planner = std::make_shared<Planner>();
    planner->Model = std::make_shared<catchup::ClaudeModel>(cli);
    planner->Logf = log;
    brain.Planner = planner;
    brain.Logf = log;
  }

  // The fake's answer folder for the prompt holding `phrase`.
  std::string Answer(const std::string& phrase) const {
    const std::string p = fake + "/prompt.by/" + phrase;
    std::filesystem::create_directories(p);
    return p;
  }
  void Write(const std::string& path, const std::string& text) const { testing::writeWalkFile(path, text); }
  int Runs(const std::string& phrase) const {
    std::istringstream in(readCliFile(fake + "/prompt.by/" + phrase + "/runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  Request Ask() const { return Request{"walk me through PR 12", "widgets", clone, Budget{180}}; }
  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu);
    return logs;
  }
};

// Two asks 2 s apart follow one flight: one outline call, the same events
// from the first, and the gist said while the outline is still streaming.
// Asked again, the finished tour is handed out as cached. A stop on a
// snippet the model was not given is left out, logged and counted.
TEST(BrainCliTest, TwoAsksShareOneStreamedPlanAndTheThirdIsCached) {
  CliBrainFixture f;
  const std::string outline = f.Answer(kOutlinePhrase);
  f.Write(outline + "/piece.1",
          textDelta(R"({"gist":"It retries an upload when the network drops.","chapters":[{"id":"g1",)"));
  f.Write(outline + "/piece.2", textDelta(R"("title":"The retry","covers":"","units":["f1"],"treatment":"tour",)"
                                          R"("why":""}],"map":""})") +
                                    kStreamEnd);
  f.Write(outline + "/hold.2", "go");  // the rest waits for the second ask to have the gist
  const std::string stops = f.Answer(kStopsPhrase);
  f.Write(stops + "/piece.1", textDelta(R"({"stops":[)" + testing::StopObject("x1", 1, 5, "It tries again.")));
  f.Write(stops + "/piece.2", textDelta("," + testing::StopObject("x9", 1, 5, "It is nowhere.") + "]}") + kStreamEnd);
  f.Write(stops + "/pause", "0.2");

  std::vector<std::string> first, second;
  std::vector<json::Value> scenes;
  bool gistWhileStreaming = false;
  base::Result<std::shared_ptr<Tour>> a, b;
  std::thread one([&] {
    a = f.brain.Walk(base::Context::Background(), f.Ask(), [&](const Event& ev, bool) {
      first.push_back(eventName(ev));
      if (ev.Beat && ev.Beat->Kind == "gist") gistWhileStreaming = !std::filesystem::exists(outline + "/ended");
      if (ev.Beat && !ev.Beat->Scene.is_null()) scenes.push_back(ev.Beat->Scene);
    });
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::thread two([&] {
    b = f.brain.Walk(base::Context::Background(), f.Ask(), [&](const Event& ev, bool) {
      second.push_back(eventName(ev));
      if (ev.Beat && ev.Beat->Kind == "gist") f.Write(f.fake + "/go", "");
    });
  });
  one.join();
  two.join();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(f.Runs(kOutlinePhrase), 1);
  EXPECT_EQ(f.Runs(kStopsPhrase), 1);
  EXPECT_TRUE(gistWhileStreaming) << "the gist beat came only after the outline reply ended";
  EXPECT_EQ(first, second);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "progress Finding what you mean");
  EXPECT_THAT(first, Contains("beat gist: It retries an upload when the network drops."));
  EXPECT_THAT(first, Contains("beat stop: It tries again."));
  EXPECT_EQ(first.back(), "beat close: That's the tour.");
  for (const json::Value& s : scenes) testing::ExpectValidScene(s);

  Tour tour = (*a)->Snapshot();
  EXPECT_FALSE(tour.Fallback);
  EXPECT_EQ(tour.Stops.size(), 1u);
  EXPECT_EQ(tour.Dropped, 1);
  EXPECT_THAT(f.Logs(), Contains("walk: pull request 12: a stop on \"x9\" lines 1-5 was not said: it points at "
                                 "nothing it was given"));

  // Asked again: the same tour, no model call, marked as cached.
  std::vector<std::string> third;
  auto c = f.brain.Walk(base::Context::Background(), f.Ask(), [&](const Event& ev, bool) { third.push_back(eventName(ev)); });
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(third, first);
  EXPECT_EQ(f.Runs(kOutlinePhrase), 1);
  EXPECT_THAT(f.Logs(), Contains(MatchesRegex("walk: pull request 12 unchanged since [0-9:]{8}, reusing that tour")));
  json::Value doc;
  to_json(doc, (*c)->Snapshot());
  EXPECT_EQ(doc["cached"], true);
  EXPECT_EQ(doc["dropped"], 1);
}

// The model failing leaves a tour from the evidence alone; the diff failing
// leaves nothing to walk through and asks no model at all.
TEST(BrainCliTest, TheModelOrTheDiffFailing) {
  {
    CliBrainFixture f;
    f.Write(f.fake + "/exit", "1");
    std::vector<std::string> beats;
    auto got = f.brain.Walk(base::Context::Background(), f.Ask(), [&](const Event& ev, bool) {
      if (ev.Beat) beats.push_back(ev.Beat->Kind + ": " + ev.Beat->Say);
    });
    ASSERT_TRUE(got) << got.error().Message();
    json::Value doc;
    to_json(doc, (*got)->Snapshot());
    EXPECT_EQ(doc["fallback"], true);
    ASSERT_GE(beats.size(), 4u);
    EXPECT_EQ(beats[0], std::string("gist: Pull request 12: ") + kPullTitle + ".");
    EXPECT_TRUE(beats[1].starts_with("map: ")) << beats[1];
    EXPECT_TRUE(beats[2].starts_with("stop: ")) << beats[2];
    EXPECT_EQ(beats.back(), "close: That's the tour.");
    EXPECT_FALSE((*got)->Snapshot().Stops.empty());
  }
  {
    CliBrainFixture f;
    // gh cut off after the first lines of the diff.
    f.gh.Answer("pr diff", testing::RetryDiff().substr(0, 120));
    f.gh.Fail("pr diff", 1, "could not get the diff");
    std::vector<std::string> beats;
    auto got = f.brain.Walk(base::Context::Background(), f.Ask(), [&](const Event& ev, bool) {
      if (ev.Beat) beats.push_back(ev.Beat->Kind + ": " + ev.Beat->Say);
    });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(beats, std::vector<std::string>{"close: I could not read the diff, so there is nothing to walk through."});
    EXPECT_FALSE(std::filesystem::exists(f.fake + "/count")) << "no model was asked";
  }
}

}  // namespace
}  // namespace pellora::walk
