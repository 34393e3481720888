/*
 * Checks four steps between agy's terminal and the wait shown to a user: parsing a prompt off the
 * screen, reading questions from a tool call's JSON, comparing two waits, and building a wait from
 * a prompt plus the pending calls. The parsing tests pass screen rows through agyPromptOf. The
 * wait tests fill in agyScreenPrompt by hand, so a parser fault cannot hide a fault in
 * agyScreenWaiting.
 */
#include "daemon/antigravitydriver/promptscreen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace pellora::daemon {
namespace {

using ::testing::ElementsAre;

// Twelve characters are enough for a rule; NotAPrompt shows that seven are not.
const std::string kAgyPromptRule = base::Repeat("\u2500", 12);
const std::string kAgyNavigate = "  \u2191/\u2193 Navigate \u00b7 enter Select \u00b7 esc Cancel";

// Rows are joined with CR LF, so a carriage return left on a row would break the exact matches
// below.
std::optional<agyScreenPrompt> agyPromptOf(const std::vector<std::string>& rows) {
  return parseAgyPromptScreen(base::Join(rows, "\r\n"));
}

TEST(AgyPromptScreen, PermissionPrompts) {
  // The row above the rule is the title, and "history" above that is ignored. The "Requesting
  // permission" row stays out of Details. Option numbers may skip, here from 1 to 3, and an
  // unnumbered row after an option is joined to it with a space.
  auto p = agyPromptOf({"history", "Run command", kAgyPromptRule, "Requesting permission to run", "  npm test  ",
                        "", "Run this command?", "> 1. Yes", "  3. No, and tell", "     Antigravity why", kAgyNavigate});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Kind, "command");
  EXPECT_EQ(p->Title, "Run command");
  EXPECT_EQ(p->Ask, "Run this command?");
  EXPECT_THAT(p->Details, ElementsAre("npm test"));
  EXPECT_THAT(p->Options, ElementsAre("Yes", "No, and tell Antigravity why"));

  struct Case {
    std::string ask, kind;
  };
  // The kind follows the wording of the ask, as the title is the same in all three cases. A name
  // broken over two rows stays two Details entries here; agyScreenWaiting is what joins them.
  for (const Case& c : std::vector<Case>{{"Allow calling this tool?", "mcp"},
                                         {"Allow access to this file?", "file"},
                                         {"Proceed?", "other"}}) {
    auto q = agyPromptOf({"x", "Title", kAgyPromptRule, "github/create_", "issue", c.ask, "1. Yes", kAgyNavigate});
    ASSERT_TRUE(q) << c.ask;
    EXPECT_EQ(q->Kind, c.kind);
    EXPECT_THAT(q->Details, ElementsAre("github/create_", "issue"));
  }
}

TEST(AgyPromptScreen, QuestionPrompts) {
  // The "Question 2/3:" counter is cut off and the wrapped text joined with a space. Check boxes
  // set Multi and are removed from the labels, ticked or not, and the "Write-in" row is not
  // offered as an option.
  auto p = agyPromptOf({"", "Question", kAgyPromptRule, "Question 2/3: Which", "database?", "1. [ ] Postgres",
                        "> 2. [x] SQLite", "3. Write-in", kAgyNavigate});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Kind, "question");
  EXPECT_EQ(p->Question, "Which database?");
  EXPECT_TRUE(p->Multi);
  EXPECT_THAT(p->Options, ElementsAre("Postgres", "SQLite"));
  EXPECT_TRUE(p->Details.empty());
  EXPECT_TRUE(p->Ask.empty());

  // A counter with no text after it is no question, even with an option and the key hint present.
  EXPECT_FALSE(agyPromptOf({"", "Question", kAgyPromptRule, "Question 1/1:", "1. Yes", kAgyNavigate}));
}

TEST(AgyPromptScreen, NotAPrompt) {
  const std::string shortRule = base::Repeat("\u2500", 7);
  EXPECT_FALSE(agyPromptOf({"", "Title", shortRule, "Run this command?", "1. Yes", kAgyNavigate}));
  EXPECT_FALSE(agyPromptOf({"", "Title", kAgyPromptRule, "1. Yes", "2. No", kAgyNavigate}));  // nothing over 1.
  // The option list has to start at 1, so a lone "2." is refused although the ask and the hint are
  // there.
  EXPECT_FALSE(agyPromptOf({"", "Title", kAgyPromptRule, "Run this command?", "2. No", kAgyNavigate}));
  EXPECT_FALSE(agyPromptOf({kAgyPromptRule, "Run this command?", "1. Yes", kAgyNavigate}));  // rule on row 0
  EXPECT_FALSE(agyPromptOf({"Title", kAgyPromptRule, "Run this command?", "1. Yes"}));     // no hint
}

