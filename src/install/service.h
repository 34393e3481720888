// The login agent that starts `pellora daemon` when the user logs in: on
// macOS a launchd agent in the user's GUI domain, its property list in
// ~/Library/LaunchAgents, loaded with `launchctl`, taking over the agents
// of two former labels; elsewhere a systemd user unit,
// ~/.config/systemd/user/<label>.service, loaded with `systemctl --user`.
// Runs on the command's own thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/internal.h"

namespace pellora::install {

inline constexpr std::string_view kDefaultServiceLabel = "com.tolvo.pellora.daemon";

// Which service manager runs the login agent. The operating system decides
// (launchd on macOS, systemd elsewhere); tests set it.
enum class LoginAgentKind { kSystemd, kLaunchd };
extern LoginAgentKind loginAgentKind;

// PELLORA_SERVICE_LABEL trimmed, else the default label.
std::string serviceLabel();
// The search path of the daemon: the extra folders, ~/.local/bin and the
// system's, each once.
std::string servicePath(std::string_view home, const std::vector<std::string>& extraDirs);
// Where the daemon keeps its state: PELLORA_HOME, else (with `brask`) the
// former BRASK_HOME, else ~/.pellora.
std::string serviceStateDir(std::string_view home, bool brask);

base::Status ServiceInstall(const Options& options = {});
base::Status ServiceInstallWith(const std::vector<std::string>& extraDirs, const Options& options = {});
base::Status ServiceUninstall(const Options& options = {});
// Moves a launchd agent of a legacy label to the default label and returns
// the labels moved; none under systemd, which had no agent under a former
// label. `options.executable` stands in for the running executable.
base::Result<std::vector<std::string>> MigrateService(const Options& options = {});

// --- systemd (service.cpp) ---

// The unit for these values; a line break in any of them is refused.
base::Result<std::string> serviceUnit(std::string_view program, std::string_view log, std::string_view home,
                                      const std::vector<std::string>& extraDirs);
std::string serviceUnitPath(std::string_view home);
// Runs `systemctl` from PATH; tests replace it.
extern CommandRunner runSystemctl;

// --- launchd (launchd.cpp) ---

// "com.tavibrenek.brask" and "com.tavibrenek.pellora.daemon" under the
// default label; none under any other.
std::vector<std::string> legacyLabels();
// ~/Library/LaunchAgents/<current label>.plist.
std::string servicePlistPath(std::string_view home);
// Text as XML character data; what XML cannot carry becomes U+FFFD.
std::string xmlEscape(std::string_view text);
// The property list that runs `program daemon` at login and keeps it running.
base::Result<std::string> servicePlist(std::string_view program, std::string_view log, std::string_view home,
                                       const std::vector<std::string>& extraDirs);
base::Result<std::string> ServicePlist(std::string_view program, std::string_view log, std::string_view home);
// The first string of the ProgramArguments array of a property list file;
// "" when there is none or the file does not read or parse.
std::string plistProgram(const std::string& path);
// Takes over the legacy agents, writes the current label's property list
// and loads it; the legacy labels replaced.
base::Result<std::vector<std::string>> installService(std::string_view home, std::string_view target,
                                                      std::string_view plist);
// Runs `launchctl` from PATH; tests replace it.
extern CommandRunner runLaunchctl;
// How long a service booted out may take to go: 10 s; tests shorten it.
extern std::chrono::milliseconds serviceStopWait;

// The parts of ServiceInstallWith that differ between the two managers:
// write and load the agent for these values, and say where it went.
struct installedAgent {
  std::string path;                   // the unit or property list
  std::vector<std::string> replaced;  // legacy labels taken over
};
base::Result<installedAgent> systemdInstall(std::string_view home, std::string_view program, std::string_view log,
                                            const std::vector<std::string>& extraDirs);
base::Result<installedAgent> launchdInstall(std::string_view home, std::string_view program, std::string_view log,
                                            const std::vector<std::string>& extraDirs);
base::Status launchdUninstall(std::string_view home, const Options& options);
base::Result<std::vector<std::string>> launchdMigrate(const Options& options);

}  // namespace pellora::install
