// The overview across projects: the model's call, the reading and grounding
// of its reply, the suggestions, the scene and the fallback.
#include "catchup/overview.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "catchup/scenes.h"
#include "catchup/scenes_testing.h"

namespace pellora::catchup {
namespace {

using testing::Noon;
using testing::Plain;
using testing::SceneProblems;

// A model that answers every call with one reply (or error) and keeps what
// it was asked. It can stream, so a caller that streams shows up.
class OverviewModel : public Model, public Streamer {
 public:
  // With fail set, Complete returns an error and the reply is never used.
  explicit OverviewModel(std::string reply, bool fail = false) : reply_(std::move(reply)), fail_(fail) {}
  base::Result<std::string> Complete(const base::Context&, const std::string& system, const std::string& input,
                                     const std::string& call) override {
    // The lock covers what the calls record, so calls from several threads could not tear it; the
    // tests read the fields without it, after ComposeOverview has returned.
    std::lock_guard lock(mu_);
    system_ = system;
    input_ = input;
    // The call is recorded before the failure is decided, so a failing model also shows that it
    // was asked.
    calls_.push_back(call);
    if (fail_) return base::Fail("the model is away");
    return reply_;
  }
  base::Result<std::string> CompleteStream(const base::Context& ctx, const std::string& system,
                                           const std::string& input, const std::string& call,
                                           const ChunkFunc&) override {
    {
      // This inner block releases the mutex before Complete takes it again. A std::mutex is not
      // recursive, so holding it across that call would lock up the test.
      std::lock_guard lock(mu_);
      ++streamed_;
    }
    return Complete(ctx, system, input, call);
  }
  std::string system_, input_;
  std::vector<std::string> calls_;
  // Counts the streamed calls apart from calls_, because a streamed call also ends up in Complete
  // and would look like a plain one there.
  int streamed_ = 0;

