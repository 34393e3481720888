// Answering an asking briefing from inside the rollup, on a daemon of its
// own sandbox: the hold while its question waits and the pump woken when
// the hold lapses, the drafts listed for the apps, taking an answered
// briefing off the backlog, how an answer reaches the agent, choosing,
// reading back, sending and its failures, the draft controls, spoken
// replies to a read-back and the choice of a button by what was said.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "base/eventually_testing.h"
#include "base/files.h"
#include "base/format.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/routing/routing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "json/marshal.h"
#include "json/record.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// A button whose reply is left out sends its own label as the answer.
protocol::BriefingOption Button(const std::string& id, const std::string& label, const std::string& reply = "") {
  return protocol::BriefingOption{id, label, "", reply.empty() ? label : reply};
}

// Ids derive from the one given: "b1" belongs to session "s-b1" and turn "t-b1". It has no
// identity name, so sentences about it say "api", the project, until a test sets one. Passing {}
// for the options makes a briefing that asks nothing.
protocol::BacklogItem Asking(const std::string& id, std::vector<protocol::BriefingOption> options = {
                                                         Button("o1", "Yes, go ahead"), Button("o2", "No, wait")}) {
  protocol::BacklogItem b;
  b.id = id;
  b.turn_id = "t-" + id;
  b.session_id = "s-" + id;
  b.project = "api";
  b.text = "Shall I run the migration?";
  b.kind = "decision";
  b.ts = base::Time::Now();
  b.options = std::move(options);
  return b;
}

// Each test gets a sandboxed daemon with a gated speech engine, one rollup host and a started
// flow. Tests fill the host with Keep, give sessions a wait with Waits, play parts made by Part,
// and then read drafts, feed, frames and log to see what an answer did.
class RollupAnswers : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})");
    d->queue->SetEngine(gate);
    host = std::make_shared<rollupHost>(*d, nullptr, "test");
    f = d->flows->startFlow("rollup", "What's waiting", host);
    // The flow is started with the host, so the link back can be set only afterwards. Without it
    // the daemon's answer methods find no flow to hold or resume.
    host->flow = f;
  }
  void TearDown() override { gate->let(); }
  // A hub client without a connection that takes flows and rollups. The hold needs such a client
  // to exist, and the frames sent to it pile up in its queue for Frames to read.
  clientRef App() {
    auto c = std::make_shared<hubClient>(nullptr);
    c->flows = true;
    c->rollups = true;
    c->device = "dev1";
    d->hub->add(c);
    return c;
  }
  // Puts the briefing both on the backlog and in the host's items and order, since choosing looks
  // in the host while taking off works on the backlog. A failed assertion leaves this helper, not
  // the calling test.
  void Keep(const protocol::BacklogItem& b) {
    ASSERT_TRUE(d->backlog->Enqueue(b));
    std::lock_guard lock(host->mu);
    host->items[b.id] = b;
    host->order.push_back(b.id);
  }
  // A part about briefing `item` whose speaker registers one line, and arms
  // the hold as the rollup's briefing speaker does.
  flowPart Part(const protocol::BacklogItem& item) {
    flowPart p;
    p.Kind = "briefing";
    p.Say = item.text;
    p.Item = item.id;
    p.Speak = [this, item](const std::string&, const sceneDoc&, const flowLine& line) {
      // The line id joins briefing and generation, such as "b1-3", which is the form Report
      // expects.
      const std::string id = base::Sprintf("%s-%d", item.id, line.gen);
      line.tag(0, 0).registerLine(id);
      host->askedQueued(line, item);
      // This is the fixture's own mu, the one Spoken takes to copy the list; it is not the
      // daemon's or the host's.
      std::lock_guard lock(mu);
      spoken.push_back(item.id);
      return std::vector<std::string>{id};
    };
    return p;
  }
  std::vector<std::string> Spoken() {
    std::lock_guard lock(mu);
    return spoken;
  }
  // Playback names a line by its id with an "a" in front, so "b1-3" is reported as "ab1-3".
  void Report(const std::string& id, const std::string& state) {
    protocol::Playback p;
    p.audio_id = "a" + id;
    p.state = state;
    d->handlePlayback(nullptr, p);
  }
  // Runs fn with the flows lock held and returns its result by value, so nothing guarded is read
  // after the lock is gone.
  template <class Fn>
  auto Locked(Fn fn) {
    std::lock_guard lock(d->flows->mu);
    return fn();
  }
  // The generation can change when a flow is held or planned again, so line ids are built from a
  // fresh reading.
  std::int64_t Gen() {
    return Locked([&] { return f->gen; });
  }
  // Registers a session of `id`'s briefing, waiting as `w` says.
  void Waits(const protocol::BacklogItem& b, const protocol::Waiting& w) {
    d->reg->Update(b.session_id, [&](registry::Session& s) {
      s.Project = b.project;
      s.Waiting = w;
    });
  }
  // Hands out the live draft, not a copy: a pointer fetched once shows later changes of state and
  // wording.
  std::shared_ptr<rollupAnswer> Draft(const std::string& id) { return host->answerDraft(id); }
  // Makes `b`'s session a running Codex session whose replies are queued
  // for its next turn.
  void QueuesReplies(const protocol::BacklogItem& b, const std::string& script = "echo queued it") {
    const std::string fake = sandbox.root() + "/codex";
    std::ofstream(fake) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    // Set before loadCodexReplies, so that the path is in place when replies are loaded.
    cfg->CodexPath = fake;
    d->loadCodexReplies();
    d->reg->Update(b.session_id, [&](registry::Session& s) {
      s.Harness = "codex";
      s.AppServer = "private";
      s.ClaudePID = 4242;
      s.Identity.name = b.identity.name;
      s.LastSeen = base::Time::Now();
    });
  }
  std::vector<std::string> Feed() {
    std::vector<std::string> out;
    for (const auto& e : d->pelloraFeed->history()) out.push_back(e.kind + ": " + e.body);
    return out;
  }
  // The frames of `type` queued for an app so far, as sent; the others are
  // taken out too.
  std::vector<std::string> Frames(hubClient& c, const std::string& type) {
    std::vector<std::string> out;
    while (auto frame = c.send.TryReceive()) {
      json::Value v;
      // A frame of another form leaves v null, which is not an object, and so is passed over.
      if (const auto* j = std::get_if<std::shared_ptr<const json::Value>>(&frame->json)) v = **j;
      if (const auto* b = std::get_if<std::shared_ptr<const protocol::Backlog>>(&frame->json)) v = json::ToValue(**b);
      if (v.is_object() && v.value("type", "") == type) out.push_back(json::Marshal(v).value_or("?"));
    }
    return out;
  }

  std::shared_ptr<speechtest::GateEngine> gate = std::make_shared<speechtest::GateEngine>();
  std::shared_ptr<rollupHost> host;
  flowRef f;
  std::mutex mu;
  std::vector<std::string> spoken;
};

