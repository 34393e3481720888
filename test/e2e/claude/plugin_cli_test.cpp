// The real Claude Code CLI as the daemon's model command (summarize_command):
// the plugin builder runs it with its own arguments and prompt, and the
// scene pick through the model runner; the stub of Anthropic's API answers
// the builder with the worked example and the pick with no plugin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/claude/claude_harness.h"

namespace pellora::e2e::claude {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::MatchesRegex;

// The worked example as the model answers the builder.
std::string workedExampleAnswer() {
  const std::string dir = std::string(PELLORA_TESTDATA) + "/../src/plugin/examples/recent-commits/";
  json files;
  files["manifest.json"] = json::parse(ReadAll(dir + "manifest.json"));
  files["main.py"] = ReadAll(dir + "main.py");
  files["scene.json"] = json::parse(ReadAll(dir + "scene.json"));
  return json{{"files", files}}.dump();
}

// The text of every user message and the system prompt of a request.
std::string requestText(const json& request) {
  return request.value("system", json()).dump() + request.value("messages", json::array()).dump();
}

TEST_F(ClaudeTest, TheBuilderAndTheScenePickRunTheRealCLI) {
  model.Script({ModelTurn::Text(workedExampleAnswer())});
  const std::string scratch = std::filesystem::path(home.Home()).parent_path().string() + "/claude-tmp";
  StartDaemon(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "summarize": false, "summarize_command": ")" +
                  ClaudeCLI::Binary() + R"("})",
              {"ANTHROPIC_BASE_URL=" + model.URL(), "ANTHROPIC_API_KEY=dummy", "DISABLE_AUTOUPDATER=1",
               "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "ENABLE_TOOL_SEARCH=false",
               "CLAUDE_CODE_TMPDIR=" + scratch});

  auto built = Post(daemon, "/plugins/build", R"({"request":"show me recent commits"})");
  ASSERT_EQ(built.status_code, 200) << built.body;
  json b = json::parse(built.body, nullptr, false);
  ASSERT_FALSE(b.contains("error")) << built.body << "\n" << ReadAll(home.Log());
  EXPECT_THAT(b["build"]["draft_id"].get<std::string>(), MatchesRegex("show-me-recent-commits-[0-9]+"));
  EXPECT_EQ(b["manifest"]["id"], "recent-commits");
  auto turns = model.Turns();
  ASSERT_GE(turns.size(), 1u);
  EXPECT_THAT(requestText(turns[0]), HasSubstr("The person said: \\\"show me recent commits\\\""));
  EXPECT_THAT(requestText(turns[0]), HasSubstr("# Your answer"));

  // The pick offers the model no tools; the stub answers it, by the model
  // runner's system text, with a pick of no plugin: the real CLI took the
  // runner's arguments and its answer reached the route.
  model.StreamByPrompt("Answer exactly as asked.", {R"({"plugin":)", "null}"}, base::Duration{});
  model.Release();
  const std::size_t seen = model.Seen().size();
  auto asked = Post(daemon, "/scene/ask", R"({"text":"what is the weather"})");
  ASSERT_EQ(asked.status_code, 200) << asked.body;
  json a = json::parse(asked.body, nullptr, false);
  EXPECT_FALSE(a.contains("error")) << asked.body << "\n" << ReadAll(home.Log());
  EXPECT_EQ(a["shown"], false) << asked.body;
  EXPECT_TRUE(a["pick"]["plugin"].is_null()) << asked.body;
  EXPECT_TRUE(model.StreamEnded("Answer exactly as asked."));
  EXPECT_TRUE(a["pick_ms"].is_number_integer());
  EXPECT_GT(model.Seen().size(), seen);
  EXPECT_EQ(daemon.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e::claude
