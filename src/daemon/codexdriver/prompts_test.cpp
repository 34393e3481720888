// The texts of Codex's prompts and questions, and the results that go back
// for the phone's verdicts and answers: tables of the cases that matter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex/appserver/appserver.h"
#include "daemon/agentlink/link_testing.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "json/marshal.h"
#include "json/parse.h"

namespace pellora::daemon {
namespace {

// Fixes the thread as "T" and the item as "item", the pair under which the file change test stores
// its changes. Params that don't parse fail the test through EXPECT_TRUE, yet the request is still
// built, with a null value, so the remaining checks run.
appserver::ServerRequest requestOf(const std::string& method, const std::string& params) {
  appserver::ServerRequest r;
  r.Key = "T#0#item#";
  r.Method = method;
  r.ThreadID = "T";
  r.ItemID = "item";
  auto parsed = json::Parse(params);
  EXPECT_TRUE(parsed) << params;
  r.Params = std::make_shared<json::Value>(parsed ? *parsed : json::Value());
  return r;
}

// Folds success and failure into one string, so a table can hold both in a single column: the
// marshalled JSON, or "error: " and the message.
std::string compact(const base::Result<json::Value>& v) {
  if (!v) return "error: " + v.error().Message();
  return *json::Marshal(*v);
}

// Dereferences the result unchecked, so it is only for literals that are known to parse.
json::Value parsed(const std::string& text) { return *json::Parse(text); }

TEST(CodexCommandBehaviors, FromTheDecisionsOffered) {
  struct tc {
    const char* decisions;
    std::vector<std::string> want;
  };
  // An empty list, or one holding only an object such as the amendment, yields all three
  // behaviours. A list with known names yields just those it covers, with "cancel" counting as a
  // denial. The order is fixed: "acceptForSession" before "accept" still gives allow first. The
  // last row offers no way to refuse, so deny is absent.
  for (const tc& c : std::vector<tc>{
           {R"([])", {"allow", "allow_session", "deny"}},
           {R"(["accept","decline"])", {"allow", "deny"}},
           {R"(["cancel"])", {"deny"}},
           {R"([{"acceptWithExecpolicyAmendment":{}}])", {"allow", "allow_session", "deny"}},
           {R"(["acceptForSession","accept"])", {"allow", "allow_session"}},
       }) {
    std::vector<json::Value> list;
    for (const auto& one : parsed(c.decisions)) list.push_back(one);
    EXPECT_EQ(codexCommandBehaviors(list), c.want) << c.decisions;
  }
}

// Prompts are built by a member of the daemon, since they can draw on changes noted earlier and on
// the prompt already waiting. The helper passes an empty Waiting unless a test supplies its own.
class CodexPrompts : public linktest::LinkTest {
 protected:
  protocol::PermissionPrompt prompt(const std::string& method, const std::string& params,
                                    const protocol::Waiting& current = {}) {
    return d->codexPrompt(requestOf(method, params), current);
  }
};

TEST_F(CodexPrompts, CommandsShowTheScriptOfAShellWrapperOnly) {
  struct tc {
    const char* command;
    const char* summary;
  };
  // Only an absolute shell path with -lc and one plainly quoted script is unwrapped. A -c flag, a
  // bare "bash" or a script with escaped quotes inside leaves the command as it came, so the phone
  // shows the exact text instead of a guess at the script.
  for (const tc& c : std::vector<tc>{
           {"/bin/bash -lc 'npm test'", "npm test"},
           {"/bin/bash -c 'npm test'", "/bin/bash -c 'npm test'"},
           {"bash -lc 'npm test'", "bash -lc 'npm test'"},
           {"/bin/zsh -lc 'echo '\\''x'\\'''", "/bin/zsh -lc 'echo '\\''x'\\'''"},
           {"/usr/bin/fish -lc 'ls'", "ls"},
       }) {
    // Built as a value and then marshalled, because the commands hold quotes and backslashes that
    // would need a second layer of escaping in a raw JSON string.
    json::Value params = {{"threadId", "T"}, {"command", c.command}, {"cwd", "/w"}};
    auto p = prompt("item/commandExecution/requestApproval", *json::Marshal(params));
    EXPECT_EQ(p.tool, "Bash");
    EXPECT_EQ(p.summary, c.summary) << c.command;
    EXPECT_EQ(p.detail, "in /w");
  }
}

TEST_F(CodexPrompts, NetworkInputAndPermissions) {
  // The host takes over the summary, so the command moves to the detail behind "for", already
  // stripped of its shell wrapper. The extra permissions follow behind "with": "; " parts the
  // kinds and ", " the paths of one kind. With accept and decline on offer there is no
  // allow_session.
  auto net = prompt("item/commandExecution/requestApproval",
                    R"({"command":"/bin/bash -lc 'curl x'","networkApprovalContext":{"host":"example.com","protocol":"https"},
                        "additionalPermissions":{"network":{"enabled":true},"fileSystem":{"write":["/tmp/a","/tmp/b"]}},
                        "availableDecisions":["accept","decline"],"reason":"fetch"})");
  EXPECT_EQ(net.summary, "Network access to example.com (https)");
  EXPECT_EQ(net.detail, "for curl x\nwith Network access; Write /tmp/a, /tmp/b");
  EXPECT_EQ(net.description, "fetch");
  EXPECT_EQ(net.behaviors, (std::vector<std::string>{"allow", "deny"}));
  // An empty protocol drops the parentheses as well, rather than leaving "h ()".
  auto bare = prompt("item/commandExecution/requestApproval",
                     R"({"command":"ls","networkApprovalContext":{"host":"h","protocol":""}})");
  EXPECT_EQ(bare.summary, "Network access to h");
  // For input to a running process the command is not what is being approved, so a fixed sentence
  // is the summary and the command goes to the detail.
  auto stdinPrompt = prompt("item/commandExecution/requestApproval", R"({"command":"python","kind":"writeStdin"})");
  EXPECT_EQ(stdinPrompt.summary, "Input to a command that is running");
  EXPECT_EQ(stdinPrompt.detail, "python");