// Drives askedQueued, askedHeard and holdBefore directly, without a part being spoken. holdBefore
// takes the index of the next part, so index 1 asks about b1's part and index 2 about b2's.
TEST_F(RollupAnswers, TheHoldWaitsAfterTheAskingBriefingOnlyWhileItsQuestionIsPut) {
  const auto b1 = Asking("b1"), b2 = Asking("b2"), b3 = Asking("b3"), quiet = Asking("q1", {});
  const std::vector<flowPart> parts = {Part(b1), Part(b2)};
  flowLine line;
  line.d = d.get();
  line.f = f;
  line.gen = Gen();
  const std::int64_t gen = line.gen;
  // The hold is armed before an app exists; it takes effect once one is added, with no second
  // arming.
  host->askedQueued(line, b1);
  EXPECT_FALSE(host->holdBefore(1, parts, gen)) << "no app takes flows";
  auto app = App();
  EXPECT_TRUE(host->holdBefore(1, parts, gen));
  EXPECT_FALSE(host->holdBefore(1, parts, gen + 1)) << "replanned since";
  // The hold names b1, while the part before index 2 is b2's.
  EXPECT_FALSE(host->holdBefore(2, parts, gen)) << "the part before is another briefing's";
  // With two parts, index 3 would need a part at index 2 that is not there.
  EXPECT_FALSE(host->holdBefore(3, parts, gen)) << "no part before";

  // A briefing without buttons, or one answered already, arms nothing; a
  // newer asking one takes the hold over.
  host->askedQueued(line, quiet);
  EXPECT_TRUE(host->holdBefore(1, parts, gen));
  host->askedQueued(line, b2);
  EXPECT_FALSE(host->holdBefore(1, parts, gen));
  EXPECT_TRUE(host->holdBefore(2, parts, gen));
  auto posted = std::make_shared<rollupAnswer>();
  posted->briefing_id = "b3";
  posted->state = "posted";
  // The posted answer makes the next askedQueued for b3 do nothing, so the hold stays with b2.
  host->answers.list.push_back(posted);
  host->askedQueued(line, b3);
  EXPECT_TRUE(host->holdBefore(2, parts, gen));

  // Heard to the end: the card stays up for its window, then the hold ends.
  host->askedHeard("b1");
  EXPECT_THAT(logged(), Not(HasSubstr("rollup: b1 asks")));
  host->askedHeard("b2");
  EXPECT_THAT(logged(), HasSubstr("rollup: b2 asks; its card stays up 7s for an answer"));
  EXPECT_TRUE(host->holdBefore(2, parts, gen));
  // Shortening the stay does not touch the window already running; hearing b2 again starts one
  // with the new length.
  host->answers.cardStays = std::chrono::milliseconds(30);
  host->askedHeard("b2");
  EXPECT_TRUE(base::Eventually([&] { return !host->holdBefore(2, parts, gen); }));

  // Never reported heard: it holds at most the longest wait.
  host->answers.cardAtMost = std::chrono::milliseconds(30);
  host->askedQueued(line, b1);
  EXPECT_TRUE(base::Eventually([&] { return !host->holdBefore(1, parts, gen); }));
}

