// The reply road through a real daemon object: a checked reply handed to a
// driver under the daemon's own id, confirmed once Claude Code's queue
// record with its tag reaches the session's transcript (read by the
// tailer), and POST /reply's answers before the hand-over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/testenv.h"
#include "convo/entry.h"
#include "daemon/daemon.h"
#include "daemon/replies/confirm.h"
#include "daemon/replies/replies.h"
#include "harness/harness.h"
#include "net/server.h"
#include "tailer/tailer.h"

namespace pellora::daemon {
namespace {

// Runs replies through a real Daemon in a sandboxed home, with a scripted driver in place of an
// agent product. A test hands a reply over, the script decides whether delivery succeeds, and
// arriveLater plays the agent by appending a queue record to the transcript and syncing the
// tailer, which must close the daemon's wait. The last two tests go around the hand-over: one
// feeds records straight to noteQueueOperation, the other posts bodies to handleReply.
const std::vector<std::uint8_t> kOnePNG = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};

// A driver that records what it was handed and does what the test says.
class scriptedDriver : public harness::Driver, public replyQueuer {
 public:
  std::function<base::Status(const std::string& reply_id, const std::string& text,
                             const std::vector<std::string>& paths)>
      deliver = [](const std::string&, const std::string&, const std::vector<std::string>&) {
        return base::Status{};
      };
  // Left at its default, it lets replies through.
  harness::Refusal refusal;
  std::string queuedDetail;  // non-empty: ReplyQueued says queued
  // Guards delivered and outcomes, since one test hands over two replies from two threads through
  // the same driver.
  std::mutex mu;
  std::vector<std::string> delivered;                  // reply ids, in order
  std::vector<std::pair<std::string, bool>> outcomes;  // NoteReplyOutcome calls

  protocol::PermissionStatus AnswerPermission(const protocol::PermissionVerdict&) override { return {}; }
  protocol::QuestionStatus AnswerQuestion(const protocol::QuestionAnswer&) override { return {}; }
  base::Status DeliverReply(const std::string&, const std::string& reply_id, const std::string& text,
                            const std::vector<std::string>& paths) override {
    {
      std::lock_guard lock(mu);
      delivered.push_back(reply_id);
    }
    // The script runs outside the lock: it may start threads or take its time while another
    // hand-over uses this driver.
    return deliver(reply_id, text, paths);
  }
  protocol::InterruptStatus Interrupt(const std::string&) override { return {}; }
  void NoteReplyOutcome(const std::string& session_id, bool arrived) override {
    std::lock_guard lock(mu);
    outcomes.emplace_back(session_id, arrived);
  }
  harness::Refusal ReplyRefusal(const std::string&) override { return refusal; }
  harness::SlashCommandResult RunSlashCommand(const base::Context&, const protocol::SlashCommand&) override {
    return {};
  }
  std::string UnconfirmedHint() override { return "Check that session."; }
  // This class is a replyQueuer, so the hand-over's dynamic_cast succeeds in these tests; an empty
  // detail answers "not queued" and sends the reply on to the arrival wait.
  std::pair<bool, std::string> ReplyQueued(const std::string&, const std::string&) override {
    return {!queuedDetail.empty(), queuedDetail};
  }
};

class ReplyHandOverTest : public testing::Test {
 protected:
  void SetUp() override {
    // The config must be in the sandbox before Load reads it.
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", R"({"listen_addr": "", "summarize": false})");
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    ASSERT_TRUE(made) << made.error().Message();
    d = std::move(*made);
    transcript = sandbox.home() + "/.claude/projects/-tmp-web/s1.jsonl";
    config::testing::Sandbox::Write(transcript, "");
    // The record has a project but no identity name, which is why the expected sentences call the
    // session "web".
    d->reg->Update("s1", [&](registry::Session& rec) {
      rec.Project = "web";
      rec.TranscriptPath = transcript;
    });
  }
  void TearDown() override {
    // The threads use d and transcript, so they must end before the fixture goes away; destroying
    // a joinable std::thread would also terminate the process.
    for (auto& t : threads) t.join();
  }

  replyHandOver reply(const std::string& text, std::vector<std::vector<std::uint8_t>> images = {}) {
    replyHandOver h;
    h.road = "over http";
    h.began = base::SteadyNow();
    // The sender's id, kept apart from the daemon's own id so that a test can tell which one the
    // driver was handed.
    h.replyID = "app-1";
    h.addressed = "s1";
    h.target = "s1";
    h.text = text;
    h.images = std::move(images);
    return h;
  }
  // What Claude Code writes into the transcript when a channel message
  // carrying the reply id reaches it; read by the tailer, as the running
  // daemon's loop would.
  void arriveLater(const std::string& reply_id) {
    // Runs on its own thread because the driver calls it from inside DeliverReply, before the
    // hand-over starts waiting. An early arrival is not lost: the wait is registered before
    // delivery, and a closed signal stays closed.
    threads.emplace_back([this, reply_id] {
      // The stream is a temporary, closed at the end of this statement, so the whole line is in
      // the file before Sync reads it. The backslashes are JSON escapes; once decoded, the text
      // holds a plain reply_id="..." tag.
      std::ofstream(transcript, std::ios::app)
          << R"({"type":"queue-operation","operation":"enqueue","timestamp":"2026-12-17T05:00:00.000Z",)"
          << R"("sessionId":"s1","content":"<channel source=\"pellora\" reply_id=\")" << reply_id
          << R"(\">look at this</channel>"})" << "\n";
      d->tail->Sync(transcript);
    });
  }
  std::vector<std::string> uploads() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a missing uploads directory gives an empty range instead of an
    // exception, so "nothing saved yet" reads as no uploads.
    for (const auto& e : std::filesystem::directory_iterator(cfg->StateDir + "/uploads", ec)) {
      names.push_back(e.path().string());
    }
    return names;
  }

  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
  std::string transcript;
  std::vector<std::thread> threads;
};

