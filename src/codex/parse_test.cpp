/*
 * Feeds hand-written rollout records to a parser one line at a time and checks the entries that
 * come back, in both the legacy and the paginated history mode. Rec, Event and Item wrap a payload
 * into a record, and small helpers unwrap the entry that is expected. A parser remembers ignored
 * calls, prompts and agents, so the order of the lines within a test matters: a call has to come
 * before its output, and a spawn before the reports that refer to it. A few tests call helpers
 * such as diffHunks, humanTaskName and FinalAnswer directly, without a parser.
 */
#include "codex/parse.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/codex_testing.h"
#include "json/parse.h"

namespace pellora::codex {
namespace {

using codextest::Event;
using codextest::Item;
using codextest::Rec;
using LogSink = codextest::LogLines;

// Keeps a missing input ("none") apart from an empty object ("{}"). Since the dumped text is
// compared, the order of the members is part of what the tests check: file_path is expected before
// edits, which is not alphabetical.
std::string input(const convo::ToolUse& use) {
  if (!use.Input) return "none";
  return use.Input->dump();
}

// These lines are dropped without being taken for unknown kinds, so the log must stay empty too.
TEST(ParseFrameTest, LinesWithoutEntries) {
  parser p(kPaginated);
  LogSink log;
  // The cases are text that is not JSON, a type that is empty or not a string, a record that is
  // not an object, known kinds with nothing to show, an unknown kind without a payload, and known
  // kinds with a member of the wrong type.
  for (const std::string& line : {std::string("not json"), std::string(R"({"type":"","payload":{}})"),
                                 std::string(R"({"type":3,"payload":{}})"), std::string(R"(["x"])"),
                                 Rec("compacted", R"({"message":"m"})"), Rec("world_state", "{}"),
                                 std::string(R"({"timestamp":"x","type":"brand_new_without_payload"})"),
                                 Rec("session_meta", R"({"id":5})"), Rec("turn_context", R"({"cwd":1})")}) {
    EXPECT_FALSE(p.parse(line).has_value()) << line;
  }
  EXPECT_EQ(log.count(), 0u);
}

// An unknown kind gives an entry each time it occurs but is logged only the first time, so a long
// file does not flood the log.
TEST(ParseFrameTest, UnknownRecordsArePlaceholdersLoggedOnce) {
  parser p(kPaginated);
  const std::string line = Rec("brand_new", R"({"x":1})");
  // Not logged before a log function is set, and not remembered either.
  const auto quiet = p.parse(line);
  ASSERT_TRUE(quiet.has_value());
  // Created only now, after the first parse, so that the line above runs with no log in place. If
  // that parse had remembered the kind, the count below would be 0.
  LogSink log;
  const auto first = p.parse(line);
  // The kind is the same and the payload differs: no second log line is expected, but the entry
  // needs an id of its own.
  const auto second = p.parse(Rec("brand_new", R"({"x":2})"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Type, "system");
  EXPECT_EQ(first->Subtype, "notice");
  EXPECT_EQ(first->Notice, "unknown:brand_new");
  EXPECT_EQ(first->Texts, std::vector<std::string>{"Codex recorded something Pellora does not read yet (brand_new)."});
  // The id is the prefix "codex-", 6 characters, followed by 24 more taken from the line's
  // content.
  EXPECT_EQ(first->UUID.size(), 6u + 24u);
  EXPECT_EQ(first->UUID.rfind("codex-", 0), 0u);
  // Whitespace around the line does not change the id, so a line read with its newline and one
  // read without it give the same entry id.
  EXPECT_EQ(first->UUID, lineID("  " + line + "\n"));
  EXPECT_NE(first->UUID, second->UUID);
  EXPECT_EQ(first->Timestamp.FormatRFC3339Nano(), "2026-03-01T10:00:00.5Z");
  ASSERT_EQ(log.count(), 1u);
  EXPECT_EQ(log.lines[0],
            "codex: a rollout record of kind brand_new is not one Pellora reads (checked against Codex 0.155.1); it is "
            "shown in the feed as a placeholder");
  // The readers name where the unknown kind was found.
  parser legacy(kLegacy);
  // The notice carries the enclosing record type before the unknown name, so the same name in two
  // places counts as two kinds.
  EXPECT_EQ(legacy.parse(Rec("response_item", R"({"type":"brand_new_item"})"))->Notice,
            "unknown:response_item/brand_new_item");
  EXPECT_EQ(p.parse(Event(R"({"type":"brand_new_event"})"))->Notice, "unknown:event_msg/brand_new_event");
  EXPECT_EQ(p.parse(Item(R"({"type":"BrandNewItem","id":"i1"})"))->Notice, "unknown:item/BrandNewItem");
  // One line for brand_new and one for each of the three kinds above. The legacy parser writes to
  // the same log.
  EXPECT_EQ(log.count(), 4u);
}

// Session and turn records give system entries that carry the session, directory and branch.
TEST(ParseFrameTest, SystemRecords) {
  parser p(kPaginated);
  // The id is present but empty, which must fall back to session_id just as a missing one would.
  const auto meta = p.parse(Rec("session_meta", R"({"id":"","session_id":"S","cwd":"/p","git":{"branch":"main"}})"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Subtype, "session_meta");
  EXPECT_EQ(meta->SessionID, "S");
  EXPECT_EQ(meta->Cwd, "/p");
  EXPECT_EQ(meta->GitBranch, "main");
  EXPECT_TRUE(meta->UUID.empty());
  // A timestamp that cannot be read does not cost the entry: it is kept with a zero time.
  const auto context = p.parse(R"({"type":"turn_context","timestamp":"bad","payload":{"cwd":"/q"}})");
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->Subtype, "turn_context");
  EXPECT_EQ(context->Cwd, "/q");
  EXPECT_TRUE(context->Timestamp.IsZero());
}

// ParserFor picks the mode from the session_meta record at the start of the file, not from the
// file's name.
TEST(ParseFrameTest, ParserForFollowsTheHistoryMode) {
  codextest::TempDir dir;
  // This record tells the modes apart: the legacy parser makes an entry from an assistant message
  // in a response_item, the paginated one drops it.
  const std::string message = Rec("response_item", R"({"type":"message","role":"assistant","content":[{"text":"Hi"}]})");
  const std::string paginated = dir / "2026/03/01/rollout-2026-03-01T10-00-00-00000000-0000-0000-0000-000000000001.jsonl";
  const std::string legacy = dir / "2026/03/01/rollout-2026-03-01T10-00-00-00000000-0000-0000-0000-000000000002.jsonl";
  const std::string empty = dir / "2026/03/01/rollout-2026-03-01T10-00-00-00000000-0000-0000-0000-000000000003.jsonl";
  codextest::Put(paginated, Rec("session_meta", R"({"id":"a","history_mode":"paginated"})") + "\n");
  // Without a history_mode the session counts as legacy.
  codextest::Put(legacy, Rec("session_meta", R"({"id":"b"})") + "\n");
  codextest::Put(empty, "");
  EXPECT_FALSE(ParserFor(paginated)(message).has_value());
  EXPECT_TRUE(ParserFor(legacy)(message).has_value());
  EXPECT_FALSE(ParserFor(empty)(message).has_value());  // the default parser reads paginated
  // The path was already looked up while the file was empty. The default used then must not stick,
  // or a session whose first line is written late would stay in the wrong mode.
  codextest::Put(empty, Rec("session_meta", R"({"id":"c","history_mode":"legacy"})") + "\n");
  EXPECT_TRUE(ParserFor(empty)(message).has_value());
}

// The set is emptied whole when full instead of losing its oldest id, which keeps its size bounded
// at little cost.
TEST(ParseFrameTest, IgnoredIdsAreDroppedWholeAtTheirLimit) {
  parser p(kLegacy);
  // Fills the set exactly to its limit, id0 to id4095, and id0 must still be there. Only the next
  // id triggers the emptying, and that id itself has to survive it.
  for (int i = 0; i < 4096; ++i) p.ignore("id" + std::to_string(i));
  EXPECT_TRUE(p.isIgnored("id0"));
  p.ignore("one more");
  EXPECT_FALSE(p.isIgnored("id0"));
  EXPECT_TRUE(p.isIgnored("one more"));
}

// Uses EXPECT because ASSERT works only in functions that return void. On failure it hands back an
// empty entry so that the caller can carry on.
convo::Entry legacyOne(parser& p, const std::string& item) {
  auto e = p.parse(Rec("response_item", item));
  EXPECT_TRUE(e.has_value()) << item;
  return e.value_or(convo::Entry{});
}

TEST(ResponseItemTest, MessagesAndCalls) {
  parser p(kLegacy);
  // User messages in a response_item give no entry.
  EXPECT_FALSE(p.parse(Rec("response_item", R"({"type":"message","role":"user","content":[{"text":"hi"}]})")));
  // The second content part is blank and must not show up as an empty text.
  const auto done = legacyOne(p, R"({"type":"message","role":"assistant","phase":"final_answer",)"
                                 R"("content":[{"type":"output_text","text":"Done."},{"type":"input_text","text":"  "}]})");
  EXPECT_EQ(done.Texts, std::vector<std::string>{"Done."});
  EXPECT_EQ(done.Phase, "final_answer");
  EXPECT_EQ(done.UUID.rfind("codex-", 0), 0u);

  // Each call has to give one tool use whose id is also the entry's id. The rows cover the ways a
  // command is found: the "bash -lc" wrapper is taken off, the number 7 in a command list is
  // skipped, and cmd wins over command. Arguments that are not JSON become an empty object, and
  // the commands inside an exec script are joined by newlines. Unknown tools keep their own name.
  const struct {
    std::string item;
    std::string id;
    std::string name;
    std::string input;
  } calls[] = {
      {R"({"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"command\":[\"bash\",\"-lc\",\"npm test\"]}"})",
       "c1", "Bash", R"({"command":"npm test"})"},
      {R"({"type":"function_call","name":"shell","call_id":"c2","arguments":"{\"command\":[\"ls\",7]}"})", "c2", "Bash",
       R"({"command":"ls"})"},
      {R"({"type":"function_call","name":"exec_command","call_id":"c3","arguments":"{\"cmd\":\"make\",\"command\":\"x\"}"})",
       "c3", "Bash", R"({"command":"make"})"},
      {R"({"type":"function_call","name":"view_image","call_id":"c4","arguments":"{\"path\":\"/t/a.png\"}"})", "c4",
       "Read", R"({"file_path":"/t/a.png"})"},
      {R"({"type":"function_call","name":"update_plan","call_id":"c5","arguments":"not json"})", "c5", "update_plan",
       "{}"},
      {R"j({"type":"custom_tool_call","name":"exec","call_id":"c6","input":"tools.exec_command({cmd:'ls'}); tools.exec_command({cmd:\"echo hi\"})"})j",
       "c6", "Bash", R"({"command":"ls\necho hi"})"},
      {R"({"type":"custom_tool_call","name":"js","call_id":"c7","input":"1+1"})", "c7", "js", R"({"input":"1+1"})"},
      {R"({"type":"local_shell_call","call_id":"c8","action":{"command":["bash","-lc","pwd"]}})", "c8", "Bash",
       R"({"command":"pwd"})"},
  };
  for (const auto& c : calls) {
    const auto e = legacyOne(p, c.item);
    ASSERT_EQ(e.ToolUses.size(), 1u) << c.item;
    EXPECT_EQ(e.UUID, c.id);
    EXPECT_EQ(e.ToolUses[0].ID, c.id);
    EXPECT_EQ(e.ToolUses[0].Name, c.name);
    EXPECT_EQ(input(e.ToolUses[0]), c.input) << c.item;
  }
}

