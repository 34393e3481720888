// Test support for the foundation's tests (config and style): a throw-away
// home directory and environment, restored afterwards. Not thread-safe: it
// changes the process environment; use it from the test's own thread only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora::config::testing {

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Every variable that config::Load and the new-session settings read.
inline const std::vector<std::string>& SettingsVariables() {
  static const std::vector<std::string> names = {
      "PELLORA_HOME", "BRASK_HOME", "ELEVENLABS_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
      "GOOGLE_API_KEY", "LOCAL_TTS_API_KEY", "CLOUDFLARE_ACCOUNT_ID", "CLOUDFLARE_API_TOKEN",
      "CLOUDFLARE_API_KEY", "CLOUDFLARE_EMAIL", "PELLORA_OPENAI_BASE_URL", "PELLORA_GEMINI_BASE_URL",
      "PELLORA_ELEVENLABS_BASE_URL", "BRASK_ELEVENLABS_BASE_URL", "PELLORA_WORKERS_AI_BASE_URL",
      "PELLORA_APNS_BASE_URL", "BRASK_APNS_BASE_URL", "PELLORA_APNS_DEVELOPMENT_URL",
      "PELLORA_APNS_PRODUCTION_URL", "PELLORA_APNS_KEY_ID", "BRASK_APNS_KEY_ID", "PELLORA_APNS_TEAM_ID",
      "BRASK_APNS_TEAM_ID", "CODEX_HOME", "PELLORA_ZELLIJ_SESSION"};
  return names;
}

// A temporary home directory with an empty search path and none of the
// settings variables set; everything is put back and removed at the end.
class Sandbox {
 public:
  Sandbox() {
    char pattern[] = "/tmp/pellora-config-XXXXXX";
    root_ = ::mkdtemp(pattern);
    home_ = root_ + "/home";
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_));
    env_.push_back(std::make_unique<ScopedEnv>("PATH", bin_));
    for (const std::string& name : SettingsVariables()) env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() {
    // Newest first, so a variable set twice gets its original value back.
    while (!env_.empty()) env_.pop_back();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  const std::string& bin() const { return bin_; }
  // The default state directory, ~/.pellora.
  std::string state() const { return home_ + "/.pellora"; }

  // Sets a variable until the sandbox ends.
  void Setenv(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // Writes `content` to `path`, making its directories.
  static void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An executable stand-in for an outside program, in the sandbox's PATH.
  std::string Program(const std::string& name) const {
    const std::string path = bin_ + "/" + name;
    Write(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  std::string root_;
  std::string home_;
  std::string bin_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace pellora::config::testing