TEST(AgyPromptScreen, QuestionsFromTheToolCall) {
  // Four entries go in and two come out: the blank question and the null are skipped without
  // failing the rest. "Port?" has neither options nor a flag and still counts, as single choice.
  auto args = json::Value::parse(R"({"questions":[
      {"question":"Which database?","options":["Postgres","SQLite"],"is_multi_select":true},
      {"question":"  ","options":["x"]},
      null,
      {"question":"Port?"}]})");
  auto q = agyTranscriptQuestions(args);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->questions.size(), 2U);
  EXPECT_EQ(q->questions[0].question, "Which database?");
  EXPECT_TRUE(q->questions[0].multi_select);
  ASSERT_TRUE(q->questions[0].options);
  EXPECT_EQ((*q->questions[0].options)[1].label, "SQLite");
  EXPECT_EQ(q->questions[1].question, "Port?");
  EXPECT_FALSE(q->questions[1].multi_select);

  // A wrong type inside an entry fails the whole call, unlike the blank and null entries above. An
  // empty or missing list also gives no result.
  for (const char* bad : {R"({"questions":"Which?"})", R"({"questions":[{"question":3}]})",
                          R"({"questions":[{"question":"a","options":[1]}]})", R"({"questions":[]})", R"({})"}) {
    EXPECT_FALSE(agyTranscriptQuestions(json::Value::parse(bad))) << bad;
  }
}

TEST(AgyPromptScreen, SameScreenPrompt) {
  auto permission = [](std::string summary, std::string detail, std::string request = "") {
    protocol::Waiting w;
    w.kind = "permission";
    w.tool = "run_command";
    w.prompt.emplace();
    w.prompt->summary = std::move(summary);
    w.prompt->detail = std::move(detail);
    w.prompt->request_id = std::move(request);
    return w;
  };
  auto question = [](std::vector<std::string> texts, std::string label) {
    protocol::Waiting w;
    w.kind = "question";
    w.tool = "ask_question";
    w.question.emplace();
    for (auto& t : texts) {
      protocol::Question q;
      q.question = t;
      // Each question gets the same single option, so a test can change the label alone.
      q.options = std::vector<protocol::QuestionOption>{{.label = label}};
      w.question->questions.push_back(q);
    }
    return w;
  };
  EXPECT_TRUE(agyScreenSame(permission("npm test", "in /r"), permission("npm test", "in /r")));
  EXPECT_FALSE(agyScreenSame(permission("npm test", "in /r"), permission("npm test", "in /s")));
  // The request id takes part in the comparison, so a wait without one differs from an otherwise
  // equal wait that has one.
  EXPECT_FALSE(agyScreenSame(permission("npm test", ""), permission("npm test", "", "ag:1:2")));
  EXPECT_TRUE(agyScreenSame(question({"a", "b"}, "x"), question({"a", "b"}, "y")));  // options not compared
  // The shorter list is a prefix of the longer one, so the number of questions must be compared
  // too.
  EXPECT_FALSE(agyScreenSame(question({"a"}, "x"), question({"a", "b"}, "x")));
  EXPECT_FALSE(agyScreenSame(permission("a", ""), question({"a"}, "x")));
  auto other = permission("npm test", "");
  other.tool = "view_file";
  EXPECT_FALSE(agyScreenSame(permission("npm test", ""), other));
}

