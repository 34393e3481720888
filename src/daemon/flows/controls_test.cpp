// The flow controls, holds, resumes and detours, and the flow's voice
// routing, on a daemon of its own sandbox with a fake owner whose parts
// register their lines directly and whose answers and bridge lines the test
// can hold back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "base/eventually_testing.h"
#include "base/strings.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/flows_testing.h"
#include "daemon/routing/routing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "net/router.h"
#include "net/server.h"

namespace pellora::daemon {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// An owner that answers and bridges as told, records what it was asked,
// and can keep the caller waiting until the test lets it go.
class controlsOwner : public flowHost, public flowDescribe {
 public:
  // Notes the question before waiting, so a test can see what was asked while the answer is still
  // held back.
  std::pair<flowAnswer, base::Status> answer(const base::Context&, const flowQuestion& q,
                                             const std::vector<flowPart>& parts) override {
    {
      // The lock ends with this block because wait() takes the same mutex, which cannot be locked
      // twice by one thread.
      std::lock_guard lock(mu);
      questions.push_back(q);
      partsGiven = parts.size();
    }
    wait();
    flowAnswer a;
    a.Say = answerText;
    a.Stop = answerStop;
    return {a, {}};
  }
  // Like answer(), notes its arguments first and then waits. `from` is the word at which the
  // interrupted sentence starts.
  std::string bridge(const base::Context&, const flowPart&, std::int64_t from,
                     const std::vector<flowExchange>& detour) override {
    {
      std::lock_guard lock(mu);
      bridges.push_back({from, detour});
    }
    wait();
    return bridgeLine;
  }
  std::string plugin() override { return "walkthrough"; }
  std::string describe() override { return "It is about the store.\n"; }

  // Calls to answer() and bridge() made from now on block until let().
  void hold() {
    std::lock_guard lock(mu);
    open = false;
  }
  void let() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Tests poll this until it is 1, which shows that the call under test has got into the owner and
  // is stuck there.
  int waiting() {
    std::lock_guard lock(mu);
    return waiters;
  }
  std::vector<flowQuestion> asked() {
    std::lock_guard lock(mu);
    return questions;
  }
  std::vector<std::pair<std::int64_t, std::vector<flowExchange>>> bridged() {
    std::lock_guard lock(mu);
    return bridges;
  }

  std::string answerText = "Because the store is slow.";
  std::int64_t answerStop = 0;
  std::string bridgeLine;
  std::size_t partsGiven = 0;

 private:
  // The count goes up and the gate is checked under one lock, so another thread sees a nonzero
  // count only while a caller is held. The predicate also covers wakeups without a let().
  void wait() {
    std::unique_lock lock(mu);
    ++waiters;
    cv.wait(lock, [&] { return open; });
    --waiters;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int waiters = 0;
  std::vector<flowQuestion> questions;
  std::vector<std::pair<std::int64_t, std::vector<flowExchange>>> bridges;
};

using controlLine = flowtest::spokenLine;

// The first sentence is words 0 to 4 and the second starts at word 5, so a bookmark at word 7
// resumes from 5.
constexpr const char* kTwelveWords = "w0 w1 w2 w3 w4. w5 w6 w7 w8 w9 w10 w11.";

class ControlsTest : public flowtest::FlowSandbox {
 protected:
  void SetUp() override { Start(R"({"engine":"log","summarize":false,"listen_addr":"","pairing":"off"})"); }
  // The wait in the owner has no timeout, so a call still held there must be let go before the
  // daemon goes away.
  void TearDown() override { owner->let(); }