  // When a read list stands beside the entries, the summary is taken from the list alone and has
  // no line for /x.
  auto perms = prompt("item/permissions/requestApproval",
                      R"({"cwd":"/w","permissions":{"fileSystem":{"read":["/etc"],"entries":[{"access":"deny","path":{"type":"path","path":"/x"}}]}}})");
  EXPECT_EQ(perms.tool, "Permissions");
  EXPECT_EQ(perms.summary, "Read /etc");
  EXPECT_EQ(perms.detail, "in /w");
  // Without read or write lists, each entry gets a line of its own, in the order given. The three
  // path types differ: a plain path is shown as is, a special one turns "project_roots" into words
  // and appends its subpath after a slash, and a glob shows its pattern.
  auto entries = prompt("item/permissions/requestApproval",
                        R"({"permissions":{"fileSystem":{"entries":[
                             {"access":"deny","path":{"type":"path","path":"/x"}},
                             {"access":"write","path":{"type":"special","value":{"kind":"project_roots","subpath":"src"}}},
                             {"access":"read","path":{"type":"glob_pattern","pattern":"*.md"}}]}}})");
  EXPECT_EQ(entries.summary, "No access to /x\nWrite project roots/src\nRead *.md");
  // Null permissions give nothing to list, and a general sentence keeps the summary from being
  // empty.
  EXPECT_EQ(prompt("item/permissions/requestApproval", R"({"permissions":null})").summary,
            "More access than the sandbox gives");
}

TEST_F(CodexPrompts, FileChangesFromTheRememberedItemOrTheHookPatch) {
  // An added file's diff is its bare content, so every line gains a plus: "hello" becomes "+
  // hello". An update carries its own signs, which only get a space after them, while the @@ line
  // stays untouched. The move shows in the summary; the detail keeps the old name.
  d->codexAsked->noteChanges("T", "item", parsed(R"([
      {"path":"new.txt","kind":{"type":"add"},"diff":"hello\nworld\n"},
      {"path":"old.txt","kind":{"type":"update","move_path":"moved.txt"},"diff":"@@ -1 +1 @@\n keep\n-gone\n+came\n"}])"));
  auto p = prompt("item/fileChange/requestApproval", R"({"itemId":"item","reason":"tidy"})");
  EXPECT_EQ(p.tool, "Edit");
  EXPECT_EQ(p.summary, "new.txt (new)\nold.txt → moved.txt");
  EXPECT_EQ(p.detail, "new.txt\n+ hello\n+ world\nold.txt\n@@ -1 +1 @@\n  keep\n- gone\n+ came");

  // The second source of a patch is the hook input of the prompt already waiting. The request
  // still carries ItemID "item", whose changes are remembered, but its params say "other". Getting
  // a.txt here, not new.txt, shows that the lookup goes by the itemId in the params.
  protocol::Waiting hook;
  hook.kind = "permission";
  hook.prompt = protocol::PermissionPrompt{};
  hook.prompt->request_id = "abcde";
  hook.prompt->HookInput = {{"command", "*** Begin Patch\n*** Update File: a.txt\n@@\n keep\n-x\n+y\n*** End Patch\n"}};
  auto patched = prompt("item/fileChange/requestApproval", R"({"itemId":"other"})", hook);
  EXPECT_EQ(patched.summary, "a.txt");
  EXPECT_THAT(patched.detail, testing::HasSubstr("*** Update File: a.txt\n@@\n  keep\n- x\n+ y"));

  // With neither remembered changes nor a hook patch, the summary falls back to the granted root,
  // and without that to a general sentence.
  EXPECT_EQ(prompt("item/fileChange/requestApproval", R"({"itemId":"none","grantRoot":"/w"})").summary,
            "Write access under /w");
  EXPECT_EQ(prompt("item/fileChange/requestApproval", R"({"itemId":"none"})").summary, "A change to the files");
}

