// Utterances against the real daemon, with the fake `claude` in the routing
// model's place: the doors' refusals, the routing prompt as the model gets
// it, the corrective call and the failures, an instruction delivered to a
// session attached over its MCP link and confirmed by its transcript, the
// read-back and its yes or no, and the app's door.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "e2e/e2e.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// Log lines show a session by the first eight characters of its id, so this one appears there as
// 01234567.
constexpr const char* kGorsk = "0123456789abcdef";

// The fake claude's directory: answers by utterance, and what it recorded.
class FakeModel {
 public:
  // The directory lies beside the state directory, not in it. Both subdirectories are made up
  // front because an ofstream creates no directories, so Answer and Exit would otherwise write
  // nothing and report nothing.
  explicit FakeModel(const TempHome& home) : dir(home.State() + "/../fake-claude") {
    std::filesystem::create_directories(dir + "/out.by");
    std::filesystem::create_directories(dir + "/exit.by");
  }
  // The utterance itself is the file name, so it must contain no slash. A second call for the same
  // words replaces the first answer, and the answer holds for each run with those words, not just
  // the next one.
  void Answer(const std::string& said, const std::string& reply) const { std::ofstream(dir + "/out.by/" + said) << reply; }
  void Exit(const std::string& said, int code) const { std::ofstream(dir + "/exit.by/" + said) << code; }
  int Runs() const { return std::atoi(ReadAll(dir + "/count").c_str()); }
  std::string Stdin(int n) const { return ReadAll(dir + "/stdin." + std::to_string(n)); }
  // The argument after --append-system-prompt of run n.
  std::string System(int n) const {
    // The arguments are split at NUL bytes, which lets a prompt with newlines and quotes come
    // through whole. For "-p\0hi\0", `at` goes 0, 3, 6 and stops at the size.
    std::string args = ReadAll(dir + "/args." + std::to_string(n));
    std::vector<std::string> list;
    for (std::size_t at = 0; at < args.size();) {
      std::size_t end = args.find('\0', at);
      list.push_back(args.substr(at, end - at));
      at = end + 1;
    }
    // The bound stops one short of the end, so a flag in last place, with no value after it, gives
    // the empty string instead of a read past the list.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      if (list[i] == "--append-system-prompt") return list[i + 1];
    }
    return "";
  }
  std::vector<std::string> Env() const { return {"FAKE_CLAUDE_DIR=" + dir}; }
  std::string dir;
};

// For utterances the door accepts: a routing failure also comes back as 200, with its text in
// "error", so the tests of a 400 or 413 use Post directly. Several calls in a test may share the
// default id, and each is still routed and answered by itself.
nlohmann::json Utter(const Daemon& d, const std::string& text, const std::string& id = "u-1") {
  auto resp = Post(d, "/utterance", nlohmann::json{{"utterance_id", id}, {"text", text}}.dump());
  EXPECT_EQ(resp.status_code, 200) << resp.body;
  return nlohmann::json::parse(resp.body, nullptr, false);
}

// The reply the fake model prints: an array with a single send intent. With `named` true the
// daemon delivers it without asking; the read-back test leaves that member out and so builds its
// own plan.
std::string SendPlan(const std::string& session, const std::string& text, bool named) {
  return nlohmann::json{{"intents",
                         {{{"kind", "send"}, {"session_id", session}, {"named", named}, {"text", text}, {"say", ""}}}}}
      .dump();
}

class RoutingE2E : public DaemonTest {
 protected:
  std::string StartRouting(const std::string& extra = "") {
    // The app listener on a port of its own unless the test turns it off.
    std::string listen = extra.find("listen_addr") == std::string::npos ? R"("listen_addr": "127.0.0.1:0", )" : "";
    // `extra` is pasted in as text, so it must start with a comma. With `, "listen_addr": ""` the
    // default address is left out and the key appears once. Pairing is off so that the app test
    // can connect without a credential.
    return StartWith("{" + listen + R"("engine": "log", "pairing": "off")" + extra + "}", model.Env());
  }
  std::string Feed() const { return ReadAll(home.State() + "/pellora-feed.jsonl"); }
  // Built after the base class, whose `home` it takes its path from; moving it into a base
  // constructed earlier would break that.
  FakeModel model{home};
};