  // Reading takes the events off the client's queue, so the tests also call this just to clear
  // what came before.
  std::vector<std::string> EventStates(hubClient& c) {
    std::vector<std::string> out;
    for (const json::Value& e : Events(c)) out.push_back(e.value("state", ""));
    return out;
  }
  // A part whose speaker registers its line, as two utterances when `split`
  // words are said first.
  flowPart Part(std::string say, std::int64_t stop = 0, std::string group = "", int split = 0) {
    flowPart p;
    p.Kind = "part";
    p.Say = std::move(say);
    p.Stop = stop;
    p.Group = std::move(group);
    p.Speak = Speaker(split);
    return p;
  }
  // Opens a flow with its whole plan given at once. The newest flow is the one Control() then acts
  // on, even if an earlier one was not stopped.
  flowRef Open(const std::string& kind, std::vector<flowPart> parts) {
    flowRef f = d->flows->startFlow(kind, "A flow", owner);
    for (auto& p : parts) d->flows->addFlowPart(f, std::move(p));
    d->flows->flowPlanned(f);
    return f;
  }
  // Calls the registry directly on the test's own thread, so the control has run when this
  // returns, and a held owner blocks the caller.
  std::string Control(protocol::FlowControl c, const std::string& origin = "terminal") {
    return d->flows->flowControl(c, origin);
  }
  // `word` counts within the utterance that `audio` names, not within the part.
  std::string Control(const std::string& action, const std::string& audio = "", int word = 0) {
    protocol::FlowControl c;
    c.action = action;
    c.audio_id = audio;
    c.word = word;
    return Control(c);
  }
  // Read under the registry's lock, like the other helpers here, because other threads may be
  // changing the flow.
  std::int64_t Gen(const flowRef& f) {
    return Locked([&] { return f->gen; });
  }
  // Part -1 stands for no bookmark.
  protocol::FlowMark Bookmark(const flowRef& f) {
    return Locked([&] { return f->bookmark.value_or(protocol::FlowMark{-1}); });
  }
  std::vector<std::string> Said() {
    std::vector<std::string> out;
    for (const auto& e : d->pelloraFeed->history()) out.push_back(e.kind + ": " + e.body);
    return out;
  }

