// The backlog beyond the store: traits and the sorter's checks, keeping a
// briefing, speech health, playback with its audio in flight, and clearing.
#include "daemon/turn/backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <functional>
#include <thread>

#include "backlog/audio.h"
#include "backlog/store.h"
#include "base/files.h"
#include "base/log.h"
#include "base/signal.h"
#include "brief/roles.h"
#include "voice/engine.h"
#include "config/config.h"
#include "config/testenv.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/routing/routing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/speech.h"
#include "json/parse.h"
#include "json/record.h"
#include "net/server.h"
#include "voice/queue.h"

namespace pellora::daemon {
namespace {

// Builds a record with fixed identity "api" and project "shop", which later expectations spell
// out, as in "Api here. One." and "from api (shop)". Without a kind the record looks like a fresh
// turn, so a kind found on it after keeping came from keepBriefing.
protocol::BacklogItem Briefing(const std::string& id, const std::string& text, const std::string& kind = "",
                               const std::string& from = "") {
  protocol::BacklogItem item;
  item.id = id;
  item.session_id = "s-" + id;
  item.project = "shop";
  item.identity.name = "api";
  item.text = text;
  // The time has to be recent, because keepBriefing refuses turns past the twelve-hour limit. The
  // test of an aged turn overwrites this field with a time 13 hours back.
  item.ts = base::Time::Now();
  item.kind = kind;
  item.kind_from = from;
  // Ten seconds counts as short for needsModel when the first guess is firm. The test of that rule
  // raises it to 26 to flip the answer.
  item.spoken_seconds = 10;
  return item;
}

// Each call judges the same untouched record, because judgeSort takes it by const reference and
// hands the changed traits back. A refused part adds one problem and leaves the other parts to be
// applied.
TEST(SortJudgementTest, EachPartOfTheAnswerIsCheckedOnItsOwn) {
  protocol::BacklogItem decision =
      Briefing("u1", "Should I ship the checkout refactor today?", "decision", "wording");
  // The offered list bounds what the model may answer. For a decision it holds the two ask kinds,
  // so "snag" is refused below although it is a kind the daemon uses elsewhere.
  auto offered = offeredKinds(decision);
  EXPECT_EQ(offered, (std::vector<std::string>{"decision", "question"}));
  // A refused kind leaves the first guess in place, yet the traits still come back as refined.
  // That matters because needsModel is false for a refined record, so a bad answer is not asked
  // for again.
  auto snag = judgeSort(decision, offered, false, "snag", "ship the checkout", "", "");
  EXPECT_EQ(snag.problems, std::vector<std::string>{"kind snag not offered"});
  EXPECT_EQ(snag.traits.kind, "decision");
  EXPECT_TRUE(snag.traits.refined);

  // The word "ship" does stand in the text, but a one-word quote does not carry the kind. The gist
  // is judged apart from it and is still applied.
  auto quoted = judgeSort(decision, offered, false, "question", "ship", "Shipping the checkout refactor", "");
  ASSERT_EQ(quoted.problems.size(), 1u);
  EXPECT_EQ(quoted.problems[0], "kind question quoted words not in the briefing: ship");
  EXPECT_EQ(quoted.traits.gist, "Shipping the checkout refactor");

  // Here the quote is four running words of the briefing, so the kind is taken. The source changes
  // from "wording" to "model" and the urgency follows the new kind.
  auto accepted = judgeSort(decision, offered, false, "question", "ship the checkout refactor", "", "");
  EXPECT_TRUE(accepted.problems.empty());
  EXPECT_EQ(accepted.traits.kind_from, "model");
  EXPECT_EQ(accepted.traits.urgency, 1);

  // The gist has fifteen words and is refused for its length alone. The three-word quote passes,
  // so exactly one problem is left.
  auto longGist = judgeSort(decision, offered, false, "decision", "ship the checkout",
                            "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen",
                            "");
  EXPECT_EQ(longGist.problems, std::vector<std::string>{"gist too long"});

  // A copy is lengthened so that the calls above keep their ten-second record. Whether a short
  // form is wanted is still told to judgeSort by its own argument, true in the two calls below.
  protocol::BacklogItem longer = decision;
  longer.spoken_seconds = 40;
  // The short form is not empty, but it turns a question into a statement, and a listener would
  // not learn that an answer is wanted. An empty one gets a different problem, "no short version".
  auto dropped = judgeSort(longer, offered, true, "decision", "ship the checkout", "", "The refactor is ready.");
  EXPECT_EQ(dropped.problems, std::vector<std::string>{"short version dropped the ask"});
  auto none = judgeSort(longer, offered, true, "decision", "ship the checkout", "", "");
  EXPECT_EQ(none.problems, std::vector<std::string>{"no short version"});
  // Without a short form wanted, the model's is ignored.
  EXPECT_TRUE(judgeSort(decision, offered, false, "decision", "ship the checkout", "", "").problems.empty());
}

// Two things let a record skip the model: a first guess firm enough for its length, or an answer
// already applied. Both are tried by changing one field at a time.
TEST(SortJudgementTest, AFirmSimpleShortFirstGuessNeedsNoModel) {
  protocol::BacklogItem waiting = Briefing("u1", "The build is waiting for your permission.", "question", "waiting");
  EXPECT_FALSE(needsModel(waiting));
  // Only the length changes, from 10 to 26 seconds, so the limit for a firm guess lies between the
  // two.
  waiting.spoken_seconds = 26;
  EXPECT_TRUE(needsModel(waiting));
  // This record is as short as the first one, at ten seconds, but its kind was guessed from
  // "tests", and that source is not enough to skip the model.
  protocol::BacklogItem tests = Briefing("u2", "The tests failed.", "snag", "tests");
  EXPECT_TRUE(needsModel(tests));
  // The refined mark outweighs the weak source, which keeps a sorted record from going round
  // again.
  tests.refined = true;
  EXPECT_FALSE(needsModel(tests));
}

// The spoken forms use number words and the screen forms use digits. In both, the first argument
// counts briefings and the second counts sessions that need the user, and each picks its own
// singular or plural.
TEST(ClearWordsTest, CountsAreSpelledAndSessionsThatNeedYouNamed) {
  EXPECT_EQ(clearQuestion(3, 2), "Clear all three briefings? Two sessions still need you, and they'll stay. Say yes.");
  EXPECT_EQ(clearQuestion(1, 0), "Clear the one briefing waiting? Say yes.");
  EXPECT_EQ(clearedWords(3, 2), "Cleared. Two sessions still need you.");
  // Zero cleared is a case of its own: the briefings went between the question and the answer. The
  // count of sessions that need the user is still spoken after it.
  EXPECT_EQ(clearedWords(0, 1), "They'd already gone. One session still needs you.");
  EXPECT_EQ(clearScreenWords(3, 2), "Clear 3 briefings? 2 sessions still need you; they stay.");
  EXPECT_EQ(clearScreenWords(0, 0), "Clear 0 briefings?");
  EXPECT_EQ(clearScreenWords(1, 1), "Clear 1 briefing? 1 session still needs you; it stays.");
  EXPECT_EQ(clearCountSaid(3, 2), "Cleared 3 briefings. 2 sessions still need you.");
  EXPECT_EQ(clearCountSaid(0, 0), "Nothing's waiting.");
  // Numbers are spelled only up to a point: 21 becomes a hyphenated word, while 140 stays in
  // digits.
  EXPECT_EQ(numberWord(21), "twenty-one");
  EXPECT_EQ(numberWord(140), "140");
}

TEST(ClearWordsTest, PlainCommandsAndReplies) {
  // Lower case and no punctuation give "okay clear my briefings please", then the leading filler
  // and the trailing " please" are cut. What is left is the form that commands are compared with.
  EXPECT_EQ(plainCommand("Okay, clear my briefings, please!"), "clear my briefings");
  // Seven words are one past the limit of six, so the result is empty and a long sentence cannot
  // match a command.
  EXPECT_EQ(plainCommand("one two three four five six seven"), "");
  EXPECT_EQ(classifyReply("Yes."), "go");
  EXPECT_EQ(classifyReply("no thanks"), "no");
  EXPECT_EQ(classifyReply("just now"), "other");  // no yes or no in it
  EXPECT_EQ(classifyReply("what's the weather"), "other");
}

// Drives speechHealth by hand, first through probes of the local engine and then through failed
// and successful speech. What counts is the change between states, so a repeated probe must not
// add a line.
TEST(SpeechHealthTest, SpellsAndProbesAreLoggedOnce) {
  std::vector<std::string> lines;
  std::mutex m;
  // The sink captures the list and the mutex by reference. Both are declared before it and so
  // outlive it.
  base::LogFunc logf(base::LogFunc::Sink([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  }));
  speechHealth h;
  // An engine that is down from the first probe on gives no line, however often it is probed. The
  // first line comes when it answers, and reads "0s down" because the probes follow each other at
  // once.
  EXPECT_FALSE(h.localProbed(false, "http://127.0.0.1:1", logf));
  EXPECT_FALSE(h.localProbed(false, "http://127.0.0.1:1", logf));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(h.localProbed(true, "http://127.0.0.1:1", logf));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("engine: the local engine at http://127.0.0.1:1 is answering again, after 0s down"),
            std::string::npos);
  EXPECT_FALSE(h.localProbed(false, "http://127.0.0.1:1", logf));
  EXPECT_NE(lines.back().find("stopped answering"), std::string::npos);