TEST_F(CodexPrompts, ToolApprovalsOfMCPServers) {
  // The tool name is joined from server and tool, and the parameters are printed with an indent of
  // two. allow_session is offered because "session" is in the persist list; "always" adds no
  // behaviour of its own.
  auto p = prompt("mcpServer/elicitation/request",
                  R"({"serverName":"docs","mode":"form","message":"May it?","_meta":{"codex_approval_kind":"mcp_tool_call",
                      "persist":["session","always"],"tool_name":"search","tool_params":{"q":"x"}}})");
  EXPECT_EQ(p.tool, "mcp__docs__search");
  EXPECT_EQ(p.description, "May it?");
  EXPECT_EQ(p.summary, "A tool of the docs MCP server");
  EXPECT_EQ(p.detail, "{\n  \"q\": \"x\"\n}");
  EXPECT_EQ(p.behaviors, (std::vector<std::string>{"allow", "allow_session", "deny"}));
  // persist may also be a single string. "always" alone does not bring allow_session, and with no
  // tool_name the title serves as the tool.
  auto once = prompt("mcpServer/elicitation/request",
                     R"({"serverName":"docs","_meta":{"codex_approval_kind":"mcp_tool_call","persist":"always","tool_title":"Search"}})");
  EXPECT_EQ(once.tool, "Search");
  EXPECT_EQ(once.behaviors, (std::vector<std::string>{"allow", "deny"}));
  // A method with no prompt of its own still yields one, named after the method, so the request
  // does not vanish.
  auto unknown = prompt("item/tool/call", R"({"x":1})");
  EXPECT_EQ(unknown.tool, "item/tool/call");
  EXPECT_EQ(unknown.summary, "Codex is asking something Pellora cannot show");
}

TEST(CodexClip, CutsEachTextAtTwentyThousandCharacters) {
  // The limit counts characters, not bytes: the description is 19999 letters plus a two-byte "é",
  // so 20001 bytes but 20000 characters, and stays whole. The detail is one character over and is
  // cut, with an ellipsis on a new line. The tool name is left alone even at 30000.
  protocol::PermissionPrompt p;
  p.detail = std::string(20001, 'x');
  p.summary = std::string(20000, 'y');
  p.description = std::string(19999, 'z') + "é";
  p.tool = std::string(30000, 't');
  auto clipped = codexClip(p);
  EXPECT_EQ(clipped.detail, std::string(20000, 'x') + "\n…");
  EXPECT_EQ(clipped.summary, p.summary);
  EXPECT_EQ(clipped.description, p.description);
  EXPECT_EQ(clipped.tool, p.tool);
}

TEST(MarkDiff, SignsAndContext) {
  // File headers and @@ lines pass unchanged, though they too begin with signs. A line without a
  // sign, like "bare", is treated as context and gets two spaces. Blank lines at the end are
  // dropped.
  EXPECT_EQ(markDiff("--- a\n+++ b\n@@ -1 +1 @@\n ctx\n-old\n+new\nbare\n\n", false),
            "--- a\n+++ b\n@@ -1 +1 @@\n  ctx\n- old\n+ new\n  bare");
  // Empty text stays empty under the other flag too, with no lone sign made for it.
  EXPECT_EQ(markDiff("", true), "");
}

