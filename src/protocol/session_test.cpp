/*
 * Pins the JSON text of the session records and how tolerant their readers are. Tests build a
 * record, compare its encoded text in full or by its beginning, and in many cases decode it again.
 * Decoding gives a result that is tested before use, as it holds either the record or an error.
 * Times are made with At, which takes seconds since the Unix epoch, so At(60) prints as
 * 1970-01-01T00:01:00Z; an untouched time prints as year 1. The tests share no state.
 */
#include "protocol/session.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

TEST(Identity, WritesMembersInOrderWithGoEscaping) {
  Identity identity{.name = "<Ada & Bo>", .voice = "nova", .colour = "#0a0b0c"};
  EXPECT_EQ(Encoded(identity), R"({"name":"\u003cAda \u0026 Bo\u003e","voice":"nova","colour":"#0a0b0c"})");
  identity.shape = "owl";
  identity.shape_id = "owl-1";
  EXPECT_EQ(Encoded(identity),
            R"({"name":"\u003cAda \u0026 Bo\u003e","voice":"nova","colour":"#0a0b0c","shape":"owl","shape_id":"owl-1"})");
  // Reading undoes the escapes, so the name comes back with its plain characters.
  auto back = json::Decode<Identity>(Encoded(identity));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "<Ada & Bo>");
  EXPECT_EQ(back->shape_id, "owl-1");
}

// Shows which members a reader can count on: flags that are false, empty lists and unset optionals
// add nothing, while can_reply and the two seen times stay.
TEST(SessionView, MinimalViewWritesAlwaysMembersOnly) {
  SessionView view;
  view.session_id = "s1";
  view.project = "web";
  view.cwd = "/src/web";
  view.identity = {.name = "Web", .voice = "v", .colour = "#010203"};
  // Second 0 of the Unix epoch is a real time and differs from the unset time, which shows up as
  // year 1 in first_seen below.
  view.activity.last_event_at = At(0);
  EXPECT_EQ(Encoded(view),
            R"({"session_id":"s1","project":"web","cwd":"/src/web",)"
            R"("identity":{"name":"Web","voice":"v","colour":"#010203"},)"
            R"("activity":{"last_event_at":"1970-01-01T00:00:00Z","blocked":false},)"
            R"("can_reply":false,"first_seen":"0001-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z"})");
}

// Sets nearly every member to a non-empty value so that one text fixes the order of the whole
// view.
TEST(SessionView, FullViewKeepsOrderAndRoundTrips) {
  SessionView view;
  view.session_id = "s2";
  view.identity = {.name = "N", .voice = "v", .colour = "#ffffff"};
  // Project and cwd stay unset, and the answer still writes them as empty strings.
  view.last_answer = Answer{.session_id = "s2", .turn_id = "t", .ts = At(60), .spoken = "done", .needs_input = true};
  view.can_reply = true;
  view.harness = "codex";
  view.reply_stalled = true;
  view.reply_by_queue = true;
  view.reply_limit = "It runs its own Codex server, so replies only reach it as its next turn.";
  view.reply_text_only = true;
  view.waiting = Waiting{.kind = "question", .tool = "AskUserQuestion", .since = At(120), .agent_id = "a1"};
  // False here, so the expected text goes from the waiting object straight to first_seen.
  view.waiting_on_permission = false;
  view.first_seen = At(1);
  view.last_seen = At(2);
  view.subagents = {Subagent{.id = "sub", .description = "look", .started = At(3), .activity = "Read"}};
  view.state = "blocked";
  view.host = "mini";
  view.unreachable = true;
  view.muted = Mute{.until = At(4), .everything = true, .since = At(3)};

  std::string text = Encoded(view);
  EXPECT_EQ(text,
            R"({"session_id":"s2","project":"","cwd":"","identity":{"name":"N","voice":"v","colour":"#ffffff"},)"
            R"("activity":{"last_event_at":"0001-01-01T00:00:00Z","blocked":false},)"
            R"("last_answer":{"session_id":"s2","project":"","cwd":"","turn_id":"t","ts":"1970-01-01T00:01:00Z",)"
            R"("spoken":"done","needs_input":true},"can_reply":true,"harness":"codex","reply_stalled":true,)"
            R"("reply_by_queue":true,"reply_limit":"It runs its own Codex server, so replies only reach it as its next turn.",)"
            R"("reply_text_only":true,"waiting":{"kind":"question","tool":"AskUserQuestion",)"
            R"("since":"1970-01-01T00:02:00Z","agent_id":"a1"},)"
            R"("first_seen":"1970-01-01T00:00:01Z","last_seen":"1970-01-01T00:00:02Z",)"
            R"("subagents":[{"id":"sub","description":"look","started":"1970-01-01T00:00:03Z","activity":"Read"}],)"
            R"("state":"blocked","host":"mini","unreachable":true,)"
            R"("muted":{"until":"1970-01-01T00:00:04Z","everything":true,"since":"1970-01-01T00:00:03Z"}})");

  auto back = json::Decode<SessionView>(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the text again checks all written members at once: one that the reader skipped would
  // come back at its default and change the text.
  EXPECT_EQ(Encoded(*back), text);
}

// The test result has three states, so its false must be written, unlike the counters, whose 0 is
// left out.
TEST(Activity, ThreeStateTestResultAndOmittedCounters) {
  Activity activity;
  EXPECT_EQ(Encoded(activity), R"({"last_event_at":"0001-01-01T00:00:00Z","blocked":false})");

  // Setting the optional to false makes the member appear; only nullopt hides it.
  activity.last_test_failed = false;
  EXPECT_EQ(Encoded(activity),
            R"({"last_event_at":"0001-01-01T00:00:00Z","last_test_failed":false,"blocked":false})");

  activity.tool = "Bash";
  activity.tool_detail = "make";
  activity.files_changed = {"a.cc"};
  activity.last_test = "make test";
  activity.turn_ended_at = At(5);
  activity.last_test_failed = true;
  activity.blocked = true;
  // Cut to 32 bits this would come out as 705032704, so the expected text would show a narrowed
  // field.
  activity.turn_duration_ms = 5'000'000'000;  // past 32 bits
  activity.context_tokens = 1;
  activity.context_window = 200000;
  std::string text = Encoded(activity);
  EXPECT_EQ(text,
            R"({"tool":"Bash","tool_detail":"make","files_changed":["a.cc"],"last_test":"make test",)"
            R"("last_event_at":"0001-01-01T00:00:00Z","turn_ended_at":"1970-01-01T00:00:05Z","last_test_failed":true,)"
            R"("blocked":true,"turn_duration_ms":5000000000,"context_tokens":1,"context_window":200000})");

  struct Case {
    std::string text;
    std::optional<bool> failed;
  };
  // A missing member and null both read as unknown, and neither may turn into false.
  const Case reads[] = {
      {R"({})", std::nullopt},
      {R"({"last_test_failed":null})", std::nullopt},
      {R"({"last_test_failed":false})", false},
      {R"({"last_test_failed":true})", true},
  };
  for (const auto& c : reads) {
    auto read = json::Decode<Activity>(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->last_test_failed, c.failed) << c.text;
  }
}

// A waiting record can name a kind without holding its prompt, and then no prompt member is
// written.
TEST(Waiting, HoldsThePromptOfItsKind) {
  Waiting waiting{.kind = "permission", .tool = "Bash", .since = At(1)};
  EXPECT_EQ(Encoded(waiting), R"({"kind":"permission","tool":"Bash","since":"1970-01-01T00:00:01Z"})");

  waiting.prompt.emplace();
  waiting.prompt->tool = "Bash";
  // Set on purpose to show that it does not reach the wire: the expected prompt holds only the
  // tool.
  waiting.prompt->InputPreview = "rm -rf build";  // kept in memory only
  std::string text = Encoded(waiting);
  EXPECT_EQ(text, R"({"kind":"permission","tool":"Bash","since":"1970-01-01T00:00:01Z","prompt":{"tool":"Bash"}})");
  auto back = json::Decode<Waiting>(text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->prompt.has_value());
  EXPECT_EQ(back->prompt->tool, "Bash");
  // The prompts of the other kinds must stay unset, not come back as empty records.
  EXPECT_FALSE(back->question.has_value());
  EXPECT_FALSE(back->peer_message.has_value());

  Waiting held{.kind = "peer_message", .since = At(2)};
  held.peer_message.emplace();
  held.peer_message->from = "api";
  text = Encoded(held);
  // Only the beginning is compared, since the rest of the text belongs to the nested prompt's own
  // record.
  EXPECT_TRUE(text.starts_with(R"({"kind":"peer_message","since":"1970-01-01T00:00:02Z","peer_message":{)")) << text;
  back = json::Decode<Waiting>(text);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->peer_message.has_value());
  EXPECT_EQ(back->peer_message->from, "api");

  // The question must be an object; a string in its place fails the read instead of leaving the
  // optional unset.
  EXPECT_FALSE(json::Decode<Waiting>(R"({"kind":"question","question":"which?"})"));
}

// Absence means two things at two levels: a mute without "until" has no end, and a view without
// "muted" is not muted.
TEST(Mute, WithoutEndHasNoUntil) {
  EXPECT_EQ(Encoded(Mute{.since = At(7)}), R"({"since":"1970-01-01T00:00:07Z"})");
  SessionView unmuted;
  EXPECT_EQ(Encoded(unmuted).find("muted"), std::string::npos);
}

// Unknown members are skipped at the top level and inside nested records, so a newer sender can
// add members without breaking this reader. Known members stay strict about their types.
TEST(Records, ReadingIgnoresUnknownAndFailsOnWrongTypes) {
  auto view = json::Decode<SessionView>(
      R"({"session_id":"s","future_member":{"x":[1]},"activity":{"blocked":true,"new":1},"subagents":[{"id":"a"}]})");
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->session_id, "s");
  EXPECT_TRUE(view->activity.blocked);
  EXPECT_EQ(view->project, "");
  EXPECT_FALSE(view->muted.has_value());
  ASSERT_EQ(view->subagents.size(), 1u);
  EXPECT_EQ(view->subagents[0].id, "a");

  // Each text has one fault: a wrong type at the top or in a nested record, a fraction for an
  // integer, a string that is no timestamp, or an array in place of the view itself.
  const std::string bad[] = {
      R"({"session_id":1})",
      R"({"can_reply":"yes"})",
      R"({"activity":{"blocked":"no"}})",
      R"({"activity":{"turn_duration_ms":1.5}})",
      R"({"first_seen":"yesterday"})",
      R"({"identity":"Web"})",
      R"({"subagents":{"id":"a"}})",
      R"({"muted":{"until":5}})",
      R"([])",
  };
  for (const auto& text : bad) EXPECT_FALSE(json::Decode<SessionView>(text)) << text;

  // The message gives the path through the nested record, here SessionView.activity.blocked, so
  // the failing member can be found in a large view.
  auto error = json::Decode<SessionView>(R"({"activity":{"blocked":"no"}})");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().Message(),
            "json: cannot unmarshal string into Go struct field SessionView.activity.blocked of type bool");
}