  std::shared_ptr<controlsOwner> owner = std::make_shared<controlsOwner>();
};

// Each step must send one event, even a step that the bound leaves without effect.
TEST_F(ControlsTest, TheRateStepsByAFactorWithinItsBoundsAndEachStepIsAnnounced) {
  auto app = App(false);
  flowRef slow = Open("walk", {Part("One.")});
  EventStates(*app);
  struct Step {
    const char* action;
    double rate;
    const char* logged;
  };
  // The third step is 0.85 cubed; the fourth would be about 0.52 and is held at 0.6, and the fifth
  // finds it there and stays.
  const Step steps[] = {{"slower", 0.85, "0.85"}, {"slower", 0.7225, "0.72"}, {"slower", 0.614125, "0.61"},
                        {"slower", 0.6, "0.60"},  {"slower", 0.6, "0.60"}};
  for (const Step& s : steps) {
    Control(s.action);
    EXPECT_NEAR(Locked([&] { return slow->rate; }), s.rate, 1e-9);
    EXPECT_THAT(logged(), HasSubstr(std::string("flow: walk-1: rate now ") + s.logged));
    EXPECT_EQ(EventStates(*app).size(), 1u);
  }
  // A new flow starts from a rate of 1, not from the 0.6 the last one was left at.
  flowRef fast = Open("walk", {Part("One.")});
  // The third step would be about 1.63, so the bound shows from there on.
  for (double want : {1 / 0.85, 1 / 0.7225, 1.6, 1.6}) {
    Control("faster");
    EXPECT_NEAR(Locked([&] { return fast->rate; }), want, 1e-9);
  }
  EXPECT_THAT(logged(), HasSubstr("flow: walk-2: rate now 1.18"));
  EXPECT_THAT(logged(), HasSubstr("flow: walk-2: rate now 1.60"));
  // Eight or more steps must not outdate a line: the rate leaves the generation as it was.
  EXPECT_EQ(Gen(fast), 0);
  EXPECT_EQ(State(fast), "playing");
}

TEST_F(ControlsTest, JumpsInAFlowWithoutStopsGoToTheLastPartOrSayThePartAgain) {
  auto app = App(false);
  flowRef f = Open("rollup", {Part("Part one.", 0, "g1"), Part("Part two.", 0, "g1"), Part("Part three.", 0, "g2")});
  // The first line has to exist before the jump, or there would be no line of generation 0 to find
  // stale.
  const controlLine first = Line(1);
  EventStates(*app);
  Control("next");
  // No part has a stop, so "next" falls back to the last part and passes over part 1.
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1: next from part 0 to part 2"));
  EXPECT_EQ(Gen(f), 1);
  EXPECT_EQ(State(f), "playing");
  EXPECT_TRUE(d->flowStale(first.id));
  const controlLine last = Line(2);
  EXPECT_EQ(last.part, 2);
  EXPECT_EQ(last.gen, 1);
  EXPECT_THAT(EventStates(*app), ElementsAre("playing"));

  // Nowhere to go: logged, and nothing changes or is announced.
  Control("skip");
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1: skip from part 2 goes nowhere (3 parts)"));
  Control("next");
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1: next from part 2 goes nowhere (3 parts)"));
  EXPECT_TRUE(EventStates(*app).empty());
  EXPECT_EQ(Gen(f), 1);

  // Back from a bookmark: the bookmarked part again, from its start.
  Control("pause");
  Control("back");
  // The jump uses up the bookmark; if it stayed, a later jump would still be counted from it.
  EXPECT_EQ(Bookmark(f).part, -1);
  EXPECT_EQ(State(f), "playing");
  const controlLine again = Line(3);
  EXPECT_EQ(again.part, 2);
  // The pause leaves the generation at 1 and only the "back" raises it.
  EXPECT_EQ(again.gen, 2);
  EXPECT_EQ(again.text, "Part three.");
}

// The same call is made on both sides of the listener's place, since whether the frontier has
// reached `from` decides between taking lines back and cutting.
TEST_F(ControlsTest, AReplanAheadOfTheListenerTakesBackWhatWasMadeAndOneBehindItCuts) {
  auto app = App(true);
  flowRef f = Open("rollup", {Part("Zero."), Part("One."), Part("Two.")});
  const controlLine zero = Line(1);
  EXPECT_FALSE(d->flows->flowAudio(zero.id, {}, base::seconds(60)));
  // The listener is now in part 0, so a replan from part 1 is still ahead of what is heard.
  d->handlePlayback(app, protocol::Playback{"playback", "a" + zero.id, "playing", 0, 0});
  const controlLine one = Line(2);  // queued ahead, its audio sent
  EXPECT_FALSE(d->flows->flowAudio(one.id, {}, base::seconds(60)));
  // Clears the events so far, so that the ones counted below come from the replan alone.
  EventStates(*app);

  std::vector<flowPart> steered;
  steered.push_back(Part("Instead."));
  d->flows->replanFlow(f, 1, std::move(steered), "steered");
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1: 1 lines queued ahead of part 1 taken back"));
  EXPECT_THAT(logged(),
              HasSubstr("flow: rollup-1 planned again from part 1 (steered): 2 parts now, cut false, 1 already sent taken back"));
  // With the generation unchanged, the queued line is stale only through its own cancelled mark,
  // and the line being heard stays good.
  EXPECT_EQ(Gen(f), 0);
  EXPECT_TRUE(d->flowStale(one.id));
  EXPECT_FALSE(d->flowStale(zero.id));
  std::vector<json::Value> events;
  // Frames that do not hold a JSON value are passed over.
  while (auto frame = app->send.TryReceive()) {
    if (const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&frame->json)) events.push_back(**v);
  }
  ASSERT_EQ(events.size(), 1u);
  // The id carries the "a" that the playback reports use too, so an app can match it to audio it
  // holds.
  EXPECT_EQ(events[0]["dropped"], json::Value::array({"a" + one.id}));
  EXPECT_EQ(events[0]["parts"], 2);
  const controlLine instead = Line(3);
  EXPECT_EQ(instead.part, 1);
  EXPECT_EQ(instead.text, "Instead.");

  // The listener is in part 1 now: replacing it cuts.
  d->handlePlayback(app, protocol::Playback{"playback", "a" + instead.id, "playing", 0, 0});
  std::vector<flowPart> other;
  other.push_back(Part("Other."));
  d->flows->replanFlow(f, 1, std::move(other), "steered again");
  // A cut outdates lines by the new generation and collects no ids, so none are counted as taken
  // back.
  EXPECT_THAT(logged(), HasSubstr("planned again from part 1 (steered again): 2 parts now, cut true, 0 already sent"));
  EXPECT_EQ(Gen(f), 1);
  EXPECT_EQ(State(f), "playing");
  EXPECT_EQ(Line(4).text, "Other.");
  EXPECT_EQ(Line(4).gen, 1);