 private:
  std::mutex mu_;
  std::string reply_;
  bool fail_;
};

// One fixed time for the glances, the expected input and the expected tags, so that ages do not
// depend on when the tests run.
const base::Time kOverviewNow = Noon(3, 20);

// The quiet time is given in hours, fractions allowed, and counted back from kOverviewNow: 100
// hours is four days and four hours. The three counts default to zero, which makes a project
// without unfinished work.
Glance GlanceOf(const std::string& name, double hours_quiet, int open_prs = 0, int unmerged = 0, int wip = 0) {
  return Glance{.Name = name, .Dir = "/src/" + name, .Repo = "acme/" + name,
                .LastActivity = kOverviewNow.Add(-std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::ratio<3600>>(hours_quiet))),
                .OpenPRs = open_prs, .Unmerged = unmerged, .WIP = wip};
}

// Each of the first three projects has a different kind of unfinished work: an open pull request,
// two unmerged branches, three uncommitted or other WIP entries. The last one, idle, has none.
std::vector<Glance> OverviewGlances() {
  return {GlanceOf("atlas", 2, 1), GlanceOf("Tamsel", 30, 0, 2), GlanceOf("quorvane", 100, 0, 0, 3), GlanceOf("idle", 5)};
}

// What one run gave: the answer, and the lines it logged in their order.
struct OverviewRun {
  Answer answer;
  std::vector<std::string> log;
};

// Runs ComposeOverview with a log function that appends to the result. That function holds a
// reference to the local c, so it must not be called after this function returns.
OverviewRun RunOverview(Model* model, const std::vector<Glance>& glances = OverviewGlances()) {
  OverviewRun c;
  const base::LogFunc logf([&c](std::string_view line) { c.log.emplace_back(line); });
  // The 250 milliseconds are an arbitrary gather time that must come back unchanged in the answer.
  c.answer = ComposeOverview(base::Context::Background(), model, kOverviewNow, std::chrono::milliseconds(250), logf, glances);
  return c;
}

// Keeps the order of the items, so comparing its result checks the order of the suggestions as
// well as their choice.
std::vector<std::string> NamesOf(const std::vector<Item>& items) {
  std::vector<std::string> names;
  for (const Item& item : items) names.push_back(item.Project);
  return names;
}

// The system text as the model must get it, byte for byte.
std::string OverviewGolden() {
  // An unreadable file gives a text that cannot equal the system text, so the test fails with a
  // message that tells why instead of using a failed result.
  base::Result<std::string> text = base::ReadFile(std::string(PELLORA_TESTDATA) + "/testdata/catchup/overview_system.txt");
  return text ? *text : "(the golden could not be read)";
}

TEST(OverviewTest, OneCallNeverStreamedWithTheSystemTextAndTheGlances) {
  OverviewModel model(R"({"say":"[[project:atlas]]Atlas has a pull request open.","items":[]})");
  const OverviewRun c = RunOverview(&model);
  const std::string golden = OverviewGolden();
  EXPECT_EQ(model.system_, golden);
  // Ten lines, every other one empty, no line feed after the last.
  EXPECT_EQ(std::ranges::count(golden, '\n'), 9);
  EXPECT_TRUE(golden.ends_with("at most 12 words\"}]}"));
  // The glances are built afresh here, but equal the ones the run used, because they all count
  // back from the same fixed time.
  EXPECT_EQ(model.input_, GlanceFacts(kOverviewNow, OverviewGlances()));
  EXPECT_EQ(model.calls_, std::vector<std::string>{"overview"});
  // The model offers streaming, so zero here means that ComposeOverview chose the plain call, not
  // that it had no other way.
  EXPECT_EQ(model.streamed_, 0);
  EXPECT_TRUE(c.log.empty());
}

// The reply has everything a reader must put up with: a line of prose before the JSON, a code
// fence around it, an unknown key, and a reason with blanks at its ends and an escaped line feed
// inside. None of these may lead to the fallback.
TEST(OverviewTest, GroundedReplyGivesOneBeatWithItsSuggestionsAndScene) {
  OverviewModel model(
      "Here you go:\n```json\n"
      R"({"say":"[[project:Tamsel]]Tamsel has two branches waiting. [[project:quorvane]]Quorvane has been quiet )"
      R"(for four days with changes left. Start with [[project:atlas]]atlas, its pull request is close.",)"
      R"("items":[{"id":"project:atlas","why":"  a pull request\n almost done  "},{"id":"project:Tamsel","why":"two unmerged branches"}],)"
      R"("extra":1})"
      "\n```\n");
  const OverviewRun c = RunOverview(&model);
  const Answer& a = c.answer;
  EXPECT_EQ(a.Kind, "overview");
  EXPECT_EQ(a.Project, "");
  EXPECT_FALSE(a.Fallback);
  EXPECT_FALSE(a.Cached);
  EXPECT_EQ(a.Dropped, 0);
  EXPECT_EQ(a.Gather, std::chrono::milliseconds(250));
  ASSERT_TRUE(a.Beats);
  ASSERT_EQ(a.Beats->size(), 1u);
  const Beat& beat = a.Beats->front();
  EXPECT_EQ(beat.Kind, "overview");
  // The markers are gone from the spoken line, while the places where they stood survive as the
  // word numbers of the cues below.
  EXPECT_EQ(beat.Say,
            "Tamsel has two branches waiting. Quorvane has been quiet for four days with changes left. Start with "
            "atlas, its pull request is close.");
  // The model's two items first, then the project only the line names.
  ASSERT_EQ(NamesOf(a.Suggestions), (std::vector<std::string>{"atlas", "Tamsel", "quorvane"}));
  // Runs of white space become one blank and the ends are trimmed, so the reason fits on one line.
  EXPECT_EQ(a.Suggestions[0].Why, "a pull request almost done");
  // Only the spoken line names quorvane, so there is no reason to show. Its card then has no
  // detail key at all, rather than an empty one.
  EXPECT_EQ(a.Suggestions[2].Why, "");
  EXPECT_EQ(a.Suggestions[2].Rank, 3);
  EXPECT_EQ(NamesOf(beat.Items), NamesOf(a.Suggestions));

  const json::Value& scene = beat.Scene;
  EXPECT_EQ(SceneProblems(scene), "");
  EXPECT_EQ(scene.at("title"), "What to work on next");
  EXPECT_EQ(scene.at("summary"), "Where your attention would matter most: atlas, Tamsel, quorvane.");
  EXPECT_EQ(scene.at("root").at("eyebrow"), "Where your attention matters");
  const json::Value& cards = scene.at("root").at("items");
  EXPECT_EQ(cards.at(0).at("detail"), "a pull request almost done");
  EXPECT_FALSE(cards.at(2).contains("detail"));
  EXPECT_EQ(Plain(cards.at(2).at("ref")), Plain(json::Value{{"kind", "project"}, {"id", "project:quorvane"}}));
  EXPECT_EQ(Plain(cards.at(2).at("tags")), Plain(tagsJSON(OverviewGlances().at(2).Tags(kOverviewNow))));
  // Words count from 0 in the line without markers. Tamsel is word 0; its sentence has five words,
  // so Quorvane is word 5, and atlas is word 17. The targets follow the suggestions, not the
  // speech: atlas is p1, Tamsel p2 and quorvane p3. Each newly named card is built, the one lit
  // before is unlit, and the new one is lit.
  EXPECT_EQ(Plain(scene.at("cues")), Plain(json::Value::parse(R"([
    {"word":0,"do":"build","target":"p2"}, {"word":0,"do":"light","target":"p2"},
    {"word":5,"do":"build","target":"p3"}, {"word":5,"do":"unlight","target":"p2"}, {"word":5,"do":"light","target":"p3"},
    {"word":17,"do":"build","target":"p1"}, {"word":17,"do":"unlight","target":"p3"}, {"word":17,"do":"light","target":"p1"}])")));
}

