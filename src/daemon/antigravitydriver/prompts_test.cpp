// What an Antigravity wait shows the app, the reply screen and the typing
// helpers: pure functions, tested from tables of steps and screens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "antigravity/lsapi/service.h"
#include "antigravity/lsapi/stream.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/codexdriver/codex.h"
#include "json/parse.h"

namespace pellora::daemon {
// Named, so that the unity build can put it beside the other tests.
namespace agypromptstest {

// A decode failure is recorded with the step's text, and the empty step returned in its place lets
// the test go on to its own checks instead of dereferencing nothing.
lsapi::Step stepOf(const std::string& text) {
  auto step = lsapi::decodeStep(text);
  EXPECT_TRUE(step) << text;
  return step ? *step : lsapi::Step{};
}

// The spec is the JSON of the permission object, and the two closing braces end
// requestedInteraction and the step. The step type stays RUN_COMMAND even for the MCP row, so that
// row also shows the tool being taken from resource.action and not from the step type.
std::string permission(const std::string& spec) {
  return R"({"type":"CORTEX_STEP_TYPE_RUN_COMMAND","status":"CORTEX_STEP_STATUS_WAITING","requestedInteraction":{"permission":)" +
         spec + "}}";
}

TEST(AgyPrompts, PermissionPrompts) {
  struct row {
    std::string name, step, tool, summary, detail, covers;
    std::vector<std::string> behaviors;
  };
  // The session choice is expected for a suggested pattern and for the MCP permission. It is
  // missing for a blocked suggestion, a command without a suggestion, an MCP confirmation and the
  // file prompts.
  const std::vector<std::string> all{"allow", "allow_session", "deny"}, two{"allow", "deny"};
  // An empty covers means there is no wider pattern worth telling the user about. Trimmed, the
  // target "git push " and the pattern " git push" are equal, so the session choice stays but its
  // explanation is dropped. The row with an empty target takes "ls" from CommandLine and builds
  // its detail from Cwd, then the reason, on two lines.
  const std::vector<row> rows = {
      {"suggested pattern",
       permission(R"({"resource":{"action":"command","target":"git push origin main"},"persistSuggestionType":"PERSIST_SUGGESTION_TYPE_SUGGESTED","suggestedPersistPattern":"git push"})"),
       "Bash", "git push origin main", "", "every command that starts with 'git push'", all},
      {"pattern equal to the target but for blanks",
       permission(R"({"resource":{"action":"command","target":"git push "},"persistSuggestionType":"PERSIST_SUGGESTION_TYPE_SUGGESTED","suggestedPersistPattern":" git push"})"),
       "Bash", "git push ", "", "", all},
      {"blocked suggestion",
       permission(R"({"resource":{"action":"command","target":"rm -rf /"},"persistSuggestionType":"PERSIST_SUGGESTION_TYPE_BLOCKED","suggestedPersistPattern":"rm"})"),
       "Bash", "rm -rf /", "", "", two},
      {"command from the arguments",
       R"({"metadata":{"toolCall":{"name":"run_command","argumentsJson":"{\"CommandLine\":\"ls\",\"Cwd\":\"/tmp\"}"}},"requestedInteraction":{"permission":{"resource":{"action":"command","target":""},"reason":"it lists files"}}})",
       "Bash", "ls", "in /tmp\nit lists files", "", two},
      {"MCP permission named by its target",
       permission(R"({"resource":{"action":"mcp","target":"github/create_issue"}})"), "github/create_issue",
       "The create_issue tool of the github MCP server", "", "", all},
      {"MCP confirmation",
       R"({"metadata":{"toolCall":{"name":"call_mcp_tool","argumentsJson":"{\"ServerName\":\"gh\",\"ToolName\":\"list\",\"Arguments\":{\"n\":1}}"}},"requestedInteraction":{"mcp":{}}})",
       "gh/list", "The list tool of the gh MCP server", "{\n  \"n\": 1\n}", "", two},
      {"file ignored by git",
       R"({"requestedInteraction":{"filePermission":{"absolutePathUri":"file:///home/u/notes.txt","blockReason":"BLOCK_REASON_GITIGNORED"}}})",
       "Read", "/home/u/notes.txt", "ignored by git", "", two},
      {"file blocked otherwise",
       R"({"requestedInteraction":{"filePermission":{"absolutePathUri":"/a","blockReason":"BLOCK_REASON_OTHER"}}})",
       "Read", "/a", "", "", two},
  };
  for (const auto& r : rows) {
    // The second result says whether the app may answer the wait. The rows here expect true, and
    // UnknownInteractionIsReadOnly covers false.
    auto [p, answerable] = agyPrompt(stepOf(r.step));
    EXPECT_TRUE(answerable) << r.name;
    EXPECT_EQ(p.tool, r.tool) << r.name;
    EXPECT_EQ(p.summary, r.summary) << r.name;
    EXPECT_EQ(p.detail, r.detail) << r.name;
    EXPECT_EQ(p.allow_session_covers, r.covers) << r.name;
    EXPECT_EQ(p.behaviors, r.behaviors) << r.name;
  }
}