  // The probe lines are dropped so that the indexes below count speech lines alone: three failures
  // and one recovery make four.
  lines.clear();
  // The snapshot keeps the latest error, "boom 2", while the first log line keeps the one that
  // began the spell, "boom 0". The third line carries the running count of 3.
  for (int i = 0; i < 3; ++i) h.failed("u" + std::to_string(i), base::Error("boom " + std::to_string(i)), logf);
  auto snap = h.read();
  EXPECT_TRUE(snap.failing);
  EXPECT_EQ(snap.failures, 3);
  EXPECT_EQ(snap.lastErr, "boom 2");
  h.succeeded(logf);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("SPEECH FAILING: every speech engine failed for u0: boom 0."), std::string::npos);
  EXPECT_NE(lines[2].find("(3 failures since "), std::string::npos);
  EXPECT_NE(lines[3].find("speech: working again after 3 failure(s) over "), std::string::npos);
  EXPECT_FALSE(h.read().failing);
}

// A daemon with the log engine, a state directory of its own and
// summarising off; Run is not started.
class BacklogDaemonTest : public testing::Test {
 protected:
  // Virtual so that a derived fixture can change the settings. SetUp runs after construction, so
  // the call there reaches the override. Port 0 lets the system pick a free port, which keeps test
  // runs apart.
  virtual std::string Config() const {
    return R"({"engine":"log","summarize":false,"listen_addr":"127.0.0.1:0","pairing":"off"})";
  }
  // The order is fixed: the file must be in the sandbox before Load reads it, and the daemon is
  // made from the loaded result. A failed ASSERT here makes gtest skip the test body, so tests may
  // use the daemon without checking it.
  void SetUp() override {
    config::testing::Sandbox::Write(sandbox.state() + "/config.json", Config());
    auto loaded = config::Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    cfg = std::make_unique<config::Resolved>(std::move(*loaded));
    auto made = Daemon::New(*cfg, logger, "test");
    ASSERT_TRUE(made) << made.error().Message();
    d = std::move(*made);
  }
  // Lines queued from now on are spoken with no word to the daemon, so that
  // what is in flight stays until the test moves it.
  void HoldSpeech() {
    // With the daemon's own callbacks replaced, a record in flight moves only when the test calls
    // backlogAudioSent, digestGoingOut, onAudioReady or restoreBacklogInFlight itself. Call this
    // before the line is queued, or the daemon may already have heard of it.
    d->queue->SetCallbacks([](const voice::Item&, const voice::Bytes&, const std::string&) { return false; },
                           [](const voice::Item&, const base::Status&) {});
  }
  // The daemon's log lines from now on, for Logged.
  void CaptureLog() {
    // The sink holds its own share of the buffer, so the buffer lives as long as the log function
    // does. The lock is needed because daemon threads write while the test searches.
    d->logf = base::LogFunc(base::LogFunc::Sink([lines = lines](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->all.emplace_back(line);
    }));
  }
  // Matches a part of any line since CaptureLog, and lines are not dropped in between. Without
  // CaptureLog the buffer stays empty and this is false for every text, so an expected absence
  // means something only after that call.
  bool Logged(std::string_view part) {
    std::lock_guard lock(lines->mu);
    return std::any_of(lines->all.begin(), lines->all.end(),
                       [part](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Asks Items, not Waiting. A briefing counted as heard with a digest is still in Items while
  // Count leaves it out, so this tells that a briefing is stored, not that it is still owed.
  bool Waits(const std::string& id) {
    auto items = d->backlog->Items();
    return std::any_of(items.begin(), items.end(), [&id](const protocol::BacklogItem& i) { return i.id == id; });
  }
  struct logLines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  std::shared_ptr<logLines> lines = std::make_shared<logLines>();
  // Goes through keepBriefing and not straight to the store, so the briefing also gets its traits
  // and may be queued for speech made ahead. The id comes from the daemon, as it would for a real
  // turn.
  void Keep(const std::string& text, bool needs_input = false) {
    protocol::BacklogItem item = Briefing(d->nextUtteranceID(), text);
    item.needs_input = needs_input;
    d->keepBriefing(item, {}, "");
  }
  // Members are destroyed in reverse order, so the daemon goes first, while its settings, its
  // logger and the state directory still exist. Keep the daemon declared last.
  config::testing::Sandbox sandbox;
  base::Logger logger{2};
  std::unique_ptr<config::Resolved> cfg;
  std::unique_ptr<Daemon> d;
};

// No sorter is set, so no model answer will ever come, and the first guess has to count as final.
// A record left unrefined here would wait for a sorter for good.
TEST_F(BacklogDaemonTest, KeptBriefingsGetTraitsAndWithoutASorterAreRefined) {
  Keep("The tests failed in checkout.");
  auto items = d->backlog->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].kind.empty());
  EXPECT_GT(items[0].spoken_seconds, 0);
  EXPECT_TRUE(items[0].refined);
}

TEST_F(BacklogDaemonTest, StatusSaysSilentForTheLogEngineAndFailingAfterFailures) {
  auto st = d->speechStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "silent");
  // The failures are reported straight to the health record, with no speech tried. After three in
  // a row "failing" takes the place of "silent", and the detail carries the count and the last
  // error.
  for (int i = 0; i < 3; ++i) d->speech->failed("u1", base::Error("engine down"), d->logf);
  st = d->speechStatus();
  EXPECT_EQ(st->state, "failing");
  EXPECT_EQ(st->detail, "every engine failed, 3 time(s) in a row: engine down");
}

