#include "antigravity/lsapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "antigravity/lsapi/lsapi_testing.h"
#include "antigravity/lsapi/stream.h"
#include "base/context.h"
#include "base/port_testing.h"

namespace pellora::lsapi {
namespace {

using base::Context;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::reply;
using testing::stubRequest;
using testing::stubServer;

Client clientOf(const stubServer& stub, std::string token = "tok") { return Client{stub.addr(), std::move(token), nullptr}; }

TEST(ClientTest, CallPostsJSONWithTheToken) {
  stubServer stub([](const stubRequest&, int fd) {
    reply(fd, 200, R"({"trajectorySummaries":{"c1":{"summary":"Fix it","status":"CASCADE_RUN_STATUS_IDLE","stepCount":4,"trajectoryMetadata":{"rootConversationId":"r"}}}})");
  });
  auto got = clientOf(stub).GetAllCascadeTrajectories(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("c1").summary, "Fix it");
  EXPECT_EQ(got->at("c1").stepCount, 4);
  EXPECT_EQ(got->at("c1").trajectoryMetadata.rootConversationId, "r");
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/exa.language_server_pb.LanguageServerService/GetAllCascadeTrajectories");
  EXPECT_EQ(reqs[0].headers["x-codeium-csrf-token"], "tok");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, "{}");
}

// Refusals: a refused token is told by status 401, the code
// "unauthenticated" or "CSRF token" in the message, and reads as the value's
// text and the server's message; others are lsapi::Error.
TEST(ClientTest, RefusalsAreToldApart) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool tokenRefused;
    std::string code;
  } cases[] = {
      {401, "bad", "antigravity: the language server refused the token: bad", true, ""},
      {400, R"({"code":"invalid_argument","message":"missing CSRF token"})",
       "antigravity: the language server refused the token: missing CSRF token", true, ""},
      {403, R"({"code":"unauthenticated","message":"no"})", "antigravity: the language server refused the token: no", true, ""},
      {404, R"({"code":"not_found","message":"no such cascade"})", "antigravity API: 404 not_found: no such cascade", false,
       "not_found"},
      {500, "word\n", "antigravity API: 500 : word", false, ""},
  };
  for (const Case& c : cases) {
    stubServer stub([&c](const stubRequest&, int fd) { reply(fd, c.status, c.body, "text/plain"); });
    auto st = clientOf(stub).Call(Context::Background(), "GetAllCascadeTrajectories", "{}");
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_EQ(Is(st.error(), ErrTokenRefused()), c.tokenRefused) << c.text;
    auto e = AsError(st.error());
    EXPECT_EQ(e.has_value(), !c.tokenRefused) << c.text;
    if (e) {
      EXPECT_EQ(e->HTTPStatus, c.status);
      EXPECT_EQ(e->Code, c.code);
    }
    // Identity survives wrapping.
    base::Error wrapped = base::Error::Wrapping("answering: " + st.error().Message(), st.error());
    EXPECT_EQ(Is(wrapped, ErrTokenRefused()), c.tokenRefused);
    EXPECT_FALSE(Is(wrapped, ErrNoToken()));
  }
}

TEST(ClientTest, NoTokenSendsNothing) {
  stubServer stub([](const stubRequest&, int fd) { reply(fd, 200, "{}"); });
  Client c = clientOf(stub, "");
  auto st = c.Call(Context::Background(), "GetAllCascadeTrajectories", "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "antigravity: this session's API token is not known yet");
  EXPECT_TRUE(Is(st.error(), ErrNoToken()));
  EXPECT_TRUE(Is(c.CallRaw(Context::Background(), "X").error(), ErrNoToken()));
  EXPECT_TRUE(Is(c.StreamAgentStateUpdates(Context::Background(), "c", "s").error(), ErrNoToken()));
  EXPECT_TRUE(stub.requests().empty());
  // Nothing listening: still the missing token.
  Client nowhere{"127.0.0.1:" + std::to_string(base::ClosedPort()), "", nullptr};
  EXPECT_TRUE(Is(nowhere.Call(Context::Background(), "X", "{}").error(), ErrNoToken()));
}

TEST(ClientTest, HasMethodProbesWithoutAToken) {
  struct Case {
    int status;
    std::optional<bool> has;
  } cases[] = {{200, true}, {400, true}, {401, true}, {405, true}, {404, false}, {503, std::nullopt}};
  for (const Case& c : cases) {
    stubServer stub([&c](const stubRequest&, int fd) { reply(fd, c.status, "whatever"); });
    auto got = clientOf(stub, "").HasMethod(Context::Background(), "GetSlashCommands");
    if (c.has) {
      ASSERT_TRUE(got) << c.status << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.has) << c.status;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "antigravity API: probing GetSlashCommands: unexpected status 503");
    }
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].method, "GET");
    EXPECT_FALSE(stub.requests()[0].headers.contains("x-codeium-csrf-token"));
  }
}