  // Nothing left: done, without an event of its own.
  d->flows->replanFlow(f, 0, {}, "cleared");
  EXPECT_EQ(State(f), "done");
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-1 done: nothing left to say"));
  // An ended flow is not planned again.
  d->flows->replanFlow(f, 0, {}, "late");
  // An ended flow returns before anything is logged, so the missing line shows that nothing was
  // done.
  EXPECT_THAT(logged(), Not(HasSubstr("(late)")));
}

TEST_F(ControlsTest, TheLocalRouteNeedsAnActionAndAnswersWithWhatWasSaidAndTheState) {
  // Calls the handler with a bare body, without a server or a connection.
  auto call = [&](const std::string& body) {
    net::ResponseWriter w;
    net::ServerRequest r;
    r.body = body;
    d->handleFlowControl(w, r);
    return std::make_pair(w.Status(), w.Body());
  };
  // Covers a missing, an empty and a wrongly typed action as well as bodies that are not an
  // object; all must look alike to the caller.
  for (const char* bad : {"{}", "not json", "[]", R"({"action":""})", R"({"action":7})"}) {
    auto [status, body] = call(bad);
    EXPECT_EQ(status, 400) << bad;
    EXPECT_EQ(base::TrimSpace(body), "bad request") << bad;
  }
  auto [status, body] = call(R"({"action":"next"})");
  // A control that finds no flow is not an error of the route: it answers 200 with nothing spoken
  // and the flow closed.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(base::TrimSpace(body), R"({"spoken":"","state":{"open":false}})");
  EXPECT_THAT(logged(), HasSubstr("flow: next by terminal, but no flow - is open"));
  // An action's words stay within their one log line.
  call(R"({"action":"next\nflow: forged","flow_id":"x\ny"})");
  // The line breaks are dropped, not replaced, so the words on either side run together.
  EXPECT_THAT(logged(), HasSubstr("flow: nextflow: forged by terminal, but no flow xy is open"));
  EXPECT_THAT(logged(), Not(HasSubstr("\nflow: forged")));

  flowRef f = Open("walk", {Part(kTwelveWords, 1)});
  auto [asked, answer] = call(R"({"action":"ask","text":"Why?"})");
  EXPECT_EQ(asked, 200);
  auto v = json::Parse(answer);
  ASSERT_TRUE(v) << answer;
  EXPECT_EQ((*v)["spoken"], "Because the store is slow.");
  // The question is answered before the route replies, so the state already shows the detour.
  EXPECT_EQ((*v)["state"]["flow"]["state"], "detour");
  // An id that is not the open flow's must leave it running; the stop without an id then ends it.
  auto [other, otherBody] = call(R"({"action":"stop","flow_id":"walk-9"})");
  EXPECT_THAT(logged(), HasSubstr("flow: stop by terminal, but no flow walk-9 is open"));
  call(R"({"action":"stop"})");
  EXPECT_EQ(State(f), "stopped");
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 stopped: stopped by terminal"));
}

// These actions must be handed on before the check for an open flow, which would otherwise log and
// swallow them.
TEST_F(ControlsTest, DraftActionsGoToTheWalkthroughWithOrWithoutAFlow) {
  for (const char* action : {"post_all", "keep", "flag", "ask_session"}) {
    EXPECT_EQ(Control(action), "There's no walkthrough open to do that in.") << action;
  }
  flowRef f = Open("rollup", {Part("One.")});
  // "remember" is not one of the rollup's answers, so it goes to the walkthrough even while a
  // rollup flow is open.
  EXPECT_EQ(Control("remember"), "There's no walkthrough open to do that in.");
  EXPECT_EQ(State(f), "playing");
  EXPECT_THAT(logged(), Not(HasSubstr("by terminal, but no flow")));
}

TEST_F(ControlsTest, AnAppsControlRunsByTouchInATaskOfItsOwn) {
  auto app = App(true);
  flowRef f = Open("walk", {Part(kTwelveWords, 1)});
  d->handleClientMessage(app, R"({"type":"flow_control"})");
  EXPECT_THAT(logged(), HasSubstr("client sent a malformed flow_control, ignoring"));
  // The control runs in its own task, so this call can return before the flow has stopped.
  d->handleClientMessage(app, R"({"type":"flow_control","action":"stop"})");
  // The state changes before the line is logged: wait for the line.
  EXPECT_TRUE(base::Eventually([&] { return logged().find("flow: walk-1 stopped: stopped by touch") != std::string::npos; }))
      << logged();
  EXPECT_EQ(State(f), "stopped");
  // A control after the flow ended is logged and ignored.
  Control("next");
  EXPECT_THAT(logged(), HasSubstr("flow: next by terminal, but no flow - is open"));
}

TEST_F(ControlsTest, PausesAndInterruptsBookmarkTheWordAndAResumeBridgesBackIntoTheSentence) {
  auto app = App(true);
  owner->bridgeLine = "So, as I said.";
  // The split makes two utterances of the part: words 0 to 4, then words 5 to 11.
  flowRef f = Open("walk", {Part(kTwelveWords, 1, "", 5)});
  const controlLine first = Line(1), rest = Line(2);

  // Word 3 of the second utterance is word 8 of the part.
  Control("pause", "a" + rest.id, 3);
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 paused at part 0 (stop 1), sentence 1, word 8"));
  // A pause keeps the generation, so the audio already made can be carried on with.
  EXPECT_EQ(Gen(f), 0);
  Control("pause", "a" + first.id, 1);
  EXPECT_EQ(Bookmark(f).word, 8);  // the first pause's bookmark stays
  Control("resume");
  EXPECT_EQ(State(f), "playing");
  EXPECT_EQ(Gen(f), 0);
  // Carrying on from a pause needs no bridge and no new line, unlike the resume from an interrupt
  // below.
  EXPECT_TRUE(owner->bridged().empty());

  Control("interrupt", "a" + first.id, 7);
  EXPECT_EQ(State(f), "held");
  // An interrupt raises the generation, which outdates the lines made so far.
  EXPECT_EQ(Gen(f), 1);
  EXPECT_EQ(Bookmark(f).word, 7);
  // A second interrupt while held changes neither the bookmark nor the generation, though it names
  // another word.
  Control("interrupt", "a" + first.id, 2);
  EXPECT_EQ(Gen(f), 1);
  EXPECT_EQ(Bookmark(f).word, 7);

  // Resumed from the start of the interrupted sentence, after the bridge.
  Control("resume");
  ASSERT_EQ(owner->bridged().size(), 1u);
  // Word 7 lies in the sentence that starts at word 5, and that start is what the owner is given.
  EXPECT_EQ(owner->bridged()[0].first, 5);
  EXPECT_THAT(logged(), HasSubstr(R"(flow: walk-1 resumes part 0 at word 7 (sentence from 5) with "So, as I said.")"));
  EXPECT_EQ(Gen(f), 2);
  const controlLine resumed = Line(3);
  // The bridge takes up the first four words of this utterance, so its word 4 is word 5 of the
  // part.
  EXPECT_EQ(resumed.text, "So, as I said. w5 w6 w7 w8 w9 w10 w11.");
  EXPECT_EQ(resumed.gen, 2);
  EXPECT_TRUE(d->flowStale(first.id));

  // Inside the bridge line the bookmark is where the part resumes; past it,
  // the word of the part.
  Control("pause", "a" + resumed.id, 2);
  EXPECT_EQ(Bookmark(f).word, 5);
  Control("interrupt", "a" + resumed.id, 6);
  // Word 6 is two past the four bridge words, so it is 5 + 2 in the part. It also shows that an
  // interrupt moves the bookmark of a flow that is only paused.
  EXPECT_EQ(Bookmark(f).word, 7);
  EXPECT_EQ(Gen(f), 3);

  // Held at the start of a part with no detour: said again whole, with no
  // bridge asked for.
  protocol::FlowControl restart;
  restart.action = "jump";
  restart.part = 0;
  Control(restart);
  Control("interrupt");
  EXPECT_EQ(Bookmark(f).word, 0);
  Control("resume");
  // Still the one bridge from before: at word 0 and with no detour, the owner is not asked.
  EXPECT_EQ(owner->bridged().size(), 1u);
  EXPECT_EQ(Line(7).text, kTwelveWords);
  // The jump, the interrupt and the resume each add one to the 3 above.
  EXPECT_EQ(Line(7).gen, 6);
}

// The resume waits for its bridge without holding the registry's lock, so another control can move
// the flow meanwhile and the late resume has to notice.
TEST_F(ControlsTest, AResumeOvertakenWhileItsBridgeIsMadeDoesNothing) {
  owner->bridgeLine = "Where was I.";
  flowRef f = Open("walk", {Part(kTwelveWords, 1)});
  const controlLine first = Line(1);
  Control("interrupt", "a" + first.id, 7);
  owner->hold();
  // On a thread of its own, because the resume blocks in the owner until let().
  std::thread resume([&] { Control("resume"); });
  // Without this wait the "back" could run before the resume, and nothing would be overtaken.
  ASSERT_TRUE(base::Eventually([&] { return owner->waiting() == 1; }));
  // There is no earlier stop, so this picks the same part again and raises the generation.
  Control("back");  // the part again, from its start
  // Read before the owner is let go, so a change made by the late resume would show.
  const std::int64_t gen = Gen(f);
  owner->let();
  resume.join();
  EXPECT_EQ(Gen(f), gen);
  EXPECT_EQ(State(f), "playing");
  EXPECT_EQ(Locked([&] { return f->resume.has_value(); }), false);
  for (const auto& l : Spoken()) EXPECT_THAT(l.text, Not(HasSubstr("Where was I.")));
}

TEST_F(ControlsTest, AQuestionHoldsThenDetoursKeepsItsPlaceAndAResumeBridgesWithTheExchanges) {
  auto app = App(false);
  owner->bridgeLine = "Back to it.";
  // The stop the answer names is what the flow shows during the detour.
  owner->answerStop = 2;
  flowRef f = Open("walk", {Part(kTwelveWords, 1), Part("Later.", 2)});
  EventStates(*app);
  protocol::FlowControl ask;
  ask.action = "ask";
  ask.text = "Why async?";
  EXPECT_EQ(Control(ask), "Because the store is slow.");
  // Two events for one question: held while the answer is made, then the detour once it is there.
  EXPECT_THAT(EventStates(*app), ElementsAre("held", "detour"));
  EXPECT_EQ(State(f), "detour");
  // One step for the hold and one for the detour.
  EXPECT_EQ(Gen(f), 2);
  EXPECT_EQ(Locked([&] { return f->showing; }), 2);
  EXPECT_THAT(Said(), ElementsAre("assistant_text: Sure. I'll keep our place.",
                                  "assistant_text: Because the store is slow."));
  // Both are extra lines of the detour's generation, outside every part.
  const auto extra = Locked([&] {
    // Part -1 marks a line outside the plan; both the promise to keep the place and the answer are
    // such lines.
    int n = 0;
    for (const auto& [id, u] : d->flows->utter) n += u->part == -1 && u->gen == 2 ? 1 : 0;
    return n;
  });
  EXPECT_GE(extra, 2);
  EXPECT_THAT(logged(), HasSubstr(R"(flow: walk-1: answered "Why async?" in )"));

  // Asked again in the same detour: only the answer, with what came before.
  ask.text = "And then?";
  Control(ask);
  protocol::FlowControl define;
  define.action = "define";
  define.symbol = "Store";
  Control(define);
  protocol::FlowControl explain;
  explain.action = "explain";
  explain.line = 12;
  Control(explain);
  // The two from before and one answer for each of the three further questions: the opening words
  // are not said again.
  EXPECT_EQ(Said().size(), 5u);
  // Each further question in the same detour adds one to the 2 above.
  EXPECT_EQ(Gen(f), 5);
  const auto questions = owner->asked();
  ASSERT_EQ(questions.size(), 4u);
  EXPECT_EQ(questions[1].Before.size(), 1u);
  EXPECT_EQ(questions[1].Before[0].Q, "Why async?");
  // The later questions leave the bookmark where the first one put it.
  EXPECT_EQ(questions[3].Bookmark.part, 0);
  EXPECT_EQ(owner->partsGiven, 1u);
  const auto detour = Locked([&] { return f->detour; });
  ASSERT_EQ(detour.size(), 4u);
  // A question asked by symbol or by line has no text, so wording made from it stands in the
  // exchange.
  EXPECT_EQ(detour[2].Q, "where Store is defined");
  EXPECT_EQ(detour[3].Q, "line 12");

  // Carried on at word 0 after a detour: bridged, with every exchange, which
  // are then cleared.
  Control("resume");
  ASSERT_EQ(owner->bridged().size(), 1u);
  EXPECT_EQ(owner->bridged()[0].second.size(), 4u);
  EXPECT_EQ(State(f), "playing");
  EXPECT_TRUE(Locked([&] { return f->detour.empty() && f->showing == 0; }));
  EXPECT_EQ(Spoken().back().text, std::string("Back to it. ") + kTwelveWords);
}

// The answer is made while the registry is unlocked. Each case moves the flow on in a different
// way during that time, and the late answer must then leave no trace in it.
TEST_F(ControlsTest, AnAnswerThatComesBackAfterTheDetourMovedOnIsNeitherSaidNorKept) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"an interrupt", [this] { Control("interrupt"); }},
      {"a jump", [this] { Control("back"); }},
      {"a new flow", [this] { Open("walk", {Part("Another.")}); }},
  };
  // Each round opens a new flow, so nothing left by the last case counts in the next.
  for (const Case& c : cases) {
    flowRef f = Open("walk", {Part(kTwelveWords, 1)});
    owner->hold();
    std::string said;
    std::thread ask([&] {
      protocol::FlowControl q;
      q.action = "ask";
      q.text = "Why?";
      said = Control(q);
    });
    ASSERT_TRUE(base::Eventually([&] { return owner->waiting() == 1; })) << c.what;
    // Taken once the question has reached the owner, so words said on the way there are already
    // counted.
    const std::size_t before = Said().size();
    c.meanwhile();
    owner->let();
    ask.join();
    // The caller still gets the answer back; it is only not spoken and not added to the detour.
    EXPECT_EQ(said, "Because the store is slow.") << c.what;
    EXPECT_TRUE(Locked([&] { return f->detour.empty(); })) << c.what;
    EXPECT_EQ(Said().size(), before) << c.what;
    // The count of open questions must go down on this path too.
    EXPECT_EQ(Locked([&] { return f->asking; }), 0) << c.what;
  }
}

