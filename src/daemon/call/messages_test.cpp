// Messages drafted and sent in a voice call, on a daemon of its own whose
// Codex sessions take replies through a fake codex that queues them: the
// limits of a draft, its one send within two minutes, and what a send
// tells the feed and the live call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/format.h"
#include "daemon/call/call_testing.h"
#include "daemon/call/realtime.h"
#include "daemon/call/tools.h"
#include "daemon/speech/pellorafeed.h"
#include "json/marshal.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;

// Whole answers are compared as text, so the order of their keys matters too; "?" can equal no
// expected JSON.
std::string answerText(const json::Value& v) { return json::Marshal(v).value_or("?"); }

class CallMessagesTest : public calltest::CallDaemonTest {
 protected:
  void SetUp() override {
    Start();
    d->isLiveProcess = [this](std::int64_t pid) { return live.count(pid) > 0; };
    d->catchup->clock = [this] { return now; };
    cfg->CodexPath = sandbox.root() + "/codex";
    Codex("echo queued it");
    // Comes after the path is set and the script written, so that the replies are loaded with a
    // command that can be run.
    d->loadCodexReplies();
  }
  // Makes the codex command that replies are queued with run `script`.
  void Codex(const std::string& script) {
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable. Opening it truncates, so a later call replaces the earlier script.
    std::ofstream(cfg->CodexPath) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(cfg->CodexPath, std::filesystem::perms::owner_all);
  }
  // Registers a Codex session of its own server, running unless not.
  void Add(const std::string& id, const std::string& name, std::int64_t pid, bool running = true,
           base::Duration ago = base::minutes(1)) {
    d->reg->Update(id, [&](registry::Session& s) {
      s.Identity.name = name;
      s.Project = "proj-" + name;
      s.Harness = "codex";
      s.AppServer = "private";
      s.ClaudePID = pid;
      // Uses the real clock, not the fixture's now, so moving now does not change when a session
      // was last seen.
      s.LastSeen = base::Time::Now().Add(-ago);
    });
    // A session added as not running is still registered with its pid, so it can be found by name
    // but is not live.
    if (running) live.insert(pid);
  }
  // A refused draft is reported but does not stop the test; the id is then empty.
  std::string Draft(const std::string& session, const std::string& text) {
    json::Value got = openaiDraftMessage(*d, session, text);
    EXPECT_TRUE(got.contains("draft_id")) << answerText(got);
    return got.value("draft_id", "");
  }
  std::size_t Drafts() {
    std::lock_guard lock(d->openaiRT().mu);
    return d->openaiRT().drafts.size();
  }
  std::vector<std::string> Feed() {
    std::vector<std::string> out;
    for (const auto& e : d->pelloraFeed->history()) out.push_back(e.kind + ": " + e.body);
    return out;
  }

