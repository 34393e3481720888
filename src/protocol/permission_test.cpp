/*
 * Pins down how a permission prompt turns a tool's input into a summary, a detail and a
 * description, how long previews are clipped, and how the prompt, verdict and status records look
 * as JSON. Preview tests mostly start from Built, which fills a prompt and runs BuildPromptPreview
 * on it. The tool input is the hook's when that is a JSON object, otherwise the relayed text when
 * that holds one. Expected JSON is compared as whole strings, so member order and left-out members
 * count as well.
 */
#include "protocol/permission.h"

#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

// Takes both inputs as text, so a test can give either, both or neither. They must be set before
// the build call, because a later change reaches the previews only when BuildPromptPreview runs
// again.
PermissionPrompt Built(std::string tool, std::string_view hook_input, std::string input_preview = "") {
  PermissionPrompt prompt{.tool = std::move(tool)};
  // An empty text stands for a hook that gave no input: HookInput then keeps its default and
  // nothing is parsed.
  if (!hook_input.empty()) prompt.HookInput = Parsed(hook_input);
  prompt.InputPreview = std::move(input_preview);
  prompt.BuildPromptPreview();
  return prompt;
}

// `n` lines "line 1" ... "line n" joined by line breaks.
std::string Lines(int n) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back("line " + std::to_string(i));
  // Join puts breaks only between lines, so Lines(40) holds 39 breaks and counts as exactly 40
  // lines.
  return base::Join(lines, "\n");
}