TEST_F(ControlsTest, ShortSpokenCommandsSteerTheFlowWithoutTheRoutingModel) {
  flowRef f = Open("walk", {Part("Stop one.", 1), Part("Stop two.", 2)});
  // The words around the command are passed over, so this is the same as a bare "next".
  utteranceResult next = d->handleUtterance(base::Context::Background(), "Ok, so, next please.", {});
  EXPECT_FALSE(next.Err) << next.Err->Message();
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1: next by voice"));
  // The jump set the next part to 1, and making that part's line then moved it on to 2.
  EXPECT_EQ(Locked([&] { return f->next; }), 2);
  // A command that steers the flow is noted as heard but gets no spoken reply.
  EXPECT_THAT(Said(), ElementsAre("user_text: Ok, so, next please."));

  // Anything else holds the flow and goes on to the routing, which this
  // daemon has none of.
  utteranceResult routed = d->handleUtterance(base::Context::Background(), "why is that part so slow", {});
  ASSERT_TRUE(routed.Err);
  EXPECT_EQ(routed.Err->Message(), "routing is not configured");
  EXPECT_EQ(State(f), "held");
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1: interrupt by voice"));

  // The curved apostrophe must not keep the phrase from being known.
  utteranceResult enough = d->handleUtterance(base::Context::Background(), "That\u2019s enough", {});
  EXPECT_FALSE(enough.Err);
  EXPECT_EQ(State(f), "stopped");
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1 stopped: stopped by voice"));

  // No flow open: nothing is taken.
  auto [none, taken] = d->flowUtterance("next");
  // The second value tells whether the flow took the words; false leaves them for others.
  EXPECT_FALSE(taken);
}

