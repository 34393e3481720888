// The things to learn: matching a note against the list, learn.json, the
// apps' selection, the call's tools and filing through a fake gh.
#include "daemon/call/learn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "daemon/call/call_testing.h"
#include "daemon/core/hub.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"

namespace pellora::daemon {
namespace {

using testing::HasSubstr;

// Sets only the fields these matching tests need. The state matters as much as the wording, since
// a pending entry can win over a dismissed one that fits better.
std::shared_ptr<protocol::LearnEntry> entryOf(std::string id, std::string state, std::string ability,
                                              std::string expected = "") {
  auto e = std::make_shared<protocol::LearnEntry>();
  e->id = std::move(id);
  e->state = std::move(state);
  e->ability = std::move(ability);
  e->expected = std::move(expected);
  return e;
}

// A stem is a key for comparing, not a word: "minutes" gives "minut" and "boxes" gives "boxe".
// "setting" becomes "sett", so it does not meet "set". Words of four letters such as "used" and
// "goes" stay whole, and so does "bring", although it ends in "ing".
TEST(LearnMatch, StemsAndTokens) {
  const std::pair<const char*, const char*> stems[] = {
      {"timers", "timer"}, {"reading", "read"}, {"wanted", "want"}, {"watches", "watch"},
      {"minutes", "minut"}, {"boxes", "boxe"}, {"running", "runn"}, {"setting", "sett"},
      {"sing", "sing"},     {"used", "used"},  {"uses", "uses"},    {"goes", "goes"},   {"bring", "bring"},
  };
  for (const auto& [word, stem] : stems) EXPECT_EQ(learnStem(word), stem) << word;
  // Neither the name nor its possessive ending leaves a token, so only the stemmed "timer"
  // remains.
  EXPECT_EQ(learnTokens("Tavi's timers"), (learnTokenSet{"timer"}));
  // A sentence of nothing but stop words gives an empty set. Such a set must match nothing, which
  // the first case of RepeatsAndVetoes checks.
  EXPECT_EQ(learnTokens("I can't do it"), learnTokenSet{});
  // The accented letter is not part of a token, so "café" is cut to "caf".
  EXPECT_EQ(learnTokens("café session's"), (learnTokenSet{"caf", "session"}));
  // Case, punctuation and repeats vanish: four words become two tokens, in sorted order as
  // learnTokenSet requires.
  EXPECT_EQ(learnTokens("Set  TIMERS, set timer!"), (learnTokenSet{"set", "timer"}));
}

// The three cases with "read the diff aloud" use the same pair of abilities, so the expectation
// alone decides. "hear it spoken" shares nothing with "the changed lines on my phone" and vetoes
// the match, no expectation leaves it standing, and "the changed lines spoken" agrees with it.
// Identical ability sets, as with "send email" and "send an email", match even when the
// expectations differ.
TEST(LearnMatch, RepeatsAndVetoes) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<protocol::LearnEntry>> entries;
    const char* ability;
    const char* expected;
    const char* want;  // "" for none
  } cases[] = {
      {"only stop words", {entryOf("l1", "pending", "do it")}, "do it", "", ""},
      {"same content, no expectation",
       {entryOf("l1", "pending", "set a timer", "a timer that goes off in ten minutes")}, "set timers", "", "l1"},
      {"half the content, expectations share nothing", {entryOf("l1", "pending", "set a timer")}, "set a reminder",
       "remind me at five", ""},
      {"same content, expectations differ, sets differ",
       {entryOf("l1", "pending", "show the diff on screen", "the changed lines on my phone")}, "read the diff aloud",
       "hear it spoken", ""},
      {"same content, no expectation given",
       {entryOf("l1", "pending", "show the diff on screen", "the changed lines on my phone")}, "read the diff aloud",
       "", "l1"},
      {"same content, expectations agree",
       {entryOf("l1", "pending", "show the diff on screen", "the changed lines on my phone")}, "read the diff aloud",
       "the changed lines spoken", "l1"},
      {"identical sets save from the veto",
       {entryOf("l1", "pending", "send email", "an email to the crew about the release")}, "send an email",
       "a text message to my wife", "l1"},
      {"the first of two identical",
       {entryOf("l1", "pending", "set a timer"), entryOf("l2", "pending", "set a timer")}, "set a timer", "", "l1"},
      {"pending over a better dismissed",
       {entryOf("l1", "dismissed", "set a timer"), entryOf("l2", "pending", "set a timer and show it")}, "set a timer",
       "", "l2"},
      {"a dismissed one alone", {entryOf("l1", "dismissed", "set a timer")}, "set timers", "", "l1"},
  };
  for (const auto& c : cases) {
    auto got = learnMatch(c.entries, c.ability, c.expected);
    // A null result is turned into "", so that "no match" can be compared like an id.
    EXPECT_EQ(got ? got->id : "", c.want) << c.name;
  }
}

