// Project catch-ups end to end: POST /catchup on a real repository with the
// fake gh and a fake claude that streams its reply, each beat spoken with its
// scene as it arrives; the refusals; the overview across projects; the
// follow-up started ahead of routing; the fallback when the model fails; and
// `pellora catchup` as a user types it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "e2e/appframes.h"
#include "e2e/e2e.h"
#include "e2e/wavspeech.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;

// Phrases of the three system prompts, which pick the fake's answer folder.
constexpr const char* kCatchUpPhrase = "Answer in up to three beats";
constexpr const char* kDetailPhrase = "asked to hear more about one of them";
constexpr const char* kOverviewPhrase = "across all of his software projects";

// One line of the command line's stream output carrying a piece of text.
std::string textDelta(const std::string& text) {
  // The reply travels as a string inside the event, and dump() escapes its quotes, so a piece may
  // be an unfinished bit of JSON, such as an array left open. The newline ends the event, one to a
  // line.
  nlohmann::json line = {{"type", "stream_event"},
                         {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
  return line.dump() + "\n";
}
// Closes a stream made of textDelta lines. The tests pass it an empty text, so the beats
// themselves come from the deltas.
std::string resultLine(const std::string& text) { return nlohmann::json{{"type", "result"}, {"result", text}}.dump() + "\n"; }

// Number 20 is the merged pull request that SetUp gives the fake gh. The [[pr:20]] marker belongs
// to the scene, not the voice: the first test expects the spoken text to read "You merged the
// landing page".
const std::string kRecentBeat = R"({"kind":"recent","say":"You merged [[pr:20]]the landing page and left thumbnails open."})";
const std::string kCodeBeat = R"({"kind":"code","excerpt":"x1","say":"The [[L2]]retry loop waits a little longer each time."})";
// The two items become the two kept suggestions, in this order: 1 is the photo crash, 2 the
// thumbnails. The tests' answers about "only 2 suggestions" depend on that count, and the ids
// match the issue and the open pull request written in SetUp.
const std::string kNextBeat =
    R"({"kind":"next","say":"Start with [[issue:12]]the photo crash, then [[pr:21]]the thumbnails pull request.",)"
    R"("items":[{"id":"issue:12","label":"Photo crash","why":"users lose photos","needs_you":false},)"
    R"({"id":"pr:21","label":"Thumbnails","why":"checks are failing","needs_you":true}]})";

// A daemon over three small git repositories, with gh and claude replaced by fakes that answer
// from files. SetUp lays out the folders and default answers; a test then adds its model replies
// with write(), starts the daemon with Config() and env, and asks through catchUp() or the command
// line. The daemon is not started in SetUp, because the tests differ in their config.
class CatchUpE2E : public DaemonTest {
 protected:
  void SetUp() override {
    // These folders sit beside the state folder, and their paths keep the "..". A path the daemon
    // logs in resolved form therefore has to be compared through canonical(), as the first test
    // does.
    root = home.State() + "/../projects";
    model = home.State() + "/../model";
    gh = home.State() + "/../gh";
    for (const auto& dir : {root, model, gh}) std::filesystem::create_directories(dir);
    // The ages matter to the overview, which looks back 336 hours, or 14 days: widgets at 2 and
    // gadgets at 3 days fall inside it, dusty at 40 days outside.
    makeRepo("widgets", 2, true);
    makeRepo("gadgets", 3, false);
    makeRepo("dusty", 40, false);
    // The fake gh: one open pull request with failing checks, one merged,
    // two issues (one a bug), one failed run.
    write(gh + "/pr list --repo acme%widgets --state open.out",
          R"([{"number":21,"title":"Thumbnails","isDraft":false,"reviewDecision":"","headRefName":"thumbs",)"
          R"("updatedAt":")" + ago(1) + R"(","url":"https://github.com/acme/widgets/pull/21","author":{"login":"ada"},)"
          R"("statusCheckRollup":[{"conclusion":"FAILURE","state":"","status":"COMPLETED"}]}])");
    // The file is named after the gh arguments it answers. The slash of acme/widgets is written as
    // %, since a real slash would make a folder.
    write(gh + "/pr list --repo acme%widgets --state merged.out",
          R"([{"number":20,"title":"Landing page","headRefName":"landing","mergedAt":")" + ago(2) + R"(","url":"u20"}])");
    write(gh + "/issue list --repo acme%widgets.out",
          R"([{"number":12,"title":"Photos crash on upload","url":"u12","body":"","updatedAt":")" + ago(1) +
              R"(","createdAt":")" + ago(9) + R"(","labels":[{"name":"bug"}]}])");
    write(gh + "/run list.out", "[]");
    write(gh + "/default.out", "{}");
    // Routing calls and anything else get an empty plan.
    write(model + "/out", R"({"intents":[]})");
    // Just the folders are handed over, so a test can still add an answer by writing a file after
    // the daemon has started.
    env = {"FAKE_CLAUDE_DIR=" + model, "FAKE_GH_DIR=" + gh};
  }

  // A repository `name` under the project root whose last commit is `days`
  // old; `github` gives it an origin on GitHub and a source file for an
  // excerpt.
  void makeRepo(const std::string& name, int days, bool github) {
    // The first commit is made one day older than the second, so `days` is the age of the newest:
    // makeRepo("widgets", 2, true) commits 3 and 2 days ago. The branch is named trunk outright,
    // so the result does not hang on git's default branch name.
    const std::string dir = root + "/" + name;
    std::filesystem::create_directories(dir);
    std::string script = "set -e; git init -q -b trunk; git config user.name Ada; git config user.email a@b.c\n";
    script += "printf 'one\\n' > README; git add README; at " + std::to_string(days + 1) + " git commit -q -m first\n";
    if (github) {
      // The last two git commands write the refs a fetch would have left, with trunk as origin's
      // default branch, so the repository looks cloned from GitHub without touching the network.
      script +=
          "mkdir -p src; printf 'def fetch(url):\\n    for attempt in range(5):\\n        wait = 2 ** attempt\\n"
          "        if get(url, wait):\\n            return True\\n    return False\\n' > src/retry.py\n"
          "git add src; at " + std::to_string(days) + " git commit -q -m 'Retry fetches with a growing wait'\n"
          "git remote add origin git@github.com:acme/widgets.git\n"
          "git update-ref refs/remotes/origin/trunk HEAD\n"
          "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk\n";
    } else {
      script += "printf 'two\\n' >> README; at " + std::to_string(days) + " git commit -q -am second\n";
    }
    base::RunOptions o;
    // at() runs a command with both git dates set some days back: `at 2 git commit` subtracts 2 *
    // 86400 = 172800 seconds from now. The shift drops the number, leaving the command in "$@". It
    // is defined ahead of the script, which calls it.
    o.args = {"bash", "-c",
              "at() { local d=$(date -u -d \"@$(( $(date +%s) - $1 * 86400 ))\" +%Y-%m-%dT%H:%M:%SZ); shift; "
              "GIT_AUTHOR_DATE=$d GIT_COMMITTER_DATE=$d \"$@\"; }\n" + script};
    o.dir = dir;
    // With the test's own HOME and no system config, the git settings of the machine running the
    // tests, such as commit signing or hooks, stay out of these commits.
    o.env = std::vector<std::string>{"HOME=" + home.Home(), "PATH=" + std::string(std::getenv("PATH")),
                                     "GIT_CONFIG_NOSYSTEM=1"};
    auto r = base::Run(o);
    // A failed ASSERT returns from makeRepo alone; SetUp carries on, and gtest then skips the test
    // body.
    ASSERT_TRUE(r && r->exit.Success()) << (r ? r->stderr_text : r.error().Message());
  }
  static std::string ago(int days) { return base::Time::Now().Add(-std::chrono::hours(24 * days)).UTC().FormatRFC3339(); }
  // Parent folders are made on the way, since the answer folders under prompt.by do not exist
  // beforehand. The stream is a temporary, closed by the end of the statement, so the file is
  // complete when this returns. An empty text still creates the file.
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // The catch-up's reply in three pieces; the last waits for the file
  // "go" in the model folder.
  void streamedReply() {
    // Joined, the pieces read {"beats":[recent,code,next]}. The cuts fall after a beat's comma, so
    // the first beat is whole while the reply as JSON is still open.
    const std::string p = model + "/prompt.by/" + kCatchUpPhrase;
    write(p + "/piece.1", textDelta(R"({"beats":[)" + kRecentBeat + ","));
    write(p + "/piece.2", textDelta(kCodeBeat + ","));
    write(p + "/piece.3", textDelta(kNextBeat + "]}") + resultLine(""));
    write(p + "/hold.3", "go");
  }
  // `more` is spliced in just before the closing brace, so it must begin with a comma. Port 0 lets
  // the system pick a free port, which StartWith reports back.
  std::string Config(const std::string& more = "") const {
    return R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "speech_fallback": false, "new_sessions": {"project_roots": [")" +
           root + R"("]}, "local_tts_url": "http://)" + speech.addr + R"(/tts")" + more + "}";
  }
  // For requests that end in status 200, which includes refusals: those carry a "spoken" line and
  // no "answer". A body expected to fail goes through Post directly.
  nlohmann::json catchUp(const std::string& body) {
    auto r = Post(d, "/catchup", body);
    EXPECT_EQ(r.status_code, 200) << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.body;
    return j;
  }
  std::string log() const { return ReadAll(home.Log()); }

  WavSpeech speech;
  std::string root, model, gh;
  std::vector<std::string> env;
};

