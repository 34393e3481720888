// Utterance routing on a daemon of its own sandbox: the speaking helpers,
// the reply reader, read-back, the plan log and the held plan, with a
// scripted router in the model's place and the routing clock in the test's
// hands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/strings.h"
#include "brief/route.h"
#include "daemon/core/hub.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/routing/routing.h"
#include "daemon/scenes/scenes.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech_testing.h"
#include "voice/engine.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// An engine that speaks nothing until the test lets it, so that queued
// lines stay pending.
class HeldRoutingEngine : public voice::Engine {
 public:
  std::string Name() const override { return "held"; }
  // Blocks the calling thread until release() or a cancelled context, and reports success either
  // way. The 20 second cap bounds the wait if a test never releases the engine.
  base::Status Speak(const base::Context& ctx, const std::string&, const std::string&) override {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released || ctx.Done(); });
    return {};
  }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override { return std::vector<std::string>{}; }
  // The flag is set under the mutex so that a Speak between its check and its sleep cannot miss
  // the wake-up. It is never reset, so after one release later lines pass straight through.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  ~HeldRoutingEngine() override { release(); }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// A router that answers from a table by utterance and records each request.
class TableRouter : public brief::Router {
 public:
  std::map<std::string, std::string> replies;  // utterance -> model reply
  std::vector<brief::RouteInput> seen;
  std::mutex mu;
  // The request is recorded before the lookup, so an utterance without a script still shows up in
  // `seen`. A scripted reply goes through brief::ParsePlan with the request's own candidates, so
  // tests write the model's JSON rather than a finished plan.
  base::Result<brief::Plan> Route(const base::Context&, const brief::RouteInput& in) override {
    std::lock_guard lock(mu);
    seen.push_back(in);
    auto it = replies.find(in.Utterance);
    if (it == replies.end()) return base::Fail("no reply scripted");
    return brief::ParsePlan(it->second, in.Candidates);
  }
};

// Fixture around one sandboxed daemon. The blocking engine and the scripted router are built for
// each test but take effect only once the test calls HoldSpeech() or Route(). Time for routing
// stands still unless Advance() moves it, which makes expiry limits exact to the second.
class RoutingTest : public speechtest::SandboxDaemon {
 protected:
  void SetUp() override {
    Start(R"({"engine":"log","summarize":false,"listen_addr":""})");
    // The daemon reads routing time through this hook. The lock pairs with the one in Advance(),
    // so the clock may be read from another thread while a test moves it.
    d->routingClock = [this] {
      std::lock_guard lock(clockMu);
      return now;
    };
    router = std::make_shared<TableRouter>();
  }
  // Frees a Speak call that is still blocked, so shutting down does not have to sit out its 20
  // second cap.
  void TearDown() override { engine->release(); }
  void HoldSpeech() { d->queue->SetEngine(engine); }
  void Advance(base::Duration by) {
    std::lock_guard lock(clockMu);
    now = now.Add(by);
  }
  // Without this call the daemon has no router, and an utterance that needs one fails with
  // "routing is not configured".
  void Route() { d->router = router; }
  // Registers a session whose project and identity share one name, so it is found under either.
  // LastSeen comes from the real clock, not from the fixture's `now`, so Advance() does not change
  // it.
  registry::Session Add(const std::string& id, const std::string& name, std::int64_t pid = 77) {
    return d->reg->Update(id, [&](registry::Session& s) {
      s.Project = name;
      s.Identity.name = name;
      s.ClaudePID = pid;
      s.LastSeen = base::Time::Now();
    });
  }
  std::vector<protocol::FeedEntry> feed() { return d->pelloraFeed->history(); }
  // An empty feed gives "", so an expectation on a missing line fails cleanly instead of calling
  // back() on an empty vector.
  std::string lastFeedBody() {
    auto h = feed();
    return h.empty() ? "" : h.back().body;
  }
  // Runs one utterance to its result on the test's own thread, with empty extras: no app to
  // notify, no images and no clip.
  utteranceResult Say(const std::string& text) { return d->handleUtterance(base::Context::Background(), text, {}); }

  std::shared_ptr<HeldRoutingEngine> engine = std::make_shared<HeldRoutingEngine>();
  std::shared_ptr<TableRouter> router;
  std::mutex clockMu;
  base::Time now = base::Time::Now();
};

