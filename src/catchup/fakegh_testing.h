// Test support: the fake `gh` of test/fakes/gh first on $PATH, answering
// from a temporary fixture folder. Not thread-safe to build or destroy (it
// changes the process environment); the fake itself may run many times at
// once. See the comment at the top of test/fakes/gh for the folder's files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pellora::catchup::testing {

// Sets an environment variable for the life of the object.
class ScopedSetenv {
 public:
  ScopedSetenv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedSetenv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedSetenv(const ScopedSetenv&) = delete;
  ScopedSetenv& operator=(const ScopedSetenv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class FakeGh {
 public:
  FakeGh() : root_(MakeRoot()), dir_(root_ + "/gh"), bin_(root_ + "/bin") {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/gh", bin_ + "/gh");
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    dir_env_.emplace("FAKE_GH_DIR", dir_);
  }
  ~FakeGh() {
    env_.reset();
    dir_env_.reset();
    path_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeGh(const FakeGh&) = delete;
  FakeGh& operator=(const FakeGh&) = delete;

  // The fixture folder and the folder that holds the `gh` link.
  const std::string& Dir() const { return dir_; }
  const std::string& Bin() const { return bin_; }

  // Answers every run whose arguments begin with `key` (arguments joined by
  // blanks; "default" for every other run) with `out` and status 0.
  void Answer(const std::string& key, const std::string& out) { Write(key, ".out", out); }
  // Has those runs write `err` on standard error and exit with `status`.
  void Fail(const std::string& key, int status, const std::string& err) {
    Write(key, ".err", err);
    Write(key, ".exit", std::to_string(status));
  }
  // Logs these environment variables under each run's line.
  void LogEnv(const std::string& names) { env_.emplace("FAKE_GH_ENV", names); }

  // The log: one line per run (its arguments joined by blanks), each
  // followed by the lines of the variables that LogEnv names.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The exact arguments of every run, in the order of the runs.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    for (int n = 1; std::filesystem::exists(dir_ + "/runs/" + std::to_string(n) + ".args"); ++n) {
      std::ifstream in(dir_ + "/runs/" + std::to_string(n) + ".args", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::vector<std::string> args;
      std::string all = text.str(), arg;
      for (char c : all) {
        if (c == '\0') {
          args.push_back(arg);
          arg.clear();
        } else {
          arg.push_back(c);
        }
      }
      runs.push_back(args);
    }
    return runs;
  }
  // What came on standard input of every run, in the order of the runs.
  std::vector<std::string> Stdins() const {
    std::vector<std::string> out;
    for (int n = 1; std::filesystem::exists(dir_ + "/runs/" + std::to_string(n) + ".args"); ++n) {
      std::ifstream in(dir_ + "/runs/" + std::to_string(n) + ".stdin", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      out.push_back(text.str());
    }
    return out;
  }

 private:
  static std::string MakeRoot() {
    char pattern[] = "/tmp/pellora-fakegh-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    return made != nullptr ? made : "/tmp";
  }
  void Write(std::string key, const char* suffix, const std::string& text) {
    for (char& c : key) {
      if (c == '/') c = '%';
    }
    std::ofstream(dir_ + "/" + key + suffix, std::ios::binary) << text;
  }

  std::string root_, dir_, bin_;
  std::optional<ScopedSetenv> path_, dir_env_, env_;
};

}  // namespace pellora::catchup::testing