TEST_F(BacklogDaemonTest, PlayingANamedBriefingTakesItOutAndAnUnheardLineIsPutBack) {
  CaptureLog();
  Keep("First briefing.");
  Keep("Second briefing.");
  auto items = d->backlog->Waiting();
  ASSERT_EQ(items.size(), 2u);
  // The ids are copied before anything plays, because a played briefing leaves the store and could
  // not be looked up there afterwards.
  std::string first = items[0].id, second = items[1].id;
  HoldSpeech();
  protocol::BacklogPlay play;
  play.item_id = first;
  // The handler is called directly with no client, which leaves out the check made on incoming
  // messages. Naming an id takes just that briefing off the store, so the count falls from 2 to 1.
  d->handleBacklogPlay(nullptr, play);
  EXPECT_EQ(d->backlog->Count(), 1u);
  // A skip queues the next line while the first is still in flight: both
  // have records of their own, and each is put back when no one hears it.
  d->handleBacklogSkip(nullptr);
  EXPECT_EQ(d->backlog->Count(), 0u);
  // The last argument is the number of apps the audio reached. With 0 the line goes back under its
  // own id, and the second line, still out, is not touched: the count goes from 0 to 1, then to 2.
  d->backlogAudioSent(first, base::seconds(3), 0);
  EXPECT_EQ(d->backlog->Count(), 1u);
  EXPECT_TRUE(Logged("backlog: put back " + first + ", its audio went to no one"));
  d->backlogAudioSent(second, base::seconds(3), 0);
  EXPECT_EQ(d->backlog->Count(), 2u);
  EXPECT_TRUE(Logged("backlog: put back " + second + ", its audio went to no one"));
  // Played again by id after it went back: still there; an unknown id is
  // answered, not played.
  play.item_id = "u-gone";
  // An unknown id must not fall through to playing the next briefing or a digest, either of which
  // would be a surprise to whoever tapped one item. The unchanged count shows that nothing was
  // taken.
  d->handleBacklogPlay(nullptr, play);
  EXPECT_EQ(d->backlog->Count(), 2u);
}

TEST_F(BacklogDaemonTest, TheLastAppLeavingPutsBackEveryLineInFlight) {
  Keep("One.");
  Keep("Two.");
  HoldSpeech();
  d->handleBacklogSkip(nullptr);
  d->handleBacklogSkip(nullptr);
  EXPECT_EQ(d->backlog->Count(), 0u);
  // One call empties the whole set of lines in flight. With no app left no further event would
  // come for them, and both briefings would be lost.
  d->restoreBacklogInFlight("the last client left before it finished");
  EXPECT_EQ(d->backlog->Count(), 2u);
}