TEST_F(ReplyHandOverTest, DeliveredOnceTheQueuedRecordWithItsTagReachesTheTranscript) {
  scriptedDriver driver;
  std::vector<std::string> handedPaths;
  std::string handedText;
  driver.deliver = [&](const std::string& id, const std::string& text, const std::vector<std::string>& paths) {
    handedText = text;
    handedPaths = paths;
    arriveLater(id);
    return base::Status{};
  };
  bool handed = false;
  // Empty text with one picture is a valid reply; the hand-over supplies the placeholder text
  // checked below.
  replyOutcome out = d->handOverReply(reply("", {kOnePNG}), driver, [&] { handed = true; });
  EXPECT_EQ(out.state, protocol::ReplyState::kDelivered);
  EXPECT_EQ(out.detail, "delivered to web");
  EXPECT_TRUE(handed);
  EXPECT_EQ(handedText, "(sent an image)");
  ASSERT_EQ(handedPaths.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(handedPaths[0]));  // pictures stay after a delivery
  EXPECT_EQ(std::filesystem::path(handedPaths[0]).parent_path(), std::filesystem::path(cfg->StateDir + "/uploads"));
  // The delivery went under the daemon's id, not the sender's.
  ASSERT_EQ(driver.delivered.size(), 1u);
  EXPECT_NE(driver.delivered[0], "app-1");
  // The arrival is reported to the driver once, under the session's id rather than the reply's.
  EXPECT_THAT(driver.outcomes, testing::ElementsAre(std::make_pair(std::string("s1"), true)));
}

TEST_F(ReplyHandOverTest, RepliesWithOneSenderIDKeepTheirOwnWaitsAndUnseenIsNotFailed) {
  scriptedDriver driver;
  base::Signal firstHanded;
  driver.deliver = [&](const std::string& id, const std::string&, const std::vector<std::string>&) {
    // The closed signal doubles as the "first call done" flag: the first delivery finds it open
    // and schedules an arrival, the second finds it closed and schedules none.
    if (!firstHanded.IsClosed()) arriveLater(id);  // only the first one ever shows up in the transcript
    firstHanded.Close();
    return base::Status{};
  };
  // Both senders chose the same (empty) id.
  replyOutcome a, b;
  auto one = reply("first");
  one.replyID = "";
  std::thread other([&] {
    auto two = reply("second");
    two.replyID = "";
    // Without this wait either reply could reach the driver first, and a and b could swap
    // outcomes.
    firstHanded.Wait();  // after the first, so that the first is the one that arrives
    b = d->handOverReply(two, driver, nullptr);
  });
  a = d->handOverReply(one, driver, nullptr);
  other.join();
  EXPECT_EQ(a.state, protocol::ReplyState::kDelivered);
  EXPECT_EQ(b.state, protocol::ReplyState::kAccepted);  // not a failure: it may still arrive
  EXPECT_EQ(b.detail, "web has not confirmed it yet; it may still arrive. Check that session.");
  ASSERT_EQ(driver.delivered.size(), 2u);
  // Two empty sender ids still give two delivery ids; with a shared id, the second registration
  // would replace the first and a's signal would never close.
  EXPECT_NE(driver.delivered[0], driver.delivered[1]);
  // Unordered, because the first reply's arrival and the second's timeout happen on different
  // threads.
  EXPECT_THAT(driver.outcomes, testing::UnorderedElementsAre(std::make_pair(std::string("s1"), true),
                                                           std::make_pair(std::string("s1"), false)));
}