TEST_F(DaemonTest, ThePostDoorRefusesBlankAndLongTextsAndSaysWhenRoutingIsOff) {
  // Routing is off here, yet the bad requests below still get 400 and 413: the request is checked
  // before the daemon asks whether it can route at all.
  StartWith(R"({"listen_addr": "", "engine": "log", "summarize": false})");
  auto blank = Post(d, "/utterance", R"({"utterance_id":"u","text":"  "})");
  EXPECT_EQ(blank.status_code, 400);
  EXPECT_EQ(blank.body, "text is required\n");
  auto bad = Post(d, "/utterance", "{not json");
  EXPECT_EQ(bad.status_code, 400);
  EXPECT_EQ(bad.body, "bad request\n");
  // One byte over the limit, and the reply gives the size in bytes.
  auto big = Post(d, "/utterance", nlohmann::json{{"utterance_id", "u"}, {"text", std::string(8001, 'x')}}.dump());
  EXPECT_EQ(big.status_code, 413);
  EXPECT_EQ(big.body, "text is 8001 bytes, the limit is 8000\n");
  // Routing that is off is no HTTP error: Utter expects 200, and the reason arrives in "error"
  // with nothing to speak.
  auto off = Utter(d, "hello", "u-off");
  EXPECT_EQ(off["type"], "utterance_status");
  EXPECT_EQ(off["utterance_id"], "u-off");
  EXPECT_EQ(off["error"], "routing is not configured");
  EXPECT_EQ(off["spoken"], "");
  EXPECT_EQ(off["awaiting_go"], false);
  EXPECT_EQ(d.Stop().code, 0);
}

TEST_F(RoutingE2E, TheModelGetsTheRoutingPromptAndIsCorrectedOnceForAnInventedSession) {
  StartRouting(R"(, "listen_addr": "")");
  // No session is attached, so this id cannot be a candidate. Because answers are looked up by
  // utterance, the corrective call gets the same invented id again, which is what makes the daemon
  // give up.
  model.Answer("which one", SendPlan("made-up-session", "run it", true));
  auto invented = Utter(d, "which one");
  EXPECT_EQ(invented["error"], "I couldn't tell which session you meant. Try saying its name again.");
  EXPECT_EQ(invented["spoken"], "");
  // The first call and one correction. An assertion, since the checks below read the records of
  // both runs.
  ASSERT_EQ(model.Runs(), 2);
  EXPECT_THAT(model.Stdin(1), StartsWith("Pellora has just read them a briefing from a single session.\n\n"
                                         "Candidate sessions:\n\n"));
  EXPECT_THAT(model.Stdin(1), EndsWith("What they said:\nwhich one"));
  // The correction travels in the system prompt alone; the candidates and the words on stdin are
  // the same in both runs.
  EXPECT_EQ(model.Stdin(2), model.Stdin(1));
  const std::string system = model.System(1);
  EXPECT_THAT(system, HasSubstr("Split what they said into intents, one per thing they want, and aim each at one "
                                "session. Kinds:"));
  EXPECT_THAT(system, HasSubstr("Output one JSON object and nothing else, no fence:"));
  EXPECT_THAT(model.System(2),
              EndsWith("Your previous answer to this was refused: intent 1 targets session \"made-up-session\", which "
                       "was not a candidate: no such session among the candidates. Use only session ids from the "
                       "candidate list, exactly as given."));
  d.WaitForLog("routing: gave up on an invented session: ");
  EXPECT_THAT(Feed(), HasSubstr("I couldn't tell which session you meant."));

  // A model that exits 1 is run once more at once; then the call has failed.
  model.Exit("fail now", 1);
  auto failed = Utter(d, "fail now");
  EXPECT_EQ(failed["error"], "I couldn't reach the model just now. Try again in a moment.");
  // Two runs above and two here. The immediate rerun belongs to the same attempt, which is why the
  // log line below still says 1.
  EXPECT_EQ(model.Runs(), 4);
  d.WaitForLog("routing: failed after 1 attempts in ");
  EXPECT_EQ(d.Stop().code, 0);
}