TEST(LearnMatch, FindsByIDThenPendingWords) {
  // One entry in each state: the approved one must be found by its id, while the dismissed one
  // must not be found by its words.
  learnEntries list{entryOf("lab12cd34", "approved", "set a timer"), entryOf("l2", "pending", "read the diff"),
                    entryOf("l3", "dismissed", "play music")};
  EXPECT_EQ(learnFind(list, "  lab12cd34 ")->id, "lab12cd34");
  // Ids are compared with their case. The capitals therefore count as words, and no pending entry
  // shares them.
  EXPECT_EQ(learnFind(list, "LAB12CD34"), nullptr);
  EXPECT_EQ(learnFind(list, "the diff")->id, "l2");
  EXPECT_EQ(learnFind(list, "play music"), nullptr) << "words look among pending entries only";
  EXPECT_EQ(learnFind(list, "that thing"), nullptr);
  // A blank reference must name nothing, or an empty id from a tool call could pick an entry.
  EXPECT_EQ(learnFind(list, "   "), nullptr);
}

TEST(LearnList, OrderAndTheAppsSelection) {
  auto at = [](int hour) { return base::Time::Unix(1700000000 + hour * 3600, 0); };
  std::vector<protocol::LearnEntry> list(4);
  // B leads with count 3. The others have count 2, so the later hour puts C (11) first. A and D
  // tie on both, and must keep the order they came in, so the sort has to be stable.
  list[0] = {.id = "A", .count = 2, .last_at = at(10)};
  list[1] = {.id = "B", .count = 3, .last_at = at(9)};
  list[2] = {.id = "C", .count = 2, .last_at = at(11)};
  list[3] = {.id = "D", .count = 2, .last_at = at(10)};
  learnSort(list);
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "C", "A", "D"}));

  base::Time now = at(100);
  // One entry on each side of the limit: 71 hours is still shown, while exactly 72 is already out,
  // as the comparison is strict.
  std::vector<protocol::LearnEntry> approved{{.id = "new", .state = "approved", .decided_at = now.Add(-base::hours(71))},
                                             {.id = "old", .state = "approved", .decided_at = now.Add(-base::hours(72))}};
  auto shown = learnWireFrom({}, approved, now);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, "new");
  // 35 pending entries fill all 30 places with p0 to p29. The approved "new", recent enough to be
  // shown, gets no place because approved entries come after the pending ones.
  std::vector<protocol::LearnEntry> many(35, protocol::LearnEntry{.state = "pending"});
  for (std::size_t i = 0; i < many.size(); ++i) many[i].id = "p" + std::to_string(i);
  shown = learnWireFrom(many, approved, now);
  ASSERT_EQ(shown.size(), 30u);
  EXPECT_EQ(shown.back().id, "p29");
}

class LearnTest : public calltest::CallDaemonTest {
 protected:
  // Goes straight to learnTool with the raw JSON text a call would pass. The shared default
  // conversation id makes a note and a later forget_gap belong to the same call; a test passes
  // another id to act as a different call.
  json::Value tool(const std::string& name, const std::string& args, const std::string& conversation = "oai-1") {
    return d->learnTool(conversation, name, args);
  }
  // The fake gh and the tests talk through files in this directory. Tests read "args", "body",
  // "env" and "runs" to see what was run, and write "out", "err", "exit", "hold" and "sleep" to
  // steer it.
  std::string fakeDir() {
    std::string dir = sandbox.root() + "/gh";
    std::filesystem::create_directories(dir);
    sandbox.Setenv("FAKE_GH_LEARN_DIR", dir);
    return dir;
  }
};