// The answer must have "beats": operator[] on a const json does not add a missing key.
std::vector<std::string> kinds(const nlohmann::json& answer) {
  std::vector<std::string> out;
  for (const auto& b : answer["beats"]) out.push_back(b["kind"].get<std::string>());
  return out;
}

TEST_F(CatchUpE2E, AProjectIsToldBeatByBeatWithItsScenesAndItsListKept) {
  streamedReply();
  std::string addr = StartWith(Config(), env);
  auto app = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=away&scenes=pellora.scene/0.3");
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Read(Ctx()));  // the hello

  // Written by the asking thread and read after join(), so it needs no lock.
  net::Response raw;
  // The request gets a thread of its own because the reply's third piece waits for "go", which
  // this thread writes further down. Posted inline, it would wait for a file nobody creates.
  std::thread asking([&] { raw = Post(d, "/catchup", R"({"project":"widgets"})"); });
  // The first beat is on its way while the model still writes.
  d.WaitForLog("catchup: widgets: first beat ready");
  // Piece 3 is still held at this point, so the check does not depend on timing.
  EXPECT_FALSE(std::filesystem::exists(model + "/prompt.by/" + kCatchUpPhrase + "/ended"));
  write(model + "/go", "");
  asking.join();

  ASSERT_EQ(raw.status_code, 200) << raw.body;
  // Checked on the raw text because nlohmann::json sorts its keys when parsing, which would lose
  // the order the daemon sent.
  EXPECT_TRUE(raw.body.starts_with(R"({"answer":{"kind":"project")")) << raw.body;
  nlohmann::json got = nlohmann::json::parse(raw.body);
  EXPECT_EQ(kinds(got["answer"]), (std::vector<std::string>{"recent", "code", "next"}));
  EXPECT_EQ(got["answer"]["suggestions"].size(), 2u);
  EXPECT_TRUE(got["elapsed_ms"].is_number_integer());
  EXPECT_THAT(got["spoken"].get<std::string>(), HasSubstr("You merged the landing page"));
  d.WaitForLog("catchup: widgets answered (project): gather ");
  EXPECT_THAT(log(), HasSubstr("after the request, cached false, fallback false"));

  // Each beat's scene goes to the app, then its line.
  for (const char* kind : {"recent", "code", "next"}) {
    // The scene is read first and its id compared with the line that follows, which ties the
    // picture to the words spoken over it.
    json::Value scene = NextOfType(**app, "scene");
    EXPECT_EQ(scene["plugin"], "catchup") << kind;
    json::Value speaking = NextOfType(**app, "speaking");
    EXPECT_EQ(speaking["scene_id"], scene["scene_id"]) << kind;
    d.WaitForLog(std::string("catchup: widgets ") + kind + " beat on its way to clients ");
  }

  // The kept list: item 3 of two, and a follow-up guessed ahead of routing.
  EXPECT_EQ(catchUp(R"({"item":3})")["spoken"], "There were only 2 suggestions.");
  write(model + "/prompt.by/" + kDetailPhrase + "/piece.1", R"({"say":"The photo crash loses uploads."})");
  // The routing plan in the fake's default answer has no intents, so the start on suggestion 2 has
  // to come from the words "the second one", not from the plan.
  auto said = Post(d, "/utterance", R"({"text":"tell me more about the second one"})");
  EXPECT_EQ(said.status_code, 200) << said.body;
  d.WaitForLog("catchup: starting on suggestion 2 ahead of routing");
  // The drill-down itself is never kept as the list.
  EXPECT_EQ(catchUp(R"({"item":2})")["answer"]["kind"], "detail");
  // Still two: had the detail replaced the list, this answer would have changed.
  EXPECT_EQ(catchUp(R"({"item":3})")["spoken"], "There were only 2 suggestions.");

  // Asked again within half an hour: the same answer, not composed again.
  nlohmann::json again = catchUp(R"({"project":"widgets"})");
  EXPECT_EQ(again["answer"]["cached"], true);
  d.WaitForLog("catchup: project " + std::filesystem::canonical(root + "/widgets").string() + " unchanged since ");
}