// The unknown project:ghost appears both as a marker and as an item but adds only one to Dropped;
// project:Atlas adds the other, because ids are compared with their case.
TEST(OverviewTest, UnknownProjectsAreLeftOutAndCountedOnce) {
  OverviewModel model(
      R"({"say":"[[project:atlas]]Atlas is close. [[project:ghost]]Ghost needs you.",)"
      R"("items":[{"id":"project:ghost","why":"made up"},{"id":"project:atlas","why":"close"},{"id":"project:Atlas"}]})");
  const OverviewRun c = RunOverview(&model);
  EXPECT_FALSE(c.answer.Fallback);
  EXPECT_EQ(c.answer.Dropped, 2);  // project:ghost, and project:Atlas (case is kept)
  // The whole sentence behind the unknown marker goes, not just the marker, or the line would
  // still speak of a project that does not exist.
  EXPECT_EQ(c.answer.Beats->front().Say, "Atlas is close.");
  ASSERT_EQ(NamesOf(c.answer.Suggestions), std::vector<std::string>{"atlas"});
  // The rank is the place among the suggestions kept: atlas came second in the reply, but the item
  // before it was dropped.
  EXPECT_EQ(c.answer.Suggestions[0].Rank, 1);
  EXPECT_EQ(SceneProblems(c.answer.Beats->front().Scene), "");
}

TEST(OverviewTest, AtMostFourSuggestionsAndOneForEachProject) {
  std::vector<Glance> glances;
  std::string items;
  for (const char* name : {"a1", "a2", "a3", "a4", "a5", "a6"}) {
    glances.push_back(GlanceOf(name, 1, 1));
    // The comma goes before each entry but the first, which keeps the list valid JSON when it is
    // put behind the a2 entry below.
    items += std::string(items.empty() ? "" : ",") + R"({"id":"project:)" + name + R"("})";
  }
  // The items read a2, a1, a2, a3, a4, a5, a6, and the line names a6. The second a2 is skipped,
  // and the limit of four is reached at a4. The spoken a6 gets no card, since the items are taken
  // before the projects that only the line names.
  OverviewModel six(R"({"say":"[[project:a6]]A6 first.","items":[{"id":"project:a2"},)" + items + "]}");
  const OverviewRun c = RunOverview(&six, glances);
  // a2 named twice gives one suggestion: two cards of one project would
  // share an id, which a scene may not.
  EXPECT_EQ(NamesOf(c.answer.Suggestions), (std::vector<std::string>{"a2", "a1", "a3", "a4"}));
  EXPECT_EQ(SceneProblems(c.answer.Beats->front().Scene), "");
}

