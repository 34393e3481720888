// The run of a walkthrough request on a daemon of its own sandbox: the
// refusals, the beats becoming flow parts, groups and stop numbers, and
// the small text and scene helpers. The builder is an in-process one whose
// model answers from a script, over a real clone of acme/widgets and the
// fake `gh` for its pull request 12.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "daemon/flows/flow.h"
#include "daemon/walk/walk.h"
#include "daemon/walk/walkpr_testing.h"
#include "walk/plan_testing.h"
#include "walk/walk_testing.h"

namespace pellora::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The pairs sit on either side of each change: 99 is exact and 100 is rounded, 149 and 150 part at
// the half, and 949 and 950 decide whether the thousands form is used. Negative counts take the
// exact, plural branch.
TEST(WalkTextTest, RoughLines) {
  const std::pair<int, const char*> cases[] = {
      {0, "0 lines"},       {1, "1 line"},          {2, "2 lines"},         {42, "42 lines"},
      {99, "99 lines"},     {-3, "-3 lines"},       {100, "100 lines"},     {149, "100 lines"},
      {150, "200 lines"},   {949, "900 lines"},     {950, "1,000 lines"},   {999, "1,000 lines"},
      {1049, "1,000 lines"}, {1050, "1,100 lines"}, {1234, "1,200 lines"}, {1950, "2,000 lines"},
      {123456, "123,500 lines"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(roughLines(n), want) << n;
}

// One subject carries a number, a name and a question at once, so each expected line also shows
// which of them its kind uses.
TEST(WalkTextTest, Acknowledgements) {
  auto subject = [](const char* kind) {
    walk::Subject s;
    s.Kind = kind;
    s.Number = 12;
    s.Name = "widgets";
    s.Question = "what happens when a user logs in";
    return s;
  };
  EXPECT_EQ(walkAck(subject("pr")), "Sure, pull request 12. Reading it now.");
  EXPECT_EQ(walkAck(subject("flow")), "Sure, let me find how a user logs in works.");
  walk::Subject asked = subject("flow");
  asked.Question = "the login";  // no leading phrase to cut
  EXPECT_EQ(walkAck(asked), "Sure, let me find how the login works.");
  asked.Question = "What happens when it starts";  // the phrase only in lower case
  EXPECT_EQ(walkAck(asked), "Sure, let me find how What happens when it starts works.");
  EXPECT_EQ(walkAck(subject("repo")), "Sure, the lay of the land in widgets. Give me a few seconds.");
  EXPECT_EQ(walkAck(subject("session")), "Sure, let me look at what it changed.");
  // These kinds have no branch of their own and share the closing line that gives the name.
  for (const char* other : {"file", "symbol", "branch"}) EXPECT_EQ(walkAck(subject(other)), "Sure, widgets. One moment.");
}

// The odd cases fix the order of the steps. "an: aside" keeps its first word because "an:" is
// compared with its colon still on, and only then trimmed to "an". A title of blanks has no words
// and comes back unchanged.
TEST(WalkTextTest, ShortLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"The request path", "request"}, {"How routing works", "routing"}, {"Parsing: tokens", "Parsing"},
      {"The", "The"},                  {"the", "the"},                   {"A tour of the cache", "tour"},
      {"  ", "  "},                    {"", ""},                         {"Its ;parts", "parts"},
      {"an: aside", "an"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(shortLabelOf(title), want) << '"' << title << '"';
}

TEST(WalkTimingTest, EachPointIsWrittenOnceAndTheJSONHasAllFive) {
  const base::Time asked = base::Time::Unix(1000, 0);
  walkTiming t(asked);
  EXPECT_EQ(t.json().dump(),
            R"({"first_speech_ms":0,"first_scene_ms":0,"gist_ms":0,"first_stop_ms":0,"planned_ms":0})");
  // 1999 microseconds shows truncation: the JSON says 1, where rounding would give 2.
  t.mark(walkTiming::Gist, asked.Add(std::chrono::microseconds(1999)));
  t.mark(walkTiming::Gist, asked.Add(std::chrono::seconds(5)));  // already set: no change
  t.mark(walkTiming::Planned, asked.Add(std::chrono::milliseconds(2500)));
  t.mark(walkTiming::FirstStop, asked);  // at `asked` itself: still not come
  EXPECT_EQ(t.json().dump(),
            R"({"first_speech_ms":0,"first_scene_ms":0,"gist_ms":1,"first_stop_ms":0,"planned_ms":2500})");
  // Succeeds although this point was marked before, because that mark was a zero duration and so
  // left the field looking unset.
  t.mark(walkTiming::FirstStop, asked.Add(std::chrono::milliseconds(7)));
  t.mark(walkTiming::FirstSpeak, asked.Add(std::chrono::milliseconds(3)));
  t.mark(walkTiming::FirstScene, asked.Add(std::chrono::milliseconds(4)));
  EXPECT_EQ(t.json().dump(),
            R"({"first_speech_ms":3,"first_scene_ms":4,"gist_ms":1,"first_stop_ms":7,"planned_ms":2500})");
}

// "after" follows "root" in the text but sorts before it, so the expected order also depends on
// the JSON value keeping its keys as written. The object called "no type" is missing from the list
// while its child "b" is there, and "c" is visited in spite of its null type.
TEST(WalkSceneTest, EachSceneNodeVisitsInDocumentOrderAndSkipsCues) {
  const json::Value doc = json::Value::parse(R"({
    "format": "pellora.scene/0",
    "root": {"type": "stack", "children": [
      {"type": "code", "id": "a"},
      {"id": "no type", "children": [{"type": "text", "id": "b"}]},
      {"type": null, "id": "c", "inner": {"type": "diff", "id": "d"}}
    ]},
    "cues": [{"type": "build", "id": "cue"}],
    "after": {"type": "card", "id": "e"}
  })");
  std::vector<std::string> seen;
  eachSceneNode(doc, [&](const json::Value& n) { seen.push_back(n.value("id", "root")); });
  EXPECT_EQ(seen, (std::vector<std::string>{"root", "a", "b", "c", "d", "e"}));

  json::Value copy = doc;
  // The visitor takes a non-const reference, which selects the overload that may change the nodes.
  // Working on a copy leaves `doc` as parsed.
  eachSceneNode(copy, [](json::Value& n) { n["seen"] = true; });
  EXPECT_EQ(copy["root"]["children"][2]["inner"]["seen"], true);
  EXPECT_FALSE(copy["cues"][0].contains("seen"));
  EXPECT_FALSE(copy["root"]["children"][1].contains("seen"));
}

// Of the first tour's eight entries four remain. "g3" is kept with an empty label, while a
// missing, empty or numeric ID drops the entry and so does a bare string. "g5" has a numeric
// label, so its title is used. A later tour node adds to the same list.
TEST(WalkSceneTest, MapGroupsFromTourNodes) {
  const json::Value scene = json::Value::parse(R"({
    "root": {"type": "stack", "children": [
      {"type": "tour", "stops": [
        {"id": "g1", "label": "Retry", "title": "The retry"},
        {"id": "g2", "label": "", "title": "The client"},
        {"id": "g3"},
        {"label": "no id"},
        {"id": ""},
        {"id": 4, "label": "not text"},
        "a text",
        {"id": "g5", "label": 7, "title": "Numbers"}
      ]},
      {"type": "tour", "stops": {"id": "not a list"}},
      {"type": "text", "stops": [{"id": "not a tour"}]},
      {"type": "tour", "stops": [{"id": "g6", "label": "Later"}]}
    ]}
  })");
  std::vector<std::string> got;
  // The part is included to show that it is -1 throughout: a map alone cannot tell where a chapter
  // will start.
  for (const protocol::FlowGroup& g : mapGroups(scene)) got.push_back(g.id + "/" + g.label + "/" + std::to_string(g.part));
  EXPECT_EQ(got, (std::vector<std::string>{"g1/Retry/-1", "g2/The client/-1", "g3//-1", "g5/Numbers/-1",
                                           "g6/Later/-1"}));
  // A null scene is neither an object nor an array, so nothing is visited.
  EXPECT_TRUE(mapGroups(json::Value()).empty());
}

