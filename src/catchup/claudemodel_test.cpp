/*
 * Runs the adapter against a fake `claude` program that takes its replies from numbered files in a
 * temporary directory. Each test writes the file for the next run, then makes the call, so the
 * numbers must follow the order of the runs.
 */
#include "catchup/claudemodel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace pellora::catchup {
namespace {

using ::testing::ElementsAre;

// `text` goes into the JSON string as it is, so the caller must escape its quotes and backslashes.
std::string StreamDelta(const std::string& text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         text + "\"}}}\n";
}

class ClaudeModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because `mkdtemp` fills in the X's in place.
    char tmpl[] = "/tmp/claudemodel-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("FAKE_CLAUDE_DIR", dir_.c_str(), 1);
    auto cli = std::make_shared<brief::ClaudeCLI>();
    cli->Binary = std::string(PELLORA_TESTDATA) + "/fakes/claude";
    model_ = std::make_unique<ClaudeModel>(cli);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Script(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string dir_;
  std::unique_ptr<ClaudeModel> model_;
  base::Context ctx_ = base::Context::Background();
};

// The adapter is found as a streamer behind the model interface, and both
// roads reach the command line with the reply and its growing text.
TEST_F(ClaudeModelTest, ServesAsModelAndStreamer) {
  Model* model = model_.get();
  // Found by a cast from the plain model pointer, the same way ComposeProject looks for a
  // streamer.
  auto* streamer = dynamic_cast<Streamer*>(model);
  ASSERT_NE(streamer, nullptr);

  Script("out.1", R"({"gist":"g"})");
  base::Result<std::string> whole = model->Complete(ctx_, "sys", "in", "walkthrough outline");
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole, R"({"gist":"g"})");

  Script("out.2", StreamDelta("{\\\"gi") + StreamDelta("st\\\":1}") + R"({"type":"result","result":""})");
  std::vector<std::string> seen;
  base::Result<std::string> streamed = streamer->CompleteStream(
      ctx_, "sys", "in", "walkthrough stops", [&](const std::string& so_far) { seen.push_back(so_far); });
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(*streamed, R"({"gist":1})");
  // Each call gets the whole text so far, not just the new piece.
  EXPECT_THAT(seen, ElementsAre(R"({"gi)", R"({"gist":1})"));

  // No callback is fine.
  Script("out.3", StreamDelta("ok") + R"({"type":"result","result":""})");
  streamed = streamer->CompleteStream(ctx_, "sys", "in", "detour", nullptr);
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(*streamed, "ok");

  Script("exit.4", "1");
  // Runs 4 and 5 both exit with 1, so a second try of the same call fails as well.
  Script("exit.5", "1");
  EXPECT_FALSE(model->Complete(ctx_, "sys", "in", "bridge"));
}

}  // namespace
}  // namespace pellora::catchup
