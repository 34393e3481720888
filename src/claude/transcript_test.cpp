/*
 * Checks how one transcript line becomes an entry or is refused, and the helpers around that
 * parser: the text of a tool result, the quick conversation filter, the two patterns and the
 * search for a successor session. Most cases feed a literal JSON line in and compare the fields
 * that come out, often with an extra member that must be ignored. Many of these lines are built by
 * withTS, which adds one fixed time stamp. Two tests touch the disk: the damage test reads a
 * sample from the source tree, and the successor test writes its own file in a directory its
 * fixture makes and removes.
 */
#include "claude/transcript.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "claude/harness.h"

namespace pellora::claude {
namespace {

// Nine fractional digits, so that a parser which cut the time to milliseconds would fail the exact
// comparison in RecordKinds.
const char* const kTS = R"("timestamp":"2026-03-01T10:00:00.123456789Z")";

// `body` is the member list without braces and must not be empty, since a comma follows it: "a":1
// becomes {"a":1,"timestamp":...}.
std::string withTS(const std::string& body) { return "{" + body + "," + kTS + "}"; }

// The rows fall into three groups: text that is not one whole JSON object, kinds or subtypes that
// are not used or lack their payload, and known members of the wrong JSON type. Syntax counts even
// in members nobody reads, as the bad escape in "other" shows. Types count too in members the kind
// does not use: a queue operation takes nothing from "message", yet an array there refuses the
// line.
TEST(ParseLineTest, LinesThatGiveNoRecord) {
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"blank", " \t\r\n"},
      {"not an object", R"(["type","user"])"},
      {"not JSON", "{type: user}"},
      {"cut short", R"({"type":"user","message":{"role":"user","content":"hi")"},
      {"text after the object", R"({"type":"user"} x)"},
      {"two objects", R"({"type":"user"}{"type":"user"})"},
      {"bad escape in an unmodelled member", R"({"type":"user","other":"\q"})"},
      {"control character in a string", "{\"type\":\"user\",\"uuid\":\"a\tb\"}"},
      {"a kind it does not use", R"({"type":"summary","summary":"x"})"},
      {"an attachment record", R"({"type":"attachment","attachment":{"type":"nested_memory","content":"x"}})"},
      {"an attachment not in prompt mode",
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"go","commandMode":"bash"}})"},
      {"an attachment with a blank prompt",
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"  ","commandMode":"prompt"}})"},
      {"continued-in without a successor", R"({"type":"continued-in","sessionId":"s"})"},
      {"system of another subtype", R"({"type":"system","subtype":"stop_hook_summary"})"},
      {"local command with blank output", R"({"type":"system","subtype":"local_command","content":"  "})"},
      {"type of the wrong JSON type", R"({"type":3})"},
      {"no type", R"({"uuid":"u"})"},
      {"content that is an array", R"({"type":"system","subtype":"local_command","content":["x"]})"},
      {"durationMs as a string", R"({"type":"system","subtype":"turn_duration","durationMs":"12"})"},
      {"durationMs with a fraction", R"({"type":"system","subtype":"turn_duration","durationMs":1.5})"},
      {"isSidechain as a string", R"({"type":"user","isSidechain":"true"})"},
      {"message that is a string", R"({"type":"user","message":"hello"})"},
      {"usage count as a string",
       R"({"type":"assistant","message":{"role":"assistant","usage":{"output_tokens":"5"}}})"},
      {"a wrong type in the message of a queue operation",
       R"({"type":"queue-operation","operation":"enqueue","message":[1]})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseLine(c.line).has_value()) << c.name;
}