TEST(CodexApprovalResult, ByMethodAndBehaviour) {
  struct tc {
    const char* method;
    const char* params;
    const char* behavior;
    const char* want;
  };
  const char* cmd = "item/commandExecution/requestApproval";
  const char* perms = "item/permissions/requestApproval";
  const char* mcp = "mcpServer/elicitation/request";
  // This _meta kind is what makes an elicitation an approval. The same mark makes
  // codexQuestionsFor turn the request away, so each elicitation has one route.
  const char* tool = R"({"_meta":{"codex_approval_kind":"mcp_tool_call"}})";
  // A denial becomes "cancel" when that is offered without "decline", and "decline" otherwise,
  // also when no list came. Denying permissions has no word of its own: the reply grants an empty
  // set for the turn. For a tool, the session choice travels in _meta as persist, since the action
  // is "accept" either way. The last two rows are questions and must fail here rather than be
  // answered as approvals.
  for (const tc& c : std::vector<tc>{
           {cmd, R"({"availableDecisions":["accept","cancel"]})", "deny", R"({"decision":"cancel"})"},
           {cmd, R"({"availableDecisions":["accept","decline"]})", "deny", R"({"decision":"decline"})"},
           {cmd, R"({})", "deny", R"({"decision":"decline"})"},
           {cmd, R"({})", "allow_session", R"({"decision":"acceptForSession"})"},
           {"item/fileChange/requestApproval", R"({})", "allow", R"({"decision":"accept"})"},
           {perms, R"({"permissions":null})", "allow", R"({"permissions":{},"scope":"turn"})"},
           {perms, R"({"permissions":{"network":{"enabled":true}}})", "allow_session",
            R"({"permissions":{"network":{"enabled":true}},"scope":"session"})"},
           {perms, R"({"permissions":{"network":{"enabled":true}}})", "deny", R"({"permissions":{},"scope":"turn"})"},
           {perms, R"({"cwd":7})", "allow", "error: unreadable permissions request: json: cannot unmarshal number into Go struct field PermissionsApproval.cwd of type string"},
           {mcp, tool, "allow", R"({"action":"accept","content":null,"_meta":null})"},
           {mcp, tool, "allow_session", R"({"action":"accept","content":null,"_meta":{"persist":"session"}})"},
           {mcp, tool, "deny", R"({"action":"decline","content":null,"_meta":null})"},
           {mcp, R"({"mode":"url"})", "allow", "error: an elicitation that is not a tool approval is a question"},
           {"item/tool/requestUserInput", R"({})", "allow", "error: item/tool/requestUserInput is not an approval"},
       }) {
    EXPECT_EQ(compact(codexApprovalResult(c.behavior, requestOf(c.method, c.params))), c.want)
        << c.method << " " << c.params << " " << c.behavior;
  }
}

TEST(UniqueText, RepeatsGetNumbers) {
  // The set is carried from call to call, which is what makes the numbers climb. It ends with four
  // texts, "Which?", its two numbered forms and "Header", because an empty outcome is not
  // recorded.
  std::set<std::string> seen;
  EXPECT_EQ(uniqueText(" Which? ", "", seen), "Which?");
  EXPECT_EQ(uniqueText("Which?", "", seen), "Which? (2)");
  EXPECT_EQ(uniqueText("Which?", "", seen), "Which? (3)");
  EXPECT_EQ(uniqueText("  ", "Header", seen), "Header");
  EXPECT_EQ(uniqueText("", " ", seen), "");
  EXPECT_EQ(seen.size(), 4u);
}