// Each reply fails in its own way: the call itself, JSON that is cut off, a line of markers only,
// a blank line, no line, and a line whose only sentence is dropped for its unknown project. Good
// items do not rescue a reply that leaves nothing to say.
TEST(OverviewTest, RepliesThatCannotBeUsedFallBack) {
  const struct {
    std::string reply;
    bool fail;
    std::string error;
  } cases[] = {
      {"", true, "the model is away"},
      {R"(Sure! {"say":"[[project:atlas]]Atlas." and nothing more)", false, ""},  // the decoder's error
      {R"({"say":"[[project:atlas]] [[project:Tamsel]]","items":[{"id":"project:atlas"}]})", false,
       "the overview said nothing"},
      {R"({"say":"   ","items":[{"id":"project:atlas"}]})", false, "the overview said nothing"},
      {R"({"items":[{"id":"project:atlas"}]})", false, "the overview said nothing"},
      {R"({"say":"[[project:ghost]]Ghost is busy."})", false, "the overview said nothing"},
  };
  for (const auto& c : cases) {
    OverviewModel model(c.reply, c.fail);
    const OverviewRun got = RunOverview(&model);
    EXPECT_TRUE(got.answer.Fallback) << c.reply;
    // This must be an ASSERT, because the checks below read got.log[0].
    ASSERT_EQ(got.log.size(), 1u) << c.reply;
    const std::string prefix = "catchup: overview failed, answering from the evidence alone: ";
    EXPECT_TRUE(got.log[0].starts_with(prefix)) << got.log[0];
    // An empty error in the table means that the wording belongs to the JSON decoder, so only the
    // prefix is compared.
    if (!c.error.empty()) {
      EXPECT_EQ(got.log[0], prefix + c.error);
    }
    EXPECT_EQ(got.answer.Beats->size(), 1u);
  }
  // The unknown id of the last case is counted on the fallback road too.
  OverviewModel ghost(R"({"say":"[[project:ghost]]Ghost is busy."})");
  EXPECT_EQ(RunOverview(&ghost).answer.Dropped, 1);
  // A null model is allowed and takes the same road as a failed call, with its own cause in the
  // log.
  const OverviewRun none = RunOverview(nullptr);
  EXPECT_EQ(none.log, std::vector<std::string>{"catchup: overview failed, answering from the evidence alone: no model"});
}

// Open issues and open QA entries alone do not count as unfinished work, so issues-only is left
// out just like idle. Tamsel, at 71 hours, is named without its age, while quorvane, at 72 hours,
// is three full days quiet and has it spoken.
TEST(OverviewTest, TheFallbackNamesTheProjectsWithUnfinishedWork) {
  std::vector<Glance> glances{GlanceOf("atlas", 2, 1), Glance{.Name = "issues-only", .Issues = 4, .QAOpen = 2},
                              GlanceOf("Tamsel", 71, 0, 2), GlanceOf("quorvane", 72, 0, 0, 3), GlanceOf("idle", 5)};
  const OverviewRun c = RunOverview(nullptr, glances);
  const Answer& a = c.answer;
  EXPECT_TRUE(a.Fallback);
  EXPECT_EQ(a.Beats->front().Say,
            "I could not weigh them up just now. The projects with unfinished work, most recently active first: "
            "atlas, then Tamsel, and then quorvane, quiet for 3 days.");
  ASSERT_EQ(NamesOf(a.Suggestions), (std::vector<std::string>{"atlas", "Tamsel", "quorvane"}));
  // The fallback has no reasons from a model, so every suggestion carries the same fixed one.
  for (const Item& item : a.Suggestions) EXPECT_EQ(item.Why, "Has unfinished work");
  const json::Value& scene = a.Beats->front().Scene;
  EXPECT_EQ(SceneProblems(scene), "");
  // Each project is shown as the spoken list names it.
  EXPECT_EQ(scene.at("cues").at(0).at("target"), "p1");
  // The opening sentence is words 0 to 7 and the introduction of the list words 8 to 16, which
  // makes atlas word 17.
  EXPECT_EQ(scene.at("cues").at(0).at("word"), 17);

  std::vector<Glance> many;
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) many.push_back(GlanceOf(name, 1, 0, 0, 1));
  // The limit of four holds for the fallback too, although all five projects have work in
  // progress.
  EXPECT_EQ(RunOverview(nullptr, many).answer.Suggestions.size(), 4u);
}

// With no project to suggest there is still one beat with a valid scene. Its summary ends without
// a list of names, and its items are an empty array, not a missing key.
TEST(OverviewTest, TheFallbackWithNothingUnfinished) {
  const OverviewRun c = RunOverview(nullptr, {GlanceOf("idle", 5), Glance{.Name = "issues-only", .Issues = 4}});
  const Answer& a = c.answer;
  EXPECT_TRUE(a.Fallback);
  EXPECT_EQ(a.Beats->front().Say,
            "I could not weigh them up just now, and none of your projects has open or unmerged work.");
  EXPECT_TRUE(a.Suggestions.empty());
  const json::Value& scene = a.Beats->front().Scene;
  EXPECT_EQ(SceneProblems(scene), "");
  EXPECT_EQ(scene.at("summary"), "Where your attention would matter most.");
  EXPECT_EQ(scene.at("root").at("items"), json::Value::array());
}