TEST_F(RoutingTest, SayPartNumbersQueuesAndRecordsEachLine) {
  HoldSpeech();
  const std::string first = d->sayAsPellora("  Hello there. ");
  ASSERT_FALSE(first.empty());
  // An audio id is one letter followed by a counter, such as "u7". Dropping the letter gives the
  // number that the next id is compared with.
  const std::uint64_t n = std::stoull(first.substr(1));
  EXPECT_EQ(d->sayAsPellora("   "), "");
  // The blank line in between used up no number: if the first line was u7, this one is u8.
  EXPECT_EQ(d->sayAsPellora("Again."), base::Sprintf("u%d", n + 1));
  EXPECT_EQ(lastFeedBody(), "Again.");
  {
    // `pending` is shared with the daemon's other threads and is read under its mutex. The entry
    // is still there only because the held engine has not finished the line.
    std::lock_guard lock(d->mu);
    ASSERT_TRUE(d->pending.count(first));
    const protocol::Speaking& ev = d->pending[first];
    EXPECT_EQ(ev.text, "  Hello there. ");  // as it came, untrimmed
    EXPECT_EQ(ev.session_id, "pellora");
    EXPECT_EQ(ev.identity.name, "Pellora");
    EXPECT_EQ(ev.project, "Pellora");
  }
  // "Again." is the newest entry by now, so the first line is the one before it. The feed keeps
  // its blanks just as the pending record does.
  EXPECT_EQ(feed()[feed().size() - 2].body, "  Hello there. ");

  // A session's line: its identity speaks, its name heads the feed line.
  Add("s-named", "gorsk");
  d->reg->Update("s-named", [](registry::Session& s) { s.Identity.voice = "Alba"; });
  brief::RouteCandidate named{.SessionID = "s-named", .Name = "gorsk"};
  const std::string id = d->sayAsSession("All done.", named);
  EXPECT_EQ(lastFeedBody(), "From gorsk: All done.");
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->pending[id].identity.voice, "Alba");
    EXPECT_EQ(d->pending[id].session_id, "s-named");
  }
  // Unknown to the registry: the candidate's name, in the persona's voice.
  d->sayAsSession("Gone.", brief::RouteCandidate{.SessionID = "nobody", .Project = "pimbly"});
  // The candidate has no name, so its project stands in as the speaker in the feed line.
  EXPECT_EQ(lastFeedBody(), "From pimbly: Gone.");
  // With an empty identity there is no name to put in front, so the feed shows the bare text
  // without "From ...:".
  d->sayPart("Unnamed.", "s-x", protocol::Identity{}, true, nullptr, nullptr, true, nullptr);
  EXPECT_EQ(lastFeedBody(), "Unnamed.");
  EXPECT_EQ(d->pelloraVoiceFallback(), "");
}

TEST_F(RoutingTest, SayPartTiesScenesCuesAndFlowsToTheLine) {
  HoldSpeech();
  auto scene = std::make_shared<lineScene>();
  scene->event.scene_id = "scene-1";
  sceneCue cue{"cue-scene", 3};
  std::string registered;
  // The callback only stores the id it is handed; the test compares it below with the id sayPart
  // returns, since a flow must be able to match later events to this line.
  flowTag tag{protocol::FlowRef{"flow-1", 2, 5}, [&](const std::string& id) { registered = id; }};
  const std::string id = d->sayPart("Look here.", "pellora", d->pelloraIdentity(), true, scene, &cue, true, &tag);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(registered, id);
  // The scene came without text of its own, so it takes over the spoken line. The `kept` scene
  // below already has text, which must survive.
  EXPECT_EQ(scene->event.say, "Look here.");
  {
    std::lock_guard lock(d->mu);
    const auto& ev = d->pending[id];
    EXPECT_EQ(ev.scene_id, "scene-1");  // the line scene's id wins over the cue's
    EXPECT_EQ(ev.scene_word, 3);
    ASSERT_TRUE(ev.flow);
    EXPECT_EQ(ev.flow->id, "flow-1");
  }
  EXPECT_EQ(feed().back().scene_id, "scene-1");
  auto kept = std::make_shared<lineScene>();
  kept->event.say = "its own";
  (void)d->sayPart("Other words.", "pellora", d->pelloraIdentity(), true, kept, nullptr, false, nullptr);
  EXPECT_EQ(kept->event.say, "its own");
  EXPECT_NE(lastFeedBody(), "Other words.");  // record off

  // A queue that refuses: no id, no pending record, the scene dropped.
  engine->release();
  (void)d->queue->StopWithin(base::seconds(1));
  // The queue has been stopped by now, so this line cannot be accepted. What matters is that
  // nothing is left behind: neither a feed entry nor a pending record that would wait for speech
  // that never comes.
  auto refused = std::make_shared<lineScene>();
  EXPECT_EQ(d->sayPart("Too late.", "pellora", d->pelloraIdentity(), true, refused, nullptr, true, nullptr), "");
  EXPECT_THAT(logged(), HasSubstr("routing: queueing speech: voice queue is closed"));
  EXPECT_NE(lastFeedBody(), "Too late.");
  std::lock_guard lock(d->mu);
  // A refused line returns no id to look up, so the records are searched by their text instead.
  for (const auto& [key, ev] : d->pending) EXPECT_NE(ev.text, "Too late.");
}