TEST_F(CatchUpE2E, TheRefusalsTheOverviewAndABadBody) {
  write(model + "/prompt.by/" + kOverviewPhrase + "/piece.1",
        R"({"say":"Start with [[project:widgets]]widgets, then [[project:gadgets]]gadgets.",)"
        R"("items":[{"id":"project:widgets","why":"a crash waits"},{"id":"project:gadgets","why":"quiet"}]})");
  StartWith(Config(), env);

  EXPECT_EQ(catchUp(R"({"project":"nowhere"})")["spoken"], "I do not know a project called nowhere.");
  EXPECT_FALSE(catchUp(R"({"project":"nowhere"})").contains("answer"));
  // Has to come before the overview below, which leaves a list to pick from. The unknown project
  // asked for above leaves none.
  EXPECT_EQ(catchUp(R"({"item":1})")["spoken"],
            "I do not have a list from just now to pick from. Ask me where you left off on a project first.");
  auto bad = Post(d, "/catchup", "not json");
  EXPECT_EQ(bad.status_code, 400);
  EXPECT_THAT(bad.body, HasSubstr("bad request"));

  // Neither a project nor an item asks for the overview.
  nlohmann::json overview = catchUp("{}");
  EXPECT_EQ(overview["answer"]["kind"], "overview");
  d.WaitForLog("catchup: overview leaves out 1 of 3 projects with nothing in the last 336h0m0s");
  d.WaitForLog("catchup: every project answered (overview): ");
  // Items are counted from 1 in requests but from 0 here, so index 1 is the item 2 asked for next.
  EXPECT_EQ(overview["answer"]["suggestions"][1]["project"], "gadgets");
  // Item 2 of an overview is a whole catch-up of that project.
  nlohmann::json second = catchUp(R"({"item":2})");
  EXPECT_EQ(second["answer"]["kind"], "project");
  EXPECT_EQ(second["answer"]["project"], "gadgets");
}