  // A fixed start makes the ages exact, so 120 and 121 seconds can be told apart without waiting.
  base::Time now = base::Time::Unix(1'800'000'000, 0);
  std::set<std::int64_t> live;
};

// Both refusals are kept as complete JSON, so a comparison also shows that the answer holds
// nothing but the error.
constexpr const char* kNoDraft = R"({"error":"There is no draft with that id. Draft it again and read it back."})";
constexpr const char* kTooOld =
    R"({"error":"That draft is more than two minutes old. Draft it again and read it back."})";

TEST_F(CallMessagesTest, WhatADraftTakes) {
  Add("0123456789ab", "quorvane", 101);
  Add("s2", "ledger", 102, false);
  // Exactly at the limit. Its row adds spaces and a newline around it, so it passes only because
  // trimming comes before the size check.
  const std::string longest = std::string(8000, 'a');
  std::string twoByteLetters;  // 4001 characters, 8002 bytes
  for (int i = 0; i < 4001; ++i) twoByteLetters += "\u00e9";
  struct Case {
    const char* session;
    std::string text;
    std::string want;  // the answer's error, or its text for a draft made
  } cases[] = {
      {"quorvane", "", "The message is empty."},
      {"quorvane", " \n\t ", "The message is empty."},
      {"quorvane", std::string(8001, 'a'), "The message is too long."},
      {"quorvane", twoByteLetters, "The message is too long."},
      {"nobody", "hi", "\"nobody\" does not name exactly one session."},
      {"ledger", "hi", "ledger is not running, so it cannot be sent anything."},
      {"quorvane", "  " + longest + "\n", longest},
  };
  for (const auto& c : cases) {
    json::Value got = openaiDraftMessage(*d, c.session, c.text);
    // One expected string serves both outcomes: the text when a draft was made, the error
    // otherwise. The size is printed on failure because the text can run to 8001 letters.
    EXPECT_EQ(got.contains("draft_id") ? got.value("text", "") : got.value("error", "?"), c.want) << c.text.size();
  }
  EXPECT_EQ(Drafts(), 1u) << "only the last made a draft";

  // The capital letter checks that the name is matched regardless of case. The three spaces must
  // survive in the draft's text, while the log line below has them as one.
  json::Value got = openaiDraftMessage(*d, "Quorvane", "Run the   migration, then stop.");
  const std::string id = got.value("draft_id", "");
  // The letter d and six hex digits, from the three random bytes.
  EXPECT_EQ(id.size(), 7u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
  EXPECT_EQ(id[0], 'd');
  // The id is random, so it is taken out before the rest is compared as exact text.
  got.erase("draft_id");
  EXPECT_EQ(answerText(got), R"({"goes_to":"quorvane","text":"Run the   migration, then stop.",)"
                          R"("next":"Read this back to Tavi, naming quorvane, and ask before calling send_message."})");
  EXPECT_EQ(linesWith("voice-openai: drafted " + id + " for quorvane (01234567): \"Run the migration, then stop.\""), 1);
}

// The heard name fits both sessions. While only pid 101 is live the running one is chosen; once
// 102 is live too the name is ambiguous, and the answer lists both labels.
TEST_F(CallMessagesTest, TwoSessionsHeardAsOneDraftOnlyToTheOneRunning) {
  Add("s1", "quorvane-api", 101, true, base::minutes(1));
  Add("s2", "quorvane-web", 102, false, base::minutes(2));
  EXPECT_EQ(openaiDraftMessage(*d, "quorvane", "hi").value("goes_to", ""), "quorvane-api");
  live.insert(102);
  EXPECT_EQ(answerText(openaiDraftMessage(*d, "quorvane", "hi")),
            R"({"error":"\"quorvane\" does not name exactly one session.","sessions":["quorvane-api","quorvane-web"]})");
}

TEST_F(CallMessagesTest, ADraftIsSentOnceAndReachesTheSessionForTheCall) {
  Add("s1", "quorvane", 101);
  d->liveCallMinted("c1", "openai");
  const std::string id = Draft("quorvane", "Run the migration.");
  // Checked before sending, so that the later true can only come from the send and not from
  // drafting.
  EXPECT_FALSE(d->liveCallAwaits("s1"));

  // The spaces and newline around the id check that it is trimmed before the lookup.
  json::Value sent = openaiSendMessageIn(*d, "c1", "  " + id + "\n");
  EXPECT_EQ(sent.value("result", ""), "quorvane has it queued for its next turn");
  EXPECT_THAT(sent.value("next", ""), HasSubstr("Tell Tavi plainly that it went"));
  EXPECT_TRUE(d->liveCallAwaits("s1")) << "the call waits for its answer";
  EXPECT_THAT(Feed(), testing::Contains("user_text: (live conversation) Run the migration."));
  EXPECT_EQ(linesWith("voice-openai: sent " + id + " to quorvane: quorvane has it queued for its next turn"), 1);

  EXPECT_EQ(answerText(openaiSendMessageIn(*d, "c1", id)), kNoDraft);
}

// Both drafts are made at the same moment, so one can be sent at 120 seconds, the last that is
// allowed, and the other refused at 121.
TEST_F(CallMessagesTest, ADraftLastsTwoMinutes) {
  Add("s1", "quorvane", 101);
  const std::string sharp = Draft("quorvane", "first");
  const std::string late = Draft("quorvane", "second");
  now = now.Add(base::seconds(120));
  EXPECT_TRUE(openaiSendMessageIn(*d, "c1", sharp).contains("result")) << "at 120 s it still goes";
  now = now.Add(base::seconds(1));
  EXPECT_EQ(answerText(openaiSendMessageIn(*d, "c1", late)), kTooOld);
  EXPECT_EQ(answerText(openaiSendMessageIn(*d, "c1", late)), kNoDraft) << "the refused send used it up";

  // A new draft sweeps out those past their two minutes.
  const std::string stale = Draft("quorvane", "third");
  now = now.Add(base::seconds(121));
  Draft("quorvane", "fourth");
  EXPECT_EQ(Drafts(), 1u);
  // A draft still stored would be refused as too old; the answer that there is none shows that the
  // new draft swept it out.
  EXPECT_EQ(answerText(openaiSendMessageIn(*d, "c1", stale)), kNoDraft);
}

// A failed delivery still answers under "result", with the sentence saying so; what must be absent
// is the "next" hint and the wait for an answer.
TEST_F(CallMessagesTest, AFailedDeliveryIsNotAwaited) {
  Add("s1", "quorvane", 101);
  d->liveCallMinted("c1", "openai");
  Codex("echo no such thread >&2; exit 1");
  json::Value sent = openaiSendMessageIn(*d, "c1", Draft("quorvane", "hi"));
  EXPECT_THAT(sent.value("result", ""), testing::StartsWith("quorvane could not take it"));
  EXPECT_FALSE(sent.contains("next"));
  EXPECT_FALSE(d->liveCallAwaits("s1"));
}

TEST_F(CallMessagesTest, TwoSendsOfOneDraftDeliverItOnce) {
  Add("s1", "quorvane", 101);
  const std::string runs = sandbox.root() + "/runs";
  // Each run adds a line to the file, which counts deliveries, and the one-second sleep keeps the
  // first under way while the second send is tried.
  Codex("echo run >> " + runs + "; /bin/sleep 1; echo queued it");
  const std::string id = Draft("quorvane", "hi");
  json::Value first;
  std::thread send([&] { first = openaiSendMessageIn(*d, "c1", id); });
  // The second comes while the first is on its way to the session.
  EXPECT_TRUE(base::Eventually([&] { return base::ReadFile(runs).value_or("") == "run\n"; }));
  // Sent from another conversation, and still refused, because the first send removed the draft
  // before it began to deliver.
  EXPECT_EQ(answerText(openaiSendMessageIn(*d, "c2", id)), kNoDraft);
  // The thread writes to first, so it may be read only after the join.
  send.join();
  EXPECT_EQ(first.value("result", ""), "quorvane has it queued for its next turn");
  EXPECT_EQ(base::ReadFile(runs).value_or(""), "run\n");
}

}  // namespace
}  // namespace pellora::daemon
