/*
 * Pins the JSON form of the agent-link records: which members appear when empty, the order they
 * are written in, and how reading treats unknown, missing and mistyped members. Writing is checked
 * by comparing the whole encoded text, so a renamed or moved member, or one that starts being
 * written when empty, shows up as a string difference. Reading is checked by decoding a literal
 * and looking at the fields, or by matching the error text. Results are asserted before they are
 * dereferenced, with the decoder's message printed on failure.
 */
#include "protocol/hook.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

// A zero claude_pid and an empty harness are left out, but stop_hook_active is written even when
// false, unlike the other flags here such as resend, retry and background.
TEST(StopRequest, ClaudeCodeStopHasNoHarnessAndWritesStopHookActiveFalse) {
  StopRequest stop{.session_id = "s1", .transcript_path = "/t/s1.jsonl", .cwd = "/src/web"};
  EXPECT_EQ(Encoded(stop),
            R"({"session_id":"s1","transcript_path":"/t/s1.jsonl","cwd":"/src/web","stop_hook_active":false})");
}

TEST(StopRequest, FullRequestKeepsOrderAndRoundTrips) {
  // Each field has a non-empty value, so the text below fixes the place of each member and not
  // only of those that are written when empty.
  StopRequest stop{.claude_pid = 4242,
                   .session_id = "s2",
                   .transcript_path = "/t/s2.jsonl",
                   .cwd = "/src/api",
                   .stop_hook_active = true,
                   .harness = "codex",
                   .turn_id = "turn-7",
                   .last_assistant_message = "Done <ok>",
                   .termination_reason = "completed",
                   .turn_error = "rate limited"};
  std::string text = Encoded(stop);
  // The encoder writes < and > as six-character escapes. In a raw string the backslash is a plain
  // character, so the escape itself is compared; the decode further down must turn it back into
  // the original sign.
  EXPECT_EQ(text,
            R"({"claude_pid":4242,"session_id":"s2","transcript_path":"/t/s2.jsonl","cwd":"/src/api",)"
            R"("stop_hook_active":true,"harness":"codex","turn_id":"turn-7",)"
            R"("last_assistant_message":"Done \u003cok\u003e","termination_reason":"completed",)"
            R"("turn_error":"rate limited"})");
  auto back = json::Decode<StopRequest>(text);
  // Has to be an assert: the lines after it dereference the result, which holds no record when
  // decoding failed.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->claude_pid, 4242);
  EXPECT_TRUE(back->stop_hook_active);
  EXPECT_EQ(back->harness, "codex");
  EXPECT_EQ(back->last_assistant_message, "Done <ok>");
  EXPECT_EQ(back->turn_error, "rate limited");
}

TEST(HookRecords, EmptyRecordsWriteOnlyTheirAlwaysMembers) {
  EXPECT_EQ(Encoded(StopResponse{}), "{}");
  EXPECT_EQ(Encoded(ToolHookResponse{}), "{}");
  EXPECT_EQ(Encoded(QuestionWaitResponse{}), "{}");
  // Identifying members such as session_id, kind and request_id are written even when empty, so a
  // reader finds them in each body; zero numbers, false flags and other empty strings vanish.
  EXPECT_EQ(Encoded(SessionStartRequest{}), R"({"session_id":""})");
  EXPECT_EQ(Encoded(SessionEndRequest{}), R"({"session_id":""})");
  EXPECT_EQ(Encoded(NotificationRequest{}), R"({"session_id":"","kind":""})");
  EXPECT_EQ(Encoded(PermissionRequest{}), R"({"session_id":"","request_id":"","tool_name":""})");
  EXPECT_EQ(Encoded(QuestionWaitRequest{}), R"({"session_id":""})");
  // The time is never treated as empty: an unset one is written as the first instant of year 1.
  // The null tool_input, in contrast, is left out.
  EXPECT_EQ(Encoded(ToolHookRequest{}), R"({"session_id":"","event":"","at":"0001-01-01T00:00:00Z"})");
  // The type comes from the field's default initializer, so a default-made record already names
  // itself. An empty text is written too, which a verdict relies on.
  EXPECT_EQ(Encoded(Deliver{}), R"({"type":"deliver","reply_id":"","text":""})");
}