// What the scripted model answers for a one-chapter tour of PR 12.
std::shared_ptr<walk::testing::ScriptModel> tourModel() {
  // The replies are keyed by the kind of request. The outline names one chapter, "g1", and the
  // stops reply gives it a single stop, which is why the tests below expect one group and one
  // numbered stop.
  auto model = std::make_shared<walk::testing::ScriptModel>();
  model->replies["walkthrough outline"] = {
      R"({"gist":"It retries an upload when the network drops.","chapters":[{"id":"g1","title":"The retry",)"
      R"("covers":"","units":["f1"],"treatment":"tour","why":""}],"map":""})",
      false, 40};
  model->replies["walkthrough stops"] = {
      R"({"stops":[)" + walk::testing::StopObject("x1", 1, 5, "It tries again.") + "]}", false, 40};
  return model;
}

// A daemon whose projects are the folders of a temporary root, widgets
// among them (a clone of acme/widgets), with the fake gh answering for its
// pull request 12.
class WalkRunTest : public walktest::WidgetsPRTest {
 protected:
  // The text goes in both as the request and as the intent's text, so the fallback from the first
  // to the second is not exercised here. An empty `dir` makes the run find the project from the
  // intent or the text.
  walkRun Run(const std::string& text, const std::string& dir, const std::string& project = "") {
    brief::Intent intent;
    intent.Kind = "walk";
    intent.Project = project;
    intent.Text = text;
    return d->runWalk(base::Context::Background(), text, dir, 180, intent, base::Time::Now());
  }
  // Takes the flow lock for the read, so tests call it before locking `flows->mu` themselves. The
  // returned reference keeps the flow alive, but its fields still need the lock.
  flowRef current() {
    std::lock_guard lock(d->flows->mu);
    return d->flows->cur;
  }
};

