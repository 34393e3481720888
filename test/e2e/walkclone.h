// Test support for end-to-end walkthroughs of a real clone: a git command
// run in a folder with a fixed identity, a file written with its folders
// made, the clone of acme/widgets, the daemon's settings and the fakes'
// environment, and the lines of the fake `claude`'s streamed replies.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"

namespace pellora::e2e {

// Runs git with `args` in `dir` as a test author, on a "main" branch,
// without signing; a failure fails the test.
inline void GitIn(const std::string& dir, const std::vector<std::string>& args) {
  base::RunOptions o;
  o.args = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main",
            "-c", "commit.gpgsign=false"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir;
  auto r = base::Run(o);
  ASSERT_TRUE(r && r->exit.Success()) << "git " << args[0];
}

// Writes `text` to `path`, making its folders.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A clone of acme/widgets in `repo`: README.md committed on main, its
// origin on GitHub.
inline void CloneWidgets(const std::string& repo) {
  std::filesystem::create_directories(repo);
  GitIn(repo, {"init", "-q"});
  WriteFile(repo + "/README.md", "widgets\n");
  GitIn(repo, {"add", "-A"});
  GitIn(repo, {"commit", "-q", "-m", "start"});
  GitIn(repo, {"remote", "add", "origin", "git@github.com:acme/widgets.git"});
}

// The daemon's settings for walkthroughs spoken by the local speech server
// at `speechAddr`, with no fallback voice.
inline std::string SpokenWalkConfig(const std::string& speechAddr) {
  return R"({"listen_addr": "127.0.0.1:0", "speech_fallback": false, "local_tts_url": "http://)" + speechAddr +
         R"(/tts"})";
}

// The daemon's environment with the fakes first on PATH: the fake `claude`
// answering from the folder `model`, the fake `gh` from the folder `gh`.
inline std::vector<std::string> FakesEnv(const std::string& model, const std::string& gh) {
  return {"FAKE_CLAUDE_DIR=" + model, "FAKE_GH_DIR=" + gh,
          std::string("PATH=") + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH")};
}

// A line of the command line's stream output carrying a piece of text.
inline std::string StreamedDelta(const std::string& text) {
  nlohmann::json line = {
      {"type", "stream_event"},
      {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
  return line.dump() + "\n";
}
// The line that ends a streamed reply.
inline constexpr const char* kStreamResult = "{\"type\":\"result\",\"result\":\"\"}\n";

}  // namespace pellora::e2e