TEST(HookRecords, FullRecordsKeepTheirOrder) {
  EXPECT_EQ(Encoded(StopResponse{.followup = "Run the tests"}), R"({"followup":"Run the tests"})");
  EXPECT_EQ(Encoded(ToolHookResponse{.stop = true, .reason = "Stopped", .context = "c"}),
            R"({"stop":true,"reason":"Stopped","context":"c"})");
  // All nine fields are set, which fixes where the optional mux, harness and app_server members
  // go: after source, in declaration order.
  EXPECT_EQ(Encoded(SessionStartRequest{.claude_pid = 9,
                                        .session_id = "s",
                                        .transcript_path = "/t",
                                        .cwd = "/c",
                                        .source = "resume",
                                        .mux_session = "main",
                                        .mux_pane = "3",
                                        .harness = "codex",
                                        .app_server = "shared"}),
            R"({"claude_pid":9,"session_id":"s","transcript_path":"/t","cwd":"/c","source":"resume",)"
            R"("mux_session":"main","mux_pane":"3","harness":"codex","app_server":"shared"})");
  EXPECT_EQ(Encoded(SessionEndRequest{
                .claude_pid = 9, .session_id = "s", .transcript_path = "/t", .cwd = "/c", .reason = "exit"}),
            R"({"claude_pid":9,"session_id":"s","transcript_path":"/t","cwd":"/c","reason":"exit"})");
  EXPECT_EQ(Encoded(NotificationRequest{.claude_pid = 9,
                                        .session_id = "s",
                                        .transcript_path = "/t",
                                        .cwd = "/c",
                                        .kind = "permission_prompt",
                                        .message = "Claude needs your permission"}),
            R"({"claude_pid":9,"session_id":"s","transcript_path":"/t","cwd":"/c","kind":"permission_prompt",)"
            R"("message":"Claude needs your permission"})");
  // This body begins with session_id and then claude_pid, the other way round from the hook bodies
  // above. The preview is a string that happens to hold JSON, so its quotes come out escaped
  // instead of nesting an object.
  EXPECT_EQ(Encoded(PermissionRequest{.session_id = "s",
                                      .claude_pid = 9,
                                      .pid = 10,
                                      .request_id = "r1",
                                      .tool_name = "Bash",
                                      .description = "List files",
                                      .input_preview = R"({"command":"ls"})",
                                      .resend = true}),
            R"({"session_id":"s","claude_pid":9,"pid":10,"request_id":"r1","tool_name":"Bash",)"
            R"("description":"List files","input_preview":"{\"command\":\"ls\"}","resend":true})");
}

// The input's keys come as z, command, a, which is not alphabetical, and must leave in that same
// order. A value type that sorted its keys would fail here. The time likewise keeps its half
// second and its +02:00 offset instead of being turned into UTC.
TEST(ToolHookRequest, KeepsTheToolInputAsItCame) {
  auto request = json::Decode<ToolHookRequest>(
      R"({"session_id":"s","event":"PreToolUse","tool_name":"Bash","background":true,)"
      R"("tool_input":{"z":1,"command":"ls -la","a":[true,null]},"at":"2024-05-01T10:00:00.5+02:00"})");
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_TRUE(request->background);
  // Looking up a key needs an object, so the kind is asserted before the lookup.
  ASSERT_TRUE(request->tool_input.is_object());
  EXPECT_EQ(request->tool_input["command"], "ls -la");
  EXPECT_EQ(Encoded(*request),
            R"({"session_id":"s","event":"PreToolUse","tool_name":"Bash","background":true,)"
            R"("tool_input":{"z":1,"command":"ls -la","a":[true,null]},"at":"2024-05-01T10:00:00.5+02:00"})");

  // Covers the members the decoded literal above lacks. Background stays false and tool_input
  // stays null, so both are missing from the text. The epoch is a real time, distinct from the
  // unset one of year 1.
  ToolHookRequest full{.claude_pid = 1,
                       .session_id = "s",
                       .transcript_path = "/t",
                       .cwd = "/c",
                       .event = "PermissionRequest",
                       .tool_name = "Edit",
                       .tool_use_id = "toolu_1",
                       .agent_id = "a1",
                       .at = At(0)};
  EXPECT_EQ(Encoded(full),
            R"({"claude_pid":1,"session_id":"s","transcript_path":"/t","cwd":"/c","event":"PermissionRequest",)"
            R"("tool_name":"Edit","tool_use_id":"toolu_1","agent_id":"a1","at":"1970-01-01T00:00:00Z"})");
}

