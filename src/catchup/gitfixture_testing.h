// Test support: real git repositories built by shell scripts with fixed
// dates, in a temporary folder, and a runner that records what it ran. Not
// thread-safe to build; the recording runner may be called from any thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "catchup/runner.h"

namespace pellora::catchup::testing {

// The fixed "now" of the fixtures: 2026-03-01T12:00:00Z.
inline constexpr long long kFixtureNow = 1772366400;

inline base::Time FixtureNow() { return base::Time::Unix(kFixtureNow, 0); }
inline base::Time DaysAgo(double days) {
  return FixtureNow().Add(-std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(days * 86400)));
}

// A temporary folder with a home of its own; scripts run in it with git set
// up (name, e-mail, no system or user configuration) and these functions:
//   commit DAYS MESSAGE [FILE [TEXT]]: writes TEXT (default: MESSAGE) to
//     FILE when given, adds it, and commits dated DAYS days before the
//     fixed time (DAYS may be fractional);
//   at DAYS COMMAND...: runs COMMAND with the author and committer dates
//     DAYS days before the fixed time (a merge, a stash);
//   setorigin: origin git@github.com:acme/widgets.git with origin/HEAD at
//     origin/trunk, made locally (no network).
class Fixture {
 public:
  Fixture() {
    char pattern[] = "/tmp/pellora-catchup-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    root_ = made != nullptr ? made : "/tmp/pellora-catchup-failed";
    std::filesystem::create_directories(root_ + "/home");
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Runs `script` with sh in Root(); fails the test when it fails.
  std::string Sh(const std::string& script) const {
    base::RunOptions o;
    o.args = {"bash", "-ec", Preamble() + script};
    o.dir = root_;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("HOME=" + root_ + "/home");
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    env.push_back("GIT_AUTHOR_NAME=Ada");
    env.push_back("GIT_AUTHOR_EMAIL=ada@example.com");
    env.push_back("GIT_COMMITTER_NAME=Ada");
    env.push_back("GIT_COMMITTER_EMAIL=ada@example.com");
    o.env = env;
    base::Result<base::RunResult> r = base::Run(o);
    EXPECT_TRUE(r.has_value());
    if (!r) return "";
    EXPECT_TRUE(r->exit.Success()) << script << "\n" << r->stderr_text;
    return r->stdout_text;
  }

 private:
  static std::string Preamble() {
    return "at() {\n"
           "  local d; d=$(date -u -d \"@$(( " + std::to_string(kFixtureNow) +
           " - $(printf '%.0f' \"$(echo \"$1 * 86400\" | bc)\") ))\" +%Y-%m-%dT%H:%M:%SZ)\n"
           "  shift; GIT_AUTHOR_DATE=$d GIT_COMMITTER_DATE=$d \"$@\"\n"
           "}\n"
           "commit() {\n"
           "  if [ -n \"$3\" ]; then mkdir -p \"$(dirname \"$3\")\"; printf '%s\\n' \"${4:-$2}\" > \"$3\"; git add -- \"$3\"; fi\n"
           "  at \"$1\" git commit -q --allow-empty -m \"$2\"\n"
           "}\n"
           "setorigin() {\n"
           "  git remote add origin git@github.com:acme/widgets.git\n"
           "  git update-ref refs/remotes/origin/trunk HEAD\n"
           "  git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk\n"
           "}\n";
  }
  std::string root_;
};

// A runner that runs through ExecRunner and records each command as its
// program and arguments joined by blanks.
class RecordingRunner {
 public:
  Runner runner() {
    return [this](const base::Context& ctx, const std::string& dir, const std::string& program,
                  const std::vector<std::string>& args) {
      {
        std::lock_guard lock(mu_);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        calls_.push_back(base::Join(all, " "));
      }
      return ExecRunner(ctx, dir, program, args);
    };
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace pellora::catchup::testing
