/*
 * Runs ComposeProject on scripted models and checks the beats handed out, the finished answer and
 * the log lines. ComposeRun collects all three, and with a StreamModel it also counts the beats
 * that came before the model had ended. Replies are built from a few fixed beat objects, whose ids
 * match the widgets snapshot, so a test can cut, repeat or reorder them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/compose.h"
#include "scene/scene.h"

namespace pellora::catchup {
namespace {

// A model that answers with a script of attempts, each streamed in pieces
// of `chunk` bytes (the runner's retry starts the text again), and fails
// after the last attempt when `fail` is set. Records what it was asked.
class StreamModel : public Model, public Streamer {
 public:
  std::vector<std::string> attempts;
  std::size_t chunk = 16;
  bool fail = false;
  bool streams = true;
  std::string system, input, call;
  // Lets ComposeRun tell a beat handed out during streaming from one taken from the finished
  // reply.
  bool ended = false;  // set once the last piece was handed on

  base::Result<std::string> Complete(const base::Context&, const std::string& sys, const std::string& in,
                                     const std::string& c) override {
    system = sys, input = in, call = c;
    // Set before returning, so no beat from an unstreamed reply counts as early.
    ended = true;
    if (fail) return std::unexpected(base::Error("model failed"));
    return attempts.back();
  }
  base::Result<std::string> CompleteStream(const base::Context& ctx, const std::string& sys, const std::string& in,
                                           const std::string& c, const ChunkFunc& on_chunk) override {
    // Still a Streamer to the cast, but one that never calls back, so every beat has to come from
    // the returned reply.
    if (!streams) return Complete(ctx, sys, in, c);
    system = sys, input = in, call = c;
    for (const std::string& text : attempts) {
      // Each piece is the text from its start. With 40 bytes and a chunk of 16 the lengths are 16,
      // 32 and 48, the last cut to the whole text; adding `chunk` to the limit is what lets that
      // last, short step run.
      for (std::size_t at = chunk; at < text.size() + chunk; at += chunk) on_chunk(text.substr(0, at));
    }
    ended = true;
    // Fails after all pieces are out, as a call broken off midway does.
    if (fail) return std::unexpected(base::Error("model failed"));
    return attempts.back();
  }
};

// A model without a streaming call.
class PlainModel : public Model {
 public:
  std::string reply;
  base::Result<std::string> Complete(const base::Context&, const std::string&, const std::string&,
                                     const std::string&) override {
    return reply;
  }
};

base::Time ComposeDay(int day) { return base::ParseRFC3339(base::Sprintf("2025-03-%02dT12:00:00Z", day)).value(); }

Snapshot ComposeWidgets() {
  // Has merged work for a `recent` beat and loose ends for a `next` one, so the fallback too gives
  // both beats.
  Snapshot s;
  s.Project = "widgets";
  s.Repo = "acme/widgets";
  s.DefaultBranch = "main";
  s.GatheredAt = ComposeDay(4);
  s.Elapsed = std::chrono::milliseconds(120);
  s.MergedPRs = {PR{.Number = 399, .Title = "Thumbnails for iPhone photos", .MergedAt = ComposeDay(1)}};
  s.OpenPRs = {PR{.Number = 412, .Title = "Retry uploads", .Checks = "failing"}};
  s.Issues = {Issue{.Number = 344, .Title = "The importer drops renewals"}};
  return s;
}

// The braces, the bracket and the escaped quotes inside `say` must not be taken for the end of the
// object.
const std::string kComposeRecent = R"({"kind":"recent","say":"You merged [[pr:399]]thumbnails {with} braces ] and \"quotes\"."})";
const std::string kComposeCode = R"({"kind":"code","excerpt":"x1","say":"This [[L1]]retries."})";
const std::string kComposeNext =
    R"({"kind":"next","say":"Start with [[pr:412]]the retry.","items":[{"id":"pr:412","label":"Retry","why":"CI red"}]})";

std::string ComposeReply(const std::vector<std::string>& beats) {
  // Prose and a code fence surround the JSON although the system text forbids them, so every test
  // also checks that the beats are found inside other text.
  return "Here it is:\n```json\n{\"beats\":[" + base::Join(beats, ",") + "]}\n```";
}

struct ProjectComposed {
  Answer answer;
  std::vector<std::string> log;
  std::vector<std::string> kinds;      // the beats handed out, in order
  int before_end = 0;                  // how many were handed out while the model still wrote
};

ProjectComposed ComposeRun(Model* model, const Snapshot& s, const std::vector<Excerpt>& excerpts = {}) {
  // Shared with the log function, which holds its own reference and so stays valid however long it
  // is kept.
  auto run = std::make_shared<ProjectComposed>();
  base::LogFunc logf([run](std::string_view line) { run->log.emplace_back(line); });
  // Null for a PlainModel or for no model at all; `before_end` then stays 0.
  auto* stream = dynamic_cast<StreamModel*>(model);
  run->answer = ComposeProject(base::Context::Background(), model, s, excerpts, logf, [&](const Beat& b) {
    run->kinds.push_back(b.Kind);
    if (stream != nullptr && !stream->ended) ++run->before_end;
  });
  return *run;
}

std::vector<Excerpt> ComposeExcerpts() {
  return {Excerpt{.ID = "x1", .Commit = "abc1234", .Subject = "Retry", .Path = "up/retry.go", .First = 1, .Source = "go()"}};
}

// A file that can't be opened reads as empty, which makes the comparison fail rather than the
// read.
std::string ReadGolden(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ComposeTest, BeatsAreHandedOutWhileTheModelStillWrites) {
  StreamModel model;
  model.attempts = {ComposeReply({kComposeRecent, kComposeCode, kComposeNext})};
  const Snapshot s = ComposeWidgets();
  ProjectComposed run = ComposeRun(&model, s, ComposeExcerpts());
  EXPECT_EQ(run.kinds, (std::vector<std::string>{"recent", "code", "next"}));
  // All three beats went out from the chunks, none from the finished reply.
  EXPECT_EQ(run.before_end, 3);
  EXPECT_FALSE(run.answer.Fallback);
  EXPECT_EQ(run.answer.Kind, "project");
  EXPECT_EQ(run.answer.Project, "widgets");
  EXPECT_EQ(run.answer.Gather, std::chrono::milliseconds(120));
  EXPECT_GT(run.answer.Compose, base::Duration::zero());
  ASSERT_EQ(run.answer.Beats->size(), 3u);
  EXPECT_EQ((*run.answer.Beats)[0].Say, "You merged thumbnails {with} braces ] and \"quotes\".");
  for (const Beat& b : *run.answer.Beats) EXPECT_EQ(scene::Validate(b.Scene), scene::Problems{}) << b.Kind;
  ASSERT_EQ(run.answer.Suggestions.size(), 1u);
  EXPECT_EQ(run.answer.Suggestions[0].Evidence.ID, "pr:412");
  // The first beat's timing is the only line: later beats and a clean end log nothing.
  ASSERT_EQ(run.log.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(run.log[0], "catchup: widgets: first beat ready ")) << run.log[0];
  EXPECT_TRUE(base::HasSuffix(run.log[0], " into composing")) << run.log[0];

  // The call: the system text byte for byte, the facts text as the prompt.
  EXPECT_EQ(model.call, "catch-up");
  EXPECT_EQ(model.system, ReadGolden(std::string(PELLORA_TESTDATA) + "/testdata/catchup/catchup_system.txt"));
  EXPECT_EQ(std::string(kCatchUpSystem), model.system);
  EXPECT_EQ(base::Split(model.system, "\n").size(), 17u);
  // The prompt has to be built from the same loose ends, in the snapshot's own order, and the same
  // excerpts.
  EXPECT_EQ(model.input, Facts(s, s.LooseEnds(), ComposeExcerpts()));
}

TEST(ComposeTest, AReplyCutOffInsideTheThirdObjectKeepsTwoBeats) {
  StreamModel model;
  const std::string whole = ComposeReply({kComposeRecent, kComposeCode, kComposeNext});
  // Ends halfway through the third object, which never closes and so is never handed out.
  model.attempts = {whole.substr(0, whole.find(kComposeNext) + kComposeNext.size() / 2)};
  model.fail = true;
  ProjectComposed run = ComposeRun(&model, ComposeWidgets(), ComposeExcerpts());
  EXPECT_EQ(run.kinds, (std::vector<std::string>{"recent", "code"}));
  EXPECT_FALSE(run.answer.Fallback);
  ASSERT_EQ(run.log.size(), 2u);
  // The second line, after the one for the first beat. Two good beats are enough to keep the
  // answer from being a fallback.
  EXPECT_EQ(run.log[1], "catchup: widgets: the model stopped after 2 beats: model failed");
}

TEST(ComposeTest, ARetriedCallResumesAtTheFirstObjectNotConsumed) {
  StreamModel model;
  const std::string other_recent = R"({"kind":"recent","say":"Written [[pr:399]]differently."})";
  // The `+ 2` keeps the `]}` after the beat and drops only the closing fence, so the first attempt
  // holds one complete object.
  model.attempts = {ComposeReply({kComposeRecent}).substr(0, ComposeReply({kComposeRecent}).find(kComposeRecent) + kComposeRecent.size() + 2),
                    ComposeReply({other_recent, kComposeNext})};
  ProjectComposed run = ComposeRun(&model, ComposeWidgets());
  // The second attempt's first object sits at a position already consumed and is passed over
  // despite its new wording; only `next`, the second object, is new.
  EXPECT_EQ(run.kinds, (std::vector<std::string>{"recent", "next"}));
  ASSERT_EQ(run.answer.Beats->size(), 2u);
  EXPECT_TRUE(base::HasPrefix((*run.answer.Beats)[0].Say, "You merged thumbnails"));
}

TEST(ComposeTest, BadObjectsAreSkippedAndTheRestKeepTheirOrder) {
  PlainModel model;
  // The first four objects are skipped: text where `needs_you` takes a boolean, an unknown kind, a
  // `say` that is nothing but a marker, and a number as kind. The last three are kept as they
  // come, `next` first and `recent` twice, since neither order nor repeats are policed.
  model.reply = ComposeReply({R"({"kind":"next","say":"x","items":[{"id":"pr:412","needs_you":"yes"}]})",
                       R"({"kind":"summary","say":"Fine."})", R"({"kind":"recent","say":"[[pr:399]]"})",
                       R"({"kind": 3})", kComposeNext, kComposeRecent, kComposeRecent});
  ProjectComposed run = ComposeRun(&model, ComposeWidgets());
  EXPECT_EQ(run.kinds, (std::vector<std::string>{"next", "recent", "recent"}));
  EXPECT_FALSE(run.answer.Fallback);
}

TEST(ComposeTest, NothingUsableIsAnsweredFromTheEvidenceAlone) {
  struct Case {
    std::string name;
    std::string reply;
    bool fail;
    std::string why;
  };
  // Each case leaves no accepted beat, though for a different reason. The first holds a good beat
  // under the wrong key. The last is cut at 30 bytes, which is just after the opening `[` of the
  // list, before any object begins.
  const Case cases[] = {
      {"no beats key", R"({"parts":[)" + kComposeRecent + "]}", false, "no usable beats"},
      {"no bracket", R"({"beats": "none"})", false, "no usable beats"},
      {"empty list", R"({"beats":[]})", false, "no usable beats"},
      {"failed first", ComposeReply({kComposeRecent}).substr(0, 30), true, "model failed"},
  };
  for (const Case& c : cases) {
    StreamModel model;
    model.attempts = {c.reply};
    model.fail = c.fail;
    ProjectComposed run = ComposeRun(&model, ComposeWidgets());
    EXPECT_TRUE(run.answer.Fallback) << c.name;
    // The failure is the only line; fallback beats don't log a first beat time.
    ASSERT_EQ(run.log.size(), 1u) << c.name;
    EXPECT_EQ(run.log[0], "catchup: widgets: composing failed, answering from the evidence alone: " + c.why) << c.name;
    // The callback gets the fallback's beats as well, so a listener isn't left in silence.
    EXPECT_EQ(run.kinds, (std::vector<std::string>{"recent", "next"})) << c.name;
    EXPECT_TRUE(base::HasPrefix(run.answer.Spoken(),
                                "I could not think widgets through just now, so here are the plain facts. "))
        << c.name;
  }

  ProjectComposed none = ComposeRun(nullptr, ComposeWidgets());
  EXPECT_TRUE(none.answer.Fallback);
  EXPECT_EQ(none.log, std::vector<std::string>{
                          "catchup: widgets: composing failed, answering from the evidence alone: no model"});
  EXPECT_EQ(none.kinds, (std::vector<std::string>{"recent", "next"}));
  // The gathering time comes from the snapshot, so it is there even when no model was asked.
  EXPECT_EQ(none.answer.Gather, std::chrono::milliseconds(120));
}

TEST(ComposeTest, AModelThatDoesNotStreamGetsTheSameBeats) {
  PlainModel plain;
  // A second `recent` at the end is kept, as repeats are.
  plain.reply = ComposeReply({kComposeRecent, kComposeCode, kComposeNext, kComposeRecent});
  ProjectComposed run = ComposeRun(&plain, ComposeWidgets(), ComposeExcerpts());
  EXPECT_EQ(run.kinds, (std::vector<std::string>{"recent", "code", "next", "recent"}));

  StreamModel off;
  off.streams = false;
  off.attempts = {ComposeReply({kComposeRecent, kComposeNext})};
  ProjectComposed unstreamed = ComposeRun(&off, ComposeWidgets());
  EXPECT_EQ(unstreamed.kinds, (std::vector<std::string>{"recent", "next"}));
  // The beats arrive only once the model has returned its whole reply.
  EXPECT_EQ(unstreamed.before_end, 0);

  // Without a log function the answer is the same.
  Answer quiet = ComposeProject(base::Context::Background(), &plain, ComposeWidgets(), ComposeExcerpts());
  // With the default log and beat functions nothing is reported along the way, yet all four beats
  // are in the answer.
  EXPECT_EQ(quiet.Beats->size(), 4u);
}

}  // namespace
}  // namespace pellora::catchup
