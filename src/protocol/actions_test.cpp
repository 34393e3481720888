/*
 * Pins the JSON text of the action records by encoding filled and nearly empty values and
 * comparing whole strings, so key order, omitted keys and escaping are all part of the check. The
 * tests leave the type member alone, which means the "type" in each expected text comes from the
 * record's own default initializer. Selected texts are decoded again to show that values survive
 * the trip, and malformed input is fed in to check the error text. Each test builds its own
 * records, so they share no state and can run in any order.
 */
#include "protocol/actions.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

TEST(Reply, ImagesAreBase64AndAbsentWithoutPictures) {
  Reply reply{.reply_id = "r1", .session_id = "s1", .text = "Looks good"};
  // With no images and no video both keys are missing altogether, rather than written as an empty
  // list or null.
  EXPECT_EQ(Encoded(reply), R"({"type":"reply","reply_id":"r1","session_id":"s1","text":"Looks good"})");

  // The two byte strings cover both ends of base64: four bytes leave a partial group and need
  // padding, giving "iVBORw==", while three bytes fill one group exactly. The second also encodes
  // to "/9j/", which pins the standard alphabet, since the URL-safe one has no slash.
  reply.images = {{0x89, 'P', 'N', 'G'}, {0xff, 0xd8, 0xff}};
  reply.video = ReplyVideo{.upload = "clip-1.mov", .duration = 2.5, .transcript = "here", .frame_times = {0, 1.25}};
  std::string text = Encoded(reply);
  EXPECT_EQ(text,
            R"({"type":"reply","reply_id":"r1","session_id":"s1","text":"Looks good","images":["iVBORw==","/9j/"],)"
            R"("video":{"upload":"clip-1.mov","duration":2.5,"transcript":"here","frame_times":[0,1.25]}})");
  auto back = json::Decode<Reply>(text);
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
  // after a failed decode.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->images, reply.images);
  ASSERT_TRUE(back->video);
  EXPECT_EQ(back->video->frame_times, (std::vector<double>{0, 1.25}));

  // A zero duration is still written, while an empty transcript and an empty frame list are
  // dropped.
  EXPECT_EQ(Encoded(ReplyVideo{.upload = "u"}), R"({"upload":"u","duration":0})");
  // Bad base64 inside an image has to fail the whole decode. Only the presence of an error is
  // checked here, not its wording.
  EXPECT_NE(DecodeError<Reply>(R"({"images":["not base64!"]})"), "");
}

TEST(ReplyStatus, StateIsOneOfFourValues) {
  struct Case {
    ReplyState state;
    const char* text;
  };
  const Case cases[] = {{ReplyState::kAccepted, "accepted"},
                        {ReplyState::kQueued, "queued"},
                        {ReplyState::kDelivered, "delivered"},
                        {ReplyState::kFailed, "failed"}};
  // Each pair is checked in both directions, so the two functions must stay inverses of each
  // other.
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyStateText(c.state), c.text);
    EXPECT_EQ(ParseReplyState(c.text), c.state);
  }
  EXPECT_EQ(ParseReplyState(""), std::nullopt);
  // Matching is case-sensitive: the capital letter alone makes this an unknown state.
  EXPECT_EQ(ParseReplyState("Delivered"), std::nullopt);
  // "empty" is the text of kReplyDetailEmpty, which belongs in the detail member and must not pass
  // as a state.
  EXPECT_EQ(ParseReplyState("empty"), std::nullopt);

  // At(60) is sixty seconds after the Unix epoch, hence 00:01:00 in the expected timestamp.
  ReplyStatus status{.reply_id = "r1", .state = ReplyState::kFailed, .detail = std::string(kReplyDetailEmpty), .ts = At(60)};
  std::string text = Encoded(status);
  EXPECT_EQ(text, R"({"type":"reply_status","reply_id":"r1","state":"failed","detail":"empty","ts":"1970-01-01T00:01:00Z"})");
  auto back = json::Decode<ReplyStatus>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->state, ReplyState::kFailed);
  EXPECT_EQ(back->ts, At(60));

  // Covers the defaults: state starts as accepted and is written, the empty detail is dropped, and
  // a time that was never set still appears, as the first instant of year 1.
  EXPECT_EQ(Encoded(ReplyStatus{.reply_id = "r2"}),
            R"({"type":"reply_status","reply_id":"r2","state":"accepted","ts":"0001-01-01T00:00:00Z"})");
}

