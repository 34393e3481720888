// Test support for end-to-end walkthroughs of a real clone: a git command
// run in a folder with a fixed identity, a file written with its folders
// made, and the lines of the fake `claude`'s streamed replies.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