// With summaries off there is no brain, and the run refuses before it opens a flow. The timing
// object is made earlier still, so a refused caller can read it without a null check.
TEST_F(WalkRunTest, WithModelCallsOffNothingIsOpened) {
  Start(R"({"listen_addr": "", "summarize": false})");
  EXPECT_EQ(walkBrain(*d), nullptr);
  walkRun run = Run("walk me through PR 12", clone);
  EXPECT_EQ(run.spoken, "I cannot walk through code with model calls turned off.");
  EXPECT_EQ(run.tour, nullptr);
  ASSERT_NE(run.timing, nullptr);
  EXPECT_EQ(run.timing->json()["planned_ms"], 0);
  EXPECT_EQ(current(), nullptr);
}

// Neither text names a repository with a pull request, so the lack of a project ends the run. The
// second expected line has two spaces because the project is spoken untrimmed, after the format's
// own space.
TEST_F(WalkRunTest, RefusalsOpenNoFlowAndLeaveTheTimingAtZero) {
  StartWithBrain(tourModel());
  struct Case {
    const char* text;
    const char* project;
    const char* said;
  };
  const Case cases[] = {
      {"walk me through the parser", "", "Which project is that in?"},
      {"walk me through the parser", " Nosuch", "I do not know a project called  Nosuch."},
  };
  for (const Case& c : cases) {
    walkRun run = Run(c.text, "", c.project);
    EXPECT_EQ(run.spoken, c.said) << c.text;
    EXPECT_EQ(run.tour, nullptr);
    EXPECT_EQ(run.timing->json().dump(),
              R"({"first_speech_ms":0,"first_scene_ms":0,"gist_ms":0,"first_stop_ms":0,"planned_ms":0})");
  }
  // Refusing comes before `startFlow`, so no empty flow is left behind as the current one.
  EXPECT_EQ(current(), nullptr);
}

// The second case shows that a given directory settles where to look while the intent only names
// the project: "Gadgets" is no project here, yet it is accepted, trimmed, and the directory stays
// the clone. The last two cases have no directory and must arrive at the same clone by lookup.
TEST_F(WalkRunTest, TheProjectComesFromTheDirectoryTheIntentOrTheText) {
  StartWithBrain(tourModel());
  struct Case {
    const char* text;
    bool dir;
    const char* project;
    const char* want;
  };
  const Case cases[] = {
      {"walk me through PR 12", true, "", "widgets"},
      {"walk me through PR 12", true, " Gadgets ", "Gadgets"},
      {"walk me through PR 12", false, "widgets", "widgets"},
      {"walk me through PR 12 in widgets", false, "", "widgets"},
  };
  for (const Case& c : cases) {
    // A brain that has already planned this pull request could replay the earlier tour, whose
    // subject carries the previous case's project.
    d->walks->brain = newBrain(tourModel());  // a tour planned afresh, for this request's subject
    walkRun run = Run(c.text, c.dir ? clone : "", c.project);
    // On failure the spoken text is printed, since that is where the run puts its reason.
    ASSERT_NE(run.tour, nullptr) << c.text << ": " << run.spoken;
    walk::Subject s = run.tour->Snapshot().Subject;
    EXPECT_EQ(s.Project, c.want) << c.text << " / " << c.project;
    EXPECT_EQ(s.Dir, clone) << c.text << " / " << c.project;
  }
}

