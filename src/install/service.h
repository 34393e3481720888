// The login agent that starts `pellora daemon` when the user logs in. On
// Linux a systemd user unit, ~/.config/systemd/user/<label>.service, loaded
// with `systemctl --user`. Runs on the command's own thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/internal.h"

namespace pellora::install {

inline constexpr std::string_view kDefaultServiceLabel = "com.tolvo.pellora.daemon";

// PELLORA_SERVICE_LABEL trimmed, else the default label.
std::string serviceLabel();
// The unit for these values; a line break in any of them is refused.
base::Result<std::string> serviceUnit(std::string_view program, std::string_view log, std::string_view home,
                                      const std::vector<std::string>& extraDirs);
// The search path of the daemon: the extra folders, ~/.local/bin and the
// system's, each once.
std::string servicePath(std::string_view home, const std::vector<std::string>& extraDirs);
std::string serviceUnitPath(std::string_view home);

// Runs `systemctl` from PATH; tests replace it.
extern CommandRunner runSystemctl;

base::Status ServiceInstall(const Options& options = {});
base::Status ServiceInstallWith(const std::vector<std::string>& extraDirs, const Options& options = {});
base::Status ServiceUninstall(const Options& options = {});
// The legacy agents moved to the current label: none on Linux, which had
// no agent under a former label.
base::Result<std::vector<std::string>> MigrateService();

}  // namespace pellora::install
