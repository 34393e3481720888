// The scorecard end to end: a paired app's reports written to the log and
// refused ones logged, an unpaired app's ignored, the weekly card said on
// request, a log that cannot be kept, and `pellora scorecard` on a log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "e2e/apps.h"
#include "e2e/e2e.h"
#include "e2e/webturn.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;

// A paired app's WebSocket: the code claimed, then connected with its
// credential; the hello is read.
std::unique_ptr<net::WebSocket> scorecardApp(const Daemon& d, const std::string& addr, bool paired) {
  net::DialOptions options;
  // Without the header the socket still opens and gets its hello; what an unpaired client may do
  // is decided message by message.
  if (paired) options.header.Set("Authorization", "Bearer " + PairApp(d, addr));
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws", options);
  EXPECT_TRUE(ws) << ws.error().Message();
  // The expectation above does not stop the test, so callers must assert on the pointer before
  // using it.
  if (!ws) return nullptr;
  EXPECT_TRUE((*ws)->Read(Ctx()));  // the hello
  return std::move(*ws);
}

std::vector<nlohmann::json> scorecardLines(const TempHome& home) {
  std::vector<nlohmann::json> out;
  for (const auto& line : base::Split(ReadAll(home.State() + "/scorecard.jsonl"), "\n")) {
    // The newline after the last record leaves an empty piece, which is not JSON and would make
    // parse throw.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

base::RunResult scorecardCommand(const TempHome& home, std::vector<std::string> args) {
  base::RunOptions run;
  run.args = {ProgramUnderTest(), "scorecard"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  // The environment is spelled out so that the command reads this test's state directory and not
  // that of the account running it.
  run.env = std::vector<std::string>{"HOME=" + home.Home(), "PELLORA_HOME=" + home.State(),
                                     std::string("PATH=") + std::getenv("PATH")};
  run.timeout = std::chrono::seconds(30);
  auto r = base::Run(run);
  EXPECT_TRUE(r) << r.error().Message();
  // A command that could not be run gives an empty result, and the callers' checks on its output
  // then fail too.
  return r ? *r : base::RunResult{};
}

class ScorecardTest : public DaemonTest {};

TEST_F(ScorecardTest, AppReportsFromPairedAppsOnly) {
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "summarize": false})");
  auto stranger = scorecardApp(d, addr, false);
  ASSERT_TRUE(stranger);
  for (std::string msg : std::vector<std::string>{R"({"type":"scorecard_event","kind":"app_crash"})", R"({"type":"status_check"})"}) {
    ASSERT_TRUE(stranger->Write(Ctx(), msg, net::MessageKind::kText, std::chrono::seconds(10)));
  }
  // Its next message is refused, so the report before it has been dealt with.
  EXPECT_TRUE(d.WaitForLog("pairing: refused \"status_check\" from unpaired client"));
  auto app = scorecardApp(d, addr, true);
  ASSERT_TRUE(app);
  // Cut to whole seconds because the report carries the time without a fraction and is compared
  // below in Unix seconds.
  const base::Time hourAgo = base::Time::Now().Add(-std::chrono::hours(1)).Truncate(std::chrono::seconds(1));
  // Only the last of the three is valid. The first is one millisecond over an hour and is logged
  // as out of range; the second fails on the capital in "Voice".
  for (std::string msg : std::vector<std::string>{R"({"type":"scorecard_event","kind":"tap_to_audio","ms":3600001})",
                          R"({"type":"scorecard_event","kind":"interaction","via":"Voice"})",
                          R"({"type":"scorecard_event","kind":"app_crash","detail":"boom","at":")" +
                              hourAgo.FormatRFC3339() + "\"}"}) {
    ASSERT_TRUE(app->Write(Ctx(), msg, net::MessageKind::kText, std::chrono::seconds(10)));
  }
  EXPECT_TRUE(d.WaitForLog("reported tap_to_audio of 3600001ms, out of range, ignoring"));
  EXPECT_TRUE(d.WaitForLog(R"(reported an interaction by "Voice", which is not a modality)"));
  EXPECT_TRUE(d.WaitForLog("reports the app crashed at " + hourAgo.Format("Jan 2 15:04:05") + ": boom"));
  EXPECT_FALSE(d.LogMatch(R"((scorecard: client (\d+) reported tap_to_audio))").empty());
  // The crash line is logged before its event is appended.
  auto lines = scorecardLines(home);
  // Waits for the first record only. As the crash is sent last, a refused report that had been
  // recorded would already be in the file by then.
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       lines.empty() && std::chrono::steady_clock::now() < until; lines = scorecardLines(home)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One line in all: neither refused report was kept, nor the crash the unpaired client sent.
  ASSERT_EQ(lines.size(), 1u) << ReadAll(home.State() + "/scorecard.jsonl");
  EXPECT_EQ(lines[0]["kind"], "app_crash");
  // Compared as instants, so the zone the log writes its times in does not matter.
  EXPECT_EQ(base::ParseRFC3339(lines[0]["ts"].get<std::string>())->Unix(), hourAgo.Unix());
  EXPECT_EQ(lines[0]["detail"], "boom");

  // Said on request: 200 with the text and its id, and nothing recorded.
  auto said = Post(d, "/scorecard/say", "");
  ASSERT_EQ(said.status_code, 200) << said.body;
  auto body = nlohmann::json::parse(said.body);
  EXPECT_EQ(body["said"], "Your first measured week with Pellora, so nothing to compare yet. One thing to fix: the app crashing.");
  EXPECT_THAT(body["utterance_id"].get<std::string>(), testing::MatchesRegex("u[0-9]+"));
  // Saying the card leaves no event behind, so asking for it cannot change the next one.
  EXPECT_EQ(scorecardLines(home).size(), 1u);
  EXPECT_EQ(d.Stop().code, 0);

  // The command line reads what was recorded.
  auto day = scorecardCommand(home, {});
  EXPECT_EQ(day.exit.code, 0) << day.stderr_text;
  EXPECT_THAT(day.stdout_text, testing::StartsWith("Scorecard, the last day ("));
  EXPECT_THAT(day.stdout_text, HasSubstr("\nR1 Trust\n"));
  // The crash was dated an hour ago, so it falls within the last day, and 1 against a target of 0
  // is a miss.
  EXPECT_THAT(day.stdout_text, HasSubstr("  App crashes                  1         target 0 a week                    MISSED\n"));
  EXPECT_THAT(day.stdout_text, HasSubstr("\nBehind the numbers\n"));
  auto week = scorecardCommand(home, {"--week"});
  EXPECT_THAT(week.stdout_text, testing::StartsWith("Scorecard, the last week ("));
  EXPECT_THAT(week.stdout_text, testing::Not(HasSubstr("Weekly targets are compared")));
}