TEST_F(BacklogDaemonTest, ClearingTakesEveryBriefingOffAndAnEmptyListClearsNothing) {
  Keep("One.");
  Keep("Two.");
  Keep("Three.");
  // One id clears one briefing and leaves two. The second number of the pair is the count of
  // sessions that still need the user, 0 here because Keep leaves needs_input false.
  auto [cleared, needYou] = d->clearBriefings({d->backlog->Items()[0].id}, "cli");
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(needYou, 0);
  EXPECT_EQ(d->backlog->Count(), 2u);
  // Empty braces at this level take off everything left, here 2. That differs from the route
  // tested next, where an "ids" list that is present but empty clears nothing.
  EXPECT_EQ(d->clearBriefings({}, "cli").first, 2);
  EXPECT_EQ(d->backlog->Count(), 0u);
}

TEST_F(BacklogDaemonTest, ClearRouteTakesNoBodyAsAllAndAnEmptyListAsNothing) {
  Keep("One.");
  Keep("Two.");
  Keep("Three.");
  // Calls the route handlers without a server. A body that does not parse gives a default value
  // instead of reading a failed result, so the test reports the broken body and goes on.
  auto call = [&](bool post, const std::string& body) {
    net::ResponseWriter w;
    net::ServerRequest r;
    r.body = body;
    if (post) d->handleClear(w, r);
    else d->handleClearState(w, r);
    EXPECT_EQ(w.Status(), 200) << w.Body();
    auto v = json::Parse(w.Body());
    EXPECT_TRUE(v) << w.Body();
    return v ? *v : json::Value();
  };
  // Reading the state clears nothing: the next call still finds all three waiting.
  auto state = call(false, "");
  EXPECT_EQ(state["waiting"], 3);
  EXPECT_EQ(state["said"], "Clear 3 briefings?");
  // An empty list names no briefing, so nothing goes and three stay. It must be told apart from a
  // missing body, which means all, or a client with nothing selected would wipe the backlog.
  auto none = call(true, R"({"ids": []})");
  EXPECT_EQ(none["cleared"], 0);
  EXPECT_EQ(none["waiting"], 3);
  EXPECT_EQ(none["said"], "Nothing's waiting.");
  auto one = call(true, R"({"ids": [")" + d->backlog->Items()[0].id + R"("], "via": "test"})");
  EXPECT_EQ(one["cleared"], 1);
  // With no body the two that are left go: three kept, less the one cleared by id.
  auto all = call(true, "");
  EXPECT_EQ(all["cleared"], 2);
  EXPECT_EQ(all["waiting"], 0);
  EXPECT_EQ(all["said"], "Cleared 2 briefings.");
  // The helper expects status 200, so the refused request needs a writer and a request of its own.
  net::ResponseWriter bad;
  net::ServerRequest badReq;
  badReq.body = "not json";
  d->handleClear(bad, badReq);
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_NE(bad.Body().find("bad request: "), std::string::npos);
}

TEST_F(BacklogDaemonTest, TheSpokenClearAsksFirstAndKeepsOnNo) {
  Keep("One.");
  Keep("Two.");
  Keep("Three.");
  // The first result is the words to speak, the second whether the utterance was taken as part of
  // the clear talk. Asking removes nothing; the count is still 3 after the "no" further down.
  auto [asked, handled] = d->clearUtterance("clear my briefings");
  EXPECT_TRUE(handled);
  EXPECT_EQ(asked, "Clear all three briefings? Say yes.");
  auto [kept, keptHandled] = d->clearUtterance("no thanks");
  EXPECT_TRUE(keptHandled);
  EXPECT_EQ(kept, "Okay, they'll keep.");
  EXPECT_EQ(d->backlog->Count(), 3u);
  // Starting with "clear" is not enough. An utterance about something else is left unhandled, so
  // that it can be dealt with as ordinary speech.
  EXPECT_FALSE(d->clearUtterance("clear the screen").second);
  (void)d->clearUtterance("clear my briefings");
  // The "no" closed the first question, so it was asked again just before. This "yes" answers that
  // second question, and only now do the briefings go.
  auto [done, doneHandled] = d->clearUtterance("yes");
  EXPECT_EQ(done, "Cleared.");
  EXPECT_EQ(d->backlog->Count(), 0u);
}

TEST_F(BacklogDaemonTest, CandidatesPutTheSpokenContextFirstAndLeaveOutNestedAndProcesslessSessions) {
  // The same session is given twice on purpose. It appears once in the list below, so the spoken
  // context is reduced to one entry for each session.
  d->rememberSpoken("digest", {Daemon::coveredSession{"gone", "t1", "old", "shop", "", "Done.", false},
                               Daemon::coveredSession{"gone", "t1", "old", "shop", "", "Done.", false}});
  // Sets a process id and an answer for both sessions made with it, so "nested" differs from
  // "recent" only in its nested flag and must be left out for that reason.
  auto answered = [&](const std::string& id, bool nested) {
    d->reg->Update(id, [&](registry::Session& s) {
      s.LastSeen = base::Time::Now();
      s.Nested = nested;
      s.ClaudePID = 4242;
      protocol::Answer a;
      a.turn_id = "t-" + id;
      a.spoken = "Briefing of " + id + ".";
      s.LastAnswer = a;
    });
  };
  answered("recent", false);
  answered("nested", true);
  // This session has neither a process nor an answer, only a time, and is left out as well. Of the
  // four sessions named, two remain.
  d->reg->Update("quiet", [](registry::Session& s) { s.LastSeen = base::Time::Now(); });
  auto list = d->candidates();
  ASSERT_EQ(list.size(), 2u);
  // The session from the spoken context comes first although it is not in the registry. For the
  // same reason it is not live and has a zero time, so a reader of LastSeen must expect zero.
  EXPECT_EQ(list[0].SessionID, "gone");
  EXPECT_TRUE(list[0].InContext);
  EXPECT_FALSE(list[0].Live);
  EXPECT_TRUE(list[0].LastSeen.IsZero());
  EXPECT_EQ(list[1].SessionID, "recent");
  EXPECT_FALSE(list[1].InContext);
  EXPECT_EQ(list[1].Text, "Briefing of recent.");
}