// Each kind fills its own subset of the entry. The inputs carry uuid or cwd members on purpose, so
// that an empty field afterwards proves the member was dropped and not just absent.
TEST(ParseLineTest, RecordKinds) {
  // queue-operation: only type, session, time and the two queue members.
  auto q = ParseLine(withTS(
      R"("type":"queue-operation","operation":"enqueue","content":"reply_id=\"r1\" hi","sessionId":"s1","uuid":"u","cwd":"/w")"));
  // ASSERT and not EXPECT, because the lines below dereference the optional and must not run when
  // it is empty.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Type, "queue-operation");
  EXPECT_EQ(q->QueueOperation, "enqueue");
  // The input is a C++ raw string, so its \" is a JSON escape; the entry holds the decoded plain
  // quotes.
  EXPECT_EQ(q->QueuedText, "reply_id=\"r1\" hi");
  EXPECT_EQ(q->SessionID, "s1");
  EXPECT_EQ(q->UUID, "");
  EXPECT_EQ(q->Cwd, "");
  EXPECT_EQ(q->Timestamp.FormatRFC3339Nano(), "2026-03-01T10:00:00.123456789Z");

  // Type alone is enough for a queue operation; the other members stay empty and the time zero.
  // Contrast continued-in, which is refused without its successor id.
  auto bare = ParseLine(R"({"type":"queue-operation"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->QueuedText, "");
  EXPECT_EQ(bare->QueueOperation, "");
  EXPECT_TRUE(bare->Timestamp.IsZero());

  auto cont = ParseLine(withTS(R"("type":"continued-in","continuedInSessionId":"s2","sessionId":"s1","uuid":"u")"));
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->ContinuedIn, "s2");
  EXPECT_EQ(cont->SessionID, "s1");
  EXPECT_EQ(cont->UUID, "");

  auto queued = ParseLine(withTS(
      R"("type":"attachment","uuid":"a1","isSidechain":true,"sessionId":"s1","attachment":{"type":"queued_command","prompt":" next please ","commandMode":"prompt"})"));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Type, "attachment");
  // The queued attachment has no role of its own; it is presented as a user message, with Queued
  // set to tell it from a typed one.
  EXPECT_EQ(queued->Role, "user");
  EXPECT_TRUE(queued->Queued);
  EXPECT_TRUE(queued->IsSidechain);
  // The prompt keeps its outer spaces. Blankness is a reason to refuse the record, as the first
  // test shows, but not to trim it.
  EXPECT_EQ(queued->Texts, std::vector<std::string>{" next please "});

  auto turn = ParseLine(withTS(R"("type":"system","subtype":"turn_duration","durationMs":1500,"uuid":"t1","cwd":"/w")"));
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->Subtype, "turn_duration");
  EXPECT_EQ(turn->TurnDuration, std::chrono::milliseconds(1500));
  // The same cwd member is dropped for turn_duration and kept for local_command below, so the
  // subset depends on the subtype and not on "system" alone.
  EXPECT_EQ(turn->Cwd, "");
  // The sign is not checked: any whole number is taken as the duration, while a fraction or a
  // string refuses the line.
  auto negative = ParseLine(R"({"type":"system","subtype":"turn_duration","durationMs":-3})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->TurnDuration, std::chrono::milliseconds(-3));

  auto local = ParseLine(withTS(
      R"("type":"system","subtype":"local_command","content":"<local-command-stdout>ok</local-command-stdout>","cwd":"/w","gitBranch":"main","uuid":"l1")"));
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Local);
  EXPECT_EQ(local->Cwd, "/w");
  EXPECT_EQ(local->GitBranch, "main");
  EXPECT_EQ(local->Texts, std::vector<std::string>{"<local-command-stdout>ok</local-command-stdout>"});
}