TEST(CodexQuestions, RequestUserInput) {
  // Question b repeats the text of a and gets a number, c is blank and falls back to its header,
  // and d has neither and is dropped, which leaves three of four.
  auto r = requestOf("item/tool/requestUserInput", R"({"questions":[
      {"id":"a","header":"H","question":"Pick one","isOther":true,"options":[{"label":"X","description":"ex"},{"label":"Y"}]},
      {"id":"b","header":"H","question":"Pick one","options":null},
      {"id":"c","header":"Only header","question":"  "},
      {"id":"d","header":"","question":""}]})");
  auto q = codexQuestionsFor(r);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tool, "request_user_input");
  ASSERT_EQ(q->prompt.questions.size(), 3u);
  EXPECT_EQ(q->prompt.questions[1].question, "Pick one (2)");
  EXPECT_EQ(q->prompt.questions[2].question, "Only header");
  EXPECT_TRUE(q->fields[0].noneOfTheAbove);
  EXPECT_EQ(q->fields[1].kind, "text");
  EXPECT_FALSE(q->fields[1].noneOfTheAbove);

  // Typed text without a pick on a question with isOther sends "None of the above" before the
  // note. Question b has no options, so only its note goes back, and the unanswered c still gets
  // an empty list.
  EXPECT_EQ(compact(codexQuestionResult({{"Pick one", {}, "  later  "}, {"Pick one (2)", {}, "free"}}, r, *q)),
            R"({"answers":{"a":{"answers":["None of the above","user_note: later"]},"b":{"answers":["user_note: free"]},"c":{"answers":[]}}})");
  // Two answers to the same text: the later one wins, so "Y" replaces "X". An answer of spaces
  // alone leaves no note.
  EXPECT_EQ(compact(codexQuestionResult({{"Pick one", {"X"}, "   "}, {"Pick one", {"Y"}, ""}}, r, *q)),
            R"({"answers":{"a":{"answers":["Y"]},"b":{"answers":[]},"c":{"answers":[]}}})");
  EXPECT_FALSE(codexQuestionsFor(requestOf("item/tool/requestUserInput", R"({"questions":[{"id":"d"}]})")));
}

TEST(CodexQuestions, ElicitationsAsQuestions) {
  // A link has no form to fill, so it is put as Accept or Decline. Typed text is no substitute for
  // a pick, and accepting sends null content.
  auto link = requestOf("mcpServer/elicitation/request", R"({"serverName":"s","mode":"url","url":"https://x","message":"m"})");
  auto q = codexQuestionsFor(link);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->tool, "mcp: s");
  EXPECT_EQ(q->prompt.questions[0].question, "Open https://x");
  EXPECT_EQ(q->prompt.message, "m");
  EXPECT_EQ(compact(codexQuestionResult({{"Open https://x", {"Accept"}, ""}}, link, *q)),
            R"({"action":"accept","content":null,"_meta":null})");
  EXPECT_EQ(compact(codexQuestionResult({{"Open https://x", {}, "yes"}}, link, *q)), "error: Choose Accept or Decline");

  // Null properties describe a form that asks nothing. It becomes a bare confirmation, and
  // accepting it sends an empty object where the link sent null; declining sends null.
  auto bare = requestOf("mcpServer/elicitation/request", R"({"serverName":"s","mode":"form","requestedSchema":{"type":"object","properties":null}})");
  q = codexQuestionsFor(bare);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->prompt.questions[0].question, "Carry on?");
  EXPECT_EQ(compact(codexQuestionResult({{"Carry on?", {"Accept"}, ""}}, bare, *q)),
            R"({"action":"accept","content":{},"_meta":null})");
  EXPECT_EQ(compact(codexQuestionResult({{"Carry on?", {"Decline"}, ""}}, bare, *q)),
            R"({"action":"decline","content":null,"_meta":null})");

  // A property that is not an object, a schema of another type and an unknown mode all end as text
  // that can be read but not answered. The blank line between T and M is the place of the missing
  // description.
  for (const char* readOnly : {R"({"serverName":"s","mode":"form","title":"T","message":"M","requestedSchema":{"properties":{"n":5}}})",
                               R"({"serverName":"s","mode":"form","title":"T","message":"M","requestedSchema":{"type":"array"}})",
                               R"({"serverName":"s","mode":"other","title":"T","message":"M"})"}) {
    q = codexQuestionsFor(requestOf("mcpServer/elicitation/request", readOnly));
    ASSERT_TRUE(q) << readOnly;
    EXPECT_FALSE(q->answerable) << readOnly;
    EXPECT_EQ(q->prompt.questions[0].question, "T\n\nM") << readOnly;
  }
  EXPECT_FALSE(codexQuestionsFor(requestOf("mcpServer/elicitation/request", R"({"_meta":{"codex_approval_kind":"mcp_tool_call"}})")));
}