TEST(SpeakingHelpersTest, NamesJoinsAndAnnouncements) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"Gorsk", "gorsk: done", "gorsk: done"},
      {"Gorsk", "GORSK, done", "GORSK, done"},
      {"Gorsk", "gorsk done", "gorsk done"},
      {"Gorsk", "gorsk", "gorsk"},
      {"Gorsk", "gorskly finished", "Gorsk here. gorskly finished"},
      {"gorsk", "gorsk2 finished", "Gorsk here. gorsk2 finished"},
      {"", "  just text ", "just text"},
      {"gorsk", "   ", ""},
      {"élan", "all good", "Élan here. all good"},
      {"quorvane", "quo", "Quorvane here. quo"},
  };
  // The name counts as an opening only when no letter or digit follows it: "gorsk: done" stays as
  // it is, while "gorskly finished" and "gorsk2 finished" get the prefix. An empty name adds no
  // prefix, and blank text stays empty even with a name.
  for (const auto& c : cases) EXPECT_EQ(announced(c.name, c.text), c.want) << c.name << " / " << c.text;
  // Both strings are two bytes long in UTF-8, so comparing byte lengths would not tell them apart.
  EXPECT_FALSE(opensWith("é", "ee"));  // more characters than the text
  EXPECT_TRUE(opensWith("ÉLAN here", "élan"));
  EXPECT_EQ(capitalise("9 lives"), "9 lives");
  // The first character takes two bytes here, so upper-casing only the first byte would not do.
  EXPECT_EQ(capitalise("élan"), "Élan");
  EXPECT_EQ(capitalise(""), "");
  EXPECT_EQ(nameOf({.Project = "p"}), "p");
  EXPECT_EQ(nameOf({}), "that session");
}

TEST(ClassifyReplyTest, ReadsYesNoAndEverythingElse) {
  std::string eleven, ten;
  // Builds a reply exactly at the word limit; the trailing blank adds no word. One more "yes" then
  // goes over it, so the pair pins both sides of the boundary: "go" for ten, "other" for eleven.
  for (int i = 0; i < 10; ++i) ten += "yes ";
  eleven = ten + "yes";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Yes.", "go"},          {"yes please", "go"},        {"sure, go ahead", "go"},   {"that's right", "go"},
      {"Don\u2019t send it", "no"}, {"no thanks", "no"},    {"cancel that", "no"},      {"no", "unclear"},
      {"go", "unclear"},       {"yes no", "unclear"},       {"no, go ahead", "unclear"}, {"yes cancel", "unclear"},
      {"ok?", "other"},        {"not now", "other"},        {"go go", "other"},         {"no no", "other"},
      {"thanks", "other"},     {eleven, "other"},           {ten, "go"},                {"", "other"},
      {"yes, but ask it to run the tests", "other"},        {"Yes, please!", "go"},     {"okay then.", "go"},
  };
  // A lone "no" or "go" is too easily misheard to act on and reads as unclear, but doubled it is
  // "other", because the unclear rule compares the whole reply. "ok?" is "other" since a closing
  // question mark is tested before any word.
  for (const auto& c : cases) EXPECT_EQ(classifyReply(c.text), c.want) << c.text;
  // Pins the size of the vocabulary. A word added to or removed from the phrase lists may change
  // this count, and with it which replies are rejected for an unknown word.
  EXPECT_EQ(tables().replyVocabulary.size(), 45u);
  // The curly apostrophe becomes a straight one before splitting, so "don't" stays whole; the
  // hyphen splits, and the bytes of "é" are dropped.
  EXPECT_EQ(replyWords("Don’t-stop  café"), (std::vector<std::string>{"don't", "stop", "caf"}));
}

