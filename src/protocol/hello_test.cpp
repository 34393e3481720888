/*
 * Checks the hello's JSON text, its optional members and the ranking copy. Each test starts from
 * the same small base hello, with a fixed time so that the expected text never changes.
 */
#include "protocol/hello.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

Hello Base() {
  Hello hello;
  hello.daemon_version = "0.1.0-beta.3";
  hello.engine = "say";
  hello.server_time = base::Time::Unix(0, 0).UTC();
  return hello;
}

// Ranking an empty span and never ranking at all must give the same text, with both lists as [].
TEST(Hello, WithoutSessionsOrBacklogWritesEmptyLists) {
  Hello hello = Base().WithBacklog({});
  EXPECT_EQ(Encoded(hello), R"({"type":"hello","protocol_version":1,"daemon_version":"0.1.0-beta.3",)"
                            R"("engine":"say","sessions":[],"backlog":[],"server_time":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(Encoded(Base()), Encoded(hello));
}

// The result keeps the order of the input and puts the ranking in the rank member: the older
// "done" item stays at index 0 with rank 2, and the newer "question" at index 1 gets rank 1.
TEST(Hello, WithBacklogRanksACopy) {
  BacklogItem older, newer;
  older.id = "old";
  older.kind = "done";
  older.ts = base::Time::Unix(10, 0).UTC();
  newer.id = "new";
  newer.kind = "question";
  newer.ts = base::Time::Unix(20, 0).UTC();
  std::vector<BacklogItem> items = {older, newer};

  Hello base = Base();
  Hello hello = base.WithBacklog(items);
  ASSERT_EQ(hello.backlog.size(), 2u);
  EXPECT_EQ(hello.backlog[0].id, "old");
  EXPECT_EQ(hello.backlog[0].rank, 2);
  EXPECT_EQ(hello.backlog[1].rank, 1);
  // Neither the base nor the caller's items may change: the ranks are set on copies.
  EXPECT_TRUE(base.backlog.empty());
  EXPECT_EQ(items[0].rank, 0);
}

TEST(Hello, OptionalMembers) {
  Hello hello = Base();
  // Set to false, not true, to prove that a present false reaches the text and comes back as
  // present.
  hello.conversation_mode = false;
  hello.features = {"rollup_flow", "rollup_open_at", "conversation_mode"};
  hello.pellora = Identity{.name = "Pellora", .voice = "v", .colour = "#123456"};
  hello.hosts = {{.name = "mini", .connected = true}};
  std::string text = Encoded(hello);
  EXPECT_EQ(text, R"({"type":"hello","protocol_version":1,"daemon_version":"0.1.0-beta.3","engine":"say",)"
                  R"("sessions":[],"backlog":[],"server_time":"1970-01-01T00:00:00Z",)"
                  R"("pellora":{"name":"Pellora","voice":"v","colour":"#123456"},)"
                  R"("hosts":[{"name":"mini","connected":true}],)"
                  R"("features":["rollup_flow","rollup_open_at","conversation_mode"],"conversation_mode":false})");

  auto back = json::Decode<Hello>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->conversation_mode, std::optional<bool>(false));
  EXPECT_EQ(Encoded(*back), text);

  hello = Base();
  hello.pairing = PairingState{.required = true, .paired = false};
  hello.learn = {LearnEntry{.id = "l1", .state = "pending", .ability = "read PDFs"}};
  text = Encoded(hello);
  // Only the start of the entry is matched, because the members that follow it are not the point
  // here.
  EXPECT_NE(text.find(R"(,"learn":[{"id":"l1","state":"pending","ability":"read PDFs",)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(,"pairing":{"required":true,"paired":false}})")) << text;
  back = json::Decode<Hello>(text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->pairing.has_value());
  EXPECT_TRUE(back->pairing->required);
  EXPECT_EQ(Encoded(*back), text);

  // A wrong type fails the whole hello, at the top level and inside a session alike.
  EXPECT_FALSE(json::Decode<Hello>(R"({"protocol_version":"1"})"));
  EXPECT_FALSE(json::Decode<Hello>(R"({"sessions":[{"session_id":2}]})"));
}

}  // namespace
}  // namespace pellora::protocol