// An engine that hands back "audio" of the text at once, counting calls.
class CountingEngine : public voice::Engine, public voice::Synthesizer {
 public:
  std::string Name() const override { return "test"; }
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override {
    return std::vector<std::string>{"v1"};
  }
  base::Status PlayAudio(const base::Context&, const voice::Bytes&, const std::string&) override { return {}; }
  // The clip is the text itself as bytes, so a test can turn stored audio back into a string and
  // compare the exact words that were to be spoken.
  base::Result<voice::Clip> Synthesize(const base::Context&, const std::string& text, const std::string&) override {
    ++calls;
    return voice::Clip{voice::Bytes(text.begin(), text.end()), "audio/mpeg"};
  }
  std::atomic<int> calls{0};
};

// A digester that holds its answer until released, counting calls.
class HeldDigester : public brief::Digester {
 public:
  // The call is counted before the wait, so calls tells how many were begun. If the context ends
  // before the signal is closed, an error comes back, which is how an abandoned job ends. With the
  // signal closed beforehand the answer comes at once.
  base::Result<std::string> Digest(const base::Context& ctx, const brief::DigestInput& input) override {
    ++calls;
    if (hold.Wait(ctx)) return base::Sprintf("Digest of %d.", input.Items.size());
    return base::Fail(base::Error("cancelled"));
  }
  base::Signal hold;
  std::atomic<int> calls{0};
};

TEST_F(BacklogDaemonTest, ADigestJobIsJoinedThenCachedAndAbandonedWhenTheSetChanges) {
  auto digester = std::make_shared<HeldDigester>();
  auto engine = std::make_shared<CountingEngine>();
  d->digester = digester;
  d->queue->SetEngine(engine);
  Keep("One.");
  Keep("Two.");
  auto waiting = d->backlog->Waiting();
  std::string key = backlogItemKey(waiting);
  EXPECT_EQ(key, waiting[0].id + "," + waiting[1].id);

  // The last argument says that the caller waits for the job, and such a caller leaves again
  // through digestJobDone. The second request has the same key, so it gets the same job and starts
  // no second model call.
  auto [first, firstReused] = d->digestJobFor(waiting, key, "test", true);
  auto [joined, joinedReused] = d->digestJobFor(waiting, key, "test", true);
  EXPECT_FALSE(firstReused);
  EXPECT_TRUE(joinedReused);
  EXPECT_EQ(first, joined);
  // Both callers leave while the digester is still held. The job is not abandoned for that: it
  // finishes once released, and its text and audio are there below.
  d->digestJobDone(first);
  d->digestJobDone(joined);
  digester->hold.Close();
  // Text and audio belong to the job's task until done fires, so they may be read only after this
  // wait. The digest's speech is part of the job, which is why the audio is already there.
  ASSERT_TRUE(first->done.WaitFor(base::seconds(30)));
  EXPECT_EQ(first->text, "Digest of 2.");
  EXPECT_FALSE(first->audio.empty());

  // Cached: a finished job without a start time, no new model call.
  auto [cached, cachedReused] = d->digestJobFor(waiting, key, "test", true);
  EXPECT_TRUE(cachedReused);
  EXPECT_TRUE(cached->started.IsZero());
  EXPECT_TRUE(cached->done.IsClosed());
  // Three requests for one key, the first, the joined and the cached one, cost a single model
  // call.
  EXPECT_EQ(digester->calls.load(), 1);

  // Another order is another key; a job nobody waits for is abandoned.
  std::vector<protocol::BacklogItem> reversed{waiting[1], waiting[0]};
  // A fresh digester whose signal is still open keeps the next job hanging, so it is certainly
  // unfinished when the following request replaces it.
  auto held = std::make_shared<HeldDigester>();
  d->digester = held;
  auto [other, otherReused] = d->digestJobFor(reversed, backlogItemKey(reversed), "test", false);
  EXPECT_FALSE(otherReused);
  auto [third, thirdReused] = d->digestJobFor({waiting[0]}, waiting[0].id, "test", false);
  EXPECT_FALSE(thirdReused);
  // This digester has not been released yet, so the job can only have ended by cancellation, and
  // that is why an error is expected.
  ASSERT_TRUE(other->done.WaitFor(base::seconds(30)));
  EXPECT_TRUE(other->err.has_value());
  held->hold.Close();
  // The last job is waited for so that its task is done before the fixture takes the daemon down.
  ASSERT_TRUE(third->done.WaitFor(base::seconds(30)));
}

TEST_F(BacklogDaemonTest, ATappedDigestIsCountedOnSendingAndOwedAgainWhenTheLastAppLeaves) {
  auto digester = std::make_shared<HeldDigester>();
  // Closed before use, so the digest is made without delay and the test waits only for the
  // daemon's own tasks.
  digester->hold.Close();
  d->digester = digester;
  d->queue->SetEngine(std::make_shared<CountingEngine>());
  Keep("One.");
  Keep("Two.");
  HoldSpeech();
  d->handleBacklogPlay(nullptr, protocol::BacklogPlay{});
  std::shared_ptr<backlogInFlight> out;
  // Polls for up to 30 seconds, 3000 rounds of 10 ms. The lock covers only the read of the
  // pointer, and the sleep is outside it, since the daemon needs the same lock to set digestOut.
  for (int i = 0; i < 3000 && !out; ++i) {
    {
      std::lock_guard lock(d->mu);
      out = d->kept->digestOut;
    }
    if (!out) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->digest);
  EXPECT_EQ(out->digest->size(), 2u);
  EXPECT_EQ(d->backlog->Count(), 2u);  // a digest takes nothing off the store

  // An app that never stated its presence cannot report heard: counted on
  // sending.
  auto app = std::make_shared<hubClient>(nullptr);
  // The app has to be in the hub before the digest goes out, because who is connected decides
  // whether sending alone counts as heard.
  d->hub->add(app);
  d->digestGoingOut(out->queueID, "a" + out->queueID);
  // The two numbers differ here: none is owed any more, but both records are still stored. That is
  // what lets the next call make them owed again without putting anything back.
  EXPECT_EQ(d->backlog->Count(), 0u);
  EXPECT_EQ(d->backlog->Items().size(), 2u);
  d->restoreBacklogInFlight("the last client left before it finished");
  EXPECT_EQ(d->backlog->Count(), 2u);
}