TEST(ClientTest, EmptyBodyDecodesOnlyWhenNothingIsExpected) {
  stubServer stub([](const stubRequest&, int fd) { reply(fd, 200, ""); });
  EXPECT_TRUE(clientOf(stub).Call(Context::Background(), "CancelCascadeInvocation", "{}"));
  EXPECT_FALSE(clientOf(stub).GetAllCascadeTrajectories(Context::Background()));
  auto raw = clientOf(stub).CallRaw(Context::Background(), "GetAllCascadeTrajectories");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "");
}

TEST(ClientTest, CallerDeadlineIsKept) {
  stubServer stub([&](const stubRequest&, int fd) {
    while (!stub.stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return;
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto st = clientOf(stub).Call(Context::Background().WithTimeout(std::chrono::milliseconds(300)), "X", "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kDeadline)) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- operations

struct recorded {
  stubServer stub;
  explicit recorded(std::string answer = "{}")
      : stub([answer](const stubRequest& r, int fd) {
          if (r.body.find("not registered") != std::string::npos) {
            reply(fd, 500, R"({"code":"internal","message":"step 3 not registered for step handling"})");
          } else {
            reply(fd, 200, answer);
          }
        }) {}
  std::string body(std::size_t i = 0) {
    auto reqs = stub.requests();
    return i < reqs.size() ? reqs[i].body : "";
  }
};

TEST(OperationsTest, MessagesKeepTheirMembersInOrderAndRawConfigsByteForByte) {
  const std::string config = R"({"b": 1.50,  "a":[2]})";
  recorded r;
  Client c = clientOf(r.stub);
  Message m;
  m.CascadeConfig = config;
  m.Media.push_back(Media{"image/png", "AAEC", ""});
  ASSERT_TRUE(c.SendMessage(Context::Background(), "c1", m));
  EXPECT_EQ(r.body(0), R"({"cascadeId":"c1","items":[{"text":""}],"media":[{"mimeType":"image/png","inlineData":"AAEC"}],"cascadeConfig":)" + config + "}");
  Message plain;
  plain.Text = "hi";
  plain.CascadeConfig = config;
  plain.Tags = {"pellora:r1"};
  plain.Delivery = "MESSAGE_DELIVERY_STRATEGY_NEXT_INVOCATION";
  plain.AgentSpec = R"({"x" : 1})";
  ASSERT_TRUE(c.SendMessage(Context::Background(), "c1", plain));
  EXPECT_EQ(r.body(1), R"({"cascadeId":"c1","items":[{"text":"hi"}],"tags":["pellora:r1"],"deliveryStrategy":"MESSAGE_DELIVERY_STRATEGY_NEXT_INVOCATION","cascadeConfig":)" + config + R"(,"customAgentSpec":{"x" : 1}})");
  ASSERT_TRUE(c.SendUserCascadeMessage(Context::Background(), "c1", "yo", config));
  EXPECT_EQ(r.body(2), R"({"cascadeId":"c1","items":[{"text":"yo"}],"cascadeConfig":)" + config + "}");
  SlashCommandInfo info{"review", "Review it", "SLASH_COMMAND_TYPE_SKILL", "icon", "/x"};
  ASSERT_TRUE(c.SendSlashCommand(Context::Background(), "c1", "the diff", info, config));
  EXPECT_EQ(r.body(3), R"({"cascadeId":"c1","items":[{"item":{"slashCommand":{"info":{"name":"review","modelFacingText":"Review it","type":"SLASH_COMMAND_TYPE_SKILL"}}}},{"text":" the diff"}],"cascadeConfig":)" + config + "}");
  ASSERT_TRUE(c.SendSlashCommand(Context::Background(), "c1", "", info, config));
  EXPECT_THAT(r.body(4), Not(HasSubstr(R"({"text")")));
  ASSERT_TRUE(c.CancelCascadeInvocation(Context::Background(), "c1", false));
  EXPECT_EQ(r.body(5), R"({"cascadeId":"c1","killBackgroundTasks":false})");
}

TEST(OperationsTest, NoCascadeConfigSendsNothing) {
  recorded r;
  Client c = clientOf(r.stub);
  Message m;
  m.Text = "hi";
  EXPECT_TRUE(Is(c.SendMessage(Context::Background(), "c1", m).error(), ErrNoCascadeConfig()));
  EXPECT_TRUE(Is(c.SendUserCascadeMessage(Context::Background(), "c1", "hi", "").error(), ErrNoCascadeConfig()));
  EXPECT_TRUE(Is(c.SendSlashCommand(Context::Background(), "c1", "", {}, "").error(), ErrNoCascadeConfig()));
  EXPECT_TRUE(Is(c.GetSlashCommands(Context::Background(), "c1", "").error(), ErrNoCascadeConfig()));
  EXPECT_TRUE(r.stub.requests().empty());
}

TEST(OperationsTest, SetTitleKeepsTheOtherAnnotations) {
  recorded listed(R"({"trajectorySummaries":{"c1":{"annotations":{"pinned":true,"title":"old","n": 1.50}}}})");
  ASSERT_TRUE(clientOf(listed.stub).SetTitle(Context::Background(), "c1", "New \"name\""));
  EXPECT_EQ(listed.body(1), R"({"cascadeId":"c1","annotations":{"n":1.50,"pinned":true,"title":"New \"name\""}})");
  recorded unlisted(R"({"trajectorySummaries":{}})");
  ASSERT_TRUE(clientOf(unlisted.stub).SetTitle(Context::Background(), "c1", "T"));
  EXPECT_EQ(unlisted.body(1), R"({"cascadeId":"c1","annotations":{"title":"T"}})");
}

TEST(OperationsTest, AnswersOfStepsNoLongerWaitingAreNotPending) {
  recorded r;
  Client c = clientOf(r.stub);
  InteractionAnswer a;
  a.trajectoryId = "not registered";
  a.stepIndex = 3;
  a.permission = PermissionAnswer{true, "PERMISSION_SCOPE_CONVERSATION", PermissionGrants{{"command(npm test)"}}};
  auto st = c.AnswerInteraction(Context::Background(), "c1", a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotPending()));
  EXPECT_EQ(st.error().Message(),
            "antigravity: that step is no longer waiting for an answer: step 3 not registered for step handling");
  EXPECT_EQ(r.body(0), R"x({"cascadeId":"c1","interaction":{"trajectoryId":"not registered","stepIndex":3,"permission":{"allow":true,"scope":"PERMISSION_SCOPE_CONVERSATION","persistGrants":{"allow":["command(npm test)"]}}}})x");
  // The bare form keeps the server's refusal as it is.
  auto bare = c.HandleCascadeUserInteraction(Context::Background(), "c1", "not registered", 3, true);
  ASSERT_FALSE(bare);
  EXPECT_FALSE(Is(bare.error(), ErrNotPending()));
  EXPECT_EQ(AsError(bare.error())->HTTPStatus, 500);
  ASSERT_TRUE(c.HandleCascadeUserInteractionRaw(Context::Background(), "c1", R"({"x": [1]})"));
  EXPECT_EQ(r.body(2), R"({"cascadeId":"c1","interaction":{"x": [1]}})");
}

TEST(OperationsTest, ListsWithoutTheirMemberAreEmpty) {
  recorded r;
  auto list = clientOf(r.stub).GetAllCascadeTrajectories(Context::Background());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto commands = clientOf(r.stub).GetSlashCommands(Context::Background(), "c1", "{}");
  ASSERT_TRUE(commands);
  EXPECT_TRUE(commands->empty());
}

TEST(PersistRuleTest, Rules) {
  auto spec = [](std::string action, std::string target, std::string type, std::string pattern) {
    PermissionSpec s;
    s.resource = {std::move(action), std::move(target)};
    s.persistSuggestionType = std::move(type);
    s.suggestedPersistPattern = std::move(pattern);
    return s;
  };
  struct Case {
    PermissionSpec s;
    std::optional<std::string> rule;
  } cases[] = {
      {spec("mcp", "github", "", ""), "mcp(github)"},
      {spec("mcp", " github", "", ""), "mcp( github)"},
      {spec("mcp", "   ", "", ""), std::nullopt},
      {spec("mcp", "github", "PERSIST_SUGGESTION_TYPE_BLOCKED", ""), std::nullopt},
      {spec("command", "npm test", "PERSIST_SUGGESTION_TYPE_SUGGESTED", "npm test*"), "command(npm test*)"},
      {spec("command", "npm test", "", "npm test*"), std::nullopt},
      {spec("command", "npm test", "PERSIST_SUGGESTION_TYPE_SUGGESTED", " "), std::nullopt},
      {spec("file", "/x", "PERSIST_SUGGESTION_TYPE_SUGGESTED", "/x"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PersistRule(&c.s), c.rule) << c.s.resource.action << " " << c.s.resource.target;
  EXPECT_EQ(PersistRule(nullptr), std::nullopt);
}

}  // namespace
}  // namespace pellora::lsapi