TEST_F(ControlsTest, TheOpenFlowIsDescribedToTheRoutingModel) {
  EXPECT_EQ(d->flowContext(), "");
  flowRef f = Open("walk", {Part("One.", 1), Part("Two.", 2), Part("Three.", 3), Part("Four.", 4)});
  // Nothing heard yet: the place has no stop.
  EXPECT_EQ(d->flowContext(), "A walkthrough of some code is playing.\nIt is about the store.\n");
  protocol::FlowControl to;
  to.action = "jump";
  to.part = 2;
  // Parts are counted from 0, so part 2 is the one with stop 3.
  Control(to);
  Control("interrupt");
  d->flows->setFlowGroups(f, {{"g1", "The store", 0}, {"g2", "The API", 2}});
  // The place has moved on; the bookmark names the stop.
  Locked([&] {
    // Puts the place at stop 4 while the bookmark stays at stop 3, so the text below can only come
    // from the bookmark.
    f->at = d->flows->markLocked(*f, 3, 0);
    return 0;
  });
  EXPECT_EQ(d->flowContext(),
            "A walkthrough of some code is held, at stop 3.\nIt is about the store.\n"
            "Chapters, by id: [g1] The store; [g2] The API;\n");
  flowRef r = Open("rollup", {Part("One.")});
  // This flow has no groups and no bookmark, so neither chapters nor a stop are mentioned.
  EXPECT_EQ(d->flowContext(), "A rollup of waiting briefings is playing.\nIt is about the store.\n");
}

