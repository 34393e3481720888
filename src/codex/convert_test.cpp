/*
 * Pins down the conversions with literal inputs and exact expected text. Most tests walk a table
 * of cases through one function and print the case's name or text on failure; the rest state
 * single expectations. JSON inputs are written as source text and decoded by one helper, so the
 * functions see the same kind of tree a decoded record would give. The tests share no state and
 * can run in any order.
 */
#include "codex/convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/parse.h"

namespace pellora::codex {
namespace {

// Dereferences the parse result without a check, so the text passed in must be valid JSON.
json::Value parsed(const std::string& text) { return *json::Parse(text); }

// Covers both ways out of commandLine. The shell cases return the script untouched, newline
// included; "bash run.sh" is too short for that, sudo is not a listed shell, and "-e" holds no
// "c". The \x01 pair shows that escaping only starts once another character, here the blank, calls
// for quotes.
TEST(ConvertTest, CommandLine) {
  const struct {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"bash", "-lc", "npm test"}, "npm test"},
      {{"/bin/zsh", "-c", "ls -la"}, "ls -la"},
      {{"/bin/bash", "-lc", "echo a\necho b"}, "echo a\necho b"},
      {{"bash", "run.sh"}, "bash run.sh"},
      {{"sudo", "-c", "ls"}, "sudo -c ls"},
      {{"sh", "-e", "x"}, "sh -e x"},
      {{"grep", "-n", "a|b"}, R"(grep -n "a|b")"},
      {{"git", "commit", "-m", "fix it"}, R"(git commit -m "fix it")"},
      {{"echo", ""}, R"(echo "")"},
      {{"printf", "a\tb\"c\\"}, R"(printf "a\tb\"c\\")"},
      {{"echo", "café"}, "echo café"},
      {{"echo", "\x01"}, "echo \x01"},
      {{"echo", "a b\x01"}, R"(echo "a b\x01")"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(commandLine(c.argv), c.want) << c.want;
}

TEST(ConvertTest, ExecCommandsAndStringLiterals) {
  EXPECT_EQ(execCommands(R"(await tools.exec_command({cmd: 'ls'}); await tools.exec_command({ "cmd": "echo hi" });)"),
            (std::vector<std::string>{"ls", "echo hi"}));
  // The first command is blank after trimming and is dropped. The second comes from a template
  // literal, so its \n stays a backslash and an n and is not trimmed away.
  EXPECT_EQ(execCommands(R"(tools.exec_command({cmd: "   "}); tools.exec_command({workdir: "/x", cmd: `make\n`}))"),
            (std::vector<std::string>{"make\\n"}));
  EXPECT_TRUE(execCommands("console.log(1)").empty());

  // The last two fallbacks matter here: \x41 fails as JSON and stays as written, and a lone quote
  // is shorter than two characters, so it is returned whole.
  const struct {
    std::string literal;
    std::string want;
  } cases[] = {
      {R"('it\'s')", "it's"},
      {R"('say "hi"')", R"(say "hi")"},
      {R"(`a\nb`)", R"(a\nb)"},
      {R"("\x41")", R"(\x41)"},
      {R"("a\u00e9\n")", "a\u00e9\n"},
      {"'", "'"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsString(c.literal), c.want) << c.literal;
}

// The failed flag can come from the header or from a non-zero exit code, and both paths have a
// case. In "an exit code alone fails it" the object adds no piece, so only "tail" is left once the
// closing newlines are trimmed. [1,2] fails the part check at its first element and comes back as
// JSON text.
TEST(ConvertTest, ScriptOutput) {
  const struct {
    const char* name;
    std::string raw;
    std::string text;
    bool failed;
  } cases[] = {
      {"a failed script", R"([{"type":"text","text":"Script failed"},{"type":"text","text":"{\"exit_code\":1,\"output\":\"boom\\n\"}"}])",
       "boom", true},
      {"a completed script without output", R"([{"text":"Script completed"},{"text":"{\"exit_code\":0}"}])", "", false},
      {"a header only counts first", R"([{"text":"x"},{"text":"Script failed"}])", "x\nScript failed", false},
      {"an exit code alone fails it", R"([{"text":"Script completed"},{"text":" {\"exit_code\":2} "},{"text":"tail\n\n"}])",
       "tail", true},
      {"plain parts and {}", R"([{"text":"a"},{"text":"{}"},{"text":"{not json"},{"text":"{\"x\":1}"}])",
       "a\n{not json\n{\"x\":1}", false},
      {"a string keeps its newline", R"("done\n")", "done\n", false},
      {"null", "null", "", false},
      {"an object as its text", R"({"a":1})", R"({"a":1})", false},
      {"a list that is not parts", R"([1,2])", "[1,2]", false},
  };
  for (const auto& c : cases) {
    const ScriptText got = scriptOutput(parsed(c.raw));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.failed, c.failed) << c.name;
  }
}

TEST(ConvertTest, ArgsJoinAndClip) {
  EXPECT_EQ(argsMap(nullptr), json::Value::object());
  const json::Value null = nullptr;
  EXPECT_EQ(argsMap(&null), json::Value::object());
  const json::Value list = parsed("[1,2]");
  EXPECT_EQ(argsMap(&list), parsed(R"({"arguments":[1,2]})"));
  const json::Value text = parsed(R"("x")");
  EXPECT_EQ(argsMap(&text), parsed(R"({"arguments":"x"})"));
  const json::Value object = parsed(R"({"a":1})");
  EXPECT_EQ(argsMap(&object), object);

  EXPECT_EQ(joinNonEmpty("Started a review", "   ", ": "), "Started a review");
  EXPECT_EQ(joinNonEmpty(" ", " hint ", ": "), "hint");
  EXPECT_EQ(joinNonEmpty(" a ", " b ", ": "), "a: b");

  const std::string long_text(250, 'x');
  // 199 characters plus the ellipsis make exactly the limit of 200.
  EXPECT_EQ(clip(long_text, 200), std::string(199, 'x') + "…");
  EXPECT_EQ(clip("one\n two  three ", 200), "one two three");
  // Counts code points, not bytes: each é takes two bytes in UTF-8, yet a limit of 2 keeps one of
  // them whole.
  EXPECT_EQ(clip("ééé", 2), "é…");
}

// The image block is skipped because it is neither of type "text" nor holds text. The empty text
// block stays and makes the double newline, and the resource block counts for its text alone.
TEST(ConvertTest, McpResultText) {
  EXPECT_EQ(mcpResultText(parsed(R"({"content":[{"type":"text","text":"a"},{"type":"image","text":""},)"
                                 R"({"type":"text","text":""},{"type":"resource","text":"b"}]})")),
            "a\n\nb");
  EXPECT_EQ(mcpResultText(parsed("{}")), "");
}

}  // namespace
}  // namespace pellora::codex