// The list is optional, so a list that was never made (null) and an empty one ([]) are different
// texts.
TEST(Hosts, NeverMadeListIsNull) {
  EXPECT_EQ(Encoded(Hosts{}), R"({"type":"hosts","hosts":null})");
  Hosts hosts;
  // With no arguments, emplace makes an empty list, which is enough to turn null into [].
  hosts.hosts.emplace();
  EXPECT_EQ(Encoded(hosts), R"({"type":"hosts","hosts":[]})");
  // The first host has no time, so "since" is left out, but its false "connected" is still
  // written.
  hosts.hosts->push_back({.name = "mini", .connected = false});
  hosts.hosts->push_back({.name = "box", .connected = true, .since = At(9)});
  EXPECT_EQ(Encoded(hosts), R"({"type":"hosts","hosts":[{"name":"mini","connected":false},)"
                            R"({"name":"box","connected":true,"since":"1970-01-01T00:00:09Z"}]})");
}

TEST(SmallFrames, ShapeSessionAndGone) {
  Shape shape;
  shape.shape_id = "owl-1";
  shape.noun = "owl";
  // Four bytes make one full base64 group, "iVBO", and a padded one, "Rw==".
  shape.image = {0x89, 'P', 'N', 'G'};
  std::string text = Encoded(shape);
  EXPECT_EQ(text, R"({"type":"shape","shape_id":"owl-1","noun":"owl","image":"iVBORw=="})");
  auto back = json::Decode<Shape>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image, shape.image);
  // Bad base64 must fail the read, not give an empty or shortened image.
  EXPECT_FALSE(json::Decode<Shape>(R"({"image":"not base64!"})"));

  // An empty image is written as an empty string, not as null.
  EXPECT_EQ(Encoded(Shape{}), R"({"type":"shape","shape_id":"","noun":"","image":""})");
  EXPECT_EQ(Encoded(SessionGone{.session_id = "s"}), R"({"type":"session_gone","session_id":"s"})");
  Session session;
  session.session.session_id = "s";
  // The comparison stops after the session id, as the view's other members are covered above.
  EXPECT_TRUE(Encoded(session).starts_with(R"({"type":"session","session":{"session_id":"s",)"));
}