TEST_F(LearnTest, ARepeatIsCountedOnOneEntryAndSavedAsTheFileFormat) {
  Start();
  EXPECT_TRUE(d->learnList({"pending"}).empty());
  EXPECT_FALSE(std::filesystem::exists(state("learn.json"))) << "nothing is written before a change";
  auto first = tool("note_gap", R"({"words":"set a timer for ten minutes","ability":"set a timer",)"
                                R"("expected":"a timer that goes off in ten minutes"})");
  EXPECT_EQ(first["noted"], true);
  EXPECT_EQ(first["times"], 1);
  EXPECT_FALSE(first.contains("already_known"));
  // "timers" and "timer" share a stem and no expectation is given, so nothing can veto the match.
  // The answer keeps the ability as first worded, not as repeated.
  auto second = tool("note_gap", R"({"words":"timers please","ability":"set timers"})");
  EXPECT_EQ(second["already_known"], true);
  EXPECT_EQ(second["times"], 2);
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["ability"], "set a timer");
  EXPECT_THAT(second["next"].get<std::string>(), HasSubstr("this is time 2."));

  auto pending = d->learnList({"pending"});
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].count, 2);
  // Both wordings are kept; the count is the size of this list.
  EXPECT_EQ(pending[0].said.size(), 2u);
  std::string text = config::testing::Sandbox::Read(state("learn.json"));
  EXPECT_TRUE(text.starts_with("{\n \"entries\": [\n  {\n   \"id\": \"l")) << text;
  EXPECT_TRUE(text.ends_with("],\n \"version\": 1\n}")) << "one space a level, no final newline";
  // The file holds what was said on calls, so only its owner may read or write it. The mask leaves
  // just the nine read, write and execute bits to compare.
  EXPECT_EQ(std::filesystem::status(state("learn.json")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto listed = tool("list_gaps", "");
  EXPECT_EQ(listed["count"], 1);
  // The words come from the latest note, although the ability comes from the first.
  EXPECT_EQ(listed["things_to_learn"][0]["his_words"], "timers please");
  EXPECT_EQ(listed["things_to_learn"][0]["last"], "just now");
  EXPECT_EQ(linesWith("learn: oai-1 noted"), 2);
}

TEST_F(LearnTest, TakingANoteBackHoldsForFiveMinutes) {
  Start();
  base::Time now = base::Time::Unix(1700000000, 0);
  // Captured by reference, so each later assignment to `now` moves the daemon's clock as well.
  d->learn().clock = [&now] { return now; };
  auto first = tool("note_gap", R"({"words":"w","ability":"set a timer"})");
  now = now.Add(base::seconds(10));
  tool("note_gap", R"({"words":"again","ability":"set timers"})");
  EXPECT_EQ(tool("forget_gap", "", "oai-other")["forgotten"], false) << "another call took nothing back";
  // The second note was made at 10 s and the clock now stands at 310 s, so its age is exactly the
  // 300 s limit.
  now = now.Add(base::seconds(300));
  EXPECT_EQ(tool("forget_gap", "")["forgotten"], true) << "300 s still counts";
  auto left = d->learnList({"pending"});
  ASSERT_EQ(left.size(), 1u);
  // One of two notes is gone, so the count falls from 2 to 1 and the last time returns to the
  // first note's.
  EXPECT_EQ(left[0].count, 1);
  EXPECT_TRUE(left[0].last_at == base::Time::Unix(1700000000, 0));
  EXPECT_EQ(tool("forget_gap", "")["forgotten"], false) << "only the latest note";

  // A fresh note at 310 s brings the count back to 2. At 301 s of age it is one second too old to
  // take back, so the count must still be 2 at the end.
  tool("note_gap", R"({"words":"third","ability":"set a timer"})");
  now = now.Add(base::seconds(301));
  auto late = tool("forget_gap", "");
  EXPECT_EQ(late["forgotten"], false);
  EXPECT_EQ(late["why"], "Nothing noted in this call in the last few minutes to take back. Just carry on.");
  EXPECT_EQ(d->learnList({"pending"})[0].count, 2);
  (void)first;
}

TEST_F(LearnTest, RefusalsAndBadArguments) {
  Start();
  EXPECT_EQ(tool("note_gap", "{")["error"], "the arguments were not valid JSON");
  // Valid JSON with a number where text belongs fails to decode, and gets the same answer as
  // broken JSON.
  EXPECT_EQ(tool("note_gap", R"({"words":5})")["error"], "the arguments were not valid JSON");
  // Empty arguments skip decoding and leave a blank note. The ability is checked before the words,
  // so its message is the one returned.
  EXPECT_EQ(tool("note_gap", "")["error"], "Not noted: say in a line what ability is missing (ability)");
  EXPECT_EQ(tool("note_gap", R"({"ability":"x y"})")["error"],
            "Not noted: give Tavi's words (words) or what he expected (expected)");
  EXPECT_EQ(tool("approve_gap", "")["why"], "there is no thing to learn called \"\"");
  // Tool names are compared with their case.
  EXPECT_EQ(tool("Note_gap", "")["error"], "no tool called Note_gap");
  EXPECT_EQ(tool("list_gaps", "")["summary"], "There is nothing on the list of things to learn.");
  // One character over the limit is enough to be cut. 601 characters of words become 599 and the
  // ellipsis, exactly 600; 250 of ability become 199 and the ellipsis, exactly 200.
  std::string long600(600, 'w'), long601(601, 'w');
  tool("note_gap", R"({"words":")" + long601 + R"(","ability":")" + std::string(250, 'a') + R"("})");
  auto e = d->learnList({"pending"});
  // A single entry also shows that the refused notes above left nothing on the list.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].ability, std::string(199, 'a') + "\u2026");
  EXPECT_EQ(e[0].said[0].words, std::string(599, 'w') + "\u2026");
}

TEST_F(LearnTest, ABadFileIsMovedAsideAndAnUnreadableOneIsNeverWrittenOver) {
  // Written before the daemon starts, because the file is read into the state only once.
  config::testing::Sandbox::Write(state("learn.json"), "not json");
  Start();
  EXPECT_TRUE(d->learnList({"pending"}).empty());
  EXPECT_EQ(linesWith("learn: learn.json is not valid JSON ("), 1);
  bool moved = false;
  // The moved file's name has a suffix the test cannot know, so the directory is searched for the
  // prefix.
  for (const auto& f : std::filesystem::directory_iterator(sandbox.state())) {
    if (f.path().filename().string().starts_with("learn.json.bad-")) {
      moved = true;
      EXPECT_EQ(config::testing::Sandbox::Read(f.path()), "not json");
    }
  }
  EXPECT_TRUE(moved);
  // With the bad file out of the way, saving is allowed again and writes a new learn.json.
  EXPECT_EQ(tool("note_gap", R"({"words":"w","ability":"set a timer"})")["noted"], true);
  EXPECT_TRUE(std::filesystem::exists(state("learn.json")));

  // A record without an id and a null one go; filing does not survive a restart.
  config::testing::Sandbox::Write(state("learn.json"),
                                  R"({"entries":[null,{"state":"pending"},{"id":"l1","state":"pending",)"
                                  R"("ability":"set a timer","said":[],"count":0,"filing":true}],"version":1})");
  // The old daemon keeps the list it has already read, so only a new one sees the rewritten file.
  d.reset();
  Start();
  auto loaded = d->learnList({"pending"});
  ASSERT_EQ(loaded.size(), 1u);
  // Had the flag been kept, the entry would be refused as "being filed right now" with no gh
  // running to end it.
  EXPECT_FALSE(loaded[0].filing);

  // learn.json that cannot be read: the note is refused and not kept, so a
  // retry does not count twice, and the file is left alone.
  d.reset();
  std::filesystem::remove(state("learn.json"));
  // A directory under this name exists but cannot be read as a file. That differs from a missing
  // file, which is simply an empty list.
  std::filesystem::create_directories(state("learn.json"));
  Start();
  // learnAdd has already put the new entry on the list when the save is refused, and has to remove
  // it again.
  auto refused = tool("note_gap", R"({"words":"w","ability":"set a timer"})");
  EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr("Not noted: it could not be saved: "));
  EXPECT_TRUE(d->learnList({"pending"}).empty()) << "a note that was not saved is not kept";
  // Both the note and the listing need the list, yet the failed read is logged once, as it is not
  // tried again.
  EXPECT_EQ(linesWith("learn: cannot read learn.json"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(state("learn.json")));
}

TEST_F(LearnTest, ApprovingFilesAnIssueThroughGh) {
  std::string dir = fakeDir();
  Start(R"({"listen_addr": "", "learn": {"repo": "acme/widgets", "gh": ")" + std::string(PELLORA_TESTDATA) +
        R"(/fakes/gh-learn"}})");
  auto noted = tool("note_gap", R"({"words":"set a timer","ability":"set a timer...","session":"quorvane"})");
  std::string id = noted["id"];
  auto filed = tool("approve_gap", R"({"id":")" + id + R"("})");
  EXPECT_EQ(filed["filed"], true) << filed.dump();
  EXPECT_EQ(filed["issue"], 42);
  EXPECT_EQ(filed["next"], "Say in a few words that it is filed as issue 42.");
  // The title raises the first letter and drops the trailing dots of "set a timer...", while the
  // body below keeps the ability as noted. The final "-" makes gh take the body from its standard
  // input.
  EXPECT_EQ(config::testing::Sandbox::Read(dir + "/args"),
            "issue\ncreate\n--repo\nacme/widgets\n--title\nThings to learn: Set a timer\n--label\npellora-learn\n"
            "--body-file\n-\n");
  std::string body = config::testing::Sandbox::Read(dir + "/body");
  EXPECT_THAT(body, HasSubstr("**The ability Pellora thinks she is missing:** set a timer...\n\n"));
  EXPECT_THAT(body, HasSubstr("> set a timer\n\n"));
  EXPECT_THAT(body, HasSubstr(", on a live call (oai-1), about quorvane.\n\n"));
  EXPECT_EQ(config::testing::Sandbox::Read(dir + "/env"), "GH_PROMPT_DISABLED=1\nGH_NO_UPDATE_NOTIFIER=1\nNO_COLOR=1\n");
  auto approved = d->learnList({"approved"});
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].issue_url, "https://github.com/acme/widgets/issues/42");

  // Filed before: nothing runs again.
  EXPECT_EQ(tool("approve_gap", R"({"id":")" + id + R"("})")["issue"], 42);
  // The fake adds a line for each start, so one line proves that the second approval was answered
  // from the stored issue.
  EXPECT_EQ(config::testing::Sandbox::Read(dir + "/runs"), "run\n");
  EXPECT_EQ(tool("dismiss_gap", R"({"id":")" + id + R"("})")["why"], "it was already filed as issue 42");

  // A failing gh: the two lines of its error joined.
  config::testing::Sandbox::Write(dir + "/out", "");
  // Together with the empty output and exit code 1 this makes the fake fail with an error of two
  // lines.
  config::testing::Sandbox::Write(dir + "/err", "first\nsecond\n");
  config::testing::Sandbox::Write(dir + "/exit", "1");
  std::string other = tool("note_gap", R"({"words":"w","ability":"play music"})")["id"];
  auto failed = tool("approve_gap", R"({"id":")" + other + R"("})");
  EXPECT_EQ(failed["filed"], false);
  EXPECT_EQ(failed["why"], "GitHub refused it: first second");
  // The reason is stored on the entry, which stays pending so that it can be approved again. It is
  // the only pending one, as the first is approved.
  EXPECT_EQ(d->learnList({"pending"})[0].error, "GitHub refused it: first second");
}

