// Choosing an installer, the Claude Code targets and the executable path.
#include <unistd.h>

#include <cstdio>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "install/agy.h"
#include "install/codex.h"

namespace pellora::install {
namespace {

// Holds the options only; finding the target and the executable is left until `Install` or
// `Uninstall` runs.
class claudeInstaller final : public Installer {
 public:
  explicit claudeInstaller(Options options) : options_(std::move(options)) {}
  base::Status Install() override { return claudeInstall(options_); }
  base::Status Uninstall() override { return claudeUninstall(options_); }

 private:
  Options options_;
};

class antigravityInstaller final : public Installer {
 public:
  antigravityInstaller(std::string agy, Options options) : agy_(std::move(agy)), options_(std::move(options)) {}
  base::Status Install() override { return agyInstall(runner(), options_); }
  base::Status Uninstall() override { return agyUninstall(runner(), options_); }

 private:
  // The lambda copies the command's path instead of capturing `this`, so a runner stays usable
  // even if it outlives the installer.
  CommandRunner runner() const {
    return [agy = agy_](const std::vector<std::string>& args) { return runAgy(agy, std::chrono::seconds(10), args); };
  }
  std::string agy_;
  Options options_;
};

class codexInstaller final : public Installer {
 public:
  codexInstaller(CommandRunner codex, Options options) : codex_(std::move(codex)), options_(std::move(options)) {}
  base::Status Install() override { return codexInstall(codex_, options_); }
  base::Status Uninstall() override { return codexUninstall(codex_, options_); }

 private:
  CommandRunner codex_;
  Options options_;
};

}  // namespace

// The kind must match exactly, case included. The agent's command is looked up here, before an
// installer exists, so a missing one is reported before anything has been changed. Claude needs no
// lookup at this point.
base::Result<std::unique_ptr<Installer>> For(std::string_view kind, Options options) {
  if (kind == "claude") return std::make_unique<claudeInstaller>(std::move(options));
  if (kind == "codex") {
    auto codex = base::LookPath("codex");
    if (!codex) return base::Fail("Codex is not installed: there is no codex command on the PATH");
    return std::make_unique<codexInstaller>(commandRunner(*codex), std::move(options));
  } else if (kind == "antigravity") {
    auto agy = base::LookPath("agy");
    if (!agy)
      return base::Fail("Antigravity is not installed: there is no agy command on the PATH, so nothing was changed");
    return std::make_unique<antigravityInstaller>(*agy, std::move(options));
  }
  return base::Fail(base::Sprintf("pellora cannot install into %s yet", kind));
}

base::Result<Target> GlobalTarget() {
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  return Target{base::Join(*home, ".claude", "settings.json"), "global"};
}

base::Result<Target> ProjectTarget() {
  auto wd = base::Getwd();
  if (!wd) return base::Fail(wd.error());
  return Target{base::Join(*wd, ".claude", "settings.local.json"), "project"};
}

// `--project` counts at any position and other arguments are passed over: `-x --project` gives the
// project target, and no arguments give the global one.
base::Result<Target> targetFromArgs(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--project") return ProjectTarget();
  return GlobalTarget();
}

// Turns a `Target` scope label into the scope name used by `claude mcp`: "project" becomes
// "local", and any other label becomes "user".
std::string mcpScope(std::string_view label) { return label == "project" ? "local" : "user"; }

base::Result<std::string> runningExecutable() {
  char buf[4096];
  // `readlink` adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail(base::Errorf("cannot find executable path: %w", base::ErrnoError(errno)));
  return std::string(buf, static_cast<std::size_t>(n));
}

// An executable named in the options wins over the running one, which is how tests set a fixed
// path.
base::Result<std::string> executablePath(const Options& options) {
  std::string exe = options.executable;
  if (exe.empty()) {
    auto running = runningExecutable();
    if (!running) return base::Fail(running.error());
    exe = *running;
  }
  // The path ends up in stored commands, where a relative one would depend on the working
  // directory of whoever runs them.
  if (!base::IsAbs(exe)) {
    auto abs = base::Abs(exe);
    if (!abs) return base::Fail(abs.error());
    exe = *abs;
  }
  // The check comes after the path is made absolute, so a folder name is enough:
  // `/opt/pellora/bin/tool` passes, while `/usr/local/bin/pl` is refused.
  if (!base::Contains(exe, "pellora"))
    return base::Fail(base::Sprintf(
        "this program runs as %s, whose path does not hold the word \"pellora\"; the installed hooks are "
        "recognised by it, so installing from here would add them again on every install and uninstall "
        "could not find them. Run it under a name or folder with \"pellora\" in it",
        exe));
  return exe;
}

// The text goes out as it is, so it must bring its own line end. With a `print` function set,
// nothing reaches standard output.
void printLine(const Options& options, std::string_view text) {
  if (options.print) {
    options.print(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing makes the text appear at once, even when standard output is a pipe and would be
  // buffered.
  std::fflush(stdout);
}

}  // namespace pellora::install
