// The Antigravity installer's pieces, for the package's own files and
// tests: the edits of agy's `hooks.json` and `mcp_config.json`, and the
// check by agy itself around every change.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "install/internal.h"

namespace pellora::install {

inline constexpr std::string_view kAgyCheckedVersion = "1.3.6";
inline constexpr std::string_view kAgyTimeout = "agy did not finish in time";

std::string shellQuote(std::string_view s);
std::string agyCommand(std::string_view exe, std::string_view verb);
bool isPelloraAgyHook(std::string_view raw);
bool isPelloraAgyServer(std::string_view raw);

struct AgyFiles {
  std::string hooksPath, mcpPath;
  std::optional<std::string> hooks, mcp;  // absent: no file
};
base::Result<AgyFiles> readAgyFiles();

struct AgyEdit {
  std::string text;
  bool changed = false;
  int hookCountChange = 0;
};
base::Result<AgyEdit> withPelloraHooks(const std::optional<std::string>& text, std::string_view path,
                                       std::string_view exe);
base::Result<AgyEdit> withPelloraServer(const std::optional<std::string>& text, std::string_view path,
                                        std::string_view exe);
base::Result<AgyEdit> withoutPelloraHooks(const std::optional<std::string>& text, std::string_view path);
base::Result<AgyEdit> withoutPelloraServer(const std::optional<std::string>& text, std::string_view path);

std::string agyVersion(std::string_view output);

// Runs agy with the arguments, self-update off, in a process group of its
// own that is killed at `limit`; a time-out's error text ends with
// kAgyTimeout and has the kind kTimeout.
CommandRun runAgy(const std::string& binary, base::Duration limit, const std::vector<std::string>& args);

struct AgyLoad {
  int hooks = -1;
  std::set<std::string> servers;
};
base::Result<AgyLoad> loadConfig(const CommandRunner& agy);
base::Status expectLoaded(const AgyLoad& before, const AgyLoad& after, bool hooksWritten, int hookCountChange,
                          bool mcpWritten, bool serverExpected);
struct AgyWrite {
  std::string newHooks;
  bool writeHooks = false;
  int hookCountChange = 0;
  bool writeMCP = false;
  std::string newMCP;
  bool serverExpected = false;
};
base::Status agyWriteChecked(const CommandRunner& agy, const Options& options, const AgyFiles& files,
                             const AgyWrite& w);

base::Status agyInstall(const CommandRunner& agy, const Options& options);
base::Status agyUninstall(const CommandRunner& agy, const Options& options);

}  // namespace pellora::install
