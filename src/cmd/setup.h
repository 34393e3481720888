// The machine set-up run and the record its steps share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cmd/common.h"

namespace pellora::config {
class Resolved;
}
namespace pellora::pairing {
struct Tailnet;
}

namespace pellora::cmd {

// One set-up run: where it reads answers, --yes, the things still to do.
struct setupRun {
  LineReader& in;
  bool yes = false;
  std::vector<std::string> remaining;
  base::SteadyTime start;

  // "%s [Y/n] " or "[y/N] "; the default at an empty line or the end of
  // input, and without asking under --yes.
  bool confirm(std::string_view question, bool yes_default);
  void heading(std::string_view title);

  void checkBinary(const std::string& exe);
  std::string checkClaude();
  void installHooks(const std::string& claude);
  std::optional<pairing::Tailnet> network(const config::Resolved& cfg);
  void voice();
  void zellijNote();
  // Installs the login agent; whether the daemon answers afterwards.
  bool service(const std::string& claude);
};

// The profile line that puts `dir` first on the search path, the directory
// single-quoted so that the shell runs nothing in it.
std::string profileLine(std::string_view dir);
std::string findClaude();
std::vector<std::string> claudeCandidates();
bool waitForDaemon(const config::Resolved& cfg, base::Duration within);

base::Status runTesterSetup(const Args& args, LineReader& in);
// `pellora setup voice`: the voice set-up, on the run's reader.
base::Status runSetupFrom(const Args& args, LineReader& in);
// `pellora setup voice` on standard input.
base::Status runSetup(const Args& args);
// One answer typed at `prompt`, trimmed; and one typed with echo off.
std::string ask(LineReader& in, std::string_view prompt);
std::string askSecret(LineReader& in);

}  // namespace pellora::cmd