// Only claude_pid is left out here, being zero. The cwd is written although empty, and the type is
// the default one because a detach uses the same record as an attach.
TEST(Attach, DetachBodyCarriesTypeAttachEmptyCwdAndPid) {
  Attach detach{.session_id = "s1", .pid = 31337};
  EXPECT_EQ(Encoded(detach), R"({"type":"attach","session_id":"s1","cwd":"","pid":31337})");
}

TEST(Attach, HostIsNeverWrittenNorRead) {
  Attach attach{.session_id = "s1", .cwd = "/src", .pid = 7, .claude_pid = 6, .Host = "laptop"};
  EXPECT_EQ(Encoded(attach), R"({"type":"attach","session_id":"s1","cwd":"/src","pid":7,"claude_pid":6})");
  // Both spellings of the member are offered, and neither may reach the field: the daemon fills it
  // in itself, so a value sent by the peer must not stand in for it. The absent cwd does not make
  // the decode fail.
  auto back = json::Decode<Attach>(R"({"type":"attach","session_id":"s1","pid":7,"host":"laptop","Host":"x"})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Host, "");
  EXPECT_EQ(back->pid, 7);
}

TEST(QuestionWaitResponse, WritesAnswersByQuestionInAscendingOrder) {
  QuestionWaitResponse response;
  // The answers are inserted with "Which colour?" first, yet "Add tests?" is written first: the
  // output follows the question text, not the order of insertion. A single choice is a string and
  // several choices are an array.
  response.answers["Which colour?"] = "Blue";
  response.answers["Add tests?"] = json::Value::array({"Unit", "E2E"});
  EXPECT_EQ(Encoded(response), R"({"answers":{"Add tests?":["Unit","E2E"],"Which colour?":"Blue"}})");
  // An empty set of answers is left out altogether, so a retry carries nothing but its flag.
  EXPECT_EQ(Encoded(QuestionWaitResponse{.retry = true}), R"({"retry":true})");

  auto back = json::Decode<QuestionWaitResponse>(R"({"answers":{"Q":"A","M":["x","y"]},"retry":false})");
  ASSERT_TRUE(back) << back.error().Message();
  // The size is checked before the lookups because indexing with a missing question could add an
  // entry for it.
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(back->answers["Q"], "A");
  EXPECT_EQ(back->answers["M"], json::Value::array({"x", "y"}));
}

TEST(QuestionWaitRequest, CarriesTheToolInputRaw) {
  QuestionWaitRequest request{.session_id = "s", .claude_pid = 3, .resume = true};
  // The input goes in as a parsed value and must come out as a nested object between claude_pid
  // and resume, not as a quoted string.
  request.tool_input = *json::Parse(R"({"questions":[{"question":"Go?"}]})");
  EXPECT_EQ(Encoded(request),
            R"({"session_id":"s","claude_pid":3,"tool_input":{"questions":[{"question":"Go?"}]},"resume":true})");
}

TEST(Deliver, ReplyAndVerdictForms) {
  // An ordinary reply has no permission member at all, while its pictures are written as an array
  // in the order given.
  Deliver reply{.reply_id = "r-1", .text = "Try again", .images = {"/u/a.png", "/u/b.jpg"}};
  EXPECT_EQ(Encoded(reply),
            R"({"type":"deliver","reply_id":"r-1","text":"Try again","images":["/u/a.png","/u/b.jpg"]})");

  // The prefix is a string_view, which has no + with a literal, so it is made a string first. For
  // request "req9" the reply id becomes "permission-req9".
  Deliver verdict{.reply_id = std::string(kPermissionReplyPrefix) + "req9",
                  .permission = DeliverPermission{.request_id = "req9", .behavior = "deny"}};
  std::string text = Encoded(verdict);
  EXPECT_EQ(text,
            R"({"type":"deliver","reply_id":"permission-req9","text":"",)"
            R"("permission":{"request_id":"req9","behavior":"deny"}})");
  auto back = json::Decode<Deliver>(text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->permission.has_value());
  EXPECT_EQ(back->permission->behavior, "deny");
  // The verdict was written without an images member, and reading that back gives an empty list,
  // not an error.
  EXPECT_TRUE(back->images.empty());
}

TEST(HookRecords, ReadingIgnoresUnknownMembersAndLeavesMissingOnesAtZero) {
  // The literal carries a string and a nested object that the record does not know; both are
  // skipped, whatever their shape.
  auto stop = json::Decode<StopRequest>(R"({"session_id":"s","hook_event_name":"Stop","extra":{"a":[1]}})");
  ASSERT_TRUE(stop) << stop.error().Message();
  EXPECT_EQ(stop->session_id, "s");
  EXPECT_EQ(stop->claude_pid, 0);
  EXPECT_FALSE(stop->stop_hook_active);
  EXPECT_EQ(stop->cwd, "");

  // An explicit null reads like an absent member: the optional stays empty instead of holding a
  // blank verdict.
  auto deliver = json::Decode<Deliver>(R"({"type":"deliver","reply_id":"r","permission":null})");
  ASSERT_TRUE(deliver) << deliver.error().Message();
  EXPECT_FALSE(deliver->permission.has_value());
}

TEST(HookRecords, MemberOfTheWrongTypeFailsTheRecord) {
  // The full message is fixed here, including the record's name, the JSON member and the expected
  // type. Digits inside quotes are not converted: "12" is a string and fails for an int.
  EXPECT_EQ(DecodeError<StopRequest>(R"({"session_id":"s","claude_pid":"12"})"),
            "json: cannot unmarshal string into Go struct field StopRequest.claude_pid of type int");
  EXPECT_EQ(DecodeError<StopRequest>(R"({"stop_hook_active":"false"})"),
            "json: cannot unmarshal string into Go struct field StopRequest.stop_hook_active of type bool");
  // Each literal has one fault, so a failure can come from nothing else. They cover a text that is
  // no time, a number for a flag, a fraction for an int, an array for an object, and a body that
  // is not an object at all.
  const std::string failures[] = {
      DecodeError<ToolHookRequest>(R"({"session_id":"s","at":"yesterday"})"),
      DecodeError<ToolHookRequest>(R"({"background":1})"),
      DecodeError<ToolHookResponse>(R"({"stop":"yes"})"),
      DecodeError<SessionStartRequest>(R"({"session_id":5})"),
      DecodeError<SessionEndRequest>(R"({"reason":["x"]})"),
      DecodeError<NotificationRequest>(R"({"kind":{}})"),
      DecodeError<PermissionRequest>(R"({"pid":1.5})"),
      DecodeError<QuestionWaitRequest>(R"({"resume":"true"})"),
      DecodeError<QuestionWaitResponse>(R"({"answers":["a"]})"),
      DecodeError<Attach>(R"({"type":"attach","pid":"7"})"),
      DecodeError<Deliver>(R"({"type":"deliver","permission":"allow"})"),
      DecodeError<Deliver>(R"({"images":"a.png"})"),
      DecodeError<StopResponse>(R"([])"),
  };
  // The text is streamed out because the loop would otherwise not tell which of the literals gave
  // the wrong result.
  for (const auto& failure : failures) EXPECT_TRUE(failure.starts_with("json: cannot unmarshal")) << failure;
}

}  // namespace
}  // namespace pellora::protocol