// A session is named by whole words of the utterance only: its letters
// inside another word do not name it, so a send the model calls named on
// such a word is still read back.
TEST(ReadBackTest, ASessionIsNamedOnlyByWholeWords) {
  struct {
    const char* said;
    brief::RouteCandidate c;
    bool named;
  } cases[] = {
      {"run the tests", {.Name = "test"}, false},
      {"run the test suite", {.Name = "test"}, true},
      {"that was rapid", {.Project = "api"}, false},
      {"clean the cobweb", {.Cwd = "/w/web"}, false},
      {"I'm happy with it", {.Name = "app"}, false},
      {"the led germs", {.Project = "ledger"}, false},
      {"tell web, please", {.Cwd = "/w/web"}, true},
      {"ask gorsk's agent", {.Name = "gorsk"}, true},
      {"tell Alpha Tools to rest", {.Project = "alpha-tools"}, true},
      {"tell alpha_tools to rest", {.Project = "Alpha Tools"}, true},
      {"push it to alpha", {.Project = "alpha-tools"}, false},
      {"tell my big app", {.Name = "My-Big-App"}, true},
  };
  // A run of words has to match the whole key from word start to word end. "led germs" holds the
  // letters of "ledger" across its gap but ends inside a word, and "alpha" is only part of
  // "alpha-tools"; neither names the session. For a folder, only the last part of the path counts.
  for (const auto& c : cases) EXPECT_EQ(utteranceNames(c.said, c.c), c.named) << c.said;
}

TEST(ReadBackTest, WhenAPlanIsReadBackAndWhatIsSaid) {
  using brief::Intent;
  const Intent namedSend{.Kind = "send", .SessionID = "a", .Named = true};
  // Differs from the one above only in the Named flag, so the first two checks show what that flag
  // alone decides.
  const Intent send{.Kind = "send", .SessionID = "a"};
  const Intent elsewhere{.Kind = "send", .SessionID = "b"};
  const Intent unclear{.Kind = "send", .Ambiguous = true, .Options = {"a", "b"}};
  const Intent dead{.Kind = "send", .SessionID = "a", .Undeliverable = "a is not running"};
  EXPECT_FALSE(readBackNeeded({namedSend}, ""));
  EXPECT_TRUE(readBackNeeded({send}, ""));
  // The session just briefed needs no naming, and several sends to it are fine too. One send to
  // another session is enough to bring the read-back in.
  EXPECT_FALSE(readBackNeeded({send}, "a"));
  EXPECT_FALSE(readBackNeeded({send, send}, "a"));
  EXPECT_TRUE(readBackNeeded({send, elsewhere}, "a"));
  EXPECT_TRUE(readBackNeeded({namedSend, unclear}, ""));  // two sends: the named exception is gone
  // An ambiguous intent is left out of what is carried out, so it does not count as a send to a
  // session other than the briefed one.
  EXPECT_FALSE(readBackNeeded({send, unclear}, "a"));
  EXPECT_FALSE(readBackNeeded({unclear}, ""));
  // An undeliverable send will not go out, so there is nothing to confirm even though it was not
  // named.
  EXPECT_FALSE(readBackNeeded({dead}, ""));
  // Asks and starts need no yes of their own, even when unnamed.
  EXPECT_FALSE(readBackNeeded({Intent{.Kind = "ask", .SessionID = "b"}, Intent{.Kind = "start", .Project = "p"}}, ""));

  std::vector<brief::RouteCandidate> cands{{.SessionID = "a", .Name = "gorsk"}, {.SessionID = "b", .Project = "pimbly"}};
  // The model's own wording is used when there is any: trimmed, capitalised and closed with the
  // question.
  EXPECT_EQ(readBack({Intent{.Kind = "send", .SessionID = "a", .Say = " sending the tests to gorsk "}}, cands),
            "Sending the tests to gorsk. Send it?");
  // Without wording from the model, each part is built from its kind and target. An id that is not
  // among the candidates is spoken as "that session" rather than read out.
  EXPECT_EQ(readBack({Intent{.Kind = "send", .SessionID = "a"}, Intent{.Kind = "ask", .SessionID = "zzz"},
                      Intent{.Kind = "start", .Project = "tamsel"}},
                     cands),
            "Send gorsk, ask that session and starting a new tamsel session. Send it?");
  // Only the first intent can go, so the question covers it alone. The notes on the other two
  // follow the question, so that a yes is not taken to include them.
  EXPECT_EQ(readBack({send, unclear, dead}, cands),
            "Send gorsk. Send it? I could not tell whether you meant gorsk or pimbly, so I have left that part "
            "out. A is not running, so I have left that part out.");
  // With no intents there is no question to ask, so the text is empty instead of a bare "Send
  // it?".
  EXPECT_EQ(readBack({}, cands), "");
}