TEST(AgyPrompts, UnknownInteractionIsReadOnly) {
  auto [p, answerable] = agyPrompt(stepOf(R"({"requestedInteraction":{"somethingNew":{"x":1}}})"));
  EXPECT_FALSE(answerable);
  EXPECT_EQ(p.summary, "Antigravity is asking something Pellora cannot show");
  // The raw interaction becomes the detail, so the user can still see what is being asked, while
  // the empty behaviors leave nothing to choose.
  EXPECT_EQ(p.detail, R"({"somethingNew":{"x":1}})");
  EXPECT_TRUE(p.behaviors.empty());
  // A JSON string that itself holds JSON is unwrapped and indented by two blanks. Text that does
  // not parse comes back without added quotes, and a plain number is printed as it is.
  EXPECT_EQ(prettyArgs(json::Value("{\"a\":[1]}")), "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(prettyArgs(json::Value("not json")), "not json");
  EXPECT_EQ(prettyArgs(json::Value(7)), "7");
}

TEST(AgyPrompts, Questions) {
  // Three traps in one list: option A occurs twice, the second question is blank, and the third
  // equals the first once trimmed. The blank one is dropped, so the third lands at index 1 and
  // gets the suffix " (2)" to keep the labels distinct.
  auto in = stepOf(R"({"requestedInteraction":{"askQuestion":{"questions":[
      {"question":" Which? ","options":[{"id":"o1","text":"A"},{"id":"o2","text":"A"},{"id":"o3","text":"B"}]},
      {"question":"  "},
      {"question":"Which?","isMultiSelect":true,"options":[{"id":"p1","text":"C"}]}]}}})");
  auto q = agyQuestionsFor(*in.RequestedInteraction);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->answerable);
  ASSERT_EQ(q->prompt.questions.size(), 2u);
  EXPECT_EQ(q->prompt.questions[0].question, "Which?");
  EXPECT_EQ(q->prompt.questions[1].question, "Which? (2)");
  EXPECT_TRUE(q->prompt.questions[1].multi_select);
  // Options o1 and o2 share the label A, so one entry is left and the first id wins. With B that
  // makes two options out of three.
  ASSERT_EQ(q->prompt.questions[0].options->size(), 2u);
  EXPECT_EQ(q->fields[0].ids.at("A"), "o1");

  // The answers go back by position, with agy's own text of each question.
  lsapi::WaitingStep w{"c", "t", 4, std::make_shared<lsapi::Step>(in), {}};
  // The choices are given as B, then A, and come back as o3, o1: the user's order is kept, not the
  // order of the options. The written text " mine " is trimmed on the way.
  auto answer = agyQuestionAnswer(
      w, *q, {{"Which?", {"B", "A"}, " mine "}, {"Which? (2)", {"C"}, ""}});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->askQuestion);
  ASSERT_EQ(answer->askQuestion->responses.size(), 2u);
  // The blanks around " Which? " must survive here, although the prompt showed the trimmed text.
  // Likewise the second response carries "Which?" without the " (2)" that was added for display.
  EXPECT_EQ(answer->askQuestion->responses[0].question, " Which? ");
  EXPECT_EQ(answer->askQuestion->responses[0].selectedOptionIds, (std::vector<std::string>{"o3", "o1"}));
  EXPECT_EQ(answer->askQuestion->responses[0].writeInResponse, "mine");
  EXPECT_EQ(answer->askQuestion->responses[1].question, "Which?");

  // A list of nothing but blank questions yields no prompt at all, not an empty one.
  EXPECT_FALSE(agyQuestionsFor(*stepOf(R"({"requestedInteraction":{"askQuestion":{"questions":[{"question":" "}]}}})")
                                    .RequestedInteraction));
}

