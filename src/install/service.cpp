// The login agent: what both service managers share, and the systemd user
// unit.
#include "install/service.h"

#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"

namespace pellora::install {
namespace {

// A value inside a double-quoted systemd word: backslash and quote escaped
// and "%" doubled (systemd expands specifiers everywhere). With `dollars`
// "$" is doubled too, for the words of a command line in which systemd
// expands variables; the program's path is not one of them, and is run as
// written.
std::string systemdQuoted(std::string_view s, bool dollars = false) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || (dollars && c == '$')) out += c;
    out += c;
  }
  return out + "\"";
}

// A path after "append:", which systemd takes as it stands but for its
// specifiers.
std::string systemdPath(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\n\r") != std::string_view::npos; }

}  // namespace

CommandRunner runSystemctl = commandRunner("systemctl");

#ifdef __APPLE__
LoginAgentKind loginAgentKind = LoginAgentKind::kLaunchd;
#else
LoginAgentKind loginAgentKind = LoginAgentKind::kSystemd;
#endif

namespace {

// `path` taken against the working directory: the agent runs elsewhere.
std::string absolute(const std::string& path) {
  if (path.empty() || base::IsAbs(path)) return path;
  auto abs = base::Abs(path);
  return abs ? *abs : path;
}

}  // namespace

// Where the daemon keeps its state: PELLORA_HOME, else (with `brask`) the
// former BRASK_HOME, else ~/.pellora; absolute.
std::string serviceStateDir(std::string_view home, bool brask) {
  for (const char* name : {"PELLORA_HOME", "BRASK_HOME"}) {
    if (!brask && std::string_view(name) == "BRASK_HOME") continue;
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return absolute(v);
  }
  return base::Join(home, ".pellora");
}


std::string serviceLabel() {
  const char* v = std::getenv("PELLORA_SERVICE_LABEL");
  std::string label = v != nullptr ? base::TrimSpace(v) : "";
  return label.empty() ? std::string(kDefaultServiceLabel) : label;
}

std::string serviceUnitPath(std::string_view home) {
  return base::Join(home, ".config", "systemd", "user", serviceLabel() + ".service");
}

std::string servicePath(std::string_view home, const std::vector<std::string>& extraDirs) {
  std::vector<std::string> dirs = extraDirs;
  for (std::string d : {base::Join(home, ".local", "bin"), std::string("/opt/homebrew/bin"), std::string("/usr/local/bin"),
                        std::string("/usr/bin"), std::string("/bin"), std::string("/usr/sbin"), std::string("/sbin")})
    dirs.push_back(d);
  std::vector<std::string> kept;
  for (const auto& d : dirs)
    if (!d.empty() && std::find(kept.begin(), kept.end(), d) == kept.end()) kept.push_back(d);
  std::string out;
  for (const auto& d : kept) out += (out.empty() ? "" : ":") + d;
  return out;
}

base::Result<std::string> serviceUnit(std::string_view program, std::string_view log, std::string_view home,
                                      const std::vector<std::string>& extraDirs) {
  std::string path = servicePath(home, extraDirs);
  const char* set = std::getenv("PELLORA_HOME");
  const std::string pelloraHome = absolute(set != nullptr ? set : "");
  for (std::string_view v : {program, log, home, std::string_view(path), std::string_view(pelloraHome)})
    if (hasLineBreak(v)) return base::Fail(base::Sprintf("%q holds a line break, which a systemd unit cannot carry", v));
  std::string unit = "[Unit]\nDescription=Pellora daemon\n\n[Service]\n";
  // "@" runs the first word as written and passes the second as argv[0]:
  // systemd expands "$" in the arguments, argv[0] among them, and not in
  // the program's path.
  unit += "ExecStart=@" + systemdQuoted(program) + " " + systemdQuoted(program, true) + " daemon\n";
  unit += "Restart=always\nRestartSec=10\n";
  unit += "Environment=" + systemdQuoted("PATH=" + path) + "\n";
  unit += "Environment=" + systemdQuoted("HOME=" + std::string(home)) + "\n";
  if (!pelloraHome.empty()) unit += "Environment=" + systemdQuoted("PELLORA_HOME=" + pelloraHome) + "\n";
  unit += "StandardOutput=append:" + systemdPath(log) + "\n";
  unit += "StandardError=append:" + systemdPath(log) + "\n";
  unit += "\n[Install]\nWantedBy=default.target\n";
  return unit;
}

