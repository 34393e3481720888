/*
 * Checks the relay and its book against a stub daemon on a Unix socket and a real Server on two
 * pipes. The stub's handler scripts what the daemon answers, and the agent's side is played by
 * writing and reading lines on the pipes. The relay runs on a second thread, so the tests follow
 * it through its log lines and the requests the stub has recorded. Each relay test cancels the
 * context and joins that thread before its local objects go away.
 */
#include "mcp/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/signal.h"
#include "base/taskgroup.h"
#include "client/stub_server_testing.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "mcp/mcp_testing.h"

namespace pellora::mcp {
namespace {

using ::testing::HasSubstr;

PermissionPrompt Prompt(const std::string& id, const std::string& tool = "Bash") {
  return {.request_id = id, .tool_name = tool};
}

std::vector<std::string> IDs(const std::vector<PermissionPrompt>& prompts) {
  std::vector<std::string> out;
  for (const auto& p : prompts) out.push_back(p.request_id);
  return out;
}

TEST(PromptBook, AddsRefreshesAndForgets) {
  promptBook book;
  base::Time t0 = base::Time::Now();
  book.addAt(Prompt("aaaaa"), t0);
  book.addAt(Prompt("bbbbb"), t0);
  // The same id with another tool: the entry must change in place, ahead of "bbbbb", and not move
  // to the end.
  book.addAt(Prompt("aaaaa", "Edit"), t0.Add(std::chrono::seconds(1)));
  auto open = book.pending(t0);
  EXPECT_EQ(IDs(open), (std::vector<std::string>{"aaaaa", "bbbbb"}));
  EXPECT_EQ(open[0].tool_name, "Edit");
  book.remove("zzzzz");
  EXPECT_EQ(book.pending(t0).size(), 2u);

  promptBook full;
  // Seventeen requests, p0 to p16, are one more than the book holds, so p0 is the one dropped.
  for (int i = 0; i < 17; ++i) full.addAt(Prompt("p" + std::to_string(i)), t0);
  auto left = full.pending(t0);
  ASSERT_EQ(left.size(), 16u);
  EXPECT_EQ(left.front().request_id, "p1");
  EXPECT_EQ(left.back().request_id, "p16");

  promptBook aging;
  EXPECT_TRUE(aging.pending(t0).empty());
  aging.addAt(Prompt("old"), t0);
  aging.addAt(Prompt("older"), t0.Add(-std::chrono::nanoseconds(1)));
  // Seen from here "old" is exactly 24 hours old and stays, while "older" is one nanosecond past
  // the limit and goes.
  auto day = t0.Add(promptBook::kMaxAge);
  EXPECT_EQ(IDs(aging.pending(day)), (std::vector<std::string>{"old"}));
  // Dropped for good, not only left out.
  EXPECT_EQ(IDs(aging.pending(t0)), (std::vector<std::string>{"old"}));
}

// Covers the three cases of the image keys: none, a single path, and a first path together with
// the full list.
TEST(ChannelMeta, ImagePaths) {
  protocol::Deliver d;
  d.reply_id = "r1";
  EXPECT_EQ(json::Marshal(channelMeta(d)).value(), R"({"reply_id":"r1"})");
  d.images = {"/u/a.png"};
  EXPECT_EQ(json::Marshal(Sorted(channelMeta(d))).value(), R"({"image_path":"/u/a.png","reply_id":"r1"})");
  d.images = {"/u/a.png", "/u/b.jpg", "/u/c.png"};
  EXPECT_EQ(json::Marshal(Sorted(channelMeta(d))).value(),
            R"({"image_path":"/u/a.png","image_paths":"/u/a.png,/u/b.jpg,/u/c.png","reply_id":"r1"})");
}

class RelayTest : public ::testing::Test, protected mcptest::SocketDir {
 protected:
  // Shortens the pauses so that retries take milliseconds: the delay goes 10, 20 and then stays at
  // 40. The members must be set before a test builds its relay, which copies them.
  RelayTest() {
    timing.firstRetry = std::chrono::milliseconds(10);
    timing.maxRetry = std::chrono::milliseconds(40);
    timing.quickPoll = std::chrono::milliseconds(10);
    timing.request = std::chrono::seconds(5);
  }

