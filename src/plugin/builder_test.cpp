#include "plugin/builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "plugin/embedded.h"
#include "plugin/plugin_testing.h"

namespace pellora::plugin {
namespace {

using testing::ReadFile;
using testing::TempRoot;
using testing::WriteFile;

TEST(DraftIDTest, TheRequestAsASlug) {
  auto at = [](std::int64_t unix) { return base::Time::Unix(unix, 0); };
  // The number is 1760041917 modulo 100000, which is 41917; the "!" turns into a dash and is
  // trimmed away.
  EXPECT_EQ(draftID("show me recent commits!", at(1760041917)), "show-me-recent-commits-41917");
  // Nothing of the request survives, so the slug is empty. The remainder is 7 and is not padded
  // with zeros.
  EXPECT_EQ(draftID("!!! ??", at(1760000007)), "-7");
  // Cut to 40 bytes, which end in "-", trimmed again.
  EXPECT_EQ(draftID("Aaaaaaaaaa bbbbbbbbbb cccccccccc dddddd eeee", at(5)), "aaaaaaaaaa-bbbbbbbbbb-cccccccccc-dddddd-5");
}

TEST(ScrubbedTest, DropsTheMultiplexerAndAgentVariables) {
  // CLAUDECODE_NOT stays because that name is matched whole, while the ZELLIJ and CLAUDE_CODE
  // names go by prefix. The order of the rest is kept.
  EXPECT_EQ(scrubbed({"PATH=/bin", "ZELLIJ=0", "ZELLIJ_SESSION_NAME=x", "CLAUDECODE=1", "CLAUDE_CODE_ENTRYPOINT=cli",
                      "CLAUDECODE_NOT=1", "HOME=/h"}),
            (std::vector<std::string>{"PATH=/bin", "CLAUDECODE_NOT=1", "HOME=/h"}));
}

TEST(WriteDraftTest, AnswersAndTheirProblems) {
  TempRoot root;
  const std::string dir = root.path() + "/draft";
  // The object sits inside remarks and a code fence, as models often answer. Two good files come
  // with four refused names, to show that a bad name does not stop the others from being written.
  auto problems = writeDraft(dir, "Here it is:\n```json\n{\"files\": {\"main.py\": \"print(1)\\n\", "
                                  "\"manifest.json\": {\"a\": [1, 2.50]}, \"../x\": \"no\", \"sub/x\": \"no\", "
                                  "\"\": \"no\", \".hidden\": \"no\"}}\n```\nEnjoy.");
  // The problems follow the order of the names in the answer, not sorted order.
  EXPECT_EQ(problems, (std::vector<std::string>{"file name \"../x\" must be a plain name with no directory",
                                                "file name \"sub/x\" must be a plain name with no directory",
                                                "file name \"\" must be a plain name with no directory",
                                                "file name \".hidden\" must be a plain name with no directory"}));
  EXPECT_EQ(ReadFile(dir + "/main.py"), "print(1)\n");
  // The manifest was given as an object, so it comes out indented, with 2.50 spelled as in the
  // answer and no line break at the end.
  EXPECT_EQ(ReadFile(dir + "/manifest.json"), "{\n  \"a\": [\n    1,\n    2.50\n  ]\n}");
  // This is where "../x" would have landed if it had been joined to the draft directory.
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/x"));

  // An answer that does not decode leaves the directory as it was.
  auto bad = writeDraft(dir, "no json here");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].starts_with("the answer is not one JSON object of the form {\"files\": {...}}: ")) << bad[0];
  EXPECT_EQ(writeDraft(dir, "{\"files\": {}}"), std::vector<std::string>{"the answer has no files"});
  // Neither refused answer reached the step that clears the directory, so the first draft's
  // program is still there.
  EXPECT_TRUE(std::filesystem::exists(dir + "/main.py"));
  EXPECT_EQ(writeDraft(dir, "{\"files\": {\"scene.json\": {}}}"),
            (std::vector<std::string>{"missing file manifest.json", "missing file main.py"}));
  // The last answer did have files, so the directory was cleared and the old main.py went with it,
  // though the answer itself had problems.
  EXPECT_FALSE(std::filesystem::exists(dir + "/main.py"));
}

TEST(PythonParsesTest, SyntaxErrorsAreProblems) {
  TempRoot root;
  WriteFile(root.path() + "/main.py", "def f(:\n");
  auto problems = pythonParses(root.path() + "/main.py");
  // The Python error runs over several lines but comes back as one problem, so it makes one entry
  // in a retry prompt.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("main.py does not parse: ")) << problems[0];
  EXPECT_NE(problems[0].find("SyntaxError"), std::string::npos) << problems[0];
  WriteFile(root.path() + "/main.py", "print(1)\n");
  EXPECT_TRUE(pythonParses(root.path() + "/main.py").empty());
}

// The worked example as a model would answer it.
std::string exampleAnswer(const std::string& program = std::string(embedded::example_main)) {
  // The manifest and scene go in as JSON objects and the program as a string, so both ways
  // writeDraft has of making a file's content are used. The fence must be cut off before the
  // answer can be parsed.
  json::Value files = json::Value::object();
  files["manifest.json"] = json::ParseKeepingNumbers(embedded::example_manifest).value();
  files["main.py"] = program;
  files["scene.json"] = json::ParseKeepingNumbers(embedded::example_scene).value();
  json::Value answer = json::Value::object();
  answer["files"] = files;
  return "```json\n" + json::Marshal(answer).value() + "\n```";
}

class BuilderTest : public ::testing::Test {
 protected:
  TempRoot root;
  std::string fake = root.path() + "/claude";
  Builder builder;