// Covers user and assistant messages: which texts are kept, how tool calls and token counts are
// read, and how much is lost when one part is malformed.
TEST(ParseLineTest, Messages) {
  // Leading blanks and a carriage return do not matter; unknown members are
  // ignored; a key is matched ignoring ASCII case.
  auto user = ParseLine(" \t" + withTS(
      R"("parentUuid":null,"type":"user","uuid":"u1","SessionId":"s1","cwd":"/w","gitBranch":"dev","isMeta":true,"version":"2.0","message":{"role":"user","content":"   "})") + "\r");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Type, "user");
  EXPECT_EQ(user->SessionID, "s1");
  EXPECT_TRUE(user->Meta);
  EXPECT_EQ(user->Role, "user");
  EXPECT_EQ(user->Texts, std::vector<std::string>{"   "}) << "a string of spaces is not empty";
  EXPECT_FALSE(user->Usage);

  // No message: the entry so far. A bad time stamp is a zero time.
  auto nomsg = ParseLine(R"({"type":"user","uuid":"u2","timestamp":"yesterday"})");
  ASSERT_TRUE(nomsg);
  EXPECT_EQ(nomsg->UUID, "u2");
  EXPECT_TRUE(nomsg->Timestamp.IsZero());

  auto assistant = ParseLine(withTS(R"("type":"assistant","uuid":"a1","message":{"role":"assistant","content":[
      {"type":"thinking","thinking":"hmm"},
      {"type":"text","text":"   "},
      {"type":"text","text":" Done. "},
      {"type":"tool_use","id":"c1","name":"Bash","input":{"command":"go test ./...","timeout":5}},
      {"type":"tool_use","id":"c2","name":"Read"}],
      "usage":{"input_tokens":10,"cache_creation_input_tokens":20,"cache_read_input_tokens":30,"output_tokens":40}})"));
  ASSERT_TRUE(assistant);
  // One text remains of the three blocks: thinking is not text, and a text block of blanks is
  // dropped. A plain string content of blanks, as in the user message above, is kept.
  EXPECT_EQ(assistant->Texts, std::vector<std::string>{" Done. "});
  ASSERT_EQ(assistant->ToolUses.size(), 2u);
  EXPECT_EQ(assistant->ToolUses[0].ID, "c1");
  EXPECT_EQ(assistant->ToolUses[0].StringInput("command"), "go test ./...");
  // "timeout" is the number 5 in the input; StringInput gives an empty string for a value that is
  // not a string and does not convert it.
  EXPECT_EQ(assistant->ToolUses[0].StringInput("timeout"), "");
  // A tool call without "input" leaves a null pointer, and StringInput on the next line must still
  // answer with an empty string.
  EXPECT_EQ(assistant->ToolUses[1].Input, nullptr);
  EXPECT_EQ(assistant->ToolUses[1].StringInput("file_path"), "");
  ASSERT_TRUE(assistant->Usage);
  // The context is the sum of the four counts, output included: 10 + 20 + 30 + 40 = 100.
  EXPECT_EQ(assistant->Usage->Context, 100);
  EXPECT_EQ(assistant->Usage->Window, 0);

  // Counts too large to add wrap as 64-bit integers instead of overflowing.
  auto huge = ParseLine(
      R"({"type":"assistant","message":{"usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775807}}})");
  ASSERT_TRUE(huge);
  // Twice 9223372036854775807 wraps to -2 in 64 bits, and such a sum leaves Usage unset, just as
  // the zero sum below does.
  EXPECT_FALSE(huge->Usage);
  auto long_turn = ParseLine(R"({"type":"system","subtype":"turn_duration","durationMs":9223372036854775807})");
  // Checks just that the largest count still yields a record; the resulting duration is
  // deliberately not compared.
  ASSERT_TRUE(long_turn);
  auto zero = ParseLine(R"({"type":"assistant","message":{"usage":{"input_tokens":0,"output_tokens":0}}})");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->Usage);
  auto user_usage = ParseLine(R"({"type":"user","message":{"usage":{"input_tokens":7}}})");
  ASSERT_TRUE(user_usage);
  // Token counts are taken from assistant messages; the 7 in this user message is ignored.
  EXPECT_FALSE(user_usage->Usage);

  // A block with a member of the wrong type loses all blocks, not the line.
  auto bad_blocks = ParseLine(
      R"({"type":"assistant","uuid":"a2","message":{"role":"assistant","content":[{"type":"text","text":"kept?"},{"type":"tool_use","id":"c","input":"notanobject"}]}})");
  // The tool call's "input" is a string where an object is expected. The valid text block before
  // it goes as well, so a reader never sees half a message, while the uuid from the outer record
  // stays.
  ASSERT_TRUE(bad_blocks);
  EXPECT_EQ(bad_blocks->UUID, "a2");
  EXPECT_TRUE(bad_blocks->Texts.empty());
  EXPECT_TRUE(bad_blocks->ToolUses.empty());
}