// A dropped call leaves its id in the parser's ignored set, so that the output does not appear
// later as a result without a tool use.
TEST(ResponseItemTest, DroppedCallsDropTheirOutputs) {
  parser p(kLegacy);
  const char* const dropped[] = {
      R"({"type":"function_call","name":"apply_patch","call_id":"d1","arguments":"{}"})",
      R"({"type":"function_call","name":"mcp__github__search","call_id":"d2","arguments":"{}"})",
      R"({"type":"function_call","name":"wait","call_id":"d3","arguments":"{}"})",
      R"({"type":"function_call","name":"write_stdin","call_id":"d4","arguments":"{}"})",
      R"({"type":"function_call","name":"web_search","call_id":"d5","arguments":"{}"})",
      R"j({"type":"custom_tool_call","name":"exec","call_id":"d6","input":"console.log(1)"})j",
      R"({"type":"custom_tool_call","name":"apply_patch","call_id":"d7","input":"*** Begin Patch"})",
      R"({"type":"reasoning","id":"r1","summary":[]})",
  };
  // This loop has to run before the next one, since it is what marks the ids as ignored.
  for (const char* item : dropped) EXPECT_FALSE(p.parse(Rec("response_item", item))) << item;
  // The reasoning item has no call_id and so no output to look for, which is why only seven ids
  // follow.
  for (const char* id : {"d1", "d2", "d3", "d4", "d5", "d6", "d7"}) {
    EXPECT_FALSE(p.parse(Rec("response_item", std::string(R"({"type":"function_call_output","call_id":")") + id +
                                                  R"(","output":"x"})")))
        << id;
  }
  // An output without a call_id cannot be tied to a call and gives nothing.
  EXPECT_FALSE(p.parse(Rec("response_item", R"({"type":"function_call_output","output":"x"})")));
  // An id that was not seen before is not ignored, so its result is still shown. The real output
  // and exit code sit as JSON text in the second part: "boom" becomes the content, and exit code 1
  // makes it an error.
  const auto result = legacyOne(
      p, R"({"type":"function_call_output","call_id":"never","output":[{"type":"text","text":"Script failed"},{"type":"text","text":"{\"exit_code\":1,\"output\":\"boom\"}"}]})");
  EXPECT_EQ(result.UUID, "never:output");
  ASSERT_EQ(result.ToolResults.size(), 1u);
  EXPECT_EQ(result.ToolResults[0].ToolUseID, "never");
  EXPECT_EQ(result.ToolResults[0].Content, "boom");
  EXPECT_TRUE(result.ToolResults[0].IsError);
}

