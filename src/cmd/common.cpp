#include "cmd/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "config/config.h"

namespace pellora::cmd {

std::string statusWithMessage(const client::StatusError& s) {
  std::string message = base::TrimSpace(s.Body);
  if (message.empty()) return s.Error();
  return s.Error() + ": " + message;
}

base::Error daemonCallError(const client::Failure& f) {
  if (f.status) return base::Error(statusWithMessage(*f.status), base::ErrorKind::kUnavailable);
  return base::Error(std::string(kNotRunning), base::ErrorKind::kUnavailable);
}

base::Error daemonError(const client::Failure& f) {
  if (f.status && f.status->Code == 404)
    return base::Error(
        "this daemon has no pairing: it is older than pairing, or a satellite (pair with the hub it reports to "
        "instead)");
  if (f.status) return base::Error(statusWithMessage(*f.status), base::ErrorKind::kUnavailable);
  return base::Error("the daemon is not running. Start it with `pellora service install` (macOS) or `pellora daemon`");
}

base::Result<DaemonCall> dialDaemon(base::Duration timeout) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  return DaemonCall{client::Client::New(cfg->SocketPath, timeout), base::Context::Background().WithTimeout(timeout)};
}

std::string joinArgs(const Args& args, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (i > from) joined += ' ';
    joined += args[i];
  }
  return base::TrimSpace(joined);
}

bool isTerminal(std::FILE* f) {
  struct stat st{};
  if (::fstat(fileno(f), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  struct stat null{};
  if (::stat("/dev/null", &null) == 0 && null.st_dev == st.st_dev && null.st_ino == st.st_ino) return false;
  return true;
}

std::string humanDuration(base::Duration d) {
  if (d < base::Duration::zero()) d = base::Duration::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return base::Sprintf("%ds", secs);
  if (secs < 3600) return base::Sprintf("%dm", secs / 60);
  return base::Sprintf("%dh%02dm", secs / 3600, (secs % 3600) / 60);
}

std::string platformSuffix(std::string_view platform) {
  if (platform == "ios") return " (iPhone)";
  if (platform == "macos") return " (Mac)";
  return "";
}

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace pellora::cmd

namespace pellora::cmd {

bool LineReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    if (eof_) {
      line = std::move(buf_);
      buf_.clear();
      return false;
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace pellora::cmd

namespace pellora::cmd {

// Go's flag package for boolean options: "-x", "--x", "-x=true"; parsing
// stops at the first word that is not an option.
base::Result<std::size_t> parseBoolFlags(std::string_view set, const Args& args, std::initializer_list<BoolFlag> flags) {
  std::size_t used = 0;
  for (const auto& a : args) {
    if (a.size() < 2 || a[0] != '-' || a == "-") return used;
    if (a == "--") return used + 1;
    ++used;
    std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    std::string_view value = "true";
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const BoolFlag* f = nullptr;
    for (const auto& fl : flags)
      if (fl.name == name) f = &fl;
    std::string usage = base::Sprintf("Usage of %s:\n", set);
    for (const auto& fl : flags) usage += base::Sprintf("  -%s\n    \t%s\n", fl.name, fl.usage);
    if (!f) {
      std::string msg = base::Sprintf("flag provided but not defined: -%s", name);
      std::fprintf(stderr, "%s\n%s", msg.c_str(), usage.c_str());
      return base::Fail(msg);
    }
    if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
      *f->value = true;
    } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
               value == "False") {
      *f->value = false;
    } else {
      std::string msg = base::Sprintf("invalid boolean value %q for -%s: parse error", value, name);
      std::fprintf(stderr, "%s\n%s", msg.c_str(), usage.c_str());
      return base::Fail(msg);
    }
  }
  return used;
}

}  // namespace pellora::cmd