// The project's directory serves as the evidence's detail and its last activity as the evidence's
// time. Fields that a project has no value for stay empty or zero.
TEST(OverviewTest, GlanceItem) {
  const Glance g = GlanceOf("quorvane", 100, 0, 0, 3);
  const Item item = glanceItem(g, 2, "why not", kOverviewNow);
  EXPECT_EQ(item.Rank, 2);
  EXPECT_EQ(item.Evidence.ID, "project:quorvane");
  EXPECT_EQ(item.Evidence.Kind, "project");
  EXPECT_EQ(item.Evidence.Title, "quorvane");
  EXPECT_EQ(item.Evidence.Detail, "/src/quorvane");
  EXPECT_EQ(item.Evidence.When, g.LastActivity);
  EXPECT_EQ(item.Evidence.URL, "");
  EXPECT_EQ(item.Evidence.Number, 0);
  EXPECT_EQ(item.Label, "");
  EXPECT_EQ(item.Why, "why not");
  EXPECT_FALSE(item.NeedsYou);
  EXPECT_EQ(item.Project, "quorvane");
  EXPECT_EQ(item.Tags, g.Tags(kOverviewNow));
}

TEST(OverviewTest, NameMarksFindWholeNames) {
  const std::vector<Glance> glances{Glance{.Name = "atlas"}, Glance{.Name = "Atlas"}, Glance{.Name = "two words"},
                                    Glance{.Name = "tamsel"}};
  // The words are First 0, Atlas's 1, fix 2, atlas 3, then 4 and Tamsel’s 5. Case is ignored, so
  // both spellings of atlas match at words 1 and 3, in the order of the glances. Punctuation and
  // either form of the possessive are ignored as well. A name of two words gets no mark, and
  // atlases is a different word.
  const std::vector<Mark> want{{"project:atlas", 1}, {"project:Atlas", 1}, {"project:atlas", 3},
                               {"project:Atlas", 3}, {"project:tamsel", 5}};
  EXPECT_EQ(nameMarks("First Atlas's fix, atlas, then (Tamsel’s) two words atlases.", glances), want);
  EXPECT_TRUE(nameMarks("", glances).empty());
}

TEST(OverviewTest, ASayWithoutMarkersIsMarkedByTheNamesInIt) {
  OverviewModel model(R"({"say":"Start with atlas, then Tamsel's branches.","items":[{"id":"project:quorvane"}]})");
  const OverviewRun c = RunOverview(&model);
  // The model's item comes first, then the projects found by name in the order they are spoken.
  EXPECT_EQ(NamesOf(c.answer.Suggestions), (std::vector<std::string>{"quorvane", "atlas", "Tamsel"}));
  const json::Value& scene = c.answer.Beats->front().Scene;
  EXPECT_EQ(SceneProblems(scene), "");
  for (const json::Value& card : scene.at("root").at("items")) EXPECT_EQ(card.at("enter"), "cue");
  // quorvane is never named: it is built at the last name.
  EXPECT_EQ(Plain(scene.at("cues").back()), Plain(json::Value{{"word", 4}, {"do", "build"}, {"target", "p1"}}));
}

// Without marks nothing could trigger a card, so the cards enter at once and the scene has no
// cues. Cards waiting for a cue here would never appear.
TEST(OverviewTest, SceneWithoutMarksShowsEveryCardAtOnce) {
  const std::vector<Item> items{glanceItem(GlanceOf("atlas", 1, 1), 1, "close", kOverviewNow),
                                glanceItem(GlanceOf("Tamsel", 1), 2, "", kOverviewNow)};
  const json::Value scene = overviewScene({}, items);
  EXPECT_EQ(SceneProblems(scene), "");
  EXPECT_FALSE(scene.contains("cues"));
  EXPECT_EQ(Plain(scene.at("root").at("items").at(0)),
            Plain(json::Value{{"id", "p1"},
                              {"rank", 1},
                              {"title", "atlas"},
                              {"enter", "now"},
                              {"ref", {{"kind", "project"}, {"id", "project:atlas"}}},
                              {"detail", "close"},
                              {"tags", tagsJSON(items[0].Tags)}}));
  EXPECT_EQ(scene.at("root").at("items").at(1).at("enter"), "now");
  // Tamsel has no open or unmerged work here and hence no tags; the key is left out instead of
  // holding an empty array.
  EXPECT_FALSE(scene.at("root").at("items").at(1).contains("tags"));
}

}  // namespace
}  // namespace pellora::catchup