// The counterpart of legacyOne for event_msg payloads, with the same empty entry on failure.
convo::Entry eventOne(parser& p, const std::string& payload) {
  auto e = p.parse(Event(payload));
  EXPECT_TRUE(e.has_value()) << payload;
  return e.value_or(convo::Entry{});
}

TEST(EventTest, TurnsUsageAndPrompts) {
  parser p(kPaginated);
  LogSink log;
  // Events with nothing to show: usage that is missing or zero, a prompt with neither text nor
  // images, and a message of the wrong type. In paginated mode agent_message and agent_reasoning
  // events give nothing either.
  for (const char* none : {R"({"type":"token_count"})",
                           R"({"type":"token_count","info":{"last_token_usage":{"total_tokens":0}}})",
                           R"({"type":"user_message","message":"","images":[]})",
                           R"({"type":"user_message","message":1})", R"({"type":"agent_message","message":"x"})",
                           R"({"type":"agent_reasoning","text":"x"})"}) {
    EXPECT_FALSE(p.parse(Event(none))) << none;
  }
  EXPECT_EQ(log.count(), 0u);
  // The context is the last usage's total_tokens. The window is not in the record and stays 0.
  const auto usage = eventOne(p, R"({"type":"token_count","info":{"last_token_usage":{"total_tokens":900}}})");
  ASSERT_TRUE(usage.Usage.has_value());
  EXPECT_EQ(usage.Usage->Context, 900);
  EXPECT_EQ(usage.Usage->Window, 0);

  // An empty message still gives an entry if it has an image, unlike the one with an empty images
  // list above.
  EXPECT_EQ(eventOne(p, R"({"type":"user_message","message":"","local_images":["/a.png"]})").Texts,
            std::vector<std::string>{"[Image]"});
  // The prompt keeps its surrounding spaces. Blankness only decides whether there is an entry, and
  // the text itself is not trimmed.
  const auto prompt = eventOne(p, R"({"type":"user_message","message":"  go  ","client_id":"r1"})");
  EXPECT_EQ(prompt.Texts, std::vector<std::string>{"  go  "});
  EXPECT_EQ(prompt.ClientID, "r1");

  // The turn's id serves as the entry's id.
  const auto started = eventOne(p, R"({"type":"task_started","turn_id":"t9"})");
  EXPECT_EQ(started.Type, "activity");
  EXPECT_EQ(started.UUID, "t9");

  // A missing reason, or one that is not a string, reads as an interruption by the user. An
  // unknown reason is shown with its underscores turned into spaces, so "out_of_time" gives "out
  // of time".
  const struct {
    std::string payload;
    std::string text;
  } aborts[] = {
      {R"({"type":"turn_aborted","reason":"interrupted","duration_ms":1500})", "[Request interrupted by user]"},
      {R"({"type":"turn_aborted"})", "[Request interrupted by user]"},
      {R"({"type":"turn_aborted","reason":"replaced"})", "[Request interrupted: a new turn replaced it]"},
      {R"({"type":"turn_aborted","reason":"out_of_time"})", "[Request interrupted: out of time]"},
      {R"({"type":"turn_aborted","reason":7})", "[Request interrupted by user]"},
  };
  for (const auto& c : aborts) {
    const auto e = eventOne(p, c.payload);
    EXPECT_EQ(e.Subtype, "turn_duration");
    EXPECT_TRUE(e.Interrupted);
    EXPECT_EQ(e.Texts, std::vector<std::string>{c.text}) << c.payload;
    // These payloads have no turn_id, so the id comes from the whole record line.
    EXPECT_EQ(e.UUID, lineID(Event(c.payload)));
  }
  EXPECT_EQ(eventOne(p, aborts[0].payload).TurnDuration, base::milliseconds(1500));

  // A blank message still means that the turn failed, so a general text stands in for it. Unlike
  // an aborted turn, a completed one without a turn_id gets an empty id.
  const auto blank_error = eventOne(p, R"({"type":"task_complete","error":{"message":" "},"duration_ms":20})");
  EXPECT_EQ(blank_error.TurnError, "The turn ended in an error.");
  EXPECT_TRUE(blank_error.UUID.empty());
  EXPECT_EQ(blank_error.TurnDuration, base::milliseconds(20));
  // A length past what a duration holds is no length.
  for (const char* kind : {"task_complete", "turn_aborted"}) {
    // The value is the largest signed 64-bit number, here counted in milliseconds. It must give
    // zero, not a wrapped or negative length.
    const auto e = eventOne(p, std::string(R"({"type":")") + kind + R"(","duration_ms":9223372036854775807})");
    EXPECT_EQ(e.TurnDuration, base::Duration::zero()) << kind;
  }
  // An explicit null counts as no error, while a real message is trimmed.
  EXPECT_TRUE(eventOne(p, R"({"type":"turn_complete","turn_id":"t2","error":null})").TurnError.empty());
  EXPECT_EQ(eventOne(p, R"({"type":"turn_complete","turn_id":"t2","error":{"message":" boom "}})").TurnError, "boom");
}

TEST(EventTest, NoticesAndTools) {
  parser p(kPaginated);
  // The hint of a review is trimmed, and a blank one drops the colon as well. The rollback text
  // has a singular for 1, and leaves the number out when it is 0 or missing.
  const struct {
    std::string payload;
    std::string notice;
    std::string text;
  } notices[] = {
      {R"({"type":"context_compacted"})", "compaction", "Codex compacted the conversation to make room."},
      {R"({"type":"exited_review_mode"})", "review", "Finished the review."},
      {R"({"type":"entered_review_mode","user_facing_hint":" the diff "})", "review", "Started a review: the diff"},
      {R"({"type":"entered_review_mode","user_facing_hint":"  "})", "review", "Started a review"},
      {R"({"type":"thread_rolled_back","num_turns":1})", "rollback", "Rolled the conversation back by 1 turn."},
      {R"({"type":"thread_rolled_back","num_turns":3})", "rollback", "Rolled the conversation back by 3 turns."},
      {R"({"type":"thread_rolled_back","num_turns":0})", "rollback", "Rolled the conversation back."},
      {R"({"type":"thread_rolled_back"})", "rollback", "Rolled the conversation back."},
      {R"({"type":"image_generation_end"})", "image", "Made an image."},
  };
  for (const auto& c : notices) {
    const auto e = eventOne(p, c.payload);
    EXPECT_EQ(e.Subtype, "notice");
    EXPECT_EQ(e.Notice, c.notice);
    EXPECT_EQ(e.Texts, std::vector<std::string>{c.text}) << c.payload;
  }
  // The end event alone describes the whole search, so the one entry holds both the tool use and
  // its result.
  const auto search = eventOne(p, R"({"type":"web_search_end","call_id":"w1","query":"rust"})");
  EXPECT_EQ(search.UUID, "w1");
  EXPECT_EQ(search.ToolUses[0].Name, "WebSearch");
  EXPECT_EQ(input(search.ToolUses[0]), R"({"query":"rust"})");
  EXPECT_FALSE(search.ToolResults[0].IsError);

  // The result has both Ok and Err. Err decides, so "denied" replaces the content "fine" and the
  // result is an error.
  const auto mcp = eventOne(p, R"({"type":"mcp_tool_call_end","call_id":"m1","invocation":{"server":"gh","tool":"search",)"
                               R"("arguments":{"q":"x"}},"result":{"Ok":{"content":[{"type":"text","text":"fine"}]},"Err":"denied"}})");
  EXPECT_EQ(mcp.ToolUses[0].Name, "mcp__gh__search");
  EXPECT_EQ(input(mcp.ToolUses[0]), R"({"q":"x"})");
  EXPECT_EQ(mcp.ToolResults[0].Content, "denied");
  EXPECT_TRUE(mcp.ToolResults[0].IsError);
  // An Ok result can still report a failure through its is_error flag. The content is kept and
  // only marked as an error.
  const auto ok = eventOne(p, R"({"type":"mcp_tool_call_end","call_id":"m2","invocation":{"server":"gh","tool":"x"},)"
                              R"("result":{"Ok":{"content":[{"type":"text","text":"fine"}],"is_error":true}}})");
  EXPECT_EQ(ok.ToolResults[0].Content, "fine");
  EXPECT_TRUE(ok.ToolResults[0].IsError);

  // Shared by the two patches below, which differ only in how they report their outcome.
  const std::string add = R"("changes":{"/p/b.txt":{"type":"add","content":"b\n"}})";
  // A failed status outweighs success being true.
  EXPECT_TRUE(eventOne(p, R"({"type":"patch_apply_end","call_id":"x","success":true,"status":"failed",)" + add + "}")
                  .ToolResults[0]
                  .IsError);
  // With neither success nor status given, the patch counts as applied.
  EXPECT_FALSE(eventOne(p, R"({"type":"patch_apply_end","call_id":"x",)" + add + "}").ToolResults[0].IsError);
}

// The counterpart of legacyOne and eventOne for turn items.
convo::Entry itemOne(parser& p, const std::string& item) {
  auto e = p.parse(Item(item));
  EXPECT_TRUE(e.has_value()) << item;
  return e.value_or(convo::Entry{});
}

TEST(TurnItemTest, Messages) {
  parser p(kPaginated);
  // Dropped items: one without a type, a blank plan, empty reasoning, a blank prompt, the output
  // of write_stdin and the closing of an agent.
  for (const char* none : {R"({"id":"x"})", R"({"type":"Plan","id":"x","text":"  "})", R"({"type":"Reasoning","id":"x"})",
                           R"({"type":"UserMessage","id":"x","content":[{"type":"text","text":"  "}]})",
                           R"({"type":"FunctionCallOutput","id":"x","name":"write_stdin","output":"x"})",
                           R"({"type":"CollabAgentToolCall","id":"x","tool":"close_agent"})"}) {
    EXPECT_FALSE(p.parse(Item(none))) << none;
  }
  // The text parts of a prompt are joined with nothing between them, so "a" and "b" give the
  // single text "ab".
  const auto user = itemOne(p, R"({"type":"UserMessage","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})");
  EXPECT_EQ(user.Type, "user");
  EXPECT_EQ(user.Texts, std::vector<std::string>{"ab"});
  // The item has no id of its own, so the id is made from the complete record line and not from
  // the item alone.
  EXPECT_EQ(user.UUID, lineID(Item(R"({"type":"UserMessage","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})")));
  EXPECT_EQ(itemOne(p, R"({"type":"UserMessage","id":"u","content":[{"type":"local_image","path":"/a.png"}]})").Texts,
            std::vector<std::string>{"[Image]"});
  // An agent message without visible text still gives an entry, because its phase matters by
  // itself. A blank plan, by contrast, is dropped.
  const auto blank = itemOne(p, R"({"type":"AgentMessage","id":"a1","phase":"commentary","content":[{"text":" "}]})");
  EXPECT_TRUE(blank.Texts.empty());
  EXPECT_EQ(blank.Phase, "commentary");
  EXPECT_EQ(blank.UUID, "a1");
  EXPECT_EQ(itemOne(p, R"({"type":"Plan","id":"p1","text":"1. read\n2. fix"})").Texts,
            std::vector<std::string>{"1. read\n2. fix"});
}

TEST(TurnItemTest, ToolSteps) {
  parser p(kPaginated);
  // An item describes a finished step, so each row gives one use and one result under the item's
  // id. Exit code 2 makes an error even when the status is "completed". An aggregated_output wins
  // over stdout even when it is empty; without it, stdout and stderr are joined by a newline. A
  // FunctionCallOutput has no input to show, hence "none". The interrupted spawn stays under its
  // own id and has no agent_id in its input.
  const struct {
    std::string item;
    std::string name;
    std::string input;
    std::string content;
    bool error;
  } cases[] = {
      {R"({"type":"ImageView","id":"i","path":"file:///tmp/a.png"})", "Read", R"({"file_path":"/tmp/a.png"})", "", false},
      {R"({"type":"WebSearch","id":"i","query":"q"})", "WebSearch", R"({"query":"q"})", "", false},
      {R"({"type":"CommandExecution","id":"i","command":["/bin/bash","-lc","rm x"],"status":"declined"})", "Bash",
       R"({"command":"rm x"})", "Declined", true},
      {R"({"type":"CommandExecution","id":"i","command":["make"],"status":"completed","exit_code":2,"stderr":"bad"})",
       "Bash", R"({"command":"make"})", "bad", true},
      {R"({"type":"CommandExecution","id":"i","command":["make"],"status":"completed","aggregated_output":"","stdout":"x"})",
       "Bash", R"({"command":"make"})", "", false},
      {R"({"type":"CommandExecution","id":"i","command":["cat"],"source":"unified_exec_interaction","stdout":"a","stderr":"b"})",
       "Bash", R"({"command":"cat","description":"Sent input to a running command"})", "a\nb", false},
      {R"({"type":"McpToolCall","id":"i","server":"s","tool":"t","status":"failed"})", "mcp__s__t", "{}", "", true},
      {R"({"type":"McpToolCall","id":"i","server":"s","tool":"t","arguments":{"a":1},"status":"completed",)"
       R"("result":{"content":[{"type":"text","text":"half"}]},"error":{"message":"then broke"}})",
       "mcp__s__t", R"({"a":1})", "half\nthen broke", true},
      {R"({"type":"DynamicToolCall","id":"i","namespace":"ns","tool":"t","content_items":[{"text":"a"},{"text":""}],"success":false})",
       "ns__t", "{}", "a", true},
      {R"({"type":"FunctionCallOutput","id":"i","name":"exec","output":[{"text":"Script failed"},{"text":"{\"exit_code\":3,\"output\":\"no\"}"}]})",
       "exec", "none", "no", true},
      {R"({"type":"CollabAgentToolCall","id":"i","tool":"spawn_agent","status":"interrupted","prompt":"look","receiver_thread_ids":["T"]})",
       "Agent", R"({"description":"look","prompt":"look"})", "Agent started", true},
  };
  for (const auto& c : cases) {
    const auto e = itemOne(p, c.item);
    // The size checks stop the test before an index goes past the end of an empty list.
    ASSERT_EQ(e.ToolUses.size(), 1u) << c.item;
    ASSERT_EQ(e.ToolResults.size(), 1u) << c.item;
    EXPECT_EQ(e.UUID, "i");
    EXPECT_EQ(e.ToolUses[0].Name, c.name) << c.item;
    EXPECT_EQ(input(e.ToolUses[0]), c.input) << c.item;
    EXPECT_EQ(e.ToolResults[0].ToolUseID, "i");
    EXPECT_EQ(e.ToolResults[0].Content, c.content) << c.item;
    EXPECT_EQ(e.ToolResults[0].IsError, c.error) << c.item;
  }
  // A failed spawn records no agent: a later report names the thread id only.
  const auto spawned = itemOne(p, R"({"type":"CollabAgentToolCall","id":"s","tool":"spawn_agent","status":"completed",)"
                                  R"("prompt":"count   files","receiver_thread_ids":["T2"]})");
  // A spawn that worked takes the agent's label as its id instead of the item's id "s", so that
  // later reports can find it.
  EXPECT_EQ(spawned.UUID, "agent-T2");
  ASSERT_EQ(spawned.ToolUses.size(), 1u);
  EXPECT_EQ(spawned.ToolUses[0].ID, "agent-T2");
  // The description has its inner spaces collapsed, while the prompt keeps them as written.
  EXPECT_EQ(input(spawned.ToolUses[0]), R"({"description":"count files","prompt":"count   files","agent_id":"T2"})");
  // The agent is still running at this point. Its result arrives with a later record.
  EXPECT_TRUE(spawned.ToolResults.empty());
  // T3 is still running and gives no result, so only T2 is left. Its result carries the label made
  // by the spawn above.
  const auto waited = itemOne(p, R"({"type":"CollabAgentToolCall","id":"w","tool":"wait","status":"completed",)"
                                 R"("agents_states":{"T2":{"status":"completed","message":"three"},"T3":{"status":"running"}}})");
  ASSERT_EQ(waited.ToolResults.size(), 1u);
  EXPECT_EQ(waited.ToolResults[0].ToolUseID, "agent-T2");
  EXPECT_EQ(waited.ToolResults[0].Content, "three");
  EXPECT_TRUE(waited.ToolResults[0].Subagent);
}

