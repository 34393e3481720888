// The login agent as a systemd user unit.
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
// and "%" doubled (systemd expands specifiers). "$" stays: systemd expands
// variables only in a command's arguments, never in its program path nor
// in Environment= values.
std::string systemdQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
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

std::string stateDirOf(std::string_view home) {
  for (const char* name : {"PELLORA_HOME", "BRASK_HOME"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  return base::Join(home, ".pellora");
}

base::Result<std::string> runningExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail("cannot find executable path");
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

CommandRunner runSystemctl = commandRunner("systemctl");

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
  const char* pelloraHome = std::getenv("PELLORA_HOME");
  for (std::string_view v : {program, log, home, std::string_view(path)})
    if (hasLineBreak(v)) return base::Fail(base::Sprintf("%q holds a line break, which a systemd unit cannot carry", v));
  if (pelloraHome != nullptr && hasLineBreak(pelloraHome))
    return base::Fail(base::Sprintf("%q holds a line break, which a systemd unit cannot carry", pelloraHome));
  std::string unit = "[Unit]\nDescription=Pellora daemon\n\n[Service]\n";
  unit += "ExecStart=" + systemdQuoted(program) + " daemon\n";
  unit += "Restart=always\nRestartSec=10\n";
  unit += "Environment=" + systemdQuoted("PATH=" + path) + "\n";
  unit += "Environment=" + systemdQuoted("HOME=" + std::string(home)) + "\n";
  if (pelloraHome != nullptr && *pelloraHome != '\0')
    unit += "Environment=" + systemdQuoted("PELLORA_HOME=" + std::string(pelloraHome)) + "\n";
  unit += "StandardOutput=append:" + systemdPath(log) + "\n";
  unit += "StandardError=append:" + systemdPath(log) + "\n";
  unit += "\n[Install]\nWantedBy=default.target\n";
  return unit;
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
  for (const auto& move : config::MigrateLegacy())
    printLine(options, base::Sprintf("Renamed %s, leaving a link at the old name\n", move));
  std::string state = stateDirOf(*home);
  if (auto st = base::MkdirAll(state, 0700); !st) return st;
  std::string log = base::Join(state, "launchd.log");
  auto unit = serviceUnit(exe, log, *home, extraDirs);
  if (!unit) return base::Fail(unit.error());
  std::string path = serviceUnitPath(*home);
  if (auto st = base::MkdirAll(base::Dir(path), 0755); !st) return st;
  if (auto st = config::WriteFileAtomic(path, *unit, 0644); !st) return st;
  const std::string name = serviceLabel() + ".service";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--user", "daemon-reload"}, std::vector<std::string>{"--user", "enable", "--now", name}}) {
    auto run = runSystemctl(args);
    if (run.error)
      return base::Fail(base::Sprintf("systemctl %s: %s: %s", args[1] == "daemon-reload" ? "--user daemon-reload" : "--user enable --now " + name, run.error->Message(),
                                      base::TrimSpace(run.output)));
  }
  printLine(options, base::Sprintf("Installed %s, running %s daemon at login.\nLog: %s\n", path, exe, log));
  return {};
}

base::Status ServiceUninstall(const Options& options) {
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  (void)runSystemctl({"--user", "disable", "--now", serviceLabel() + ".service"});
  std::string path = serviceUnitPath(*home);
  if (auto st = base::Remove(path); !st && !st.error().Is(base::ErrorKind::kNotFound)) return st;
  (void)runSystemctl({"--user", "daemon-reload"});
  printLine(options, base::Sprintf("Removed %s.\n", path));
  return {};
}

base::Result<std::vector<std::string>> MigrateService() { return std::vector<std::string>{}; }

}  // namespace pellora::install