  // Waits until the relay's log holds `text`.
  bool Logged(const std::string& text) {
    // The log is checked every 5 ms until the deadline. A timeout records a failure by itself, so
    // the caller's ASSERT only decides whether the test goes on.
    auto until = std::chrono::steady_clock::now() + mcptest::kPatience;
    while (std::chrono::steady_clock::now() < until) {
      {
        // Held only for the scan, so the relay can add lines between two looks.
        std::lock_guard lock(mu);
        for (const auto& l : lines)
          if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "never logged: " << text;
    return false;
  }
  // The function captures the fixture, so relay tasks that still log must have ended before the
  // fixture is destroyed.
  base::LogFunc Log() {
    return base::LogFunc([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }

  relayTiming timing;
  std::mutex mu;
  std::vector<std::string> lines;
};

// Walks one relay through two refused attaches, an accepted one, a verdict, a reply, a failed poll
// and a second accepted attach.
TEST_F(RelayTest, AttachesPushesAcksAndAttachesAgainAfterAFailedPoll) {
  std::atomic<int> attaches{0}, polls{0};
  stub::StubServer daemon(socket, [&](const stub::Seen& s) {
    if (s.target == "/mcp/attach") {
      // Attaches 1 and 2 are refused and later ones accepted, so the attach after the failed poll
      // is number 4.
      return ++attaches <= 2 ? stub::HttpAnswer("503 Service Unavailable", "") : stub::HttpAnswer("200 OK", "{}");
    }
    if (s.target.starts_with("/mcp/wait")) {
      switch (++polls) {
        case 1:
          return stub::HttpAnswer(
              "200 OK", R"({"type":"deliver","reply_id":"permission-aaaaa","text":"","permission":{"request_id":"aaaaa","behavior":"allow"}})");
        case 2:
          return stub::HttpAnswer(
              "200 OK", R"({"type":"deliver","reply_id":"r7","text":"see\n[Attached image: /u/1.png]","images":["/u/1.png","/u/2.png"]})");
        case 3:
          return stub::HttpAnswer("409 Conflict", "that session is not attached; attach again\n");
        default:
          // Holding the empty answer for 20 ms, longer than the 10 ms quickPoll, keeps the relay
          // from adding its own pause.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return stub::HttpAnswer("204 No Content", "");
      }
    }
    return stub::HttpAnswer("200 OK", "{}");
  });
  mcptest::Piped agent;
  agent.Start();
  // Sent before the relay starts, because it does not poll until the agent's handshake is done.
  agent.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  promptBook book;
  // Two open requests: the scripted verdict closes "aaaaa", and "bbbbb" must survive to be sent
  // again.
  book.add(Prompt("aaaaa"));
  book.add(Prompt("bbbbb"));
  relay link(socket, "s1", "/work", *agent.server, Log(), book, timing);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread running([&] { link.Run(ctx, 1); });

  // The two refusals show the doubling: 10 ms after the first, 20 ms after the second.
  ASSERT_TRUE(Logged("attach failed (daemon returned 503 Service Unavailable), retrying in 10ms"));
  ASSERT_TRUE(Logged("attach failed (daemon returned 503 Service Unavailable), retrying in 20ms"));
  EXPECT_EQ(agent.Line(),
            R"({"jsonrpc":"2.0","method":"notifications/claude/channel/permission","params":{"behavior":"allow","request_id":"aaaaa"}})");
  EXPECT_EQ(agent.Line(),
            R"({"jsonrpc":"2.0","method":"notifications/claude/channel","params":{"content":"see\n[Attached image: /u/1.png]","meta":{"image_path":"/u/1.png","image_paths":"/u/1.png,/u/2.png","reply_id":"r7","source":"pellora"}}})");
  // The failed poll: back to attaching, with the delay reset by the attach.
  ASSERT_TRUE(Logged("poll failed (daemon returned 409 Conflict), reattaching in 10ms"));
  ASSERT_TRUE(Logged("verdict allow on permission request aaaaa sent to Claude Code"));
  auto until = std::chrono::steady_clock::now() + mcptest::kPatience;
  // The second attach sends the one left again: wait for that resend, not just the attach.
  auto resends = [&] {
    int n = 0;
    for (const auto& s : daemon.Requests()) n += s.target == "/mcp/permission";
    return n;
  };
  // Three resends are expected, two after the first accepted attach and one after the second. The
  // deadline ends the loop if they never come, and the checks below then fail.
  while ((attaches < 4 || resends() < 3) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ctx.Cancel();
  running.join();
  base::DefaultTaskGroup().Wait();  // the resends

  EXPECT_EQ(IDs(book.pending(base::Time::Now())), (std::vector<std::string>{"bbbbb"}));
  std::vector<std::string> acks, resent;
  for (const auto& s : daemon.Requests()) {
    if (s.target == "/mcp/ack") acks.push_back(s.body);
    if (s.target == "/mcp/permission") {
      resent.push_back(json::Parse(s.body).value()["request_id"]);
      EXPECT_THAT(s.body, HasSubstr(R"("resend":true)"));
    }
  }
  // Exactly two acknowledgements, in the order of delivery; the 409 and the empty answers must
  // cause none.
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"reply_id":"permission-aaaaa","session_id":"s1"})",
                                            R"({"reply_id":"r7","session_id":"s1"})"}));
  // Both open requests after the first attach, only the one left after the second.
  std::vector<std::string> firstTwo(resent.begin(), resent.begin() + std::min<std::size_t>(2, resent.size()));
  // The first two resends run on separate tasks and may arrive in either order, so they are sorted
  // before the comparison. Taking at most the existing number keeps a short list from being
  // overrun.
  std::sort(firstTwo.begin(), firstTwo.end());
  EXPECT_EQ(firstTwo, (std::vector<std::string>{"aaaaa", "bbbbb"}));
  // Must stop the test here, as the next line reads the third element.
  ASSERT_GE(resent.size(), 3u);
  EXPECT_EQ(resent[2], "bbbbb");
}

TEST_F(RelayTest, NothingIsTakenBeforeTheAgentsHandshake) {
  std::atomic<int> polls{0};
  stub::StubServer daemon(socket, [&](const stub::Seen& s) {
    if (s.target.starts_with("/mcp/wait")) {
      ++polls;
      return stub::HttpAnswer("200 OK", R"({"type":"deliver","reply_id":"r1","text":"hello"})");
    }
    return stub::HttpAnswer("200 OK", "{}");
  });
  mcptest::Piped agent;
  agent.Start();
  promptBook book;
  relay link(socket, "s1", "/work", *agent.server, Log(), book, timing);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread running([&] { link.Run(ctx, 1); });
  ASSERT_TRUE(Logged("attached to the daemon"));
  // The daemon has a reply ready from the start, so 200 ms is ample time for a wrong early poll to
  // show up in the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(polls, 0);
  agent.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // Once the handshake arrives the waiting reply comes through, which shows that the relay was
  // holding back and not stuck.
  EXPECT_THAT(agent.Line(), HasSubstr(R"("content":"hello")"));
  ctx.Cancel();
  running.join();
}

// Makes the first relay hang in its attach and expects the supervisor to log the stall and start a
// second one.
TEST_F(RelayTest, ASilentRelayIsReplaced) {
  base::Signal release;
  stub::StubServer daemon(socket, [&](const stub::Seen&) {
    // No request is answered until the test releases it, so no attach returns and no progress is
    // noted.
    release.WaitFor(mcptest::kPatience);
    return stub::HttpAnswer("503 Service Unavailable", "");
  });
  mcptest::Piped agent;
  agent.Start();
  promptBook book;
  timing.check = std::chrono::milliseconds(50);
  // Relay 1 is due for replacement after about 300 ms, at one of the 50 ms checks. The fixture's 5
  // s request limit is far longer, so the hanging attach cannot time out first and count as
  // progress.
  timing.stall = std::chrono::milliseconds(300);
  relay link(socket, "s1", "/work", *agent.server, Log(), book, timing);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread supervising([&] { link.Supervise(ctx); });
  EXPECT_TRUE(Logged("RELAY STALLED: relay 1 has not finished a poll or attach in "));
  EXPECT_TRUE(Logged("relay 2 starting"));
  // Lets the blocked handlers answer, so that the attaches still under way can return and their
  // relays end.
  release.Close();
  ctx.Cancel();
  // Supervise does not wait for the relays it started, and they use the link, the agent and the
  // book on this stack, so the task group has to be drained as well before the test returns.
  supervising.join();
  base::DefaultTaskGroup().Wait();  // the replaced relays
}

}  // namespace
}  // namespace pellora::mcp