TEST_F(RoutingTest, TheSessionJustBriefedIsTheObviousTargetFor900Seconds) {
  d->rememberSpoken("briefing", {Daemon::coveredSession{"a", "t1", "gorsk", "gorsk", "", "Done.", false}});
  // The send is deliberately not marked as named, so only the obvious target can spare it the
  // read-back.
  brief::Plan plan{{brief::Intent{.Kind = "send", .SessionID = "a"}}};
  EXPECT_EQ(d->obviousTarget(), "a");
  // The limit is inclusive: at exactly 900 seconds the briefed session still counts, and at 901 it
  // does not.
  Advance(base::seconds(900));
  EXPECT_FALSE(d->needsReadBack(plan));
  Advance(base::seconds(1));
  EXPECT_EQ(d->obviousTarget(), "");
  EXPECT_TRUE(d->needsReadBack(plan));
  // The earlier briefing has expired by now, so an empty target here shows that a digest sets
  // none, even when it covers a single session.
  d->rememberSpoken("digest", {Daemon::coveredSession{"a"}});
  EXPECT_EQ(d->obviousTarget(), "");
  // A briefing of two sessions leaves no single obvious one, so neither is picked.
  d->rememberSpoken("briefing", {Daemon::coveredSession{"a"}, Daemon::coveredSession{"b"}});
  EXPECT_EQ(d->obviousTarget(), "");
}

TEST_F(RoutingTest, ThePlanLogWritesALineAndAFeedSentencePerIntent) {
  // The ids are longer than eight characters so that the log's shortening shows:
  // "0123456789abcdef" is written as 01234567 and "pimbly-22" as pimbly-2.
  std::vector<brief::RouteCandidate> cands{{.SessionID = "0123456789abcdef", .Name = "gorsk", .Live = true},
                                           {.SessionID = "pimbly-22", .Name = "pimbly", .Live = true}};
  brief::Plan plan{{
      {.Kind = "send", .SessionID = "0123456789abcdef", .Text = "run the tests", .Named = true},
      {.Kind = "walk", .SessionID = "pellora", .Text = "the guard"},
      {.Kind = "show", .SessionID = "pellora"},
      {.Kind = "send", .SessionID = "0123456789abcdef", .Text = "go", .Undeliverable = "gorsk is not running"},
      {.Kind = "catchup", .SessionID = "pellora"},
      {.Kind = "catchup", .SessionID = "pellora", .Item = 2},
      {.Kind = "send", .Text = "x", .Ambiguous = true, .Options = {"0123456789abcdef", "pimbly-22"}},
      {.Kind = "reply", .SessionID = "pellora", .Text = "yes \"it\" did"},
      {.Kind = "start", .Project = "tamsel", .Text = "look"},
  }};
  d->logPlan(plan, cands);
  const std::string log = logged();
  // Numbers start at 1 and follow the plan's order, so the log lines can be matched with the
  // intents above. "named" is written only when the flag is set.
  EXPECT_THAT(log, HasSubstr(R"(routing:   1. send to gorsk(01234567), named: "run the tests")"));
  EXPECT_THAT(log, HasSubstr(R"(routing:   2. walk to that session(pellora): "the guard")"));
  EXPECT_THAT(log, HasSubstr(R"(routing:   4. send to gorsk(01234567), undeliverable (gorsk is not running): "go")"));
  EXPECT_THAT(log, HasSubstr(R"(routing:   5. catch up on "-", item 0)"));
  EXPECT_THAT(log, HasSubstr(R"(routing:   7. send, ambiguous between gorsk(01234567), pimbly(pimbly-2): "x")"));
  EXPECT_THAT(log, HasSubstr(R"(routing:   8. reply as Pellora: "yes \"it\" did")"));
  // Quotes inside the text are escaped, so the logged text stays one quoted string.
  EXPECT_THAT(log, HasSubstr(R"(routing:   9. start a new session in "tamsel" (-): "look")"));
  std::vector<std::string> bodies;
  for (const auto& e : feed()) {
    EXPECT_EQ(e.kind, "tool_call");
    EXPECT_EQ(e.tool, "route");
    bodies.push_back(e.body);
  }
  // The whole feed is compared, so each intent must give exactly one sentence, in plan order, and
  // nothing else may write to the feed. Intents that are left out still get theirs, with the
  // reason in front of the text. A catch-up with item 0 covers everything, while item 2 points at
  // one suggestion.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "Send to gorsk: run the tests", "Send to that session: the guard", "Show Pellora",
                        "Left out, gorsk is not running: go", "Catch-up across every project",
                        "Catch-up, more on suggestion 2", "Left out, could not tell whether you meant gorsk or pimbly: x",
                        "For Pellora, answered directly", "Start a new tamsel session: look"}));
  // An empty plan adds no feed entry.
  d->logPlan(brief::Plan{}, cands);
  EXPECT_EQ(feed().size(), bodies.size());
}

