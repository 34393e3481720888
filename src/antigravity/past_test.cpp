/*
 * Builds a temporary brain directory with aged transcripts and a history, then checks which
 * conversations PastSessions lists and in what order. Remembered directories are added last,
 * because they change the outcome for the same files.
 */
#include "antigravity/past.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "antigravity/agy_testing.h"

namespace pellora::antigravity {
namespace {

using agytest::Step;

std::vector<std::string> IDs(const std::vector<harness::PastSession>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

TEST(PastTest, ConversationsOfTheProjectNewestFirst) {
  agytest::Brain b;
  std::string history;
  auto conv = [&](const std::string& ws, int age_minutes, const std::string& prompt = "go") {
    const std::string id = agytest::NewID();
    b.Steps(id, {Step(0, "USER_INPUT", R"("content":")" + prompt + "\"")});
    agytest::Age(b.transcript(id), std::chrono::seconds(age_minutes * 60));
    if (!ws.empty()) history += R"({"workspace":")" + ws + R"(","conversationId":")" + id + "\"}\n";
    return id;
  };
  // Ages are in minutes, so a smaller number must sort first. `sub` is the newest at 1 but is
  // recorded as a subagent of `mid`, and `prefixOnly` at 5 lies in "/w/apis"; neither may appear.
  const std::string old = conv("/w/api", 30), mid = conv("/w/api/sub", 20), fresh = conv("/w/api-v2", 10);
  const std::string prefixOnly = conv("/w/apis", 5), sub = conv("/w/api", 1), unknown = conv("", 2);
  b.Record(mid, sub, 3);
  // Three entries that must not be listed: a name that is no UUID, a directory without a
  // transcript, and a symlink that would show `old` twice.
  agytest::Put(b.brain() + "/not-a-uuid/.system_generated/logs/transcript_full.jsonl", "");
  const std::string empty = agytest::NewID();
  ASSERT_TRUE(base::MkdirAll(b.brain() + "/" + empty, 0755));
  ASSERT_TRUE(base::Symlink(b.brain() + "/" + old, b.brain() + "/" + agytest::NewID()));
  b.History(history);

  // The trailing slash checks that the project path is cleaned before it is compared.
  EXPECT_THAT(IDs(PastSessions(b.brain(), "/w/api/", 10)), testing::ElementsAre(fresh, mid, old));
  EXPECT_THAT(IDs(PastSessions(b.brain(), "/w/api", 2)), testing::ElementsAre(fresh, mid));
  EXPECT_EQ(PastSessions(b.brain(), "/w/api", 10)[0].First, "go");
  EXPECT_TRUE(PastSessions(b.brain(), "/w/api", 0).empty());
  EXPECT_TRUE(PastSessions("", "/w/api", 3).empty());
  EXPECT_TRUE(PastSessions(b.brain(), "", 3).empty());

  // A remembered directory stands, whatever the history says now.
  rememberCwd(unknown, "/w/api", base::Time::Now());
  rememberCwd(old, "/elsewhere", base::Time::Now());
  // `unknown` has no history line, yet its remembered directory brings it in at 2 minutes old,
  // while `old` drops out although the history still places it in "/w/api".
  EXPECT_THAT(IDs(PastSessions(b.brain(), "/w/api", 10)), testing::ElementsAre(unknown, fresh, mid));
  (void)prefixOnly;
}

}  // namespace
}  // namespace pellora::antigravity