// "quorvane/web #42" matches the pull request pattern, so the run passes the project check with no
// project and opens a flow. Planning then fails, which must leave the flow stopped and not merely
// absent.
TEST_F(WalkRunTest, ARepositoryAndNumberGoOnWithoutAProjectAndAFailureStopsTheFlow) {
  StartWithBrain(tourModel());
  gh.Fail("pr view", 1, "no pull requests found");
  walkRun run = Run("walk me through quorvane/web #42", "");
  const flowRef f = current();
  ASSERT_NE(f, nullptr) << run.spoken;
  EXPECT_EQ(f->kind, "walk");
  EXPECT_EQ(f->title, "walk me through quorvane/web #42");
  EXPECT_EQ(run.tour, nullptr);
  EXPECT_THAT(run.spoken, StartsWith("I could not find that: "));
  // The error's own full stops are cut before the sentence adds one; two at the end would mean the
  // cut was lost.
  EXPECT_FALSE(run.spoken.ends_with("..")) << run.spoken;
  {
    std::lock_guard lock(d->flows->mu);
    EXPECT_EQ(f->state, kFlowStopped);
  }
  EXPECT_EQ(run.timing->json()["gist_ms"], 0);
  // The log line quotes the request text, so the failure can be matched to what was asked.
  EXPECT_EQ(linesWith("walk: \"walk me through quorvane/web #42\": "), 1);
}