TEST(AgyPromptScreen, WaitsFromTheScreenAndThePendingCall) {
  const base::Time now = base::Time::Unix(1800000000, 0);
  auto command = [](std::vector<std::string> details) {
    agyScreenPrompt p;
    p.Kind = "command";
    p.Details = std::move(details);
    return p;
  };
  const agyToolCall run{"run_command", R"({"CommandLine":"npm test -- --watch","Cwd":"/repo","toolAction":"Run the tests"})"};
  const agyToolCall view{"view_file", R"({"AbsolutePath":"/x"})"};

  // The pending view_file call does not fit a command prompt, so the summary comes from the screen
  // rows.
  protocol::Waiting w = agyScreenWaiting({view}, now, command({"npm test"}));
  EXPECT_EQ(w.kind, "permission");
  EXPECT_EQ(w.tool, "run_command");
  EXPECT_TRUE(w.since.Equal(now));
  ASSERT_TRUE(w.prompt);
  EXPECT_EQ(w.prompt->tool, "Bash");
  EXPECT_EQ(w.prompt->summary, "npm test");
  EXPECT_TRUE(w.prompt->request_id.empty());

  // Now one pending call fits, and its arguments replace the screen text: the full command line,
  // toolAction as the description and Cwd as "in /repo".
  w = agyScreenWaiting({view, run}, now, command({"npm test"}));
  EXPECT_EQ(w.prompt->summary, "npm test -- --watch");
  EXPECT_EQ(w.prompt->description, "Run the tests");
  EXPECT_EQ(w.prompt->detail, "in /repo");
  // With two fitting calls it is unclear which one the prompt is for, so the summary falls back to
  // the screen's "npm test".
  EXPECT_EQ(agyScreenWaiting({run, run}, now, command({"npm test"})).prompt->summary, "npm test");

  agyScreenPrompt mcp;
  mcp.Kind = "mcp";
  mcp.Details = {"github/create_", "issue"};
  // The two detail rows are joined without a space and split at the slash, giving server github
  // and tool create_issue.
  w = agyScreenWaiting({run}, now, mcp);
  EXPECT_EQ(w.tool, "call_mcp_tool");
  EXPECT_EQ(w.prompt->tool, "github/create_issue");
  EXPECT_EQ(w.prompt->summary, "The create_issue tool of the github MCP server");
  // A fitting call wins over the screen: the result names linear/new although the prompt rows say
  // github/create_issue. Its arguments become the detail as indented JSON.
  w = agyScreenWaiting({{"call_mcp_tool", R"({"ServerName":"linear","ToolName":"new","Arguments":{"a":1}})"}}, now, mcp);
  EXPECT_EQ(w.prompt->tool, "linear/new");
  EXPECT_EQ(w.prompt->summary, "The new tool of the linear MCP server");
  EXPECT_EQ(w.prompt->detail, "{\n  \"a\": 1\n}");

  agyScreenPrompt file;
  file.Kind = "file";
  // The path was broken mid-word, so its rows are joined without a space, while the reason's rows
  // get one. Both labels are dropped.
  file.Details = {"File:", "/very/long/pa", "th/name.txt", "Reason: checking", "the config"};
  w = agyScreenWaiting({run}, now, file);
  EXPECT_EQ(w.tool, "view_file");
  EXPECT_EQ(w.prompt->tool, "Read");
  EXPECT_EQ(w.prompt->summary, "/very/long/path/name.txt");
  EXPECT_EQ(w.prompt->detail, "checking the config");

  agyScreenPrompt other;
  other.Kind = "other";
  other.Title = "Browser";
  other.Ask = "Open this page?";
  other.Details = {"https://a", "https://b"};
  w = agyScreenWaiting({}, now, other);
  EXPECT_EQ(w.tool, "Browser");
  EXPECT_EQ(w.prompt->description, "Open this page?");
  EXPECT_EQ(w.prompt->summary, "https://a\nhttps://b");

  agyScreenPrompt question;
  question.Kind = "question";
  question.Question = "Which database?";
  question.Multi = true;
  question.Options = {"Postgres", "SQLite"};
  // No ask_question call is pending, so the wait holds just the one question on the screen.
  w = agyScreenWaiting({run}, now, question);
  EXPECT_EQ(w.kind, "question");
  EXPECT_EQ(w.tool, "ask_question");
  ASSERT_TRUE(w.question);
  ASSERT_EQ(w.question->questions.size(), 1U);
  EXPECT_TRUE(w.question->questions[0].multi_select);
  EXPECT_EQ((*w.question->questions[0].options)[1].label, "SQLite");
  // The call lists both questions while the screen shows one at a time, so the call's list is
  // used.
  w = agyScreenWaiting({{"ask_question", R"({"questions":[{"question":"A?"},{"question":"B?"}]})"}}, now, question);
  ASSERT_EQ(w.question->questions.size(), 2U);
  EXPECT_EQ(w.question->questions[1].question, "B?");
}

}  // namespace
}  // namespace pellora::daemon