TEST_F(ScorecardTest, AKeptBriefingIsMadeThenRetainedUnderOneID) {
  const std::string dir = home.Home() + "/.claude/projects/-home-ana-web";
  std::filesystem::create_directories(dir);
  const std::string transcript = dir + "/3f2a.jsonl";
  CopyTwoTurnsNow(transcript);
  const std::string model = home.State() + "/../model";
  std::filesystem::create_directories(model);
  // The fake model's answer here is the briefing text. The configuration below leaves out
  // "summarize": false, which the other tests set, so the model is used.
  std::ofstream(model + "/out") << "The linter found nothing to fix in web.\n";
  StartWith(R"({"listen_addr": "127.0.0.1:0"})", {"FAKE_CLAUDE_DIR=" + model});
  EXPECT_EQ(Post(d, "/hook/stop", R"({"session_id":"3f2a","transcript_path":")" + transcript + "\"}").status_code, 200);
  // The retained event is the later of the two, so the daemon is stopped only after this line.
  EXPECT_TRUE(d.WaitForLog("backlog: retained briefing u"));
  EXPECT_EQ(d.Stop().code, 0);
  auto lines = scorecardLines(home);
  ASSERT_EQ(lines.size(), 2u) << ReadAll(home.State() + "/scorecard.jsonl");
  EXPECT_EQ(lines[0]["kind"], "briefing_made");
  EXPECT_EQ(lines[1]["kind"], "briefing_retained");
  // No app connects in this test, so the briefing has no listener and is kept with that as the
  // reason.
  EXPECT_EQ(lines[1]["via"], "nobody attending");
  EXPECT_THAT(lines[0]["id"].get<std::string>(), testing::MatchesRegex("u[0-9]+"));
  // Both events must carry the same id, or the log could not show what became of a briefing.
  EXPECT_EQ(lines[1]["id"], lines[0]["id"]);
  EXPECT_EQ(lines[0]["session"], "3f2a");
}

TEST_F(ScorecardTest, ALogThatCannotBeKept) {
  // A directory in the log's place makes reading it fail whatever the account's permissions are,
  // even for root.
  std::filesystem::create_directories(home.State() + "/scorecard.jsonl");
  StartWith(R"({"listen_addr": "", "summarize": false})");
  EXPECT_TRUE(d.WaitForLog("scorecard: not recording: read " + home.State() + "/scorecard.jsonl: is a directory"));
  // The daemon runs on without its scorecard: only the request for the card is refused, and the
  // exit code is still 0.
  auto said = Post(d, "/scorecard/say", "");
  EXPECT_EQ(said.status_code, 503);
  EXPECT_EQ(said.body, "the scorecard is not being recorded\n");
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