// A tool result's text comes from its own content, and from the record's "toolUseResult" when that
// content is absent or empty. A JSON null is neither: it becomes the text "null" and blocks the
// fallback.
TEST(ParseLineTest, ToolResultsAndLocalCommands) {
  const struct {
    const char* name;
    std::string line;
    // The expected text. In the list row the image and the empty text add no line feed, so "a" and
    // "b" give "a\nb". The object row keeps the blank after its comma, which shows that the source
    // text is passed on and not written anew.
    std::string content;
    bool is_error;
  } cases[] = {
      {"string content", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]}})",
       "ok", false},
      {"text blocks joined by a line feed",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1","is_error":true,"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":""},{"type":"text","text":"b"}]}]}})",
       "a\nb", true},
      {"null content is the text null",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":null}]}})", "null",
       false},
      {"empty content takes toolUseResult's object as JSON text",
       R"({"type":"user","toolUseResult":{"stdout":"x", "code":0},"message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":""}]}})",
       R"({"stdout":"x", "code":0})", false},
      {"absent content takes toolUseResult's string",
       R"({"type":"user","toolUseResult":"from the copy","message":{"content":[{"type":"tool_result","tool_use_id":"c1"}]}})",
       "from the copy", false},
  };
  for (const auto& c : cases) {
    auto e = ParseLine(c.line);
    ASSERT_TRUE(e) << c.name;
    ASSERT_EQ(e->ToolResults.size(), 1u) << c.name;
    EXPECT_EQ(e->ToolResults[0].ToolUseID, "c1") << c.name;
    EXPECT_EQ(e->ToolResults[0].Content, c.content) << c.name;
    EXPECT_EQ(e->ToolResults[0].IsError, c.is_error) << c.name;
    EXPECT_FALSE(e->Local) << c.name;
  }

  auto local = ParseLine(
      R"({"type":"user","message":{"content":"  <command-name>/model</command-name><command-args></command-args>"}})");
  ASSERT_TRUE(local);
  // The leading blanks are trimmed before the tag is looked for, so they do not hide a local
  // command.
  EXPECT_TRUE(local->Local);
  auto with_result = ParseLine(
      R"({"type":"user","message":{"content":[{"type":"text","text":"<bash-input>ls</bash-input>"},{"type":"tool_result","tool_use_id":"c","content":"x"}]}})");
  ASSERT_TRUE(with_result);
  // The text alone would count as a local command, but a tool result in the same message rules
  // that out.
  EXPECT_FALSE(with_result->Local);
  auto plain = ParseLine(R"({"type":"user","message":{"content":"please <command-name>"}})");
  ASSERT_TRUE(plain);
  // The tag has to come first; a prompt that merely mentions one stays an ordinary message.
  EXPECT_FALSE(plain->Local);
}

TEST(ParseLineTest, TextIsCarriedSafely) {
  // Escapes, a surrogate pair, an unpaired surrogate and raw invalid bytes.
  std::string line = R"({"type":"user","message":{"content":"a\u00e9\n\ud83d\ude00\ud800z)";
  // 0xff can never occur in UTF-8, and 0xc3 opens a two-byte character that the closing quote cuts
  // off. The parser must replace 0xc3 alone and still see that quote, or the string would never
  // end.
  line += "\xff\xc3";
  line += R"("}})";
  auto e = ParseLine(line);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Texts.size(), 1u);
  EXPECT_EQ(e->Texts[0], "a\u00e9\n\U0001F600\uFFFDz\uFFFD\uFFFD");
}

TEST(ParseLineTest, CutAndDamagedLinesNeverCrash) {
  auto text = base::ReadFile(std::string(PELLORA_SOURCE_DIR) + "/testdata/two_turns.jsonl");
  ASSERT_TRUE(text);
  int kept = 0;
  for (const std::string& line : base::Split(*text, "\n")) {
    // Every cut of the line, as a reader that starts inside it sees it, and
    // the line with each byte in turn replaced by a quote or a backslash.
    for (std::size_t n = 0; n < line.size(); ++n) {
      // n = 0 is left out here because that suffix is the whole line, which is a record. The
      // prefix below stops at size - 1 for the same reason.
      if (n > 0 && ParseLine(std::string_view(line).substr(n))) ++kept;
      if (ParseLine(std::string_view(line).substr(0, n))) ++kept;
      std::string damaged = line;
      // Odd positions get a quote and even ones a backslash, the two bytes that shift where
      // strings end. The result is discarded, since some damaged lines may still parse; the call
      // just has to return.
      damaged[n] = n % 2 ? '"' : '\\';
      (void)ParseLine(damaged);
    }
  }
  // A prefix lacks the closing brace, and a suffix that begins at an inner object has the outer
  // record's braces left over as trailing text.
  EXPECT_EQ(kept, 0) << "no cut of a record is itself a record";
}