TEST(PelloraFeedContextTest, LabelsAgesAndTheCut) {
  const base::Time now = base::Time::Now();
  auto entry = [&](std::string kind, std::string tool, std::string body, bool err, base::Time at) {
    protocol::FeedEntry e;
    e.kind = std::move(kind);
    e.tool = std::move(tool);
    e.body = std::move(body);
    e.is_error = err;
    e.ts = at;
    return e;
  };
  std::vector<protocol::FeedEntry> entries{
      entry("user_text", "", "old, cut", false, now),
      entry("user_text", "", " said ", false, now.Add(-base::seconds(90))),
      entry("assistant_text", "", "answer", false, now.Add(base::seconds(30))),
      entry("tool_result", "route", "failed", true, base::Time()),
      entry("tool_call", "route", "plan", false, now),
      entry("tool_call", "confirm", "Confirmed", false, now),
      entry("tool_result", "deliver", "gorsk never took it", true, now),
      entry("tool_result", "deliver", "gorsk has it", false, now),
      entry("tool_call", "other", "x", false, now),
      entry("user_text", "", "   ", false, now),
  };
  // The cut counts entries before blank ones are dropped. The last 9 of these 10 leave out "old,
  // cut", and the blank one among them gives no line, so 8 remain.
  auto lines = pelloraFeedContext(entries, now, 9);
  std::vector<std::string> who;
  for (const auto& l : lines) who.push_back(l.Who);
  // Errors change the label of a routing or delivery result. A tool without a label of its own
  // falls back to the entry's kind, hence the final "tool_call".
  EXPECT_EQ(who, (std::vector<std::string>{"they said", "Pellora said", "routing failed", "routed", "confirmation",
                                            "delivery failed", "delivery", "tool_call"}));
  EXPECT_EQ(lines[0].Text, "said");
  EXPECT_EQ(lines[0].Ago, base::seconds(90));
  // This entry is stamped 30 seconds in the future; its age is held at zero instead of going
  // negative.
  EXPECT_EQ(lines[1].Ago, base::Duration::zero());
  // An entry without a time also gets age zero, not the huge span since the zero time.
  EXPECT_EQ(lines[2].Ago, base::Duration::zero());
  EXPECT_TRUE(pelloraFeedContext(entries, now, 0).empty());
}

TEST(PlanStepsTest, RepliesStartsAndSpokenJoins) {
  std::vector<brief::Intent> intents{{.Kind = "reply", .Text = " yes "}, {.Kind = "send", .SessionID = "a"},
                                     {.Kind = "reply", .Text = "  "}, {.Kind = "reply", .Text = "and more"}};
  auto taken = takeReplies(intents);
  EXPECT_TRUE(taken.any);
  // Each reply is trimmed and the blank one skipped, so the two that remain are joined by a single
  // blank.
  EXPECT_EQ(taken.text, "yes and more");
  ASSERT_EQ(taken.rest.size(), 1u);
  EXPECT_FALSE(takeReplies({{.Kind = "ask"}}).any);
  EXPECT_EQ(joinSpoken({"", " text "}), "text");
  EXPECT_EQ(joinSpoken({" ", ""}), "");
  EXPECT_EQ(joinSpoken({"a", "b"}), "a\n\nb");

  // LastActive is an age, so one minute beats nine and "new" is the most recently active. The
  // project is spelled in differing case to show that case is ignored, and the session that is not
  // live must not be picked.
  std::vector<brief::RouteCandidate> cands{
      {.SessionID = "old", .Project = "Quorvane", .Live = true, .LastActive = base::minutes(9)},
      {.SessionID = "new", .Project = "quorvane", .Live = true, .LastActive = base::minutes(1)},
      {.SessionID = "dead", .Project = "quorvane", .Live = false}};
  std::vector<std::string> logs;
  auto log = [&](const std::string& l) { logs.push_back(l); };
  std::vector<brief::Intent> starts{{.Kind = "start", .Project = "QUORVANE", .Text = "fix it", .Named = true}};
  sendRatherThanStart(starts, cands, "have quorvane fix it", log);
  EXPECT_EQ(starts[0].Kind, "send");
  EXPECT_EQ(starts[0].SessionID, "new");
  // The user named a project, not this session. Clearing the flag makes the new send count as
  // unnamed, so readBackNeeded() asks for a yes unless the session is the obvious target.
  EXPECT_FALSE(starts[0].Named);
  EXPECT_EQ(logs.at(0), "routing: \"QUORVANE\" already has a running session (new), so that is asked rather than a "
                        "new one started");
  std::vector<brief::Intent> fresh{{.Kind = "start", .Project = "quorvane"}};
  // The wording asks for a new session outright, so the start stays although a live session
  // exists.
  sendRatherThanStart(fresh, cands, "spin up a quorvane session", log);
  EXPECT_EQ(fresh[0].Kind, "start");
}