// A session attached over its MCP link, whose server answers each delivery
// by writing the queue record Claude Code writes, unless told to stay quiet.
class LinkedSession {
 public:
  // The transcript is written on construction, so a test that declares its session before
  // StartRouting has the file on disk when the daemon starts. The directory name and the "cwd"
  // inside must both name the same project.
  LinkedSession(const TempHome& home, Daemon& d, const std::string& id, const std::string& project)
      : home_(home), d_(d), id_(id) {
    std::string dir = home.Home() + "/.claude/projects/-tmp-" + project;
    std::filesystem::create_directories(dir);
    transcript_ = dir + "/" + id + ".jsonl";
    std::ofstream(transcript_) << R"({"type":"user","sessionId":")" << id << R"(","cwd":"/tmp/)" << project
                               << R"(","timestamp":"2026-12-17T05:00:00.000Z","message":{"role":"user","content":"hi"}})"
                               << "\n";
  }
  // The session's agent is a process named claude (a copy of sleep); its
  // MCP server is this test, which names no process of its own. A failure
  // is the test's: every build takes attachments.
  bool Attach() {
    const std::string agent = home_.State() + "/../claude";
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", agent, std::filesystem::copy_options::overwrite_existing, ec);
    base::StartOptions options;
    options.args = {agent, "300"};
    auto child = base::Start(options);
    if (!child) {
      ADD_FAILURE() << "starting the agent: " << child.error().Message();
      return false;
    }
    mcp_.emplace(std::move(*child));
    const int pid = mcp_->Pid();
    // This must come before the attachment and carry the same claude_pid: it is the request that
    // tells the daemon where the transcript is, which the attach message does not.
    auto started = Post(d_, "/hook/session-start",
                        nlohmann::json{{"claude_pid", pid},
                                       {"session_id", id_},
                                       {"transcript_path", transcript_},
                                       {"cwd", "/tmp/" + project()}}
                            .dump());
    if (started.status_code != 200) {
      ADD_FAILURE() << "session-start: " << started.status_code << " " << started.body;
      return false;
    }
    auto attach = Post(d_, "/mcp/attach",
                       nlohmann::json{{"type", "attach"},
                                      {"session_id", id_},
                                      {"cwd", "/tmp/" + project()},
                                      {"pid", 0},
                                      {"claude_pid", pid}}
                           .dump());
    if (attach.status_code != 200) {
      ADD_FAILURE() << "attach: " << attach.status_code << " " << attach.body;
      return false;
    }
    // Started only once both requests have succeeded, so after a failed Attach the thread is not
    // joinable and the destructor skips it.
    server_ = std::thread([this] { serve(); });
    return true;
  }
  // Stops the daemon first, which ends the long poll.
  ~LinkedSession() {
    // Set before the daemon stops, so that the loop ends when the poll returns. Joining without
    // stopping the daemon could wait out the poll's 65 seconds.
    stop_ = true;
    if (server_.joinable()) {
      d_.Stop();
      server_.join();
    }
    if (mcp_) mcp_->Kill();
  }
  // Atomic because the test's thread sets it while the serving thread reads it. It holds back only
  // the transcript record; deliveries are still counted and acknowledged.
  std::atomic<bool> quiet{false};
  std::atomic<int> delivered{0};

 private:
  std::string project() const {
    // The 6 is the length of "/-tmp-". From ".../-tmp-gorsk/0123456789abcdef.jsonl" this takes
    // what lies between it and the last slash, "gorsk".
    auto start = transcript_.find("/-tmp-") + 6;
    return transcript_.substr(start, transcript_.rfind('/') - start);
  }
  void serve() {
    while (!stop_) {
      net::Request poll;
      poll.method = "GET";
      poll.url = "/mcp/wait?session_id=" + id_;
      auto got = net::Client::Unix(home_.Socket(), std::chrono::seconds(65))
                     .Do(base::Context::Background().WithTimeout(std::chrono::seconds(65)), poll);
      // No response at all, as when the daemon has gone, ends the thread. A status other than 200
      // only means polling again.
      if (!got) return;
      if (got->status_code != 200) continue;
      auto delivery = nlohmann::json::parse(got->body, nullptr, false);
      if (!delivery.is_object() || !delivery.contains("reply_id")) continue;
      std::string replyID = delivery["reply_id"];
      // Counted before the acknowledgement, so a test that has its answer from the daemon can
      // compare the count.
      ++delivered;
      if (!quiet) {
        // The reply id in the channel tag ties the record to this delivery.
        nlohmann::json record = {{"type", "queue-operation"},
                                 {"operation", "enqueue"},
                                 {"timestamp", "2026-12-17T05:00:01.000Z"},
                                 {"sessionId", id_},
                                 {"content", "<channel source=\"pellora\" reply_id=\"" + replyID + "\">" +
                                                 delivery.value("text", "") + "</channel>"}};
        // Appended, since the opening user line must stay, and written before the acknowledgement
        // goes out.
        std::ofstream(transcript_, std::ios::app) << record.dump() << "\n";
      }
      // Sent in quiet mode too. The quiet case therefore shows that an acknowledgement alone does
      // not count as delivery: the transcript has to confirm it.
      net::Request ack;
      ack.method = "POST";
      ack.url = "/mcp/ack";
      ack.body = nlohmann::json{{"session_id", id_}, {"reply_id", replyID}}.dump();
      (void)net::Client::Unix(home_.Socket(), std::chrono::seconds(10)).Do(Ctx(), ack);
    }
  }
  const TempHome& home_;
  Daemon& d_;
  std::string id_;
  std::string transcript_;
  std::thread server_;
  std::optional<base::Child> mcp_;
  std::atomic<bool> stop_{false};
};