TEST(FileChangeTest, ChangesInPathOrder) {
  parser p(kPaginated);
  // The changes are deliberately out of path order, and the ids X:0 to X:3 must follow the sorted
  // paths. Inside a hunk the line "--- old" is the removed text "-- old", not a file header.
  const auto e = itemOne(p, R"({"type":"FileChange","id":"X","status":"completed","changes":{)"
                            R"("/p/b.txt":{"type":"add","content":"new\n"},)"
                            R"("/p/a.txt":{"type":"update","unified_diff":"@@ -1,2 +1,2 @@\n keep\n--- old\n+++i;\n"},)"
                            R"("/p/c.txt":{"type":"delete","content":"gone\n"},)"
                            R"("/p/d.txt":{"type":"update","unified_diff":"@@\n-x\n+y\n","move_path":"/p/e.txt"}}})");
  ASSERT_EQ(e.ToolUses.size(), 4u);
  // A deletion is shown as an edit that replaces the old content with nothing. The moved file is
  // sorted by its old path /p/d.txt but named by its new one, /p/e.txt.
  const struct {
    std::string id;
    std::string name;
    std::string input;
    std::string result;
  } want[] = {
      {"X:0", "MultiEdit", R"({"file_path":"/p/a.txt","edits":[{"old_string":"-- old\n","new_string":"++i;\n"}]})",
       "Updated /p/a.txt"},
      {"X:1", "Write", R"({"file_path":"/p/b.txt","content":"new\n"})", "File created successfully at: /p/b.txt"},
      {"X:2", "Edit", R"({"file_path":"/p/c.txt","old_string":"gone\n","new_string":""})", "Deleted /p/c.txt"},
      {"X:3", "MultiEdit", R"({"file_path":"/p/e.txt","edits":[{"old_string":"x\n","new_string":"y\n"}]})",
       "Updated /p/e.txt"},
  };
  // Uses and results run in parallel: the result at an index belongs to the use at the same index.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e.ToolUses[i].ID, want[i].id);
    EXPECT_EQ(e.ToolUses[i].Name, want[i].name);
    EXPECT_EQ(input(e.ToolUses[i]), want[i].input);
    EXPECT_EQ(e.ToolResults[i].ToolUseID, want[i].id);
    EXPECT_EQ(e.ToolResults[i].Content, want[i].result);
    EXPECT_FALSE(e.ToolResults[i].IsError);
  }

  // The change for /b is a number and cannot be read. It is skipped but keeps its place in the
  // numbering, so the ids are F:0 and F:2.
  const auto failed = itemOne(p, R"({"type":"FileChange","id":"F","status":"failed","stderr":" conflict\n",)"
                                 R"("changes":{"/a":{"type":"add","content":""},"/b":5,"/c":{"type":"add","content":""}}})");
  ASSERT_EQ(failed.ToolUses.size(), 2u);
  EXPECT_EQ(failed.ToolUses[0].ID, "F:0");
  EXPECT_EQ(failed.ToolUses[1].ID, "F:2");
  // The trimmed stderr comes first, then a line built from the status.
  EXPECT_EQ(failed.ToolResults[1].Content, "conflict\nThe patch was failed");
  EXPECT_TRUE(failed.ToolResults[1].IsError);
  // With success false and no status the wording is a general one. The added file has no content,
  // yet it still gives an entry.
  const auto unapplied = p.parse(Event(R"({"type":"patch_apply_end","call_id":"U","success":false,"changes":{"/a":{"type":"add"}}})"));
  ASSERT_TRUE(unapplied.has_value());
  EXPECT_EQ(unapplied->ToolResults[0].Content, "The patch was not applied");
  // When no change can be read, or there are none, there is nothing to show and no entry is made.
  EXPECT_FALSE(p.parse(Item(R"({"type":"FileChange","id":"N","changes":{"/a":[1]}})")));
  EXPECT_FALSE(p.parse(Item(R"({"type":"FileChange","id":"N","changes":{}})")));
}