TEST(ReplyStatus, AStateOutsideTheFourMakesTheStatusUnreadable) {
  // The message names the record, the member and the rejected text, and the comparison is exact,
  // so rewording the error breaks this test.
  EXPECT_EQ(DecodeError<ReplyStatus>(R"({"type":"reply_status","reply_id":"r","state":"lost"})"),
            R"(json: Go struct field ReplyStatus.state: unknown reply state "lost")");
  // The expected type is given as string although the member is an enum, because a state travels
  // as text.
  EXPECT_EQ(DecodeError<ReplyStatus>(R"({"state":3})"),
            "json: cannot unmarshal number into Go struct field ReplyStatus.state of type string");
  // A null state is not an error: the member keeps its initial value, kAccepted. The absent ts
  // does not fail the decode either.
  auto missing = json::Decode<ReplyStatus>(R"({"reply_id":"r","state":null})");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->state, ReplyState::kAccepted);
}

TEST(Utterance, WireForms) {
  Utterance utterance{.utterance_id = "u1", .text = "tell web to run the tests"};
  EXPECT_EQ(Encoded(utterance), R"({"type":"utterance","utterance_id":"u1","text":"tell web to run the tests"})");
  // Bytes 1, 2, 3 split into the six-bit values 0, 16, 8, 3, which are the base64 letters A, Q, I,
  // D.
  utterance.images = {{1, 2, 3}};
  utterance.video = ReplyVideo{.upload = "v", .duration = 1};
  EXPECT_EQ(Encoded(utterance),
            R"({"type":"utterance","utterance_id":"u1","text":"tell web to run the tests","images":["AQID"],)"
            R"("video":{"upload":"v","duration":1}})");

  // awaiting_go false and an empty spoken are written; show_session_id is not.
  EXPECT_EQ(Encoded(UtteranceStatus{.utterance_id = "u1", .ts = At(0)}),
            R"({"type":"utterance_status","utterance_id":"u1","spoken":"","awaiting_go":false,"ts":"1970-01-01T00:00:00Z"})");
  // With every member set, this fixes where the optional error and show_session_id keys go: after
  // awaiting_go and before ts.
  EXPECT_EQ(Encoded(UtteranceStatus{.utterance_id = "u1",
                                    .spoken = "Shall I?",
                                    .awaiting_go = true,
                                    .error = "e",
                                    .show_session_id = "s1",
                                    .ts = At(0)}),
            R"({"type":"utterance_status","utterance_id":"u1","spoken":"Shall I?","awaiting_go":true,"error":"e",)"
            R"("show_session_id":"s1","ts":"1970-01-01T00:00:00Z"})");
}