// Tells apart the members that vanish when empty from those that stay: the queue size is written
// at 0, while the backlog count, the spoken text and the speech state are missing.
TEST(StatusResponse, OmitsWhatIsEmpty) {
  StatusResponse status;
  status.engine = "say";
  status.started_at = At(10);
  EXPECT_EQ(Encoded(status),
            R"({"sessions":null,"engine":"say","queue_size":0,"started_at":"1970-01-01T00:00:10Z"})");
  status.sessions.emplace();
  status.speaking = "hi";
  status.queue_size = 2;
  status.backlog_count = 3;
  // The nested status has no time set, so its "since" is absent from the text below.
  status.speech = SpeechStatus{.state = "silent", .detail = "the log engine writes speech to the log"};
  EXPECT_EQ(Encoded(status),
            R"({"sessions":[],"engine":"say","speaking":"hi","queue_size":2,"backlog_count":3,)"
            R"("started_at":"1970-01-01T00:00:10Z","speech":{"state":"silent",)"
            R"("detail":"the log engine writes speech to the log"}})");
  EXPECT_EQ(Encoded(SiriSession{.session_id = "s", .name = "N", .project = "p"}),
            R"({"session_id":"s","name":"N","project":"p"})");
}

}  // namespace
}  // namespace pellora::protocol