TEST(ExtractContentStringTest, Shapes) {
  EXPECT_EQ(extractContentString("  "), "");
  EXPECT_EQ(extractContentString(R"( "a\tb" )"), "a\tb");
  // A string that cannot be decoded is not lost: its raw text comes back, quote included.
  EXPECT_EQ(extractContentString(R"("broken)"), R"("broken)");
  EXPECT_EQ(extractContentString(" 42 "), "42");
  EXPECT_EQ(extractContentString("true"), "true");
  // A list without text blocks gives an empty string, but a list with a block of the wrong type,
  // as on the next line, comes back whole as JSON text.
  EXPECT_EQ(extractContentString(R"([{"type":"image"}])"), "");
  EXPECT_EQ(extractContentString(R"([{"type":"text","text":5}])"), R"([{"type":"text","text":5}])");
}

TEST(MaybeConversationTest, ExactText) {
  EXPECT_TRUE(MaybeConversation(R"({"x":1,"type":"assistant"})"));
  EXPECT_TRUE(MaybeConversation(R"({"type":"user"})"));
  // Bytes are compared, not JSON, so one blank after the colon is enough for false.
  EXPECT_FALSE(MaybeConversation(R"({"type": "user"})"));
  EXPECT_FALSE(MaybeConversation(R"({"type":"attachment"})"));
}

TEST(PatternsTest, TagAndTaskStatus) {
  EXPECT_TRUE(RE2::FullMatch("<command-name>", TagPattern()));
  EXPECT_TRUE(RE2::FullMatch("</local-command-stdout>", TagPattern()));
  EXPECT_TRUE(RE2::FullMatch(R"(<task id="3">)", TagPattern()));
  // A tag name cannot begin with a digit, which keeps text such as "<1abc>" from being taken for
  // markup.
  EXPECT_FALSE(RE2::FullMatch("<1abc>", TagPattern()));
  std::string id, status;
  // Other elements and line feeds may stand between the id and the status. The two captures come
  // out in that order, id first.
  EXPECT_TRUE(RE2::PartialMatch("<task-id>b7x</task-id>\n<summary>s</summary>\n<status>killed</status>",
                                TaskStatusPattern(), &id, &status));
  EXPECT_EQ(id, "b7x");
  EXPECT_EQ(status, "killed");
  // "running" is not a final status, so a notification about a live task does not match.
  EXPECT_FALSE(RE2::PartialMatch("<task-id>b7x</task-id><status>running</status>", TaskStatusPattern()));
}

// Gives each test a directory of its own; the alias below lends the fixture the suite's name.
// Inside this class the unqualified name TempDir means the class, hence ::testing::TempDir() for
// the function.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and neighbouring tests apart.
    dir = ::testing::TempDir() + "claude_test_" + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
  }
  // The result is ignored so that a failed cleanup does not turn a passed test into a failure.
  void TearDown() override { (void)base::RemoveAll(dir); }
  std::string dir;
};

using ContinuedInAtTest = TempDir;

TEST_F(ContinuedInAtTest, LastRecordInTheLast64KiB) {
  const std::string path = base::Join(dir, "s1.jsonl");
  EXPECT_EQ(ContinuedInAt(path).SessionID, "") << "missing file";

  const std::string first = withTS(R"("type":"continued-in","continuedInSessionId":"early")");
  // 70000 bytes exceed the 65536 of the window, so the window opens in the middle of this line.
  // That pushes the first record out and also leaves a partial line at the front, which must be
  // skipped.
  const std::string filler = R"({"type":"user","message":{"content":")" + std::string(70000, 'x') + "\"}}\n";
  ASSERT_TRUE(base::WriteFile(path, first + "\n" + filler, 0600));
  EXPECT_EQ(ContinuedInAt(path).SessionID, "") << "only record before the window";

  const std::string later = R"({"type":"continued-in","continuedInSessionId":"s3","timestamp":"2026-03-02T00:00:00Z"})";
  // Both records now lie inside the window, the old one first, so getting "s3" proves that the
  // last one wins and not the first one found.
  ASSERT_TRUE(base::AppendFile(path, first + "\n" + later + "\n", 0600));
  const harness::Continuation c = ContinuedInAt(path);
  EXPECT_EQ(c.SessionID, "s3");
  EXPECT_EQ(c.At.FormatRFC3339(), "2026-03-02T00:00:00Z");
}

TEST(HarnessTest, PathsAndKind) {
  const Harness h;
  EXPECT_EQ(Harness().Kind(), harness::Kind("claude"));
  EXPECT_EQ(h.SessionIDFromTranscript("/x/-Users-ana-web/3f2a.jsonl"), "3f2a");
  // Without the .jsonl ending the file name is returned unchanged, not an empty id.
  EXPECT_EQ(h.SessionIDFromTranscript("/x/notes.txt"), "notes.txt");
  EXPECT_EQ(h.CwdFromTranscript("/x/-Users-ana-web/3f2a.jsonl"), "/Users/ana/web");
  // A directory name without a leading dash does not encode a path, so the working directory is
  // unknown and empty.
  EXPECT_EQ(h.CwdFromTranscript("/x/plain/3f2a.jsonl"), "");
  EXPECT_EQ(ProjectDirToPath("-Users-ana-code-web"), "/Users/ana/code/web");
  EXPECT_TRUE(h.OwnsTranscript("/a/b.jsonl"));
  EXPECT_FALSE(h.OwnsTranscript("/a/b.json"));
  auto e = h.Parse(R"({"type":"user","uuid":"u"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->UUID, "u");
}

}  // namespace
}  // namespace pellora::claude