TEST(FileChangeTest, DiffHunks) {
  // Writes a hunk as its old and new text with a bar between them, so an addition alone starts
  // with the bar and a removal alone ends with it.
  auto pairs = [](std::string_view diff) {
    std::vector<std::string> out;
    for (const hunk& h : diffHunks(diff)) out.push_back(h.old_text + "|" + h.new_text);
    return out;
  };
  // Context lines are left out, and a hunk with nothing else gives no pair. Lines starting with
  // --- and +++ are headers before the first hunk and after a "diff --git" line, but removed and
  // added text inside a hunk. A diff without a hunk header is still read, and the marker for a
  // missing final newline is not part of the text.
  const struct {
    const char* name;
    std::string diff;
    std::vector<std::string> want;
  } cases[] = {
      {"two hunks", "@@ -1 +1 @@\n-a\n+b\n@@ -9 +9 @@\n ctx\n-c\n", {"a\n|b\n", "c\n|"}},
      {"only added lines", "@@\n+x\n+y\n", {"|x\ny\n"}},
      {"only context", "@@\n a\n b\n", {}},
      {"file headers before the first hunk", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-old\n+new\n", {"old\n|new\n"}},
      {"a removed line beginning -- and an added one beginning ++", "@@\n--- sql comment\n+++i;\n",
       {"-- sql comment\n|++i;\n"}},
      {"a second file section's headers", "--- a/f\n+++ b/f\n@@\n-1\ndiff --git a/g b/g\n--- a/g\n+++ b/g\n@@\n+2\n",
       {"1\n|", "|2\n"}},
      {"no hunk header", "-gone\n+here\n", {"gone\n|here\n"}},
      {"no newline markers", "@@\n-a\n\\ No newline at end of file\n+b\n", {"a\n|b\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs(c.diff), c.want) << c.name;
}

TEST(MultiAgentTest, LegacySpawnAndWait) {
  parser p(kLegacy);
  // The arguments of a function call are JSON text inside a string, so they are dumped once more
  // to escape the quotes.
  auto call = [&](const std::string& id, const std::string& name, const std::string& ns, const std::string& args) {
    return p.parse(Rec("response_item", R"({"type":"function_call","call_id":")" + id + R"(","name":")" + name +
                                            R"(","namespace":")" + ns + R"(","arguments":)" + nlohmann::json(args).dump() +
                                            "}"));
  };
  // The output is a string in the record too, even where it holds JSON, and gets the same
  // escaping.
  auto output = [&](const std::string& id, const std::string& text) {
    return p.parse(Rec("response_item", R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" +
                                            nlohmann::json(text).dump() + "}"));
  };
  // The call gives no entry yet. Its prompt is kept until the output names the agent.
  EXPECT_FALSE(call("s1", "spawn_agent", "", R"({"message":"Find   the bug"})"));
  // The agent_id in the output turns the kept prompt into an Agent tool use labelled "agent-T1".
  const auto started = output("s1", R"({"agent_id":"T1"})");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->UUID, "agent-T1");
  ASSERT_EQ(started->ToolUses.size(), 1u);
  EXPECT_EQ(started->ToolUses[0].Name, "Agent");
  EXPECT_EQ(input(started->ToolUses[0]), R"({"description":"Find the bug","prompt":"Find   the bug","agent_id":"T1"})");

  // A plain "wait" with ids is taken as a wait for agents. The same name with empty arguments is
  // dropped in DroppedCallsDropTheirOutputs.
  EXPECT_FALSE(call("w1", "wait", "", R"({"ids":["T1","T0"]})"));
  // T1 names its state by the member, T0 and T9 by a bare string. T9 is running and gives no
  // result, which leaves two.
  const auto waited = output("w1", R"({"status":{"T1":{"completed":"Found it."},"T0":"errored","T9":"running"}})");
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->UUID, "w1:output");
  ASSERT_EQ(waited->ToolResults.size(), 2u);
  // Results are sorted by thread, so T0 comes first although the record lists it second. T0 was
  // not spawned here and still gets a label from its thread id.
  EXPECT_EQ(waited->ToolResults[0].ToolUseID, "agent-T0");
  EXPECT_EQ(waited->ToolResults[0].Content, "Agent errored");
  EXPECT_TRUE(waited->ToolResults[0].IsError);
  EXPECT_EQ(waited->ToolResults[1].ToolUseID, "agent-T1");
  EXPECT_EQ(waited->ToolResults[1].Content, "Found it.");
  EXPECT_FALSE(waited->ToolResults[1].IsError);
  EXPECT_TRUE(waited->ToolResults[1].Subagent);
  EXPECT_FALSE(call("w2", "wait_agent", "multi_agent_v1", "{}"));
  // The only agent has not finished, so there is no result and no entry at all.
  EXPECT_FALSE(output("w2", R"({"status":{"T1":"pending_init"}})"));

  EXPECT_FALSE(call("s2", "spawn_agent", "multi_agent_v1", R"({"message":"x"})"));
  // The output is not JSON, so it is taken as the reason why no agent was started. The entry then
  // keeps the call's id.
  const auto refused = output("s2", "quota reached");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->UUID, "s2");
  EXPECT_EQ(refused->ToolResults[0].Content, "quota reached");
  EXPECT_TRUE(refused->ToolResults[0].IsError);
  // The failure is that of the spawn call itself and not a report from an agent.
  EXPECT_FALSE(refused->ToolResults[0].Subagent);
  EXPECT_FALSE(call("s3", "spawn_agent", "", "{}"));
  // A blank output gives no reason, so a general text is shown.
  EXPECT_EQ(output("s3", " ")->ToolResults[0].Content, "The agent was not started");

  // Other multi-agent calls are dropped with their outputs; foreign namespaces are ordinary tools.
  EXPECT_FALSE(call("i1", "send_input", "", "{}"));
  EXPECT_FALSE(output("i1", "ok"));
  // A task_name without a namespace marks the newer form of the call, which is ignored. Its output
  // must start nothing, even though it holds an agent_id.
  EXPECT_FALSE(call("i2", "spawn_agent", "", R"({"task_name":"t"})"));
  EXPECT_FALSE(output("i2", R"({"agent_id":"T5"})"));
  EXPECT_FALSE(call("i3", "close_agent", "collaboration", "{}"));
  EXPECT_FALSE(output("i3", "ok"));
  // With a foreign namespace the name alone does not make it a multi-agent call, so an ordinary
  // tool use with the original name comes out.
  const auto foreign = call("o1", "spawn_agent", "other", R"({"message":"m"})");
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->ToolUses[0].Name, "spawn_agent");
}