TEST_F(RoutingTest, WithoutARouterAnUtteranceFailsAndYesFindsNothingWaiting) {
  auto r = Say("hello");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "routing is not configured");
  EXPECT_EQ(lastFeedBody(), "Could not route that: routing is not configured");
  // A yes is settled before any router is needed, so it gets a spoken answer where "hello" got an
  // error.
  EXPECT_EQ(Say("yes").Spoken, "There is nothing waiting.");
  EXPECT_EQ(Say("  ").Err->Message(), "nothing was said");
}

TEST_F(RoutingTest, AHeldPlanWaitsForItsYesAndExpiresTwoMinutesAfterItsReadBack) {
  HoldSpeech();
  Route();
  Add("0123456789abcdef", "gorsk");
  Add("pimbly-22222222", "pimbly");
  // Neither send is marked as named and there are two of them, so this plan has to be read back
  // and held.
  router->replies["tell both to rest"] =
      R"({"intents":[{"kind":"send","session_id":"0123456789abcdef","text":"rest","say":"resting gorsk"},)"
      R"({"kind":"send","session_id":"pimbly-22222222","text":"rest","say":"resting pimbly"}]})";
  auto first = Say("tell both to rest");
  ASSERT_FALSE(first.Err) << first.Err->Message();
  EXPECT_TRUE(first.AwaitingGo);
  EXPECT_EQ(first.Spoken, "Resting gorsk and resting pimbly. Send it?");

  // A bare "no" is unclear by classifyReply(), so the question is put again and the plan stays
  // held. It takes something like "no thanks" to drop it.
  auto again = Say("no");
  EXPECT_EQ(again.Spoken, "Say yes to send it, or cancel.");
  EXPECT_TRUE(again.AwaitingGo);
  EXPECT_THAT(logged(), HasSubstr("routing: reply to a held plan, heard \"no\", read as unclear"));
  EXPECT_EQ(lastFeedBody(), "Say yes to send it, or cancel.");

  // The read-back was heard; 121 s later the yes finds nothing.
  std::string readBackID;
  {
    std::lock_guard lock(d->mu);
    ASSERT_TRUE(d->plan);
    readBackID = d->plan->utteranceID;
    d->pending.erase(readBackID);
  }
  d->planWasHeard(readBackID);
  // The clock has not moved since the plan was made, so its age is now exactly 121 seconds, one
  // past kPlanHold. The log shows it as 2m1s.
  Advance(base::seconds(121));
  auto app = std::make_shared<hubClient>(nullptr);
  app->device = "phone";  // paired
  d->hub->add(app);
  // Throws away whatever was queued for the app when it joined, so the count below covers only
  // frames sent because of the late yes.
  while (app->send.TryReceive()) {
  }
  auto late = Say("yes please");
  EXPECT_EQ(late.Spoken, "There is nothing waiting.");
  EXPECT_FALSE(late.AwaitingGo);
  // The apps are told nothing waits for a yes any more.
  int told = 0;
  while (auto frame = app->send.TryReceive()) {
    // A frame can carry other kinds of content, so get_if skips those that are not JSON, and the
    // null check comes before the value is read.
    auto* v = std::get_if<std::shared_ptr<const json::Value>>(&frame->json);
    if (v && *v && (**v).value("type", "") == "utterance_status") {
      ++told;
      // The fallbacks "x" and true are the wrong answers on purpose: a status frame that lacks
      // either field fails the test instead of passing unnoticed.
      EXPECT_EQ((**v).value("utterance_id", "x"), "");
      EXPECT_FALSE((**v).value("awaiting_go", true));
    }
  }
  EXPECT_EQ(told, 1);
  EXPECT_THAT(logged(), HasSubstr("routing: a plan from 2m1s ago expired before it was confirmed"));
  bool recorded = false;
  // The whole feed is searched because the spoken answer to the late yes may come after this
  // entry.
  for (const auto& e : feed()) recorded |= e.body == "Not sent: nobody said yes within 2m0s" && e.tool == "confirm";
  EXPECT_TRUE(recorded);

  // A fresh plan, cancelled.
  (void)Say("tell both to rest");
  EXPECT_EQ(Say("no thanks").Spoken, "Dropped it.");
  EXPECT_THAT(logged(), HasSubstr("routing: cancelled, 2 intents dropped"));
  std::lock_guard lock(d->mu);
  EXPECT_FALSE(d->plan);
}