// Plays real parts through the flow and checks that the next one stays unspoken during the hold
// and follows by itself once the hold ends, whichever way it ends.
TEST_F(RollupAnswers, ALapsedOrReleasedHoldWakesThePumpForTheNextPart) {
  auto app = App();
  struct Case {
    const char* name;
    std::function<void()> after;  // what happens once the next part is held back
  };
  const std::vector<Case> cases = {
      {"never heard, at the longest wait", [] {}},
      {"heard, at the end of its window",
       [&] {
         // Longer than the time the test has already waited, yet short enough to lapse well within
         // the limit below. The briefing's name is read from the hold when this runs, so it fits
         // the current pass.
         host->answers.cardStays = std::chrono::milliseconds(300);
         host->askedHeard(host->answers.holdItem);
       }},
      {"released by an answer", [&] { host->releaseHold(host->answers.holdItem); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case has nothing to end its hold, so its longest wait is cut to 2 s, which still
    // outlasts the 200 ms check. The others keep the usual limit, so what ends them is the step
    // they take.
    host->answers.cardAtMost = n == 0 ? std::chrono::seconds(2) : kRollupCardAtMost;
    const auto asks = Asking(base::Sprintf("b%d", ++n)), next = Asking(base::Sprintf("n%d", n), {});
    f = d->flows->startFlow("rollup", "What's waiting", host);
    host->flow = f;
    d->flows->addFlowPart(f, Part(asks));
    d->flows->addFlowPart(f, Part(next));
    // The list keeps growing over the cases, each adding two entries. The asking part is therefore
    // entry 2n - 1: the first, third and fifth.
    ASSERT_TRUE(base::Eventually([&] { return Spoken().size() == static_cast<std::size_t>(2 * n - 1); }));
    Report(base::Sprintf("%s-%d", asks.id, Gen()), "playing");
    // That something does not happen can be seen only by giving it time to happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Spoken().back(), asks.id) << "the next part waits";
    c.after();
    EXPECT_TRUE(base::Eventually([&] { return Spoken().back() == next.id; }, std::chrono::seconds(20)));
  }
}

// Checks which drafts the apps are shown and which is marked as being read back. A discarded draft
// is not listed at all, and with nothing to list the flow event has no drafts field.
TEST_F(RollupAnswers, TheListingLeavesDiscardedDraftsOutAndMarksTheOneReadBackForThreeMinutes) {
  auto app = App();
  for (const char* state : {"discarded"}) {
    auto a = std::make_shared<rollupAnswer>();
    a->id = "a1";
    a->state = state;
    host->answers.list.push_back(a);
  }
  EXPECT_TRUE(host->draftsInfo().first.empty());
  EXPECT_THAT(json::Marshal(json::ToValue(Locked([&] { return d->flows->flowEventLocked(*f); }))).value_or(""),
              Not(HasSubstr("drafts")));
  for (const char* state : {"draft", "posted"}) {
    auto a = std::make_shared<rollupAnswer>();
    // The discarded draft is already in the list, so these become a2 and a3.
    a->id = base::Sprintf("a%d", host->answers.list.size() + 1);
    a->state = state;
    host->answers.list.push_back(a);
  }
  host->answers.asking = "a2";
  host->answers.askedAt = base::SteadyNow();
  auto [rows, actions] = host->draftsInfo();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a2");
  EXPECT_TRUE(rows[0].asking);
  EXPECT_FALSE(rows[1].asking);
  EXPECT_TRUE(actions.empty());
  // One second past the three minutes: the mark goes while the pointer stays, so an empty id still
  // finds a2.
  host->answers.askedAt = base::SteadyNow() - std::chrono::seconds(181);
  EXPECT_FALSE(host->draftsInfo().first[0].asking);
  ASSERT_TRUE(host->answerDraft(""));
  EXPECT_EQ(host->answerDraft("")->id, "a2") << "the lookup has no time limit";
  EXPECT_EQ(host->answerDraft("a9"), nullptr);
}

// Taking off works on the backlog, the host's marks and the apps' listing together, and a second
// call must change none of them.
TEST_F(RollupAnswers, AnAnsweredBriefingIsTakenOffTheBacklogOnce) {
  auto app = App();
  const auto b = Asking("b1");
  Keep(b);
  {
    std::lock_guard lock(host->mu);
    // Set aside first, to show that taking off moves the briefing from later to heard and does not
    // leave it in both.
    host->later.insert("b1");
  }
  host->takeOff("b1", "answered");
  EXPECT_THAT(logged(), HasSubstr("rollup: b1 from api answered, taken off the backlog; 0 still waiting"));
  EXPECT_TRUE(d->backlog->Waiting().empty());
  // This also empties the queue, so the check after the second call sees newer frames alone.
  EXPECT_THAT(Frames(*app, "backlog"), ElementsAre(R"({"type":"backlog","backlog":[]})"));
  {
    std::lock_guard lock(host->mu);
    EXPECT_TRUE(host->heard.count("b1"));
    EXPECT_FALSE(host->later.count("b1"));
  }
  auto [known, found] = host->itemAny("b1");
  EXPECT_TRUE(found) << "the rollup still knows it";
  EXPECT_EQ(known.project, "api");

  // The second call logs that the briefing was already gone and sends the apps no new listing.
  host->takeOff("b1", "answered");
  EXPECT_THAT(logged(), HasSubstr("rollup: b1 answered; it was already off the backlog"));
  EXPECT_TRUE(Frames(*app, "backlog").empty());
  EXPECT_FALSE(host->itemAny("gone").second);
}

// Each case gives one session a waiting state and checks the route chosen and the id it carries. A
// verdict brings the request id, a question's answer the question id, and a plain reply neither.
TEST_F(RollupAnswers, AnAnswerGoesAsAVerdictOrAQuestionsAnswerOnlyWhileTheWaitBelongsToTheBriefing) {
  const auto b = Asking("b1");
  protocol::PermissionPrompt prompt;
  prompt.request_id = "abcde";
  protocol::QuestionPrompt question;
  question.id = "q-1";
  struct Case {
    const char* name;
    std::string kind;
    std::optional<protocol::PermissionPrompt> prompt;
    std::optional<protocol::QuestionPrompt> question;
    base::Duration after;  // when the wait began, after the briefing
    bool zeroSince;
    std::string as, request, questionID;
  };
  // Copies that differ just in being answered, which is enough to turn the route into a reply.
  auto answered = prompt;
  answered.answered = "allow";
  auto done = question;
  done.answered = true;
  // The first two rows sit on either side of the limit: 60 s after the briefing the wait still
  // belongs, 61 s after it does not. The third begins an hour later on paper, but its start is
  // left unset, and an unset start counts as belonging.
  const std::vector<Case> cases = {
      {"a permission prompt", "permission", prompt, std::nullopt, std::chrono::seconds(60), false, "permission",
       "abcde", ""},
      {"begun 61 s later", "permission", prompt, std::nullopt, std::chrono::seconds(61), false, "reply", "", ""},
      {"no start on record", "permission", prompt, std::nullopt, std::chrono::hours(1), true, "permission", "abcde",
       ""},
      {"answered already", "permission", answered, std::nullopt, {}, false, "reply", "", ""},
      {"a question", "question", std::nullopt, question, std::chrono::seconds(5), false, "question", "", "q-1"},
      {"a question answered", "question", std::nullopt, done, {}, false, "reply", "", ""},
      {"nothing waits", "", std::nullopt, std::nullopt, {}, false, "reply", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Waiting w;
    w.kind = c.kind;
    w.prompt = c.prompt;
    w.question = c.question;
    // For zeroSince the start stays unset and the row's duration is not used.
    if (!c.zeroSince) w.since = b.ts.Add(c.after);
    Waits(b, w);
    const answerWay way = d->answerRoute(b);
    EXPECT_EQ(way.as, c.as);
    EXPECT_EQ(way.request, c.request);
    EXPECT_EQ(way.question, c.questionID);
  }
  // This briefing's session was never registered, so there is no wait to look at.
  EXPECT_EQ(d->answerRoute(Asking("unknown")).as, "reply");
}

// Walks through the refusals in chooseAnswer: an unknown briefing, a button it does not have,
// blank words and an answer already posted. None of them may leave a draft behind.
TEST_F(RollupAnswers, ChoosingRefusesWhatCannotBeAnswered) {
  Keep(Asking("b1"));
  EXPECT_EQ(d->chooseAnswer(host, "gone", "o1", "", "touch"), "That briefing isn't here any more.");
  EXPECT_EQ(d->chooseAnswer(host, "b1", "o9", "", "touch"), "That isn't one of its answers.");
  EXPECT_THAT(logged(), HasSubstr("rollup: answer o9 to b1 via touch, but it offers no such answer"));
  // Blank words are passed over in silence, unlike the refusals above, which have a sentence.
  EXPECT_EQ(d->chooseAnswer(host, "b1", "", "   ", ""), "");
  EXPECT_TRUE(host->answers.list.empty());
  auto posted = std::make_shared<rollupAnswer>();
  posted->briefing_id = "b1";
  posted->state = "posted";
  posted->title = "Merge it now!";
  host->answers.list.push_back(posted);
  // The "!" of the stored title gives way to the sentence's own full stop.
  EXPECT_EQ(d->chooseAnswer(host, "b1", "o1", "", "touch"), "You've answered that one already: Merge it now.");
  // The one entry is the posted answer put there by the test.
  EXPECT_EQ(host->answers.list.size(), 1u);
}

// Takes one briefing through three failing deliveries: a verdict, a question's answer and a reply.
// Each must end with "Nothing was sent." and leave the briefing answerable, which is why the next
// choice is accepted.
TEST_F(RollupAnswers, AnAnswerThatHoldsTheAgentBackIsSentAtOnceAndAFailureSaysNothingWasSent) {
  auto app = App();
  auto b = Asking("b1");
  // Set before Keep, as the host stores a copy of the briefing and the draft's target comes from
  // that copy.
  b.identity.name = "quill";
  Keep(b);
  protocol::Waiting w;
  w.kind = "permission";
  w.since = b.ts;
  w.prompt = protocol::PermissionPrompt{};
  w.prompt->request_id = "abcde";
  Waits(b, w);
  // No relay took the prompt, so the verdict cannot be delivered.
  const std::string said = d->chooseAnswer(host, "b1", "o2", "", "touch");
  EXPECT_EQ(said, "That prompt can't be answered from here. Nothing was sent.");
  EXPECT_THAT(logged(), HasSubstr("rollup: b1 answered \"No, wait\" via touch (as a permission); sent at once"));
  EXPECT_THAT(logged(), HasSubstr("permission: verdict deny on abcde for session s-b1 dropped"));
  EXPECT_THAT(logged(), HasSubstr("rollup: answer a1 to b1 (quill, as a permission) via touch: not sent: That "
                                  "prompt can't be answered from here"));
  auto a1 = Draft("a1");
  ASSERT_TRUE(a1);
  // The draft keeps the bare error, while the sentence spoken adds the full stop and the words
  // about nothing being sent.
  EXPECT_EQ(a1->state, "failed");
  EXPECT_EQ(a1->error, "That prompt can't be answered from here");
  EXPECT_EQ(a1->text, "No, wait.");
  EXPECT_EQ(a1->target, "quill");
  EXPECT_THAT(Feed(), testing::Contains("tool_result: Answer to quill not sent: That prompt can't be answered from "
                                        "here"));
  EXPECT_EQ(d->backlog->Waiting().size(), 1u) << "the briefing stays waiting";

  // A question of two at once, answered in the user's own words after the
  // read-back; a session that isn't running to take a reply.
  protocol::QuestionPrompt two;
  two.id = "q-1";
  two.questions = {protocol::Question{"Which cache?", "", false, std::nullopt, false},
                   protocol::Question{"Which region?", "", false, std::nullopt, false}};
  protocol::Waiting asked;
  asked.kind = "question";
  asked.since = b.ts;
  asked.question = two;
  // Swapping the wait for a question changes the route of the next choice; the permission prompt
  // is gone from the session.
  Waits(b, asked);
  // These words are not negative, so the answer is read back and the failure shows up at the post.
  EXPECT_EQ(d->chooseAnswer(host, "b1", "", "use the shared one", "voice"),
            "That answers quill: use the shared one. Send it?");
  protocol::FlowControl post;
  post.action = "post";
  // No draft is named, so the post goes to the one being read back.
  EXPECT_EQ(d->rollupAnswerAction(post, "voice"),
            "It asked 2 things at once; answer them on its question card. Nothing was sent.");
  Waits(b, protocol::Waiting{});
  // These words are negative, so no read-back comes first. With no wait left they go as a reply,
  // and the session is not among those that can take one.
  EXPECT_EQ(d->chooseAnswer(host, "b1", "", "don't, not yet", "voice"),
            "Quill isn't running to take it. Nothing was sent.");
  // The third choice of this test, after the failed verdict a1 and the failed question's answer
  // a2.
  EXPECT_EQ(Draft("a3")->as, "reply");
}

// Follows drafts a1 to a5 through the controls on one permission prompt. Nothing is ever sent, so
// the prompt stays unanswered and each new choice is routed as a permission again.
TEST_F(RollupAnswers, AReadBackHoldsTheRollupAndTheControlsChangeKeepOrDropTheDraft) {
  auto app = App();
  const auto b = Asking("b1");
  Keep(b);
  d->flows->addFlowPart(f, Part(b));
  protocol::Waiting w;
  w.kind = "permission";
  w.since = b.ts;
  w.prompt = protocol::PermissionPrompt{};
  w.prompt->request_id = "abcde";
  Waits(b, w);
  {
    std::lock_guard lock(d->mu);
    // A routing plan waiting for a yes, put here to show that the read-back displaces it.
    d->plan = std::make_shared<pendingPlan>();
  }
  EXPECT_EQ(d->chooseAnswer(host, "b1", "o1", "", "touch"), "That lets api go ahead. Send it?");
  EXPECT_THAT(logged(), HasSubstr("rollup: b1 answered \"Yes, go ahead\" via touch (as a permission); read back first"));
  EXPECT_EQ(Locked([&] { return f->state; }), "detour");
  EXPECT_EQ(host->answers.asking, "a1");
  // The flow was playing and not paused, so settling the answer is to set it going again.
  EXPECT_TRUE(host->answers.resume);
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->plan, nullptr) << "the read-back takes the yes";
  }
  // The last flow frame must already carry the mark, which shows that the draft was marked before
  // the broadcast.
  EXPECT_THAT(Frames(*app, "flow").back(), HasSubstr(R"("asking":true)"));

  // A second answer discards the first; a change makes a permission a reply.
  EXPECT_EQ(d->chooseAnswer(host, "b1", "", "go ahead but back it up", "voice"),
            "That lets api go ahead. Send it?");
  EXPECT_EQ(Draft("a1")->state, "discarded");
  protocol::FlowControl edit;
  edit.action = "edit";
  // Outer spaces and curly quotation marks are there to be stripped before the wording is
  // capitalised and ended.
  edit.text = "  \xe2\x80\x9crun the tests first\xe2\x80\x9d ";
  EXPECT_EQ(d->rollupAnswerAction(edit, "touch"), "Now it says: Run the tests first. Send it?");
  auto a2 = Draft("a2");
  EXPECT_EQ(a2->text, "Run the tests first.");
  EXPECT_EQ(a2->as, "reply");
  EXPECT_EQ(a2->title, "go ahead but back it up") << "own words keep their title";
  // a3 comes from a button, unlike a2. The same edit must therefore replace its title and clear
  // its option as well.
  EXPECT_EQ(d->chooseAnswer(host, "b1", "o1", "", "touch"), "That lets api go ahead. Send it?");
  EXPECT_EQ(d->rollupAnswerAction(edit, "touch"), "Now it says: Run the tests first. Send it?");
  auto a3 = Draft("a3");
  EXPECT_EQ(a3->title, "Run the tests first");
  EXPECT_EQ(a3->option, "");

  protocol::FlowControl keep;
  keep.action = "keep";
  EXPECT_EQ(d->rollupAnswerAction(keep, "touch"), "Okay. It'll wait.");
  EXPECT_THAT(logged(), HasSubstr("rollup: answer a3 to b1 kept for later via touch"));
  // The pointer fetched before the keep shows the new state, and a kept answer ends as discarded
  // too: it is the briefing that is kept, not the draft.
  EXPECT_EQ(a3->state, "discarded");
  EXPECT_EQ(host->answers.asking, "");
  EXPECT_FALSE(host->answers.resume) << "taken";
  {
    std::lock_guard lock(host->mu);
    EXPECT_TRUE(host->later.count("b1"));
  }
  // The keep has cleared the read-back pointer, so an empty draft id finds nothing.
  EXPECT_EQ(d->rollupAnswerAction(keep, "touch"), "There's no answer waiting to send.");
  EXPECT_EQ(d->chooseAnswer(host, "b1", "", "sure", "voice"), "That lets api go ahead. Send it?");
  protocol::FlowControl drop;
  drop.action = "discard";
  drop.draft = "a4";
  EXPECT_EQ(d->rollupAnswerAction(drop, ""), "Okay, not sent.");
  // The log line ends right after "via" because the empty source is printed as it is.
  EXPECT_THAT(logged(), HasSubstr("rollup: answer a4 to b1 dropped via \n"));
  // The control still names a4, which is settled, so the refusal comes before the action is even
  // looked at. With the name cleared it resolves to a5, which waits, and the unknown action yields
  // an empty string.
  drop.action = "frob";
  EXPECT_EQ(d->chooseAnswer(host, "b1", "", "sure", "voice"), "That lets api go ahead. Send it?");
  EXPECT_EQ(d->rollupAnswerAction(drop, ""), "There's no answer waiting to send.");
  drop.draft = "";
  EXPECT_EQ(d->rollupAnswerAction(drop, ""), "");
  // Keeping and dropping both leave the briefing waiting on the backlog.
  EXPECT_EQ(d->backlog->Waiting().size(), 1u);
}

// The words are negative, so the reply goes out without a read-back. The session takes it for its
// next turn and not at once, yet the draft must end as posted and the briefing must leave the
// backlog.
TEST_F(RollupAnswers, AReplyQueuedForTheSessionsNextTurnCountsAsSent) {
  auto b = Asking("b1");
  b.identity.name = "Ana";
  Keep(b);
  QueuesReplies(b);
  EXPECT_EQ(d->chooseAnswer(host, "b1", "", "not yet, wait for the review", "touch"),
            "Ana has it queued for its next turn.");
  EXPECT_EQ(Draft("a1")->state, "posted");
  EXPECT_THAT(Feed(), testing::Contains("tool_result: Answered Ana: Not yet, wait for the review."));
  EXPECT_TRUE(d->backlog->Waiting().empty());
}

// Two posts of the same draft overlap: the first is held inside a slow delivery while the second
// arrives. The sending mark has to turn the second away, and the posted state does the same for a
// third one afterwards.
TEST_F(RollupAnswers, AnAnswerSentTwiceWhileItGoesIsDeliveredOnce) {
  auto b = Asking("b1");
  b.identity.name = "Ana";
  Keep(b);
  const std::string runs = sandbox.root() + "/runs";
  // Each run adds a line to the file, so its content counts the deliveries. The sleep keeps the
  // first one under way long enough for the second post to meet it.
  QueuesReplies(b, "echo run >> " + runs + "; /bin/sleep 1; echo queued it");
  ASSERT_EQ(d->chooseAnswer(host, "b1", "", "run it", "voice"), "That tells Ana: Run it. Send it?");
  protocol::FlowControl post;
  post.action = "post";
  post.draft = "a1";
  std::string first;
  std::thread tap([&] { first = d->rollupAnswerAction(post, "touch"); });
  auto a1 = Draft("a1");
  // Waits until the other thread has claimed the draft; posting earlier could make this thread the
  // one that delivers.
  EXPECT_TRUE(base::Eventually([&] {
    std::lock_guard lock(host->answers.mu);
    return a1->sending;
  }));
  EXPECT_EQ(d->rollupAnswerAction(post, "voice"), "There's no answer waiting to send.");
  // Joined before first is read, because the other thread writes it.
  tap.join();
  EXPECT_EQ(first, "Ana has it queued for its next turn.");
  EXPECT_EQ(base::ReadFile(runs).value_or(""), "run\n");
  EXPECT_EQ(Draft("a1")->state, "posted");
  EXPECT_EQ(d->sendAnswer(host, Draft("a1"), "touch"), "There's no answer waiting to send.");
  EXPECT_EQ(Draft("a1")->state, "posted");
}

// Puts one fresh read-back before each utterance and checks whether it was taken, what was said
// and where the draft ended up. No wait is registered, so the answers are routed as replies, and
// with no running session a yes ends in a failed delivery.
TEST_F(RollupAnswers, SpokenRepliesToAReadBackSendChangeKeepDropOrLeaveIt) {
  auto b = Asking("b1");
  b.identity.name = "quill";
  Keep(b);
  struct Case {
    std::string said;
    bool handled;
    std::string state;  // the draft's state afterwards
    std::string reply;  // what the persona said
  };
  const std::string notSent = "Quill isn't running to take it. Nothing was sent.";
  // Three endings are close to each other: "go" is taken but asks for a clear yes or no, "um" is
  // left unhandled with the draft still waiting, and a full question is left unhandled while the
  // draft is discarded.
  const std::vector<Case> cases = {
      {"change it to run the tests first", true, "draft", "Now it says: Run the tests first. Send it?"},
      {"not now", true, "discarded", "Okay. It'll wait."},
      {"send it", true, "failed", notSent},
      {"Yes.", true, "failed", notSent},
      {"drop it", true, "discarded", "Okay, not sent."},
      {"no", true, "discarded", "Okay, not sent."},
      {"No.", true, "discarded", "Okay, not sent."},
      {"go", true, "draft", "Say yes to send it, or no to drop it."},
      {"what did the web session say?", false, "discarded", ""},
      {"um", false, "draft", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    ASSERT_EQ(d->chooseAnswer(host, "b1", "", "use the cache", "voice"), "That tells quill: Use the cache. Send it?");
    // Read before the utterance, since settling the draft clears the pointer.
    const std::string id = host->answers.asking;
    auto [result, handled] = d->rollupAnswerUtterance(host, c.said);
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(result.Spoken, c.reply);
    EXPECT_EQ(Draft(id)->state, c.state);
  }
  // The question is the ninth case and each case makes one draft, hence a9.
  EXPECT_THAT(logged(), HasSubstr("rollup: heard \"what did the web session say?\" while answer a9 was read back; "
                                  "not sent"));
  EXPECT_THAT(Feed(), testing::Contains("user_text: not now"));
  // Three minutes on, a yes no longer answers the read-back.
  host->answers.askedAt = base::SteadyNow() - std::chrono::minutes(3);
  EXPECT_FALSE(d->rollupAnswerUtterance(host, "yes").second);
}

// Settling an answer hands the resume flag to carryOn. The test covers a flow paused before the
// read-back, one that was playing, and an answer sent while its own briefing is being told.
TEST_F(RollupAnswers, ASettledAnswerLetsTheRollupGoOnUnlessTheUserHadPausedIt) {
  auto app = App();
  const auto b1 = Asking("b1"), b2 = Asking("b2", {});
  Keep(b1);
  Keep(b2);
  d->flows->addFlowPart(f, Part(b1));
  d->flows->addFlowPart(f, Part(b2));
  protocol::FlowControl drop;
  drop.action = "discard";

  // Read back while paused: settling it leaves the rollup where it is.
  d->flows->stopFlowAt(f, protocol::FlowControl{}, kFlowPaused);
  ASSERT_EQ(d->chooseAnswer(host, "b1", "", "go on then", "touch"), "That tells api: Go on then. Send it?");
  EXPECT_FALSE(host->answers.resume);
  EXPECT_EQ(d->rollupAnswerAction(drop, "touch"), "Okay, not sent.");
  // The read-back turned the pause into a detour, and with no flag set the flow stays there after
  // the drop.
  EXPECT_EQ(Locked([&] { return f->state; }), "detour");
  EXPECT_THAT(logged(), Not(HasSubstr("rollup: answer settled")));
  host->carryOn("", true, "touch");
  EXPECT_EQ(Locked([&] { return f->state; }), "playing") << "a detour goes on when told to resume";

  // Read back while playing: the rollup carries on once it is settled.
  ASSERT_EQ(d->chooseAnswer(host, "b1", "", "go on then", "touch"), "That tells api: Go on then. Send it?");
  EXPECT_TRUE(host->answers.resume);
  EXPECT_EQ(d->rollupAnswerAction(drop, "touch"), "Okay, not sent.");
  EXPECT_THAT(logged(), HasSubstr("rollup: answer settled; carrying on with rollup-1"));
  EXPECT_EQ(Locked([&] { return f->state; }), "playing");
  // Paused once more, now without the flag: carryOn must leave it paused.
  d->flows->stopFlowAt(f, protocol::FlowControl{}, kFlowPaused);
  host->carryOn("", false, "touch");
  EXPECT_EQ(Locked([&] { return f->state; }), "paused");

  // A reply delivered while its own briefing is still told: the rest is
  // planned again around it.
  d->flows->resumeFlow(f, false);
  auto b3 = Asking("b3");
  b3.identity.name = "Ana";
  Keep(b3);
  QueuesReplies(b3);
  d->flows->replanFlow(f, 0, {Part(b3), Part(b2)}, "test");
  // The answer has to come while b3 is the part being told and not yet heard; otherwise the rest
  // would not be planned again.
  ASSERT_TRUE(base::Eventually([&] { return Spoken().back() == "b3"; }));
  // The second button holds the agent back, so it is sent without a read-back and the delivery
  // happens within this call.
  EXPECT_EQ(d->chooseAnswer(host, "b3", "o2", "", "touch"), "Ana has it queued for its next turn.");
  EXPECT_THAT(logged(), HasSubstr("rollup: b3 from Ana answered, taken off the backlog"));
  EXPECT_THAT(logged(), testing::ContainsRegex("rollup-1 planned again from part [0-9]+ \\(answered\\)"));
}

// Checks which briefing a spoken choice is meant for as playback moves from b1 to b2, and who gets
// a yes when several things could take it: a routing plan, a draft being read back, or a button.
TEST_F(RollupAnswers, ASpokenChoiceAnswersTheBriefingBeingToldOnceItIsHeardElseTheOneBefore) {
  auto app = App();
  auto b1 = Asking("b1"), b2 = Asking("b2");
  b2.identity.name = "quill";
  Keep(b1);
  Keep(b2);
  d->flows->addFlowPart(f, Part(b1));
  d->flows->addFlowPart(f, Part(b2));
  ASSERT_TRUE(base::Eventually([&] { return Spoken().size() == 1u; }));
  EXPECT_EQ(host->answerable(), "") << "nothing of it heard yet, and nothing told before it";
  Report(base::Sprintf("b1-%d", Gen()), "playing");
  Report(base::Sprintf("b1-%d", Gen()), "finished");
  // b1's hold would otherwise keep b2 back for the length of its card.
  host->releaseHold("b1");
  ASSERT_TRUE(base::Eventually([&] { return Spoken().size() == 2u; }));
  EXPECT_EQ(host->answerable(), "b1") << "b2 is queued, but not a word of it heard";
  protocol::Playback heard;
  heard.audio_id = base::Sprintf("ab2-%d", Gen());
  heard.state = "playing";
  // Reports b2 as playing with words already heard, which moves the choice from b1 over to it.
  heard.word = 2;
  d->handlePlayback(nullptr, heard);
  EXPECT_EQ(host->answerable(), "b2");

  // While a routing plan waits for a yes, a bare yes picks no button.
  {
    std::lock_guard lock(d->mu);
    d->plan = std::make_shared<pendingPlan>();
  }
  EXPECT_FALSE(d->rollupChoiceUtterance(host, "yes").second);
  {
    std::lock_guard lock(d->mu);
    d->plan.reset();
  }
  // With the plan gone the same yes picks the first button of b2, and its answer is read back.
  auto [said, handled] = d->rollupUtterance556("yes");
  EXPECT_TRUE(handled);
  EXPECT_EQ(said.Spoken, "That tells quill: Yes, go ahead. Send it?");
  EXPECT_THAT(Feed(), testing::Contains("user_text: yes"));
  // The read-back takes the next yes or no first.
  EXPECT_EQ(d->rollupUtterance556("no, drop it").first.Spoken, "Okay, not sent.");
  // Asked of the choice alone; the second button is negative, so it is sent at once and fails for
  // want of a running session.
  EXPECT_EQ(d->rollupChoiceUtterance(host, "the second one").first.Spoken,
            "Quill isn't running to take it. Nothing was sent.");
  EXPECT_EQ(Draft("a2")->title, "No, wait");

  auto posted = std::make_shared<rollupAnswer>();
  posted->briefing_id = "b2";
  posted->state = "posted";
  host->answers.list.push_back(posted);
  // An answered b2 does not hand the choice back to b1, though b1 was told before it and has no
  // answer.
  EXPECT_EQ(host->answerable(), "") << "answered already";
  EXPECT_FALSE(d->rollupChoiceUtterance(host, "the first one").second);
}

// Calls matchOption without a daemon. The wanted value is the id of the button picked, and an
// empty one means that nothing matched and the words are left for others to handle.
TEST(RollupOptionMatch, AButtonIsPickedByPositionLabelWordsOrAPlainYesOrNo) {
  // The first label is the beginning of the second, so "merge" must find the exact label and
  // "merge it now" the longer one.
  const std::vector<protocol::BriefingOption> three = {Button("m", "Merge"), Button("mn", "Merge it now"),
                                                      Button("w", "Wait for CI")};
  const std::vector<protocol::BriefingOption> yesNo = {Button("ok", "Approve"), Button("no", "Deny")};
  const std::vector<protocol::BriefingOption> ahead = {Button("y", "Yes, go ahead"), Button("n", "No, wait")};
  struct Case {
    std::string said;
    const std::vector<protocol::BriefingOption>* options;
    // Whether a bare yes or no may pick a button. The same words with the same buttons give "ok"
    // or "no" when it is set and nothing when it is not.
    bool yesNo;
    std::string want;
  };
  // Positions past the last button, such as "fourth" or "option 5" among three, pick nothing and
  // are not moved to the nearest one. A part of a label can be enough, as "wait for" and "go
  // ahead" show, but "ahead" alone is not.
  const std::vector<Case> cases = {
      {"the second one", &three, true, "mn"},
      {"Second option.", &three, true, "mn"},
      {"option two", &three, true, "mn"},
      {"number 2", &three, true, "mn"},
      {"the last answer", &three, true, "w"},
      {"okay, the first one please", &three, true, "m"},
      {"fourth", &three, true, ""},
      {"option 5", &three, true, ""},
      {"merge it now", &three, true, "mn"},
      {"merge", &three, true, "m"},
      {"Merge it now, please!", &three, true, "mn"},
      {"wait for", &three, true, "w"},
      {"go ahead", &ahead, true, "y"},
      {"ahead", &ahead, true, ""},
      {"yes", &yesNo, true, "ok"},
      {"no", &yesNo, true, "no"},
      {"No.", &yesNo, true, "no"},
      {"yes", &yesNo, false, ""},
      {"no", &yesNo, false, ""},
      {"", &three, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchOption(c.said, *c.options, c.yesNo), c.want) << c.said << " (yes and no " << c.yesNo << ")";
  }
  EXPECT_EQ(matchOption("yes", {}, true), "");
  EXPECT_EQ(matchOption("merge", {Button("", "Merge"), Button("y", "Yes")}, true), "")
      << "a label without an id picks nothing";
}

}  // namespace
}  // namespace pellora::daemon