TEST_F(CatchUpE2E, AFailingModelGivesThePlainFacts) {
  // Makes the fake claude exit with status 1 for the catch-up prompt, so the answer has to be
  // built from what was gathered from git and gh.
  write(model + "/prompt.by/" + kCatchUpPhrase + "/exit", "1");
  StartWith(Config(), env);
  nlohmann::json got = catchUp(R"({"project":"widgets"})");
  EXPECT_EQ(got["answer"]["fallback"], true);
  EXPECT_THAT(got["spoken"].get<std::string>(),
              testing::StartsWith("I could not think widgets through just now, so here are the plain facts."));
  d.WaitForLog("cached false, fallback true");
}

TEST_F(CatchUpE2E, WithModelCallsOffItRefuses) {
  StartWith(Config(R"(, "summarize": false)"), env);
  // The refusal is an ordinary 200 with something to say, so a client can speak it like any other
  // reply.
  auto r = Post(d, "/catchup", R"({"project":"widgets"})");
  EXPECT_EQ(r.status_code, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["spoken"], "I cannot look into projects with model calls turned off.");
  EXPECT_FALSE(j.contains("answer"));
}

// `pellora catchup` as a user types it.
base::RunResult runPellora(const TempHome& home, const std::vector<std::string>& args) {
  base::RunOptions run;
  run.args = {ProgramUnderTest()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  // The same state folder as the daemon's leads the command to this test's daemon, and the fakes
  // come first on PATH, ahead of any installed claude or gh.
  run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                     std::string("PATH=") + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH")};
  run.timeout = 60s;
  auto r = base::Run(run);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
  // streamed message is evaluated on failure alone, so error() is not called on a good result.
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::RunResult{};
}

TEST_F(CatchUpE2E, TheCommandLine) {
  const std::string p = model + "/prompt.by/" + kCatchUpPhrase;
  // No piece is held here, as the command prints its answer when it is finished. The code beat is
  // left out, hence two kinds below.
  write(p + "/piece.1", textDelta(R"({"beats":[)" + kRecentBeat + "," + kNextBeat + "]}") + resultLine(""));
  write(model + "/prompt.by/" + kOverviewPhrase + "/piece.1", R"({"say":"Start with [[project:widgets]]widgets.",)"
                                                             R"("items":[{"id":"project:widgets","why":"a crash"}]})");
  StartWith(Config(), env);

  auto project = runPellora(home, {"catchup", "widgets"});
  EXPECT_EQ(project.exit.code, 0) << project.stderr_text;
  auto shown = nlohmann::json::parse(project.stdout_text, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << project.stdout_text;
  EXPECT_EQ(kinds(shown["answer"]), (std::vector<std::string>{"recent", "next"}));

  // This is a new process, so the list it picks from is the one the daemon kept from the command
  // before.
  auto item = runPellora(home, {"catchup", "--item", "3"});
  EXPECT_EQ(item.exit.code, 0) << item.stderr_text;
  EXPECT_THAT(item.stdout_text, HasSubstr(R"("spoken": "There were only 2 suggestions.")"));

  auto all = runPellora(home, {"catchup"});
  EXPECT_EQ(all.exit.code, 0) << all.stderr_text;
  EXPECT_THAT(all.stdout_text, HasSubstr(R"("kind": "overview")"));
}

}  // namespace
}  // namespace pellora::e2e