TEST(BuildPromptPreview, ToolPreviewByToolName) {
  struct Case {
    const char* tool;
    const char* input;
    const char* summary;
    const char* detail;
  };
  // In the Edit rows an empty side adds no line at all, while "gone\n" splits into "gone" and "",
  // which gives "- gone\n- ". The MultiEdit row skips the element 7, treats the missing old_string
  // as empty and puts a blank line between edits. The NotebookEdit row needs the js delimiter
  // because its text contains a parenthesis followed by a quote, which would end a plain raw
  // string.
  const Case cases[] = {
      {"Bash", R"({"command":"rm -rf build","description":"Clean"})", "rm -rf build", ""},
      {"Edit", R"({"file_path":"/a.go","old_string":"x := 1","new_string":"x := 2"})", "/a.go",
       "- x := 1\n+ x := 2"},
      {"Edit", R"({"file_path":"/a.go","old_string":"","new_string":"one\ntwo"})", "/a.go", "+ one\n+ two"},
      {"Edit", R"({"file_path":"/a.go","old_string":"gone\n","new_string":""})", "/a.go", "- gone\n- "},
      {"MultiEdit",
       R"({"file_path":"/m.py","edits":[{"old_string":"a","new_string":"b"},7,{"new_string":"c"}]})", "/m.py",
       "- a\n+ b\n\n+ c"},
      {"MultiEdit", R"({"file_path":"/m.py","edits":"not a list"})", "/m.py", ""},
      {"Write", R"({"file_path":"/w.txt","content":"hello\nworld"})", "/w.txt", "hello\nworld"},
      {"Read", R"({"file_path":"/r.txt","offset":10})", "/r.txt", ""},
      {"Glob", R"({"pattern":"**/*.ts","path":"/src"})", "**/*.ts", "/src"},
      {"Grep", R"({"pattern":"TODO","path":"/src"})", "TODO", "/src"},
      {"WebFetch", R"({"url":"https://example.com","prompt":"Summarise"})", "https://example.com", "Summarise"},
      {"WebSearch", R"({"query":"zellij panes"})", "zellij panes", ""},
      {"NotebookEdit", R"js({"notebook_path":"/n.ipynb","new_source":"print(1)"})js", "/n.ipynb", "print(1)"},
      {"apply_patch", R"({"command":"*** Begin Patch"})", "", "*** Begin Patch"},
      // Members that are not strings count as empty.
      {"Write", R"({"file_path":42,"content":"body"})", "", "body"},
      // A tool outside the table: the whole input, members sorted at every depth.
      {"mcp__db__query", R"({"sql":"select 1","limit":5,"opts":{"z":true,"a":null},"list":[{"b":1,"a":2}]})", "",
       R"({"limit":5,"list":[{"a":2,"b":1}],"opts":{"a":null,"z":true},"sql":"select 1"})"},
      // Names match exactly.
      {"bash", R"({"command":"ls"})", "", R"({"command":"ls"})"},
  };
  // Built gets no relayed text here, so each result stems from the hook input alone. The message
  // names the input too, since several rows share a tool.
  for (const auto& c : cases) {
    PermissionPrompt prompt = Built(c.tool, c.input);
    EXPECT_EQ(prompt.summary, c.summary) << c.tool << " " << c.input;
    EXPECT_EQ(prompt.detail, c.detail) << c.tool << " " << c.input;
  }
}

TEST(BuildPromptPreview, EmptyPreviewFallsBackToTheInputText) {
  // No hook input, a preview that is not JSON: the preview text is the detail.
  PermissionPrompt prompt = Built("Bash", "", "ls -la | head");
  EXPECT_EQ(prompt.summary, "");
  EXPECT_EQ(prompt.detail, "ls -la | head");

  // The tool preview is empty: the relayed text wins over the hook input.
  prompt = Built("Bash", R"({"timeout":5})", "command: sleep 5");
  // Without a command the Bash preview has neither summary nor detail, and only then does the
  // fallback apply. It fills the detail and leaves the summary empty.
  EXPECT_EQ(prompt.summary, "");
  EXPECT_EQ(prompt.detail, "command: sleep 5");

  // Without a relayed text, the hook input's own text.
  prompt = Built("Read", R"({"offset":1, "limit":2})");
  // The space after the comma is gone, so this is the parsed value written out again. Offset still
  // comes before limit: members keep their order here, unlike in the sorted preview of a tool
  // outside the table.
  EXPECT_EQ(prompt.detail, R"({"offset":1,"limit":2})");

  // A hook input that is not an object is no input, but still its text.
  prompt = Built("Bash", R"(["ls"])");
  EXPECT_EQ(prompt.summary, "");
  EXPECT_EQ(prompt.detail, R"(["ls"])");

  // Nothing at all.
  prompt = Built("Bash", "");
  EXPECT_EQ(prompt.summary, "");
  EXPECT_EQ(prompt.detail, "");
}

TEST(BuildPromptPreview, HookInputComesBeforeTheRelayedInput) {
  // Both texts are valid objects that differ only in the command, so the summary tells which one
  // was used.
  PermissionPrompt prompt = Built("Bash", R"({"command":"from hook"})", R"({"command":"from channel"})");
  EXPECT_EQ(prompt.summary, "from hook");

  // A relayed text that holds a JSON object is used when the hook gave none.
  prompt = Built("Bash", "", R"({"command":"from channel","description":"Relayed"})");
  EXPECT_EQ(prompt.summary, "from channel");
  EXPECT_EQ(prompt.description, "Relayed");

  // A relayed JSON value that is not an object is text.
  prompt = Built("Bash", "", R"("ls")");
  EXPECT_EQ(prompt.summary, "");
  // The quotes remain, because the relayed text is passed on as received and not as the decoded
  // string.
  EXPECT_EQ(prompt.detail, R"("ls")");
}

TEST(BuildPromptPreview, DescriptionIsTakenOnlyWhenEmpty) {
  PermissionPrompt prompt = Built("Bash", R"({"command":"make","description":"Build it"})");
  EXPECT_EQ(prompt.description, "Build it");

  // Built has no parameter for a description, so this prompt is put together by hand with one in
  // place before the build.
  prompt = PermissionPrompt{.tool = "Bash", .description = "The agent's words"};
  prompt.HookInput = Parsed(R"({"command":"make","description":"Build it"})");
  prompt.BuildPromptPreview();
  EXPECT_EQ(prompt.description, "The agent's words");

  // An array counts as no description; it is neither written out as text nor treated as an error.
  prompt = Built("Bash", R"({"command":"make","description":["not","text"]})");
  EXPECT_EQ(prompt.description, "");
}

TEST(BuildPromptPreview, RefillingReplacesThePreviews) {
  PermissionPrompt prompt = Built("Bash", "", R"({"command":"old"})");
  EXPECT_EQ(prompt.summary, "old");
  // InputPreview still holds the old command during the second build, but the hook input comes
  // first.
  prompt.HookInput = Parsed(R"({"command":"new"})");
  prompt.BuildPromptPreview();
  EXPECT_EQ(prompt.summary, "new");
  // A summary alone is enough to stop the fallback, so the old relayed text does not turn up in
  // the detail.
  EXPECT_EQ(prompt.detail, "");
}

TEST(BuildPromptPreview, ClipsSummaryAndDetail) {
  json::Value input = json::Value::object();
  input["file_path"] = std::string(1999, 'a') + "é";  // byte 2000 is inside the é
  input["content"] = Lines(41);
  PermissionPrompt prompt{.tool = "Write", .HookInput = input};
  prompt.BuildPromptPreview();
  // The path has 1999 + 2 = 2001 bytes against a limit of 2000. A cut at 2000 would keep half of
  // the é, so it moves back to 1999 before the marker is added.
  EXPECT_EQ(prompt.summary, std::string(1999, 'a') + "\n…");
  // The line limit decides here: 41 lines take only 318 bytes.
  EXPECT_EQ(prompt.detail, Lines(40) + "\n…");
}

TEST(ClipPreview, LinesAndBytes) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string long_line(3001, 'x');
  // A final line break counts as the start of a 41st, empty line, so that row is clipped. The €
  // has three bytes, so 2998 + 3 = 3001 and the cut falls back to 2998. In the last row both
  // limits are exceeded but only one marker appears: Lines(2) has 13 bytes, the break makes 14,
  // and 2986 x fill up the 3000.
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly 40 lines", Lines(40), Lines(40)},
      {"41 lines", Lines(41), Lines(40) + "\n…"},
      {"40 lines and a final line break", Lines(40) + "\n", Lines(40) + "\n…"},
      {"exactly the byte limit", std::string(3000, 'x'), std::string(3000, 'x')},
      {"one byte over", long_line, std::string(3000, 'x') + "\n…"},
      {"cut inside a character", std::string(2998, 'x') + "€", std::string(2998, 'x') + "\n…"},
      {"lines and bytes cut once", Lines(2) + "\n" + long_line + "\n" + Lines(50),
       Lines(2) + "\n" + std::string(3000 - Lines(2).size() - 1, 'x') + "\n…"},
  };
  for (const auto& c : cases) {
    // The marker is added on top of the limits, so a clipped text can be four bytes longer than
    // the byte limit: one for the line break and three for the ellipsis.
    EXPECT_EQ(ClipPreview(c.text, kPromptPreviewLines, kPromptDetailBytes), c.want) << c.name;
  }
}

