// Test support of the walk package: temporary folders, real git
// repositories in them, and a runner that records what it ran. Test-only;
// not thread-safe to build, the recording runner may run from many threads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "catchup/runner.h"

namespace pellora::walk::testing {

class WalkTempDir {
 public:
  WalkTempDir() {
    char pattern[] = "/tmp/pellora-walk-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~WalkTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WalkTempDir(const WalkTempDir&) = delete;
  WalkTempDir& operator=(const WalkTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes a file, making its folders.
inline void writeWalkFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs git in `dir` with a fixed identity; fails the test when git fails.
inline std::string walkGit(const std::string& dir, std::vector<std::string> args) {
  base::RunOptions o;
  o.args = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main",
            "-c", "commit.gpgsign=false"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.dir = dir;
  auto r = base::Run(o);
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  EXPECT_TRUE(r->exit.Success()) << base::Join(args, " ") << ": " << r->stderr_text;
  return r->stdout_text;
}

// A repository at `dir` with the files committed.
inline void makeWalkRepo(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(dir);
  walkGit(dir, {"init", "-q"});
  for (const auto& [path, content] : files) writeWalkFile(dir + "/" + path, content);
  walkGit(dir, {"add", "-A"});
  walkGit(dir, {"commit", "-q", "--allow-empty", "-m", "start"});
}

// A runner that records every command it is given and hands it on.
class RecordingRunner {
 public:
  explicit RecordingRunner(catchup::Runner inner = catchup::ExecRunner) : inner_(std::move(inner)) {}

  catchup::Runner Runner() {
    return [this](const base::Context& ctx, const std::string& dir, const std::string& program,
                  const std::vector<std::string>& args) {
      {
        std::lock_guard lock(mu_);
        runs_.push_back(program + (args.empty() ? "" : " " + base::Join(args, " ")));
        argv_.push_back(args);
        argv_.back().insert(argv_.back().begin(), program);
      }
      return inner_(ctx, dir, program, args);
    };
  }
  std::vector<std::string> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::vector<std::string>> Argv() const {
    std::lock_guard lock(mu_);
    return argv_;
  }
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& r : runs_) n += r.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    runs_.clear();
    argv_.clear();
  }

 private:
  catchup::Runner inner_;
  mutable std::mutex mu_;
  std::vector<std::string> runs_;
  std::vector<std::vector<std::string>> argv_;
};

}  // namespace pellora::walk::testing