// Follows one tour from events to flow. The opening acknowledgement is spoken outside the flow, so
// it is in `run.spoken` but is not a part; the four parts come from the beats.
TEST_F(WalkRunTest, EveryBeatBecomesAPartAndPlanningSetsGroupsAndTheHost) {
  StartWithBrain(tourModel());
  walkRun run = Run("walk me through PR 12", clone);
  ASSERT_NE(run.tour, nullptr) << run.spoken;
  EXPECT_THAT(run.spoken, StartsWith("Sure, pull request 12. Reading it now. It retries an upload"));
  EXPECT_THAT(run.spoken, HasSubstr("It tries again."));
  EXPECT_THAT(run.spoken, HasSubstr("That's the tour."));

  const flowRef f = current();
  ASSERT_NE(f, nullptr);
  std::vector<std::string> kinds;
  std::vector<protocol::FlowGroup> groups;
  {
    std::lock_guard lock(d->flows->mu);
    // The group is added only when set, so the expected list also shows that the gist, the map and
    // the closing part belong to no chapter.
    for (const flowPart& p : f->parts) kinds.push_back(p.Kind + (p.Group.empty() ? "" : ":" + p.Group));
    groups = f->groups;
    EXPECT_TRUE(f->planned);
  }
  ASSERT_EQ(kinds, (std::vector<std::string>{"gist", "map", "stop:g1", "close"}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, "g1");
  EXPECT_EQ(groups[0].label, "retry");
  // The parts are gist 0, map 1 and stop 2, so chapter "g1" starts at 2. A value of -1 would mean
  // the map's provisional groups were not replaced.
  EXPECT_EQ(groups[0].part, 2);

  json::Value timing = run.timing->json();
  // The values are whole milliseconds, so more than zero means the gist came at least one
  // millisecond after the request. The later points are compared with "or equal", because two
  // marks can fall within the same millisecond.
  EXPECT_GT(timing["gist_ms"].get<std::int64_t>(), 0) << timing.dump();
  EXPECT_GE(timing["first_stop_ms"].get<std::int64_t>(), timing["gist_ms"].get<std::int64_t>());
  EXPECT_GE(timing["planned_ms"].get<std::int64_t>(), timing["first_stop_ms"].get<std::int64_t>());
  EXPECT_EQ(linesWith("walk: pull request 12 planned (pr): first speech "), 1);
  // The summary line puts its counts straight into the format, hence "1 chapters".
  EXPECT_EQ(linesWith("; 1 chapters, 1 stops, dropped 0, cached false, fallback false"), 1);

  std::shared_ptr<walkHost> host;
  {
    std::lock_guard lock(d->walks->mu);
    host = d->walks->host;
  }
  ASSERT_NE(host, nullptr);
  // The host's link must lead back to this very flow, or `walkPosition` would report the
  // walkthrough without its tour.
  EXPECT_EQ(host->flow.lock(), f);
  EXPECT_EQ(host->subject().Number, 12);
  EXPECT_EQ(host->tourSnapshot().Stops.size(), 1u);
  EXPECT_EQ(host->plugin(), "walkthrough");
  EXPECT_THAT(host->describe(), StartsWith("It is about pull request 12: It retries an upload when the network "
                                           "drops.\nIts stops: 1 A look (up/retry.go);"));
}

// The second run gets the same plan from the same brain. Its spoken text must open with the gist,
// since replayed progress is neither acknowledged nor drawn; with no progress scene sent, the
// first-scene time stays 0.
TEST_F(WalkRunTest, AReplayedPlanIsNotAcknowledgedButStillPlays) {
  StartWithBrain(tourModel());
  walkRun first = Run("walk me through PR 12", clone);
  ASSERT_NE(first.tour, nullptr) << first.spoken;
  walkRun again = Run("walk me through PR 12", clone);
  ASSERT_NE(again.tour, nullptr) << again.spoken;
  EXPECT_THAT(again.spoken, StartsWith("It retries an upload")) << "a replayed progress report was acknowledged";
  EXPECT_EQ(again.timing->json()["first_scene_ms"], 0);
  const flowRef f = current();
  std::lock_guard lock(d->flows->mu);
  // The replay opens a new flow, and its beats fill that one with four parts of its own rather
  // than adding to the first flow.
  EXPECT_EQ(f->parts.size(), 4u);
}

// The host before any tour is planned.
TEST_F(WalkRunTest, TheHostBeforePlanning) {
  // The host is built without a planner, so these answers have to come from the host alone. Each
  // getter must also cope with having no tour: no names, a subject numbered 0, no stops.
  Start();
  walkHost host(d.get(), nullptr);
  flowQuestion q;
  q.Text = "why?";
  auto [answer, st] = host.answer(base::Context::Background(), q, {});
  EXPECT_TRUE(st);
  EXPECT_EQ(answer.Say, "I'm still putting the tour together. Ask me again in a moment.");
  EXPECT_TRUE(answer.Scene.is_null());
  EXPECT_EQ(host.bridge(base::Context::Background(), flowPart{}, 3, {}), "");
  EXPECT_EQ(host.describe(), "It is still being planned.\n");
  EXPECT_TRUE(host.symbols(1).empty());
  EXPECT_EQ(host.subject().Number, 0);
  EXPECT_TRUE(host.tourSnapshot().Stops.empty());

  // A planned tour: the names of one stop, in order.
  auto tour = std::make_shared<walk::Tour>();
  tour->Subject.Name = "widgets";
  tour->Gist = "It is small.";
  walk::Stop one;
  one.N = 1;
  one.Definitions = {{"Retry"}, {"send"}, {"wait"}};
  tour->Stops = {one};
  // The host shares the tour instead of copying it, which lets the test clear the stops below and
  // see the change in `describe`.
  host.tour = tour;
  EXPECT_EQ(host.symbols(1), (std::vector<std::string>{"Retry", "send", "wait"}));
  // A stop number that is not in the tour gives an empty list.
  EXPECT_TRUE(host.symbols(2).empty());
  tour->Stops.clear();
  EXPECT_EQ(host.describe(), "It is about widgets: It is small.\nIts stops:\n");
}

// Each of the four parts stands for one case: 0 is already said, 1 is waiting and gets numbered, 2
// has `Make` set, and 3 has no scene. Only part 1 may change.
TEST_F(WalkRunTest, StopNumbersAreRewrittenOnlyOnPartsNotYetSaid) {
  Start();
  const json::Value scene = json::Value::parse(
      R"({"format":"pellora.scene/0","root":{"type":"tour","numbers":"stops","stops":[{"id":"g1","label":"One"}]}})");
  const flowRef f = d->flows->startFlow("walk", "t", std::make_shared<walkHost>(d.get(), nullptr));
  {
    std::lock_guard lock(d->flows->mu);
    for (int i = 0; i < 4; ++i) {
      flowPart p;
      p.Kind = "stop";
      p.Scene = i == 3 ? json::Value() : scene;
      if (i == 2) p.Make = [] { return std::pair<std::string, sceneDoc>{"", nullptr}; };
      f->parts.push_back(std::move(p));
    }
    // Set by hand in place of playback. Numbering starts at `next`, so part 0 keeps the scene it
    // was shown with.
    f->next = 1;  // part 0 is said
  }
  walk::Stop stop;
  // The number differs from the stop's place in the list, so `first_stop` being 5 shows that `N`
  // was used and not an index. The chapter "g1" is what ties the stop to the map entry with that
  // ID.
  stop.N = 5;
  stop.Kind = "stop";
  stop.Chapter = "g1";
  numberFlowStops(*d, f, {stop});
  std::lock_guard lock(d->flows->mu);
  EXPECT_EQ(f->parts[0].Scene, scene);
  EXPECT_EQ(f->parts[1].Scene["root"]["stops"][0]["first_stop"], 5);
  EXPECT_EQ(f->parts[2].Scene, scene);
  EXPECT_TRUE(f->parts[3].Scene.is_null());
}

// A planned tour of three stops in chapter g1 ("The retry"), over the
// planner test's pull-request material.
struct plannedHost {
  // The planner shares this model, so a test can set replies after the host is built and read back
  // the input the planner sent.
  std::shared_ptr<walk::testing::ScriptModel> model = std::make_shared<walk::testing::ScriptModel>();
  std::shared_ptr<walkHost> host;

  explicit plannedHost(Daemon& d) {
    auto planner = std::make_shared<walk::Planner>();
    planner->Model = model;
    host = std::make_shared<walkHost>(&d, planner);
    // The host is given material and a tour directly, as a finished run would leave them, so no
    // flow or planning is needed.
    host->mat = std::make_shared<walk::Material>(walk::testing::PullRequestMaterial());
    auto tour = std::make_shared<walk::Tour>();
    tour->Chapters = {walk::Chapter{.ID = "g1", .Title = "The retry"}};
    const char* titles[] = {"First look", "Second look", "Third look"};
    for (int n = 1; n <= 3; ++n) {
      walk::Stop st;
      st.N = n;
      st.Kind = "stop";
      st.Chapter = "g1";
      // Stops are numbered from 1 and the array from 0. The distinct titles let the tests tell
      // from the model's input which stops were in play.
      st.Title = titles[n - 1];
      st.Snippet = "x" + std::to_string(n);
      st.Path = "up/retry.go";
      tour->Stops.push_back(st);
    }
    host->tour = tour;
  }
};

flowPart partAt(std::int64_t stop, std::string group) {
  flowPart p;
  // The sentence has five words, so a cut at word 2 leaves "again and again." for the bridge test
  // to look for.
  p.Say = "It tries again and again.";
  p.Stop = stop;
  p.Group = std::move(group);
  return p;
}

// The parts passed in decide which stops count as covered. The question's own stop comes first and
// the bookmark is used when it is unset; whichever is chosen is in play even if the parts do not
// reach it.
TEST_F(WalkRunTest, ADetourAsksThePlannerAboutTheStopOnScreenOrTheBookmarkAndWhatIsCovered) {
  Start();
  plannedHost h(*d);
  h.model->replies["detour"] = {R"({"stop":1,"say":"It waits a second between tries."})"};
  flowQuestion q;
  q.Text = "why wait?";
  q.Bookmark.stop = 3;
  q.Bookmark.group = "g1";
  // The first part has neither stop nor group, as a gist would, so covered stops run from 1 to 2.
  const std::vector<flowPart> toTwo = {partAt(0, ""), partAt(1, "g1"), partAt(2, "g1")};

  auto [answer, st] = h.host->answer(base::Context::Background(), q, toTwo);
  EXPECT_TRUE(st);
  EXPECT_EQ(answer.Say, "It waits a second between tries.");
  EXPECT_THAT(h.model->Input("detour"), HasSubstr("(Stop 3 was on screen when he asked.)"));
  EXPECT_THAT(h.model->Input("detour"), HasSubstr("Third look")) << "the stop asked about is always in play";

  // The bookmark still says 3, so this shows that a stop set on the question wins over it. Stop 3
  // is then neither asked about nor covered, and its title must be gone from the input.
  q.Stop = 2;
  h.host->answer(base::Context::Background(), q, toTwo);
  EXPECT_THAT(h.model->Input("detour"), HasSubstr("(Stop 2 was on screen when he asked.)"));
  EXPECT_THAT(h.model->Input("detour"), Not(HasSubstr("Third look"))) << "stop 3 is past what the parts cover";

  std::vector<flowPart> all = toTwo;
  // Being in the list is enough for a stop to count as covered; the part need not have been
  // spoken.
  all.push_back(partAt(3, "g1"));  // added, not yet said
  h.host->answer(base::Context::Background(), q, all);
  EXPECT_THAT(h.model->Input("detour"), HasSubstr("Third look"));
}

// The four parts are a stop inside a chapter, a chapter part with no stop, a part with neither,
// and numbers the tour does not know. The second uses the chapter's title in place of the stop's;
// the last two give empty names and still produce a bridge.
TEST_F(WalkRunTest, ABridgeNamesTheStopAndChapterOfTheCutPart) {
  Start();
  plannedHost h(*d);
  h.model->replies["bridge"] = {R"({"lead":"Back to the retry."})"};
  const auto ctx = base::Context::Background();
  struct Case {
    flowPart part;
    const char* input;
  };
  const Case cases[] = {
      {partAt(2, "g1"), R"(The stop: "Second look", in the chapter "The retry".)"},
      {partAt(0, "g1"), R"(The stop: "The retry", in the chapter "The retry".)"},
      {partAt(0, ""), R"(The stop: "", in the chapter "".)"},
      {partAt(7, "g9"), R"(The stop: "", in the chapter "".)"},
  };
  for (const Case& c : cases) {
    h.host->bridge(ctx, c.part, 2, {{"why?", "Because."}});
    EXPECT_THAT(h.model->Input("bridge"), StartsWith(c.input)) << c.part.Stop << c.part.Group;
    // The cut is at word 2 counted from 0: "It" is 0, "tries" is 1, so what remains to be said
    // starts at the first "again".
    EXPECT_THAT(h.model->Input("bridge"), HasSubstr("You will say again from: again and again.\n"));
    EXPECT_THAT(h.model->Input("bridge"), HasSubstr("Meanwhile Tavi asked: why?\nYou answered: Because.\n"));
  }
  // With no tour the stop and chapter cannot be looked up, even though the part names both, so the
  // input has empty titles.
  h.host->tour = nullptr;  // before planning
  h.host->bridge(ctx, partAt(2, "g1"), 0, {});
  EXPECT_THAT(h.model->Input("bridge"), StartsWith(R"(The stop: "", in the chapter "".)"));
}

// Both conditions are needed: text that asks for a walkthrough and a project the daemon knows. The
// second case has only the project, the third names something that is no known project, and the
// last names none.
TEST_F(WalkRunTest, PlanningStartsAheadOfRoutingOnlyForAWalkthroughInAKnownProject) {
  StartWithBrain(tourModel());
  const std::pair<const char*, bool> cases[] = {
      {"walk me through the parser in widgets", true},
      {"how are you in widgets", false},
      {"walk me through the parser in quorvane", false},
      {"walk me through the parser", false},
  };
  for (const auto& [text, starts] : cases) {
    d->prefetchWalk(text);
    // The expected line quotes the text, so each case counts its own start and not one left by an
    // earlier case.
    EXPECT_EQ(linesWith(base::Sprintf("walk: starting on %q in widgets ahead of routing", text)), starts ? 1 : 0)
        << text;
  }
  // Counts starts for whatever text or project, which would catch one logged under a name the loop
  // did not look for.
  EXPECT_EQ(linesWith("ahead of routing"), 1);
}

}  // namespace
}  // namespace pellora::daemon