// While gh runs the entry is being filed: approving or dropping it again
// is refused. A gh that outlasts the limit is stopped there, and the entry
// stays on the list with the reason.
TEST_F(LearnTest, AFilingUnderWayAndAFilingThatTakesTooLong) {
  std::string dir = fakeDir();
  Start(R"({"listen_addr": "", "learn": {"repo": "acme/widgets", "gh": ")" + std::string(PELLORA_TESTDATA) +
        R"(/fakes/gh-learn"}})");
  std::string id = tool("note_gap", R"({"words":"w","ability":"set a timer"})")["id"];
  // The fake does not finish while this file exists, which holds the first filing open for the
  // checks in between.
  config::testing::Sandbox::Write(dir + "/hold", "");
  json::Value first;
  // learnTool returns only when the filing is over, so the approval needs its own thread.
  std::thread filing([&] { first = tool("approve_gap", R"({"id":")" + id + R"("})"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // "runs" appears once gh has started, so from then on the entry is surely being filed. The
  // deadline keeps a fake that never starts from hanging the test.
  while (!std::filesystem::exists(dir + "/runs") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto again = tool("approve_gap", R"({"id":")" + id + R"("})");
  auto dropped = tool("dismiss_gap", R"({"id":")" + id + R"("})");
  // The file must go before the join, which would otherwise wait for a gh that is still held.
  std::filesystem::remove(dir + "/hold");
  filing.join();
  // Results are checked after the join, since `first` is written by the other thread.
  EXPECT_EQ(again["filed"], false) << again.dump();
  EXPECT_EQ(again["why"], "it is being filed right now");
  EXPECT_EQ(dropped["dismissed"], false) << dropped.dump();
  EXPECT_EQ(dropped["why"], "it is being filed right now");
  EXPECT_EQ(first["issue"], 42) << first.dump();
  EXPECT_EQ(config::testing::Sandbox::Read(dir + "/runs"), "run\n");

  // Changed only now, with no filing running; the first one had the normal limit.
  d->learn().fileLimit = std::chrono::milliseconds(300);
  config::testing::Sandbox::Write(dir + "/sleep", "30");
  std::string slow = tool("note_gap", R"({"words":"w","ability":"play music"})")["id"];
  const auto began = std::chrono::steady_clock::now();
  auto late = tool("approve_gap", R"({"id":")" + slow + R"("})");
  // The fake would sleep for 30 s, so ending within 20 s shows that it was stopped at the limit
  // and not waited out. The wide margin allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(late["filed"], false) << late.dump();
  EXPECT_EQ(late["why"], "GitHub refused it: GitHub did not answer in time");
  auto left = d->learnList({"pending"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].error, "GitHub refused it: GitHub did not answer in time");
  EXPECT_FALSE(left[0].filing);
}

TEST_F(LearnTest, WithoutARepositoryNothingIsFiled) {
  std::string dir = fakeDir();
  // The fake gh is configured but learn.repo is not, so the refusal can only come from the missing
  // repository.
  Start(R"({"listen_addr": "", "learn": {"gh": ")" + std::string(PELLORA_TESTDATA) + R"(/fakes/gh-learn"}})");
  std::string id = tool("note_gap", R"({"words":"w","ability":"set a timer"})")["id"];
  auto out = tool("approve_gap", R"({"id":")" + id + R"("})");
  EXPECT_EQ(out["filed"], false);
  EXPECT_EQ(out["why"], "this daemon has no repository to file things to learn in (learn.repo in its config)");
  // The refusal comes before gh is started, and the entry must not be left marked as being filed.
  EXPECT_FALSE(std::filesystem::exists(dir + "/runs"));
  auto left = d->learnList({"pending"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].filing);

  // The app's dismiss acts at once; an unknown action only logs.
  d->handleLearnControl(nullptr, protocol::LearnControl{.action = "archive", .id = id});
  EXPECT_EQ(linesWith("unknown learn_control action \"archive\""), 1);
  // No waiting is needed before the check, as a dismissal runs to its end inside this call, unlike
  // an approval.
  d->handleLearnControl(nullptr, protocol::LearnControl{.action = "dismiss", .id = id});
  EXPECT_EQ(d->learnList({"dismissed"}).size(), 1u);
}

// Every change of the list reaches the connected apps as a "learn" frame
// with the list as shown and its count of pending entries.
TEST_F(LearnTest, EachChangeReachesTheAppsAsALearnFrame) {
  Start(R"({"listen_addr": "", "pairing": "off"})");
  // A client without a connection: its frames stay in the send queue, where the test can take them
  // out.
  auto app = std::make_shared<hubClient>(nullptr);
  d->hub->add(app);
  // Empties the queue and keeps only the "learn" frames, so each call returns what was sent since
  // the one before.
  auto learnFrames = [&] {
    std::vector<json::Value> out;
    while (auto f = app->send.TryReceive()) {
      const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json);
      if (v && (**v).is_object() && (**v).value("type", "") == "learn") out.push_back(**v);
    }
    return out;
  };
  auto noted = tool("note_gap", R"({"words":"set a timer","ability":"set a timer"})");
  auto frames = learnFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["pending"], 1);
  ASSERT_EQ(frames[0]["entries"].size(), 1u);
  EXPECT_EQ(frames[0]["entries"][0]["id"], noted["id"]);
  EXPECT_EQ(frames[0]["entries"][0]["state"], "pending");

  // The note had created its entry, so taking it back removes the entry as a whole.
  EXPECT_EQ(tool("forget_gap", "")["forgotten"], true);
  frames = learnFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["pending"], 0);
  // An empty list has to arrive as an empty array, not as null or a missing field.
  EXPECT_TRUE(frames[0]["entries"].is_array() && frames[0]["entries"].empty()) << frames[0].dump();
}

}  // namespace
}  // namespace pellora::daemon