base::Result<installedAgent> systemdInstall(std::string_view home, std::string_view program, std::string_view log,
                                            const std::vector<std::string>& extraDirs) {
  auto unit = serviceUnit(program, log, home, extraDirs);
  if (!unit) return base::Fail(unit.error());
  std::string path = serviceUnitPath(home);
  // A daemon already running under an older unit keeps running as it was
  // started unless it is restarted: `enable --now` leaves it alone.
  auto before = base::ReadFile(path);
  const bool changed = before && *before != *unit;
  if (auto st = base::MkdirAll(base::Dir(path), 0755); !st) return base::Fail(st.error());
  if (auto st = config::WriteFileAtomic(path, *unit, 0644); !st) return base::Fail(st.error());
  const std::string name = serviceLabel() + ".service";
  std::vector<std::vector<std::string>> calls = {{"--user", "daemon-reload"}};
  if (changed) {
    calls.push_back({"--user", "enable", name});
    calls.push_back({"--user", "restart", name});
  } else {
    calls.push_back({"--user", "enable", "--now", name});
  }
  for (const auto& args : calls) {
    auto run = runSystemctl(args);
    if (run.error)
      return base::Fail(base::Sprintf("systemctl %s: %s: %s", base::Join(args, " "), run.error->Message(),
                                      base::TrimSpace(run.output)));
  }
  return installedAgent{path, {}};
}

base::Status ServiceInstall(const Options& options) { return ServiceInstallWith({}, options); }

base::Status ServiceInstallWith(const std::vector<std::string>& extraDirs, const Options& options) {
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  std::string exe = options.executable;
  if (exe.empty()) {
    auto running = runningExecutable();
    if (!running) return base::Fail(running.error());
    exe = *running;
  }
  // The agent outlives any link the program was started through.
  if (char* real = ::realpath(exe.c_str(), nullptr)) {
    exe = real;
    std::free(real);
  }
  for (const auto& move : config::MigrateLegacy())
    printLine(options, base::Sprintf("Renamed %s, leaving a link at the old name\n", move));
  std::string state = serviceStateDir(*home, true);
  if (auto st = base::MkdirAll(state, 0700); !st) return st;
  std::string log = base::Join(state, "launchd.log");
  auto agent = loginAgentKind == LoginAgentKind::kLaunchd ? launchdInstall(*home, exe, log, extraDirs)
                                                          : systemdInstall(*home, exe, log, extraDirs);
  if (!agent) return base::Fail(agent.error());
  for (const auto& label : agent->replaced) printLine(options, base::Sprintf("Replaced the old agent %s.\n", label));
  printLine(options, base::Sprintf("Installed %s, running %s daemon at login.\nLog: %s\n", agent->path, exe, log));
  return {};
}

base::Status ServiceUninstall(const Options& options) {
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  if (loginAgentKind == LoginAgentKind::kLaunchd) return launchdUninstall(*home, options);
  (void)runSystemctl({"--user", "disable", "--now", serviceLabel() + ".service"});
  std::string path = serviceUnitPath(*home);
  bool removed = true;
  if (auto st = base::Remove(path); !st) {
    if (!st.error().Is(base::ErrorKind::kNotFound)) return st;
    removed = false;
  }
  (void)runSystemctl({"--user", "daemon-reload"});
  if (removed) {
    printLine(options, base::Sprintf("Removed %s.\n", path));
  } else {
    printLine(options, base::Sprintf("No login agent was installed: there is no %s.\n", path));
  }
  return {};
}

base::Result<std::vector<std::string>> MigrateService(const Options& options) {
  if (loginAgentKind == LoginAgentKind::kLaunchd) return launchdMigrate(options);
  return std::vector<std::string>{};
}

}  // namespace pellora::install
