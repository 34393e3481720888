// The plugin sandbox: the hidden subcommand `__plugin-sandbox` confines the
// process and then replaces it with the plugin's program under bubblewrap
// (bwrap), so that the program runs with no network, a read-only view of the
// system, a home directory emptied but for the plugin and its declared read
// paths, the daemon's state directory and the sockets of /tmp and
// /run/user/<uid> hidden, scratch as the one writable place, and resource
// limits. Nothing here is shared between runs; each call stands alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::plugin {

// What the sandbox runs and under which limits: the JSON that is the one
// argument after `__plugin-sandbox`.
struct SandboxSpec {
  std::vector<std::string> command;  // the argument vector; the first item is looked up on PATH
  std::string dir;                   // the working directory (the plugin's); readable
  std::vector<std::string> read;     // further readable directories
  std::vector<std::string> write;    // the only writable places (scratch and "/dev/null")
  std::uint64_t mem_bytes = 0;       // address-space limit; 0: none
  std::uint64_t cpu_seconds = 0;     // CPU-time limit; 0: none
  bool network = false;              // whether the plugin declared network hosts
  std::vector<std::string> env;      // the program's whole environment, NAME=value
  // Directories hidden from the program besides the home directory, /tmp and
  // /run/user/<uid>: the daemon's state directory, which holds its socket.
  std::vector<std::string> hide;
};

void to_json(json::Value& j, const SandboxSpec& v);
void from_json(json::Reader& r, SandboxSpec& v);

// Where bubblewrap is; without it no plugin runs.
inline constexpr const char* kBwrapPath = "/usr/bin/bwrap";

// The `__plugin-sandbox` subcommand: checks its one argument and continues
// with confineAndExec. Returns only with an error.
base::Status SandboxMain(std::span<const std::string> args);

// Confines the process and replaces it with bwrap running the program.
// Returns only with an error; nothing of the program has run then.
base::Status confineAndExec(const SandboxSpec& spec);

namespace sandbox_internal {

// confineAndExec with bubblewrap looked for at `bwrap`.
base::Status confineWith(const SandboxSpec& spec, const std::string& bwrap);

// The argument vector of bwrap (without the program name itself) for a spec,
// the home directory, the extra places to hide and the looked-up program.
std::vector<std::string> bwrapArgs(const SandboxSpec& spec, const std::string& home,
                                   const std::vector<std::string>& hides, const std::string& program);

}  // namespace sandbox_internal
}  // namespace pellora::plugin