// An engine whose every synthesis waits until it is let go.
class BacklogHeldEngine : public CountingEngine {
 public:
  // Closing the first signal tells the test that synthesis has begun, so the line has left the
  // queue. The result of the wait is ignored: an ended context also lets the call go on and return
  // a clip.
  base::Result<voice::Clip> Synthesize(const base::Context& ctx, const std::string& text,
                                       const std::string& voice) override {
    started.Close();
    (void)go.Wait(ctx);
    return CountingEngine::Synthesize(ctx, text, voice);
  }
  base::Signal started;
  base::Signal go;
};

// A digester whose every call hangs for 40 s, unless its context ends
// first, counting calls.
class HangingDigester : public brief::Digester {
 public:
  // The wait is true when the context ended first, and its error is passed on. The late text would
  // come only if nobody cut the call short, and it would then show up among the spoken records.
  base::Result<std::string> Digest(const base::Context& ctx, const brief::DigestInput&) override {
    ++calls;
    if (!ctx.WaitFor(base::seconds(40))) return std::string("A digest, 40 seconds late.");
    return base::Fail(*ctx.Err());
  }
  std::atomic<int> calls{0};
};

// The "speaking" records the app has been sent so far, as session/text, in
// order; `seen` gathers them across calls.
const std::vector<std::string>& spokenTo(hubClient& app, std::vector<std::string>& seen) {
  // Takes whatever is there without blocking. Frames taken are gone from the channel, so the
  // caller must pass the same list each time to keep the full order.
  while (auto frame = app.send.TryReceive()) {
    // A frame can hold another kind of content, in which case the pointer is null and the frame is
    // passed over.
    auto* v = std::get_if<std::shared_ptr<const json::Value>>(&frame->json);
    if (v && *v && (**v).value("type", "") == "speaking") {
      seen.push_back((**v).value("session_id", "") + "/" + (**v).value("text", ""));
    }
  }
  return seen;
}