  // ZELLIJ_SESSION_NAME is put into the test's own environment so that there is something for the
  // scrub to remove before the model is started.
  void SetUp() override {
    std::filesystem::create_directories(fake);
    ::setenv("FAKE_CLAUDE_DIR", fake.c_str(), 1);
    ::setenv("ZELLIJ_SESSION_NAME", "s", 1);
    builder.Store.Dir = root.path() + "/plugins";
    builder.Claude = std::string(PELLORA_SOURCE_DIR) + "/../../test/fakes/claude";
  }
};

TEST_F(BuilderTest, RetriesWithTheProblemsUntilTheAttemptsRunOut) {
  // "nope" has no braces, so each answer fails at decoding. Attempts is left at 0, which stands
  // for 4.
  WriteFile(fake + "/out", "nope");
  std::vector<std::string> logged;
  builder.Logf = [&logged](const std::string& line) { logged.push_back(line); };
  BuildOutcome out = builder.Build(base::Context::Background(), "show me recent commits", "");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "no plugin passed after 4 attempts");
  ASSERT_EQ(out.result.Attempts.size(), 4u);
  EXPECT_TRUE(out.result.DraftID.empty());
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_TRUE(logged[0].starts_with("plugin build show-me-recent-commits-")) << logged[0];

  // The prompt is the same for the same arguments, so it can be made again here and compared with
  // what the model was sent.
  const std::string first = builder.prompt("show me recent commits", "");
  EXPECT_EQ(ReadFile(fake + "/stdin.1"), first);
  // The parser's own message is taken from the recorded error, after the "}}: " that ends the
  // fixed part, so this test does not depend on the parser's wording. The retry holds the opening
  // prompt in full, then the answer and its problem.
  EXPECT_EQ(ReadFile(fake + "/stdin.2"),
            first + "\n\n# Your previous answer\n\nnope\n\n# Problems with it\n\n- the answer is not one JSON object "
                    "of the form {\"files\": {...}}: " +
                out.result.Attempts[0].Errors[0].substr(out.result.Attempts[0].Errors[0].find("}}: ") + 4) +
                "\n\nFix every problem and reply with the whole corrected JSON object.");
  // The recorded arguments leave out the program name. There is no --model because the setting is
  // empty.
  EXPECT_EQ(testing::NulSplit(ReadFile(fake + "/args.1")),
            (std::vector<std::string>{"-p", "--allowed-tools", "", "--strict-mcp-config", "--mcp-config",
                                      R"({"mcpServers":{}})", "--setting-sources", "", "--append-system-prompt",
                                      std::string(builderSystemPrompt())}));
  // Shows both changes to the environment: the marker is added, and the variable from SetUp is
  // gone.
  auto env = testing::NulSplit(ReadFile(fake + "/env.1"));
  EXPECT_NE(std::find(env.begin(), env.end(), "PELLORA_INTERNAL=1"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "ZELLIJ_SESSION_NAME=s"), env.end());
}

TEST_F(BuilderTest, TheWorkedExamplePassesAtOnce) {
  // The example is part of the prompt, so it must pass the same checks as an answer; a change to
  // the schema or the checks that breaks it shows up here.
  WriteFile(fake + "/out", exampleAnswer());
  builder.Model = "haiku";
  BuildOutcome out = builder.Build(base::Context::Background(), "show me recent commits", "they use pellora");
  ASSERT_TRUE(out.status) << out.status.error().Message() << " "
                          << ::testing::PrintToString(out.result.Attempts[0].Errors);
  ASSERT_EQ(out.result.Attempts.size(), 1u);
  EXPECT_TRUE(out.result.Attempts[0].Errors.empty());
  EXPECT_TRUE(out.result.DraftID.starts_with("show-me-recent-commits-"));
  // The id returned is enough to find the draft again through the store.
  EXPECT_TRUE(builder.Store.Draft(out.result.DraftID));
  auto args = testing::NulSplit(ReadFile(fake + "/args.1"));
  // The model flags are added after the fixed arguments, so they are the last two.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--model", "haiku"}));
  // The context has its place between the request and the worked example.
  EXPECT_NE(ReadFile(fake + "/stdin.1").find("\"\n\nWhat is true about their world:\nthey use pellora\n\n# A worked"),
            std::string::npos);
}

TEST_F(BuilderTest, AFailingModelIsAnAttemptsProblem) {
  WriteFile(fake + "/err", "  overloaded \n");
  WriteFile(fake + "/exit", "3");
  // One attempt keeps the failure to a single entry, and the builds below then have no retry.
  builder.Attempts = 1;
  BuildOutcome out = builder.Build(base::Context::Background(), "x", "");
  ASSERT_FALSE(out.status);
  // The blanks and line break around the error text are trimmed before it goes into the brackets.
  EXPECT_EQ(out.result.Attempts[0].Errors, std::vector<std::string>{"claude: exit status 3 (overloaded)"});
  // A draft that checks but whose program does not parse.
  std::filesystem::remove(fake + "/exit");
  std::filesystem::remove(fake + "/err");
  // The manifest and scene are still the good ones, so the draft passes CheckDir and the one
  // problem comes from the Python step.
  WriteFile(fake + "/out", exampleAnswer("def f(:\n"));
  out = builder.Build(base::Context::Background(), "x", "");
  ASSERT_FALSE(out.status);
  ASSERT_EQ(out.result.Attempts[0].Errors.size(), 1u);
  EXPECT_TRUE(out.result.Attempts[0].Errors[0].starts_with("main.py does not parse: ")) << out.result.Attempts[0].Errors[0];
  // Below 0 the loop does not run at all, and the build still ends as a failure.
  builder.Attempts = -1;
  EXPECT_EQ(builder.Build(base::Context::Background(), "x", "").status.error().Message(),
            "no plugin passed after 0 attempts");
}

}  // namespace
}  // namespace pellora::plugin