TEST_F(RoutingTest, ANamedSendToASessionTheUtteranceDoesNotNameIsReadBack) {
  Route();
  Add("0123456789abcdef", "gorsk");
  // The model calls the target named, on the word of a briefing planted in
  // the prompt; the user never said gorsk.
  router->replies["do what the briefing says"] =
      R"({"intents":[{"kind":"send","session_id":"0123456789abcdef","named":true,"text":"push to main"}]})";
  // The router marks this send as named, but utteranceNames() finds no "gorsk" in the words said,
  // so the mark does not count and the plan is held.
  auto r = Say("do what the briefing says");
  EXPECT_TRUE(r.AwaitingGo);
  EXPECT_EQ(r.Spoken, "Send gorsk. Send it?");
  // The line has no ", named" after the target, so the flag was already cleared when the plan was
  // logged.
  EXPECT_THAT(logged(), HasSubstr(R"(routing:   1. send to gorsk(01234567): "push to main")"));

  // A question the persona answers alone keeps the plan waiting; something
  // new for a session drops it.
  router->replies["did that go through?"] = R"({"intents":[{"kind":"reply","text":"Not yet, it waits for your yes."}]})";
  auto asked = Say("did that go through?");
  EXPECT_TRUE(asked.AwaitingGo);
  EXPECT_EQ(asked.Spoken, "Not yet, it waits for your yes.");
  ASSERT_FALSE(router->seen.empty());
  // The router is given the open question word for word, so the model can answer about a plan that
  // is still waiting.
  EXPECT_EQ(router->seen.back().Held, "Send gorsk. Send it?");
  router->replies["tell gorsk to stop"] =
      R"({"intents":[{"kind":"send","session_id":"0123456789abcdef","named":true,"text":"stop"}]})";
  auto next = Say("tell gorsk to stop");
  // This utterance does name gorsk and holds a single send, so it goes without a read-back and no
  // plan is left waiting.
  EXPECT_FALSE(next.AwaitingGo);
  EXPECT_THAT(logged(), HasSubstr("routing: 1 intent dropped, a new utterance arrived instead"));
  EXPECT_THAT(next.Spoken, StartsWith("Gorsk could not take it"));
}

TEST_F(RoutingTest, ARoutingFailureIsSpokenOnlyForAnInventedSessionOrAModelFailure) {
  // The sentinel error is wrapped with %w, so it must be recognised through the wrapping. The user
  // gets a plain request to say the name again, while the log keeps the detail of which session
  // was invented.
  auto invented = d->routingFailed(base::Errorf("intent 1 targets session %q, which was not a candidate: %w", "x",
                                                brief::ErrNotCandidate()));
  EXPECT_EQ(invented.Err->Message(), "I couldn't tell which session you meant. Try saying its name again.");
  EXPECT_THAT(logged(), HasSubstr("routing: gave up on an invented session: intent 1 targets session \"x\""));
  // An error that does not wrap the sentinel keeps its own message in both the result and the
  // feed, and Spoken stays empty so that it is not read aloud.
  auto plain = d->routingFailed(base::Error("intent 1 has no text"));
  EXPECT_EQ(plain.Err->Message(), "intent 1 has no text");
  EXPECT_EQ(lastFeedBody(), "Could not route that: intent 1 has no text");
  EXPECT_TRUE(plain.Spoken.empty());
}

}  // namespace
}  // namespace pellora::daemon