TEST_F(RoutingE2E, ANamedInstructionIsDeliveredAndConfirmedByTheTranscript) {
  LinkedSession gorsk(home, d, kGorsk, "gorsk");
  StartRouting(R"(, "listen_addr": "")");
  ASSERT_TRUE(gorsk.Attach());
  // The id is that of the attached session, so the plan passes the candidate check, and `named`
  // spares it the read-back.
  model.Answer("tell gorsk to run the tests", SendPlan(kGorsk, "run the tests", true));

  auto sent = Utter(d, "tell gorsk to run the tests");
  EXPECT_EQ(sent["spoken"], "Gorsk has it.") << sent.dump() << ReadAll(home.Log());
  EXPECT_EQ(sent["awaiting_go"], false);
  EXPECT_FALSE(sent.contains("error"));
  d.WaitForLog(R"(routing:   1. send to gorsk(01234567), named: "run the tests")");
  // "run the tests" is 13 bytes: the instruction is measured, not the whole utterance.
  d.WaitForLog("routing: delivered to gorsk (01234567), 13 bytes");
  EXPECT_THAT(Feed(), HasSubstr("Send to gorsk: run the tests"));

  // The same words bring the same plan, so the only change is the missing transcript record.
  gorsk.quiet = true;
  auto lost = Utter(d, "tell gorsk to run the tests");
  EXPECT_EQ(lost["spoken"], "Gorsk never took it.");
  d.WaitForLog("routing: gorsk never took the message");
}