// The intent's text is tried as a jump to a group and as a command, and what is neither goes to
// the flow's owner as a question.
TEST_F(ControlsTest, AFlowIntentIsCarriedOutAsAJumpACommandOrAQuestion) {
  auto intent = [](std::string text) {
    brief::Intent i;
    i.Kind = "flow";
    i.Text = std::move(text);
    return i;
  };
  // The words are both returned and spoken, unlike a control that finds no flow.
  EXPECT_EQ(d->runFlowIntent(intent("next")), "There's nothing open to carry on with.");
  EXPECT_THAT(Said(), ElementsAre("assistant_text: There's nothing open to carry on with."));

  flowRef f = Open("walk", {Part("One.", 1, "g1"), Part("Two.", 2, "g2"), Part("Three.", 3, "g3")});
  d->flows->setFlowGroups(f, {{"g1", "A", 0}, {"g2", "B", 1}, {"g3", "C", 2}});
  // Neither capitals nor the spaces around the group id matter.
  d->runFlowIntent(intent("Jump: G3 "));
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1: jump from part 0 to part 2"));
  d->runFlowIntent(intent("Pause"));
  EXPECT_EQ(State(f), "paused");
  d->runFlowIntent(intent("RESUME"));
  EXPECT_EQ(State(f), "playing");
  // Not a command name as it stands, nor rollup steering with no rollup:
  // questions to the owner.
  for (const char* q : {"resume please", "enough", "later:b1"}) {
    EXPECT_EQ(d->runFlowIntent(intent(q)), "Because the store is slow.") << q;
    // The owner gets the text just as it was given.
    EXPECT_EQ(owner->asked().back().Text, q);
  }
}