// An elicitation's mode reaches the answer builder as a JSON string: a
// quote in it cannot change the parameters.
TEST(AgyPrompts, ElicitationAnswers) {
  // The schema is deliberately broken JSON. In url mode it must not stop the prompt from being
  // answerable.
  auto url = stepOf(R"({"requestedInteraction":{"elicitation":{"serverName":"s","mode":"url","message":"go","url":"https://x.test","requestedSchemaJson":"{bad"}}})");
  auto q = agyQuestionsFor(*url.RequestedInteraction);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->answerable);
  lsapi::WaitingStep w{"c", "t", 1, std::make_shared<lsapi::Step>(url), {}};
  // Answers are matched by the question's label, so the test reads it back from the prompt instead
  // of spelling it out.
  const std::string label = q->prompt.questions[0].question;
  auto accept = agyQuestionAnswer(w, *q, {{label, {"Accept"}, ""}});
  ASSERT_TRUE(accept) << accept.error().Message();
  EXPECT_EQ(accept->elicitation->action, "accept");
  // Accepting in url mode sends no content, whereas form mode sends "{}". The last check of this
  // test relies on that difference.
  EXPECT_EQ(accept->elicitation->contentJson, "");
  auto decline = agyQuestionAnswer(w, *q, {{label, {"Decline"}, ""}});
  ASSERT_TRUE(decline);
  EXPECT_EQ(decline->elicitation->action, "decline");

  agyQuestions odd = *q;
  // Pasted raw between quotes, this value would give "mode":"form","mode":"url", and a parser that
  // keeps the last duplicate would see url. The content would then be empty, so getting "{}" shows
  // that the value was escaped.
  odd.mode = "form\",\"mode\":\"url";
  auto formAccept = agyQuestionAnswer(w, odd, {{label, {"Accept"}, ""}});
  ASSERT_TRUE(formAccept) << formAccept.error().Message();
  EXPECT_EQ(formAccept->elicitation->contentJson, "{}");  // not read as "url"
}

TEST(AgyReplyText, PasteAndComparison) {
  // The text travels between the bracketed paste marks ESC[200~ and ESC[201~. A CR LF pair becomes
  // one newline, and a tab becomes a blank.
  EXPECT_EQ(agyPasteText("hello\r\nworld\tbye"), "\x1b[200~hello\nworld bye\x1b[201~");
  // BEL, ESC and a lone CR are dropped; an ESC left inside could begin an end mark and close the
  // paste early. The literals are split because a hex escape swallows the hex digits after it:
  // "\x07b" would be one character.
  EXPECT_EQ(agyPasteText("a\x07" "b\x1b" "c\rd"), "\x1b[200~abcd\x1b[201~");
  EXPECT_EQ(agyStripControls("two\nlines\r"), "two lines");
  struct row {
    std::string prompt, reply;
    bool shows;
  };
  const std::string longReply(300, 'x');
  // Runs of blanks and newlines compare as one blank, and control characters are ignored. A long
  // reply may be shown in part: 50 of its 300 characters are enough, 30 are not. A short reply
  // must be there in full, so "hello" does not stand for "hello world".
  for (const auto& r : std::vector<row>{{"hello world", "hello  world", true},
                                        {"hello world", "hello\nworld", true},
                                        {"ab", "a\x07" "b", true},
                                        {std::string(50, 'x'), longReply, true},
                                        {std::string(30, 'x'), longReply, false},
                                        {"hello", "hello world", false}}) {
    EXPECT_EQ(agyShowsTyped(r.prompt, r.reply), r.shows) << r.prompt << " / " << r.reply;
  }
  // The result is the refusal to show the user, and an empty string means the reply can be typed.
  // Leading blanks do not hide the slash.
  EXPECT_EQ(agyTypeable("  /compact now"), "A reply typed at the prompt can't start with /, which Antigravity would run "
                                           "as a command. Send it as a slash command instead, or reword it");
  EXPECT_EQ(agyTypeable(""), "");
  EXPECT_EQ(agyTypeable("\xff"), "That reply is not valid text, so it can't be typed into the session");
}