TEST_F(RoutingE2E, UnnamedInstructionsAreReadBackAndWaitForAYes) {
  LinkedSession gorsk(home, d, kGorsk, "gorsk");
  StartRouting(R"(, "listen_addr": "")");
  ASSERT_TRUE(gorsk.Attach());
  // Neither intent has a "named" member, and that is enough for the plan to be held for
  // confirmation.
  const std::string two = nlohmann::json{{"intents",
                                          {{{"kind", "send"}, {"session_id", kGorsk}, {"text", "pull"}},
                                           {{"kind", "send"}, {"session_id", kGorsk}, {"text", "rebase"}}}}}
                              .dump();
  model.Answer("pull and rebase", two);

  auto held = Utter(d, "pull and rebase");
  EXPECT_EQ(held["awaiting_go"], true) << held.dump();
  EXPECT_THAT(held["spoken"].get<std::string>(), EndsWith(". Send it?"));
  // Nothing may reach the session while the question is open.
  EXPECT_EQ(gorsk.delivered, 0);

  // A bare "no" neither sends nor drops the plan: the question is put again and awaiting_go stays
  // true. It takes "no thanks", further down, to cancel.
  auto unclear = Utter(d, "no");
  EXPECT_EQ(unclear["spoken"], "Say yes to send it, or cancel.");
  EXPECT_EQ(unclear["awaiting_go"], true);
  auto yes = Utter(d, "yes please");
  EXPECT_EQ(yes["spoken"], "Gorsk has it and gorsk has it.") << ReadAll(home.Log());
  EXPECT_EQ(yes["awaiting_go"], false);
  // One yes releases both intents, each as a delivery of its own.
  EXPECT_EQ(gorsk.delivered, 2);

  (void)Utter(d, "pull and rebase");
  // The yes used up the first plan, so the utterance was repeated to have a new one to drop.
  auto dropped = Utter(d, "no thanks");
  EXPECT_EQ(dropped["spoken"], "Dropped it.");
  EXPECT_EQ(Utter(d, "yes")["spoken"], "There is nothing waiting.");
  // Still the two from before, so the dropped plan sent nothing, even after the late yes.
  EXPECT_EQ(gorsk.delivered, 2);
  d.WaitForLog("routing: cancelled, 2 intents dropped");
}

TEST_F(RoutingE2E, TheAppDoorRefusesAPictureWithoutWordsAndAnswersOnItsOwnTask) {
  std::string addr = StartRouting();
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Read(Ctx()));  // the hello
  // Reads past other kinds of message and statuses for other ids, at most 50 in all. On failure it
  // records the error and returns a null value, on which the callers' lookups give null instead of
  // throwing.
  auto statusOf = [&](const std::string& id) {
    for (int i = 0; i < 50; ++i) {
      auto m = (*ws)->Read(Ctx());
      if (!m) break;
      auto v = nlohmann::json::parse(m->data, nullptr, false);
      if (v.is_object() && v.value("type", "") == "utterance_status" && v.value("utterance_id", "") == id) return v;
    }
    ADD_FAILURE() << "no status for " << id;
    return nlohmann::json();
  };
  // The eight-byte PNG signature and some filler.
  const std::string png = "\x89PNG\r\n\x1a\n-pixels";
  ASSERT_TRUE((*ws)->Write(Ctx(), nlohmann::json{{"type", "utterance"},
                                                     {"utterance_id", "pic"},
                                                     {"text", " "},
                                                     {"images", {base::Base64Encode(png)}}}
                                              .dump(),
                              net::MessageKind::kText, base::seconds(10)));
  // Blank text is refused here as at the POST door, but the refusal comes as a status message on
  // the socket and asks for the session.
  auto refused = statusOf("pic");
  EXPECT_EQ(refused["error"], "say which session the picture is for");
  d.WaitForLog("utterance pic from a client: rejected, say which session the picture is for");

  // Two lines of the persona: consecutive audio ids.
  for (const char* id : {"y1", "y2"}) {
    ASSERT_TRUE((*ws)->Write(Ctx(), nlohmann::json{{"type", "utterance"}, {"utterance_id", id}, {"text", "yes"}}.dump(),
                                 net::MessageKind::kText, base::seconds(10)));
    // Waiting for each status before sending the next yes keeps the two spoken lines in order.
    auto st = statusOf(id);
    EXPECT_EQ(st["spoken"], "There is nothing waiting.");
    EXPECT_FALSE(st.contains("error"));
  }
  d.WaitForLog("utterance y2 from a client: routed after ");
  std::regex line(R"re(audio ready: item="u([0-9]+)")re");
  std::vector<long> ids;
  std::string log;
  // Speech is logged apart from the status, so the log is polled until two lines are there or the
  // patience runs out. Each pass reads the whole log again, hence the clear.
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       ids.size() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ids.clear();
    log = ReadAll(home.Log());
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      ids.push_back(std::stol((*it)[1]));
    }
  }
  ASSERT_GE(ids.size(), 2u) << log;
  // Only the last two count, so earlier speech does no harm: u4 then u5 passes, u4 then u6 does
  // not.
  EXPECT_EQ(ids[ids.size() - 1], ids[ids.size() - 2] + 1);
  EXPECT_EQ(d.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
