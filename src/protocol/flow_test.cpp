/*
 * Pins the exact JSON text of the flow, rollup and learn records, and what their readers accept
 * and refuse. A record is encoded and compared with a whole literal string, so the order of the
 * keys and the choice of which empty members are dropped are both under test. Round trips compare
 * the text of the decoded record with the first text. The refusals feed a member a value of the
 * wrong JSON type and expect an error, not a default.
 */
#include "protocol/flow.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

// The optional keeps "not given" apart from 0. Without it, either "next" would carry a part it
// never chose, or a jump to part 0 would lose its target.
TEST(FlowControl, PartZeroIsWrittenAndAMissingPartIsNot) {
  FlowControl next{.action = "next"};
  EXPECT_EQ(Encoded(next), R"({"type":"flow_control","action":"next"})");
  EXPECT_EQ(Decoded<FlowControl>(Encoded(next)).part, std::nullopt);

  FlowControl jump{.flow_id = "f1", .action = "jump", .part = 0};
  EXPECT_EQ(Encoded(jump), R"({"type":"flow_control","flow_id":"f1","action":"jump","part":0})");
  EXPECT_EQ(Decoded<FlowControl>(Encoded(jump)).part, std::optional<int>(0));

  // A null counts as not given, just like a missing key, while 3 is read as a present value.
  EXPECT_EQ(Decoded<FlowControl>(R"({"action":"jump","part":3})").part, std::optional<int>(3));
  EXPECT_EQ(Decoded<FlowControl>(R"({"action":"jump","part":null})").part, std::nullopt);
}

TEST(FlowControl, EveryMemberInOrderAndBack) {
  // All members get a value that is not empty, so none can be left out of the text. The action is
  // set below.
  FlowControl control{.flow_id = "f1", .audio_id = "u7", .word = 12, .local = true, .target = "the parser",
                      .part = 4, .stop = 2, .line = 88, .symbol = "Parse", .text = "why this?", .draft = "d3"};
  control.action = "ask";
  std::string text = Encoded(control);
  EXPECT_EQ(text, R"({"type":"flow_control","flow_id":"f1","action":"ask","audio_id":"u7","word":12,"local":true,)"
                  R"("target":"the parser","part":4,"stop":2,"line":88,"symbol":"Parse","text":"why this?","draft":"d3"})");
  FlowControl back = Decoded<FlowControl>(text);
  // A member that from_json failed to read would fall back to its default and vanish from the
  // second text, so this one comparison covers every member.
  EXPECT_EQ(Encoded(back), text);
  // A quoted number is not converted. The whole message is compared, so the record and member
  // names in it are fixed too; the two checks below only ask for some error.
  EXPECT_EQ(DecodeError<FlowControl>(R"({"action":"jump","part":"2"})"),
            "json: cannot unmarshal string into Go struct field FlowControl.part of type int");
  EXPECT_NE(DecodeError<FlowControl>(R"({"action":"jump","part":1.5})"), "");
  EXPECT_NE(DecodeError<FlowControl>(R"({"local":1})"), "");
}

// An event with nearly nothing set shows which members are written regardless: gen, at, parts,
// planned, rate, can_back and can_next appear as 0 or false. The empty title and lists, can_more
// and showing leave no key. Inside "at" the same split holds: part, sentence and word stay, stop
// and group go.
TEST(FlowEvent, RateCountsAndNavigationAreAlwaysWritten) {
  FlowEvent event{.flow_id = "f1", .kind = "rollup", .state = "playing"};
  EXPECT_EQ(Encoded(event),
            R"({"type":"flow","flow_id":"f1","kind":"rollup","state":"playing","gen":0,)"
            R"("at":{"part":0,"sentence":0,"word":0},"parts":0,"planned":false,"rate":0,"can_back":false,"can_next":false})");
  FlowEvent back = Decoded<FlowEvent>(Encoded(event));
  // With no "bookmark" key in the text the optional stays empty, so no bookmark is distinct from a
  // bookmark at part 0, word 0.
  EXPECT_FALSE(back.bookmark);
}