// The digest of two waiting briefings hangs for 40 s: the tap waits its
// 35 s, then the briefings play one at a time, each once and in order and
// each in flight while it is out; the model had its two tries of 20 s, and
// no digest is spoken, then or when the job ends.
TEST_F(BacklogDaemonTest, ADigestThatHangsIsPlayedOneAtATimeAfterTheTapsWait) {
  CaptureLog();
  auto digester = std::make_shared<HangingDigester>();
  d->digester = digester;
  d->queue->SetEngine(std::make_shared<CountingEngine>());
  auto app = std::make_shared<hubClient>(nullptr);
  d->hub->add(app);
  Keep("One.");
  Keep("Two.");
  auto ids = d->backlog->Waiting();
  ASSERT_EQ(ids.size(), 2u);
  // Looks every 10 ms and once more at the end, so a condition met just before the deadline still
  // counts. The condition is therefore called again after it has succeeded and must bear that.
  auto within = [](int seconds, const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         !done() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  // The tap comes once the digest made ahead is being made, and joins it.
  ASSERT_TRUE(within(30, [&] { return Logged("making the digest for 2 briefings, ahead of being asked for"); }));
  const auto tapped = std::chrono::steady_clock::now();
  d->handleBacklogPlay(app, protocol::BacklogPlay{});

  std::vector<std::string> seen;
  std::vector<bool> inFlight;
  // Each new record is checked once, at the moment it is seen, for whether its briefing is in
  // flight. Starting from the old size avoids checking a line twice, and the second bound keeps
  // the index inside the two ids if more were spoken.
  ASSERT_TRUE(within(90, [&] {
    std::size_t before = seen.size();
    spokenTo(*app, seen);
    for (std::size_t i = before; i < seen.size() && i < ids.size(); ++i) {
      std::lock_guard lock(d->mu);
      inFlight.push_back(d->kept->inFlight.count(ids[i].id) == 1);
    }
    return seen.size() >= 2;
  })) << "spoken: " << testing::PrintToString(seen);
  // Measured from the tap and not from the start of the job, which was already running. A lower
  // bound is enough, since a slow machine only adds time.
  EXPECT_GE(std::chrono::steady_clock::now() - tapped, std::chrono::seconds(35));
  EXPECT_TRUE(Logged("the digest for 2 briefings was not ready 35s after the tap, playing them one at a time instead"));
  // The job outlives the tap's wait: two tries of 20 seconds make 40, against the 35 the tap
  // allows. The test stays until it fails, to see that its end speaks nothing.
  ASSERT_TRUE(within(60, [&] { return Logged("making the digest for 2 briefings failed after "); }));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // what a late job might still do
  spokenTo(*app, seen);
  // Whole lists are compared, so a digest, a repeated line or a changed order would each fail
  // here.
  EXPECT_EQ(seen, (std::vector<std::string>{ids[0].session_id + "/One.", ids[1].session_id + "/Two."}));
  EXPECT_EQ(inFlight, (std::vector<bool>{true, true}));
  EXPECT_EQ(digester->calls.load(), 2) << "two tries of 20 s each, and no other job";
  EXPECT_EQ(d->backlog->Count(), 0u);
  EXPECT_FALSE(Logged("going out"));
}

TEST_F(BacklogDaemonTest, AnAgedTurnIsNotKeptAndNothingIsMadeForIt) {
  CaptureLog();
  protocol::BacklogItem old = Briefing(d->nextUtteranceID(), "The linter found nothing.");
  // Thirteen hours back is one hour past the limit named in the log line below. The age is taken
  // from the turn's own time, not from when it reached the daemon.
  old.ts = base::Time::Now().Add(-base::hours(13));
  d->keepBriefing(old, {}, "");
  EXPECT_TRUE(Logged("backlog: briefing " + old.id + " from api (shop) not kept: it dates from "));
  EXPECT_TRUE(Logged("past the backlog's age limit of 12h0m0s"));
  EXPECT_FALSE(Logged("retained briefing"));
  EXPECT_TRUE(d->backlog->Items().empty());
  // The speech queue must stay empty too, or the engine would be paid for audio that no stored
  // briefing could use.
  EXPECT_FALSE(d->kept->presynth.TryReceive()) << "speech was made ahead for a briefing not kept";
}

TEST_F(BacklogDaemonTest, ALineTheQueueRefusesGoesBack) {
  CaptureLog();
  Keep("One.");
  std::string id = d->backlog->Items()[0].id;
  (void)d->queue->StopWithin(base::seconds(1));
  // The skip takes the briefing off the store before the stopped queue turns its line down.
  // Nothing will ever play that line, so the briefing has to go back at once.
  d->handleBacklogSkip(nullptr);
  EXPECT_TRUE(Logged("backlog: put back " + id + ", its speech could not be queued"));
  EXPECT_TRUE(Waits(id));
}

TEST_F(BacklogDaemonTest, ALinePutBackLeavesTheQueueAndIsQueuedOnceWhenTakenAgain) {
  auto engine = std::make_shared<BacklogHeldEngine>();
  d->queue->SetEngine(engine);
  HoldSpeech();
  Keep("One.");
  Keep("Two.");
  auto items = d->backlog->Waiting();
  d->handleBacklogSkip(nullptr);  // the first is being spoken
  // Waits until the first line is with the engine. Before that it might still be in the queue, and
  // the depth checked below could be 2 instead of 1.
  ASSERT_TRUE(engine->started.WaitFor(base::seconds(10)));
  d->handleBacklogSkip(nullptr);  // the second waits in the queue
  ASSERT_EQ(d->queue->Depth(), 1u);
  // Putting a briefing back has to pull its line out of the queue as well. Otherwise the line
  // would be spoken once from the old entry and again when the briefing is next taken.
  d->restoreBacklogInFlight("the last client left before it finished");
  EXPECT_EQ(d->backlog->Count(), 2u);
  EXPECT_EQ(d->queue->Depth(), 0u) << "a line put back stayed queued";
  d->handleBacklogSkip(nullptr);
  // The condition accepts everything, so this returns all that is queued. One entry shows that the
  // briefing taken again has no leftover beside it.
  auto queued = d->queue->Remove([](const voice::Item&) { return true; });
  ASSERT_EQ(queued.size(), 1u);
  // Lets the held synthesis finish, so that no queue work is stuck in the engine when the fixture
  // is torn down.
  engine->go.Close();
}

TEST_F(BacklogDaemonTest, ClearingSomeBriefingsKeepsTheOtherLinesInFlight) {
  HoldSpeech();
  Keep("One.");
  Keep("Two.");
  Keep("Three.");
  auto items = d->backlog->Waiting();
  d->handleBacklogSkip(nullptr);  // the first is out
  // Clears a briefing that is still waiting while another is out. Only the record of the named one
  // may be dropped; without the other's record the report below would have nothing to put back.
  EXPECT_EQ(d->clearBriefings({items[1].id}, "cli").first, 1);
  d->backlogAudioSent(items[0].id, base::seconds(3), 0);
  EXPECT_TRUE(Waits(items[0].id)) << "a line out that nobody heard was lost to a clear of another";
  // Three kept, one cleared, and the line that nobody heard is back, which makes two.
  EXPECT_EQ(d->backlog->Count(), 2u);
}

TEST_F(BacklogDaemonTest, ThePersonasFeedHoldsTheSpokenClearAndTheDigest) {
  Keep("One.");
  Keep("Two.");
  auto [asked, handled] = d->clearUtterance("Clear my briefings");
  ASSERT_TRUE(handled);
  auto [answered, yes] = d->clearUtterance("yes");
  ASSERT_TRUE(yes);
  // The clear above emptied the store, so a new briefing is needed for the digest to cover.
  Keep("Three.");
  auto waiting = d->backlog->Waiting();
  d->speakDigest("Api finished three things.", waiting, {waiting[0].id}, {}, "");
  std::vector<std::pair<std::string, std::string>> feed;
  // Only kind and body are compared, since ids and times differ from run to run.
  for (const auto& e : d->pelloraFeed->history()) feed.emplace_back(e.kind, e.body);
  using entry = std::pair<std::string, std::string>;
  // The user's words stand as they were said, with the capital letter, not in the normal form used
  // for matching. The kept briefings add no entries of their own.
  EXPECT_EQ(feed, (std::vector<entry>{{"user_text", "Clear my briefings"},
                                       {"assistant_text", asked},
                                       {"user_text", "yes"},
                                       {"assistant_text", answered},
                                       {"assistant_text", "Api finished three things."}}));
}

// Pairing required, and only an unpaired app connected.
class UnpairedAppTest : public BacklogDaemonTest {
 protected:
  // Leaves the pairing setting out, so that the default applies; the test checks first that this
  // default does require pairing.
  std::string Config() const override {
    return R"({"engine":"log","summarize":false,"listen_addr":"127.0.0.1:0"})";
  }
  // backlog.json and every file of the audio folder, by name.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    // A file that is missing reads as empty, so one that appears or disappears shows as a
    // difference in the comparison.
    out["backlog.json"] = base::ReadFile(sandbox.state() + "/backlog.json").value_or("");
    for (const auto& f : std::filesystem::directory_iterator(sandbox.state() + "/audio")) {
      out[f.path().filename().string()] = base::ReadFile(f.path().string()).value_or("");
    }
    return out;
  }
};