TEST(SlashCommandsAndCommandLists, WireForms) {
  EXPECT_EQ(Encoded(SlashCommand{.session_id = "s", .text = "/compact now"}),
            R"({"type":"slash_command","session_id":"s","text":"/compact now"})");
  EXPECT_EQ(Encoded(SlashCommand{.session_id = "s", .text = "/clear", .request_id = "q"}),
            R"({"type":"slash_command","session_id":"s","text":"/clear","request_id":"q"})");
  // An unset request_id leaves no key, but ok is written even when false, so the app can read a
  // failure from it directly.
  EXPECT_EQ(Encoded(SlashCommandStatus{.session_id = "s"}),
            R"({"type":"slash_command_status","session_id":"s","ok":false})");
  EXPECT_EQ(Encoded(SlashCommandStatus{.request_id = "q", .session_id = "s", .ok = true, .command = "/clear"}),
            R"({"type":"slash_command_status","request_id":"q","session_id":"s","ok":true,"command":"/clear"})");

  EXPECT_EQ(Encoded(CommandsRequest{.session_id = "s"}), R"({"type":"commands_request","session_id":"s"})");
  // An empty command list is written as [], not left out, even when unavailable explains why there
  // is none.
  EXPECT_EQ(Encoded(Commands{.session_id = "s", .unavailable = "The session isn't running"}),
            R"({"type":"commands","session_id":"s","commands":[],"unavailable":"The session isn't running"})");

  Commands commands{.session_id = "s"};
  // The first entry leaves nearly everything unset and the second sets every member, so one list
  // shows both the omitted and the written form of each optional key.
  commands.commands.push_back({.name = "compact", .source = "builtin"});
  commands.commands.push_back({.name = "review",
                               .description = "Review a PR",
                               .source = "plugin",
                               .plugin = "gh",
                               .argument_hint = "<pr>",
                               .interactive = true,
                               .menu_only_without_args = true,
                               .panel = true,
                               .skill = true});
  std::string text = Encoded(commands);
  EXPECT_EQ(text,
            R"({"type":"commands","session_id":"s","commands":[{"name":"compact","source":"builtin"},)"
            R"({"name":"review","description":"Review a PR","source":"plugin","plugin":"gh","argument_hint":"\u003cpr\u003e",)"
            R"("interactive":true,"menu_only_without_args":true,"panel":true,"skill":true}]})");
  auto back = json::Decode<Commands>(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(back->commands.size(), 2u);
  EXPECT_TRUE(back->commands[1].menu_only_without_args);
  EXPECT_EQ(back->commands[1].argument_hint, "<pr>");
}

TEST(Interrupts, WireForms) {
  EXPECT_EQ(Encoded(InterruptSession{.session_id = "s"}), R"({"type":"interrupt_session","session_id":"s"})");
  // This record has no type member, and its session key is written even when empty.
  EXPECT_EQ(Encoded(InterruptRequest{}), R"({"session":""})");
  auto request = json::Decode<InterruptRequest>(R"({"session":"web"})");
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->session, "web");
  // Of the four flags only ok appears when false; ended, stopped and next_step are dropped.
  EXPECT_EQ(Encoded(InterruptStatus{.session_id = "s", .error = "name a session"}),
            R"({"type":"interrupt_status","session_id":"s","ok":false,"error":"name a session"})");
  EXPECT_EQ(Encoded(InterruptStatus{.session_id = "s", .ok = true, .ended = true, .stopped = true, .next_step = true}),
            R"({"type":"interrupt_status","session_id":"s","ok":true,"ended":true,"stopped":true,"next_step":true})");
}

TEST(Mutes, ForIsKeptAsSentUnderItsOwnKey) {
  EXPECT_EQ(Encoded(MuteSession{.session_id = "s"}), R"({"type":"mute_session","session_id":"s"})");
  EXPECT_EQ(Encoded(MuteSession{.session_id = "s", .for_ = "hour", .everything = true, .via = "voice"}),
            R"({"type":"mute_session","session_id":"s","for":"hour","everything":true,"via":"voice"})");
  // "week" and "Hour" are not among the values the record documents, yet they must decode
  // unchanged: reading neither rejects nor normalizes the text, and its meaning is left to whoever
  // uses the record.
  for (const char* value : {"hour", "morning", "week", "Hour"}) {
    auto mute = json::Decode<MuteSession>(std::string(R"({"type":"mute_session","session_id":"s","for":")") + value + "\"}");
    ASSERT_TRUE(mute) << mute.error().Message();
    EXPECT_EQ(mute->for_, value);
  }
  EXPECT_EQ(Encoded(UnmuteSession{.session_id = "s"}), R"({"type":"unmute_session","session_id":"s"})");
  EXPECT_EQ(Encoded(UnmuteSession{.session_id = "s", .via = "app"}),
            R"({"type":"unmute_session","session_id":"s","via":"app"})");
}

TEST(RenamesAndNewSessions, WireForms) {
  // An empty name is still written, unlike the optional members of most records here.
  EXPECT_EQ(Encoded(RenameSession{.session_id = "s"}), R"({"type":"rename_session","session_id":"s","name":""})");
  EXPECT_EQ(Encoded(RenameStatus{.session_id = "s", .ok = true, .name = "Web"}),
            R"({"type":"rename_status","session_id":"s","ok":true,"name":"Web"})");

  EXPECT_EQ(Encoded(StartSession{.project = "web"}), R"({"type":"start_session","project":"web"})");
  EXPECT_EQ(Encoded(StartSession{.project = "web", .prompt = "fix it", .request_id = "q", .harness = "codex"}),
            R"({"type":"start_session","project":"web","prompt":"fix it","request_id":"q","harness":"codex"})");
  // Only type and ok remain when nothing is set.
  EXPECT_EQ(Encoded(StartSessionStatus{}), R"({"type":"start_session_status","ok":false})");
  // Every member gets a non-default value, error included despite ok being true, so that each key
  // shows up in the text. The mix is for coverage and not a state to expect in use.
  StartSessionStatus started{.request_id = "q",
                             .ok = true,
                             .error = "e",
                             .project = "web",
                             .dir = "/src/web",
                             .tab = "web",
                             .new_tab = true,
                             .pane = "3",
                             .harness = "claude",
                             .session_id = "s9",
                             .name = "Web",
                             .prompt_delivered = true,
                             .spoken = "Web is starting."};
  std::string text = Encoded(started);
  EXPECT_EQ(text,
            R"({"type":"start_session_status","request_id":"q","ok":true,"error":"e","project":"web","dir":"/src/web",)"
            R"("tab":"web","new_tab":true,"pane":"3","harness":"claude","session_id":"s9","name":"Web",)"
            R"("prompt_delivered":true,"spoken":"Web is starting."})");
  auto back = json::Decode<StartSessionStatus>(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Encoding the decoded record again compares all members at once: one that was not read back
  // would change or lose its key.
  EXPECT_EQ(Encoded(*back), text);
}

TEST(PeerMessages, WireForms) {
  // With no type member and every other one optional, the default record encodes as an empty
  // object.
  EXPECT_EQ(Encoded(PeerMessagePrompt{}), "{}");
  EXPECT_EQ(Encoded(PeerMessagePrompt{.from = "api", .preview = "Can I", .answerable = true, .unanswerable = "x"}),
            R"({"from":"api","preview":"Can I","answerable":true,"unanswerable":"x"})");
  // A refusal is spelled out as deliver false rather than implied by a missing key.
  EXPECT_EQ(Encoded(PeerMessageAnswer{.session_id = "s"}),
            R"({"type":"peer_message_answer","session_id":"s","deliver":false})");
  EXPECT_EQ(Encoded(PeerMessageAnswer{.session_id = "s", .deliver = true, .request_id = "q"}),
            R"({"type":"peer_message_answer","session_id":"s","deliver":true,"request_id":"q"})");
  EXPECT_EQ(Encoded(PeerMessageStatus{.session_id = "s", .request_id = "q", .ok = true}),
            R"({"type":"peer_message_status","session_id":"s","request_id":"q","ok":true})");
}

TEST(ActionRecords, ReadingIgnoresUnknownMembersAndRefusesWrongTypes) {
  // The unknown "future" member, an object itself, has to be skipped whole, which lets a newer
  // sender add members without breaking this reader. Members absent from the text keep their
  // defaults.
  auto reply = json::Decode<Reply>(R"({"type":"reply","session_id":"s","text":"hi","future":{"x":1}})");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->reply_id, "");
  EXPECT_FALSE(reply->video);

  EXPECT_EQ(DecodeError<PeerMessageAnswer>(R"({"deliver":"yes"})"),
            "json: cannot unmarshal string into Go struct field PeerMessageAnswer.deliver of type bool");
  // One wrongly typed member per record. Where a null comes first, as in
  // {"ok":null,"command":false}, the later member is the one with the wrong type. The last entry
  // differs: "now" is a string, but not a readable time.
  const std::string failures[] = {
      DecodeError<Reply>(R"({"text":1})"),
      DecodeError<Reply>(R"({"video":{"duration":"2s"}})"),
      DecodeError<Utterance>(R"({"images":"AQID"})"),
      DecodeError<UtteranceStatus>(R"({"awaiting_go":0})"),
      DecodeError<SlashCommand>(R"({"text":["/clear"]})"),
      DecodeError<SlashCommandStatus>(R"({"ok":null,"command":false})"),
      DecodeError<CommandsRequest>(R"({"session_id":1})"),
      DecodeError<Commands>(R"({"commands":{}})"),
      DecodeError<CommandInfo>(R"({"skill":"no"})"),
      DecodeError<InterruptSession>(R"({"session_id":{}})"),
      DecodeError<InterruptRequest>(R"({"session":2})"),
      DecodeError<InterruptStatus>(R"({"stopped":"true"})"),
      DecodeError<MuteSession>(R"({"for":1})"),
      DecodeError<UnmuteSession>(R"({"via":true})"),
      DecodeError<RenameSession>(R"({"name":[]})"),
      DecodeError<RenameStatus>(R"({"ok":"ok"})"),
      DecodeError<StartSession>(R"({"project":null,"harness":3})"),
      DecodeError<StartSessionStatus>(R"({"new_tab":"true"})"),
      DecodeError<PeerMessagePrompt>(R"({"answerable":1})"),
      DecodeError<PeerMessageStatus>(R"({"error":false})"),
      DecodeError<ReplyStatus>(R"({"ts":"now"})"),
  };
  // Only the common prefix is compared, so these cases do not show which member was blamed. An
  // unknown reply state would not match, as its message starts "json: Go struct field".
  for (const auto& failure : failures) EXPECT_TRUE(failure.starts_with("json: cannot unmarshal")) << failure;
}

}  // namespace
}  // namespace pellora::protocol