TEST_F(ReplyHandOverTest, RefusedQueuedOrUndeliveredReplies) {
  {
    scriptedDriver refusing;
    refusing.refusal = {.refuse = true, .reason = "started without the channel flag"};
    // A picture is attached on purpose, so that the empty uploads directory proves the refusal
    // comes before saving.
    replyOutcome out = d->handOverReply(reply("hi", {kOnePNG}), refusing, nullptr);
    EXPECT_EQ(out.state, protocol::ReplyState::kFailed);
    EXPECT_EQ(out.detail, "web discards replies. It was started without the channel flag; see the README");
    EXPECT_TRUE(refusing.delivered.empty());
    EXPECT_TRUE(uploads().empty());  // refused before the pictures are saved
  }
  {
    scriptedDriver failing;
    failing.deliver = [](const std::string&, const std::string&, const std::vector<std::string>&) {
      return base::Status(base::Fail("that session's MCP server is not keeping up"));
    };
    replyOutcome out = d->handOverReply(reply("", {kOnePNG, kOnePNG, kOnePNG}), failing, nullptr);
    EXPECT_EQ(out.state, protocol::ReplyState::kFailed);
    EXPECT_EQ(out.detail, "that session's MCP server is not keeping up");
    // Zero means the failure travels as an ordinary reply status, not as an HTTP error.
    EXPECT_EQ(out.httpStatus, 0);
    EXPECT_TRUE(uploads().empty());  // the saved pictures went with the failure
    // A failed delivery never reaches the arrival wait, so the driver gets no outcome, not even a
    // negative one.
    EXPECT_TRUE(failing.outcomes.empty());
  }
  {
    scriptedDriver queueing;
    queueing.queuedDetail = "It waits as web's next turn.";
    std::string text;
    queueing.deliver = [&](const std::string&, const std::string& t, const std::vector<std::string>&) {
      text = t;
      return base::Status{};
    };
    auto began = base::SteadyNow();
    replyOutcome out = d->handOverReply(reply("", {kOnePNG, kOnePNG, kOnePNG}), queueing, nullptr);
    EXPECT_EQ(out.state, protocol::ReplyState::kQueued);
    EXPECT_EQ(out.detail, "It waits as web's next turn.");
    EXPECT_EQ(text, "(sent 3 images)");
    // No record is ever written for this reply, so a hand-over that waited for arrival would use
    // up the whole wait.
    EXPECT_LT(base::SteadyNow() - began, std::chrono::seconds(3));  // no arrival wait
  }
}

TEST_F(ReplyHandOverTest, OnlyEnqueuedRecordsWithATagConfirm) {
  struct Case {
    std::string type, operation, text;
    bool confirms;
  } cases[] = {
      {"queue-operation", "enqueue", R"(<channel reply_id="ID">x</channel>)", true},
      {"queue-operation", "enqueue", R"(reply_id="" then reply_id="ID")", false},
      {"queue-operation", "dequeue", R"(reply_id="ID")", false},
      {"queue-operation", "remove", R"(reply_id="ID")", false},
      {"user", "enqueue", R"(reply_id="ID")", false},
  };
  for (const auto& c : cases) {
    std::string id = d->confirmations->newID();
    base::Signal seen = d->confirmations->expect(id);
    convo::Entry e;
    e.Type = c.type;
    e.QueueOperation = c.operation;
    // The replacement is case-sensitive: it fills in the capital ID and leaves the lowercase id in
    // reply_id alone.
    e.QueuedText = base::ReplaceAll(c.text, "ID", id);
    d->noteQueueOperation({e});
    EXPECT_EQ(seen.IsClosed(), c.confirms) << c.type << " " << c.operation << " " << c.text;
    // Cases that do not confirm would otherwise leave their registration in the table.
    d->confirmations->forget(id);
  }
}

TEST_F(ReplyHandOverTest, PostReplyAnswersBeforeTheHandOver) {
  auto image = base::Base64Encode(std::string(kOnePNG.begin(), kOnePNG.end()));
  std::string five = "[\"" + image + "\",\"" + image + "\",\"" + image + "\",\"" + image + "\",\"" + image + "\"]";
  // Each body passes the checks before the one it is meant to hit, so a row also pins the order of
  // handleReply's checks.
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the plain-text refusal, or a piece of the JSON status
  } cases[] = {
      {"not json", 400, "bad request\n"},
      {R"({"reply_id":"a","session_id":"s1","text":"  \n "})", 400, "text is required\n"},
      {R"({"reply_id":"a","session_id":"s1","text":"hi","images":)" + five + "}", 400,
       "too many images: 5, the limit is 4\n"},
      {R"({"reply_id":"a","session_id":"s1","text":")" + std::string(8001, 'x') + "\"}", 413,
       "text is 8001 bytes, the limit is 8000\n"},
      {R"({"reply_id":"a","session_id":"pellora","text":"hi"})", 400,
       "Pellora is spoken to with an utterance, not a reply\n"},
      {R"({"reply_id":"a","text":"hi"})", 409, "no session has spoken yet, and none is reachable\n"},
      // 8000 bytes inside blanks pass the checks; this session has no
      // attached link, which the router says.
      {R"({"reply_id":"a","session_id":"s1","text":"  )" + std::string(8000, 'x') + " \"}", 200,
       R"("reply_id":"a","state":"failed","detail":"no Pellora MCP server is attached to that session.)"},
  };
  for (const auto& c : cases) {
    net::ResponseWriter w;
    net::ServerRequest r;
    r.method = "POST";
    r.body = c.body;
    d->handleReply(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.body.substr(0, 60);
    if (c.status == 200) {
      EXPECT_THAT(w.Body(), testing::HasSubstr(c.answer));
    } else {
      // Refusals are compared whole, including the newline that ends the plain-text error.
      EXPECT_EQ(w.Body(), c.answer);
    }
  }
}

}  // namespace
}  // namespace pellora::daemon