TEST(FlowEvent, FullEventKeepsOrderAndRoundTrips) {
  // Fills every member of the event. The zeros inside are deliberate test values: the bookmark's
  // sentence 0 and the group's part 0 must still be written, while the bookmark's unset stop and
  // group must not.
  FlowEvent event{.flow_id = "f2", .kind = "walkthrough", .title = "The parser", .state = "held", .gen = 3,
                  .at = {.part = 2, .stop = 1, .group = "g1", .sentence = 1, .word = 7}, .parts = 5,
                  .planned = true, .bookmark = FlowMark{.part = 1, .sentence = 0, .word = 3},
                  .groups = {{.id = "g1", .label = "Reading", .part = 0}}, .rate = 1.25, .can_back = true,
                  .can_next = true, .can_more = true, .later = {"tests"}, .showing = 2, .symbols = {"Parse"},
                  .heard_by = "phone",
                  .drafts = {{.id = "d1", .kind = "review_comment", .state = "draft", .asking = true,
                              .path = "src/parse.cpp", .line = 40, .stop = 1, .title = "Nit", .text = "Rename this.",
                              .target = "PR #12", .briefing_id = "b1", .option = "yes", .as = "comment"}},
                  .actions = {"post", "discard"}, .dropped = {"old stop"}};
  std::string text = Encoded(event);
  EXPECT_EQ(text,
            R"({"type":"flow","flow_id":"f2","kind":"walkthrough","title":"The parser","state":"held","gen":3,)"
            R"("at":{"part":2,"stop":1,"group":"g1","sentence":1,"word":7},"parts":5,"planned":true,)"
            R"("bookmark":{"part":1,"sentence":0,"word":3},"groups":[{"id":"g1","label":"Reading","part":0}],)"
            R"("rate":1.25,"can_back":true,"can_next":true,"can_more":true,"later":["tests"],"showing":2,)"
            R"("symbols":["Parse"],"heard_by":"phone","drafts":[{"id":"d1","kind":"review_comment","state":"draft",)"
            R"("asking":true,"path":"src/parse.cpp","line":40,"stop":1,"title":"Nit","text":"Rename this.",)"
            R"("target":"PR #12","briefing_id":"b1","option":"yes","as":"comment"}],"actions":["post","discard"],)"
            R"("dropped":["old stop"]})");
  FlowEvent back = Decoded<FlowEvent>(text);
  EXPECT_EQ(Encoded(back), text);
  // ASSERT ends the test here when the bookmark is missing, since the next line dereferences it.
  ASSERT_TRUE(back.bookmark);
  EXPECT_EQ(back.bookmark->word, 3);

  // The url and error of a draft are covered here, as the draft above leaves them empty. This one
  // also shows that text and target are written as "" when empty, whereas path, line, title and
  // asking are dropped.
  EXPECT_EQ(Encoded(FlowDraft{.id = "d2", .kind = "note", .state = "discarded", .url = "https://x/1",
                              .error = "gh failed"}),
            R"({"id":"d2","kind":"note","state":"discarded","text":"","target":"","url":"https://x/1","error":"gh failed"})");
}

// With only an action set, type and action are the only keys: an empty briefing_ids gives no key
// at all, not [].
TEST(RollupAction, ListsAndOptionsAreLeftOutWhenEmpty) {
  EXPECT_EQ(Encoded(RollupAction{.action = "play"}), R"({"type":"rollup_action","action":"play"})");
  RollupAction answer{.action = "answer", .briefing_ids = {"b1", "b2"}, .session_id = "s1", .via = "button",
                      .option = "Ship it"};
  std::string text = Encoded(answer);
  EXPECT_EQ(text, R"({"type":"rollup_action","action":"answer","briefing_ids":["b1","b2"],"session_id":"s1",)"
                  R"("via":"button","option":"Ship it"})");
  EXPECT_EQ(Decoded<RollupAction>(text).briefing_ids, (std::vector<std::string>{"b1", "b2"}));
  // A single id outside a list is refused, not taken as a list of one, and one element of the
  // wrong type fails the whole record.
  EXPECT_NE(DecodeError<RollupAction>(R"({"briefing_ids":"b1"})"), "");
  EXPECT_NE(DecodeError<RollupAction>(R"({"briefing_ids":[1]})"), "");
}

// Here an empty list is written as [], unlike the lists of a RollupAction, so a reader of "learn"
// can count on both keys.
TEST(Learn, EntriesAreAlwaysAListAndPendingAlwaysWritten) {
  EXPECT_EQ(Encoded(Learn{}), R"({"type":"learn","entries":[],"pending":0})");

  // The time 100 is seconds from the Unix epoch: 100 s is 1 min 40 s, hence 00:01:40Z below. The
  // issue number 0, filing false and the unset decided_at leave no key.
  LearnEntry entry{.id = "l0a1b2c3d", .state = "pending", .ability = "open a pull request",
                   .said = {{.words = "open a PR for this", .at = At(100)}}, .count = 1, .first_at = At(100),
                   .last_at = At(100)};
  EXPECT_EQ(Encoded(entry),
            R"({"id":"l0a1b2c3d","state":"pending","ability":"open a pull request","said":[{"words":"open a PR for this",)"
            R"("at":"1970-01-01T00:01:40Z"}],"count":1,"first_at":"1970-01-01T00:01:40Z","last_at":"1970-01-01T00:01:40Z"})");

  entry.state = "approved";
  entry.expected = "a PR link";
  // Replaces the whole element, so the earlier words are gone and each member of LearnSaid now has
  // a value.
  entry.said[0] = {.words = "open a PR", .expected = "a PR link", .session = "Web", .context = "after tests",
                   .heard = {"open a pier"}, .conversation_id = "c1", .at = At(100)};
  entry.issue = 42;
  entry.issue_url = "https://github.com/o/r/issues/42";
  entry.filing = true;
  entry.error = "gh: not logged in";
  entry.decided_at = At(200);
  // The only entry is approved, so none is pending, and the 0 must still appear in the text.
  Learn learn{.entries = {entry}, .pending = 0};
  std::string text = Encoded(learn);
  EXPECT_EQ(text,
            R"({"type":"learn","entries":[{"id":"l0a1b2c3d","state":"approved","ability":"open a pull request",)"
            R"("expected":"a PR link","said":[{"words":"open a PR","expected":"a PR link","session":"Web",)"
            R"("context":"after tests","heard":["open a pier"],"conversation_id":"c1","at":"1970-01-01T00:01:40Z"}],)"
            R"("count":1,"first_at":"1970-01-01T00:01:40Z","last_at":"1970-01-01T00:01:40Z","issue":42,)"
            R"("issue_url":"https://github.com/o/r/issues/42","filing":true,"error":"gh: not logged in",)"
            R"("decided_at":"1970-01-01T00:03:20Z"}],"pending":0})");
  Learn back = Decoded<Learn>(text);
  EXPECT_EQ(Encoded(back), text);
  // A missing time reads as the zero time, which is how an undecided entry is told from a decided
  // one.
  EXPECT_TRUE(Decoded<LearnEntry>(R"({"id":"l1"})").decided_at.IsZero());
  // The error lies two lists deep, at a number where a time string belongs, and must still fail
  // the outer Learn. The next line checks that a boolean is not taken for a count.
  EXPECT_NE(DecodeError<Learn>(R"({"entries":[{"said":[{"at":5}]}]})"), "");
  EXPECT_NE(DecodeError<Learn>(R"({"pending":true})"), "");
}

TEST(LearnControl, WritesEveryMember) {
  EXPECT_EQ(Encoded(LearnControl{.action = "approve", .id = "l1"}),
            R"({"type":"learn_control","action":"approve","id":"l1"})");
  // The unknown key "x" is ignored, so a sender may add members without breaking this reader.
  LearnControl back = Decoded<LearnControl>(R"({"type":"learn_control","action":"dismiss","id":"l2","x":1})");
  EXPECT_EQ(back.action, "dismiss");
  EXPECT_EQ(back.id, "l2");
}

TEST(FlowRecords, FramesCarryTheirTypeFirst) {
  // Each record is default-built, so its type comes from the member's initializer alone. The third
  // value is true for the messages that go from app to daemon and false for those from daemon to
  // app.
  const FrameCase cases[] = {
      {Encoded(FlowEvent{}), "flow", false},
      {Encoded(FlowControl{}), "flow_control", true},
      {Encoded(RollupAction{}), "rollup_action", true},
      {Encoded(Learn{}), "learn", false},
      {Encoded(LearnControl{}), "learn_control", true},
  };
  ExpectFramesCarryTheirTypeFirst(cases);
}

}  // namespace
}  // namespace pellora::protocol