TEST_F(UnpairedAppTest, SkipAndStopChangeNothingAndAudioThatReachedNobodyGoesBack) {
  ASSERT_TRUE(d->pairingRequired());
  HoldSpeech();
  for (const char* text : {"One.", "Two.", "Three.", "Four."}) Keep(text);
  // Each briefing gets a stored clip, so that lost audio would be noticed too. Four clips and
  // backlog.json make the five files expected below.
  for (const auto& item : d->backlog->Items()) ASSERT_TRUE(d->audio->Put(item.id, std::vector<std::uint8_t>{1, 2}, "audio/mpeg"));
  auto before = Files();
  ASSERT_EQ(before.size(), 5u);
  auto stranger = std::make_shared<hubClient>(nullptr);
  stranger->trusted = false;
  d->hub->add(stranger);
  ASSERT_FALSE(d->clientSeesSessions(*stranger));
  // Sent as a raw message, not by calling the handler as other tests do, because the refusal
  // belongs to the path that messages take.
  d->handleClientMessage(stranger, R"({"type":"backlog_skip"})");
  d->handleClientMessage(stranger, R"({"type":"backlog_stop"})");
  // Contents are compared and not just counts. A briefing taken and put back would leave the count
  // at 4 but could still have rewritten the file.
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(d->backlog->Count(), 4u);
  int refused = 0;
  while (auto frame = stranger->send.TryReceive()) {
    auto* v = std::get_if<std::shared_ptr<const json::Value>>(&frame->json);
    if (v && *v && (**v).value("type", "") == "pairing_required") ++refused;
  }
  EXPECT_EQ(refused, 2);

  // A paired app's skip whose line then reached nobody but the stranger.
  d->handleBacklogSkip(nullptr);
  ASSERT_EQ(d->backlog->Count(), 3u);
  std::string out;
  {
    // The id is copied out under the lock, which ends with this block, before the daemon is called
    // again.
    std::lock_guard lock(d->mu);
    ASSERT_EQ(d->kept->inFlight.size(), 1u);
    out = d->kept->inFlight.begin()->first;
  }
  // HoldSpeech has cut the queue off from the daemon, so the finished audio is handed over by
  // hand. The id must be that of the line in flight, or the daemon could not match it to its
  // record.
  voice::Item line;
  line.ID = out;
  line.Text = "Api here. One.";
  (void)d->onAudioReady(line, voice::Bytes{1, 2, 3}, "audio/mpeg");
  EXPECT_EQ(d->backlog->Count(), 4u) << "audio that reached no app the gate lets hear it was counted heard";
}

// A sorter that answers "snag" and keeps the prompt it was given.
class SnagSorter : public brief::Sorter {
 public:
  // The quoted words do stand in the briefing used below, so the kind is the one thing that can be
  // refused. The composed prompt is kept to check what was offered.
  base::Result<brief::SortResult> Sort(const base::Context&, const brief::SortInput& input) override {
    prompt = input.Compose();
    return brief::SortResult{"snag", "ship the checkout", "", ""};
  }
  std::string prompt;
};

TEST_F(BacklogDaemonTest, TheSorterIsOfferedOnlyTheAskKindsAndASnagIsRefused) {
  CaptureLog();
  auto sorter = std::make_shared<SnagSorter>();
  // The sorter has to be set before the briefing is kept: without one the record would be marked
  // refined at once and the check below would prove nothing.
  d->sorter = sorter;
  protocol::BacklogItem item = Briefing(d->nextUtteranceID(), "Should I ship the checkout refactor today?");
  d->keepBriefing(item, {}, "");
  // Takes the stored copy, because the kind was guessed while keeping and the record built here
  // has none.
  protocol::BacklogItem stored = d->backlog->Items()[0];
  ASSERT_EQ(stored.kind, "decision");
  // Run is not started, so nothing empties the sorting queue, and the step is called directly.
  d->sortOne(base::Context::Background(), stored);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // prompt begins with these two lines.
  EXPECT_EQ(sorter->prompt.rfind("Session: api (project shop)\nKinds you may choose: decision, question\n", 0), 0u)
      << sorter->prompt;
  EXPECT_TRUE(d->backlog->Items()[0].refined);
  EXPECT_TRUE(Logged("; kept the first guess for: kind snag not offered"));
}

TEST_F(BacklogDaemonTest, SpeechMadeAheadIsStoredAndForgottenWithItsBriefing) {
  auto engine = std::make_shared<CountingEngine>();
  d->queue->SetEngine(engine);
  Keep("One.");
  std::string id = d->backlog->Items()[0].id;
  // Makes the speech at once on the test's thread. The spoken line is more than the stored text:
  // the session's name comes first, giving "Api here. One."
  d->presynthOne(base::Context::Background(), d->backlog->Items()[0]);
  auto [audio, type] = d->preparedAudio(id);
  EXPECT_EQ(type, "audio/mpeg");
  EXPECT_EQ(std::string(audio.begin(), audio.end()), "Api here. One.");
  (void)d->backlog->PopID(id);
  // Takes no id: what to drop follows from what the store still holds, so the briefing must be
  // gone from it before this call.
  d->forgetAudioFor();
  EXPECT_TRUE(d->preparedAudio(id).first.empty());
}

TEST_F(BacklogDaemonTest, AfterAnOutageOnlyBriefingsWithoutSpeechAreMadeAgain) {
  Keep("One.");
  Keep("Two.");
  auto items = d->backlog->Waiting();
  std::vector<std::uint8_t> clip{1, 2, 3};
  // Only the first briefing has a clip, so it stands for one whose speech was made before the
  // outage.
  ASSERT_TRUE(d->audio->Put(items[0].id, clip, "audio/mpeg"));
  // Drain what keeping queued, then count what the outage queues.
  while (d->kept->presynth.TryReceive()) {
  }
  d->speakAheadAfterOutage();
  // One entry, for the second briefing, and then an empty queue: a briefing that already has its
  // speech is not made again.
  auto queued = d->kept->presynth.TryReceive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->id, items[1].id);
  EXPECT_FALSE(d->kept->presynth.TryReceive());
}

}  // namespace
}  // namespace pellora::daemon