TEST(MultiAgentTest, StatesActivityAndMail) {
  parser p(kPaginated);
  // Reports a single agent with the given status JSON and folds the outcome into one string: the
  // content, with " (error)" added for errors, or "none" when no entry is made.
  auto states = [&](const std::string& status) {
    auto e = p.parse(Item(R"({"type":"CollabAgentToolCall","id":"w","tool":"wait_agent","agents_states":{"T":)" +
                          status + "}}"));
    return e ? e->ToolResults[0].Content + (e->ToolResults[0].IsError ? " (error)" : "") : std::string("none");
  };
  // The first two cases use the two object shapes. An empty message must leave out the colon as
  // well.
  EXPECT_EQ(states(R"({"status":"errored","message":"disk full"})"), "Agent errored: disk full (error)");
  EXPECT_EQ(states(R"({"errored":""})"), "Agent errored (error)");
  EXPECT_EQ(states(R"("not_found")"), "Agent was not found. (error)");
  EXPECT_EQ(states(R"("notFound")"), "Agent was not found. (error)");
  EXPECT_EQ(states(R"("shutdown")"), "Agent shut down.");
  EXPECT_EQ(states(R"("interrupted")"), "Agent interrupted (error)");
  // A completed agent with a blank message gets a general text, so the result is not empty.
  EXPECT_EQ(states(R"({"completed":"  "})"), "Agent finished");
  // An empty object names no state, and a number is not a status at all. Neither may give a
  // result.
  EXPECT_EQ(states(R"({})"), "none");
  EXPECT_EQ(states("7"), "none");

  // The later steps depend on this event, which links the path /root/explorer to the thread T7.
  const auto started = p.parse(Event(R"({"type":"sub_agent_activity","event_id":"e1","kind":"started",)"
                                     R"("agent_thread_id":"T7","agent_path":"/root/explorer"})"));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->UUID, "agent-T7");
  // The description is made from the last part of the path, "explorer", with its first letter
  // raised.
  EXPECT_EQ(input(started->ToolUses[0]), R"({"description":"Explorer","agent_path":"/root/explorer","agent_id":"T7"})");
  // Only the path is given here. It has to lead to agent-T7 through the link noted above, not to a
  // label made from the path.
  const auto stopped = p.parse(Item(R"({"type":"SubAgentActivity","id":"e2","kind":"interrupted","agent_path":"/root/explorer"})"));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->UUID, "e2");
  EXPECT_EQ(stopped->ToolResults[0].ToolUseID, "agent-T7");
  EXPECT_EQ(stopped->ToolResults[0].Content, "Agent interrupted");
  EXPECT_TRUE(stopped->ToolResults[0].IsError);
  // Without a thread and a path there is no agent to name. The next line has a thread, but a kind
  // that is not shown.
  EXPECT_FALSE(p.parse(Event(R"({"type":"sub_agent_activity","kind":"started"})")));
  EXPECT_FALSE(p.parse(Event(R"({"type":"sub_agent_activity","kind":"progress","agent_thread_id":"T7"})")));

  // The author is /root and the Sender header names /root/explorer. The header has to win,
  // otherwise the label would be "agent-/root" and not agent-T7.
  const auto mail = p.parse(Rec("inter_agent_communication",
                                R"({"id":"m1","author":"/root","content":"Message Type: FINAL_ANSWER\nSender: /root/explorer\nPayload: done"})"));
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->UUID, "m1");
  EXPECT_EQ(mail->ToolResults[0].ToolUseID, "agent-T7");
  EXPECT_EQ(mail->ToolResults[0].Content, "done");
  EXPECT_TRUE(mail->ToolResults[0].Subagent);
  // The header and the payload sit in two parts, which are joined before they are read. There is
  // no Sender, so the author is used, and as its path was not noted before, the label holds the
  // path itself. The blank payload becomes "Agent finished".
  const auto parts = p.parse(Rec("response_item", R"({"type":"agent_message","author":"/root/x","content":[{"text":"Message Type: FINAL_ANSWER\n"},{"text":"Payload:   "}]})"));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->ToolResults[0].ToolUseID, "agent-/root/x");
  EXPECT_EQ(parts->ToolResults[0].Content, "Agent finished");
  // Mail that is not a final answer gives no entry.
  EXPECT_FALSE(p.parse(Rec("inter_agent_communication", R"({"content":"just chatting"})")));
  // The mail has no error member, so the opening words "Agent errored:" are what mark the result
  // as an error.
  const auto errored = p.parse(Rec("inter_agent_communication", R"({"author":"/r/y","content":"Message Type: FINAL_ANSWER\nPayload: Agent errored: oops"})"));
  ASSERT_TRUE(errored.has_value());
  EXPECT_TRUE(errored->ToolResults[0].IsError);
}

TEST(MultiAgentTest, TaskNamesAndFinalAnswers) {
  EXPECT_EQ(humanTaskName("fix_the-login  page"), "Fix the login page");
  // The first letter takes two bytes in UTF-8, so raising only the first byte would break it.
  EXPECT_EQ(humanTaskName("élan"), "Élan");
  // Separators alone leave no words, and callers rely on the empty string to choose their own
  // fallback.
  EXPECT_EQ(humanTaskName("_-_"), "");
  // Covers spaces around the whole text, an indented header and a payload that starts on the next
  // line. Of the two Sender lines the last one wins.
  const auto answer = FinalAnswer("  Message Type: FINAL_ANSWER\nSender: a\n Sender: b \nPayload:\n all done \n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->sender, "b");
  EXPECT_EQ(answer->answer, "all done");
  // The payload has to start on a line of its own. Here it follows the message type on the same
  // line, so this is not read as an answer.
  EXPECT_FALSE(FinalAnswer("Message Type: FINAL_ANSWER Payload: x").has_value());
}

}  // namespace
}  // namespace pellora::codex