TEST(AgyReplyScreen, Readings) {
  const std::string rule = "────────────────";
  struct row {
    std::string name, screen, input;
    bool boxed, working, running, queued;
  };
  // The box needs a rule above and below, "> " on its first row and two blanks before a
  // continuation row, which is joined with one blank. A menu under the box hides it: working() is
  // then false, while turnRunning() still reads the footer. A spinner counts with two blank rows
  // between it and the box, but not with three.
  const std::vector<row> rows = {
      {"idle prompt, trailing blanks", "out\n" + rule + "\n>   \n" + rule + "\n  ? for shortcuts", "", true, false, false,
       false},
      {"typed text over two rows", "out\n" + rule + "\n> hello\n  world\n" + rule + "\n", "hello world", true, false,
       false, false},
      {"a row indented by one blank", rule + "\n> hello\n world\n" + rule, "", false, false, false, false},
      {"tab after the prompt", rule + "\n>\t\n" + rule, "", false, false, false, false},
      {"prompt not under a rule", "x\n> hi\n" + rule, "", false, false, false, false},
      {"menu under the box", rule + "\n> /c\n" + rule + "\n  > /compact\n    /clear", "", false, false, false, false},
      {"menu while working", rule + "\n> \n" + rule + "\n > item\n  esc to cancel", "", false, false, true, false},
      {"working footer", rule + "\n> \n" + rule + "\n  esc to cancel", "", true, true, true, false},
      {"queued", rule + "\n> \n" + rule + "\n  ctrl+e edit queued messages", "", true, true, true, true},
      {"spinner two blank rows up", "⠋ Thinking\n\n\n" + rule + "\n> \n" + rule, "", true, true, true, false},
      {"spinner three blank rows up", "⠋ Thinking\n\n\n\n" + rule + "\n> \n" + rule, "", true, false, false, false},
  };
  for (const auto& r : rows) {
    auto s = agyReplyScreen::parse(r.screen);
    auto [input, boxed] = s.promptInput();
    EXPECT_EQ(boxed, r.boxed) << r.name;
    EXPECT_EQ(input, r.input) << r.name;
    EXPECT_EQ(s.working(), r.working) << r.name;
    EXPECT_EQ(s.turnRunning(), r.running) << r.name;
    EXPECT_EQ(s.queuedShown(), r.queued) << r.name;
  }
  // Dim placeholder text is no input.
  auto dim = agyReplyScreen::parse(rule + "\n> \x1b[2mType a message\x1b[0m\n" + rule);
  // The flag stays true: a box that holds just a placeholder is an empty box, which differs from
  // finding no box.
  EXPECT_EQ(dim.promptInput(), (std::pair<std::string, bool>{"", true}));
}

class AgyTranscriptEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side from sharing a file. It is removed
    // before the test as well, since both tests first check what a missing file gives.
    path = ::testing::TempDir() + "/agy-end-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl";
    std::filesystem::remove(path);
  }
  void TearDown() override { std::filesystem::remove(path); }
  // The stream is a temporary, so the text is flushed and the file closed before the next
  // statement reads it.
  void append(const std::string& text) { std::ofstream(path, std::ios::app) << text; }
  std::string path;
};

TEST_F(AgyTranscriptEnd, LastToolCallsFollowTheFile) {
  EXPECT_TRUE(agyLastToolCalls("").empty());
  EXPECT_TRUE(agyLastToolCalls(path).empty());
  append(R"({"step_index":0,"type":"USER_INPUT","content":"go"})" "\n");
  EXPECT_TRUE(agyLastToolCalls(path).empty());
  // The extra newline leaves a blank last line, which must not hide the tool call before it.
  append(R"({"step_index":1,"type":"PLANNER_RESPONSE","tool_calls":[{"name":"run_command","args":{"CommandLine":"make"}}]})"
         "\n\n");
  auto calls = agyLastToolCalls(path);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "run_command");
  EXPECT_EQ(calls[0].args, R"({"CommandLine":"make"})");
  EXPECT_EQ(agyLastToolCalls(path).size(), 1u);  // from the cache

  // A last line longer than the window is not read.
  append(std::string(300 * 1024, 'x'));
  EXPECT_EQ(agyTranscriptTail(path), "");
}

// The last user step is found from the end, also past the first 64 MiB.
TEST_F(AgyTranscriptEnd, LastUserStepFromTheEnd) {
  EXPECT_FALSE(lastAgyUserStep(path));
  append(R"({"step_index":1,"type":"USER_INPUT","content":"first"})" "\n");
  // Each filler line is a little over 1 MiB, so 65 of them put more than 64 MiB between the two
  // user steps.
  const std::string filler = R"({"step_index":2,"type":"PLANNER_RESPONSE","content":")" + std::string(1 << 20, 'f') +
                             "\"}\n";
  {
    // The inner block closes the stream, and so flushes it, before the file is searched.
    std::ofstream out(path, std::ios::app);
    for (int i = 0; i < 65; ++i) out << filler;
    out << R"({"step_index":70,"type":"USER_INPUT","content":"second"})" "\n";
    // This line mentions USER_INPUT in its content but has another type. A plain text search from
    // the end would stop here and answer 71 instead of 70.
    out << R"({"step_index":71,"type":"PLANNER_RESPONSE","content":"says \"USER_INPUT\" in words"})" "\n";
  }
  EXPECT_EQ(lastAgyUserStep(path), 70);
}

}  // namespace agypromptstest
}  // namespace pellora::daemon