TEST(PermissionPrompt, WritesNeitherInputButEveryListedMember) {
  PermissionPrompt prompt = Built("Bash", R"({"command":"ls"})", R"({"command":"ls"})");
  prompt.request_id = "r1";
  // Detail and description are empty here and are left out along with the two inputs.
  EXPECT_EQ(Encoded(prompt), R"({"request_id":"r1","tool":"Bash","summary":"ls"})");

  // Designated initialisers must follow the order in which the struct declares its members, so
  // reordering the struct breaks this statement.
  PermissionPrompt full{.request_id = "r2",
                        .tool = "Edit",
                        .description = "d",
                        .summary = "s",
                        .detail = "x",
                        .answered = "allow",
                        .behaviors = {"allow", "allow_session", "deny"},
                        .allow_session_covers = "edits in /src"};
  std::string text = Encoded(full);
  EXPECT_EQ(text,
            R"({"request_id":"r2","tool":"Edit","description":"d","summary":"s","detail":"x","answered":"allow",)"
            R"("behaviors":["allow","allow_session","deny"],"allow_session_covers":"edits in /src"})");
  // The tool is written even when empty; the other members vanish.
  EXPECT_EQ(Encoded(PermissionPrompt{}), R"({"tool":""})");

  // Incoming members that bear the names of the two inputs are ignored, so both fields stay at
  // their defaults.
  auto back = json::Decode<PermissionPrompt>(
      R"({"tool":"Edit","behaviors":["allow"],"HookInput":{"a":1},"InputPreview":"x"})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->behaviors, std::vector<std::string>{"allow"});
  EXPECT_TRUE(back->HookInput.is_null());
  EXPECT_EQ(back->InputPreview, "");
}

TEST(PermissionVerdictAndStatus, WireForms) {
  auto verdict = json::Decode<PermissionVerdict>(
      R"({"type":"permission_verdict","session_id":"s","request_id":"r","behavior":"allow_session"})");
  ASSERT_TRUE(verdict) << verdict.error().Message();
  EXPECT_EQ(verdict->behavior, "allow_session");
  EXPECT_EQ(Encoded(*verdict),
            R"({"type":"permission_verdict","session_id":"s","request_id":"r","behavior":"allow_session"})");

  // ok is written in both states, while error appears only when it has text.
  EXPECT_EQ(Encoded(PermissionStatus{.session_id = "s", .request_id = "r", .ok = true}),
            R"({"type":"permission_status","session_id":"s","request_id":"r","ok":true})");
  EXPECT_EQ(Encoded(PermissionStatus{
                .session_id = "s", .request_id = "r", .error = "That prompt has already been answered"}),
            R"({"type":"permission_status","session_id":"s","request_id":"r","ok":false,)"
            R"("error":"That prompt has already been answered"})");

  // A value of the wrong JSON type fails the decode instead of being converted, even for "true" in
  // place of true.
  EXPECT_FALSE(json::Decode<PermissionVerdict>(R"({"behavior":true})"));
  EXPECT_FALSE(json::Decode<PermissionStatus>(R"({"ok":"true"})"));
  EXPECT_FALSE(json::Decode<PermissionPrompt>(R"({"behaviors":"allow"})"));
}

}  // namespace
}  // namespace pellora::protocol

namespace pellora::protocol {
namespace {

// The last row has five bytes, since é takes two, so a check of the length alone would let it
// pass.
TEST(ValidRequestID, FiveLowerCaseLettersWithoutL) {
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {
      {"abcde", true}, {"zzzzz", true}, {"abcle", false}, {"Abcde", false}, {"abcd1", false},
      {"abcd", false}, {"abcdef", false}, {"", false},  {"abcé", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidRequestID(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace pellora::protocol