TEST(CodexQuestions, FormFieldsInDocumentOrderAndTheirValues) {
  // Names are out of alphabetical order so that the order of the document shows. Several fields
  // pit rules against each other: "both" has oneOf and enum, "enumNames" is one short, and
  // "noItems" is an array with nothing to choose from.
  auto form = requestOf("mcpServer/elicitation/request", R"({"serverName":"s","mode":"openai/form","message":"Fill",
      "requestedSchema":{"type":"object","properties":{
        "zeta":{"type":"string","title":"Zeta"},
        "alpha":{"type":"boolean","description":"Sure?"},
        "count":{"type":"integer"},
        "ratio":{"type":"number"},
        "tags":{"type":"array","items":{"enum":["a"],"anyOf":[{"const":"b","title":"Bee"}]}},
        "pick":{"enum":["x","y","z"],"enumNames":["Ex","Why"]},
        "both":{"oneOf":[{"const":1,"title":"One"}],"enum":["no"]},
        "noItems":{"type":"array"}}}})");
  auto q = codexQuestionsFor(form);
  ASSERT_TRUE(q);
  std::vector<std::string> texts, kinds;
  for (const auto& f : q->fields) {
    texts.push_back(f.text);
    kinds.push_back(f.kind);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Zeta", "Sure?", "count", "ratio", "tags", "pick", "both", "noItems"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "boolean", "integer", "number", "multi", "choice", "choice", "text"}));
  // A description becomes the question and pushes the name into the header. Without one the title
  // is the question, and the server name is the header.
  EXPECT_EQ(q->prompt.questions[1].header, "alpha");
  EXPECT_EQ(q->prompt.questions[0].header, "s");
  EXPECT_EQ((*q->prompt.questions[5].options)[2].label, "z");

  // Starts from a full set of valid answers and replaces those whose question text matches, so
  // each case below differs from a good reply in one field only.
  auto answer = [&](std::vector<protocol::QuestionChoice> changed) {
    std::vector<protocol::QuestionChoice> all = {{"Zeta", {}, " z "}, {"Sure?", {"Yes"}, ""}, {"count", {}, "3"},
                                                 {"ratio", {}, "0.5"}, {"tags", {"Bee", "a"}, ""},
                                                 {"pick", {"Ex"}, ""}, {"both", {"One"}, ""}, {"noItems", {}, ""}};
    for (auto& c : changed) {
      for (auto& a : all) {
        if (a.question == c.question) a = c;
      }
    }
    return compact(codexQuestionResult(all, form, *q));
  };
  // The keys come back sorted, unlike the questions. Labels turn into their values, so "One" is
  // the number 1 and "Bee" is "b", and the tags keep the order in which they were picked.
  EXPECT_EQ(answer({}),
            R"({"action":"accept","content":{"alpha":true,"both":1,"count":3,"noItems":"","pick":"x","ratio":0.5,"tags":["b","a"],"zeta":"z"},"_meta":null})");
  EXPECT_EQ(answer({{"ratio", {}, "many"}}), "error: That answer needs to be a number");
  EXPECT_EQ(answer({{"count", {}, "1.5"}}), "error: That answer needs to be a whole number");
  // Typing a label is not picking it: "Ex" is on offer, but as free text it is refused.
  EXPECT_EQ(answer({{"pick", {}, "Ex"}}), "error: Pick one of the choices offered");
  EXPECT_EQ(answer({{"tags", {"a"}, "more"}}), "error: Pick from the choices offered");
  // NaN is read as a number and only the encoder turns it down, hence the different message.
  EXPECT_THAT(answer({{"ratio", {}, "NaN"}}), testing::StartsWith("error: json: unsupported value: NaN"));
}

TEST(CodexQueueEnv, LeavesOutPanesAndClaudeAndSetsTheHomeOnce) {
  // The old CODEX_HOME is removed and the new one appended at the end, so it occurs once. "ODD"
  // has no equals sign and passes through.
  EXPECT_EQ(codexQueueEnv({"PATH=/bin", "ZELLIJ=0", "ZELLIJ_PANE_ID=3", "ZELLIJ_SESSION_NAME=s", "CLAUDECODE=1",
                           "CLAUDE_X=2", "CODEX_HOME=/old", "ODD", "HOME=/h"},
                          "/new"),
            (std::vector<std::string>{"PATH=/bin", "ODD", "HOME=/h", "CODEX_HOME=/new"}));
  // With no home given the old value is still removed, and nothing is put in its place.
  EXPECT_EQ(codexQueueEnv({"CODEX_HOME=/old"}, ""), std::vector<std::string>{});
  EXPECT_EQ(lastLine("first\nsecond  \n\n"), "second");
}

}  // namespace
}  // namespace pellora::daemon