TEST_F(ControlsTest, ASpokenClearHoldsAPlayingFlowItsNoCarriesItOnAndAClearStopsARollup) {
  // The id comes from the daemon's own counter, so the two briefings do not share one.
  auto keep = [&](const std::string& text) {
    protocol::BacklogItem item;
    item.id = d->nextUtteranceID();
    item.session_id = "s-" + item.id;
    item.text = text;
    item.ts = base::Time::Now();
    d->keepBriefing(item, {}, "");
  };
  keep("One.");
  keep("Two.");
  flowRef walk = Open("walk", {Part(kTwelveWords, 1)});
  auto [asked, handled] = d->clearUtterance("clear my briefings");
  ASSERT_TRUE(handled);
  EXPECT_EQ(asked, "Clear all two briefings? Say yes.");
  // The flow is held so that it does not talk over the question.
  EXPECT_EQ(State(walk), "held");
  EXPECT_THAT(logged(), HasSubstr("flow: walk-1: interrupt by voice"));
  EXPECT_EQ(d->clearUtterance("no").first, "Okay, they'll keep.");
  // The question itself had held the flow, so a "no" lets it go on.
  EXPECT_EQ(State(walk), "playing");

  // A held flow is not the one a question holds: it stays held.
  Control("interrupt");
  (void)d->clearUtterance("clear my briefings");
  EXPECT_EQ(d->clearUtterance("no thanks").first, "Okay, they'll keep.");
  // This flow was held before the question came, so the "no" must not start it.
  EXPECT_EQ(State(walk), "held");

  flowRef rollup = Open("rollup", {Part("Two things.")});
  (void)d->clearUtterance("clear my briefings");
  EXPECT_EQ(State(rollup), "held");
  EXPECT_EQ(d->clearUtterance("yes").first, "Cleared.");
  EXPECT_EQ(State(rollup), "stopped");
  // The number in a flow's id counts across kinds, so the first rollup after a walk is 2.
  EXPECT_THAT(logged(), HasSubstr("flow: rollup-2 stopped: the briefings were cleared, by voice"));
}

}  // namespace
}  // namespace pellora::daemon
